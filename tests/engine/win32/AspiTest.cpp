// The ASPI path through a real library (found beside the test program): the test library answers from virtual recorders, and the
// engine loads it, scans its adapter and sends every command through it with an event.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "drive/SCSILib.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"

namespace kel::test {
namespace {

std::string TestLibrary() {
  return (std::filesystem::path(__argv[0]).parent_path() / KELBURN_TEST_ASPI).string();
}

// Drives of the test library, for one test; the library reads them when it is loaded.
struct AspiDrives {
  explicit AspiDrives(const std::string& list) { SetEnv("KELBURN_ASPI_DRIVES", list); }
  ~AspiDrives() { SetEnv("KELBURN_ASPI_DRIVES", ""); }
};

std::string Disc(const char* kind) { return "virtual:" + std::string(kind) + ":" + TempDir("aspi") + "/disc.img"; }

TEST(Aspi, ScansTheLibrarysUnitsAndSendsCommandsThroughIt) {
  AspiDrives drives("R=" + Disc("cd-r") + ";" + Disc("dvd+rw"));
  ROVERoderaZav engine(nullptr);
  ASSERT_TRUE(engine.InitializeASPI(true, TestLibrary(), ""));
  TSCSIDevice& d = engine.DriveAccess();
  EXPECT_FALSE(d.UsingSPTI);
  ASSERT_EQ(engine.DeviceCount(), 2);
  EXPECT_EQ(engine.GetDeviceName(0), "0:0:0,R: KELBURN  VIRTUAL RECORDER 1.00 ");
  // No disk info and no drive letter with the same address: the letter is unknown.
  EXPECT_EQ(engine.GetDeviceName(1), "0:1:0,?: KELBURN  VIRTUAL RECORDER 1.00 ");

  ASSERT_TRUE(engine.SelectDevice(1));
  EXPECT_STREQ(d.Vendor, "KELBURN ");
  EXPECT_TRUE(TestUnitReady(d));
  uint8_t block[2048];
  EXPECT_FALSE(Read10(d, 0x7FFFFFF0, 1, block));  // beyond the medium: CHECK CONDITION
  EXPECT_EQ(d.LastSenseInfo.SenseKey & 0x0F, 5);
  EXPECT_NE(d.DeviceError, 0);

  // A new enumeration loads the library again and leaves nothing of the old one in use.
  ASSERT_TRUE(engine.InitializeASPI(true, TestLibrary(), ""));
  ASSERT_TRUE(engine.SelectDevice(0));
  EXPECT_TRUE(TestUnitReady(d));
}

TEST(Aspi, MissingLibraryFindsNothing) {
  ROVERoderaZav engine(nullptr);
  EXPECT_FALSE(engine.InitializeASPI(true, TempDir("aspi") + "\\none.dll", ""));
  EXPECT_EQ(engine.DeviceCount(), 0);
  EXPECT_FALSE(engine.DriveAccess().ASPIInitialized);
}

TEST(Aspi, LibraryWithoutAdaptersFindsNothing) {
  ROVERoderaZav engine(nullptr);
  EXPECT_FALSE(engine.InitializeASPI(true, TestLibrary(), ""));
  EXPECT_EQ(engine.DeviceCount(), 0);
}

}  // namespace
}  // namespace kel::test
