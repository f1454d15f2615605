#include "udf/UDFTime.h"

#include <algorithm>

namespace kel {

ecma167::Timestamp MakeUdfTimestamp(const SYSTEMTIME& time, int32_t offsetMinutes) {
  ecma167::Timestamp t{};
  // The offset is a 12-bit two's complement number of minutes, at most a day either way.
  t.typeAndTimezone.Set(uint16_t(0x1000 | (std::clamp(offsetMinutes, -1440, 1440) & 0x0FFF)));
  t.year.Set(int16_t(time.wYear));
  t.month = uint8_t(time.wMonth);
  t.day = uint8_t(time.wDay);
  t.hour = uint8_t(time.wHour);
  t.minute = uint8_t(time.wMinute);
  t.second = uint8_t(time.wSecond);
  return t;
}

}  // namespace kel
