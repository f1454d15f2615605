// What the compiler expects of a C library and of libgcc, for a program
// that has neither: block memory functions and 64-bit division, built from
// 32-bit instructions a 386 has.
#include "dos/far.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
  kd::CopyBytes(dst, src, uint32_t(n));
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  if (d < s) return memcpy(dst, src, n);
  while (n--) d[n] = s[n];
  return dst;
}

void* memset(void* dst, int value, size_t n) {
  kd::FillBytes(dst, uint8_t(value), uint32_t(n));
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

// Unsigned 64-bit division by shift and subtract; one 32-bit divide when
// both operands fit.
uint64_t __udivmoddi4(uint64_t n, uint64_t d, uint64_t* remainder) {
  uint64_t q = 0;
  if ((n >> 32) == 0 && (d >> 32) == 0 && d != 0) {
    q = uint32_t(n) / uint32_t(d);
    if (remainder) *remainder = uint32_t(n) % uint32_t(d);
    return q;
  }
  if (d == 0) {  // as the hardware would: no answer makes sense
    if (remainder) *remainder = n;
    return ~0ull;
  }
  int shift = 0;
  while (!(d >> 63) && (d << 1) <= n) {
    d <<= 1;
    ++shift;
  }
  for (; shift >= 0; --shift, d >>= 1) {
    q <<= 1;
    if (n >= d) {
      n -= d;
      q |= 1;
    }
  }
  if (remainder) *remainder = n;
  return q;
}

uint64_t __udivdi3(uint64_t n, uint64_t d) { return __udivmoddi4(n, d, nullptr); }

uint64_t __umoddi3(uint64_t n, uint64_t d) {
  uint64_t r;
  __udivmoddi4(n, d, &r);
  return r;
}

int64_t __divdi3(int64_t n, int64_t d) {
  bool negative = (n < 0) != (d < 0);
  uint64_t q = __udivmoddi4(n < 0 ? -uint64_t(n) : uint64_t(n), d < 0 ? -uint64_t(d) : uint64_t(d), nullptr);
  return negative ? -int64_t(q) : int64_t(q);
}

int64_t __moddi3(int64_t n, int64_t d) {
  uint64_t r;
  __udivmoddi4(n < 0 ? -uint64_t(n) : uint64_t(n), d < 0 ? -uint64_t(d) : uint64_t(d), &r);
  return n < 0 ? -int64_t(r) : int64_t(r);
}

}  // extern "C"

namespace kd {

uint16_t DataSegment() {
  uint16_t ds;
  asm("movw %%ds, %0" : "=r"(ds));
  return ds;
}

void FarToNear(void* near, FarPointer from, uint16_t n) {
  uint32_t d = uint32_t(reinterpret_cast<uintptr_t>(near)), s = from.offset, c = n;
  asm volatile("pushw %%ds\n\tmovw %w3, %%ds\n\tcld\n\trep movsb\n\tpopw %%ds"
               : "+D"(d), "+S"(s), "+c"(c) : "r"(from.segment) : "memory");
}

void NearToFar(FarPointer to, const void* near, uint16_t n) {
  uint32_t d = to.offset, s = uint32_t(reinterpret_cast<uintptr_t>(near)), c = n;
  asm volatile("pushw %%es\n\tmovw %w3, %%es\n\tcld\n\trep movsb\n\tpopw %%es"
               : "+D"(d), "+S"(s), "+c"(c) : "r"(to.segment) : "memory");
}

}  // namespace kd
