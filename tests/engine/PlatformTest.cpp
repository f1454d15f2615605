#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>
#ifndef _WIN32
#include <poll.h>
#endif

#include "component/Component.h"
#include "platform/Platform.h"
#include "platform/RateMeter.h"
#include "platform/ShortNames.h"
#include "TestUtil.h"

using namespace kel;
using namespace kel::platform;
using testutil::A;
using testutil::TempDir;
using testutil::W;

namespace {

// The alias an enumeration gives a long name: on POSIX exactly the one generated here; on Windows
// the file system's own (Wine's are hashed, not numbered), which must still be a valid 8.3 name.
void ExpectAlias(const std::string& alias, const char* generated) {
#ifdef _WIN32
  EXPECT_FALSE(alias.empty()) << generated;
  EXPECT_FALSE(NeedsAlias(W(alias))) << alias;
#else
  EXPECT_EQ(alias, generated);
#endif
}

}  // namespace

TEST(ShortNames, ValidNamesKeepNoAliasOthersGetUniqueOnes) {
  struct Case {
    const char16_t* name;
    const char* alias;
  } cases[] = {
      {u"README", ""},
      {u"readme.txt", ""},
      {u"AUTOEXEC.BAT", ""},
      {u".", ""},
      {u"A long file name.txt", "ALONGF~1.TXT"},
      {u"A long file name too.txt", "ALONGF~2.TXT"},
      {u"x.tar.gz", "XTAR~1.GZ"},
      {u".profile", "PROFIL~1"},
      {u"a+b=c.text", "A_B_C~1.TEX"},
      {u"nine char.s", "NINECH~1.S"},
      {u"Ünïcode.txt", "_N_COD~1.TXT"},
      {u"trailing.", "TRAILI~1"},
  };
  ShortNameGenerator gen;
  for (const Case& c : cases) gen.Reserve(c.name);
  for (const Case& c : cases) EXPECT_EQ(A(gen.AliasFor(c.name)), c.alias) << A(c.name);
}

TEST(ShortNames, AliasesAvoidNamesThatAreAlreadyShortAndGrowPastNine) {
  ShortNameGenerator gen;
  gen.Reserve(u"LONGNA~1.TXT");
  std::vector<std::string> got;
  for (int i = 0; i < 11; ++i) got.push_back(A(gen.AliasFor(W("longname " + std::to_string(i) + ".txt"))));
  EXPECT_EQ(got[0], "LONGNA~2.TXT");
  EXPECT_EQ(got[7], "LONGNA~9.TXT");
  EXPECT_EQ(got[8], "LONGN~10.TXT");
  EXPECT_EQ(got[10], "LONGN~12.TXT");
}

