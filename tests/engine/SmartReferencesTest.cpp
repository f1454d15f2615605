// The duplicate-content search on real files and memory files, and what its references do to the
// layout and to the recorded image, read back by 7z.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "check/SmartReferences.h"
#include "ImageFixture.h"

namespace kel::test {
namespace {

struct SearchResult {
  bool failed = true;
  int32_t saved = -1;
};

SearchResult Search(ROVERoderaZav& engine) {
  SearchResult r;
  platform::Event done(true);
  engine.SetOnGenerateSmartReferencesDone([&](TObject*, bool failed, int32_t saved) {
    r = {failed, saved};
    done.Set();
  });
  EXPECT_TRUE(engine.GenerateSmartReferences());
  EXPECT_TRUE(done.Wait(60000));
  engine.Compilation().hSmartReferenceThread.join();
  engine.SetOnGenerateSmartReferencesDone(nullptr);
  EXPECT_EQ(engine.ComponentStatus(), stIdle);
  EXPECT_EQ(engine.SmartReferencesProgress(), engine.SmartReferencesSize());
  return r;
}

pFileEntry Entry(ROVERoderaZav& engine, const char* name) {
  int64_t id = engine.FindFile("\\", name);
  return id < 0 ? nullptr : engine.Compilation().Files[size_t(id)];
}

// A memory file whose callback counts its calls.
pFileEntry CountingMemoryFile(ROVERoderaZav& engine, std::u16string_view name, int64_t size, char fill,
                              std::atomic<int>& calls) {
  return engine.InsertMemoryFileW(u"\\", FindData(name, size), [fill, &calls](TObject*, pFileEntry, uint32_t, void* b, uint32_t& n) {
    ++calls;
    std::memset(b, fill, n);
  });
}

struct Duplicates : ::testing::Test {
  void SetUp() override { engine.ClearAll(); }
  fs::path Source(const std::string& name, const std::string& content) {
    WriteFile(dir / name, content);
    return dir / name;
  }
  void Add(const std::string& name, const std::string& content) { engine.InsertFileW(u"\\", Wide(Source(name, content))); }
  TempDir dir;
  ROVERoderaZav engine{nullptr};
};

TEST_F(Duplicates, ThreeEqualFilesShareOneCopyAndTheImageStillHoldsEveryFile) {
  SKIP_WITHOUT_LINUX_READERS();
  std::string same = Pattern(10000, 1), other = Pattern(10000, 2);
  Add("A", same);
  Add("B", same);
  Add("C", same);
  Add("D", other);
  uint32_t before = engine.Prepare();
  EXPECT_EQ(engine.SmartReferencesSize(), 0u);
  SearchResult r = Search(engine);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.saved, 20480);
  EXPECT_EQ(engine.SmartReferencesSize(), 20u);
  pFileEntry a = Entry(engine, "A");
  EXPECT_EQ(Entry(engine, "B")->ReferenceEntry, a);
  EXPECT_EQ(Entry(engine, "C")->ReferenceEntry, a);
  EXPECT_EQ(Entry(engine, "B")->Path, nullptr);
  EXPECT_EQ(a->ReferenceEntry, nullptr);
  EXPECT_EQ(Entry(engine, "D")->ReferenceEntry, nullptr);
  EXPECT_NE(Entry(engine, "D")->Hash, a->Hash);
  EXPECT_EQ(before - engine.Prepare(), 10u);

  ASSERT_FALSE(BuildImage(engine, dir / "dedup.iso").failed);
  fs::path out = dir / "out";
  std::string command = "7z x -y -o" + out.string() + " " + (dir / "dedup.iso").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* name : {"A", "B", "C"}) EXPECT_TRUE(ReadFile(out / name) == same) << name;
  EXPECT_TRUE(ReadFile(out / "D") == other);
}

// Two different 128-byte messages with one MD5 digest (79054025255FB1A26E4BC422AEF54EB4), the
// collision Wang, Feng, Lai and Yu published in 2004.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}
const std::string kCollisionA = FromHex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f89"
    "55ad340609f4b30283e488832571415a085125e8f7cdc99fd91dbdf280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0"
    "e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70");
const std::string kCollisionB = FromHex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f89"
    "55ad340609f4b30283e4888325f1415a085125e8f7cdc99fd91dbd7280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0"
    "e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70");

