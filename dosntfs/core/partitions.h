// Disk access for the NTFS reader and discovery of NTFS partitions through
// the partition tables of BIOS disks and USB devices.
#ifndef KARVODOS_CORE_PARTITIONS_H
#define KARVODOS_CORE_PARTITIONS_H

#include "volume_list.h"

namespace kd {

constexpr uint8_t kFirstBiosDrive = 0x80;
constexpr uint8_t kLastBiosDrive = 0xFE;
constexpr uint16_t kUsbSectorBytes = 512;
// Left to the implementer, decided: extended-partition chains can loop back
// on a damaged disk; a table already entered ends the chain, and a disk's
// walk enters at most this many tables (far more logical partitions than
// DOS has drive letters).
constexpr uint32_t kMaxPartitionTables = 64;

struct DiskRef {
  uint8_t biosDrive;
  uint16_t usbAddress;
  uint8_t usb;
  uint16_t sectorSize;
};

int ReadSectors(const DiskRef& disk, uint64_t lba, uint32_t count, void* buffer);
// Reads `count` whole clusters from `cluster` on: 0, or kReadFailed.
int ReadClusters(uint64_t cluster, void* buffer, uint32_t count, const VolumeRecord* volume);

// Walks one disk's partition tables and adds its NTFS volumes to the list:
// 0, or kAccessDenied when sector 0 cannot be read (or no buffer is left).
int WalkDisk(const DiskRef& disk);
// Answers the number of NTFS volumes found on BIOS disks.
uint16_t ScanBiosDisks();

}  // namespace kd

#endif
