/*
 * Sends SCSI commands to a Windows drive letter by wrapping each SRB in a pass-through block for
 * DeviceIoControl and copying the outcome back into the SRB. The letter host turns a name such as
 * "E:" into an open handle, and the transport then owns that handle, reopening it on demand when a
 * command finds it closed. System calls go through a device interface, so the transport logic
 * itself touches no Win32 function. A recording brackets its commands with BeginExclusiveAccess
 * and EndExclusiveAccess, and a Close requested in between is put off until the end.
 */
#include "drive/transports/win32/SPTI.h"

#include <algorithm>
#include <cstring>

#include "drive/transports/NativeDrives.h"
#include "platform/win32/Win32.h"

#include <winioctl.h>
#include <ntddscsi.h>
#include <shlobj.h>

namespace kel::spti {
namespace {

// The engine's own structures are handed to the system as raw bytes, so a field at another offset
// would make the driver read a wrong pointer or length. These checks turn such a mismatch into a
// build error.
static_assert(sizeof(TPassThroughDirect) == sizeof(SCSI_PASS_THROUGH_DIRECT));
static_assert(offsetof(TPassThroughDirect, DataBuffer) == offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer));
static_assert(offsetof(TPassThroughDirect, SenseInfoOffset) == offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset));
static_assert(offsetof(TPassThroughDirect, Cdb) == offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb));
static_assert(sizeof(TSCSI_ADDRESS) == sizeof(SCSI_ADDRESS));
static_assert(kIoctlScsiGetAddress == IOCTL_SCSI_GET_ADDRESS);
static_assert(kIoctlScsiPassThroughDirect == IOCTL_SCSI_PASS_THROUGH_DIRECT);
static_assert(kFsctlLockVolume == FSCTL_LOCK_VOLUME && kFsctlUnlockVolume == FSCTL_UNLOCK_VOLUME &&
              kFsctlDismountVolume == FSCTL_DISMOUNT_VOLUME);
// The code demands read and write access, so the system refuses it on a handle opened read-only.
// Both the query and the lock then simply fail there.
static_assert(kIoctlCdromExclusiveAccess ==
              CTL_CODE(FILE_DEVICE_CD_ROM, 0x17, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS));
static_assert(sizeof(TCdromExclusiveLock) == 72 && sizeof(TCdromExclusiveLockState) == 65);

constexpr int kAttempts = 3;
// A handle the transport reopens by itself: read/write, else read-only without sharing writes.
constexpr int kReopenAttempts[] = {0, 2};

class TWin32Devices final : public TDeviceSystem {
 public:
  uint32_t DriveType(char letter) override {
    const wchar_t root[] = {wchar_t(letter), L':', 0};
    return GetDriveTypeW(root);
  }

  // `attempt` indexes the three tables, so it must be 0 to 2: read/write, then read-only, then
  // read-only while refusing other writers. `error` is written only on failure, and failure is
  // nullptr rather than INVALID_HANDLE_VALUE, so callers can test the handle as a plain pointer.
  void* Open(char letter, int attempt, uint32_t& error) override {
    static constexpr DWORD access[kAttempts] = {GENERIC_READ | GENERIC_WRITE, GENERIC_READ, GENERIC_READ};
    static constexpr DWORD share[kAttempts] = {FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               FILE_SHARE_READ};
    static constexpr DWORD attributes[kAttempts] = {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, 0};
    // For letter E this is \\.\E: with no trailing backslash, which opens the volume itself; with
    // one it would name the root folder.
    const wchar_t path[] = {L'\\', L'\\', L'.', L'\\', wchar_t(letter), L':', 0};
    HANDLE h = CreateFileW(path, access[attempt], share[attempt], nullptr, OPEN_EXISTING, attributes[attempt], nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    error = GetLastError();
    return nullptr;
  }

  bool Control(void* handle, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
               uint32_t& error) override {
    DWORD returned = 0;
    bool ok = DeviceIoControl(handle, code, in, inSize, out, outSize, &returned, nullptr);
    error = GetLastError();
    return ok;
  }

  bool Close(void* handle) override { return CloseHandle(handle); }

  // Explorer shows the new contents, not what it read before the recording.
  void MediumChanged(char letter) override {
    const wchar_t root[] = {wchar_t(letter), L':', L'\\', 0};
    SHChangeNotify(SHCNE_MEDIAREMOVED, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, root, nullptr);
    SHChangeNotify(SHCNE_MEDIAINSERTED, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, root, nullptr);
  }
};

class TSPTITransport final : public TTransport {
 public:
  TSPTITransport(TDeviceSystem& system, char letter, void* handle) : system_(system), letter_(letter), handle_(handle) {}
  ~TSPTITransport() override { Close(); }

