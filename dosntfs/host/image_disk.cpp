/*
 * Backs the core's platform calls with image files, kept open in one list for BIOS disks and one
 * for USB devices. ResetImageDisks comes first: it empties both lists and installs the read
 * functions, after which AttachImage appends images whose place in the list decides their drive
 * number or address.
 */
#include "host/image_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/partitions.h"
#include "core/platform.h"

namespace kdhost {

namespace {

struct Image {
  int fd;
  uint16_t sectorSize;
};

std::vector<Image> gBios;
std::vector<Image> gUsb;

// Repeats because pread may deliver less than asked. End of file counts as failure, and the buffer
// may then be partly filled.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t bytes) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (bytes) {
    ssize_t n = pread(fd, out, bytes, off_t(offset));
    if (n <= 0) return false;
    out += n;
    offset += uint64_t(n);
    bytes -= size_t(n);
  }
  return true;
}

// A bare NTFS volume states its own size at 0x0B: bytes 00 02 give 512. Otherwise the place of the
// 55 AA signature decides, with 512 as the fallback. The zeroed buffer and second read serve
// images under 4096 bytes.
uint16_t DetectSectorSize(int fd) {
  uint8_t head[4096] = {};
  if (!ReadAt(fd, 0, head, sizeof head)) ReadAt(fd, 0, head, 512);
  if (std::memcmp(head + 3, "NTFS    ", 8) == 0) return uint16_t(head[0x0B] | (head[0x0C] << 8));
  if (head[510] == 0x55 && head[511] == 0xAA) return 512;
  if (head[4094] == 0x55 && head[4095] == 0xAA) return 4096;
  return 512;
}

const Image* BiosImage(uint8_t drive) {
  // A drive below the first BIOS number wraps to a huge index here; the comparison on the next
  // line rejects it.
  unsigned i = unsigned(drive) - kd::kFirstBiosDrive;
  return drive >= kd::kFirstBiosDrive && i < gBios.size() ? &gBios[i] : nullptr;
}

int ProbeBios(uint8_t drive, uint16_t* sectorSize) {
  const Image* image = BiosImage(drive);
  if (!image) return 1;
  *sectorSize = image->sectorSize;
  return 0;
}

int ReadBios(uint8_t drive, uint64_t lba, uint16_t count, void* buffer) {
  const Image* image = BiosImage(drive);
  if (!image) return 1;
  return ReadAt(image->fd, lba * image->sectorSize, buffer, size_t(count) * image->sectorSize) ? 0 : 1;
}

// Addresses start at 1, so 0 is refused. The block size is fixed, whatever sector size the image
// was attached with.
int ReadUsb(uint16_t address, uint32_t lba, void* buffer) {
  if (address == 0 || address > gUsb.size()) return 4;
  return ReadAt(gUsb[address - 1].fd, uint64_t(lba) * kd::kUsbSectorBytes, buffer, kd::kUsbSectorBytes) ? 0 : 4;
}

void WriteText(const char* text) { std::fputs(text, stderr); }

}  // namespace

void ResetImageDisks() {
  for (auto* list : {&gBios, &gUsb}) {
    for (const Image& image : *list) close(image.fd);
    list->clear();
  }
  kd::gPlatform = kd::Platform{ProbeBios, ReadBios, ReadUsb, WriteText};
}

bool AttachImage(const std::string& path, DiskKind kind, uint16_t sectorSize, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The descriptor now belongs to the list and stays open until ResetImageDisks closes it.
  Image image{fd, sectorSize ? sectorSize : DetectSectorSize(fd)};
  (kind == DiskKind::kBios ? gBios : gUsb).push_back(image);
  return true;
}

int UsbImageCount() { return int(gUsb.size()); }

}  // namespace kdhost
