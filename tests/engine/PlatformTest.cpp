#include <gtest/gtest.h>

#include <sys/stat.h>
#include <map>
#include <optional>
#include <thread>
#include <unistd.h>
#include <poll.h>

#include "TestUtil.h"
#include "Component.h"
#include "platform/Platform.h"
#include "platform/ShortNames.h"

using namespace kel;
using namespace kel::platform;
using testutil::A;
using testutil::TempDir;
using testutil::W;

TEST(ShortNames, ValidNamesKeepNoAliasOthersGetUniqueOnes) {
  struct Case {
    const char* name;
    const char* alias;
  } cases[] = {
      {"README", ""},
      {"readme.txt", ""},
      {"AUTOEXEC.BAT", ""},
      {".", ""},
      {"A long file name.txt", "ALONGF~1.TXT"},
      {"A long file name too.txt", "ALONGF~2.TXT"},
      {"x.tar.gz", "XTAR~1.GZ"},
      {".profile", "PROFIL~1"},
      {"a+b=c.text", "A_B_C~1.TEX"},
      {"nine char.s", "NINECH~1.S"},
      {"Ünïcode.txt", "_N_COD~1.TXT"},
      {"trailing.", "TRAILI~1"},
  };
  ShortNameGenerator gen;
  for (const Case& c : cases) gen.Reserve(W(c.name));
  for (const Case& c : cases) EXPECT_EQ(A(gen.AliasFor(W(c.name))), c.alias) << c.name;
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

TEST(Enumeration, RecordsCarryAttributesSizesAndAliases) {
  TempDir tmp;
  tmp.File("plain.txt", "hello");
  tmp.File("A long file name.txt", "0123456789");
  tmp.Dir("Sub folder");
  auto ro = tmp.File("locked.dat", "x");
  chmod(ro.c_str(), 0444);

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
  EXPECT_EQ(A(seen["A long file name.txt"].cAlternateFileName), "ALONGF~1.TXT");
  EXPECT_EQ(seen["Sub folder"].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(A(seen["Sub folder"].cAlternateFileName), "SUBFOL~1");
  EXPECT_EQ(seen["locked.dat"].dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);

  // A single file gets the same alias as the enumeration gives it.
  WIN32_FIND_DATAW one;
  ASSERT_TRUE(FindOne(W(tmp.path() / "A long file name.txt"), one));
  EXPECT_EQ(A(one.cAlternateFileName), "ALONGF~1.TXT");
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
    int inForce = -(tzi.Bias + (state == TimeZoneState::Daylight ? tzi.DaylightBias : tzi.StandardBias));
    EXPECT_EQ(inForce, state == TimeZoneState::Daylight ? c.daylightMinutesEast : c.standardMinutesEast) << c.tz;
    // Local file times move by exactly that offset.
    FILETIME utc = GetSystemTimeAsFileTime();
    FILETIME local = FileTimeToLocalFileTime(utc);
    int64_t delta = int64_t((uint64_t(local.dwHighDateTime) << 32) | local.dwLowDateTime) -
                    int64_t((uint64_t(utc.dwHighDateTime) << 32) | utc.dwLowDateTime);
    EXPECT_EQ(delta, int64_t(inForce) * 60 * 10000000LL) << c.tz;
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

TEST(Channel, PostedMessagesRunOnTheCreatingThreadInOrder) {
  std::vector<std::pair<uint32_t, std::thread::id>> got;
  HWND window = CreateMessageWindow([&](uint32_t msg, intptr_t, intptr_t) { got.push_back({msg, std::this_thread::get_id()}); });
  std::thread worker([&] {
    for (uint32_t m = 1; m <= 3; ++m) EXPECT_TRUE(PostMessage(window, m, 0, 0));
  });
  worker.join();
  EXPECT_TRUE(got.empty());  // nothing runs until the owner thread pumps
  pollfd p{MessageQueueDescriptor(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(PumpMessages(), 3);
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, i + 1);
    EXPECT_EQ(got[i].second, std::this_thread::get_id());
  }
  EXPECT_EQ(poll(&p, 1, 0), 0);

  PostMessage(window, 9, 0, 0);
  DestroyMessageWindow(window);
  EXPECT_EQ(PumpMessages(), 0);
  EXPECT_FALSE(PostMessage(window, 1, 0, 0));
}
