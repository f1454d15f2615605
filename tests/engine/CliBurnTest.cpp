// kelburn-cli burn, burn-iso and erase against the virtual recorder, read back by image readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>

#include "DriveTestSupport.h"
#include "ReaderSupport.h"
#include "TestUtil.h"

namespace kel::test {
namespace {

#ifndef _WIN32  // the runs go through a POSIX shell

// Runs the command line program through a shell and judges each run by its exit status and printed
// text, often also by the image file that stands for the disc. The fixture writes a small source
// tree, and tests add larger files to it where they need them. Arguments are joined as they are,
// so callers quote paths themselves. Commands that name the same image path act on the same
// medium, which is how an erase or info run sees what an earlier burn left.
Output Cli(const std::string& args) { return Shell(std::string(KELBURN_CLI) + " " + args); }

class CliBurn : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the sources are written again every
  // time and a test may add to them freely.
  CliBurn() {
    std::filesystem::create_directories(dir + "/src/Photos");
    std::ofstream(dir + "/src/notes.txt") << "Notes\n";
    std::string bytes(150000, '\0');
    // The period of 253 does not divide the 2048-byte block: each block starts 24 values after the
    // one before (2048 % 253 = 24), so swapped or shifted blocks would change the content.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i % 253);
    std::ofstream(dir + "/src/Photos/one.jpg", std::ios::binary) << bytes;
  }
  // This initializer runs before the constructor body, which already needs the path.
  std::string dir = TempDir("cli-burn");
};

TEST_F(CliBurn, RecordsAFolderThatReadersFindOnTheDisc) {
  std::string disc = dir + "/disc.img";
  Output o = Cli("burn -d virtual:dvd+r:" + Quote(disc) + " -V Holiday --udf " + Quote(dir + "/src"));
  ASSERT_EQ(o.status, 0) << o.text;
  for (const char* part : {"kelburn-cli burn: 100%", " MB of ", " KB/s", "ring ", "drive buffer "})
    EXPECT_NE(o.text.find(part), std::string::npos) << part << "\n" << o.text;
  Listing listed = ListXorriso(disc);
  EXPECT_EQ(listed["/src/notes.txt"], 6);
  EXPECT_EQ(listed["/src/Photos/one.jpg"], 150000);
  EXPECT_EQ(List7z(disc)["/src/Photos/one.jpg"], 150000);
  // The label was given as "Holiday"; the primary volume descriptor is expected to hold it in
  // capitals.
  EXPECT_NE(Shell("xorriso -indev " + Quote(disc) + " -pvd_info").text.find("Volume id    : 'HOLIDAY'"), std::string::npos);
}

// The primary descriptor takes d-characters and spaces only: what else a label holds (control
// characters, "/", letters beyond ASCII) is "_" there, one for each; Joliet and UDF keep the label
// as given.
TEST_F(CliBurn, ALabelTakesDCharactersInTheISO9660TreeAndStaysWholeInJolietAndUDF) {
  std::string image = dir + "/label.iso", label = "\xC3\x89t\xC3\xA9 a/b\tc.d";  // "Été a/b<tab>c.d"
  Output o = Cli("mkiso --udf -V " + Quote(label) + " -o " + Quote(image) + " " + Quote(dir + "/src"));
  ASSERT_EQ(o.status, 0) << o.text;
  std::string bytes = testutil::ReadFile(image);
  EXPECT_EQ(bytes.substr(16 * 2048 + 40, 32), "_T_ A_B_C_D" + std::string(21, '\0'));
  EXPECT_NE(Shell("isoinfo -d -i " + Quote(image)).text.find("Volume id: _T_ A_B_C_D\n"), std::string::npos);
  std::u16string joliet = u"\u00C9t\u00E9 a/b\tc.d";
  std::string ucs2;
  for (char16_t c : joliet) ucs2 += {char(c >> 8), char(c & 0xFF)};
  EXPECT_EQ(bytes.substr(17 * 2048 + 40, ucs2.size()), ucs2);
  Output udf = Shell("udfinfo " + Quote(image));
  EXPECT_NE(udf.text.find("label=" + label + "\n"), std::string::npos) << udf.text;
  // A byte that is no UTF-8 is U+FFFD in the Joliet label, never half of a surrogate pair.
  ASSERT_EQ(Cli("mkiso -V " + Quote("a\xFF" "b") + " -o " + Quote(image) + " " + Quote(dir + "/src")).status, 0);
  EXPECT_EQ(testutil::ReadFile(image).substr(17 * 2048 + 40, 6), std::string("\0a\xFF\xFD\0b", 6));
}

TEST_F(CliBurn, AnImageLargerThanTheFreeBlocksIsRefusedBeforeWriting) {
  std::ofstream(dir + "/src/huge.bin").close();
  std::filesystem::resize_file(dir + "/src/huge.bin", 900ull << 20);  // sparse: nothing is read
  std::string disc = dir + "/cd.img";
  Output o = Cli("burn -d virtual:cd-r:" + Quote(disc) + " " + Quote(dir + "/src"));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.text.find("but the medium has 359,849 free (702.83 MB); nothing was written"), std::string::npos) << o.text;
  EXPECT_FALSE(std::filesystem::exists(disc));  // the blank medium was only asked about
}

