// The drive queries against tgt, an independent MMC implementation, over the iSCSI transport.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "drive/SCSILib.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"
#include "ReaderSupport.h"
#include "stream/CDBurner.h"
#include "TestUtil.h"

#if defined(KELBURN_HAVE_LIBISCSI) && !defined(_WIN32)
#include "../support/TgtServer.h"
// Defined only when libiscsi is built in and the target is not Windows. Without it everything down
// to the matching #endif drops out and the file adds no tests.
#define KELBURN_TGT_TESTS 1
#endif

namespace kel::test {
namespace {

#ifdef KELBURN_TGT_TESTS

struct TgtPeer : ::testing::Test {
  // Called by the test rather than by SetUp, because the backing file has to exist before tgt
  // starts on it. GTEST_SKIP returns from this function only, so each caller looks at IsSkipped()
  // and returns by itself.
  void Serve(const std::string& backing) {
    if (!TgtServer::Available()) GTEST_SKIP() << "tgt is not installed";
    std::string why;
    ASSERT_TRUE(tgt.Start(backing, dir + "/tgtd.log", why)) << why;
    engine.AddDrive(tgt.URL());
    ASSERT_TRUE(engine.InitializeASPI(false, "", dir + "/drive.elg"));
    // Kept as an int until it has been checked: a negative index cast to uint8_t would select some
    // other device number.
    int index = engine.FindDevice(tgt.URL());
    ASSERT_GE(index, 0) << engine.DriveOpenFailures();
    ASSERT_TRUE(engine.SelectDevice(uint8_t(index)));
    name = engine.GetDeviceName(uint8_t(index));
  }
  void TearDown() override {
    engine.InitializeASPI(true, "", "");  // ends the session before the target goes
    tgt.Stop();
  }
  TSCSIDevice& device() { return engine.DriveAccess(); }

