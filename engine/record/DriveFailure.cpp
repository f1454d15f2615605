#include "record/DriveFailure.h"

#include <mutex>
#include <string>
#include <system_error>

namespace kel {

bool Describe(TCDFiles& cd, const std::string& why) {
  std::lock_guard<platform::CriticalSection> lock(cd.CriticalSection);
  cd.ErrorText = platform::AnsiToWide(why);
  cd.ErrorNumber = kErrorDescribed;
  return false;
}

std::string TransportProblem(const TSCSIDevice& d) {
  if (d.LastWinError == 0) return {};
  return std::system_category().message(int(d.LastWinError)) + ", system error " + std::to_string(d.LastWinError);
}

bool TDriveFailure::Keep() {
  if (kept_) return false;
  kept_ = true;
  sense_ = d_.LastSenseInfo;
  if (sense_.AddSenseCode != 0 || sense_.AddSenQual != 0) return false;
  // Without sense data the number would read as no error at all: the command and what the
  // transport said are named instead.
  std::string text = d_.LastCommand < 255 ? d_.cn[d_.LastCommand] : "A command";
  text.erase(text.find_last_not_of(' ') + 1);
  text += (d_.TargetBusy ? " failed: the drive stayed busy" : " failed without sense data");
  std::string problem = TransportProblem(d_);
  if (!problem.empty()) text += " (" + problem + ")";
  return Describe(cd_, text);
}

void TDriveFailure::Settle() {
  d_.DeviceError = uint16_t(sense_.AddSenseCode * 256 + sense_.AddSenQual);
  d_.DeviceErrorSense = sense_;
}

}  // namespace kel
