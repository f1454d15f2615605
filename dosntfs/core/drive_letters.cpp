#include "drive_letters.h"

#include "mount.h"
#include "partitions.h"
#include "platform.h"
#include "results.h"

namespace kd {

DosTables gDos;
uint8_t DriveTable[kDriveCount];

namespace {

uint8_t* gNearCds;

void ReadNearCds(uint32_t index, uint8_t* entry) {
  CopyBytes(entry, gNearCds + index * cds::kEntryBytes, cds::kEntryBytes);
}
void WriteNearCds(uint32_t index, const uint8_t* entry) {
  CopyBytes(gNearCds + index * cds::kEntryBytes, entry, cds::kEntryBytes);
}

// Claims the entry and mounts the volume. Left to the implementer, decided:
// a failed mount gives the entry back untouched at once (and says so), so
// DOS never sees a drive that nobody answers and unloading has nothing of
// it to release.
bool Install(uint32_t index, uint8_t volume) {
  uint8_t saved[cds::kEntryBytes];
  uint8_t entry[cds::kEntryBytes];
  gDos.readCds(index, saved);
  CopyBytes(entry, saved, cds::kEntryBytes);
  char letter = char('A' + index);
  char root[4] = {letter, ':', '\\', 0};
  CopyBytes(entry + cds::kPath, root, 4);
  Put16(entry + cds::kFlags, cds::kRedirected);
  gDos.writeCds(index, entry);
  if (MountVolume(uint8_t(letter), volume) == kOk) {
    DriveTable[index] = kDriveOwned;
    Print("Partition %s installed\n", root);
    return true;
  }
  gDos.writeCds(index, saved);
  Print("Partition %s not installed\n", root);
  return false;
}

}  // namespace

// Left to the implementer, decided: entries at or beyond LASTDRIVE do not
// exist and are never written; the volumes left over are named in a warning
// and stay without a drive.
uint16_t AssignDriveLetters(uint8_t firstVolume, uint16_t count, LetterLimit limit) {
  uint32_t end = gDos.lastDrive < kDriveCount ? gDos.lastDrive : kDriveCount;
  if (limit == kStopBeforeZ && end > kDriveCount - 1) end = kDriveCount - 1;
  uint16_t placed = 0;
  uint16_t tried = 0;
  for (uint32_t index = gDos.blockDevices; index < end && tried < count; ++index) {
    uint8_t entry[cds::kEntryBytes];
    gDos.readCds(index, entry);
    if (Le16(entry + cds::kFlags) & cds::kPhysical) continue;
    if (Install(index, uint8_t(firstVolume + tried))) ++placed;
    ++tried;
  }
  for (; tried < count; ++tried)
    Print("Warning: no drive letter left for NTFS volume %u\n",
          unsigned(firstVolume + tried));
  return placed;
}

void UseNearCdsArray(uint8_t* cdsArray, uint8_t blockDevices, uint8_t lastDrive) {
  gNearCds = cdsArray;
  gDos = DosTables{blockDevices, lastDrive, ReadNearCds, WriteNearCds};
}

bool IsOwnDrive(uint8_t letter) {
  uint32_t index = uint32_t(letter - 'A');
  return letter >= 'A' && index < kDriveCount && DriveTable[index] == kDriveOwned;
}

}  // namespace kd

namespace kd {

int ScanUsbDevice(uint16_t address) {
  uint16_t before = VolumeCount;
  if (WalkDisk(DiskRef{0, address, 1, kUsbSectorBytes}) != kOk) return kAccessDenied;
  AssignDriveLetters(uint8_t(before), uint16_t(VolumeCount - before), kNoLetterLimit);
  return kOk;
}

}  // namespace kd
