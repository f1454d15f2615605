// Faults injected through the drive URL, run through kelburn-cli as a user rehearsing a script
// would: a fault the sequence cannot recover from ends the run with one message naming it and a
// non-zero exit, with the medium closed where it can still be; a transient one is ridden out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DriveTestSupport.h"
#include "ReaderSupport.h"
#include "TestUtil.h"

namespace kel::test {
namespace {

Output Cli(const std::string& args) { return Shell(std::string(KELBURN_CLI) + " " + args); }

struct FaultCase {
  const char* fault;
  int status;
  const char* says;  // the one message of a failed run
  const char* sessions;
};

// The fault blocks lie inside the second of the image's four packets.
const FaultCase kFaults[] = {
    {"write-error@40", 1, "burn: Medium error 3072 at block 40 (write error)", "Sessions: 0\nOpen session: 1"},
    {"streaming-lost@40", 1, "burn: Medium error 3081 at block 40 (write error: loss of streaming)", "Sessions: 0\nOpen session: 1"},
    {"power-calibration", 1, "burn: Medium error 29443 (power calibration area error)", "Sessions: 0\nMax write"},
    {"removed@40", 1, "burn: Hardware Error 14848 (no medium in the drive)", "Sessions: 0\nOpen session: 1"},
    {"no-sense@40", 1, "burn: WRITE (10) failed without sense data (Input/output error, system error 5)", "Sessions: 0\nOpen session: 1"},
    {"gone@40", 1, "burn: WRITE (10) failed without sense data (No such device, system error 19)", "Sessions: 0\nOpen session: 1"},
    {"not-ready:3@40", 0, nullptr, "Sessions: 1"},
    {"busy:5@40", 0, nullptr, "Sessions: 1"},
};

class InjectedFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(InjectedFault, EndsWithOneClearMessageOrIsRiddenOut) {
  SKIP_WITHOUT_LINUX_READERS();
  const FaultCase& c = GetParam();
  std::string dir = TempDir("cli-fault");
  std::filesystem::create_directories(dir + "/src");
  std::ofstream(dir + "/src/data.bin", std::ios::binary) << std::string(150000, 'k');
  std::string disc = dir + "/disc.img";
  Output o = Cli("burn -d " + Quote("virtual:dvd+r:" + disc + "?fault=" + c.fault) + " " + Quote(dir + "/src"));
  EXPECT_EQ(o.status, c.status) << o.text;
  if (c.says) {
    EXPECT_NE(o.text.find("kelburn-cli: " + std::string(c.says) + "\n"), std::string::npos) << o.text;
    EXPECT_EQ(o.text.find("kelburn-cli: "), o.text.rfind("kelburn-cli: ")) << "one message\n" << o.text;
    EXPECT_EQ(o.text.find("100%"), std::string::npos) << o.text;
  } else {
    EXPECT_EQ(ListXorriso(disc)["/src/data.bin"], 150000) << o.text;
  }
  // The medium, without the fault, shows what the run left: an open session where one was begun and
  // not written whole, a closed one where it was.
  Output info = Cli("info -d " + Quote("virtual:dvd+r:" + disc));
  EXPECT_NE(info.text.find(c.sessions), std::string::npos) << info.text;
}

INSTANTIATE_TEST_SUITE_P(Faults, InjectedFault, ::testing::ValuesIn(kFaults), [](const auto& info) {
  std::string name = info.param.fault;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// A disc of one session, recorded from a folder of one file.
struct RecordedDisc {
  explicit RecordedDisc(const char* kind) {
    std::filesystem::create_directories(dir + "/one");
    std::ofstream(dir + "/one/first.txt") << "first\n";
    std::ofstream(dir + "/second.txt") << "second\n";
    drive = "virtual:" + std::string(kind) + ":" + disc;
    Output o = Cli("burn -d " + Quote(drive) + " " + Quote(dir + "/one"));
    EXPECT_EQ(o.status, 0) << o.text;
    state = testutil::ReadFile(disc + ".state");
    blocks = testutil::ReadFile(disc);
  }
  // The disc as it was after its first recording: the same files, the same listing.
  void ExpectUnchanged() const {
    EXPECT_EQ(testutil::ReadFile(disc + ".state"), state);
    EXPECT_TRUE(testutil::SameBytes(testutil::ReadFile(disc), blocks));
    Output listed = Cli("ls-disc -d " + Quote(drive));
    EXPECT_EQ(listed.status, 0) << listed.text;
    EXPECT_NE(listed.text.find("/one/first.txt\n"), std::string::npos) << listed.text;
  }
  std::string dir = TempDir("cli-unsaved"), disc = dir + "/disc.img", drive, state, blocks;
};

// The state of the medium cannot be saved when the recording closes: the burn fails with the
// drive's answer, the state file keeps the disc as it was, and the next recording goes behind it.
TEST(InjectedFault, AStateThatCannotBeSavedFailsTheBurnAndTheDiscKeepsItsLastState) {
  RecordedDisc disc("dvd+r");
  Output o = Cli("burn -d " + Quote(disc.drive + "?fault=state-full") + " " + Quote(disc.dir + "/second.txt"));
  EXPECT_EQ(o.status, 1) << o.text;
  EXPECT_NE(o.text.find("kelburn-cli: burn: Medium error 3072 (write error)\n"), std::string::npos) << o.text;
  EXPECT_EQ(testutil::ReadFile(disc.disc + ".state"), disc.state);
  EXPECT_NE(Cli("info -d " + Quote(disc.drive)).text.find("Sessions: 1\n"), std::string::npos);
  Output next = Cli("burn -d " + Quote(disc.drive) + " " + Quote(disc.dir + "/second.txt"));
  EXPECT_EQ(next.status, 0) << next.text;
  EXPECT_NE(Cli("info -d " + Quote(disc.drive)).text.find("Sessions: 2\n"), std::string::npos);
}

// A file system that takes no more bytes (the limit of the file size a process may write, here 0)
// while an erase saves the blank state: the erase fails and the disc is as it was, blocks and
// state.
TEST(InjectedFault, AFullFileSystemFailsTheEraseAndLosesNothing) {
  RecordedDisc disc("cd-rw");
  Output o = Shell("trap '' XFSZ; ulimit -f 0; exec " + std::string(KELBURN_CLI) + " erase -d " + Quote(disc.drive));
  EXPECT_EQ(o.status, 1) << o.text;
  EXPECT_NE(o.text.find("erase: the medium could not be erased (Medium error 12544)"), std::string::npos) << o.text;
  disc.ExpectUnchanged();
  EXPECT_EQ(Cli("erase -d " + Quote(disc.drive)).status, 0);
}

TEST(InjectedFault, AnUnknownFaultIsRefusedNamingTheKnownOnes) {
  Output o = Cli("info -d 'virtual:cd-r?fault=write-error@x'");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.text.find("unknown fault 'write-error@x' (write-error@LBA,"), std::string::npos) << o.text;
}

}  // namespace
}  // namespace kel::test
