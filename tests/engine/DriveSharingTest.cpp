// One medium, two programs: a recording or an erase holds the drive from its start to its end,
// another program is refused at once naming the drive, and what it reads afterwards is the medium
// the first one left. Two components on one virtual medium stand for the two programs here, as
// the recorder's locks belong to each open of its file; the command-line runs show the same
// between processes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "drive/SCSILib.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"
#include "CliSupport.h"

namespace kel::test {
namespace {

// A compilation of one file, laid out.
void Compile(ROVERoderaZav& e, const std::string& dir, const std::string& name) {
  std::ofstream(dir + "/" + name, std::ios::binary) << std::string(70000, name[0]);
  e.ClearAll();
  ASSERT_TRUE(e.InsertFileW(u"\\", platform::AnsiToWide(dir + "/" + name)));
  ASSERT_GT(e.Prepare(), 0u);
}

size_t MediumChanges(const SpyTransport& spy) {
  return spy.With(op::WRITE_10).size() + spy.With(op::FORMAT_UNIT).size() + spy.With(op::BLANK).size() +
         spy.With(op::CLOSE_TRACK_SESSION).size() + spy.With(op::RESERVE_TRACK).size();
}

TEST(DriveSharing, ARecordingHoldsTheMediumAndAnotherProgramIsRefusedNamingTheDrive) {
  std::string dir = TempDir("sharing"), disc = dir + "/disc.img";
  VirtualDrive first(TVirtualKind::DVDPLUSR, disc), second(TVirtualKind::DVDPLUSR, disc);
  Compile(first.engine, dir, "a.bin");
  Compile(second.engine, dir, "b.bin");
  // The first recording stops at its first write until the test lets it go on.
  platform::Event writing(true), proceed(true), done(true);
  std::atomic<bool> stopped = false;
  first.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult&) {
    if (srb.CDBByte[0] == op::WRITE_10 && !stopped.exchange(true)) {
      writing.Set();
      proceed.Wait(UINT32_MAX);
    }
    return false;
  };
  std::atomic<bool> failed = true;
  first.engine.SetOnWriteDone([&](TObject*, uint8_t, bool f) {
    failed = f;
    done.Set();
  });
  ASSERT_TRUE(first.engine.Burn());
  ASSERT_TRUE(writing.Wait(60000));

  second.spy->sent.clear();
  EXPECT_FALSE(second.engine.Burn());
  EXPECT_EQ(second.engine.ErrorString(), "virtual:test is in use by another program; nothing was written");
  EXPECT_FALSE(second.engine.EraseDisc(true));
  EXPECT_EQ(second.engine.ErrorString(), "virtual:test is in use by another program");
  EXPECT_TRUE(second.engine.DriveInUse());
  EXPECT_EQ(second.engine.SessionsOnDisc(), 0);  // nothing of the medium comes while it changes
  EXPECT_EQ(MediumChanges(*second.spy), 0u);

  proceed.Set();
  ASSERT_TRUE(done.Wait(60000));
  JoinWorkers(first.engine.Compilation());
  EXPECT_FALSE(failed);
  // The other program finds the medium as the recording left it, and records behind it.
  EXPECT_FALSE(second.engine.DriveInUse());
  EXPECT_EQ(second.engine.SessionsOnDisc(), 1);
  EXPECT_TRUE(Record(second.engine));
  EXPECT_EQ(first.engine.SessionsOnDisc(), 2);
  first.engine.SetOnWriteDone(nullptr);
}

TEST(DriveSharing, AnEraseHoldsTheMediumToo) {
  std::string dir = TempDir("sharing"), disc = dir + "/disc.img";
  VirtualDrive eraser(TVirtualKind::CDRW, disc), other(TVirtualKind::CDRW, disc);
  Compile(other.engine, dir, "c.bin");
  platform::Event blanking(true), proceed(true), done(true);
  eraser.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult&) {
    if (srb.CDBByte[0] == op::BLANK) {
      blanking.Set();
      proceed.Wait(UINT32_MAX);
    }
    return false;
  };
  eraser.engine.SetOnEraseDone([&](TObject*, uint8_t, bool) { done.Set(); });
  ASSERT_TRUE(eraser.engine.EraseDisc(true));
  ASSERT_TRUE(blanking.Wait(60000));
  EXPECT_FALSE(other.engine.Burn());
  EXPECT_EQ(other.engine.ErrorString(), "virtual:test is in use by another program; nothing was written");
  proceed.Set();
  ASSERT_TRUE(done.Wait(60000));
  EXPECT_TRUE(Record(other.engine));
  eraser.engine.SetOnEraseDone(nullptr);
}

#ifndef _WIN32  // the runs go through a POSIX shell

Output Cli(const std::string& args) { return Shell(std::string(KELBURN_CLI) + " " + args); }

TEST(DriveSharing, TwoProgramsOnOneVirtualDrive) {
  std::string dir = TempDir("sharing-cli");
  std::filesystem::create_directories(dir + "/long");
  std::ofstream(dir + "/long/long.bin").close();
  std::filesystem::resize_file(dir + "/long/long.bin", 4000ull << 20);  // sparse: long to record, quick to read
  std::ofstream(dir + "/short.txt") << "short\n";
  std::string drive = "virtual:dvd+r:" + dir + "/disc.img", d = "-d " + Quote(drive) + " ";
  {
    HeldCli first("burn", d + Quote(dir + "/long"));
    ASSERT_TRUE(first.Held()) << first.Finish().text;
    // Recording, erasing and reading are all refused at once, in one line naming the drive.
    for (const std::string& args : {"burn " + d + Quote(dir + "/short.txt"), "burn-iso " + d + Quote(dir + "/short.txt"),
                                    "erase " + d, "info " + d, "ls-disc " + d}) {
      Output o = Cli(args);
      EXPECT_EQ(o.status, 1) << args << "\n" << o.text;
      EXPECT_EQ(o.text, "kelburn-cli: " + drive + " is in use by another program\n") << args;
    }
    Output stopped = first.Finish();
    EXPECT_NE(stopped.text.find("Aborted by user"), std::string::npos) << stopped.text;
  }
  // The stopped recording left its session open; the medium is free again, and the next recording
  // closes that session and goes behind it.
  EXPECT_NE(Cli("info " + d).text.find("Sessions: 0\nOpen session: 1, from block 0, "), std::string::npos);
  Output next = Cli("burn " + d + Quote(dir + "/short.txt"));
  EXPECT_EQ(next.status, 0) << next.text;
  EXPECT_NE(Cli("info " + d).text.find("Sessions: 2\n"), std::string::npos);
}

#endif

}  // namespace
}  // namespace kel::test
