#include "udf/UDF_CRC.h"

#include <array>
#include <cstring>
#include <vector>

namespace kel {
namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t v = uint16_t(i << 8);
    for (int bit = 0; bit < 8; ++bit) v = uint16_t((v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1);
    table[size_t(i)] = v;
  }
  return table;
}

constexpr auto kTable = MakeTable();

uint16_t Update(uint16_t crc, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) crc = uint16_t((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

// Running the CRC over n zero bytes is linear in the CRC: it is fixed by where each of the 16
// bits ends up. Descriptors are mostly zero-filled blocks, so their tails cost 16 steps, not n.
uint16_t OverZeros(uint16_t crc, size_t n) {
  thread_local std::vector<std::array<uint16_t, 16>> images;
  thread_local std::vector<bool> known;
  if (n >= images.size()) {
    images.resize(n + 1);
    known.resize(n + 1);
  }
  if (!known[n]) {
    static const uint8_t zeros[256] = {};
    for (int bit = 0; bit < 16; ++bit) {
      uint16_t v = uint16_t(1u << bit);
      for (size_t left = n; left > 0; left -= std::min<size_t>(left, sizeof zeros))
        v = Update(v, zeros, std::min<size_t>(left, sizeof zeros));
      images[n][size_t(bit)] = v;
    }
    known[n] = true;
  }
  uint16_t out = 0;
  for (int bit = 0; bit < 16; ++bit)
    if (crc & (1u << bit)) out ^= images[n][size_t(bit)];
  return out;
}

}  // namespace

uint16_t UdfCrc(const uint8_t* data, size_t length) {
  size_t used = length;
  while (used > 0 && data[used - 1] == 0) --used;
  uint16_t crc = Update(0, data, used);
  return used == length ? crc : OverZeros(crc, length - used);
}

}  // namespace kel
