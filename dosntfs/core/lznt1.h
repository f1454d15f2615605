// LZNT1 decompression of one chunk, the unit NTFS compresses in.
#ifndef KARVODOS_CORE_LZNT1_H
#define KARVODOS_CORE_LZNT1_H

#include "base.h"

namespace kd {

constexpr uint32_t kLznt1ChunkBytes = 4096;

// Compressed input, byte by byte. `refill` makes more bytes available
// (0 on success); null means the input ends at `end`.
struct ByteStream {
  const uint8_t* cur;
  const uint8_t* end;
  int (*refill)(ByteStream* stream);
  void* context;
};

// The next byte, or -1 when the input is exhausted or cannot be refilled.
inline int NextByte(ByteStream* s) {
  if (s->cur == s->end && (!s->refill || s->refill(s) != 0 || s->cur == s->end)) return -1;
  return *s->cur++;
}

enum ChunkResult : int {
  kChunkDone = 0,
  kChunkEndOfStream = 1,  // a zero header: no more chunks in this unit
  kChunkDamaged = 2,      // copy before the chunk start, past its output, or input short
};

// Decompresses the chunk at the stream's position into `out` (4096 bytes);
// bytes the chunk does not produce are zero. `skip` only steps over it.
ChunkResult DecompressChunk(ByteStream* in, uint8_t* out, bool skip);

}  // namespace kd

#endif
