// libFuzzer target over everything the driver reads from a disk: the first
// input byte picks what the rest is.
//   0      a stream of LZNT1 chunks
//   1      a raw disk for the partition-table walk
//   other  byte patches (2-byte place, 1-byte XOR) to the boot sector, MFT
//          records and index records of a template volume, which is then
//          mounted, listed and read through the redirector handlers.
// The template is KARVODOS_FUZZ_TEMPLATE (a small fixture image).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/driver_state.h"
#include "core/lznt1.h"
#include "core/partitions.h"
#include "core/platform.h"
#include "host/host_session.h"

namespace {

std::vector<uint8_t> gTemplate;
std::vector<size_t> gHot;  // offsets of 512-byte pieces worth damaging
const uint8_t* gDisk = nullptr;
size_t gDiskBytes = 0;

int Probe(uint8_t drive, uint16_t* sectorSize) {
  *sectorSize = 512;
  return drive == 0x80 ? 0 : 1;
}

int Read(uint8_t, uint64_t lba, uint16_t count, void* buffer) {
  uint64_t from = lba * 512, bytes = uint64_t(count) * 512;
  if (from > gDiskBytes || bytes > gDiskBytes - from) return 1;
  std::memcpy(buffer, gDisk + from, bytes);
  return 0;
}

void Quiet(const char*) {}

void LoadTemplate() {
  const char* path = std::getenv("KARVODOS_FUZZ_TEMPLATE");
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    std::fprintf(stderr, "set KARVODOS_FUZZ_TEMPLATE to a small NTFS image\n");
    std::abort();
  }
  uint8_t block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) gTemplate.insert(gTemplate.end(), block, block + n);
  std::fclose(f);
  gHot.push_back(0);
  for (size_t at = 512; at + 512 <= gTemplate.size(); at += 512)
    if (!std::memcmp(&gTemplate[at], "FILE", 4) || !std::memcmp(&gTemplate[at], "INDX", 4))
      for (size_t k = 0; k < 8 && at + 512 * k < gTemplate.size(); ++k) gHot.push_back(at + 512 * k);
}

void Decompress(const uint8_t* data, size_t size) {
  static uint8_t out[kd::kLznt1ChunkBytes];
  kd::ByteStream s{data, data + size, nullptr, nullptr};
  for (int i = 0; i < 64 && kd::DecompressChunk(&s, out, (i & 3) == 3) == kd::kChunkDone; ++i) {
  }
}

void Exercise(kdhost::HostSession& session) {
  kdhost::FoundEntry e;
  std::vector<std::string> names;
  int r = session.FindFirst("C:\\????????.???", 0x16, &e);
  for (int i = 0; r == 0 && i < 400; ++i, r = session.FindNext(&e)) names.push_back(e.name);
  session.FindFirst("C:\\????????.???", 0x08, &e);
  static uint8_t buffer[0xF000];
  for (const std::string& name : names) {
    std::string path = "C:\\" + name;
    kdhost::Sft sft;
    if (session.Open(path, &sft) == 0) {
      uint16_t got = 0;
      for (int k = 0; k < 4 && session.Read(&sft, sizeof buffer, buffer, &got) == 0 && got; ++k) {
      }
      session.Close(&sft);
    } else if (session.ChangeDirectory(path) == 0) {
      int s = session.FindFirst(path + "\\????????.???", 0x16, &e);
      for (int i = 0; s == 0 && i < 400; ++i) s = session.FindNext(&e);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kd::gPlatform = kd::Platform{Probe, Read, nullptr, Quiet};
  if (data[0] == 0) {
    Decompress(data + 1, size - 1);
    return 0;
  }
  kdhost::HostSession session;
  if (data[0] == 1) {
    gDisk = data + 1;
    gDiskBytes = size - 1;
    session.Start();
    return 0;
  }
  if (gTemplate.empty()) LoadTemplate();
  std::vector<std::pair<size_t, uint8_t>> undo;
  for (size_t i = 1; i + 3 <= size; i += 3) {
    size_t piece = gHot[(size_t(data[i]) << 4 | data[i + 1] >> 4) % gHot.size()];
    size_t at = piece + (size_t(data[i + 1] & 0x0F) << 5 | (data[i + 2] & 0x1F));
    undo.push_back({at, gTemplate[at]});
    gTemplate[at] ^= uint8_t(data[i + 2] | 1);
  }
  gDisk = gTemplate.data();
  gDiskBytes = gTemplate.size();
  session.Start();
  kd::gPlatform.writeText = Quiet;
  Exercise(session);
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) gTemplate[it->first] = it->second;
  return 0;
}
