// kelburn-cli burn, burn-iso and erase against the virtual recorder, read back by image readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>

#include "DriveTestSupport.h"
#include "ReaderSupport.h"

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

TEST_F(CliBurn, AnImageLargerThanTheFreeBlocksIsRefusedBeforeWriting) {
  std::ofstream(dir + "/src/huge.bin").close();
  // 900 MiB is 460,800 blocks of 2048 bytes, well above the 359,849 free ones that the message
  // must name.
  std::filesystem::resize_file(dir + "/src/huge.bin", 900ull << 20);  // sparse: nothing is read
  std::string disc = dir + "/cd.img";
  Output o = Cli("burn -d virtual:cd-r:" + Quote(disc) + " " + Quote(dir + "/src"));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.text.find("but the medium has 359,849 free (702.83 MB); nothing was written"), std::string::npos) << o.text;
  // file_size throws if the file is missing, so this expects an image file that exists but is
  // empty.
  EXPECT_EQ(std::filesystem::file_size(disc), 0u);
}

TEST_F(CliBurn, CtrlCAbortsTheRecordingWhichStillClosesTheDisc) {
  std::ofstream(dir + "/src/long.bin").close();
  // 4000 MiB is 2,048,000 blocks, which still fits a DVD+R, so the run gets as far as writing and
  // lasts long enough to be interrupted.
  std::filesystem::resize_file(dir + "/src/long.bin", 4000ull << 20);
  std::string drive = "virtual:dvd+r:" + Quote(dir + "/disc.img");
  Output o = CliInterruptedOnProgress("burn", "-d " + drive + " " + Quote(dir + "/src"));
  EXPECT_NE(o.text.find("Aborted by user"), std::string::npos) << o.text;
  EXPECT_EQ(o.status, 1) << o.text;
  Output info = Cli("info -d " + drive);
  // The aborted run exits with 1, yet a separate run must find one session on the same medium.
  EXPECT_NE(info.text.find("Sessions: 1"), std::string::npos) << info.text;
}

// The progress line's figures come from bytes and a high-resolution clock: on a large recording
// the average agrees with the size over the time the recording took, the wall time of the whole
// run less what a run of one small file takes besides its recording (starting, preparing, closing).
TEST_F(CliBurn, TheAverageSpeedIsTheSizeOverTheTimeTaken) {
  std::filesystem::create_directories(dir + "/big");
  std::ofstream(dir + "/big/large.bin").close();
  std::filesystem::resize_file(dir + "/big/large.bin", 1ull << 30);  // sparse: read at once
  std::filesystem::create_directories(dir + "/small");
  std::ofstream(dir + "/small/one.txt") << "one\n";
  std::string disc = dir + "/bd.img";
  // Stores the run's output in `o` and returns its wall time in seconds. The clock stops before
  // the image is removed, so the removal is not counted. Each call overwrites `o`, so its status
  // has to be checked before the next call.
  auto timed = [&](const std::string& folder, Output& o) {
    auto t0 = std::chrono::steady_clock::now();
    o = Cli("burn -d virtual:bd-re:" + Quote(disc) + " " + Quote(dir + folder));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::filesystem::remove(disc);
    return seconds;
  };
  Output o;
  double besides = timed("/small", o);
  ASSERT_EQ(o.status, 0) << o.text;
  double seconds = timed("/big", o) - besides;
  ASSERT_EQ(o.status, 0) << o.text;
  std::smatch m;
  // The groups are the total in MB, the current speed and the average speed. After the search `m`
  // points into o.text, so `o` must not change while the groups are read.
  ASSERT_TRUE(std::regex_search(o.text, m, std::regex("of ([0-9,.]+) MB, ([0-9,]+) KB/s \\(average ([0-9,]+)\\)"))) << o.text;
  auto number = [](std::string s) {
    // stod stops at a comma and would read "204,800" as 204, so the separators go first.
    s.erase(std::remove(s.begin(), s.end(), ','), s.end());
    return std::stod(s);
  };
  // The size comes from the printed total, which is what the average refers to, rather than from
  // the source file's length. MB and KB are taken as powers of 1024.
  double bytes = number(m[1]) * 1024 * 1024, average = number(m[3]) * 1024;
  EXPECT_GT(number(m[2]), 0) << o.text;
  // The ratio is 1 when the figures agree: an average of 204,800 KB/s over 5.12 s gives 1024 MB,
  // the size of the large file. A tenth either way is allowed for timing noise.
  EXPECT_NEAR(average * seconds / bytes, 1.0, 0.1) << o.text << "\nwall " << seconds << " s";
}

TEST_F(CliBurn, BurnIsoRecordsTheImageFileUnchanged) {
  std::string image = dir + "/made.iso", disc = dir + "/bd.img";
  ASSERT_EQ(Cli("mkiso -o " + Quote(image) + " " + Quote(dir + "/src")).status, 0);
  Output o = Cli("burn-iso -d virtual:bd-r:" + Quote(disc) + " " + Quote(image));
  ASSERT_EQ(o.status, 0) << o.text;
  auto size = std::filesystem::file_size(image);
  std::ifstream a(image, std::ios::binary), b(disc, std::ios::binary);
  // Only the image's length is compared, so blocks recorded after it do not matter.
  std::string x(size, '\0'), y(size, '\0');
  a.read(x.data(), std::streamsize(size));
  b.read(y.data(), std::streamsize(size));
  // A plain comparison keeps a failure from printing both binary strings.
  EXPECT_TRUE(x == y);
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