TEST(Wildcards, WindowsSemantics) {
  struct Case {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
  } cases[] = {
      {u"*.*", u"README", true},   {u"*.*", u"a.b.c", true},    {u"*", u"x", true},
      {u"*.txt", u"A.TXT", true},  {u"*.txt", u"a.txt.gz", false}, {u"a?c", u"abc", true},
      {u"a?c", u"ac", false},      {u"*.", u"noext", false},     {u"doc*.*", u"Document", true},
      {u"*b*", u"abc", true},      {u"*b*", u"acd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << A(c.pattern) << " " << A(c.name);
}

#ifndef _WIN32
TEST(Files, ACachedReadGivesWhatIsInMemoryAndAPlainReadTheRest) {
  TempDir dir;
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + i / 4096);
  std::filesystem::path p = dir.File("data.bin", bytes);
  auto file = OpenSource(W(p), int64_t(bytes.size()));
  ASSERT_TRUE(file);
  // Just written, it is all in memory; the end of the file ends the read.
  std::string got(bytes.size() + 10, '\0');
  ASSERT_EQ(file->ReadCachedAt(got.data(), int64_t(got.size()), 0), int64_t(bytes.size()));
  EXPECT_TRUE(testutil::SameBytes(got.substr(0, bytes.size()), bytes));
  EXPECT_EQ(file->ReadCachedAt(got.data(), 100, int64_t(bytes.size()) - 40), 40);
  if (!testutil::DropFromMemory(p)) GTEST_SKIP() << "the temporary folder's file system keeps files in memory";
  std::string again(bytes.size(), '\0');
  EXPECT_LT(file->ReadCachedAt(again.data(), int64_t(again.size()), 0), int64_t(bytes.size()));
  file->Fetch(0, int64_t(bytes.size()));
  ASSERT_EQ(file->ReadAt(again.data(), int64_t(again.size()), 0), int64_t(bytes.size()));
  EXPECT_TRUE(testutil::SameBytes(again, bytes));
}

// The holes of a sparse file read as zeros without the system reading them (it holds no pages for
// them afterwards), from memory too; each read finds the file as it is then: data written into a
// hole since is read, and a file cut short ends the read at its new end.
TEST(Files, HolesReadAsZerosUnreadAndAsTheFileIsAtTheRead) {
  TempDir dir;
  std::filesystem::path p = dir.File("sparse.bin");
  const int64_t size = 8 << 20;
  std::filesystem::resize_file(p, size);
  auto put = [&](int64_t at, const std::string& bytes) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(at).write(bytes.data(), std::streamsize(bytes.size()));
  };
  put(3 << 20, "data");
  auto file = OpenSource(W(p), size);
  ASSERT_TRUE(file);
  std::string got(size_t(size), 'x');
  ASSERT_EQ(file->ReadCachedAt(got.data(), size, 0), size);
  std::string expected(size_t(size), '\0');
  expected.replace(3 << 20, 4, "data");
  EXPECT_TRUE(got == expected);
  std::fill(got.begin(), got.end(), 'x');
  ASSERT_EQ(file->ReadAt(got.data(), size, 0), size);
  EXPECT_TRUE(got == expected);
  EXPECT_LT(testutil::ResidentBytes(p), 1 << 20);
  put((6 << 20) + 1, "late");
  std::string late(4, '\0');
  ASSERT_EQ(file->ReadAt(late.data(), 4, (6 << 20) + 1), 4);
  EXPECT_EQ(late, "late");
  std::filesystem::resize_file(p, 2 << 20);
  EXPECT_EQ(file->ReadAt(got.data(), size, 0), 2 << 20);
  EXPECT_EQ(file->ReadAt(got.data(), 10, 5 << 20), 0);
}

TEST(Files, RoomSetAsideReadsAsZerosUntilWrittenAndGivenBackIsAHole) {
  TempDir dir;
  std::filesystem::path p = dir / "image.iso";
  auto file = OpenFile(W(p), FileMode::CreateNew);
  ASSERT_TRUE(file);
  auto allocated = [&] {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? int64_t(st.st_blocks) * 512 : -1;
  };
  if (!file->Reserve(0, 4 << 20, true)) GTEST_SKIP() << "the temporary folder's file system sets no room aside";
  EXPECT_EQ(file->Size(), 4 << 20);
  EXPECT_GE(allocated(), 4 << 20);
  ASSERT_TRUE(file->Write("data", 4));
  file->Release(1 << 20, 3 << 20);
  EXPECT_LE(allocated(), 1 << 20);
  // Beyond the end the size stays, and the room goes back whole.
  ASSERT_TRUE(file->Reserve(4 << 20, 8 << 20, false));
  EXPECT_EQ(file->Size(), 4 << 20);
  EXPECT_GE(allocated(), 8 << 20);
  file->Release(4 << 20, 8 << 20);
  EXPECT_LE(allocated(), 1 << 20);
  EXPECT_EQ(file->Size(), 4 << 20);
  ASSERT_TRUE(file->Close());
  std::string back(4 << 20, 'x');
  ASSERT_EQ(OpenSource(W(p), 4 << 20)->ReadAt(back.data(), int64_t(back.size()), 0), int64_t(back.size()));
  EXPECT_EQ(back.substr(0, 4), "data");
  EXPECT_EQ(back.find_first_not_of('\0', 4), std::string::npos);
}
#endif

