// Far memory: DOS's tables and the callers' buffers lie in other segments.
// The compiled code addresses only its own data segment (DS = ES = SS), so
// every access elsewhere goes through these helpers, which borrow FS.
#ifndef KARVODOS_DOS_FAR_H
#define KARVODOS_DOS_FAR_H

#include "core/base.h"

namespace kd {

struct FarPointer {
  uint16_t offset;
  uint16_t segment;
};

inline bool IsNull(FarPointer p) { return p.offset == 0 && p.segment == 0; }
inline FarPointer FarAt(FarPointer p, uint16_t delta) {
  return FarPointer{uint16_t(p.offset + delta), p.segment};
}

inline uint8_t FarRead8(FarPointer p) {
  uint8_t v;
  asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%k2), %0" : "=q"(v) : "r"(p.segment), "r"(uint32_t(p.offset)));
  return v;
}
inline uint16_t FarRead16(FarPointer p) {
  uint16_t v;
  asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%k2), %0" : "=r"(v) : "r"(p.segment), "r"(uint32_t(p.offset)));
  return v;
}
inline void FarWrite8(FarPointer p, uint8_t v) {
  asm volatile("movw %w0, %%fs\n\tmovb %b2, %%fs:(%k1)" : : "r"(p.segment), "r"(uint32_t(p.offset)), "q"(v)
               : "memory");
}
inline void FarWrite16(FarPointer p, uint16_t v) {
  asm volatile("movw %w0, %%fs\n\tmovw %w2, %%fs:(%k1)" : : "r"(p.segment), "r"(uint32_t(p.offset)), "r"(v)
               : "memory");
}
inline FarPointer FarReadPointer(FarPointer p) { return FarPointer{FarRead16(p), FarRead16(FarAt(p, 2))}; }
inline void FarWritePointer(FarPointer p, FarPointer v) {
  FarWrite16(p, v.offset);
  FarWrite16(FarAt(p, 2), v.segment);
}

// Copies between the data segment and a far area; n at most 65535.
void FarToNear(void* near, FarPointer from, uint16_t n);
void NearToFar(FarPointer to, const void* near, uint16_t n);

// The segment the driver's data lives in, and a far pointer into it.
uint16_t DataSegment();
inline FarPointer FarOf(const void* near) {
  return FarPointer{uint16_t(reinterpret_cast<uintptr_t>(near)), DataSegment()};
}
inline uint32_t LinearAddress(FarPointer p) { return (uint32_t(p.segment) << 4) + p.offset; }

}  // namespace kd

#endif
