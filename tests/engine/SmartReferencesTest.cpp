// The duplicate-content search on real files and memory files, and what its references do to the
// layout and to the recorded image, read back by 7z.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "check/SmartReferences.h"
#include "check/SourceHash.h"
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
  for (const char* name : {"A", "B", "C"}) EXPECT_TRUE(testutil::SameBytes(ReadFile(out / name), same)) << name;
  EXPECT_TRUE(testutil::SameBytes(ReadFile(out / "D"), other));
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
  EXPECT_TRUE(testutil::SameBytes(ReadFile(out / "A"), kCollisionA));
  EXPECT_TRUE(testutil::SameBytes(ReadFile(out / "B"), kCollisionB));
  EXPECT_TRUE(testutil::SameBytes(ReadFile(out / "C"), kCollisionB));
  EXPECT_TRUE(testutil::SameBytes(ReadFile(out / "M"), kCollisionA));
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
  EXPECT_EQ(calls, 6);  // the two ends of m1 and of m2, then one read of each to compare and hash both
  EXPECT_EQ(Entry(engine, "m2")->ReferenceEntry, Entry(engine, "m1"));
  EXPECT_TRUE(Entry(engine, "unique")->Hash.empty());
  EXPECT_TRUE(Entry(engine, "gone")->Hash.empty());

  SearchResult second = Search(engine);
  EXPECT_EQ(calls, 6);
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
  EXPECT_TRUE(testutil::SameBytes(ReadFile(out / "holder"), fresh));
  EXPECT_TRUE(testutil::SameBytes(ReadFile(out / "r1"), same));
  EXPECT_TRUE(testutil::SameBytes(ReadFile(out / "r2"), same));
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

// `base` with the byte at `at` changed.
std::string Altered(std::string base, size_t at) {
  base[at] = char(base[at] ^ 0x5A);
  return base;
}