// The locks of one file, each for the open that took it: any number of shared ones, or one
// exclusive one; reads and writes never meet them.
TEST(Files, LocksOfAFileBelongToEachOpenOfIt) {
  TempDir dir;
  std::u16string p = W(dir / "disc.img");
  auto writer = OpenFile(p, FileMode::OpenAlways), reader = OpenFile(p, FileMode::ReadShared),
       other = OpenFile(p, FileMode::ReadShared);
  ASSERT_TRUE(writer && reader && other);
  ASSERT_TRUE(writer->TryLock(true));
  EXPECT_FALSE(reader->TryLock(false));
  EXPECT_FALSE(other->TryLock(true));
  ASSERT_TRUE(writer->Write("blocks", 6));
  char got[6] = {};
  EXPECT_EQ(reader->ReadAt(got, 6, 0), 6);
  writer->Unlock();
  EXPECT_TRUE(reader->TryLock(false));
  EXPECT_TRUE(other->TryLock(false));
  EXPECT_FALSE(writer->TryLock(true));
  other->Unlock();
  ASSERT_TRUE(reader->Close());  // a closed file's locks go with it
  EXPECT_TRUE(writer->TryLock(true));
  EXPECT_TRUE(writer->SetSize(2));
  EXPECT_EQ(writer->Size(), 2);
}

