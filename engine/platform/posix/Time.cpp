// Times, time zones and the clock on POSIX.
#include "platform/Platform.h"

#include <ctime>
#include <sys/time.h>
#include <time.h>

namespace kel::platform {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ULL;

uint64_t ToU64(FILETIME ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
FILETIME FromU64(uint64_t v) { return {uint32_t(v), uint32_t(v >> 32)}; }

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end: January and February belong to
  // the year before. 1970-01-01 becomes day 306 of 1969, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes the leap days out before dividing by 365: day 135080 of the era gives (135080 - 92 + 3)
  // / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

class RealClock final : public Clock {
 public:
  uint32_t TickCount() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Wraps to 0 after about 49.7 days, so take differences in unsigned 32-bit arithmetic.
    return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
  }
  void Sleep(uint32_t ms) override {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // A signal ends nanosleep early and leaves the remaining time in ts, so the loop sleeps only
    // the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
};

}  // namespace

FILETIME GetSystemTimeAsFileTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromU64(uint64_t(ts.tv_sec) * 10000000ULL + uint64_t(ts.tv_nsec) / 100 + kEpochDelta);
}

SYSTEMTIME FileTimeToSystemTime(FILETIME ft) {
  uint64_t v = ToU64(ft);
  int64_t secs = int64_t(v / 10000000ULL) - int64_t(kEpochDelta / 10000000ULL);
  // Rounds down for times before 1970, which keeps rem within 0 to 86399: -1 second gives day -1
  // and 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  SYSTEMTIME st;
  st.wYear = uint16_t(y);
  st.wMonth = uint16_t(m);
  st.wDay = uint16_t(d);
  // The remainder may be as low as -6; adding 11 makes it positive and puts day 0 on 4, with
  // Sunday as 0.
  st.wDayOfWeek = uint16_t(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st.wHour = uint16_t(rem / 3600);
  st.wMinute = uint16_t(rem / 60 % 60);
  st.wSecond = uint16_t(rem % 60);
  st.wMilliseconds = uint16_t(v / 10000 % 1000);
  return st;
}

// wDayOfWeek is ignored and the fields are not range-checked: hour 24 runs into the next day.
// Results before 1601 become 0.
FILETIME SystemTimeToFileTime(const SYSTEMTIME& st) {
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  int64_t secs = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  int64_t v = secs * 10000000LL + int64_t(kEpochDelta) + st.wMilliseconds * 10000LL;
  return FromU64(v < 0 ? 0 : uint64_t(v));
}

FILETIME FileTimeToLocalFileTime(FILETIME ft) {
  TIME_ZONE_INFORMATION tzi;
  TimeZoneState state = GetTimeZoneInformation(tzi);
  // The bias is in minutes and is what local time lacks to UTC, hence the subtraction below. It is
  // the one in force now, whatever date `ft` holds.
  int64_t bias = tzi.Bias + (state == TimeZoneState::Daylight ? tzi.DaylightBias : tzi.StandardBias);
  int64_t v = int64_t(ToU64(ft)) - bias * 60 * 10000000LL;
  return FromU64(v < 0 ? 0 : uint64_t(v));
}

SYSTEMTIME GetLocalTime() { return FileTimeToSystemTime(FileTimeToLocalFileTime(GetSystemTimeAsFileTime())); }

TimeZoneState GetTimeZoneInformation(TIME_ZONE_INFORMATION& tzi) {
  tzi = TIME_ZONE_INFORMATION{};
  // localtime_r need not set `timezone` and `daylight`, which are read below.
  tzset();
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  // `timezone` is the standard offset (seconds west); daylight time moves the clock by the
  // difference to the offset in force.
  tzi.Bias = int32_t(::timezone / 60);
  // tm_gmtoff counts seconds east, the bias minutes west. With 7200 in force and a standard offset
  // of one hour east, this is -120, Bias is -60 and DaylightBias -60.
  int32_t inForce = int32_t(-local.tm_gmtoff / 60);
  if (local.tm_isdst > 0) {
    tzi.DaylightBias = inForce - tzi.Bias;
    return TimeZoneState::Daylight;
  }
  tzi.Bias = inForce;
  tzi.DaylightBias = ::daylight ? -60 : 0;
  return ::daylight ? TimeZoneState::Standard : TimeZoneState::Unknown;
}

// Nanoseconds from an arbitrary start, matching the frequency below; only differences mean
// anything.
uint64_t QueryPerformanceCounter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

uint64_t QueryPerformanceFrequency() { return 1000000000ULL; }

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace kel::platform
