#include "tools/sim/ft12_secondary.h"

#include <gtest/gtest.h>

#include <random>

#include "tools/sim_master.h"

namespace orv::sim {
namespace {

using sim_test::fixed;
using sim_test::variable;

std::vector<Frame> cut_all(FrameCutter& c, int* bad = nullptr) {
  std::vector<Frame> out;
  Frame f;
  for (;;) {
    const auto r = c.next(f);
    if (r == FrameCutter::Cut::kNone) break;
    if (r == FrameCutter::Cut::kFrame) out.push_back(f);
    if (r == FrameCutter::Cut::kBad && bad != nullptr) ++*bad;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Cutting

TEST(SimFrameCutter, CutsFixedAndVariableFramesForEachAddressSize) {
  struct Case {
    int la_size;
    int address;
  };
  for (const Case c : {Case{0, 0}, Case{1, 5}, Case{2, 0x0102}}) {
    SCOPED_TRACE(c.la_size);
    FrameCutter cutter(c.la_size);
    Bytes stream = fixed(0x49, c.address, c.la_size);
    const Bytes v = variable(0x73, c.address, {100, 1, 6, 5, 0, 0, 20}, c.la_size);
    stream.insert(stream.end(), v.begin(), v.end());
    // Byte by byte: nothing is cut before the frame is complete.
    std::vector<Frame> frames;
    for (uint8_t b : stream) {
      cutter.push(&b, 1);
      for (const Frame& f : cut_all(cutter)) frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_FALSE(frames[0].variable);
    EXPECT_EQ(frames[0].control, 0x49);
    EXPECT_EQ(frames[0].address, c.address);
    EXPECT_TRUE(frames[1].variable);
    EXPECT_EQ(frames[1].control, 0x73);
    EXPECT_EQ(frames[1].address, c.address);
    EXPECT_EQ(frames[1].user_data, (Bytes{100, 1, 6, 5, 0, 0, 20}));
    EXPECT_EQ(cutter.pending(), 0u);
    EXPECT_EQ(cutter.skipped_bytes(), 0u);
  }
}

TEST(SimFrameCutter, SkipsGarbageAndDamagedFramesThenFindsTheRealOne) {
  const Bytes good = fixed(0x40, 5);  // 10 40 05 45 16
  struct Case {
    const char* name;
    Bytes junk;
    int bad;
  };
  const Case cases[] = {
      {"noise", {0x00, 0xFF, 0x16, 0xE5, 0x33}, 0},
      {"fixed, bad checksum", {0x10, 0x40, 0x05, 0x46, 0x16}, 1},
      {"fixed, bad end byte", {0x10, 0x40, 0x05, 0x45, 0x17}, 1},
      {"variable, lengths differ", {0x68, 0x05, 0x06, 0x68}, 1},
      {"variable, second start byte wrong", {0x68, 0x03, 0x03, 0x69}, 1},
      {"variable, too short for control and address",
       {0x68, 0x01, 0x01, 0x68, 0x53, 0x53, 0x16},
       1},
      {"variable, bad checksum", {0x68, 0x03, 0x03, 0x68, 0x53, 0x05, 0x00, 0x00, 0x16}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCutter cutter(1);
    Bytes stream = c.junk;
    stream.insert(stream.end(), good.begin(), good.end());
    cutter.push(stream.data(), stream.size());
    int bad = 0;
    const auto frames = cut_all(cutter, &bad);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].control, 0x40);
    EXPECT_EQ(frames[0].address, 5);
    EXPECT_GE(bad, c.bad);
    EXPECT_EQ(cutter.pending(), 0u);
    EXPECT_GT(cutter.skipped_bytes(), 0u);
  }
}

TEST(SimFrameCutter, FalseStartWaitsUntilGivenUpThenFindsTheFrameBehind) {
  FrameCutter cutter(1);
  // A start byte with a plausible length swallows the real frame behind it...
  Bytes stream{0x68, 0xF0, 0xF0, 0x68};
  const Bytes good = fixed(0x49, 7);
  stream.insert(stream.end(), good.begin(), good.end());
  cutter.push(stream.data(), stream.size());
  EXPECT_TRUE(cut_all(cutter).empty());
  // ...until the line has been quiet long enough for the server to give it up.
  cutter.give_up_partial();
  const auto frames = cut_all(cutter);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].address, 7);
}

TEST(SimFrameCutter, RandomBytesNeverYieldAFrameWithABadChecksum) {
  std::mt19937 rng(12345);
  for (int la = 0; la <= 2; ++la) {
    FrameCutter cutter(la);
    size_t frames = 0;
    for (int round = 0; round < 2000; ++round) {
      Bytes chunk(rng() % 64);
      for (auto& b : chunk) {
        // Plenty of start bytes so that many candidate frames are tried.
        const unsigned r = rng() % 8;
        b = r == 0 ? 0x10 : r == 1 ? 0x68 : r == 2 ? 0x16 : static_cast<uint8_t>(rng());
      }
      cutter.push(chunk.data(), chunk.size());
      if (round % 50 == 0) cutter.give_up_partial();
      for (const Frame& f : cut_all(cutter)) {
        ++frames;
        // Re-forming the frame must give a well-formed one: the cutter only passes those.
        const Bytes again = f.variable ? make_variable_frame(f.control, f.address, la, f.user_data)
                                       : make_fixed_frame(f.control, f.address, la);
        EXPECT_TRUE(sim_test::checksum_ok(again));
      }
    }
    EXPECT_LE(cutter.pending(), 64u * 1024u);
    (void)frames;
  }
}

// ---------------------------------------------------------------------------------------------
// Link state

class SimSecondary : public ::testing::Test {
 protected:
  Bytes send(const Bytes& frame) {
    cutter_.push(frame.data(), frame.size());
    Frame f;
    EXPECT_EQ(cutter_.next(f), FrameCutter::Cut::kFrame);
    last_repeated_ = false;
    auto a = link_.handle(f, [&](const Bytes& asdu) { user_data_.push_back(asdu); });
    last_repeated_ = a.repeated;
    return a.bytes;
  }

