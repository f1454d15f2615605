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
    {"write-error@40", 1, "burn: Hardware Error 3072 (write error)", "Sessions: 0\nOpen session: 1"},
    {"streaming-lost@40", 1, "burn: Hardware Error 3081 (write error: loss of streaming)", "Sessions: 0\nOpen session: 1"},
    {"power-calibration", 1, "burn: Hardware Error 29443 (power calibration area error)", "Sessions: 0\nMax write"},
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

TEST(InjectedFault, AnUnknownFaultIsRefusedNamingTheKnownOnes) {
  Output o = Cli("info -d 'virtual:cd-r?fault=write-error@x'");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.text.find("unknown fault 'write-error@x' (write-error@LBA,"), std::string::npos) << o.text;
}

}  // namespace
}  // namespace kel::test