  // The call is synchronous and the same block serves as input and output: the driver writes the
  // status, the sense data and the length really moved over the request. A drive that cannot be
  // reopened is reported as undelivered, with the error of the last failed open.
  uint8_t Send(TSRB_ExecSCSICmd& srb, TTransferResult& result) override {
    result = TTransferResult{};
    if (!Reopen(result.systemError)) return Undelivered(srb, result, result.systemError);
    TPassThroughBlock block;
    BuildPassThrough(srb, block);
    bool ok = system_.Control(handle_, kIoctlScsiPassThroughDirect, &block, sizeof block, &block, sizeof block,
                              result.systemError);
    // The driver's count is capped at the caller's buffer length. If the request fails, the count
    // stays at its reset value.
    if (ok) result.transferred = std::min(block.sptd.DataTransferLength, srb.SRB_BufLen);
    return StorePassThroughResult(block, ok, srb);
  }

  // Unlike Send, this does not reopen a closed handle; it returns false and leaves the address
  // zeroed.
  bool GetAddress(TSCSI_ADDRESS& address) override {
    address = TSCSI_ADDRESS{};
    uint32_t error = 0;
    return handle_ && system_.Control(handle_, kIoctlScsiGetAddress, nullptr, 0, &address, sizeof address, error);
  }

  // A handle that does not close stays in use; one that holds the drive alone stays open until
  // the drive is given back, as its locks go with it.
  void Close() override {
    // Remembers a Close that comes while the drive is held, so that EndExclusiveAccess can carry
    // it out.
    closeWanted_ = exclusive_;
    if (!exclusive_ && handle_ && system_.Close(handle_)) handle_ = nullptr;
  }

  // A drive that another program holds through the system's exclusive access is refused. Else
  // the volume on the drive is locked and dismounted, so no file system or program reads it
  // meanwhile and it is mounted afresh afterwards; then the drive itself is locked for this
  // program where the system can. Each refusal of a system without these locks leaves the rest
  // to do.
  bool BeginExclusiveAccess() override {
    uint32_t error = 0;
    // A second call keeps the locks already taken. A drive that cannot be opened also gives true,
    // since false is kept for a drive held by another program; the next Send reports the open
    // error.
    if (exclusive_ || !Reopen(error)) return true;
    if (HeldByAnother()) return false;
    exclusive_ = true;
    volumeLocked_ = Control(kFsctlLockVolume, nullptr, 0);
    // Dismounting is tried only under the volume lock, since without it files that others have
    // open would be cut off.
    if (volumeLocked_) Control(kFsctlDismountVolume, nullptr, 0);
    TCdromExclusiveLock lock{{kExclusiveAccessLockDevice, 0}, {}};
    std::memcpy(lock.CallerName, kExclusiveCaller, sizeof kExclusiveCaller);
    driveLocked_ = Control(kIoctlCdromExclusiveAccess, &lock, sizeof lock);
    // Another program may have taken the drive between the question and the lock.
    if (driveLocked_ || !HeldByAnother()) return true;
    EndExclusiveAccess();
    return false;
  }

  // Locks are released in reverse order, and only those obtained. The flags are cleared before the
  // final Close, which would otherwise see the drive as still held and postpone itself again.
  void EndExclusiveAccess() override {
    if (!exclusive_) return;
    if (driveLocked_) {
      TCdromExclusiveAccess unlock{kExclusiveAccessUnlockDevice, 0};
      Control(kIoctlCdromExclusiveAccess, &unlock, sizeof unlock);
    }
    if (volumeLocked_) Control(kFsctlUnlockVolume, nullptr, 0);
    exclusive_ = volumeLocked_ = driveLocked_ = false;
    system_.MediumChanged(letter_);
    if (closeWanted_) Close();
  }

 private:
  // Tries read/write first and skips the fallback once a handle exists. With a handle already open
  // nothing is called and `error` is left alone.
  bool Reopen(uint32_t& error) {
    for (int attempt : kReopenAttempts)
      if (!handle_) handle_ = system_.Open(letter_, attempt, error);
    return handle_ != nullptr;
  }

  bool Control(uint32_t code, void* in, uint32_t inSize) {
    uint32_t error = 0;
    return system_.Control(handle_, code, in, inSize, nullptr, 0, error);
  }

