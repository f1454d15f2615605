// kelburn-cli burn with --dedup, --verify and --append on a virtual DVD+R, and verify --append of
// the appended session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CliSupport.h"
#include "DriveTestSupport.h"

namespace kel::test {
namespace {

#ifndef _WIN32

namespace fs = std::filesystem;

void Put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(CliBurnChecks, DedupVerifyAndAppend) {
  fs::path dir = TempDir("cliburn");
  std::string drive = "virtual:dvd+r:" + (dir / "disc.img").string();
  std::string same(10000, 's');
  Put(dir / "data/one.bin", same);
  Put(dir / "data/two.bin", same);
  Put(dir / "data/keep.txt", "first version\n");
  CliRun first = Cli("burn -d " + drive + " --dedup --verify " + (dir / "data").string());
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("saved 10240 bytes (5 blocks)\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("OK      /data/one.bin\n"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("/data/two.bin\nOK"), std::string::npos);  // a reference is not read again
  EXPECT_NE(first.out.find("verified: every file matches\n"), std::string::npos);

  // The second session adds a folder and a new version of one file of "data".
  Put(dir / "v2/data/keep.txt", "second version, longer\n");
  Put(dir / "more/added.txt", "added\n");
  std::string sources = (dir / "v2/data").string() + " " + (dir / "more").string();
  CliRun second = Cli("burn -d " + drive + " --append --verify " + sources);
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("OK      /data/keep.txt\n"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("/data/one.bin"), std::string::npos) << second.out;  // the disc's copy is kept

  CliRun list = Cli("ls-disc -d " + drive);
  EXPECT_NE(list.out.find("          23  /data/keep.txt\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("       10000  /data/two.bin\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("           6  /more/added.txt\n"), std::string::npos) << list.out;
  CliRun verified = Cli("verify -d " + drive + " --append " + sources);
  EXPECT_EQ(verified.status, 0) << verified.out;
  CliRun extracted = Cli("extract -d " + drive + " --session 1 " + (dir / "out").string());
  EXPECT_EQ(extracted.status, 0) << extracted.out;
  std::ifstream in(dir / "out/data/keep.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first version\n");
}

#endif

}  // namespace
}  // namespace kel::test
