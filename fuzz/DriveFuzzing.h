// What the drive fuzzers share: a machine whose only drive is the given transport, a clock that
// runs only when slept on (so that the engine's waits for a busy or becoming-ready drive cost
// nothing), and the questions the programs ask a drive and its medium.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "component/Component.h"
#include "drive/transports/Transport.h"

namespace kelfuzz {

class OneDriveHost final : public kel::TDriveHost {
 public:
  explicit OneDriveHost(std::shared_ptr<kel::TTransport> drive) : drive_(std::move(drive)) {}
  std::vector<std::string> DriveNames() override { return {"fuzz"}; }
  uint32_t DriveType(const std::string&) override { return 5; }
  std::shared_ptr<kel::TTransport> Open(const std::string&, int, uint32_t&, std::string&) override { return drive_; }

 private:
  std::shared_ptr<kel::TTransport> drive_;
};

class SleeplessClock final : public kel::platform::Clock {
 public:
  uint32_t TickCount() override { return now_; }
  void Sleep(uint32_t ms) override { now_ += ms; }

 private:
  std::atomic<uint32_t> now_{1000};
};

// Selects the drive and asks what `kelburn-cli info` and `ls-disc` ask: medium, capacities,
// sessions, speeds, features, and the tree of the last session.
inline void AskTheDrive(std::shared_ptr<kel::TTransport> drive) {
  static SleeplessClock clock;
  kel::platform::SetClock(&clock);
  OneDriveHost host(std::move(drive));
  kel::ROVERoderaZav engine(nullptr);
  engine.DriveAccess().Host = &host;
  if (!engine.InitializeASPI(false, "", "") || !engine.SelectDevice(0)) return;
  engine.TestUnitReady();
  engine.DiscIs();
  engine.Erasable();
  engine.Writable();
  engine.TotalBlocksOnDisc();
  engine.FreeBlocksOnDisc();
  int32_t sessions = engine.SessionsOnDisc();
  engine.MaxWriteSpeed();
  engine.ReadSpeed();
  engine.WriteSpeed();
  engine.DeviceMaxReadSpeed();
  engine.DeviceMaxWriteSpeed();
  for (uint8_t feature = 1; feature <= 42; ++feature) engine.DeviceCan(feature);
  uint32_t start = 0;
  for (int32_t s = 1; s <= sessions && s <= 4; ++s) engine.SessionStartAddress(uint32_t(s), start);
  engine.ReadVolumeLabelOfDisc(0);
  engine.ClearAll();
  engine.ImportSession(0, "\\");
}

}  // namespace kelfuzz