  std::string dir = TempDir("tgt");
  TgtServer tgt;
  ROVERoderaZav engine{nullptr};
  std::string name;
};

TEST_F(TgtPeer, BlankDVDPlusR) {
  ASSERT_TRUE(TgtServer::MakeBlankDVDPlusR(dir + "/blank.img"));
  Serve(dir + "/blank.img");
  if (IsSkipped()) return;
  // The INQUIRY fields keep their padding: eight characters of vendor, sixteen of product and four
  // of revision, each followed by one space.
  EXPECT_EQ(name, std::string("0:0:0,") + tgt.URL() + ": IET      VIRTUAL-CDROM    0001 ");
  EXPECT_STREQ(device().Vendor, "IET     ");
  EXPECT_TRUE(engine.TestUnitReady());
  EXPECT_EQ(engine.DiscIs(), mtDVDPLUSR);
  EXPECT_TRUE(engine.Writable());
  EXPECT_FALSE(engine.Erasable());
  EXPECT_EQ(engine.SessionsOnDisc(), 0);
  // Free and total agree because nothing is recorded yet: 2295104 blocks of 2048 bytes are
  // 4,700,372,992 bytes.
  EXPECT_EQ(engine.FreeBlocksOnDisc(), 2295104u);
  EXPECT_EQ(engine.TotalBlocksOnDisc(), 2295104u);
  EXPECT_TRUE(engine.DeviceIsBurner());
  EXPECT_TRUE(engine.DeviceCan(21));  // page 2Ah: CD-R, CD-RW, DVD-R, DVD-RAM writing
  EXPECT_TRUE(engine.DeviceCan(24));
  EXPECT_FALSE(engine.DeviceCan(26));  // no DVD+R feature descriptor is returned
  EXPECT_TRUE(engine.DeviceCan(42));   // buffer-underrun bit of page 2Ah; page 30h is refused
  EXPECT_GT(engine.MaxWriteSpeed(), 0);
  EXPECT_EQ(engine.WriteSpeed(), engine.MaxWriteSpeed());
  EXPECT_EQ(engine.DeviceMaxReadSpeed(), engine.ReadSpeed());
  // What tgt refuses gets the answer of a refused command.
  EXPECT_EQ(ReadFormatCapacities(device()), 0u);
  EXPECT_FALSE(Blank(device(), true));
  // Looked at before the next command goes out, so that the code is the one the refused Blank
  // left.
  EXPECT_EQ(device().DeviceError, 0x2000);
  EXPECT_FALSE(FormatUnit(device(), kFormatUnitByte1, kFormatDVDPlusRW, 12));
  EXPECT_FALSE(ModeSense10(device(), device().tmpBuffer, 128, 0x30, true));
  EXPECT_EQ(ExistingVolumeSize(device()), 0u);  // nothing can be read before the disc is closed
  EXPECT_TRUE(SetWriteParameters(device(), false, false, mtDVDPLUSR, true));
  // Fatal on failure, since the two lines below read the structure this call fills. Track 1 of the
  // blank disc starts at block 0 and has the whole disc free.
  ASSERT_TRUE(ReadTrackInformation(device(), 1));
  EXPECT_EQ(device().TrackInformation.NextWritableAddress, 0u);
  EXPECT_EQ(device().TrackInformation.FreeBlocks, 2295104u);
}

TEST_F(TgtPeer, DVDROMBackedByAnImage) {
  constexpr uint32_t kBlocks = 600;
  std::vector<uint8_t> image(kBlocks * 2048);
  // The block number plus a short cycle, cut to a byte, so neighbouring blocks differ and a read
  // from the wrong address shows. Block 5 starts at i = 10240, and 10240 % 13 is 9, so its first
  // byte is 14.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i / 2048 + i % 13);
  uint8_t* pvd = &image[16 * 2048];
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  // The volume size in its little-endian form: 600 is 258h, stored as 58 02 00 00. The big-endian
  // copy behind it keeps the filler bytes, so the size expected below can only come from these
  // four.
  for (int i = 0; i < 4; ++i) pvd[80 + i] = uint8_t(kBlocks >> (8 * i));
  image[17 * 2048] = 0xFF;  // set terminator: no supplementary descriptor
  std::ofstream(dir + "/rom.iso", std::ios::binary).write(reinterpret_cast<char*>(image.data()), long(image.size()));
  Serve(dir + "/rom.iso");
  if (IsSkipped()) return;
  EXPECT_EQ(engine.DiscIs(), mtDVDROM);
  EXPECT_FALSE(engine.Writable());
  EXPECT_EQ(engine.FreeBlocksOnDisc(), 0u);
  EXPECT_EQ(engine.SessionsOnDisc(), 1);
  EXPECT_EQ(ExistingVolumeSize(device()), kBlocks);
  std::vector<uint8_t> got(32 * 2048);
  // Clears the samples first, so that the read speed and counter checked at the end come from this
  // loop.
  ResetTransferSamples(device());
  for (uint32_t lba = 0; lba < kBlocks; lba += 32) {
    // The last read is shorter: eighteen reads of 32 blocks reach block 576, which leaves 24.
    uint16_t n = uint16_t(std::min<uint32_t>(32, kBlocks - lba));
    ASSERT_TRUE(Read10(device(), lba, n, got.data())) << lba;
    ASSERT_EQ(std::memcmp(got.data(), &image[lba * 2048], n * 2048u), 0) << lba;
  }
  // Blocks run from 0 to 599, so block 600 is the first one past the end.
  EXPECT_FALSE(Read10(device(), kBlocks, 1, got.data()));
  EXPECT_EQ(engine.BMReadSpeed(), 0);  // the figure of the previous call: none yet
  EXPECT_GT(engine.BMReadSpeed(), 1000);
  EXPECT_GT(device().bmRCounter, 0);
}

// Recording through the iSCSI transport to tgt's blank DVD+R. Every command goes through a spy, so
// the test can say which ones tgt refused.
struct TgtRecording : TgtPeer {
  // The spy wraps the transport only after Serve has opened and selected the drive, so its log
  // starts with the commands of the test itself.
  void SetUp() override {
    ASSERT_TRUE(TgtServer::MakeBlankDVDPlusR(backing));
    Serve(backing);
    if (IsSkipped()) return;
    spy = std::make_shared<SpyTransport>(device().Transport);
    device().Transport = spy;
  }
  // Starts a recording and waits until the engine reports its end; true means it reported success.
  // The handler refers to locals of this call, so the workers are joined before those go out of
  // scope.
  bool Record(const std::function<bool()>& start) {
    platform::Event done(true);
    // Starts as true, so a run that never reports its end counts as failed.
    std::atomic<bool> failed = true;
    engine.SetOnWriteDone([&](TObject*, uint8_t, bool f) {
      // Stored before the event is set, so the waiting thread finds the final result when it
      // wakes.
      failed = f;
      done.Set();
    });
    bool started = start();
    // A start that was refused is not waited for, as no end would be reported.
    EXPECT_TRUE(started && done.Wait(120000));
    JoinWorkers(engine.Compilation());
    return !failed;
  }
  void TearDown() override {
    if (spy) {
      std::set<std::string> refused;
      std::set<uint8_t> accepted;
      for (const SentCommand& c : spy->sent) {
        if (c.status == SS_COMP) accepted.insert(c.cdb[0]);
        if (c.status != SS_COMP) {
          char text[96];
          // Command 5Ah for page 30h, refused with key 5 and codes 24h and 00h, is listed as "5Ah
          // (byte 2 30h): 5/24/00". The set keeps repeated refusals to one line.
          std::snprintf(text, sizeof text, "%02Xh (byte 2 %02Xh): %X/%02X/%02X", c.cdb[0], c.cdb[2], c.key, c.asc, c.ascq);
          refused.insert(text);
        }
      }
      std::string list, took;
      for (const std::string& r : refused) list += "\n  " + r;
      for (uint8_t code : accepted) {
        char text[8];
        std::snprintf(text, sizeof text, " %02Xh", code);
        took += text;
      }
      std::printf("tgt accepted:%s\ntgt refused:%s\n", took.c_str(), list.c_str());
      // The session must end while the target is still there.
      device().Transport.reset();
      spy.reset();
    }
    TgtPeer::TearDown();
  }
  // Returns fewer bytes when the file is shorter. Callers that compare a whole image ask for one
  // byte more than it has, so a longer backing file fails the comparison too.
  std::string Backing(size_t bytes) {
    std::ifstream in(backing, std::ios::binary);
    std::string s(bytes, '\0');
    in.read(s.data(), std::streamsize(bytes));
    s.resize(size_t(in.gcount()));
    return s;
  }

