/*
 * Resets the driver's tables, dropping old pointers unfreed because the whole heap starts over.
 */
#include "driver_state.h"

#include "drive_letters.h"
#include "heap.h"
#include "open_files.h"
#include "pools.h"
#include "redirector.h"
#include "usb_events.h"

namespace kd {

bool ResetDriverState() {
  HeapReset();
  MftBuffer = IndexBuffer = ClusterBuffer = ChunkBuffer = nullptr;
  gParsed = ParsedAttributes{};
  OpenFileList = nullptr;
  FillBytes(DriveTable, 0, sizeof DriveTable);
  CurrentPath[0] = 0;
  ResetUsbEvents();
  gFindResult = FindResult{};
  // Runs after HeapReset because the sentinel takes heap space.
  return ResetVolumeList();
}

}  // namespace kd
