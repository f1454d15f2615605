// BIOS hard disks through the int 13h extensions (LBA reads only).
#ifndef KARVODOS_DOS_BIOS_DISK_H
#define KARVODOS_DOS_BIOS_DISK_H

#include "dos/far.h"

namespace kd {

struct DiskAddressPacket {
  uint8_t size;        // 10h
  uint8_t reserved;
  uint16_t sectors;
  FarPointer buffer;
  uint64_t lba;
};
static_assert(sizeof(DiskAddressPacket) == 16);

// int 13h AH=42h, DL = drive, DS:SI = packet: true when the carry is clear.
bool ReadDiskSectors(uint8_t drive, DiskAddressPacket* packet);
// The checks a disk has to pass (fixed disk, extensions, AH=48h): 0 and the
// sector size, or 1.
int ProbeBiosDisk(uint8_t drive, uint16_t* sectorSize);
int ReadBiosSectors(uint8_t drive, uint64_t lba, uint16_t count, void* buffer);

}  // namespace kd

#endif