  std::string backing = dir + "/dvd.img";
  std::shared_ptr<SpyTransport> spy;
};

TEST_F(TgtRecording, CompilationOnABlankDVDPlusRReadsBackByteForByte) {
  std::filesystem::create_directories(dir + "/src/Docs");
  std::ofstream(dir + "/src/Docs/letter.txt") << "Dear reader\n";
  std::string bytes(700000, '\0');
  // The first term repeats every 256 bytes and would make all 2048-byte blocks alike; i / 977
  // tells them apart. Block 0 starts with 0, block 1 with 2048 / 977 = 2.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 + i / 977);
  std::ofstream(dir + "/src/data.bin", std::ios::binary) << bytes;
  engine.ClearAll();
  ASSERT_TRUE(engine.CreateDirW(u"\\", u"src"));
  ASSERT_TRUE(engine.InsertDirW(u"\\src", platform::AnsiToWide(dir + "/src"), u"*.*", true, false));
  engine.Prepare();
  std::string image = dir + "/expected.iso";
  // The same prepared compilation goes to an image file first and to the disc next, so the file is
  // what the disc must hold.
  ASSERT_TRUE(Record([&] { return engine.BuildISOImage(image); }));
  ASSERT_TRUE(Record([&] { return engine.Burn(); }));
  EXPECT_EQ(engine.BlocksWritten(), engine.ImageSize());
  std::ifstream in(image, std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(testutil::SameBytes(Backing(expected.size() + 1), expected)) << "the backing file differs from the image";
  EXPECT_EQ(ListXorriso(backing)["/src/data.bin"], 700000);
  EXPECT_EQ(List7z(backing)["/src/Docs/letter.txt"], 12);
  EXPECT_TRUE(SameCommandOutput("7z x -so " + Quote(backing) + " src/data.bin 2>/dev/null", dir + "/src/data.bin"));
}

// tgt's DVD+R takes one session: after it, a test write is refused before anything is written (no
// DVD+R drive simulates), so is an image file (it would start at block 0), and an append finds no
// writable medium, as the window checks before recording; the session stays as it was recorded.
TEST_F(TgtRecording, AfterItsOneSessionATestWriteAndAnAppendLeaveTheDiscAsItWas) {
  std::filesystem::create_directories(dir + "/one");
  std::ofstream(dir + "/one/first.txt") << "first session\n";
  engine.ClearAll();
  ASSERT_TRUE(engine.InsertDirW(u"\\", platform::AnsiToWide(dir + "/one"), u"*.*", true, false));
  engine.Prepare();
  ASSERT_TRUE(Record([&] { return engine.Burn(); }));
  // Taken before the refused attempts and compared after them: the first 4 MiB cover block 0,
  // where a wrongly accepted image would start.
  std::string recorded = Backing(4u << 20);

  engine.SetTestWrite(true);
  // Only commands sent from here on are searched, since the recording above did use WRITE(10).
  size_t sent = spy->sent.size();
  EXPECT_FALSE(engine.Burn());
  EXPECT_EQ(engine.ErrorNumber(), kErrorDescribed);
  for (size_t i = sent; i < spy->sent.size(); ++i) EXPECT_NE(spy->sent[i].cdb[0], op::WRITE_10);
  engine.SetTestWrite(false);
  std::string image = dir + "/other.iso";
  std::ofstream(image, std::ios::binary) << std::string(65536, 'i');
  EXPECT_FALSE(engine.BurnISOImage(image));
  EXPECT_EQ(engine.ErrorNumber(), kErrorDescribed);

  engine.ClearAll();
  EXPECT_EQ(engine.ImportSession(0, "\\"), 1);
  EXPECT_GE(engine.FindFile("\\", "first.txt"), 0);
  EXPECT_FALSE(engine.Writable());
  EXPECT_EQ(engine.FreeBlocksOnDisc(), 0u);
  EXPECT_TRUE(testutil::SameBytes(Backing(4u << 20), recorded));
  EXPECT_EQ(ListXorriso(backing)["/first.txt"], 14);
}

TEST_F(TgtRecording, ImageFileGivesABackingFileEqualToIt) {
  std::string image = dir + "/image.iso";
  std::string bytes(40 * 65536, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i / 2048 + i % 7);
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the C
  // and D of CD001 would become part of \x01.
  bytes.replace(16 * 2048, 7, "\x01" "CD001\x01");  // a volume descriptor where readers look
  std::ofstream(image, std::ios::binary) << bytes;
  ASSERT_TRUE(Record([&] { return engine.BurnISOImage(image); }));
  EXPECT_TRUE(testutil::SameBytes(Backing(bytes.size() + 1), bytes)) << "the backing file differs from the image";
}

#endif

}  // namespace
}  // namespace kel::test
