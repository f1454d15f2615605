// The drive queries against tgt, an independent MMC implementation, over the iSCSI transport.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "DriveTestSupport.h"
#include "MMC.h"
#include "SCSILib.h"

#if defined(KELBURN_HAVE_LIBISCSI) && !defined(_WIN32)
#include "../support/TgtServer.h"
#define KELBURN_TGT_TESTS 1
#endif

namespace kel::test {
namespace {

#ifdef KELBURN_TGT_TESTS

struct TgtPeer : ::testing::Test {
  void Serve(const std::string& backing) {
    if (!TgtServer::Available()) GTEST_SKIP() << "tgt is not installed";
    std::string why;
    ASSERT_TRUE(tgt.Start(backing, dir + "/tgtd.log", why)) << why;
    engine.AddDrive(tgt.URL());
    ASSERT_TRUE(engine.InitializeASPI(false, "", dir + "/drive.elg"));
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
  EXPECT_EQ(name, std::string("0:0:0,") + tgt.URL() + ": IET      VIRTUAL-CDROM    0001 ");
  EXPECT_STREQ(device().Vendor, "IET     ");
  EXPECT_TRUE(engine.TestUnitReady());
  EXPECT_EQ(engine.DiscIs(), mtDVDPLUSR);
  EXPECT_TRUE(engine.Writable());
  EXPECT_FALSE(engine.Erasable());
  EXPECT_EQ(engine.SessionsOnDisc(), 0);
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
  EXPECT_EQ(device().DeviceError, 0x2000);
  EXPECT_FALSE(FormatUnit(device(), kFormatUnitByte1, kFormatDVDPlusRW, 12));
  EXPECT_FALSE(ModeSense10(device(), device().tmpBuffer, 128, 0x30, true));
  EXPECT_EQ(ExistingVolumeSize(device()), 0u);  // nothing can be read before the disc is closed
  EXPECT_TRUE(SetWriteParameters(device(), false, false, mtDVDPLUSR, true));
  ASSERT_TRUE(ReadTrackInformation(device(), 1));
  EXPECT_EQ(device().TrackInformation.NextWritableAddress, 0u);
  EXPECT_EQ(device().TrackInformation.FreeBlocks, 2295104u);
}

TEST_F(TgtPeer, DVDROMBackedByAnImage) {
  constexpr uint32_t kBlocks = 600;
  std::vector<uint8_t> image(kBlocks * 2048);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i / 2048 + i % 13);
  uint8_t* pvd = &image[16 * 2048];
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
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
  ResetTransferSamples(device());
  for (uint32_t lba = 0; lba < kBlocks; lba += 32) {
    uint16_t n = uint16_t(std::min<uint32_t>(32, kBlocks - lba));
    ASSERT_TRUE(Read10(device(), lba, n, got.data())) << lba;
    ASSERT_EQ(std::memcmp(got.data(), &image[lba * 2048], n * 2048u), 0) << lba;
  }
  EXPECT_FALSE(Read10(device(), kBlocks, 1, got.data()));
  EXPECT_EQ(engine.BMReadSpeed(), 0);  // the figure of the previous call: none yet
  EXPECT_GT(engine.BMReadSpeed(), 1000);
  EXPECT_GT(device().bmRCounter, 0);
}

#endif

}  // namespace
}  // namespace kel::test
