// Times, time zones and the clock from the system.
#include "platform/win32/Win32.h"

namespace kel::platform {
namespace {

using win32::FromSystem;
using win32::ToSystem;

// One N for both arrays lets only buffers of equal length compile; the last unit is overwritten
// with 0, so a name filling the array loses its final character but stays terminated.
template <size_t N>
void CopyZoneName(const wchar_t (&from)[N], char16_t (&to)[N]) {
  std::copy_n(from, N, to);
  to[N - 1] = 0;
}

class RealClock final : public Clock {
 public:
  // The count wraps after about 49.7 days, so intervals need unsigned subtraction: 0x00000010 -
  // 0xFFFFFFF0 gives 32 ms.
  uint32_t TickCount() override { return ::GetTickCount(); }
  // Without the leading :: the name would find this member and recurse.
  void Sleep(uint32_t ms) override { ::Sleep(ms); }
};

}  // namespace

FILETIME GetSystemTimeAsFileTime() {
  ::FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  return FromSystem(ft);
}

// The result starts zeroed because the system call's success is not checked.
SYSTEMTIME FileTimeToSystemTime(FILETIME ft) {
  ::FILETIME in = ToSystem(ft);
  ::SYSTEMTIME st{};
  ::FileTimeToSystemTime(&in, &st);
  return FromSystem(st);
}

FILETIME SystemTimeToFileTime(const SYSTEMTIME& st) {
  ::SYSTEMTIME in = ToSystem(st);
  ::FILETIME ft{};
  ::SystemTimeToFileTime(&in, &ft);
  return FromSystem(ft);
}

FILETIME FileTimeToLocalFileTime(FILETIME ft) {
  ::FILETIME in = ToSystem(ft);
  ::FILETIME local{};
  ::FileTimeToLocalFileTime(&in, &local);
  return FromSystem(local);
}

SYSTEMTIME GetLocalTime() {
  ::SYSTEMTIME st;
  ::GetLocalTime(&st);
  return FromSystem(st);
}

TimeZoneState GetTimeZoneInformation(TIME_ZONE_INFORMATION& tzi) {
  ::TIME_ZONE_INFORMATION w{};
  DWORD state = ::GetTimeZoneInformation(&w);
  tzi = TIME_ZONE_INFORMATION{};
  tzi.Bias = w.Bias;
  CopyZoneName(w.StandardName, tzi.StandardName);
  tzi.StandardDate = FromSystem(w.StandardDate);
  tzi.StandardBias = w.StandardBias;
  CopyZoneName(w.DaylightName, tzi.DaylightName);
  tzi.DaylightDate = FromSystem(w.DaylightDate);
  tzi.DaylightBias = w.DaylightBias;
  // Unknown covers both a zone without daylight saving and a failed call.
  return state == TIME_ZONE_ID_DAYLIGHT   ? TimeZoneState::Daylight
         : state == TIME_ZONE_ID_STANDARD ? TimeZoneState::Standard
                                          : TimeZoneState::Unknown;
}

// Ticks become seconds only through QueryPerformanceFrequency: 5,000,000 ticks at 10,000,000 per
// second are 0.5 s.
uint64_t QueryPerformanceCounter() {
  LARGE_INTEGER v;
  ::QueryPerformanceCounter(&v);
  return uint64_t(v.QuadPart);
}

uint64_t QueryPerformanceFrequency() {
  LARGE_INTEGER v;
  ::QueryPerformanceFrequency(&v);
  return uint64_t(v.QuadPart);
}

Clock& SystemClock() {
  // Built on the first call, then shared by every caller.
  static RealClock clock;
  return clock;
}

}  // namespace kel::platform
