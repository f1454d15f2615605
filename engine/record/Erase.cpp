#include "record/Erase.h"

#include "completion/Completion.h"
#include "drive/SCSILib.h"
#include "mmc/MMC.h"
#include "mmc/SenseRules.h"

namespace kel {
namespace {

constexpr uint32_t kZeroPacketBlocks = 32;
constexpr uint32_t kQuickZeroPackets = 16;       // the first 512 blocks
constexpr uint32_t kFullDVDPlusRWPackets = 2048; // the first 65536 blocks
constexpr uint32_t kDVDRAMQuickPackets = 128;    // the first 4096 blocks

// Zeros of their own: the drive layer uses tmpBuffer for the queries it sends between writes.
alignas(16) const uint8_t kZeros[kZeroPacketBlocks * kBlockSize] = {};

}  // namespace

void TEraseThread::Create(TCDFiles& CDFiles_, TSCSIDevice& Device_, std::unique_ptr<TExclusiveAccess> access,
                          std::thread& thread) {
  auto* eraser = new TEraseThread(CDFiles_, Device_, std::move(access));
  thread = std::thread([eraser] {
    eraser->Execute();
    delete eraser;
  });
}

void TEraseThread::Execute() {
  TSCSIDevice& d = Device;
  TPatience patience(d, kDriveAtWork);
  // A drive that only reads would refuse the first command that erases: nothing is sent to it.
  bool failed = true;
  if (ReadsOnly(d))
    Describe(CDFiles, "the drive cannot erase: it only reads media");
  else
    failed = !EraseMedium();
  Failure.Settle();
  patience.End();
  Access->Release();
  // Idle before the report, so that a handler may start the next operation.
  CDFiles.ComponentStatus = stIdle;
  NotifyEraseDone(d.hWNDFE, d.cbEraseDone, this, failed);
}

bool TEraseThread::EraseMedium() {
  TSCSIDevice& d = Device;
  TMedium m = DiscIs(d);
  SetCDSpeed(d, d.ReadSpeed, d.WriteSpeed);
  SetWriteParameters(d, false, false, m, false);
  switch (m) {
    case mtDVDPLUSRW: return d.QuickErase ? QuickFormatAndZero(kFormatDVDPlusRW) : FullFormatDVDPlusRW();
    // A BD-RE has no full sequence of its own: a full erase runs the quick one and reports what it
    // did, rather than sending nothing.
    case mtBDRE: return QuickFormatAndZero(kFormatBDRE);
    case mtDVDRAM: return d.QuickErase ? QuickZeroDVDRAM() : FullFormatDVDRAM();
    default: return EraseByBlank();
  }
}

bool TEraseThread::EraseByBlank() {
  if (!Blank(Device, Device.QuickErase)) return Failure.Keep();
  return WaitForDiscInformation(Device.tmpBuffer);
}

// FORMAT UNIT refused or not, the start of the medium is zeroed; the result is that of the writes.
bool TEraseThread::QuickFormatAndZero(const uint8_t* list) {
  TSCSIDevice& d = Device;
  bool ready = !FormatUnit(d, kFormatUnitByte1, list, 12) || WaitForDiscInformation(d.tmpBuffer);
  bool zeroed = ZeroFill(kQuickZeroPackets);
  SynchronizeCache(d, false);
  CloseTrackSession(d, false, 3, 0);
  return ready && zeroed;
}

bool TEraseThread::FullFormatDVDPlusRW() {
  TSCSIDevice& d = Device;
  if (!FormatUnit(d, kFormatUnitByte1, kFormatDVDPlusRW, 12)) return Failure.Keep();
  bool ready = WaitForDiscInformation(&d.BGFDI);
  CDFiles.ComponentStatus = stBackgroundFormat;
  bool zeroed = ZeroFill(kFullDVDPlusRWPackets);
  SynchronizeCache(d, false);
  return ready && zeroed;
}

// DVD-RAM needs no formatting to be rewritten: its start is zeroed.
bool TEraseThread::QuickZeroDVDRAM() {
  bool zeroed = ZeroFill(kDVDRAMQuickPackets);
  SynchronizeCache(Device, false);
  return zeroed;
}

bool TEraseThread::FullFormatDVDRAM() {
  TSCSIDevice& d = Device;
  if (!FormatUnit(d, kFormatUnitByte1, kFormatDVDRAM, 12)) return Failure.Keep();
  return Await([&] { return TestUnitReady(d); });
}

bool TEraseThread::ZeroFill(uint32_t count) {
  TSCSIDevice& d = Device;
  d.CloseFH = false;
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i)
    ok = Write10(d, i * kZeroPacketBlocks, kZeroPacketBlocks, kZeros, sizeof kZeros) || Failure.Keep();
  d.CloseFH = true;
  return ok;
}

bool TEraseThread::WaitForDiscInformation(void* into) {
  return Await([&] { return ReadDiscInformation(Device, into, 42); });
}

bool TEraseThread::Await(const std::function<bool()>& query) {
  return WaitWhileInProgress(Device, query) || Failure.Keep();
}

bool EraseDisc(TCDFiles& cd, TSCSIDevice& d, bool Quick, const TEraseDoneEvent& onEraseDone, std::thread& thread) {
  JoinWorker(thread);
  // The error number tells of this erase only.
  cd.ErrorNumber = kErrorNone;
  cd.ErrorText.clear();
  auto access = std::make_unique<TExclusiveAccess>(d);
  if (!access->Held()) {
    cd.ErrorText = platform::AnsiToWide(DriveInUseText(d));
    cd.ErrorNumber = kErrorDescribed;
    return false;
  }
  cd.ComponentStatus = stErasing;
  d.cbEraseDone = onEraseDone;
  d.QuickErase = Quick;
  TEraseThread::Create(cd, d, std::move(access), thread);
  return true;
}

}  // namespace kel