// The session, not written whole, is left open: the disc shows what it held before (nothing),
// and the next recording closes it and goes behind it.
TEST_F(CliBurn, CtrlCAbortsTheRecordingAndLeavesItsSessionOpen) {
  std::ofstream(dir + "/src/long.bin").close();
  std::filesystem::resize_file(dir + "/src/long.bin", 4000ull << 20);
  std::string drive = "virtual:dvd+r:" + Quote(dir + "/disc.img");
  Output o = CliInterruptedOnProgress("burn", "-d " + drive + " " + Quote(dir + "/src"));
  EXPECT_NE(o.text.find("Aborted by user"), std::string::npos) << o.text;
  EXPECT_EQ(o.status, 1) << o.text;
  Output info = Cli("info -d " + drive);
  EXPECT_NE(info.text.find("Sessions: 0\nOpen session: 1, from block 0, "), std::string::npos) << info.text;
}

// Away from a terminal the progress goes out once, when the recording has ended: its figures are
// the engine's for the whole recording (the meter's own arithmetic is tested on a counter the test
// moves; a speed measured here would depend on the machine).
TEST_F(CliBurn, TheProgressLineCarriesTheFiguresOfTheWholeRecording) {
  std::ofstream(dir + "/src/large.bin").close();
  std::filesystem::resize_file(dir + "/src/large.bin", 64ull << 20);  // sparse: read at once
  std::string disc = dir + "/bd.img";
  Output o = Cli("burn -d virtual:bd-re:" + Quote(disc) + " " + Quote(dir + "/src"));
  ASSERT_EQ(o.status, 0) << o.text;
  std::regex line("kelburn-cli burn: ([0-9]+)%  ([0-9,.]+ MB) of ([0-9,.]+ MB), ([0-9,]+) KB/s \\(average ([0-9,]+)\\), ring ");
  auto lines = std::distance(std::sregex_iterator(o.text.begin(), o.text.end(), line), std::sregex_iterator());
  EXPECT_EQ(lines, 1) << o.text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.text, m, line)) << o.text;
  EXPECT_EQ(m[1], "100") << o.text;
  EXPECT_EQ(m[2], m[3]) << o.text;
  // The size is that of the volume on the disc.
  Output pvd = Shell("isoinfo -d -i " + Quote(disc));
  std::smatch blocks;
  ASSERT_TRUE(std::regex_search(pvd.text, blocks, std::regex("Volume size is: ([0-9]+)"))) << pvd.text;
  uint64_t n = std::stoull(blocks[1]);
  char megabytes[32];
  std::snprintf(megabytes, sizeof megabytes, "%.2f MB", double((n * 100 + 256) / 512) / 100);
  EXPECT_EQ(m[3], megabytes) << o.text;
  EXPECT_NE(m[4], "0") << o.text;
  EXPECT_NE(m[5], "0") << o.text;
}

