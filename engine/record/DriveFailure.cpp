#include "record/DriveFailure.h"

#include <mutex>
#include <string>
#include <system_error>

namespace kel {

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
  if (d_.LastWinError != 0)
    text += " (" + std::system_category().message(int(d_.LastWinError)) + ", system error " +
            std::to_string(d_.LastWinError) + ")";
  std::lock_guard<platform::CriticalSection> lock(cd_.CriticalSection);
  cd_.ErrorText = platform::AnsiToWide(text);
  cd_.ErrorNumber = kErrorDescribed;
  return false;
}

void TDriveFailure::Settle() {
  d_.DeviceError = uint16_t(sense_.AddSenseCode * 256 + sense_.AddSenQual);
  d_.DeviceErrorSense = sense_;
}

}  // namespace kel
