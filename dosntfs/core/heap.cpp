#include "heap.h"

#include "results.h"

namespace kd {

// Not hidden in this file: a memory image of the program is read for it.
HeapStats gHeapStats;

namespace {

// Arena layout: a chain of spans, each starting with a SpanHeader. A used
// span's payload starts with a guard word and the requested size, and the
// caller's bytes are followed by a second guard word.
struct SpanHeader {
  uint32_t bytes;  // whole span, header included
  uint32_t used;
};
struct BlockHead {
  uint16_t guard;
  uint16_t pad;
  uint32_t size;
};

constexpr uint32_t kAlign = 8;
constexpr uint32_t kOverhead = sizeof(SpanHeader) + sizeof(BlockHead) + kAlign;
constexpr uint32_t kMinSplit = sizeof(SpanHeader) + 16;

alignas(8) uint8_t gArena[kHeapBytes];

SpanHeader* SpanAt(uint32_t offset) { return reinterpret_cast<SpanHeader*>(gArena + offset); }

// A span header overwritten by a stray write would send the walks astray.
bool SpanSane(uint32_t at) {
  const SpanHeader* s = SpanAt(at);
  bool sane = s->bytes >= sizeof(SpanHeader) && s->bytes <= kHeapBytes - at && s->used <= 1;
  if (!sane) gHeapStats.damaged = true;
  return sane;
}

bool MergeFreeSpans() {
  for (uint32_t at = 0; at < kHeapBytes; at += SpanAt(at)->bytes) {
    if (!SpanSane(at)) return false;
    SpanHeader* s = SpanAt(at);
    while (!s->used && at + s->bytes < kHeapBytes && SpanSane(at + s->bytes) &&
           !SpanAt(at + s->bytes)->used)
      s->bytes += SpanAt(at + s->bytes)->bytes;
  }
  return !gHeapStats.damaged;
}

uint8_t* TrailerOf(BlockHead* head) { return reinterpret_cast<uint8_t*>(head + 1) + head->size; }

}  // namespace

void HeapReset() {
  SpanHeader* first = SpanAt(0);
  first->bytes = kHeapBytes;
  first->used = 0;
  gHeapStats = HeapStats{0, 0, false};
}

void* HeapAlloc(uint32_t size) {
  if (gHeapStats.damaged || size > kHeapBytes) return nullptr;
  if (SpanAt(0)->bytes == 0) HeapReset();
  uint32_t need = (size + kOverhead + kAlign - 1) & ~(kAlign - 1);
  if (!MergeFreeSpans()) return nullptr;
  for (uint32_t at = 0; at < kHeapBytes; at += SpanAt(at)->bytes) {
    SpanHeader* s = SpanAt(at);
    if (s->used || s->bytes < need) continue;
    if (s->bytes - need >= kMinSplit) {
      SpanHeader* rest = SpanAt(at + need);
      rest->bytes = s->bytes - need;
      rest->used = 0;
      s->bytes = need;
    }
    s->used = 1;
    gHeapStats.inUse += s->bytes;
    if (gHeapStats.inUse > gHeapStats.peak) gHeapStats.peak = gHeapStats.inUse;
    BlockHead* head = reinterpret_cast<BlockHead*>(s + 1);
    head->guard = HeapGuard;
    head->pad = 0;
    head->size = size;
    Put16(TrailerOf(head), HeapGuard);
    return head + 1;
  }
  return nullptr;
}

void* HeapAllocZero(uint32_t size) {
  void* p = HeapAlloc(size);
  if (p) FillBytes(p, 0, size);
  return p;
}

int HeapFree(void* block) {
  if (!block) return kOk;
  uint8_t* p = static_cast<uint8_t*>(block);
  if (p < gArena + sizeof(SpanHeader) + sizeof(BlockHead) || p >= gArena + kHeapBytes) {
    gHeapStats.damaged = true;
    return kOutOfMemory;
  }
  BlockHead* head = reinterpret_cast<BlockHead*>(p) - 1;
  SpanHeader* s = reinterpret_cast<SpanHeader*>(head) - 1;
  bool intact = head->guard == HeapGuard && s->used == 1 &&
                head->size + kOverhead <= s->bytes && Le16(TrailerOf(head)) == HeapGuard;
  if (!intact) {
    gHeapStats.damaged = true;
    return kOutOfMemory;
  }
  head->guard = 0;
  s->used = 0;
  gHeapStats.inUse -= s->bytes;
  return kOk;
}

const HeapStats& GetHeapStats() { return gHeapStats; }

}  // namespace kd
