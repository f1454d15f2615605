// Drives of a Windows system by drive letter: the "\\.\X:" handles and the SCSI pass-through
// ioctl on them. The system calls go through TDeviceSystem, so the whole path can run against a
// scripted system where there is no optical drive (Wine has none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drive/transports/Transport.h"

namespace kel::spti {

inline constexpr uint32_t kIoctlScsiGetAddress = 0x41018;
inline constexpr uint32_t kIoctlScsiPassThroughDirect = 0x4D014;
inline constexpr uint32_t kTimeoutSeconds = 12000;
inline constexpr uint32_t kFsctlLockVolume = 0x90018;
inline constexpr uint32_t kFsctlUnlockVolume = 0x9001C;
inline constexpr uint32_t kFsctlDismountVolume = 0x90020;
inline constexpr uint32_t kIoctlCdromExclusiveAccess = 0x2C05C;

// The requests of IOCTL_CDROM_EXCLUSIVE_ACCESS (Windows Vista and later; others refuse it).
inline constexpr uint32_t kExclusiveAccessQueryState = 0, kExclusiveAccessLockDevice = 1,
                          kExclusiveAccessUnlockDevice = 2;
struct TCdromExclusiveAccess {
  uint32_t RequestType, Flags;
};
struct TCdromExclusiveLock {
  TCdromExclusiveAccess Access;
  char CallerName[64];  // letters and digits only, shown by the system to others refused
};
// The answer to the query: whether a program holds the drive, and which.
struct TCdromExclusiveLockState {
  uint8_t LockState;
  char CallerName[64];
};
inline constexpr char kExclusiveCaller[] = "KelburnDataRecorder";

// SCSI_PASS_THROUGH_DIRECT as the system declares it.
struct TPassThroughDirect {
  uint16_t Length;
  uint8_t ScsiStatus, PathId, TargetId, Lun, CdbLength, SenseInfoLength, DataIn;
  uint32_t DataTransferLength, TimeOutValue;
  void* DataBuffer;
  uint32_t SenseInfoOffset;
  uint8_t Cdb[16];
};

// What the ioctl takes and gives back: the request followed by the sense buffer it points to.
struct TPassThroughBlock {
  TPassThroughDirect sptd;
  uint32_t Filler;
  uint8_t SenseBuf[32];
};
// 80 bytes with the sense buffer at 48 in a 32-bit program; the wider pointer of a 64-bit one
// moves both.
static_assert(sizeof(void*) != 4 || (sizeof(TPassThroughBlock) == 80 && offsetof(TPassThroughBlock, SenseBuf) == 48));

void BuildPassThrough(const TSRB_ExecSCSICmd& srb, TPassThroughBlock& block);
// The outcome of the ioctl (`delivered`: it succeeded) in the request block; returns SRB_Status.
uint8_t StorePassThroughResult(const TPassThroughBlock& block, bool delivered, TSRB_ExecSCSICmd& srb);

// The system calls behind a drive letter. Handles are opaque; nullptr is no handle.
class TDeviceSystem {
 public:
  virtual ~TDeviceSystem() = default;
  // The GetDriveTypeW value of "L:".
  virtual uint32_t DriveType(char letter) = 0;
  // `attempt` 0: read/write sharing both, 1: read-only sharing both, 2: read-only sharing read,
  // no attributes.
  virtual void* Open(char letter, int attempt, uint32_t& error) = 0;
  // DeviceIoControl; `error` receives the thread's last error whatever the outcome.
  virtual bool Control(void* handle, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t& error) = 0;
  virtual bool Close(void* handle) = 0;
  // Tells the system's shell that the medium in the drive of `letter` changed.
  virtual void MediumChanged(char letter) = 0;
};

TDeviceSystem& Win32Devices();

// The pass-through transport of one drive letter, on a handle opened with `attempt`.
std::shared_ptr<TTransport> OpenSPTI(TDeviceSystem& system, char letter, int attempt, uint32_t& error,
                                     std::string& why);

// Drive letters C to Z, named "C".."Z".
class TLetterHost final : public TDriveHost {
 public:
  explicit TLetterHost(TDeviceSystem& system) : system_(system) {}
  std::vector<std::string> DriveNames() override;
  uint32_t DriveType(const std::string& name) override;
  std::shared_ptr<TTransport> Open(const std::string& name, int attempt, uint32_t& error, std::string& why) override;

 private:
  TDeviceSystem& system_;
};

}  // namespace kel::spti
