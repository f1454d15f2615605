/*
 * Drives the heap through its public calls and watches it through its statistics. The heap is
 * global state, so each test begins with a reset and depends on no earlier one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/heap.h"
#include "core/results.h"

namespace {

TEST(Heap, ExhaustionAnswersNullAndFreedSpaceIsReused) {
  kd::HeapReset();
  std::vector<void*> blocks;
  while (void* p = kd::HeapAlloc(1000)) blocks.push_back(p);
  ASSERT_GT(blocks.size(), 10u);
  EXPECT_EQ(kd::HeapAlloc(1000), nullptr);
  EXPECT_LE(kd::GetHeapStats().peak, kd::kHeapBytes);
  for (void* p : blocks) EXPECT_EQ(kd::HeapFree(p), kd::kOk);
  EXPECT_EQ(kd::GetHeapStats().inUse, 0u);
  // Freed neighbours merge again: one block of nearly the whole arena fits.
  void* big = kd::HeapAlloc(kd::kHeapBytes - 64);
  EXPECT_NE(big, nullptr);
  EXPECT_EQ(kd::HeapFree(big), kd::kOk);
}

TEST(Heap, ZeroedBlocksAreZero) {
  kd::HeapReset();
  auto* p = static_cast<uint8_t*>(kd::HeapAlloc(64));
  for (int i = 0; i < 64; ++i) p[i] = 0xAA;
  kd::HeapFree(p);
  auto* z = static_cast<uint8_t*>(kd::HeapAllocZero(64));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0);
}

TEST(Heap, DamagedGuardFailsInOrder) {
  struct Case { int offset; };
  // Offset 16 is the first byte behind the 16-byte block, -8 lies in front of it. After either,
  // the free fails and the damage sticks: even an 8-byte allocation then answers null.
  for (Case c : {Case{16}, Case{-8}}) {
    kd::HeapReset();
    auto* p = static_cast<uint8_t*>(kd::HeapAlloc(16));
    p[c.offset] ^= 0xFF;  // past the end, or into the guard before
    EXPECT_EQ(kd::HeapFree(p), kd::kOutOfMemory) << c.offset;
    EXPECT_TRUE(kd::GetHeapStats().damaged);
    EXPECT_EQ(kd::HeapAlloc(8), nullptr);
  }
  // The reset clears the damage, so only the foreign pointer can cause the failure below.
  kd::HeapReset();
  int outside = 0;
  EXPECT_EQ(kd::HeapFree(&outside), kd::kOutOfMemory);
}

}  // namespace
