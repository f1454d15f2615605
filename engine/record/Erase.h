// Erasing: a worker thread that makes the rewritable medium in the drive ready to be recorded
// again, by BLANK, or by FORMAT UNIT and zero-filling for the random-access media.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "drive/DeviceTypes.h"
#include "drive/SCSILib.h"
#include "record/DriveFailure.h"
#include "tree/TreeTypes.h"

namespace kel {

class TEraseThread : public TObject {
 public:
  // Starts erasing the drive held by `access` on a thread of its own, kept in `thread`; the
  // thread object frees itself when it has reported.
  static void Create(TCDFiles& CDFiles_, TSCSIDevice& Device_, std::unique_ptr<TExclusiveAccess> access,
                     std::thread& thread);

 private:
  TEraseThread(TCDFiles& CDFiles_, TSCSIDevice& Device_, std::unique_ptr<TExclusiveAccess> access)
      : CDFiles(CDFiles_), Device(Device_), Access(std::move(access)), Failure(CDFiles_, Device_) {}
  void Execute();
  // The sequence for the kind of medium in the drive; false when it failed.
  bool EraseMedium();
  bool EraseByBlank();
  bool QuickFormatAndZero(const uint8_t* list);
  bool FullFormatDVDPlusRW();
  bool QuickZeroDVDRAM();
  bool FullFormatDVDRAM();
  // Writes `count` packets of zeros from block 0; false at the first that fails.
  bool ZeroFill(uint32_t count);
  bool WaitForDiscInformation(void* into);
  // The wait for the long operation; one that does not end with it finished fails the erase.
  bool Await(const std::function<bool()>& query);

  TCDFiles& CDFiles;
  TSCSIDevice& Device;
  std::unique_ptr<TExclusiveAccess> Access;
  TDriveFailure Failure;  // the first failure, kept for the caller
};

// Starts erasing (quick or full); the end comes with `onEraseDone`, and a failure leaves its reason
// as the error number. False, with the reason and without an event, when another program holds the
// drive. `thread` holds the erase thread of the component, joined before the next one starts.
bool EraseDisc(TCDFiles& cd, TSCSIDevice& d, bool Quick, const TEraseDoneEvent& onEraseDone, std::thread& thread);

}  // namespace kel
