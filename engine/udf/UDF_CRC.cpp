#include "udf/UDF_CRC.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kel {
namespace {

constexpr uint16_t kPolynomial = 0x1021;

// Slicing by eight: kTables[k][b] is the CRC of byte b followed by k zero bytes, so eight bytes
// cost eight look-ups and no dependency chain through every byte.
using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t v = uint16_t(i << 8);
    for (int bit = 0; bit < 8; ++bit) v = uint16_t((v & 0x8000) ? (v << 1) ^ kPolynomial : v << 1);
    t[0][size_t(i)] = v;
  }
  for (size_t k = 1; k < 8; ++k)
    for (size_t i = 0; i < 256; ++i) t[k][i] = uint16_t((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
  return t;
}

constexpr Tables kTables = MakeTables();

uint16_t Update(uint16_t crc, const uint8_t* data, size_t length) {
  for (; length >= 8; data += 8, length -= 8) {
    crc = uint16_t(kTables[7][uint8_t((crc >> 8) ^ data[0])] ^ kTables[6][uint8_t(crc ^ data[1])] ^
                   kTables[5][data[2]] ^ kTables[4][data[3]] ^ kTables[3][data[4]] ^ kTables[2][data[5]] ^
                   kTables[1][data[6]] ^ kTables[0][data[7]]);
  }
  for (; length > 0; ++data, --length) crc = uint16_t((crc << 8) ^ kTables[0][uint8_t((crc >> 8) ^ *data)]);
  return crc;
}

// Running the CRC over n zero bytes is linear in the CRC. For n = 2^p it is kept as two byte
// tables (the images of the low and of the high byte), so a zero tail of any length costs one
// pair of look-ups per set bit of its length. Descriptors are mostly zero-filled blocks.
constexpr int kPowers = 16;
struct ZeroShift {
  std::array<uint16_t, 256> low, high;
  constexpr uint16_t Apply(uint16_t crc) const { return uint16_t(low[crc & 0xFF] ^ high[crc >> 8]); }
};
using ZeroShifts = std::array<ZeroShift, kPowers>;

constexpr ZeroShifts MakeZeroShifts() {
  ZeroShifts z{};
  for (int p = 0; p < kPowers; ++p)
    for (size_t i = 0; i < 256; ++i) {
      // One zero byte, or twice the previous power.
      auto shift = [&](uint16_t crc) {
        return p == 0 ? uint16_t((crc << 8) ^ kTables[0][crc >> 8]) : z[size_t(p - 1)].Apply(z[size_t(p - 1)].Apply(crc));
      };
      z[size_t(p)].low[i] = shift(uint16_t(i));
      z[size_t(p)].high[i] = shift(uint16_t(i << 8));
    }
  return z;
}

constexpr ZeroShifts kZeroShifts = MakeZeroShifts();

uint16_t OverZeros(uint16_t crc, size_t n) {
  constexpr size_t kLargest = size_t(1) << (kPowers - 1);
  for (; n >= 2 * kLargest; n -= kLargest) crc = kZeroShifts[kPowers - 1].Apply(crc);
  for (int p = 0; n > 0; ++p, n >>= 1)
    if (n & 1) crc = kZeroShifts[size_t(p)].Apply(crc);
  return crc;
}

// Bytes up to the last non-zero one.
size_t UsedLength(const uint8_t* data, size_t length) {
  uint64_t word;
  while (length >= sizeof word) {
    std::memcpy(&word, data + length - sizeof word, sizeof word);
    if (word != 0) break;
    length -= sizeof word;
  }
  while (length > 0 && data[length - 1] == 0) --length;
  return length;
}

}  // namespace

uint16_t UdfCrc(const uint8_t* data, size_t length) { return UdfCrc(data, length, length); }

uint16_t UdfCrc(const uint8_t* data, size_t length, size_t written) {
  size_t used = UsedLength(data, std::min(written, length));
  return OverZeros(Update(0, data, used), length - used);
}

}  // namespace kel
