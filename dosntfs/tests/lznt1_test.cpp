/*
 * Feeds hand-built LZNT1 chunks to the decompressor and compares the output byte by byte. One
 * helper puts a header before the token data, another runs a single chunk into a buffer filled
 * with a marker value and can report how much input was used. The cases cover compressed, stored,
 * skipped and damaged chunks as well as the end of the stream.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/lznt1.h"

namespace {

// A compressed chunk: header with bit 15 set and the data length - 1.
std::vector<uint8_t> Compressed(std::vector<uint8_t> data) {
  // Six data bytes give 0xB005, stored low byte first as 05 B0. Empty data would wrap the length
  // field, so at least one byte is needed.
  uint16_t header = uint16_t(0xB000 | (data.size() - 1));
  data.insert(data.begin(), {uint8_t(header), uint8_t(header >> 8)});
  return data;
}

kd::ChunkResult Expand(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, bool skip = false,
                    size_t* consumed = nullptr) {
  // The 0xEE fill tells zeros written by the decompressor from bytes it never touched.
  out->assign(kd::kLznt1ChunkBytes, 0xEE);
  kd::ByteStream s{in.data(), in.data() + in.size(), nullptr, nullptr};
  kd::ChunkResult r = kd::DecompressChunk(&s, out->data(), skip);
  if (consumed) *consumed = size_t(s.cur - in.data());
  return r;
}

TEST(Lznt1, LiteralsAndBackReferencesExpand) {
  std::vector<uint8_t> out;
  // "abc", then a copy of 9 bytes from 3 back: offset 3 and length 9 in
  // a 4/12-bit token at position 3.
  ASSERT_EQ(Expand(Compressed({0x08, 'a', 'b', 'c', 0x06, 0x20}), &out), kd::kChunkDone);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 12), "abcabcabcabc");
  EXPECT_EQ(out[12], 0) << "the rest of the chunk reads as zeros";
  // A flag byte covers eight items, so the ninth literal needs a second one; the data may end
  // inside that group.
  ASSERT_EQ(Expand(Compressed({0x00, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x00, 'I'}), &out), kd::kChunkDone);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 10), std::string("ABCDEFGHI\0", 10));
}

TEST(Lznt1, OffsetBitsGrowWithThePosition) {
  // 32 literals, then at position 32 the split is 5 offset bits and 11
  // length bits: copy 5 bytes from 32 back.
  std::vector<uint8_t> data;
  std::string text = "0123456789abcdefghijklmnopqrstuv";
  for (int block = 0; block < 4; ++block) {
    data.push_back(0x00);
    for (int i = 0; i < 8; ++i) data.push_back(uint8_t(text[block * 8 + i]));
  }
  data.push_back(0x01);
  // The token stores offset - 1 and length - 3: (31 << 11) | 2 = 0xF802, written as 02 F8.
  uint16_t token = uint16_t(((32 - 1) << 11) | (5 - 3));
  data.push_back(uint8_t(token));
  data.push_back(uint8_t(token >> 8));
  std::vector<uint8_t> out;
  ASSERT_EQ(Expand(Compressed(data), &out), kd::kChunkDone);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 37), text + "01234");
}

TEST(Lznt1, StoredChunksCopyAndSkippingStepsOver) {
  // 0x3FFF has bit 15 clear, and its low 12 bits are 4095, the length - 1. Header and data make
  // the 4098 bytes expected below.
  std::vector<uint8_t> in = {0xFF, 0x3F};  // stored, 4096 bytes
  for (int i = 0; i < 4096; ++i) in.push_back(uint8_t(i * 7));
  // A zero header ends the stream; the last check starts right on it.
  in.push_back(0);
  in.push_back(0);
  std::vector<uint8_t> out;
  ASSERT_EQ(Expand(in, &out), kd::kChunkDone);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(out[i], uint8_t(i * 7));
  size_t consumed = 0;
  ASSERT_EQ(Expand(in, &out, true, &consumed), kd::kChunkDone);
  EXPECT_EQ(consumed, 4098u);
  EXPECT_EQ(out[0], 0xEE) << "skipping writes nothing";
  kd::ByteStream s{in.data() + 4098, in.data() + in.size(), nullptr, nullptr};
  EXPECT_EQ(kd::DecompressChunk(&s, out.data(), false), kd::kChunkEndOfStream);
}

TEST(Lznt1, DamagedChunksAreRefused) {
  struct Case { const char* what; std::vector<uint8_t> chunk; };
  // The second case asks for 3 back at position 2. The third asks for 0xFFF + 3 = 4098 bytes at
  // position 1. The fourth has a header promising 10 bytes and brings 2.
  const Case cases[] = {
      {"copy at position 0", Compressed({0x01, 0x00, 0x00})},
      {"copy from before the chunk start", Compressed({0x04, 'a', 'b', 0x00, 0x20})},
      {"copy past the 4096-byte output", Compressed({0x02, 'a', 0xFF, 0x0F})},
      {"input shorter than its header says", {0x09, 0xB0, 0x00, 'a'}},
      {"header cut short", {0x09}},
      {"stored chunk cut short", {0xFF, 0x0F, 0x00}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(Expand(c.chunk, &out), kd::kChunkDamaged) << c.what;
  }
}

}  // namespace
