// The component's image side: preparing the layout, building image files, aborting, and the
// error properties.
#include "component/Component.h"

#include <utility>

#include "iso/ISO9660.h"
#include "mmc/SenseRules.h"
#include "stream/Cache.h"
#include "stream/CDBurner.h"
#include "udf/UDFBridge.h"

namespace kel {

uint32_t ROVERoderaZav::Prepare() { return kel::Prepare(CDFiles); }

std::string ROVERoderaZav::IsoVolumeLabel() const { return IsoLabel(CDFiles); }

std::u16string ROVERoderaZav::JolietVolumeLabel() const { return std::u16string(JolietLabel(CDFiles)); }

std::u16string ROVERoderaZav::UdfVolumeLabel() const { return std::u16string(UdfLabel(CDFiles)); }

bool ROVERoderaZav::BuildISOImage(std::string_view FileName) {
  return kel::BuildISOImage(CDFiles, FileName, this, FOnWriteDone);
}

bool ROVERoderaZav::BuildISOImageW(const std::u16string& FileName) {
  return kel::BuildISOImageW(CDFiles, FileName, this, FOnWriteDone);
}

bool ROVERoderaZav::BuildISOImageToStandardOutput() {
  return kel::BuildISOImageInto(CDFiles, platform::StandardOutput(), u"standard output", this, FOnWriteDone);
}

void ROVERoderaZav::AbortOperation() {
  // The error and the status are in place before AbortRun is called, so whatever reacts to the
  // abort already finds its reason.
  CDFiles.ErrorNumber = kErrorAborted;
  CDFiles.ComponentStatus = stAborting;
  AbortRun(CDFiles);
}

// Reading an error also clears it. An engine error goes first and leaves a drive error for the
// next call, so two pending errors take two calls. The exchange reads and clears in one step, so
// that a number stored in between is not lost.
uint32_t ROVERoderaZav::ErrorNumber() {
  if (uint32_t n = CDFiles.ErrorNumber.exchange(kErrorNone)) return n;
  return std::exchange(Device.DeviceError, uint16_t(0));
}

std::string ROVERoderaZav::DeviceErrorText(uint32_t Number) const {
  // Numbers above kErrorAborted come from the drive; for others the empty string sends callers to
  // the engine's texts. DeviceErrorSense outlives the clearing in ErrorNumber, which is why
  // ErrorString can still use it.
  return Number > kErrorAborted ? kel::DeviceErrorText(Device.DeviceErrorSense, Number) : std::string();
}

std::string ROVERoderaZav::ErrorString() {
  // This consumes the pending error. To describe a number already fetched, use DescribeError,
  // which changes nothing.
  uint32_t n = ErrorNumber();
  std::string device = DeviceErrorText(n);
  return device.empty() ? kel::ErrorString(CDFiles, n) : device;
}

std::string ROVERoderaZav::DescribeError(uint32_t Number) const {
  std::string text = DeviceErrorText(Number);
  if (text.empty()) text = kel::ErrorString(CDFiles, Number);
  const char* meaning = Number > kErrorAborted ? SenseDescription(Number) : nullptr;
  return meaning ? text + " (" + meaning + ")" : text;
}

std::u16string ROVERoderaZav::ErrorStringW() {
  uint32_t n = ErrorNumber();
  std::string device = DeviceErrorText(n);
  return device.empty() ? kel::ErrorStringW(CDFiles, n) : platform::AnsiToWide(device);
}

}  // namespace kel
