// The device list and the single path of every command to the selected drive: the request
// executor with its diagnostic log. The commands themselves are built above it, in mmc/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drive/DeviceTypes.h"

namespace kel {

// Resets the record (keeping BurnProof, hWNDFE and the transport settings), builds the device
// list and readies a transport. True when one is ready.
bool EnumerateDevices(TSCSIDevice& d, bool NoInternalASPI, const std::string& ASPIDLLPath,
                      const std::string& LogFileName);
void CloseDevice(TSCSIDevice& d);
std::string GetDeviceName(const TSCSIDevice& d, uint8_t DeviceIndex);
// The list index of the drive with this device path or URL; -1 when none.
int FindDevice(const TSCSIDevice& d, const std::string& path);

uint8_t ExecSCSICommand(TSCSIDevice& d, TSRB_ExecSCSICmd& srb);
uint8_t SendPassThrough(TSCSIDevice& d, TSRB_ExecSCSICmd& srb);

// The selected drive kept from other programs while the object lives (a recording or an erase);
// released on every way out, and then the system learns that the medium changed.
class TExclusiveAccess {
 public:
  explicit TExclusiveAccess(TSCSIDevice& d);
  ~TExclusiveAccess() { Release(); }
  TExclusiveAccess(const TExclusiveAccess&) = delete;
  TExclusiveAccess& operator=(const TExclusiveAccess&) = delete;
  // False when another program held the drive: nothing is held then, and nothing may be sent that
  // changes the medium. A drive reached through an ASPI library is the library's to keep.
  bool Held() const { return !refused_; }
  // Gives the drive back before the object goes.
  void Release();

 private:
  std::shared_ptr<TTransport> transport_;
  bool refused_ = false;
};

// The refusal of a drive that another program holds, naming it: "NAME is in use by another
// program".
std::string DriveInUseText(const TSCSIDevice& d);

// The log at the default place of this system.
bool OpenDebugLog(TSCSIDevice& d);
bool OpenDebugLogAt(TSCSIDevice& d, const std::string& path);
bool CloseDebugLog(TSCSIDevice& d);

// Formats the log line of a completed command into `out` (CR LF included); returns its length.
size_t FormatLogLine(const TSCSIDevice& d, const TSRB_ExecSCSICmd& srb, const SYSTEMTIME& utc,
                     char* out, size_t capacity);

}  // namespace kel