  // A query that fails counts as not held, so systems without this request can still record.
  bool HeldByAnother() {
    TCdromExclusiveAccess query{kExclusiveAccessQueryState, 0};
    TCdromExclusiveLockState state{};
    uint32_t error = 0;
    return system_.Control(handle_, kIoctlCdromExclusiveAccess, &query, sizeof query, &state, sizeof state, error) &&
           state.LockState != 0;
  }

  // Held by reference, so the device system must outlive the transport.
  TDeviceSystem& system_;
  char letter_;
  void* handle_;
  bool exclusive_ = false, volumeLocked_ = false, driveLocked_ = false, closeWanted_ = false;
};

TLetterHost& SystemLetters() {
  static TLetterHost host(Win32Devices());
  return host;
}

}  // namespace

void BuildPassThrough(const TSRB_ExecSCSICmd& srb, TPassThroughBlock& block) {
  block = TPassThroughBlock{};
  TPassThroughDirect& p = block.sptd;
  p.Length = sizeof p;
  p.CdbLength = srb.SRB_CDBLen;
  p.SenseInfoLength = srb.SRB_SenseLen;
  // Data-in wins if both flags are set; with neither, the command moves no data.
  p.DataIn = (srb.SRB_Flags & SRB_FLAG_DATA_IN) ? SCSI_IOCTL_DATA_IN
             : (srb.SRB_Flags & SRB_FLAG_DATA_OUT) ? SCSI_IOCTL_DATA_OUT
                                                  : SCSI_IOCTL_DATA_UNSPECIFIED;
  p.DataTransferLength = srb.SRB_BufLen;
  p.TimeOutValue = kTimeoutSeconds;
  p.DataBuffer = srb.SRB_BufPointer;
  // The offset counts from the start of the whole block, which is why the sense buffer travels in
  // the same structure.
  p.SenseInfoOffset = offsetof(TPassThroughBlock, SenseBuf);
  std::memcpy(p.Cdb, srb.CDBByte, std::min<size_t>(srb.SRB_CDBLen, sizeof p.Cdb));
}

// Success needs both delivery and a zero SCSI status. A delivered command ending with status 2
// (CHECK CONDITION) therefore gives SS_ERR, with its sense data and the 2 copied into the SRB.
uint8_t StorePassThroughResult(const TPassThroughBlock& block, bool delivered, TSRB_ExecSCSICmd& srb) {
  if (delivered && block.sptd.ScsiStatus == 0) {
    srb.SRB_Status = SS_COMP;
  } else {
    srb.SRB_Status = SS_ERR;
    std::memcpy(srb.SenseArea, block.SenseBuf, 24);
    srb.SRB_TargStat = block.sptd.ScsiStatus;
  }
  return srb.SRB_Status;
}

TDeviceSystem& Win32Devices() {
  static TWin32Devices devices;
  return devices;
}

std::shared_ptr<TTransport> OpenSPTI(TDeviceSystem& system, char letter, int attempt, uint32_t& error,
                                     std::string& why) {
  void* handle = system.Open(letter, attempt, error);
  if (!handle) {
    why = "cannot open \\\\.\\" + std::string(1, letter) + ": (system error " + std::to_string(error) + ")";
    return nullptr;
  }
  return std::make_shared<TSPTITransport>(system, letter, handle);
}

// Lists C to Z whether or not a drive exists there; DriveType tells them apart.
std::vector<std::string> TLetterHost::DriveNames() {
  std::vector<std::string> names;
  for (char l = 'C'; l <= 'Z'; ++l) names.emplace_back(1, l);
  return names;
}

uint32_t TLetterHost::DriveType(const std::string& name) { return system_.DriveType(name[0]); }

// A device path given by the user may be "E" or "E:".
std::shared_ptr<TTransport> TLetterHost::Open(const std::string& name, int attempt, uint32_t& error, std::string& why) {
  // "E" and "E:" pass, while "EF" and "E:\" are refused. The error code is set by hand because no
  // system call has been made yet.
  if (name.empty() || name.size() > 2 || (name.size() == 2 && name[1] != ':')) {
    error = ERROR_INVALID_NAME;
    why = name + " is not a drive letter";
    return nullptr;
  }
  return OpenSPTI(system_, name[0], attempt, error, why);
}

}  // namespace kel::spti

namespace kel {

std::vector<std::string> NativeDriveNames() { return spti::SystemLetters().DriveNames(); }
uint32_t NativeDriveType(const std::string& name) { return spti::SystemLetters().DriveType(name); }
std::shared_ptr<TTransport> OpenNativeDrive(const std::string& name, int attempt, uint32_t& error, std::string& why) {
  return spti::SystemLetters().Open(name, attempt, error, why);
}

}  // namespace kel