TEST_F(Duplicates, FilesWithOneDigestButDifferentBytesKeepTheirOwnContents) {
  SKIP_WITHOUT_LINUX_READERS();
  ASSERT_NE(kCollisionA, kCollisionB);
  Add("A", kCollisionA);
  Add("B", kCollisionB);
  Add("C", kCollisionB);  // a real duplicate of B behind a file that only collides with it
  std::atomic<int> calls = 0;
  engine.InsertMemoryFileW(u"\\", FindData(u"M", int64_t(kCollisionA.size())),
                           [&calls](TObject*, pFileEntry, uint32_t position, void* b, uint32_t& n) {
                             ++calls;
                             std::memcpy(b, kCollisionA.data() + position, n);
                           });
  SearchResult r = Search(engine);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.saved, 2 * 2048);
  pFileEntry a = Entry(engine, "A"), b = Entry(engine, "B");
  EXPECT_EQ(a->Hash, "79054025255FB1A26E4BC422AEF54EB4");
  EXPECT_EQ(b->Hash, a->Hash);
  EXPECT_EQ(b->ReferenceEntry, nullptr);
  EXPECT_EQ(Entry(engine, "C")->ReferenceEntry, b);
  EXPECT_EQ(Entry(engine, "M")->ReferenceEntry, a);

  engine.Prepare();
  ASSERT_FALSE(BuildImage(engine, dir / "collision.iso").failed);
  fs::path out = dir / "out";
  std::string command = "7z x -y -o" + out.string() + " " + (dir / "collision.iso").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(ReadFile(out / "A") == kCollisionA);
  EXPECT_TRUE(ReadFile(out / "B") == kCollisionB);
  EXPECT_TRUE(ReadFile(out / "C") == kCollisionB);
  EXPECT_TRUE(ReadFile(out / "M") == kCollisionA);
}

TEST_F(Duplicates, ASecondRunReadsNothingAndUniqueSizesAreNeverOpened) {
  std::atomic<int> calls = 0;
  CountingMemoryFile(engine, u"m1", 70000, 'x', calls);
  CountingMemoryFile(engine, u"m2", 70000, 'x', calls);
  CountingMemoryFile(engine, u"unique", 1234, 'x', calls);
  Add("gone", std::string(999, 'g'));
  fs::remove(dir / "gone");  // of a size no other file has: never opened, so never missed
  SearchResult first = Search(engine);
  EXPECT_FALSE(first.failed);
  EXPECT_EQ(first.saved, 71680);
  EXPECT_EQ(calls, 8);  // two 64 KiB reads for each of m1 and m2 to hash them, two more to compare
  EXPECT_EQ(Entry(engine, "m2")->ReferenceEntry, Entry(engine, "m1"));
  EXPECT_TRUE(Entry(engine, "unique")->Hash.empty());
  EXPECT_TRUE(Entry(engine, "gone")->Hash.empty());

  SearchResult second = Search(engine);
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(second.saved, 0);  // the references stay; nothing new is saved
  EXPECT_EQ(Entry(engine, "m2")->ReferenceEntry, Entry(engine, "m1"));
}

TEST_F(Duplicates, MemoryFilesAndSourceFilesOfEqualContentsJoinOneGroup) {
  std::atomic<int> calls = 0;
  Add("disk", std::string(5000, 'q'));
  CountingMemoryFile(engine, u"memory", 5000, 'q', calls);
  CountingMemoryFile(engine, u"different", 5000, 'r', calls);
  SearchResult r = Search(engine);
  EXPECT_EQ(r.saved, 6144);
  EXPECT_EQ(Entry(engine, "memory")->ReferenceEntry, Entry(engine, "disk"));
  EXPECT_EQ(Entry(engine, "memory")->mfcbFunction, nullptr);
  EXPECT_EQ(Entry(engine, "different")->ReferenceEntry, nullptr);
}

