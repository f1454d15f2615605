// The records of drive access: the drive-access state that the component holds for the selected
// drive, with the recording options that its settings act on.
#pragma once

#include <cstdint>

#include "TreeTypes.h"
#include "platform/Platform.h"

namespace kel {

struct TSCSIDevice {
  platform::HWND hWNDFE = nullptr;  // receiver of the erase completion; nil calls the handler directly
  bool CloseFH = false;
  bool BurnProof = true;
  bool TestWrite = false;
  bool FinalizeDisc = false;
  TEraseDoneEvent cbEraseDone;
};

}  // namespace kel
