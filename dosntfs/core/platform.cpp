/*
 * Holds the machine callbacks the core calls through, and builds each message in a local buffer
 * that goes to writeText in one call.
 */
#include "platform.h"

#include <stdarg.h>

namespace kd {

Platform gPlatform;

namespace {

// Formats one unsigned number into `out` (at least 11 bytes).
void FormatNumber(char* out, uint32_t value, uint32_t base) {
  char digits[11];
  int n = 0;
  // Digits come out lowest first and are copied back reversed: 31 in base 16 gives F, then 1, and
  // ends as 1F. The body runs once even for 0.
  do {
    uint32_t d = value % base;
    digits[n++] = char(d < 10 ? '0' + d : 'A' + d - 10);
    value /= base;
  } while (value);
  while (n) *out++ = digits[--n];
  *out = 0;
}

}  // namespace

void Print(const char* format, ...) {
  if (!gPlatform.writeText) return;
  char line[160];
  uint32_t used = 0;
  va_list args;
  va_start(args, format);
  // Text past 159 characters is dropped, leaving room for the closing zero.
  for (const char* f = format; *f && used < sizeof line - 1; ++f) {
    char number[11];
    const char* piece = number;
    if (*f != '%' || !f[1]) {
      number[0] = *f;
      number[1] = 0;
    } else {
      ++f;
      if (*f == 's') piece = va_arg(args, const char*);
      else if (*f == 'X') FormatNumber(number, va_arg(args, unsigned), 16);
      else if (*f == 'u') FormatNumber(number, va_arg(args, unsigned), 10);
      else { number[0] = *f; number[1] = 0; }
    }
    while (*piece && used < sizeof line - 1) line[used++] = *piece++;
  }
  va_end(args);
  line[used] = 0;
  gPlatform.writeText(line);
}

}  // namespace kd