  FrameCutter cutter_{1};
  Ft12Secondary link_{5, 1};
  std::vector<Bytes> user_data_;
  bool last_repeated_ = false;
};

TEST_F(SimSecondary, ResetAnsweredWithAckAsFixedFrameOrSingleCharacter) {
  EXPECT_EQ(send({0x10, 0x40, 0x05, 0x45, 0x16}), (Bytes{0x10, 0x00, 0x05, 0x05, 0x16}));
  EXPECT_TRUE(link_.reset_done());
  link_.options().single_char_ack = true;
  EXPECT_EQ(send({0x10, 0x40, 0x05, 0x45, 0x16}), (Bytes{0xE5}));
  // With class 1 data waiting the ACK must show ACD, which 0xE5 cannot.
  link_.queue(1, {1, 1, 3, 5, 1, 0, 1});
  EXPECT_EQ(send({0x10, 0x40, 0x05, 0x45, 0x16}), (Bytes{0x10, 0x20, 0x05, 0x25, 0x16}));
}

TEST_F(SimSecondary, StatusAndEmptyPollsShowAcdWhileClass1Waits) {
  EXPECT_EQ(send({0x10, 0x49, 0x05, 0x4E, 0x16}), (Bytes{0x10, 0x0B, 0x05, 0x10, 0x16}));
  EXPECT_EQ(send({0x10, 0x7B, 0x05, 0x80, 0x16}), (Bytes{0x10, 0x09, 0x05, 0x0E, 0x16}));
  link_.options().single_char_nodata = true;
  EXPECT_EQ(send({0x10, 0x5B, 0x05, 0x60, 0x16}), (Bytes{0xE5}));

  link_.queue(1, {1, 1, 3, 5, 1, 0, 1});
  EXPECT_EQ(send({0x10, 0x49, 0x05, 0x4E, 0x16}), (Bytes{0x10, 0x2B, 0x05, 0x30, 0x16}));
  // Class 2 empty but class 1 waiting: "no data" as a frame with ACD, even in 0xE5 mode.
  EXPECT_EQ(send({0x10, 0x7B, 0x05, 0x80, 0x16}), (Bytes{0x10, 0x29, 0x05, 0x2E, 0x16}));
  // The class 1 request gets the data, ACD clear since nothing else waits.
  EXPECT_EQ(send({0x10, 0x5A, 0x05, 0x5F, 0x16}),
            (Bytes{0x68, 0x09, 0x09, 0x68, 0x08, 0x05, 0x01, 0x01, 0x03, 0x05, 0x01, 0x00, 0x01,
                   0x19, 0x16}));
  EXPECT_EQ(link_.queued(1), 0u);
}

TEST_F(SimSecondary, SameFcbRepeatsTheLastAnswerAndResetForgetsIt) {
  send(fixed(0x40, 5));
  link_.queue(2, {1, 1, 3, 5, 1, 0, 0});
  link_.queue(2, {1, 1, 3, 5, 2, 0, 1});
  const Bytes first = send(fixed(0x7B, 5));  // FCB 1
  EXPECT_EQ(sim_test::asdu_of(first)[4], 1);
  EXPECT_FALSE(last_repeated_);
  // The master lost the answer and repeats with the same FCB: same answer, queue untouched.
  EXPECT_EQ(send(fixed(0x7B, 5)), first);
  EXPECT_TRUE(last_repeated_);
  EXPECT_EQ(link_.queued(2), 1u);
  const Bytes second = send(fixed(0x5B, 5));  // FCB toggled
  EXPECT_EQ(sim_test::asdu_of(second)[4], 2);
  EXPECT_FALSE(last_repeated_);

  // User data with a repeated FCB is confirmed again but not handled twice.
  const Bytes gi = variable(0x73, 5, {100, 1, 6, 5, 0, 0, 20});
  EXPECT_EQ(send(gi), (Bytes{0x10, 0x00, 0x05, 0x05, 0x16}));
  EXPECT_EQ(send(gi), (Bytes{0x10, 0x00, 0x05, 0x05, 0x16}));
  EXPECT_EQ(user_data_.size(), 1u);

  // After a reset the first frame is new whatever its FCB.
  send(fixed(0x40, 5));
  send(gi);
  EXPECT_FALSE(last_repeated_);
  EXPECT_EQ(user_data_.size(), 2u);
}

TEST_F(SimSecondary, OtherFunctionsAndRefusals) {
  // Link not reset yet, when the station insists on it: NACK.
  link_.options().require_reset = true;
  EXPECT_EQ(send(fixed(0x7B, 5)), (Bytes{0x10, 0x01, 0x05, 0x06, 0x16}));
  send(fixed(0x40, 5));
  EXPECT_EQ(send(fixed(0x7B, 5)), (Bytes{0x10, 0x09, 0x05, 0x0E, 0x16}));
  // A secondary's frame (PRM 0) is not answered.
  EXPECT_TRUE(send(fixed(0x0B, 5)).empty());
  // User data without reply: handled, no answer.
  EXPECT_TRUE(send(variable(0x44, 5, {100, 1, 6, 5, 0, 0, 20})).empty());
  EXPECT_EQ(user_data_.size(), 1u);
  // Reset of user process empties the queues.
  link_.queue(1, {1});
  link_.queue(2, {1});
  EXPECT_EQ(send(fixed(0x41, 5)), (Bytes{0x10, 0x00, 0x05, 0x05, 0x16}));
  EXPECT_EQ(link_.queued(1) + link_.queued(2), 0u);
  // A function this station does not offer.
  EXPECT_EQ(send(fixed(0x42, 5)), (Bytes{0x10, 0x0F, 0x05, 0x14, 0x16}));
}

TEST(SimSecondaryQueue, DropsTheOldestWhenFull) {
  Ft12Secondary link(1, 1);
  link.options().max_queue = 2;
  EXPECT_TRUE(link.queue(1, {1}));
  EXPECT_TRUE(link.queue(1, {2}));
  EXPECT_FALSE(link.queue(1, {3}));
  EXPECT_EQ(link.queued(1), 2u);
}

}  // namespace
}  // namespace orv::sim
