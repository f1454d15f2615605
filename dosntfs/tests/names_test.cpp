/*
 * Checks the conversions between NTFS and DOS forms: names to and from the blank-padded
 * 11-character form, pattern matching, character conversion, timestamps and attributes. Most tests
 * walk a table of inputs with their expected results. The timestamp test instead computes its
 * expectation from the C library's calendar, so the driver's date arithmetic is held against an
 * independent one.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "core/dos_time.h"
#include "core/names.h"

namespace {

std::string Fcb(const char* text) {
  char out[11];
  kd::ToFcbName(out, text);
  // The 11 characters carry no terminating zero, so the length must be given.
  return std::string(out, 11);
}

TEST(Names, ElevenCharacterFormsBothWays) {
  struct Case { const char* text; const char* fcb; const char* back; };
  // The way back is not always the original: paths lose their directory, and names and extensions
  // are cut to 8 and 3 characters.
  const Case cases[] = {
      {"README.TXT", "README  TXT", "README.TXT"},
      {"C:\\DIR\\A.B", "A       B  ", "A.B"},
      {"LONGERNAME.TEXT", "LONGERNATEX", "LONGERNA.TEX"},
      {"NOEXT", "NOEXT      ", "NOEXT"},
      {"????????.???", "???????????", "????????.???"},
      {"$MFT", "$MFT       ", "$MFT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fcb(c.text), c.fcb) << c.text;
    char back[13];
    kd::FcbToName(back, c.fcb);
    EXPECT_STREQ(back, c.back) << c.fcb;
  }
}

TEST(Names, PatternsMatchPositionByPosition) {
  struct Case { const char* name; const char* pattern; bool match; };
  // Short names count as padded with blanks, which "?" matches: "A" fits eight of them. "A.B" does
  // not, since that pattern's extension is blank and "B" is not.
  const Case cases[] = {
      {"README.TXT", "????????.???", true}, {"README.TXT", "README.TXT", true},
      {"README.TXT", "READ????.T?T", true},  {"README.TXT", "????????.DOC", false},
      {"READ.ME", "README.??", false},       {"A", "????????", true},
      {"A.B", "????????", false},            {"SUB", "SUB", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kd::NamesMatch(c.name, Fcb(c.pattern).c_str()), c.match) << c.name << " " << c.pattern;
}

TEST(Names, UnicodeBecomesAsciiWithQuestionMarks) {
  // Six 16-bit units, low byte first. The zero unit ends the text, so the "x" behind it must not
  // appear; 0xE9 and 0x1F become "?".
  const uint8_t text[] = {'a', 0, 0xE9, 0, 'Z', 0, 0x1F, 0, 0, 0, 'x', 0};
  char out[7];
  kd::UnicodeToAscii(out, text, 6);
  EXPECT_STREQ(out, "a?Z?");
  char upper[] = "mixed.Case~1";
  kd::ToUpperAscii(upper);
  EXPECT_STREQ(upper, "MIXED.CASE~1");
  char stripped[16];
  for (auto [in, out] : {std::pair{" A B .", "AB"}, {"DIR.", "DIR"}, {". ", "."}, {" ..", ".."}, {"A.B", "A.B"}}) {
    kd::StripBlanks(stripped, in);
    EXPECT_STREQ(stripped, out) << in;
  }
}

// NTFS counts 100 ns steps from 1601; 11644473600 seconds lie between that and the Unix epoch.
uint64_t NtfsTime(int64_t unixSeconds) { return uint64_t(unixSeconds + 11644473600LL) * 10000000ull; }

TEST(DosTime, PacksCalendarTimesLikeGmtime) {
  // Includes the first DOS day, both ends of 29 February 2000, the last second of 2024 and the
  // start of 2100.
  const int64_t times[] = {315532800, 951782400, 951868799, 1234567890, 1600000000, 1735689599, 4102444800};
  for (int64_t t : times) {
    time_t tt = time_t(t);
    struct tm g;
    gmtime_r(&tt, &g);
    // The extra 9999999 steps stay just below a full second and must be dropped, not rounded up.
    kd::DosDateTime d = kd::ToDosDateTime(NtfsTime(t) + 9999999);
    EXPECT_EQ(d.date, (g.tm_year + 1900 - 1980) * 512 + (g.tm_mon + 1) * 32 + g.tm_mday) << t;
    EXPECT_EQ(d.time, g.tm_hour * 2048 + g.tm_min * 32 + g.tm_sec / 2) << t;
  }
}

TEST(DosTime, TimesOutsideDosRangeAreClamped) {
  kd::DosDateTime early = kd::ToDosDateTime(NtfsTime(157766400));  // 1975
  EXPECT_EQ(early.date, 1 * 32 + 1);
  EXPECT_EQ(early.time, 0);
  EXPECT_EQ(kd::ToDosDateTime(0).date, 1 * 32 + 1);
  kd::DosDateTime late = kd::ToDosDateTime(NtfsTime(5680281600LL));  // 2150
  EXPECT_EQ(late.date, (2107 - 1980) * 512 + 12 * 32 + 31);
  // Seconds are stored halved, so 29 means 58, the latest a DOS time can hold.
  EXPECT_EQ(late.time, 23 * 2048 + 59 * 32 + 29);
}

TEST(DosTime, AttributesAlwaysReadOnlyDirectoryFromTopByte) {
  struct Case { uint32_t ntfs; uint8_t dos; };
  // Bit 0 is set in each result. 0x10000000 turns into the directory bit 0x10, and 0x800 has no
  // DOS counterpart and vanishes.
  const Case cases[] = {{0x20, 0x21}, {0x10000000, 0x11}, {0x06, 0x07}, {0x10000020, 0x31}, {0x820, 0x21}};
  for (const Case& c : cases) EXPECT_EQ(kd::ToDosAttributes(c.ntfs), c.dos) << std::hex << c.ntfs;
}

}  // namespace
