// The reason a recording or an erase failed, kept from the answer that failed it for the caller's
// error number: the drive's sense, or where the drive gave none, a text naming the command and
// what the transport said.
#pragma once

#include <cstdint>
#include <string>

#include "drive/DeviceTypes.h"
#include "tree/TreeTypes.h"

namespace kel {

// Leaves `why` as the pending error, in the engine's own words (a run refused before it sent
// anything to the medium, a failure without sense data). False, so that a step can end with
// `return Describe(...)`.
bool Describe(TCDFiles& cd, const std::string& why);
// What the transport said of the last command that did not reach the drive ("No such device,
// system error 19"); empty when it was delivered.
std::string TransportProblem(const TSCSIDevice& d);

class TDriveFailure {
 public:
  TDriveFailure(TCDFiles& cd, TSCSIDevice& d) : cd_(cd), d_(d) {}
  // Keeps the last answer of the drive as the reason, unless a failure was kept before. False, so
  // that a failing step can end with `return failure.Keep();`.
  bool Keep();
  // At the end of the run, the drive's error number becomes the failure's, and none when nothing
  // failed: the sense of commands the run could do without, or of answers it waited out, is no
  // outcome of the run.
  void Settle();
  // Forgets the failure kept: the step it came from was recovered from.
  void Reset() {
    kept_ = false;
    sense_ = {};
  }

 private:
  TCDFiles& cd_;
  TSCSIDevice& d_;
  bool kept_ = false;
  TSENSE sense_ = {};
};

}  // namespace kel
