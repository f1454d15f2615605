// Drives that misbehave: replies shorter than asked, garbage in every field, a drive that
// vanishes, drive URLs that cannot be reached. The engine answers as for a refused command and
// never reads beyond what the drive returned.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "drive/SCSILib.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"

namespace kel::test {
namespace {

// Every query of the drive side once.
void AskEverything(ROVERoderaZav& e) {
  e.TestUnitReady();
  e.DiscIs();
  e.Writable();
  e.Erasable();
  e.SessionsOnDisc();
  e.FreeBlocksOnDisc();
  e.TotalBlocksOnDisc();
  e.ReadSpeed();
  e.WriteSpeed();
  e.MaxWriteSpeed();
  e.DeviceMaxReadSpeed();
  e.DeviceMaxWriteSpeed();
  ReadBufferCapacity(e.DriveAccess());
  ExistingVolumeSize(e.DriveAccess());
  LastTrackInLastSession(e.DriveAccess());
}

TEST(DriveRobustness, ShortRepliesAreNeverReadBeyondTheirEnd) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  EXPECT_EQ(v.engine.DiscIs(), mtDVDPLUSR);
  // The drive fills the buffer but says it returned only four bytes: what lies behind them is
  // not its answer.
  v.spy->rewrite = [](TSRB_ExecSCSICmd& srb, TTransferResult& r) {
    if (srb.SRB_Flags & SRB_FLAG_DATA_IN) r.transferred = std::min<uint32_t>(r.transferred, 4);
  };
  ReadCapabilities(v.device());
  EXPECT_EQ(v.engine.DiscIs(), mtUNKNOWN);
  for (uint8_t id : {1, 21, 26, 41}) EXPECT_FALSE(v.engine.DeviceCan(id)) << int(id);
  EXPECT_EQ(v.device().ModePage2A.MaxWriteSpeed, 0);
  EXPECT_EQ(v.engine.TotalBlocksOnDisc(), 0u);
  AskEverything(v.engine);
}

// What the engine says of a drive and its medium.
std::vector<int64_t> Answers(ROVERoderaZav& e) {
  std::vector<int64_t> a{e.TestUnitReady(),     e.DiscIs(),          e.Writable(),           e.Erasable(),
                         e.SessionsOnDisc(),    e.FreeBlocksOnDisc(), e.TotalBlocksOnDisc(), e.ReadSpeed(),
                         e.WriteSpeed(),        e.MaxWriteSpeed(),    e.DeviceMaxReadSpeed(), e.DeviceMaxWriteSpeed(),
                         e.DeviceBufferSize()};
  for (uint8_t id : {1, 21, 26, 41}) a.push_back(e.DeviceCan(id));
  return a;
}

// Garbage in every field of every reply: nothing is read beyond the reply (the sanitizer builds
// watch), and once the drive answers sanely again the engine says exactly what it said of that drive before.
TEST(DriveRobustness, GarbageInEveryReplyFieldLeavesNothingBehind) {
  VirtualDrive v(TVirtualKind::CDRW);
  ReadCapabilities(v.device());
  AskEverything(v.engine);
  std::vector<int64_t> sane = Answers(v.engine);
  ASSERT_EQ(sane[1], mtCDRW);
  ASSERT_GT(sane[6], 0);
  std::mt19937 random(12345);
  v.spy->rewrite = [&](TSRB_ExecSCSICmd& srb, TTransferResult& r) {
    if (!(srb.SRB_Flags & SRB_FLAG_DATA_IN) || !srb.SRB_BufPointer) return;
    for (uint32_t i = 0; i < srb.SRB_BufLen; ++i) srb.SRB_BufPointer[i] = uint8_t(random());
    r.transferred = srb.SRB_BufLen;
    srb.SRB_Status = SS_COMP;
  };
  for (int round = 0; round < 200; ++round) {
    if (round % 20 == 0) ReadCapabilities(v.device());
    AskEverything(v.engine);
  }
  EXPECT_NE(Answers(v.engine), sane);
  v.spy->rewrite = nullptr;
  ReadCapabilities(v.device());
  AskEverything(v.engine);
  EXPECT_EQ(Answers(v.engine), sane);
}

TEST(DriveRobustness, AVanishedDriveAnswersAsARefusedCommand) {
  VirtualDrive v(TVirtualKind::DVDPLUSRW);
  v.recorder->Faults().detached = true;
  EXPECT_FALSE(v.engine.TestUnitReady());
  EXPECT_EQ(v.device().LastWinError, 19u);
  EXPECT_EQ(v.engine.DiscIs(), mtUNKNOWN);
  EXPECT_FALSE(v.engine.Writable());
  EXPECT_FALSE(v.engine.Erasable());
  EXPECT_EQ(v.engine.SessionsOnDisc(), 0);
  EXPECT_EQ(v.engine.FreeBlocksOnDisc(), 0u);
  EXPECT_EQ(v.engine.TotalBlocksOnDisc(), 0u);
  EXPECT_EQ(v.engine.WriteSpeed(), 0);
  EXPECT_FALSE(v.engine.DeviceCan(26));
  uint8_t block[2048];
  EXPECT_FALSE(Read10(v.device(), 0, 1, block));
  EXPECT_FALSE(v.engine.SelectDevice(0));
}

TEST(DriveRobustness, UnreachableDriveURLsAreNotListedAndSayWhy) {
  ROVERoderaZav engine(nullptr);
  engine.AddDrive("iscsi://127.0.0.1:1/iqn.2026-01.org.kelburn:nowhere/1");
  engine.AddDrive("iscsi://");
  engine.AddDrive("virtual:floppy:/tmp/x.img");
  engine.AddDrive("virtual:dvd+r");
  engine.InitializeASPI(false, "", "");
  for (int i = 0; i < engine.DeviceCount(); ++i)
    EXPECT_EQ(engine.GetDeviceName(uint8_t(i)).find("iscsi://"), std::string::npos);
  EXPECT_EQ(engine.FindDevice("iscsi://127.0.0.1:1/iqn.2026-01.org.kelburn:nowhere/1"), -1);
  const std::string& why = engine.DriveOpenFailures();
#ifdef KELBURN_HAVE_LIBISCSI
  EXPECT_NE(why.find("iscsi://127.0.0.1:1/iqn.2026-01.org.kelburn:nowhere/1: cannot reach"), std::string::npos) << why;
  EXPECT_NE(why.find("iscsi://: bad iSCSI URL"), std::string::npos) << why;
#else
  // A build without libiscsi (the Windows one) says so for every iSCSI drive.
  EXPECT_NE(why.find("no iSCSI support (libiscsi was not found): iscsi://127.0.0.1:1/"), std::string::npos) << why;
  EXPECT_NE(why.find("no iSCSI support (libiscsi was not found): iscsi://\n"), std::string::npos) << why;
#endif
  EXPECT_NE(why.find("unknown medium kind"), std::string::npos) << why;
  EXPECT_GE(engine.FindDevice("virtual:dvd+r"), 0) << why;  // a new blank medium in a temporary file
}

TEST(DriveRobustness, DrivesOfTheEnvironmentAreListedAfterTheSystemsOwn) {
  std::string dir = TempDir("env");
  std::string first = "virtual:cd-r:" + dir + "/a.img", second = "virtual:bd-re:" + dir + "/b.img";
  SetEnv("KELBURN_DRIVES", first + ";;" + second + ";");
  ROVERoderaZav engine(nullptr);
  engine.AddDrive(first);  // named twice, listed once
  EXPECT_TRUE(engine.InitializeASPI(false, "", ""));
  SetEnv("KELBURN_DRIVES", "");
  int a = engine.FindDevice(first), b = engine.FindDevice(second);
  ASSERT_GE(a, 0);
  ASSERT_EQ(b, a + 1);
  EXPECT_EQ(engine.DeviceCount(), b + 1);
  EXPECT_EQ(engine.GetDeviceName(uint8_t(b)), std::to_string(engine.DriveAccess().Devices[b].HaId) + ":0:0," + second +
                                                  ": KELBURN  VIRTUAL RECORDER 1.00 ");
  ASSERT_TRUE(engine.SelectDevice(uint8_t(b)));
  EXPECT_EQ(engine.DiscIs(), mtBDRE);
}

}  // namespace
}  // namespace kel::test
