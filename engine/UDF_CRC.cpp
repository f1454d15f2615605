/*
 * Computes a 16-bit CRC with polynomial 0x1021, highest bit first and starting from 0, a byte at a
 * time through a table built at compile time.
 */
#include "UDF_CRC.h"

#include <array>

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

}  // namespace

uint16_t UdfCrc(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  // The CRC's high byte and the data byte together choose the entry.
  for (size_t i = 0; i < length; ++i) crc = uint16_t((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

}  // namespace kel
