/*
 * Exercises TMessBuff, a fixed-size ring of timed text messages. The tests cover capacity, the
 * overflow marker that takes the last free entry, wrap-around, filtering by the process-wide
 * MessMask, the global MessBuff with PutToMessBuff, and concurrent access. Put and the untimed Get
 * need the global MessBuff to exist, so the fixture creates one and restores the mask afterwards.
 * The plain tests at the end run without it and check how the ring behaves when it is missing.
 */
#include "engine/u_MessBuff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exact text that Get returns for the marker entry. The bytes are kept as they stand.
const std::string kOverflow =
    "*** ERROR: \xCF\xC5\xD0\xC5\xCF\xCE\xCB\xCD\xC5\xCD\xC8\xC5 TMessBuff!!!";

// Rings check that the process-wide ring exists; give them one and restore the mask.
class MessBuffTest : public testing::Test {
 protected:
  void SetUp() override {
    // Tests change MessMask. Saving it here lets TearDown undo that for the next test.
    saved_mask_ = MessMask.load();
    MessBuff = std::make_unique<TMessBuff>(1000);
  }
  void TearDown() override {
    // The non-fixture tests below assert that MessBuff is null, so the global ring has to be
    // destroyed here.
    MessBuff.reset();
    MessMask.store(saved_mask_);
  }

 private:
  uint32_t saved_mask_ = 0;
};

// In a ring of 3, the Put that fills the last free entry stores the marker instead of its message.
// Later Puts are dropped until something is read.
TEST_F(MessBuffTest, RingOfThreeHoldsTwoMessagesAndTheMarker) {
  TMessBuff ring(3);
  ring.Put(0, "one", 1.5);
  ring.Put(0, "two", 2.5);
  ring.Put(0, "three", 3.5);
  EXPECT_EQ(ring.Count(), 3);
  ring.Put(0, "four", 4.5);  // full: dropped
  EXPECT_EQ(ring.Count(), 3);

  orv::TDateTime dt = 0;
  EXPECT_EQ(ring.Get(dt), "one");
  EXPECT_EQ(dt, 1.5);
  EXPECT_EQ(ring.Get(), "two");
  EXPECT_EQ(ring.Get(dt), kOverflow);
  EXPECT_EQ(dt, 3.5);  // the marker keeps the time of the message it replaced
  EXPECT_EQ(ring.Get(), "");
  EXPECT_EQ(ring.Count(), 0);
}

TEST_F(MessBuffTest, MessagesEnterAgainAfterReadingAndWrapAround) {
  TMessBuff ring(3);
  ring.Put(0, "a", 1);
  ring.Put(0, "b", 2);
  EXPECT_EQ(ring.Get(), "a");
  // After "a" is read, "b" sits alone and "c" goes into the freed first entry.
  ring.Put(0, "c", 3);  // lands in entry 0 after the wrap
  EXPECT_EQ(ring.Count(), 2);
  ring.Put(0, "d", 4);  // fills the ring: becomes the marker
  ring.Put(0, "e", 5);
  EXPECT_EQ(ring.Get(), "b");
  EXPECT_EQ(ring.Get(), "c");
  EXPECT_EQ(ring.Get(), kOverflow);
  ring.Put(0, "f", 6);
  orv::TDateTime dt = 0;
  EXPECT_EQ(ring.Get(dt), "f");
  EXPECT_EQ(dt, 6);

  TMessBuff one(1);  // a single entry only ever holds the marker
  one.Put(0, "x", 7);
  EXPECT_EQ(one.Get(), kOverflow);
  // A size of 0 is raised so the ring still holds one entry, and that entry takes the marker.
  TMessBuff clamped(0);
  clamped.Put(0, "x", 7);
  EXPECT_EQ(clamped.Count(), 1);
}

TEST_F(MessBuffTest, GetWithTimeOnEmptyRingKeepsTheTime) {
  TMessBuff ring(4);
  orv::TDateTime dt = 42.25;
  EXPECT_EQ(ring.Get(dt), "");
  EXPECT_EQ(dt, 42.25);
}

// Flag 0 always passes. A nonzero flag passes only if it shares a bit with the mask. With mask 5:
// 4&5=4 passes, 2&5=0 is dropped, 6&5=4 passes.
TEST_F(MessBuffTest, MaskFiltersNonZeroFlags) {
  TMessBuff ring(10);
  MessMask.store(0);
  ring.Put(1, "dropped", 0);
  ring.Put(0, "kept", 0);
  EXPECT_EQ(ring.Count(), 1);
  MessMask.store(0x5);
  ring.Put(4, "passes", 0);
  ring.Put(2, "filtered", 0);
  ring.Put(6, "passes too", 0);
  EXPECT_EQ(ring.Get(), "kept");
  EXPECT_EQ(ring.Get(), "passes");
  EXPECT_EQ(ring.Get(), "passes too");
  EXPECT_EQ(ring.Count(), 0);

  // PutToMessBuff writes into the global ring that SetUp created.
  PutToMessBuff(0, "global", 9);
  orv::TDateTime dt = 0;
  EXPECT_EQ(MessBuff->Get(dt), "global");
  EXPECT_EQ(dt, 9);
}

// Four writers push 8000 messages into 64 entries while one reader drains them. Dropped messages
// and markers are allowed, so only the bounds of the total are checked.
TEST_F(MessBuffTest, ConcurrentPutAndGet) {
  TMessBuff ring(64);
  constexpr int kWriters = 4, kEach = 2000;
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // The reader stops only once the writers are done and the ring is empty, so the final count
    // must be 0.
    while (!done.load() || ring.Count() > 0) {
      if (!ring.Get().empty()) ++taken;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&ring] {
      for (int i = 0; i < kEach; ++i) ring.Put(0, "m", 0);
    });
  }
  for (auto& th : writers) th.join();
  done.store(true);
  reader.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_LE(taken.load(), kWriters * kEach);
  EXPECT_EQ(ring.Count(), 0);
}

TEST(MessBuff, PutWithoutGlobalRingEndsTheProcess) {
  // The threadsafe style runs the death test in a freshly started child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(MessBuff, nullptr);
  TMessBuff ring(3);
  // Without the global ring, Put, the untimed Get and PutToMessBuff print this text and exit with
  // code 1.
  EXPECT_EXIT(ring.Put(0, "x", 0), testing::ExitedWithCode(1),
              " URG !!!\xCD\xE5 \xF1\xEE\xE7\xE4\xE0\xED \xEA\xEB\xE0\xF1\xF1 TMessBuff!\r"
              "\xCF\xF0\xEE\xF7\xE8\xF2\xE0\xE9 Help \xE2 u_MessBuff!\r\n");
  EXPECT_EXIT(ring.Get(), testing::ExitedWithCode(1), "URG !!!");
  EXPECT_EXIT(PutToMessBuff(0, "x", 0), testing::ExitedWithCode(1), "URG !!!");
}

// Needs the mask restored to 0 by the fixture, so flag 1 is filtered out before the missing global
// ring is noticed.
TEST(MessBuff, FilterComesBeforeTheExistenceCheck) {
  ASSERT_EQ(MessBuff, nullptr);
  ASSERT_EQ(MessMask.load(), 0u);
  TMessBuff ring(3);
  ring.Put(1, "filtered", 0);  // no global ring, but the mask drops it first
  PutToMessBuff(1, "filtered", 0);
  orv::TDateTime dt = 5;
  EXPECT_EQ(ring.Get(dt), "");  // the timed form does not check the global ring
  EXPECT_EQ(ring.Count(), 0);
}

}  // namespace
