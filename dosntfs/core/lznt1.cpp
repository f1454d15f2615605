/*
 * Expands one compressed chunk into a full 4096-byte block, taking input a byte at a time so that
 * a chunk may straddle refills of the stream. The two-byte header decides the path: stored and
 * skipped chunks go through a plain copy loop, compressed ones through the token decoder.
 * Successive calls on one stream step from chunk to chunk, but after a damaged result the position
 * need not be at a chunk boundary.
 */
#include "lznt1.h"

namespace kd {

namespace {

constexpr uint16_t kChunkCompressed = 0x8000;
constexpr uint16_t kChunkLengthMask = 0x0FFF;

int ReadWord(ByteStream* in) {
  int lo = NextByte(in);
  int hi = lo < 0 ? -1 : NextByte(in);
  return hi < 0 ? -1 : lo | (hi << 8);
}

// Back-references split 16 bits into offset and length; the offset part
// grows with the position in the chunk, from 4 bits up to 12.
bool CopyBack(uint8_t* out, uint32_t* pos, uint16_t token) {
  // Needs *pos of at least 1, which Expand ensures, or the subtraction would wrap. Positions 1 to
  // 16 leave 12 length bits; position 17 gives p = 16 and one shift, so 11.
  uint32_t lengthBits = 12;
  for (uint32_t p = *pos - 1; p >= 0x10; p >>= 1) --lengthBits;
  uint32_t offset = (token >> lengthBits) + 1;
  uint32_t length = (token & ((1u << lengthBits) - 1)) + 3;
  if (offset > *pos || length > kLznt1ChunkBytes - *pos) return false;
  // Copies forward byte by byte because source and target may overlap: offset 1 with length 5
  // repeats the last byte five times.
  for (uint32_t i = 0; i < length; ++i, ++*pos) out[*pos] = out[*pos - offset];
  return true;
}

ChunkResult Expand(ByteStream* in, uint32_t inputBytes, uint8_t* out) {
  uint32_t pos = 0;
  while (inputBytes) {
    int flags = NextByte(in);
    if (flags < 0) return kChunkDamaged;
    --inputBytes;
    // The input may end inside a group of eight, so leftover flag bits are ignored.
    for (int bit = 0; bit < 8 && inputBytes; ++bit, flags >>= 1) {
      if (!(flags & 1)) {
        int literal = NextByte(in);
        if (literal < 0 || pos >= kLznt1ChunkBytes) return kChunkDamaged;
        out[pos++] = uint8_t(literal);
        --inputBytes;
        continue;
      }
      int token = inputBytes >= 2 ? ReadWord(in) : -1;
      if (token < 0 || pos == 0 || !CopyBack(out, &pos, uint16_t(token))) return kChunkDamaged;
      inputBytes -= 2;
    }
  }
  FillBytes(out + pos, 0, kLznt1ChunkBytes - pos);
  return kChunkDone;
}

ChunkResult Store(ByteStream* in, uint32_t inputBytes, uint8_t* out, bool skip) {
  if (inputBytes > kLznt1ChunkBytes) return kChunkDamaged;
  for (uint32_t i = 0; i < inputBytes; ++i) {
    int b = NextByte(in);
    if (b < 0) return kChunkDamaged;
    if (!skip) out[i] = uint8_t(b);
  }
  if (!skip) FillBytes(out + inputBytes, 0, kLznt1ChunkBytes - inputBytes);
  return kChunkDone;
}

}  // namespace

ChunkResult DecompressChunk(ByteStream* in, uint8_t* out, bool skip) {
  int header = ReadWord(in);
  if (header <= 0) return header == 0 ? kChunkEndOfStream : kChunkDamaged;
  // The field holds the payload size less one: header B003h means 4 bytes follow.
  uint32_t inputBytes = (uint32_t(header) & kChunkLengthMask) + 1;
  // Skipping needs just the payload length, so a compressed chunk can be stepped over without
  // decoding.
  if (skip || !(header & kChunkCompressed)) return Store(in, inputBytes, out, skip);
  return Expand(in, inputBytes, out);
}

}  // namespace kd