TEST_F(CliBurn, BurnIsoRecordsTheImageFileUnchanged) {
  std::string image = dir + "/made.iso", disc = dir + "/bd.img";
  ASSERT_EQ(Cli("mkiso -o " + Quote(image) + " " + Quote(dir + "/src")).status, 0);
  Output o = Cli("burn-iso -d virtual:bd-r:" + Quote(disc) + " " + Quote(image));
  ASSERT_EQ(o.status, 0) << o.text;
  EXPECT_TRUE(testutil::SameBytes(testutil::ReadFile(disc), testutil::ReadFile(image)));
}

// What is refused before the session is opened: the medium stays blank.
TEST_F(CliBurn, BurnIsoRefusesWhatHoldsNoVolume) {
  std::string image = dir + "/made.iso";
  ASSERT_EQ(Cli("mkiso -o " + Quote(image) + " " + Quote(dir + "/src")).status, 0);
  std::ofstream(dir + "/empty.iso").close();
  std::ofstream(dir + "/zeros.iso", std::ios::binary) << std::string(40 * 2048, '\0');
  struct Case {
    std::string args, why;
  } cases[] = {
      {Quote(dir + "/empty.iso"), "the image holds 0 bytes, fewer than the 17 blocks of the smallest volume"},
      {Quote(dir + "/zeros.iso"), "the image holds no volume: block 16 is no volume descriptor"},
      {"/dev/stdin", "the image is not a regular file"},
  };
  for (const Case& c : cases) {
    std::string disc = dir + "/blank.img";
    Output o = Shell("cat " + Quote(image) + " | " + std::string(KELBURN_CLI) + " burn-iso -d virtual:dvd+r:" +
                     Quote(disc) + " " + c.args);
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.text;
    EXPECT_NE(o.text.find(c.why), std::string::npos) << c.args << "\n" << o.text;
    EXPECT_NE(o.text.find("nothing was written"), std::string::npos) << c.args << "\n" << o.text;
    EXPECT_NE(Cli("info -d virtual:dvd+r:" + Quote(disc)).text.find("Sessions: 0"), std::string::npos) << c.args;
  }
}

TEST_F(CliBurn, EraseSucceedsOnlyWhereTheMediumCanBeErased) {
  std::string rw = dir + "/rw.img";
  ASSERT_EQ(Cli("burn -d virtual:cd-rw:" + Quote(rw) + " " + Quote(dir + "/src")).status, 0);
  Output quick = Cli("erase -d virtual:cd-rw:" + Quote(rw));
  EXPECT_EQ(quick.status, 0) << quick.text;
  // The burn left data in this file, so a length of zero shows that the erase reached the medium.
  EXPECT_EQ(std::filesystem::file_size(rw), 0u);
  EXPECT_EQ(Cli("erase --full -d virtual:dvd-ram").status, 0);
  Output refused = Cli("erase -d virtual:cd-r");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.text.find("could not be erased"), std::string::npos) << refused.text;
}

TEST_F(CliBurn, BadArgumentsAreRefusedWithUsage) {
  struct Case {
    std::string args;
    int status;
    const char* says;
  };
  // Status 2 stands for a command line that is incomplete or malformed, status 1 for a well-formed
  // one whose file, medium or drive does not serve. Each case must also print its own reason.
  const Case cases[] = {
      {"burn -d virtual:dvd+r", 2, "no files or folders given"},
      {"burn " + Quote(dir + "/src"), 2, "no drive given"},
      {"burn -d virtual:dvd+r --speed fast " + Quote(dir + "/src"), 2, "--speed takes"},
      {"burn -d virtual:dvd+r " + Quote(dir + "/missing"), 1, "no such file or folder"},
      {"burn-iso -d virtual:dvd+r " + Quote(dir + "/missing.iso"), 1, "cannot open the image file"},
      {"burn-iso -d virtual:dvd+r", 2, "give one image file"},
      {"erase -d virtual:floppy", 1, "unknown medium kind"},
      {"burn -d virtual:dvd-rom " + Quote(dir + "/src"), 1, "no writable medium in the drive; nothing was written"},
  };
  for (const Case& c : cases) {
    Output o = Cli(c.args);
    EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.text;
    EXPECT_NE(o.text.find(c.says), std::string::npos) << c.args << "\n" << o.text;
  }
}

#endif

}  // namespace
}  // namespace kel::test
