#include "driver_state.h"

#include "drive_letters.h"
#include "heap.h"
#include "open_files.h"
#include "pools.h"
#include "redirector.h"

namespace kd {

bool ResetDriverState() {
  HeapReset();
  gPools = Pools{};
  gOpenFileList = nullptr;
  FillBytes(gDriveTable, 0, sizeof gDriveTable);
  gCurrentPath[0] = 0;
  gFindResult = FindResult{};
  return ResetVolumeList();
}

}  // namespace kd
