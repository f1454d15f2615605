// Entering volumes as redirected drives in DOS's CDS array.
#ifndef KARVODOS_CORE_DRIVE_LETTERS_H
#define KARVODOS_CORE_DRIVE_LETTERS_H

#include "dos_layout.h"

namespace kd {

constexpr uint8_t kDriveOwned = 3;

// What the driver knows of DOS's drive tables (from the List of Lists).
// The CDS array lies in DOS's memory, so entries are copied in and out
// whole through the two functions.
struct DosTables {
  uint8_t blockDevices;   // List of Lists +20h
  uint8_t lastDrive;      // List of Lists +21h: CDS entries that exist
  void (*readCds)(uint32_t index, uint8_t* entry);
  void (*writeCds)(uint32_t index, const uint8_t* entry);
};

extern DosTables gDos;
// DOS's tables with the CDS array in the driver's own memory.
void UseNearCdsArray(uint8_t* cdsArray, uint8_t blockDevices, uint8_t lastDrive);
// One byte per CDS index: kDriveOwned where the driver installed a drive.
extern uint8_t DriveTable[kDriveCount];

enum LetterLimit : uint8_t { kStopBeforeZ, kNoLetterLimit };

// Gives `count` volumes from `firstVolume` on the free CDS entries after the
// block devices and mounts them; answers how many got a drive.
uint16_t AssignDriveLetters(uint8_t firstVolume, uint16_t count, LetterLimit limit);
bool IsOwnDrive(uint8_t letter);
// Finds the NTFS volumes of a USB device and enters them as drives: 0, or
// 5 when its first block cannot be read.
int ScanUsbDevice(uint16_t address);

}  // namespace kd

#endif
