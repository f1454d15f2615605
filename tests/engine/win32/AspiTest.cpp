// The ASPI path through a real library (found beside the test program): the test library answers from virtual recorders, and the
// engine loads it, scans its adapter and sends every command through it with an event.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "drive/SCSILib.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"
#include "platform/win32/Win32.h"

namespace kel::test {
namespace {

std::string TestLibrary() {
  return (std::filesystem::path(__argv[0]).parent_path() / KELBURN_TEST_ASPI).string();
}

// Drives and mode of the test library, for one test; the library reads them when it is loaded,
// so the test waits at its end until the library is unloaded (a thread of the asynchronous mode
// may hold it a moment longer than the engine).
struct AspiDrives {
  explicit AspiDrives(const std::string& list, const std::string& mode = "") {
    SetEnv("KELBURN_ASPI_DRIVES", list);
    SetEnv("KELBURN_ASPI_MODE", mode);
  }
  ~AspiDrives() {
    SetEnv("KELBURN_ASPI_DRIVES", "");
    SetEnv("KELBURN_ASPI_MODE", "");
    for (int i = 0; i < 5000 && GetModuleHandleA(KELBURN_TEST_ASPI); ++i) Sleep(1);
    EXPECT_EQ(GetModuleHandleA(KELBURN_TEST_ASPI), nullptr);
  }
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

// Runs in `folder` while it lives.
struct InFolder {
  explicit InFolder(const std::filesystem::path& folder) : previous(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(previous); }
  std::filesystem::path previous;
};

TEST(Aspi, TheDefaultLibraryIsNeverTakenFromTheCurrentFolder) {
  std::filesystem::path folder = TempDir("aspi-planted");
  std::filesystem::copy_file(TestLibrary(), folder / "WNASPI32.DLL", std::filesystem::copy_options::overwrite_existing);
  AspiDrives drives(Disc("cd-r"));
  InFolder in(folder);
  ROVERoderaZav engine(nullptr);
  EXPECT_FALSE(engine.InitializeASPI(true, "", ""));
  EXPECT_EQ(engine.DeviceCount(), 0);
  // Named with a folder, the library is the one named, a relative name included.
  ASSERT_TRUE(engine.InitializeASPI(true, ".\\WNASPI32.DLL", ""));
  EXPECT_EQ(engine.DeviceCount(), 1);
}

TEST(Aspi, LibraryWithoutAdaptersFindsNothing) {
  ROVERoderaZav engine(nullptr);
  EXPECT_FALSE(engine.InitializeASPI(true, TestLibrary(), ""));
  EXPECT_EQ(engine.DeviceCount(), 0);
}

struct AspiMode {
  const char* name;
  bool busyWrites;  // every WRITE (10) is answered BUSY once
};

class AspiModes : public ::testing::TestWithParam<AspiMode> {};

// The recording sequence and the verification through the library, whichever way it completes.
TEST_P(AspiModes, RecordsAndVerifiesThroughTheLibrary) {
  ScopedTestClock clock;
  std::string dir = TempDir("aspi-rec");
  std::filesystem::create_directories(dir + "/src/sub");
  const std::pair<const char*, size_t> kFiles[] = {{"/src/a.txt", 3000}, {"/src/sub/b.bin", 300000}, {"/src/empty", 0}};
  for (auto [name, size] : kFiles) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + size) & 0xFF);
    std::ofstream(dir + name, std::ios::binary).write(bytes.data(), std::streamsize(size));
  }
  AspiDrives drives("virtual:dvd+r:" + dir + "/disc.img", GetParam().name);
  ROVERoderaZav engine(nullptr);
  ASSERT_TRUE(engine.InitializeASPI(true, TestLibrary(), ""));
  ASSERT_TRUE(engine.SelectDevice(0));
  engine.ClearAll();
  ASSERT_NE(engine.InsertDirW(u"\\", platform::AnsiToWide(dir + "/src"), u"*.*", true, false), nullptr);
  engine.Prepare();
  uint32_t before = clock.now;
  ASSERT_TRUE(Record(engine)) << engine.ErrorString();
  auto reports = Verify(engine);
  ASSERT_EQ(reports.size(), 4u);  // the three files and the end
  for (auto [id, failed] : reports) EXPECT_FALSE(failed) << id;
  EXPECT_EQ(reports.back().first, -1);
  // Each refused write waits before it is sent again.
  uint32_t packets = (engine.ImageSize() + 31) / 32;
  if (GetParam().busyWrites) {
    EXPECT_GE(clock.now - before, 100 * packets);
  }
  EXPECT_EQ(std::filesystem::file_size(dir + "/disc.img") / 2048, engine.ImageSize());
}

INSTANTIATE_TEST_SUITE_P(Completions, AspiModes,
                         ::testing::Values(AspiMode{"", false}, AspiMode{"async", false}, AspiMode{"busy", true}),
                         [](const auto& info) {
                           return std::string(*info.param.name ? info.param.name : "immediate");
                         });

}  // namespace
}  // namespace kel::test
