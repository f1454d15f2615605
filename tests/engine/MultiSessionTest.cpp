// The multi-session round trip on the virtual recorder: record a session, import it, add and
// replace files, record a second session behind it. xorriso (loading the last session) and the
// import see the union with the new versions, the old data stays at its recorded addresses, and
// each session verifies against its compilation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "DriveTestSupport.h"
#include "stream/CDBurner.h"
#include "TestUtil.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

std::string Bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 13 + seed * 101 + i / 509) & 0xFF);
  return s;
}

void Put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

std::string Get(const fs::path& p, int64_t offset = 0, size_t size = SIZE_MAX) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(offset);
  std::string s(size == SIZE_MAX ? size_t(fs::file_size(p) - uint64_t(offset)) : size, '\0');
  in.read(s.data(), std::streamsize(s.size()));
  return s;
}

class MultiSession : public ::testing::TestWithParam<TVirtualKind> {};

TEST_P(MultiSession, SecondSessionHoldsTheUnionWithTheNewVersions) {
  SKIP_WITHOUT_LINUX_READERS();
  ScopedTestClock clock;
  std::string dir = TempDir("multi");
  std::string oldText = Bytes(5000, 1), keepV1 = Bytes(3000, 2), keepV2 = Bytes(7000, 3), added = Bytes(70000, 4);
  Put(dir + "/v1/old.txt", oldText);
  Put(dir + "/v1/keep.txt", keepV1);
  Put(dir + "/v1/sub/deep.bin", oldText + keepV1);
  Put(dir + "/v2/keep.txt", keepV2);
  Put(dir + "/v2/sub/new.bin", added);
  VirtualDrive v(GetParam());
  ROVERoderaZav& e = v.engine;

  e.ClearAll();
  e.SetVolumeIDW(u"First");
  e.InsertDirW(u"\\", platform::AnsiToWide(dir + "/v1"), u"*.*", true, false);
  e.Prepare();
  ASSERT_TRUE(Record(e));
  for (auto [id, failed] : Verify(e)) EXPECT_FALSE(failed) << id;
  uint32_t firstStart = e.Compilation().FirstWritableSector;

  e.ClearAll();
  EXPECT_EQ(e.ImportSession(0, "\\"), 1);
  int64_t keepV1At = e.FileAddress(int32_t(e.FindFile("\\", "keep.txt")));
  e.SetReplaceFile(true);
  e.SetVolumeIDW(u"Second");
  e.InsertDirW(u"\\", platform::AnsiToWide(dir + "/v2"), u"*.*", true, false);
  e.Prepare();
  ASSERT_TRUE(Record(e));
  uint32_t secondStart = e.Compilation().FirstWritableSector;
  EXPECT_GT(secondStart, firstStart);
  // The imported files are not read again; the new ones verify.
  std::vector<std::pair<int32_t, bool>> reports = Verify(e);
  ASSERT_EQ(reports.size(), 3u);  // keep.txt, new.bin, the end
  for (auto [id, failed] : reports) EXPECT_FALSE(failed) << id;
  e.SetReplaceFile(false);

  EXPECT_EQ(e.SessionsOnDisc(), 2);
  EXPECT_EQ(e.ReadVolumeLabelOfDisc(0), u"Second");
  EXPECT_EQ(e.ReadVolumeLabelOfDisc(1), u"First");
  EXPECT_EQ(e.ReadVolumeLabelOfDisc(3), u"");

  // The old data is where the first session put it.
  EXPECT_TRUE(Get(v.backing, keepV1At, keepV1.size()) == keepV1);

  // xorriso, loading the last session.
  fs::path out = dir + "/xorriso";
  std::string command = "xorriso -abort_on FAILURE -indev " + v.backing + " -load lba " + std::to_string(secondStart) +
                        " -osirrox on -extract / " + out.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_TRUE(Get(out / "old.txt") == oldText);
  EXPECT_TRUE(Get(out / "sub/deep.bin") == oldText + keepV1);
  EXPECT_TRUE(Get(out / "keep.txt") == keepV2);
  EXPECT_TRUE(Get(out / "sub/new.bin") == added);

  // The import of the last session.
  e.ClearAll();
  EXPECT_EQ(e.ImportSession(0, "\\"), 2);
  auto onDisc = [&](const char* folder, const char* name) {
    int64_t id = e.FindFile(folder, name);
    return id < 0 ? std::string("<missing>") : Get(v.backing, e.FileAddress(int32_t(id)), size_t(e.FileSize(int32_t(id))));
  };
  EXPECT_TRUE(onDisc("\\", "old.txt") == oldText);
  EXPECT_TRUE(onDisc("\\sub", "deep.bin") == oldText + keepV1);
  EXPECT_TRUE(onDisc("\\", "keep.txt") == keepV2);
  EXPECT_TRUE(onDisc("\\sub", "new.bin") == added);
}

INSTANTIATE_TEST_SUITE_P(Media, MultiSession, ::testing::Values(TVirtualKind::CDR, TVirtualKind::DVDPLUSR),
                         [](const auto& info) { return std::string(VirtualKindName(info.param)) == "cd-r" ? "CDR" : "DVDPlusR"; });

}  // namespace
}  // namespace kel::test