TEST_F(Duplicates, DataThatCannotBeReadIsNeverReferred) {
  Add("P", std::string(4000, 'p'));
  Add("Q", std::string(4000, 'p'));
  Add("R", std::string(4000, 'p'));
  fs::remove(dir / "P");
  SearchResult r = Search(engine);
  EXPECT_FALSE(r.failed);  // a missing source takes no part; recording it reports it
  EXPECT_EQ(r.saved, 2048 * 2);
  EXPECT_EQ(Entry(engine, "P")->ReferenceEntry, nullptr);
  EXPECT_TRUE(Entry(engine, "P")->Hash.empty());
  EXPECT_EQ(Entry(engine, "R")->ReferenceEntry, Entry(engine, "Q"));

  // A memory file that delivers less than its size is unreadable too.
  ROVERoderaZav other(nullptr);
  other.ClearAll();
  auto shortCallback = [](TObject*, pFileEntry, uint32_t, void* b, uint32_t& n) {
    std::memset(b, 's', n);
    n /= 2;
  };
  other.InsertMemoryFileW(u"\\", FindData(u"s1", 3000), shortCallback);
  other.InsertMemoryFileW(u"\\", FindData(u"s2", 3000), shortCallback);
  EXPECT_EQ(Search(other).saved, 0);
  EXPECT_EQ(Entry(other, "s2")->ReferenceEntry, nullptr);
}

TEST_F(Duplicates, ReplacingTheHolderPassesTheDataToItsFirstReferrer) {
  SKIP_WITHOUT_LINUX_READERS();
  std::string same = Pattern(7000, 5);
  Add("holder", same);
  Add("r1", same);
  Add("r2", same);
  ASSERT_EQ(Search(engine).saved, 2 * 4 * 2048);
  engine.SetReplaceFile(true);
  std::string fresh = Pattern(300, 6);
  WriteFile(dir / "new/holder", fresh);
  engine.InsertFileW(u"\\", Wide(dir / "new/holder"));
  pFileEntry holder = Entry(engine, "holder"), r1 = Entry(engine, "r1"), r2 = Entry(engine, "r2");
  EXPECT_EQ(holder->ReferenceEntry, nullptr);
  EXPECT_TRUE(holder->Hash.empty());
  EXPECT_EQ(r1->ReferenceEntry, nullptr);
  EXPECT_EQ(std::u16string(r1->Path), Wide(dir / "holder"));
  EXPECT_EQ(r2->ReferenceEntry, r1);

  engine.Prepare();
  ASSERT_FALSE(BuildImage(engine, dir / "replaced.iso").failed);
  fs::path out = dir / "out";
  ASSERT_EQ(std::system(("7z x -y -o" + out.string() + " " + (dir / "replaced.iso").string() + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_TRUE(ReadFile(out / "holder") == fresh);
  EXPECT_TRUE(ReadFile(out / "r1") == same);
  EXPECT_TRUE(ReadFile(out / "r2") == same);
}

TEST_F(Duplicates, AbortReportsFailureWithErrorFour) {
  std::atomic<int> calls = 0;
  for (int i = 0; i < 4; ++i)
    engine.InsertMemoryFileW(u"\\", FindData(u"f" + platform::AnsiToWide(std::to_string(i)), 300000),
                             [&](TObject*, pFileEntry, uint32_t, void* b, uint32_t& n) {
                               if (++calls == 2) engine.AbortOperation();
                               std::memset(b, 'a', n);
                             });
  SearchResult r = Search(engine);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(engine.ErrorNumber(), 4u);
  EXPECT_LT(calls, 5 * 4);
}

TEST(SmartReferenceCandidates, EntriesThatTakePart) {
  TFileEntry withPath, memory, empty, imported, folder;
  char16_t path[] = u"/x";
  withPath.Path = path;
  withPath.FileSize = 1;
  memory.mfcbFunction = [](TObject*, pFileEntry, uint32_t, void*, uint32_t&) {};
  memory.FileSize = 1;
  empty.Path = path;
  imported.FileSize = 1;
  imported.Imported = true;
  imported.Address = 40;
  TDirEntry d;
  folder.Path = path;
  folder.FileSize = 1;
  folder.DirRecord = &d;
  EXPECT_TRUE(IsSmartReferenceCandidate(withPath));
  EXPECT_TRUE(IsSmartReferenceCandidate(memory));
  EXPECT_FALSE(IsSmartReferenceCandidate(empty));
  EXPECT_FALSE(IsSmartReferenceCandidate(imported));
  EXPECT_FALSE(IsSmartReferenceCandidate(folder));
}

}  // namespace
}  // namespace kel::test
