/*
 * Computes MD5 over data that arrives in pieces of any size. Write passes full 64-byte blocks to
 * Transform, which folds them into the state A to D, and keeps the rest in Buffer for the next
 * call. DigestString pads the message through the same Write, formats the state and resets the
 * object, so one object can hash several messages in turn. Between calls BufCount stays below 64,
 * and BlockCount * 64 + BufCount is the length so far.
 */
#include "check/Hash.h"

#include <bit>
#include <cstring>

namespace kel {
namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void TMD5Stream::Reset() {
  BlockCount = 0;
  BufCount = 0;
  std::memset(Buffer, 0, sizeof Buffer);
  A = 0x67452301;
  B = 0xEFCDAB89;
  C = 0x98BADCFE;
  D = 0x10325476;
}

// Takes all the bytes or, for a count of 0 or less, none. With 60 bytes waiting, a write of 100
// uses 4 to complete the block, transforms one block of 64 directly and keeps 32.
int32_t TMD5Stream::Write(const void* data, int32_t Count) {
  if (Count <= 0) return 0;
  auto* p = static_cast<const uint8_t*>(data);
  size_t left = size_t(Count);
  if (BufCount > 0) {
    size_t take = std::min(left, size_t(64 - BufCount));
    std::memcpy(Buffer + BufCount, p, take);
    BufCount += int32_t(take);
    p += take;
    left -= take;
    // The block is still not full, which means that the input is used up.
    if (BufCount < 64) return Count;
    Transform(Buffer);
    BufCount = 0;
  }
  // Whole blocks straight from the caller's buffer.
  for (; left >= 64; p += 64, left -= 64) Transform(p);
  // Buffer is empty at this point, so the remaining 0 to 63 bytes go to its start.
  std::memcpy(Buffer, p, left);
  BufCount = int32_t(left);
  return Count;
}

// Moves nothing and ignores both arguments: it reports the number of bytes written so far, cut to
// 32 bits.
int32_t TMD5Stream::Seek(int32_t, TSeekOrigin) { return int32_t(uint32_t(uint64_t(BlockCount) * 64 + uint32_t(BufCount))); }

std::string TMD5Stream::DigestString() {
  // The length has to be taken before the padding is written, because Write changes both counters.
  uint64_t bits = (uint64_t(BlockCount) * 64 + uint64_t(BufCount)) * 8;
  // The padding begins with a single 1 bit, the byte 0x80. The size covers the longest case, 64
  // bytes of padding and 8 of length.
  uint8_t pad[72] = {0x80};
  // Fills up to byte 56 of a block, leaving 8 for the length. With 55 bytes waiting one byte of
  // padding is enough; with 56 there is no room left, so 64 are added and the length ends the
  // following block.
  size_t padLength = BufCount < 56 ? size_t(56 - BufCount) : size_t(120 - BufCount);
  // The length in bits, lowest byte first.
  for (int i = 0; i < 8; ++i) pad[padLength + size_t(i)] = uint8_t(bits >> (8 * i));
  // This fills the last block exactly, so Transform has run on everything and Buffer is empty.
  Write(pad, int32_t(padLength + 8));

  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  for (uint32_t word : {A, B, C, D})
    for (int i = 0; i < 4; ++i) {
      // Each word is written lowest byte first, so 0x67452301 would appear as 01234567.
      uint8_t byte = uint8_t(word >> (8 * i));
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  Reset();
  return out;
}

// The compression function of RFC 1321.
void TMD5Stream::Transform(const uint8_t* block) {
  // Counted here, so that blocks from Buffer and blocks straight from the caller are both
  // included.
  ++BlockCount;
  uint32_t x[16];
  // The message words are little-endian. A host of that order can copy them as they are, and the
  // copy also allows a block at any alignment.
  if constexpr (std::endian::native == std::endian::little)
    std::memcpy(x, block, sizeof x);
  else
    for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
  uint32_t a = A, b = B, c = C, d = D;
// One step: w takes in a message word x[k], the constant t and a mix of the other three, is
// rotated by s and added to xx. The calls pass a, b, c, d shifted by one place each time, so no
// values need to be moved between the variables.
#define KEL_MD5_STEP(f, w, xx, y, z, k, s, t) w = xx + Rotl(w + x[k] + t + f(xx, y, z), s)
// Picks the bit of v where u is 1 and that of w where u is 0, without needing the complement of u.
#define KEL_F(u, v, w) ((w) ^ ((u) & ((v) ^ (w))))
// The two terms of G share no bits, so their sum is their union and can be formed in parallel.
#define KEL_G(u, v, w) (((u) & (w)) + ((v) & ~(w)))
#define KEL_H(u, v, w) ((u) ^ (v) ^ (w))
#define KEL_I(u, v, w) ((v) ^ ((u) | ~(w)))
  // The first round takes the words in order, 0 to 15.
  KEL_MD5_STEP(KEL_F, a, b, c, d, 0, 7, 0xd76aa478);
  KEL_MD5_STEP(KEL_F, d, a, b, c, 1, 12, 0xe8c7b756);
  KEL_MD5_STEP(KEL_F, c, d, a, b, 2, 17, 0x242070db);
  KEL_MD5_STEP(KEL_F, b, c, d, a, 3, 22, 0xc1bdceee);
  KEL_MD5_STEP(KEL_F, a, b, c, d, 4, 7, 0xf57c0faf);
  KEL_MD5_STEP(KEL_F, d, a, b, c, 5, 12, 0x4787c62a);
  KEL_MD5_STEP(KEL_F, c, d, a, b, 6, 17, 0xa8304613);
  KEL_MD5_STEP(KEL_F, b, c, d, a, 7, 22, 0xfd469501);
  KEL_MD5_STEP(KEL_F, a, b, c, d, 8, 7, 0x698098d8);
  KEL_MD5_STEP(KEL_F, d, a, b, c, 9, 12, 0x8b44f7af);
  KEL_MD5_STEP(KEL_F, c, d, a, b, 10, 17, 0xffff5bb1);
  KEL_MD5_STEP(KEL_F, b, c, d, a, 11, 22, 0x895cd7be);
  KEL_MD5_STEP(KEL_F, a, b, c, d, 12, 7, 0x6b901122);
  KEL_MD5_STEP(KEL_F, d, a, b, c, 13, 12, 0xfd987193);
  KEL_MD5_STEP(KEL_F, c, d, a, b, 14, 17, 0xa679438e);
  KEL_MD5_STEP(KEL_F, b, c, d, a, 15, 22, 0x49b40821);
  // The second round starts at word 1 and goes on by 5 modulo 16: 1, 6, 11, 0.
  KEL_MD5_STEP(KEL_G, a, b, c, d, 1, 5, 0xf61e2562);
  KEL_MD5_STEP(KEL_G, d, a, b, c, 6, 9, 0xc040b340);
  KEL_MD5_STEP(KEL_G, c, d, a, b, 11, 14, 0x265e5a51);
  KEL_MD5_STEP(KEL_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
  KEL_MD5_STEP(KEL_G, a, b, c, d, 5, 5, 0xd62f105d);
  KEL_MD5_STEP(KEL_G, d, a, b, c, 10, 9, 0x02441453);
  KEL_MD5_STEP(KEL_G, c, d, a, b, 15, 14, 0xd8a1e681);
  KEL_MD5_STEP(KEL_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
  KEL_MD5_STEP(KEL_G, a, b, c, d, 9, 5, 0x21e1cde6);
  KEL_MD5_STEP(KEL_G, d, a, b, c, 14, 9, 0xc33707d6);
  KEL_MD5_STEP(KEL_G, c, d, a, b, 3, 14, 0xf4d50d87);
  KEL_MD5_STEP(KEL_G, b, c, d, a, 8, 20, 0x455a14ed);
  KEL_MD5_STEP(KEL_G, a, b, c, d, 13, 5, 0xa9e3e905);
  KEL_MD5_STEP(KEL_G, d, a, b, c, 2, 9, 0xfcefa3f8);
  KEL_MD5_STEP(KEL_G, c, d, a, b, 7, 14, 0x676f02d9);
  KEL_MD5_STEP(KEL_G, b, c, d, a, 12, 20, 0x8d2a4c8a);
  // The third round starts at word 5 and goes on by 3: 5, 8, 11, 14, 1.
  KEL_MD5_STEP(KEL_H, a, b, c, d, 5, 4, 0xfffa3942);
  KEL_MD5_STEP(KEL_H, d, a, b, c, 8, 11, 0x8771f681);
  KEL_MD5_STEP(KEL_H, c, d, a, b, 11, 16, 0x6d9d6122);
  KEL_MD5_STEP(KEL_H, b, c, d, a, 14, 23, 0xfde5380c);
  KEL_MD5_STEP(KEL_H, a, b, c, d, 1, 4, 0xa4beea44);
  KEL_MD5_STEP(KEL_H, d, a, b, c, 4, 11, 0x4bdecfa9);
  KEL_MD5_STEP(KEL_H, c, d, a, b, 7, 16, 0xf6bb4b60);
  KEL_MD5_STEP(KEL_H, b, c, d, a, 10, 23, 0xbebfbc70);
  KEL_MD5_STEP(KEL_H, a, b, c, d, 13, 4, 0x289b7ec6);
  KEL_MD5_STEP(KEL_H, d, a, b, c, 0, 11, 0xeaa127fa);
  KEL_MD5_STEP(KEL_H, c, d, a, b, 3, 16, 0xd4ef3085);
  KEL_MD5_STEP(KEL_H, b, c, d, a, 6, 23, 0x04881d05);
  KEL_MD5_STEP(KEL_H, a, b, c, d, 9, 4, 0xd9d4d039);
  KEL_MD5_STEP(KEL_H, d, a, b, c, 12, 11, 0xe6db99e5);
  KEL_MD5_STEP(KEL_H, c, d, a, b, 15, 16, 0x1fa27cf8);
  KEL_MD5_STEP(KEL_H, b, c, d, a, 2, 23, 0xc4ac5665);
  // The fourth round starts at word 0 and goes on by 7: 0, 7, 14, 5.
  KEL_MD5_STEP(KEL_I, a, b, c, d, 0, 6, 0xf4292244);
  KEL_MD5_STEP(KEL_I, d, a, b, c, 7, 10, 0x432aff97);
  KEL_MD5_STEP(KEL_I, c, d, a, b, 14, 15, 0xab9423a7);
  KEL_MD5_STEP(KEL_I, b, c, d, a, 5, 21, 0xfc93a039);
  KEL_MD5_STEP(KEL_I, a, b, c, d, 12, 6, 0x655b59c3);
  KEL_MD5_STEP(KEL_I, d, a, b, c, 3, 10, 0x8f0ccc92);
  KEL_MD5_STEP(KEL_I, c, d, a, b, 10, 15, 0xffeff47d);
  KEL_MD5_STEP(KEL_I, b, c, d, a, 1, 21, 0x85845dd1);
  KEL_MD5_STEP(KEL_I, a, b, c, d, 8, 6, 0x6fa87e4f);
  KEL_MD5_STEP(KEL_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  KEL_MD5_STEP(KEL_I, c, d, a, b, 6, 15, 0xa3014314);
  KEL_MD5_STEP(KEL_I, b, c, d, a, 13, 21, 0x4e0811a1);
  KEL_MD5_STEP(KEL_I, a, b, c, d, 4, 6, 0xf7537e82);
  KEL_MD5_STEP(KEL_I, d, a, b, c, 11, 10, 0xbd3af235);
  KEL_MD5_STEP(KEL_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  KEL_MD5_STEP(KEL_I, b, c, d, a, 9, 21, 0xeb86d391);
#undef KEL_MD5_STEP
#undef KEL_F
#undef KEL_G
#undef KEL_H
#undef KEL_I
  // The result is added to the state from before the block, modulo 2^32, which chains each block
  // to those before it.
  A += a;
  B += b;
  C += c;
  D += d;
}

}  // namespace kel
