/*
 * Plain byte loops stand in for the C library's memory and string calls, beside a checked base-2
 * logarithm.
 */
#include "base.h"

namespace kd {

void CopyBytes(void* dst, const void* src, uint32_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  while (n--) *d++ = *s++;
}

void FillBytes(void* dst, uint8_t value, uint32_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  while (n--) *d++ = value;
}

bool SameBytes(const void* a, const void* b, uint32_t n) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (uint32_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

uint32_t TextLength(const char* s) {
  uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

int Log2Exact(uint32_t v) {
  // A power of two has one bit set: 8 & 7 is 0, giving 3, while 12 & 11 is 8, giving -1. Zero
  // would pass that test and then loop forever below.
  if (v == 0 || (v & (v - 1)) != 0) return -1;
  int bit = 0;
  while ((v >> bit) != 1) ++bit;
  return bit;
}

}  // namespace kd