// A file replaced whole: written beside it, renamed over it; a failure leaves it as it was.
TEST(Files, AFileWrittenWholeReplacesTheOldOneOrNothing) {
  TempDir dir;
  std::u16string p = W(dir / "disc.img.state");
  std::string reason;
  ASSERT_TRUE(WriteWhole(p, "first\n", reason)) << reason;
  ASSERT_TRUE(WriteWhole(p, "second\n", reason)) << reason;
  EXPECT_EQ(testutil::ReadFile(dir / "disc.img.state"), "second\n");
  EXPECT_FALSE(WriteWhole(W(dir / "missing" / "x.state"), "third\n", reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // nothing left beside it
}

#ifndef _WIN32
// The program's own files are never reached through a link put in their place.
TEST(Files, OwnFilesAreNeverReachedThroughALink) {
  TempDir dir;
  std::filesystem::path target = dir.File("target", "target\n"), link = dir / "own.state";
  std::filesystem::create_symlink(target, link);
  EXPECT_TRUE(IsLink(W(link)));
  EXPECT_FALSE(IsLink(W(target)));
  EXPECT_FALSE(OpenFile(W(link), FileMode::ReadOwn));
  EXPECT_FALSE(OpenFile(W(link), FileMode::CreateNew));
  std::string reason;
  ASSERT_TRUE(WriteWhole(W(link), "own\n", reason)) << reason;
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testutil::ReadFile(link), "own\n");
  EXPECT_EQ(testutil::ReadFile(target), "target\n");
  EXPECT_TRUE(OpenFile(W(link), FileMode::ReadOwn));
}
#endif

TEST(Enumeration, RecordsCarryAttributesSizesAndAliases) {
  TempDir tmp;
  tmp.File("plain.txt", "hello");
  tmp.File("A long file name.txt", "0123456789");
  tmp.Dir("Sub folder");
  auto ro = tmp.File("locked.dat", "x");
  testutil::fs::permissions(ro, testutil::fs::perms::owner_write | testutil::fs::perms::group_write |
                                    testutil::fs::perms::others_write,
                            testutil::fs::perm_options::remove);

  WIN32_FIND_DATAW fd;
  auto find = FindFirst(tmp.wide(), u"*.*", fd);
  ASSERT_TRUE(find);
  std::map<std::string, WIN32_FIND_DATAW> seen;
  do seen[A(fd.cFileName)] = fd;
  while (find->Next(fd));

  ASSERT_TRUE(seen.count(".") && seen.count(".."));
  EXPECT_EQ(seen["plain.txt"].dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(seen["plain.txt"].nFileSizeLow, 5u);
  EXPECT_EQ(A(seen["plain.txt"].cAlternateFileName), "");
  std::string longAlias = A(seen["A long file name.txt"].cAlternateFileName);
  ExpectAlias(longAlias, "ALONGF~1.TXT");
  EXPECT_EQ(seen["Sub folder"].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  ExpectAlias(A(seen["Sub folder"].cAlternateFileName), "SUBFOL~1");
  // Every name of the folder answers to one entry only.
  std::set<std::u16string> names;
  for (auto& [name, record] : seen) {
    EXPECT_TRUE(names.insert(FoldCase(record.cFileName)).second) << name;
    if (record.cAlternateFileName[0]) {
      EXPECT_TRUE(names.insert(FoldCase(record.cAlternateFileName)).second) << name;
    }
  }
  EXPECT_EQ(seen["locked.dat"].dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);

  // A single file gets the same alias as the enumeration gives it.
  WIN32_FIND_DATAW one;
  ASSERT_TRUE(FindOne(W(tmp.path() / "A long file name.txt"), one));
  EXPECT_EQ(A(one.cAlternateFileName), longAlias);
  EXPECT_EQ(one.nFileSizeLow, 10u);
  EXPECT_FALSE(FindOne(W(tmp.path() / "missing"), one));

  auto txt = FindFirst(tmp.wide(), u"*.TXT", fd);
  ASSERT_TRUE(txt);
  int count = 0;
  do ++count;
  while (txt->Next(fd));
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(FindFirst(W(tmp.path() / "missing"), u"*.*", fd));
}

TEST(Folders, PathsAreMadeAbsoluteAndFoldersOneAtATime) {
  TempDir tmp;
  const std::u16string sep(1, PathSeparator()), base = tmp.wide(), made = base + sep + u"made";
  EXPECT_TRUE(CreateDirectoryW(made));
  EXPECT_TRUE(CreateDirectoryW(made));  // it exists: still a folder there
  EXPECT_EQ(GetFileAttributesW(made) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  tmp.File("file", "x");
  EXPECT_FALSE(CreateDirectoryW(base + sep + u"file"));
  EXPECT_FALSE(CreateDirectoryW(base + sep + u"missing" + sep + u"below"));

  EXPECT_EQ(A(AbsolutePath(made + sep + u"." + sep)), A(made));
  EXPECT_EQ(A(AbsolutePath(made + sep + u"..")), A(base));
  EXPECT_EQ(A(AbsolutePath(u"relative")), A(W(testutil::fs::current_path() / "relative")));
}

namespace {

// What a listing says of each entry, in its order.
std::vector<std::string> Described(const std::vector<FoundEntry>& entries) {
  std::vector<std::string> out;
  for (const FoundEntry& f : entries)
    out.push_back(A(f.name) + "|" + A(f.alternate) + "|" + std::to_string(f.attributes) + "|" +
                  std::to_string(f.size) + "|" + std::to_string(f.write.dwLowDateTime) + "|" +
                  std::to_string(f.identity.node) + "|" + f.problem + "|" + f.readProblem);
  return out;
}

// Lists `folder` and, depth first, every folder below it with `walk`, comparing each listing
// with the one ListDirectory gives; returns the folders listed.
int WalkAndCompare(FolderWalk& walk, const std::u16string& folder) {
  std::vector<FoundEntry> ahead, direct;
  std::string reason;
  EXPECT_TRUE(walk.List(folder, ahead, reason)) << reason;
  EXPECT_TRUE(ListDirectory(folder, direct, reason)) << reason;
  EXPECT_EQ(Described(ahead), Described(direct)) << A(folder);
  int folders = 1;
  for (const FoundEntry& f : ahead)
    if (f.attributes & FILE_ATTRIBUTE_DIRECTORY) folders += WalkAndCompare(walk, folder + PathSeparator() + f.name);
  return folders;
}

}  // namespace

// Listings made ahead of a walk, and those of a large folder made in shares, are what the folder
// listed on its own gives; what a walk ends without taking is not handed to a later one.
TEST(Folders, AWalkGetsEveryListingAsTheFolderGivesIt) {
  TempDir tmp;
  for (int i = 0; i < 900; ++i) tmp.File("large/file number " + std::to_string(i) + ".txt", std::string(i % 7, 'x'));
  for (int d = 0; d < 40; ++d) {
    std::string sub = "tree/Folder " + std::to_string(d);
    for (int i = 0; i < 5; ++i) tmp.File(sub + "/entry " + std::to_string(i) + ".dat", std::to_string(d));
    tmp.File(sub + "/inner/deeper/last.txt", "z");
  }
  {
    FolderWalk walk;
    EXPECT_EQ(WalkAndCompare(walk, tmp.wide()), 1 + 1 + 1 + 40 * 3);
  }
  const std::u16string tree = tmp.wide() + PathSeparator() + u"tree";
  {
    // Ends having listed the top only, while its folders are listed ahead.
    FolderWalk walk;
    std::vector<FoundEntry> top;
    std::string reason;
    ASSERT_TRUE(walk.List(tree, top, reason));
  }
  tmp.File("tree/Folder 7/added later.txt", "new");
  testutil::fs::remove_all(tmp.path() / "tree" / "Folder 8");
  FolderWalk walk;
  EXPECT_EQ(WalkAndCompare(walk, tree), 1 + 39 * 3);
  std::vector<FoundEntry> seventh;
  std::string reason;
  ASSERT_TRUE(ListDirectory(tree + PathSeparator() + u"Folder 7", seventh, reason));
  EXPECT_EQ(seventh.size(), 7u);
}

#ifndef _WIN32
// The 8-bit code page is UTF-8 on POSIX only; Windows' own is tested with the Win32 layer.
TEST(Text, ConversionsRoundTripAndBoundedCopiesCutAtCharacters) {
  std::u16string mixed = u"a\u00e9\u4e2d\U0001F600z";
  EXPECT_EQ(WideToAnsi(mixed), "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z");
  EXPECT_EQ(AnsiToWide(WideToAnsi(mixed)), mixed);
  EXPECT_EQ(AnsiToWide("x\xff" "y"), u"x\ufffdy");
  EXPECT_EQ(WideToAnsi(std::u16string(1, char16_t(0xD800))), "?");

  char field[6];
  // 'a' (1) + e-acute (2) + CJK (3) needs 7 bytes with the NUL: the CJK character is dropped whole.
  EXPECT_EQ(WideToAnsiBounded(u"a\u00e9\u4e2d", field, sizeof field), 3u);
  EXPECT_STREQ(field, "a\xc3\xa9");
  EXPECT_EQ(WideToAnsiBounded(u"abcde", field, sizeof field), 5u);
  EXPECT_EQ(WideToAnsiBounded(u"abcdef", field, sizeof field), 5u);
}
#endif

TEST(Text, BoundedCopiesKeepTheLongestRunOfWholeCharactersThatFits) {
  std::u16string text = u"a\u00e9\u4e2d\U0001F600z";
  for (size_t capacity = 1; capacity <= WideToAnsi(text).size() + 2; ++capacity) {
    // The expected copy: whole characters from the start for as long as their conversion and the
    // NUL fit, whatever the code page makes of each.
    std::string expected;
    for (size_t units = 0; units < text.size();) {
      units += text[units] >= 0xD800 && text[units] <= 0xDBFF ? 2 : 1;
      std::string longer = WideToAnsi(text.substr(0, units));
      if (longer.size() + 1 > capacity) break;
      expected = longer;
    }
    char field[32];
    std::fill(std::begin(field), std::end(field), 'X');
    size_t n = WideToAnsiBounded(text, field, capacity);
    ASSERT_LT(n, capacity);
    EXPECT_EQ(field[n], 0) << capacity;
    EXPECT_EQ(std::string(field, n), expected) << capacity;
  }
}

TEST(Text, CaseInsensitiveComparisonCoversNonAscii) {
  EXPECT_EQ(CompareNoCase(u"Readme.TXT", u"README.txt"), 0);
  EXPECT_EQ(CompareNoCase(u"\u00c4rger", u"\u00e4RGER"), 0);
  EXPECT_LT(CompareNoCase(u"abc", u"ABD"), 0);
  EXPECT_GT(CompareNoCase(u"abcd", u"ABC"), 0);
  EXPECT_EQ(FoldCase(u"Stra\u00dfe"), FoldCase(u"STRA\u00dfE"));
}

TEST(Time, FileTimesAndSystemTimesAgree) {
  // 2009-02-13 23:31:30 UTC is Unix time 1234567890.
  uint64_t v = 1234567890ULL * 10000000ULL + 116444736000000000ULL;
  SYSTEMTIME st = FileTimeToSystemTime({uint32_t(v), uint32_t(v >> 32)});
  EXPECT_EQ(st.wYear, 2009);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 13);
  EXPECT_EQ(st.wDayOfWeek, 5);
  EXPECT_EQ(st.wHour, 23);
  EXPECT_EQ(st.wMinute, 31);
  EXPECT_EQ(st.wSecond, 30);
  FILETIME back = SystemTimeToFileTime(st);
  EXPECT_EQ((uint64_t(back.dwHighDateTime) << 32) | back.dwLowDateTime, v);
}

// The offset from UTC that a zone record puts in force, in minutes east.
int MinutesEast(const TIME_ZONE_INFORMATION& tzi, TimeZoneState state) {
  return -(tzi.Bias + (state == TimeZoneState::Daylight ? tzi.DaylightBias : tzi.StandardBias));
}

// How far local file times are from UTC ones now, in 100-ns units.
int64_t LocalFileTimeOffset() {
  FILETIME utc = GetSystemTimeAsFileTime();
  FILETIME local = FileTimeToLocalFileTime(utc);
  return int64_t((uint64_t(local.dwHighDateTime) << 32) | local.dwLowDateTime) -
         int64_t((uint64_t(utc.dwHighDateTime) << 32) | utc.dwLowDateTime);
}

#ifdef _WIN32
// Wine gives the machine's zone; the fixed zones below are chosen through TZ on POSIX.
TEST(Time, LocalFileTimesMoveByTheOffsetInForce) {
  TIME_ZONE_INFORMATION tzi;
  TimeZoneState state = GetTimeZoneInformation(tzi);
  EXPECT_EQ(LocalFileTimeOffset(), int64_t(MinutesEast(tzi, state)) * 60 * 10000000LL);
}
#else
// A Windows process takes its zone from the system's settings, not from TZ: these zones are
// chosen through TZ on POSIX only.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_ = getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

TEST_F(ZoneTest, BiasIsTheOffsetInForce) {
  struct Case {
    const char* tz;
    int standardMinutesEast;
    int daylightMinutesEast;
  } cases[] = {{"UTC0", 0, 0}, {"JST-9", 540, 540}, {"<-0330>3:30", -210, -210},
               {"CET-1CEST,M3.5.0,M10.5.0/3", 60, 120}, {"EST5EDT,M3.2.0,M11.1.0", -300, -240}};
  for (const Case& c : cases) {
    SetZone(c.tz);
    TIME_ZONE_INFORMATION tzi;
    TimeZoneState state = GetTimeZoneInformation(tzi);
    int inForce = MinutesEast(tzi, state);
    EXPECT_EQ(inForce, state == TimeZoneState::Daylight ? c.daylightMinutesEast : c.standardMinutesEast) << c.tz;
    // Local file times move by exactly that offset.
    EXPECT_EQ(LocalFileTimeOffset(), int64_t(inForce) * 60 * 10000000LL) << c.tz;
  }
}

TEST_F(ZoneTest, LocalFileTimesMoveByTheOffsetInForce) {
  struct Case {
    const char* tz;
    int standardMinutesEast;
    int daylightMinutesEast;
  } cases[] = {{"UTC0", 0, 0},
               {"JST-9", 540, 540},
               {"<+0545>-5:45", 345, 345},
               {"<-0330>3:30", -210, -210},
               {"CET-1CEST,M3.5.0,M10.5.0/3", 60, 120},
               {"AEST-10AEDT,M10.1.0,M4.1.0/3", 600, 660}};
  for (const Case& c : cases) {
    SetZone(c.tz);
    // Whether daylight time applies now, by the C library alone.
    time_t now = time(nullptr);
    struct tm local;
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    int expected = local.tm_isdst > 0 ? c.daylightMinutesEast : c.standardMinutesEast;
    EXPECT_EQ(LocalFileTimeOffset(), int64_t(expected) * 60 * 10000000LL) << c.tz;
  }
}

TEST_F(ZoneTest, EntryTimesAreLocalByTheOffsetTakenAtClearing) {
  // 2009-02-13 23:31:30 UTC.
  uint64_t v = 1234567890ULL * 10000000ULL + 116444736000000000ULL;
  WIN32_FIND_DATAW fd;
  fd.ftLastWriteTime = {uint32_t(v), uint32_t(v >> 32)};
  fd.cFileName[0] = u'f';
  SetZone("JST-9");
  ROVERoderaZav engine(nullptr);
  engine.ClearAll();
  EXPECT_EQ(engine.Compilation().TimeZoneDifference, 36);
  SetZone("UTC0");  // a later change of zone does not move the compilation's times
  pFileEntry e = engine.InsertMemoryFileW(u"\\", fd, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Time.wDay, 14);
  EXPECT_EQ(e->Time.wHour, 8);
  EXPECT_EQ(e->Time.wMinute, 31);
}
#endif

class FakeClock : public Clock {
 public:
  uint32_t TickCount() override { return now; }
  void Sleep(uint32_t ms) override { now += ms; }
  std::atomic<uint32_t> now{1000};
};

TEST(Clock, SleepsAndTicksGoThroughTheInstalledClock) {
  FakeClock fake;
  Clock* previous = SetClock(&fake);
  uint32_t before = GetTickCount();
  platform::Sleep(5000);
  EXPECT_EQ(GetTickCount() - before, 5000u);
  SetClock(previous);
  EXPECT_NE(&CurrentClock(), &fake);
}

// A counter of milliseconds that the test moves.
uint64_t g_meterNow = 0;
uint64_t MeterNow() { return g_meterNow; }

TEST(RateMeter, AverageAndCurrentRateFollowTheBytesAndTheCounter) {
  RateMeter meter(&MeterNow, 1000);
  g_meterNow = 1000;
  meter.Start();
  EXPECT_EQ(meter.Read().average, 0u);
  // Two seconds of 64 KiB every 100 ms, then one second of 128 KiB every 100 ms.
  for (int i = 1; i <= 30; ++i) {
    g_meterNow = 1000 + 100 * uint64_t(i);
    meter.Add(i <= 20 ? 65536 : 131072);
  }
  RateMeter::Figures f = meter.Read();
  EXPECT_EQ(f.average, (20 * 65536 + 10 * 131072) / 3u);
  EXPECT_EQ(f.current, 10 * 131072u);  // the last second only
  // A second without transfers: the run goes on, so both fall.
  g_meterNow = 5000;
  f = meter.Read();
  EXPECT_EQ(f.average, (20 * 65536 + 10 * 131072) / 4u);
  EXPECT_EQ(f.current, 0u);
  // Once stopped, the figures are those of the last transfer, however late they are read.
  meter.Stop();
  g_meterNow = 9000;
  f = meter.Read();
  EXPECT_EQ(f.average, (20 * 65536 + 10 * 131072) / 3u);
  EXPECT_EQ(f.current, 10 * 131072u);
  // Transfers closer together than a sample apart still count in full.
  meter.Start();
  for (int i = 1; i <= 100; ++i) {
    g_meterNow = 9000 + 10 * uint64_t(i);
    meter.Add(1000);
  }
  f = meter.Read();
  EXPECT_EQ(f.average, 100000u);
  EXPECT_EQ(f.current, 100000u);
}

TEST(Sync, EventsResetAsAsked) {
  Event manual(true), automatic(false);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
  std::thread t([&] { automatic.Set(); });
  EXPECT_TRUE(automatic.Wait(5000));
  EXPECT_FALSE(automatic.Wait(0));
  t.join();
}

TEST(Sync, NamedMutexAdmitsOneHolder) {
  std::string name = "KelvaneDataBurner-test-" + std::to_string(getpid());
  {
    NamedMutex first(name);
    EXPECT_FALSE(first.AlreadyExisted());
    NamedMutex second(name);
    EXPECT_TRUE(second.AlreadyExisted());
  }
  NamedMutex again(name);
  EXPECT_FALSE(again.AlreadyExisted());
}

// The application's own messages start at WM_USER.
constexpr uint32_t kFirstMessage = 0x0400;

TEST(Channel, PostedMessagesRunOnTheCreatingThreadInOrder) {
  std::vector<std::pair<uint32_t, std::thread::id>> got;
  HWND window = CreateMessageWindow([&](uint32_t msg, intptr_t, intptr_t) { got.push_back({msg, std::this_thread::get_id()}); });
  std::thread worker([&] {
    for (uint32_t m = 1; m <= 3; ++m) EXPECT_TRUE(PostMessage(window, kFirstMessage + m, 0, 0));
  });
  worker.join();
  EXPECT_TRUE(got.empty());  // nothing runs until the owner thread pumps
#ifndef _WIN32
  pollfd p{MessageQueueDescriptor(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);
#else
  EXPECT_EQ(MessageQueueDescriptor(), -1);  // the thread's message queue is the system's
#endif
  EXPECT_EQ(PumpMessages(), 3);
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, kFirstMessage + i + 1);
    EXPECT_EQ(got[i].second, std::this_thread::get_id());
  }
#ifndef _WIN32
  EXPECT_EQ(poll(&p, 1, 0), 0);
#endif

  PostMessage(window, kFirstMessage + 9, 0, 0);
  DestroyMessageWindow(window);
  EXPECT_EQ(PumpMessages(), 0);
  EXPECT_FALSE(PostMessage(window, kFirstMessage + 1, 0, 0));
}
