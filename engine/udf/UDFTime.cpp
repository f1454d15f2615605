/*
 * Copies calendar fields into a time stamp; fractions of a second stay zero.
 */
#include "udf/UDFTime.h"

namespace kel {

ecma167::Timestamp MakeUdfTimestamp(const SYSTEMTIME& utc) {
  ecma167::Timestamp t{};
  // Type 1 is in the top four bits, offset 0 below.
  t.typeAndTimezone.Set(0x1000);
  t.year.Set(int16_t(utc.wYear));
  t.month = uint8_t(utc.wMonth);
  t.day = uint8_t(utc.wDay);
  t.hour = uint8_t(utc.wHour);
  t.minute = uint8_t(utc.wMinute);
  t.second = uint8_t(utc.wSecond);
  return t;
}

}  // namespace kel
