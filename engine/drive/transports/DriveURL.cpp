// Drive URLs: what KELBURN_DRIVES, the engine API and the command line name drives by.
#include <cerrno>

#include "drive/transports/ISCSI.h"
#include "drive/transports/NativeDrives.h"
#include "drive/transports/Transport.h"
#include "drive/transports/VirtualRecorder.h"

namespace kel {

bool IsDriveURL(const std::string& name) {
  return name.rfind("virtual:", 0) == 0 || name.rfind("iscsi://", 0) == 0;
}

// An end past the last ';' counts as the list's size, so begin then becomes size + 1 and the loop
// stops; "a;;b" gives a and b, and an empty list gives nothing.
std::vector<std::string> SplitDriveList(const std::string& list) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(';', begin);
    if (end == std::string::npos) end = list.size();
    if (end > begin) out.push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

std::shared_ptr<TTransport> OpenDriveURL(const std::string& url, uint32_t& error, std::string& why) {
  error = 0;
  if (url.rfind("virtual:", 0) == 0) {
    // virtual:KIND[:PATH][?fault=LIST]; a path holding "?" is taken whole unless options follow.
    std::string rest = url.substr(8);
    // The last "?fault=" starts the options, so "cd-r:/tmp/a?b?fault=removed@100" keeps the path
    // "/tmp/a?b".
    size_t options = rest.rfind("?fault=");
    std::string faults = options == std::string::npos ? "" : rest.substr(options + 7);
    if (options != std::string::npos) rest.resize(options);
    // Searched only once the options are cut off: in "cd-r?fault=busy:2@100" the colon of the
    // fault would otherwise end the kind. Later colons stay in the path.
    size_t colon = rest.find(':');
    TVirtualKind kind;
    if (!ParseVirtualKind(rest.substr(0, colon), kind)) {
      why = "unknown medium kind in " + url;
      error = EINVAL;
      return nullptr;
    }
    TVirtualFaults wanted;
    if (options != std::string::npos && !ParseVirtualFaults(faults, wanted, why)) {
      why += " in " + url;
      error = EINVAL;
      return nullptr;
    }
    // An empty path makes the recorder work on a temporary file.
    auto drive = TVirtualRecorder::Open(kind, colon == std::string::npos ? "" : rest.substr(colon + 1), why);
    if (!drive) error = ENOENT;
    if (drive) drive->Faults() = wanted;
    return drive;
  }
  if (url.rfind("iscsi://", 0) == 0) return OpenISCSI(url, error, why);
  // Any other name is taken as a device path and opened with attempt 0 only.
  return OpenNativeDrive(url, 0, error, why);
}

}  // namespace kel
