/*
 * Checks BIOS hard disks and reads their sectors by LBA, all through one int 13h wrapper that
 * reports failure by the carry flag. ProbeBiosDisk belongs before any read, because the read
 * functions test neither the disk type nor the extensions; it also yields the sector size a buffer
 * has to be sized by.
 */
#include "dos/bios_disk.h"

namespace kd {

namespace {

constexpr uint16_t kFixedDisk = 0x03;
constexpr uint16_t kParametersBytes = 0x44;
constexpr uint32_t kSectorSizeField = 0x18;

struct Int13 {
  uint16_t ax, bx, cx, dx;
  bool carry;
};

// int 13h with DS:SI = `si`; BIOSes differ in what they leave in other
// registers, so everything the call may touch is declared clobbered.
Int13 CallInt13(uint16_t ax, uint16_t bx, uint16_t dx, void* si) {
  Int13 r{};
  uint16_t cx = 0;
  // EBP cannot be listed as a clobber, so it is saved by hand; ES is saved because compiled code
  // expects it to equal DS.
  asm volatile("pushl %%ebp\n\tpushw %%es\n\tint $0x13\n\tpopw %%es\n\tpopl %%ebp"
               : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "=@ccc"(r.carry)
               : "S"(uint32_t(uintptr_t(si)))
               : "edi", "memory");
  r.ax = ax;
  r.bx = bx;
  r.cx = cx;
  r.dx = dx;
  return r;
}

}  // namespace

bool ReadDiskSectors(uint8_t drive, DiskAddressPacket* packet) {
  return !CallInt13(0x4200, 0, drive, packet).carry;
}

int ProbeBiosDisk(uint8_t drive, uint16_t* sectorSize) {
  Int13 type = CallInt13(0x1500, 0, drive, nullptr);
  if (type.carry || (type.ax >> 8) != kFixedDisk) return 1;
  Int13 ext = CallInt13(0x4100, 0x55AA, drive, nullptr);
  if (ext.carry || ext.bx != 0xAA55) return 1;
  alignas(4) uint8_t parameters[kParametersBytes] = {};
  // AH=48h takes the buffer's size from its first word, so this has to precede the call.
  Put16(parameters, kParametersBytes);
  if (CallInt13(0x4800, 0, drive, parameters).carry) return 1;
  *sectorSize = Le16(parameters + kSectorSizeField);
  return 0;
}

int ReadBiosSectors(uint8_t drive, uint64_t lba, uint16_t count, void* buffer) {
  DiskAddressPacket packet{0x10, 0, count, FarOf(buffer), lba};
  return ReadDiskSectors(drive, &packet) ? 0 : 1;
}

}  // namespace kd
