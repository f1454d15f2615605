// Freestanding basics shared by every core module: fixed-width integers,
// byte helpers and little-endian field access. The core is also compiled for
// real mode without a C library, so nothing here may call one.
#ifndef KARVODOS_CORE_BASE_H
#define KARVODOS_CORE_BASE_H

#include <stddef.h>
#include <stdint.h>

namespace kd {

// A cluster, record or VCN number that does not exist (unmapped, none loaded).
constexpr uint64_t kNone = ~0ull;

void CopyBytes(void* dst, const void* src, uint32_t n);
void FillBytes(void* dst, uint8_t value, uint32_t n);
bool SameBytes(const void* a, const void* b, uint32_t n);
uint32_t TextLength(const char* s);

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | (uint64_t(Le32(p + 4)) << 32); }
inline void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void Put32(uint8_t* p, uint32_t v) { Put16(p, uint16_t(v)); Put16(p + 2, uint16_t(v >> 16)); }

// True when [offset, offset + length) lies inside a buffer of `size` bytes.
inline bool Fits(uint32_t offset, uint32_t length, uint32_t size) {
  return offset <= size && length <= size - offset;
}

// The bit position of a power of two, or -1 for anything else.
int Log2Exact(uint32_t v);

}  // namespace kd

#endif
