// Every writable medium kind of the virtual recorder through kelburn-cli, as a user runs it:
// sessions appended and read back by xorriso and ls-disc, standalone verification, test writes,
// image recording onto blank, used and overwritable media, finalising, erasing and recording again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "DriveTestSupport.h"
#include "ReaderSupport.h"
#include "TestUtil.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

Output Cli(const std::string& args) { return Shell(std::string(KELBURN_CLI) + " " + args); }

std::string Contents(const std::string& path) { return testutil::ReadFile(path); }

// The blocks and the state of a virtual medium.
std::string Medium(const std::string& disc) { return Contents(disc) + "\n--state--\n" + Contents(disc + ".state"); }

std::string Bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 31 + seed * 7 + i / 2039) & 0xFF);
  return s;
}

uint32_t LE32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

struct Kind {
  const char* name;
  bool simulates;    // its drives can run a test write on it while it is blank
  bool overwritable; // once recorded, one volume grown in place; images go over it from block 0
  bool erasable;
};

const Kind kKinds[] = {
    {"cd-r", true, false, false},      {"cd-rw", true, false, true},     {"dvd-r", true, false, false},
    {"dvd-rw", true, true, true},  // the first recording formats it for restricted overwrite     {"dvd-rw-ro", false, true, true}, {"dvd+r", false, false, false},
    {"dvd+r-dl", false, false, false}, {"dvd+rw", false, true, true},    {"dvd-ram", false, true, true},
    {"bd-r", false, false, false},     {"bd-re", false, true, true},
};

class EveryWritableKind : public ::testing::TestWithParam<Kind> {
 protected:
  EveryWritableKind() {
    for (int i = 1; i <= 4; ++i) {
      fs::create_directories(dir + "/s" + std::to_string(i) + "/sub");
      std::ofstream(dir + "/s" + std::to_string(i) + "/sub/data.bin", std::ios::binary) << Bytes(70000 * size_t(i), unsigned(i));
      std::ofstream(dir + "/s" + std::to_string(i) + "/note.txt") << "session " << i << "\n";
    }
  }
  std::string Source(int i) const { return Quote(dir + "/s" + std::to_string(i)); }
  std::string Drive(const std::string& disc) const { return "virtual:" + std::string(GetParam().name) + ":" + Quote(disc); }

  // Where the last session starts: the last track of a sequential medium, or, on an overwritable
  // one, the end of the volume it grew (taken before it was recorded).
  uint32_t LastSessionStart(const std::string& disc, uint32_t grownFrom) const {
    if (GetParam().overwritable) return grownFrom;
    std::string state = Contents(disc + ".state");
    static const std::regex track("track (\\d+) ");
    uint32_t start = 0;
    for (auto it = std::sregex_iterator(state.begin(), state.end(), track); it != std::sregex_iterator(); ++it)
      start = uint32_t(std::stoul((*it)[1]));
    return start;
  }
  static uint32_t VolumeSize(const std::string& disc) { return LE32(Contents(disc), 16 * 2048 + 80); }

  // The tree of the session at `start`, extracted by xorriso, holds sources `from` to `to` byte
  // for byte.
  void ExpectSession(const std::string& disc, uint32_t start, int from, int to) const {
    std::string out = dir + "/x" + std::to_string(++extractions);
    Output o = Shell("xorriso -abort_on FAILURE -indev " + Quote(disc) + " -load sbsector " + std::to_string(start) +
                     " -osirrox on -extract / " + Quote(out));
    ASSERT_EQ(o.status, 0) << o.text;
    for (int i = 1; i <= 4; ++i) {
      std::string s = "/s" + std::to_string(i);
      bool wanted = i >= from && i <= to;
      EXPECT_EQ(fs::exists(out + s), wanted) << s << " in the session at " << start;
      if (wanted) {
        EXPECT_TRUE(SameFiles(dir + s, out + s)) << s << " in the session at " << start;
      }
    }
  }

  std::string dir = TempDir("media-table");
  mutable int extractions = 0;
};

