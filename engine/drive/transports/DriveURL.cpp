// Drive URLs: what KELBURN_DRIVES, the engine API and the command line name drives by.
#include <algorithm>
#include <cerrno>

#include "drive/transports/ISCSI.h"
#include "drive/transports/NativeDrives.h"
#include "drive/transports/Transport.h"
#include "drive/transports/VirtualRecorder.h"

namespace kel {

// With position 0, rfind can match only at the start, so this is a prefix test that does not
// search the whole name. Case counts.
bool IsDriveURL(const std::string& name) {
  return name.rfind("virtual:", 0) == 0 || name.rfind("iscsi://", 0) == 0;
}

std::vector<std::string> SplitDriveList(const std::string& list) {
  std::vector<std::string> out;
  size_t begin = 0;
  // An empty piece is skipped, so "a;;b" gives a and b. After the last piece begin stands one past
  // the size, which ends the loop.
  while (begin <= list.size()) {
    size_t end = list.find(';', begin);
    if (end == std::string::npos) end = list.size();
    if (end > begin) out.push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

namespace {

// The options of a virtual drive's URL: what follows its last "?" when that reads NAME=VALUE
// (NAME of lowercase letters and "-"), several joined by "&". Otherwise the "?" belongs to the path.
void TakeOptions(std::string& rest, std::vector<std::string>& options) {
  size_t mark = rest.rfind('?');
  if (mark == std::string::npos) return;
  size_t equals = rest.find('=', mark);
  // "KIND:a?b/c=d" keeps its "?" as part of the path, since the first character outside the
  // allowed set is "/" and not the "=".
  if (equals == std::string::npos || equals == mark + 1 ||
      rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", mark + 1) != equals)
    return;
  // A trailing or doubled "&" yields an empty option, which ApplyOption then refuses. The cut of
  // rest comes last because the loop still reads it.
  for (size_t begin = mark + 1; begin <= rest.size();) {
    size_t end = std::min(rest.find('&', begin), rest.size());
    options.push_back(rest.substr(begin, end - begin));
    begin = end + 1;
  }
  rest.resize(mark);
}

bool ApplyOption(const std::string& option, TVirtualFaults& faults, std::string& why) {
  size_t equals = option.find('=');
  std::string name = option.substr(0, equals);
  if (name == "fault" && equals != std::string::npos) return ParseVirtualFaults(option.substr(equals + 1), faults, why);
  why = "unknown option '" + name + "' (a virtual drive takes fault=LIST)";
  return false;
}

}  // namespace

std::shared_ptr<TTransport> OpenDriveURL(const std::string& url, uint32_t& error, std::string& why) {
  error = 0;
  if (url.rfind("virtual:", 0) == 0) {
    // virtual:KIND[:PATH][?OPTION=VALUE[&OPTION=VALUE...]]
    std::string rest = url.substr(8);
    std::vector<std::string> options;
    TakeOptions(rest, options);
    // Only the first colon divides, and the options are gone by now, so "KIND:C:/x" gives the path
    // "C:/x".
    size_t colon = rest.find(':');
    TVirtualKind kind;
    if (!ParseVirtualKind(rest.substr(0, colon), kind)) {
      why = "unknown medium kind in " + url;
      error = EINVAL;
      return nullptr;
    }
    TVirtualFaults wanted;
    // Options are checked before the recorder is opened, so a wrong one fails with EINVAL and
    // opens nothing.
    for (const std::string& option : options)
      if (!ApplyOption(option, wanted, why)) {
        why += " in " + url;
        error = EINVAL;
        return nullptr;
      }
    auto drive = TVirtualRecorder::Open(kind, colon == std::string::npos ? "" : rest.substr(colon + 1), why);
    if (!drive) error = ENOENT;
    if (drive) drive->Faults() = wanted;
    return drive;
  }
  if (url.rfind("iscsi://", 0) == 0) return OpenISCSI(url, error, why);
  // A name of neither scheme goes to the system's own drives, with attempt 0 only and none of the
  // fallbacks of the scan.
  return OpenNativeDrive(url, 0, error, why);
}

}  // namespace kel
