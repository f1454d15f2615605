// What the core needs from the machine around it: sector reads of BIOS disks
// and USB devices, and text output. The DOS build fills these with int 13h,
// the USB host driver and DOS output; the host build with image files.
#ifndef KARVODOS_CORE_PLATFORM_H
#define KARVODOS_CORE_PLATFORM_H

#include "base.h"

namespace kd {

struct Platform {
  // int 13h checks (fixed disk, extensions present, AH=48h parameters):
  // 0 and the sector size when the drive is usable.
  int (*probeBiosDisk)(uint8_t drive, uint16_t* sectorSize);
  // ReadDiskSectors, int 13h AH=42h with a disk address packet: 0 on success.
  int (*readBiosSectors)(uint8_t drive, uint64_t lba, uint16_t count, void* buffer);
  // UsbReadBlock, READ(10) of one 512-byte block: the host driver's status,
  // 0 on success.
  int (*readUsbBlock)(uint16_t address, uint32_t lba, void* buffer);
  void (*writeText)(const char* text);
};

extern Platform gPlatform;

// printf-like output with the few conversions the driver's messages use:
// %s, %X, %u and %%.
void Print(const char* format, ...);

}  // namespace kd

#endif
