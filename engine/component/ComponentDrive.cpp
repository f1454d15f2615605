// The drive side of the component: the device list, the questions to the selected drive, tray,
// cache and speeds, and the measured throughput. Every command of a question waits out a drive at
// work as the commands of a run do.
#include "component/Component.h"

#include <cmath>

#include "drive/SCSILib.h"
#include "mmc/MMC.h"
#include "mmc/SenseRules.h"

namespace kel {
namespace {

using Flag = bool TDC::*;

// Ties a capability number, as callers pass it to DeviceCan, to the TDC flag that answers it. The
// flag is held as a pointer to member, so one constant table serves whatever drive is selected.
struct Capability {
  uint8_t id;
  Flag flag;
};

// The numbers are part of the public interface, so a new entry needs an unused number and the old
// ones must keep theirs. They are not contiguous: 15 to 20 and 33 to 40 are free. Read_Method2 and
// Read_DVDROM have no number and cannot be asked for through DeviceCan.
const Capability kCapabilities[] = {
    {1, &TDC::Read_CDR},          {2, &TDC::Read_CDRW},          {3, &TDC::Read_DVDRAM},
    {4, &TDC::Read_DVDR},         {5, &TDC::Read_DVDRW},         {6, &TDC::Read_DVDPLUSR},
    {7, &TDC::Read_DVDPLUSRW},    {8, &TDC::Read_DVDPLUSRDL},    {9, &TDC::Read_HDDVDROM},
    {10, &TDC::Read_HDDVDR},      {11, &TDC::Read_HDDVDRAM},     {12, &TDC::Read_BDROM},
    {13, &TDC::Read_BDR},         {14, &TDC::Read_BDRE},         {21, &TDC::Write_CDR},
    {22, &TDC::Write_CDRW},       {23, &TDC::Write_DVDRAM},      {24, &TDC::Write_DVDR},
    {25, &TDC::Write_DVDRW},      {26, &TDC::Write_DVDPLUSR},    {27, &TDC::Write_DVDPLUSRW},
    {28, &TDC::Write_DVDPLUSRDL}, {29, &TDC::Write_HDDVDR},      {30, &TDC::Write_HDDVDRAM},
    {31, &TDC::Write_BDR},        {32, &TDC::Write_BDRE},        {41, &TDC::TestWrite},
    {42, &TDC::UnderRunProtection},
};
// These two share the number space of the table but are actions, not capabilities. DeviceCan
// handles them before its lookup, so no table entry may use 72 or 73.
constexpr uint8_t DC_LOG_START = 72, DC_LOG_STOP = 73;

// Any started KiB counts as a whole one: 1 byte per second gives 1, and 1,385,000 give 1353. The
// cap comes before the narrowing cast, which would otherwise keep only the low 16 bits and show
// 70,000 KiB as 4464.
uint16_t KiBPerSecondRoundedUp(uint32_t bytesPerSecond) {
  return uint16_t(std::min<uint32_t>(65535, (bytesPerSecond + 1023) / 1024));
}

}  // namespace

bool ROVERoderaZav::InitializeASPI(bool NoInternalASPI, std::string_view ASPIDLLPath, std::string_view Reserved1) {
  // Set before the enumeration, so that a log opened from here on has its first line ready.
  Device.VersionText = Version();
  return EnumerateDevices(Device, NoInternalASPI, std::string(ASPIDLLPath), std::string(Reserved1));
}

std::string ROVERoderaZav::GetDeviceName(uint8_t DeviceIndex) const { return kel::GetDeviceName(Device, DeviceIndex); }
bool ROVERoderaZav::SelectDevice(uint8_t DeviceIndex) { return AskPatiently(Device, kel::SelectDevice, DeviceIndex); }
bool ROVERoderaZav::SelectDeviceByLetter(char DriveLetter) {
  return AskPatiently(Device, kel::SelectDeviceByLetter, DriveLetter);
}

// Only stores the URL; the drive joins the device list at the next enumeration, which keeps
// ExtraDrives. Duplicates are found by exact text, so the same drive written in two ways is kept
// twice.
void ROVERoderaZav::AddDrive(std::string_view url) {
  std::string u(url);
  for (const std::string& known : Device.ExtraDrives)
    if (known == u) return;
  Device.ExtraDrives.push_back(u);
}

int ROVERoderaZav::FindDevice(std::string_view path) const { return kel::FindDevice(Device, std::string(path)); }

// The kel:: prefix here and in the other forwards is needed: inside the class the plain name finds
// the member first, which hides the free function that AskPatiently has to be given.
bool ROVERoderaZav::TestUnitReady() { return AskPatiently(Device, kel::TestUnitReady); }
bool ROVERoderaZav::MediumAbsent() { return AskPatiently(Device, kel::MediumAbsent); }
// Another program's hold is no drive at work: it is not waited out.
bool ROVERoderaZav::DriveInUse() {
  // The order matters: LastWinError is read only after the command has failed, so a drive that is
  // ready answers false whatever code an earlier command left behind.
  return !kel::TestUnitReady(Device) && Device.LastWinError == platform::kErrorInUse;
}
bool ROVERoderaZav::DeviceIsBurner() { return kel::DeviceIsBurner(Device); }
TMedium ROVERoderaZav::DiscIs() { return AskPatiently(Device, kel::DiscIs); }
bool ROVERoderaZav::Erasable() { return AskPatiently(Device, kel::Erasable); }
bool ROVERoderaZav::Writable() { return AskPatiently(Device, kel::Writable); }
int32_t ROVERoderaZav::SessionsOnDisc() { return AskPatiently(Device, kel::SessionsOnDisc); }
bool ROVERoderaZav::OpenSessionOnDisc(TOpenSession& Open) { return AskPatiently(Device, kel::OpenSessionOnDisc, Open); }

bool ROVERoderaZav::DeviceCan(uint8_t DeviceCapabilityID) {
  // A log file that cannot be created answers False.
  if (DeviceCapabilityID == DC_LOG_START) {
    // Set here as well, since a log may be started before InitializeASPI has run.
    Device.VersionText = Version();
    return OpenDebugLog(Device);
  }
  if (DeviceCapabilityID == DC_LOG_STOP) return CloseDebugLog(Device);
  for (const Capability& c : kCapabilities)
    if (c.id == DeviceCapabilityID) return Device.dc.*c.flag;
  // A number without a table entry, such as 15, is answered like a capability the drive lacks.
  return false;
}

bool ROVERoderaZav::LoadMedium(bool Immediate) { return AskPatiently(Device, kel::LoadMedium, Immediate); }
bool ROVERoderaZav::EjectMedium(bool Immediate) { return AskPatiently(Device, kel::EjectMedium, Immediate); }
bool ROVERoderaZav::LockMedium() { return AskPatiently(Device, kel::LockMedium); }
bool ROVERoderaZav::UnlockMedium() { return AskPatiently(Device, kel::UnlockMedium); }
bool ROVERoderaZav::UnlockDrive() { return AskPatiently(Device, kel::UnlockDrive); }
bool ROVERoderaZav::FlushCache() { return AskPatiently(Device, kel::FlushCache); }

void ROVERoderaZav::SetDeviceSpeed(uint16_t ReadSpeed, uint16_t WriteSpeed) {
  AskPatiently(Device, kel::SetDeviceSpeed, ReadSpeed, WriteSpeed);
}
uint16_t ROVERoderaZav::ReadSpeed() { return AskPatiently(Device, kel::ReadSpeed); }
uint16_t ROVERoderaZav::WriteSpeed() { return AskPatiently(Device, kel::WriteSpeed); }
uint16_t ROVERoderaZav::MaxWriteSpeed() { return AskPatiently(Device, kel::MaxWriteSpeed); }
uint16_t ROVERoderaZav::DeviceMaxReadSpeed() { return AskPatiently(Device, kel::DeviceMaxReadSpeed); }
uint16_t ROVERoderaZav::DeviceMaxWriteSpeed() { return AskPatiently(Device, kel::DeviceMaxWriteSpeed); }

// Each answers the figure of its previous call and measures anew for the next.
uint16_t ROVERoderaZav::BMWriteSpeed() {
  uint16_t previous = Device.bmWriteSpeed;
  // With a current rate of 11,080,000 bytes per second this stores 10821, which the next call
  // returns; this call still gives the older figure, 0 on a fresh device. BMReadSpeed works from
  // the same CurrentTransferRate and differs only in the field it keeps.
  Device.bmWriteSpeed = KiBPerSecondRoundedUp(CurrentTransferRate(Device));
  return previous;
}
uint16_t ROVERoderaZav::BMReadSpeed() {
  uint16_t previous = Device.bmReadSpeed;
  Device.bmReadSpeed = KiBPerSecondRoundedUp(CurrentTransferRate(Device));
  return previous;
}

uint32_t ROVERoderaZav::FreeBlocksOnDisc() { return AskPatiently(Device, kel::FreeBlocksOnDisc); }
uint32_t ROVERoderaZav::TotalBlocksOnDisc() { return AskPatiently(Device, kel::TotalBlocksOnDisc); }

// A drive that reports more free space than buffer shows an empty buffer, not a wrapped figure.
uint32_t ROVERoderaZav::DeviceBufferPosition() const {
  // Device.DeviceBufferPosition holds the free space, so the difference is the filled part: a size
  // of 2048 with 512 free gives 1536, and with 2100 free gives 0. No command is sent; the figures
  // are those last stored in Device.
  return Device.DeviceBufferSize > Device.DeviceBufferPosition ? Device.DeviceBufferSize - Device.DeviceBufferPosition : 0;
}

}  // namespace kel
