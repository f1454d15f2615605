// The guarded near heap: every dynamic structure of the driver comes from a
// fixed arena inside the data segment. Each block carries guard words before
// and after it, so damage is noticed at free time instead of spreading.
#ifndef KARVODOS_CORE_HEAP_H
#define KARVODOS_CORE_HEAP_H

#include "base.h"

namespace kd {

#ifndef KARVODOS_HEAP_BYTES
#define KARVODOS_HEAP_BYTES 22528
#endif
constexpr uint32_t kHeapBytes = KARVODOS_HEAP_BYTES;
constexpr uint16_t HeapGuard = 0x4B56;

struct HeapStats {
  uint32_t inUse;   // bytes taken now, block overhead included
  uint32_t peak;
  bool damaged;     // a guard word was found overwritten
};

void HeapReset();
// Null when the arena is exhausted or has been found damaged; callers fail
// their request with kOutOfMemory rather than stopping the machine.
void* HeapAlloc(uint32_t size);
void* HeapAllocZero(uint32_t size);
// kOk, or kOutOfMemory when the block's guards are damaged (the block is
// then kept out of use for good).
int HeapFree(void* block);
const HeapStats& GetHeapStats();
extern HeapStats gHeapStats;

}  // namespace kd

#endif
