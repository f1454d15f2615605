// How a request block reaches a drive. Every transport (SG_IO, iSCSI, the virtual recorder, the
// Windows ones) carries the CDB and data of a block to one drive and answers in the block itself,
// so the drive layer above has one path for every command whatever the drive is attached to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drive/SCSIDefs.h"

namespace kel {

struct TTransferResult {
  uint32_t transferred = 0;  // data bytes that actually moved
  uint32_t systemError = 0;  // error code of the system when the command could not be delivered
};

class TTransport {
 public:
  virtual ~TTransport() = default;
  // Sends the CDB of `srb` (SRB_CDBLen bytes) with SRB_BufLen bytes at SRB_BufPointer in the
  // direction of SRB_Flags. Sets SRB_Status (SS_COMP for a GOOD status, SS_ERR otherwise),
  // SRB_TargStat and, on CHECK CONDITION, SenseArea. Returns SRB_Status.
  virtual uint8_t Send(TSRB_ExecSCSICmd& srb, TTransferResult& result) = 0;
  // The drive's SCSI address where the system has one.
  virtual bool GetAddress(TSCSI_ADDRESS& address) { (void)address; return false; }
  // Gives up the system handle between commands (the drive is reopened by the next Send).
  virtual void Close() {}
  // Keeps other programs off the drive while it records or erases, as far as the system allows.
  // False, holding nothing, when another program holds the drive already.
  virtual bool BeginExclusiveAccess() { return true; }
  // Gives the drive back and tells the system that its medium changed.
  virtual void EndExclusiveAccess() {}
};

// Marks a command that never reached the drive.
inline uint8_t Undelivered(TSRB_ExecSCSICmd& srb, TTransferResult& result, uint32_t systemError) {
  result.systemError = systemError;
  srb.SRB_TargStat = 0;
  srb.SRB_Status = SS_ERR;
  return SS_ERR;
}

// The drives of the machine in the shape the device list scans them: names in scan order, a
// type per name and three ways of opening each (read/write, read-only, read-only without
// sharing), as the Windows drive-letter scan does.
class TDriveHost {
 public:
  virtual ~TDriveHost() = default;
  virtual std::vector<std::string> DriveNames() = 0;
  // 5 for a CD/DVD/BD drive.
  virtual uint32_t DriveType(const std::string& name) = 0;
  // `attempt` 0..2 as above; nullptr with the system's error code on failure, and a readable
  // reason in `why`.
  virtual std::shared_ptr<TTransport> Open(const std::string& name, int attempt, uint32_t& error,
                                           std::string& why) = 0;
};

// A run-time loaded ASPI library.
class TAspiLibrary {
 public:
  virtual ~TAspiLibrary() = default;
  virtual bool Load(const std::string& path) = 0;
  virtual bool HasEntryPoints() = 0;
  virtual uint32_t GetASPI32SupportInfo() = 0;
  // Takes any ASPI request block; 0 (pending) means the block's SRB_PostProc event will be set.
  virtual uint32_t SendASPI32Command(void* srb) = 0;
};

// The drives this system offers: its optical devices followed by the drive URLs of
// KELBURN_DRIVES and `extra`.
std::unique_ptr<TDriveHost> SystemDriveHost(const std::vector<std::string>& extra);
// The ASPI library of this system; nullptr where there is none.
std::unique_ptr<TAspiLibrary> SystemAspiLibrary();

// A drive named by URL ("virtual:KIND[:PATH]", "iscsi://HOST[:PORT]/TARGET/LUN") or by device
// path; nullptr with a reason when it cannot be opened.
std::shared_ptr<TTransport> OpenDriveURL(const std::string& url, uint32_t& error, std::string& why);
bool IsDriveURL(const std::string& name);
// The names of a ';'-separated drive list (KELBURN_DRIVES), empty ones left out.
std::vector<std::string> SplitDriveList(const std::string& list);

}  // namespace kel
