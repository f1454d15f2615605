/*
 * Converts NTFS times and flags into packed DOS date and time words and an attribute byte. A time
 * is split into days and seconds, the days are clamped to the DOS range, then years and months are
 * peeled off.
 */
#include "dos_time.h"

namespace kd {

namespace {

constexpr uint64_t kTicksPerSecond = 10000000ull;
constexpr uint64_t kSecondsPerDay = 86400;
// Days from 1601-01-01 to 1980-01-01.
constexpr uint64_t kDaysTo1980 = 138426;
constexpr uint32_t kFirstYear = 1980;
constexpr uint32_t kLastYear = 2107;
constexpr uint8_t kDosReadOnly = 0x01;

bool IsLeap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1980-01-01 to January 1st of `year`.
uint32_t DaysBefore(uint32_t year) {
  // Leap days are counted through the year before, so 1980 gives 0 and 1981 gives 366.
  uint32_t y = year - 1;
  uint32_t leaps = (y / 4 - 1979 / 4) - (y / 100 - 1979 / 100) + (y / 400 - 1979 / 400);
  return 365 * (year - kFirstYear) + leaps;
}

uint16_t PackDate(uint32_t year, uint32_t month, uint32_t day) {
  return uint16_t((year - kFirstYear) * 512 + month * 32 + day);
}

}  // namespace

DosDateTime ToDosDateTime(uint64_t ntfsTime) {
  uint64_t seconds = ntfsTime / kTicksPerSecond;
  uint64_t days = seconds / kSecondsPerDay;
  // Must come before the subtraction, which would wrap around in unsigned arithmetic.
  if (days < kDaysTo1980) return DosDateTime{PackDate(kFirstYear, 1, 1), 0};
  days -= kDaysTo1980;
  if (days >= DaysBefore(kLastYear + 1)) return DosDateTime{PackDate(kLastYear, 12, 31), uint16_t(23 * 2048 + 59 * 32 + 29)};
  // Dividing by 365 never guesses too low, so the loop only steps back: day 365 guesses 1981, but
  // 366 days precede that year, leaving 1980.
  uint32_t year = kFirstYear + uint32_t(days / 365);
  while (DaysBefore(year) > days) --year;
  days -= DaysBefore(year);
  static const uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint32_t month = 0;
  for (; month < 11; ++month) {
    uint32_t length = kMonthDays[month] + (month == 1 && IsLeap(year) ? 1 : 0);
    if (days < length) break;
    days -= length;
  }
  uint32_t daySeconds = uint32_t(seconds % kSecondsPerDay);
  uint32_t hours = daySeconds / 3600;
  uint32_t minutes = daySeconds / 60 % 60;
  return DosDateTime{PackDate(year, month + 1, uint32_t(days) + 1),
                     uint16_t(hours * 2048 + minutes * 32 + daySeconds % 60 / 2)};
}

uint8_t ToDosAttributes(uint32_t flags) {
  // Flags 10000020h give 31h.
  return uint8_t((flags & 0xFF) | (flags >> 24) | kDosReadOnly);
}

}  // namespace kd
