/*
 * Checks TFLAG, a 32-bit word of flags driven through Operation, and the free bit routines that
 * work on int32_t, uint32_t and byte words. The tests pin the text form, how a bit number is
 * reduced to 0..31, what each operation answers, copy and reset, and that sets made from several
 * threads all land in the word.
 */
#include "engine/LibFlag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// The text is the word as unsigned hex, padded to at least four digits and wrapped as "(...h)".
// Negative words show all eight digits, so -1 gives (FFFFFFFFh).
TEST(LibFlag, ToStringHasAtLeastFourDigits) {
  const std::pair<int32_t, const char*> cases[] = {{0x12, "(0012h)"},   {0, "(0000h)"},
                                                   {0xABCD, "(ABCDh)"}, {0x12345, "(12345h)"},
                                                   {-1, "(FFFFFFFFh)"}, {INT32_MIN, "(80000000h)"}};
  for (const auto& [word, text] : cases) EXPECT_EQ(TFLAG(word).ToString(), text);
}

// Only the low five bits of the bit number count, so 35 = 32 + 3 lands on bit 3. FYes and FNo
// answer whether the bit is set or clear, while FSet and FClear change it and answer false.
TEST(LibFlag, OperationUsesBitModulo32) {
  TFLAG f;
  EXPECT_FALSE(f.Operation(FSet, 35));  // FSet always answers false
  EXPECT_EQ(f.Flags(), 1 << 3);
  EXPECT_TRUE(f.Operation(FYes, 3));
  EXPECT_FALSE(f.Operation(FNo, 3));
  EXPECT_FALSE(f.Operation(FYes, 4));
  EXPECT_TRUE(f.Operation(FNo, 4));

  EXPECT_FALSE(f.Operation(FSet, 31));  // the sign bit
  EXPECT_EQ(f.Flags(), static_cast<int32_t>(0x80000008u));
  EXPECT_TRUE(f.Operation(FYes, -1));  // -1 and 31 is bit 31
  EXPECT_FALSE(f.Operation(FClear, 3));
  EXPECT_EQ(f.Flags(), INT32_MIN);
  EXPECT_FALSE(f.Operation(static_cast<TFlagOperation>(9), 0));  // unknown: nothing happens
  EXPECT_EQ(f.Flags(), INT32_MIN);
  EXPECT_FALSE(f.Operation(FClearAll, 0));
  EXPECT_EQ(f.Flags(), 0);

  // A copy keeps its own word: resetting the source leaves the copy at 0x55, and assignment brings
  // that value back.
  TFLAG g(0x55);
  TFLAG copy(g);
  g.Reset();
  EXPECT_EQ(copy.Flags(), 0x55);
  EXPECT_EQ(g.Flags(), 0);
  g = copy;
  EXPECT_EQ(g.Flags(), 0x55);
}

// Thread t owns bits 8t..8t+7, so the four threads never share a bit. The word can only end at -1,
// all 32 bits set, if no set from one thread overwrites another's.
TEST(LibFlag, ConcurrentSetsAreNotLost) {
  TFLAG f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 1000; ++i) {
        for (int b = t * 8; b < t * 8 + 8; ++b) {
          f.Operation(FSet, b);
          f.Operation(FYes, b);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.Flags(), -1);
}

TEST(LibFlag, FreeBitRoutines) {
  EXPECT_TRUE(AnyBitSet(0x06, 0x02));
  EXPECT_FALSE(AnyBitSet(0x06, 0x01));
  EXPECT_TRUE(NoBitSet(0x06, 0x01));
  EXPECT_FALSE(NoBitSet(0x80000000u, static_cast<uint32_t>(INT32_MIN)));
  EXPECT_EQ(BitMask(0), 1u);
  EXPECT_EQ(BitMask(31), 0x80000000u);
  // BitMask reduces its argument modulo 32 like Operation does: 33 gives bit 1 and -1 gives bit
  // 31.
  EXPECT_EQ(BitMask(33), 2u);
  EXPECT_EQ(BitMask(-1), 0x80000000u);

  int32_t w = 0x0F;
  ClearBits(w, 0x05);
  EXPECT_EQ(w, 0x0A);
  SetOrClearBits(w, 0x100, true);
  EXPECT_EQ(w, 0x10A);
  // With false, every bit of the mask is cleared, set or not: 0x10A without 0x102 leaves 0x08.
  SetOrClearBits(w, 0x102, false);
  EXPECT_EQ(w, 0x08);
  ToggleBits(w, 0x18);
  EXPECT_EQ(w, 0x10);
  SetFlags(w, -1);
  EXPECT_EQ(w, -1);
  ClearBits(w, INT32_MIN);
  EXPECT_EQ(w, INT32_MAX);

  uint32_t u = 0;
  SetOrClearBits(u, 0x80000001u, true);
  EXPECT_EQ(u, 0x80000001u);
  ToggleBits(u, 0x3u);
  EXPECT_EQ(u, 0x80000002u);
  ClearBits(u, 0x80000000u);
  EXPECT_EQ(u, 2u);
  SetFlags(u, 7u);
  EXPECT_EQ(u, 7u);

  uint8_t b = 0x01;
  SetBitsByte(b, 0x80);
  EXPECT_EQ(b, 0x81);
  ToggleBitsByte(b, 0x03);
  EXPECT_EQ(b, 0x82);
  ClearBitsByte(b, 0x80);
  EXPECT_EQ(b, 0x02);
  NoOpBytes(b, 0xFF);
  EXPECT_EQ(b, 0x02);
}

}  // namespace
