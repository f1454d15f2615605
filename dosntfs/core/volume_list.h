// The volumes found on the machine's disks, in discovery order.
#ifndef KARVODOS_CORE_VOLUME_LIST_H
#define KARVODOS_CORE_VOLUME_LIST_H

#include "base.h"

namespace kd {

struct MftContext;
struct IndexContext;

struct VolumeRecord {
  uint8_t volumeIndex;
  uint8_t biosDrive;            // 80h..FEh, 0 for a USB device
  uint16_t usbAddress;          // 0 for a BIOS disk
  uint16_t busy;
  uint16_t sectorSize;          // from the disk, never from the boot sector
  uint16_t clusterSize;
  uint32_t clustersPerMftRecord;
  uint32_t clustersPerIndexRecord;
  uint64_t partitionStart;
  uint64_t mftStartCluster;
  uint64_t rootDirectory;
  uint64_t currentDirectory;
  IndexContext* indexContext;
  MftContext* mftContext;
  VolumeRecord* next;
  uint8_t driveLetter;          // 0 while not mounted
  char label[12];
  uint8_t usb;
  // The boot sector's record-size bytes are signed (F6h = 1024 bytes,
  // F4h = 4096), so the sizes are kept in bytes beside the cluster counts.
  uint16_t mftRecordBytes;
  uint16_t indexRecordBytes;
  uint8_t offline;              // its USB device was detached
};

// Largest record or cluster the core accepts: the shared buffers have to fit
// the 64 KB data segment together with code and stack.
constexpr uint32_t kMaxClusterBytes = 4096;
constexpr uint32_t kMaxRecordBytes = 4096;

extern VolumeRecord* VolumeList;   // ends in a sentinel whose next is null
extern uint16_t VolumeCount;
// Buffer sizes every volume found so far needs; the pools are sized from
// them, so a volume is never read into a smaller buffer. (Clusters per
// record are no measure when volumes differ in cluster and record size.)
extern uint32_t MaxClusterBytes;
extern uint32_t MaxMftBufferBytes;    // one MFT read: whole clusters holding a record
extern uint32_t MaxIndexBufferBytes;  // one index record

// Empties the list and creates its sentinel: false when the heap is exhausted.
bool ResetVolumeList();
// Fills the sentinel from a boot sector and appends a new sentinel.
// Answers the new record, or null (boot sector refused, or heap exhausted).
VolumeRecord* AddVolume(const uint8_t* bootSector, uint16_t sectorSize, uint64_t partitionStart);
VolumeRecord* FindVolumeByIndex(uint8_t index);
VolumeRecord* FindVolumeByLetter(uint8_t letter);

}  // namespace kd

#endif