// Contents the checks of size and of the first and last blocks cannot tell apart: only reading
// them whole can. Each case names its files in insertion order and the file each must refer to.
TEST_F(Duplicates, OnlyEqualBytesShareWhateverTheEndsSay) {
  const std::string mid = Pattern(3 * 4096 + 500, 7), big = Pattern(600000, 8), small = Pattern(5000, 9);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, contents
    std::map<std::string, std::string> refers;               // name -> holder; the others hold their own
  };
  const Case cases[] = {
      {"equal ends, different middles: each middle is its own group",
       {{"A", mid}, {"B", Altered(mid, 6000)}, {"C", Altered(mid, 6000)}, {"D", mid}},
       {{"C", "B"}, {"D", "A"}}},
      {"equal first blocks, different last blocks", {{"A", mid}, {"B", Altered(mid, mid.size() - 1)}}, {}},
      {"equal last blocks, different first blocks", {{"A", mid}, {"B", Altered(mid, 0)}}, {}},
      {"differences in later chunks, outside both ends",
       {{"A", big}, {"B", Altered(big, 300000)}, {"C", big}, {"D", Altered(big, 590000)}, {"E", Altered(big, 590000)}},
       {{"C", "A"}, {"E", "D"}}},
      {"files within two blocks are told apart whole", {{"A", small}, {"B", Altered(small, 4500)}, {"C", small}}, {{"C", "A"}}},
      {"empty files take no part", {{"E1", ""}, {"E2", ""}, {"A", "a"}, {"B", "a"}}, {{"B", "A"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine.ClearAll();
    fs::remove_all(dir / "set");
    int64_t expected = 0;
    for (const auto& [name, contents] : c.files) Add("set/" + name, contents);
    for (const auto& [name, holder] : c.refers) expected += int64_t((Entry(engine, name.c_str())->FileSize + 2047) / 2048 * 2048);
    SearchResult r = Search(engine);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.saved, expected);
    for (const auto& [name, contents] : c.files) {
      pFileEntry e = Entry(engine, name.c_str());
      auto it = c.refers.find(name);
      EXPECT_EQ(e->ReferenceEntry, it == c.refers.end() ? nullptr : Entry(engine, it->second.c_str())) << name;
      if (e->ReferenceEntry) {
        EXPECT_EQ(e->Hash, e->ReferenceEntry->Hash) << name;
      }
    }
  }
}

// A folder in a file's place cannot be read as a file by anyone, root included.
void MakeUnreadable(const fs::path& file) {
  fs::remove(file);
  fs::create_directory(file);
}

// Cuts a file short while the search has it open; whether the system lets it happen.
bool ShrinkWhileRead(const fs::path& file, uintmax_t size) {
  std::error_code failed;
  fs::resize_file(file, size, failed);
#ifdef _WIN32
  // Sources being read are shared for reading only: nobody can cut them short meanwhile.
  EXPECT_TRUE(failed);
#else
  EXPECT_FALSE(failed);
#endif
  return !failed;
}

// Puts a memory file "M" of `bytes` at the root. The first time it is asked for more than its ends
// (the group's sources are open then), it cuts `victim` to `size`; `shrunk` tells whether the
// system let it.
void AddMemoryFileThatShrinks(ROVERoderaZav& engine, const std::string& bytes, const fs::path& victim, uintmax_t size,
                              bool& tried, bool& shrunk) {
  engine.InsertMemoryFileW(u"\\", FindData(u"M", int64_t(bytes.size())),
                           [&bytes, victim, size, &tried, &shrunk](TObject*, pFileEntry, uint32_t position, void* b,
                                                                   uint32_t& n) {
                             if (n > kProbeBytes && !tried) {
                               shrunk = ShrinkWhileRead(victim, size);
                               tried = true;
                             }
                             std::memcpy(b, bytes.data() + position, n);
                           });
}

TEST_F(Duplicates, SourcesThatShrinkVanishOrCannotBeReadTakeNoPart) {
  const std::string same = Pattern(20000, 3);
  // The memory file holds the group's data and shrinks one of its sources while they are open.
  bool tried = false, shrunk = false;
  AddMemoryFileThatShrinks(engine, same, dir / "late", 5000, tried, shrunk);
  for (const char* name : {"A", "short", "gone", "locked", "late", "B"}) Add(name, same);
  fs::resize_file(dir / "short", 10000);
  fs::remove(dir / "gone");
  MakeUnreadable(dir / "locked");
  SearchResult r = Search(engine);
  EXPECT_TRUE(tried);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.saved, (shrunk ? 2 : 3) * 10 * 2048);
  pFileEntry m = Entry(engine, "M");
  EXPECT_EQ(m->ReferenceEntry, nullptr);
  EXPECT_EQ(Entry(engine, "A")->ReferenceEntry, m);
  EXPECT_EQ(Entry(engine, "B")->ReferenceEntry, m);
  EXPECT_EQ(Entry(engine, "late")->ReferenceEntry, shrunk ? nullptr : m);
  for (const char* name : {"short", "gone", "locked"}) {
    EXPECT_EQ(Entry(engine, name)->ReferenceEntry, nullptr) << name;
    EXPECT_NE(Entry(engine, name)->Path, nullptr) << name;
  }
}

TEST_F(Duplicates, AHolderThatShrinksWhileReadPassesTheGroupToTheNext) {
  const std::string same = Pattern(600000, 4);
  Add("H", same);
  // Read beside the holder; its first whole chunk cuts the holder short, which is then still to
  // be read to its end (where the system allows it).
  bool tried = false, shrunk = false;
  AddMemoryFileThatShrinks(engine, same, dir / "H", 1000, tried, shrunk);
  Add("X", same);
  Add("Y", Altered(same, 400000));
  Add("Z", same);
  SearchResult r = Search(engine);
  EXPECT_TRUE(tried);
  EXPECT_FALSE(r.failed);
  pFileEntry h = Entry(engine, "H"), m = Entry(engine, "M");
  pFileEntry holder = shrunk ? m : h;
  EXPECT_EQ(holder->ReferenceEntry, nullptr);
  EXPECT_EQ(h->Hash.empty(), shrunk);
  EXPECT_EQ(m->ReferenceEntry, shrunk ? nullptr : h);
  EXPECT_EQ(Entry(engine, "X")->ReferenceEntry, holder);
  EXPECT_EQ(Entry(engine, "Y")->ReferenceEntry, nullptr);
  EXPECT_EQ(Entry(engine, "Z")->ReferenceEntry, holder);
  EXPECT_EQ(r.saved, (shrunk ? 2 : 3) * 293 * 2048);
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