TEST_P(EveryWritableKind, RecordsAppendsVerifiesAndNeverLosesWhatTheDiscHolds) {
  SKIP_WITHOUT_LINUX_READERS();
  const Kind& k = GetParam();
  std::string disc = dir + "/disc.img";
  std::string drive = Drive(disc);

  // Three sessions, each holding all sources so far; the earlier ones stay readable as they were.
  Output first = Cli("burn -d " + drive + " " + Source(1));
  ASSERT_EQ(first.status, 0) << first.text;
  uint32_t grown = VolumeSize(disc);
  Output second = Cli("burn --append -d " + drive + " " + Source(2));
  ASSERT_EQ(second.status, 0) << second.text;
  uint32_t secondStart = LastSessionStart(disc, grown);
  grown = VolumeSize(disc);
  Output third = Cli("burn --append -d " + drive + " " + Source(3));
  ASSERT_EQ(third.status, 0) << third.text;
  uint32_t thirdStart = LastSessionStart(disc, grown);
  EXPECT_GT(secondStart, 0u);
  EXPECT_GT(thirdStart, secondStart);
  ExpectSession(disc, thirdStart, 1, 3);
  ExpectSession(disc, secondStart, 1, 2);
  if (!k.overwritable) ExpectSession(disc, 0, 1, 1);
  Output listed = Cli("ls-disc -d " + drive);
  for (const std::string line : {"  70000  /s1/sub/data.bin", "  140000  /s2/sub/data.bin", "  210000  /s3/sub/data.bin"})
    EXPECT_NE(listed.text.find(line), std::string::npos) << line << "\n" << listed.text;
  EXPECT_NE(Cli("info -d " + drive).text.find(k.overwritable ? "Sessions: 1" : "Sessions: 3"), std::string::npos);

  Output verified = Cli("verify --append -d " + drive + " " + Source(3));
  EXPECT_EQ(verified.status, 0) << verified.text;
  EXPECT_NE(verified.text.find("verified: every file matches"), std::string::npos) << verified.text;

  // A test write leaves the medium as it was, state included; a real recording follows it.
  bool simulates = k.simulates && !k.overwritable;
  std::string before = Medium(disc);
  Output test = Cli("burn --test-write --append -d " + drive + " " + Source(4));
  EXPECT_EQ(test.status, simulates ? 0 : 1) << test.text;
  if (!simulates) {
    EXPECT_NE(test.text.find("a test write is not possible on"), std::string::npos) << test.text;
  }
  EXPECT_TRUE(testutil::SameBytes(Medium(disc), before));

  // An image file starts at block 0: it goes over an overwritable medium, never behind a session.
  std::string image = dir + "/four.iso";
  ASSERT_EQ(Cli("mkiso -o " + Quote(image) + " " + Source(4)).status, 0);
  Output overUsed = Cli("burn-iso -d " + drive + " " + Quote(image));
  if (k.overwritable) {
    EXPECT_EQ(overUsed.status, 0) << overUsed.text;
    EXPECT_TRUE(testutil::SameBytes(Contents(disc).substr(0, fs::file_size(image)), Contents(image)));
    ExpectSession(disc, 0, 4, 4);
  } else {
    EXPECT_EQ(overUsed.status, 1) << overUsed.text;
    EXPECT_NE(overUsed.text.find("already holds data or is closed; nothing was written"), std::string::npos) << overUsed.text;
    EXPECT_TRUE(testutil::SameBytes(Medium(disc), before));
  }

  // Finalising closes what can be closed; an overwritable medium always takes another session.
  Output closing = Cli("burn --finalize --append -d " + drive + " " + Source(4));
  ASSERT_EQ(closing.status, 0) << closing.text;
  Output after = Cli("burn --append -d " + drive + " " + Source(1));
  EXPECT_EQ(after.status, k.overwritable ? 0 : 1) << after.text;
  if (!k.overwritable) {
    EXPECT_NE(after.text.find("no writable medium"), std::string::npos) << after.text;
  }

  // A blank medium takes the image unchanged; so does a rewritable one after erasing.
  std::string blank = dir + "/blank.img";
  Output onBlank = Cli("burn-iso -d " + Drive(blank) + " " + Quote(image));
  ASSERT_EQ(onBlank.status, 0) << onBlank.text;
  EXPECT_TRUE(testutil::SameBytes(Contents(blank).substr(0, fs::file_size(image)), Contents(image)));
  if (k.erasable) {
    Output erased = Cli("erase -d " + drive);
    ASSERT_EQ(erased.status, 0) << erased.text;
    Output again = Cli("burn -d " + drive + " " + Source(2));
    ASSERT_EQ(again.status, 0) << again.text;
    ExpectSession(disc, 0, 2, 2);
  }
}

// A test write on a blank medium: all of it simulated, nothing recorded, and the real recording
// after it is readable.
TEST_P(EveryWritableKind, ATestWriteOnABlankMediumChangesNothing) {
  SKIP_WITHOUT_LINUX_READERS();
  const Kind& k = GetParam();
  std::string disc = dir + "/disc.img";
  ASSERT_EQ(Cli("info -d " + Drive(disc)).status, 0);
  std::string before = Medium(disc);
  Output test = Cli("burn --test-write -d " + Drive(disc) + " " + Source(1));
  EXPECT_EQ(test.status, k.simulates ? 0 : 1) << test.text;
  EXPECT_NE(test.text.find(k.simulates ? "burn: 100%" : "a test write is not possible on"), std::string::npos) << test.text;
  EXPECT_TRUE(testutil::SameBytes(Medium(disc), before));
  Output real = Cli("burn -d " + Drive(disc) + " " + Source(1));
  ASSERT_EQ(real.status, 0) << real.text;
  ExpectSession(disc, 0, 1, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryWritableKind, ::testing::ValuesIn(kKinds), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == '-') c = '_';
    else if (c == '+') c = 'P';
  return name;
});

}  // namespace
}  // namespace kel::test
