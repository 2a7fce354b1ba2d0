/*
 * Drives a LineServer over TCP or a pty with the Master test client and checks the link-layer
 * answers byte for byte. The fixture's start() configures stations built by station() and connects
 * the master, and bring_up() then resets the link and asks for status so later polls meet a ready
 * station. fcb_ is shared by drain_class1() and the tests' own FCB frames, so the bit keeps
 * alternating across them. Fault switches for dropped, corrupted, spoiled or silent answers are
 * set on the running server and checked through stats(), frames() and commands().
 */
#include "tools/sim/line_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "tools/sim_master.h"

namespace orv::sim {
namespace {

using sim_test::asdu_of;
using sim_test::checksum_ok;
using sim_test::fixed;
using sim_test::kAnswerMs;
using sim_test::Master;
using sim_test::variable;

// The checksum byte is control plus address summed mod 256: 0x00 + 0x05 = 0x05 here, and 0x09 +
// 0x05 = 0x0E for kNoData5.
const Bytes kAck5{0x10, 0x00, 0x05, 0x05, 0x16};
const Bytes kNoData5{0x10, 0x09, 0x05, 0x0E, 0x16};
// Short wait for answers that must not come; kAnswerMs is kept for answers that must.
constexpr int kSilenceMs = 250;

// Four single points at IOA 1 to 4 keep their default value, and one float at 201 holds 12.5,
// which the tests expect as the bytes 00 00 48 41.
StationConfig station(int la) {
  StationConfig c;
  c.link_address = la;
  Point sp;
  sp.type = PointType::kSingle;
  for (uint32_t i = 1; i <= 4; ++i) {
    sp.ioa = i;
    c.points.push_back(sp);
  }
  Point f;
  f.type = PointType::kFloat;
  f.ioa = 201;
  f.value = 12.5;
  c.points.push_back(f);
  return c;
}

class SimLineServer : public ::testing::Test {
 protected:
  // All stations are added before start() opens the transport, and the master connects only after
  // that.
  void start(std::vector<int> addresses = {5}, Transport t = Transport::kTcp, int la_size = 1) {
    LineOptions o;
    o.transport = t;
    o.link_address_size = la_size;
    server_ = std::make_unique<LineServer>(o);
    for (int la : addresses) ASSERT_TRUE(server_->add_station(station(la)));
    server_->start();
    if (t == Transport::kTcp) {
      ASSERT_TRUE(master_.connect_tcp(server_->tcp_port()));
    } else {
      ASSERT_TRUE(master_.open_pty(server_->pty_path()));
    }
  }

  // Reset and status, as every master starts.
  void bring_up(int la = 5) {
    // With control 0x00 the acknowledgement's checksum equals the address, so both bytes carry la.
    ASSERT_EQ(master_.exchange(fixed(0x40, la)),
              (Bytes{0x10, 0x00, static_cast<uint8_t>(la), static_cast<uint8_t>(la), 0x16}));
    ASSERT_EQ(master_.exchange(fixed(0x49, la)).size(), 5u);
  }

  // Polls class 1 with alternating FCB until the station has no more class 1 data.
  std::vector<Bytes> drain_class1(int la = 5) {
    std::vector<Bytes> asdus;
    // The cap of 50 polls ends the loop if a station never clears ACD.
    for (int i = 0; i < 50; ++i) {
      const Bytes a = master_.exchange(fixed(fcb_ ? 0x7A : 0x5A, la));
      fcb_ = !fcb_;
      EXPECT_TRUE(checksum_ok(a));
      // An answer shorter than 7 bytes is a fixed frame or 0xE5, meaning no class 1 data, so it
      // holds no ASDU.
      if (a.size() < 7) break;
      asdus.push_back(asdu_of(a));
      // Bit 0x20 of the answer's control byte (ACD) clear means this was the last class 1 item.
      if ((a[4] & 0x20) == 0) break;
    }
    return asdus;
  }

  std::unique_ptr<LineServer> server_;
  Master master_;
  // Starts set because the first FCB-valid frame after bring_up() is expected with FCB set, as in
  // the first class 2 poll 0x7B.
  bool fcb_ = true;
};

TEST_F(SimLineServer, InterrogationSequenceWithAcd) {
  start();
  bring_up();
  // After the reset, a class 2 poll with nothing queued gets the fixed no-data answer.
  EXPECT_EQ(master_.exchange(fixed(0x7B, 5)), kNoData5);
  // The confirmation of the interrogation already shows class 1 data waiting.
  EXPECT_EQ(master_.exchange(variable(0x53, 5, {100, 1, 6, 5, 0, 0, 20})),
            (Bytes{0x10, 0x20, 0x05, 0x25, 0x16}));
  // Four items: confirmation (cause 7), the four singles in one type 1 ASDU, the float and
  // termination (cause 10); the data carry cause 20, the same as the interrogation qualifier.
  const auto asdus = drain_class1();
  ASSERT_EQ(asdus.size(), 4u);
  EXPECT_EQ(asdus[0], (Bytes{100, 1, 7, 5, 0, 0, 20}));
  EXPECT_EQ(asdus[1], (Bytes{1, 4, 20, 5, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0}));
  EXPECT_EQ(asdus[2], (Bytes{13, 1, 20, 5, 201, 0, 0x00, 0x00, 0x48, 0x41, 0x00}));
  EXPECT_EQ(asdus[3], (Bytes{100, 1, 10, 5, 0, 0, 20}));
  EXPECT_EQ(server_->queued(5, 1), 0u);
  // A spontaneous change shows as ACD on the next class 2 poll.
  ASSERT_TRUE(server_->set_point(5, 3, 1));
  // Control 0x29 is the no-data answer 0x09 with ACD 0x20 set; 0x29 + 0x05 = 0x2E.
  EXPECT_EQ(master_.exchange(fixed(fcb_ ? 0x7B : 0x5B, 5)), (Bytes{0x10, 0x29, 0x05, 0x2E, 0x16}));
  fcb_ = !fcb_;
  // One type 1 ASDU with cause 3 for IOA 3, now 1.
  EXPECT_EQ(drain_class1(), (std::vector<Bytes>{{1, 1, 3, 5, 3, 0, 1}}));
}

TEST_F(SimLineServer, DroppedAnswerComesBackWhenTheMasterRepeats) {
  start();
  bring_up();
  // Two class 2 items are queued so that a queue that moved on could be told apart from a repeat.
  ASSERT_TRUE(server_->queue_asdu(5, 2, {1, 1, 3, 5, 1, 0, 1}));
  ASSERT_TRUE(server_->queue_asdu(5, 2, {1, 1, 3, 5, 2, 0, 1}));
  // As the exchanges below show, the first answer still arrives and the second is lost, counted
  // once in answers_dropped.
  server_->drop_answer(2);
  const Bytes first = master_.exchange(fixed(0x7B, 5));
  EXPECT_EQ(asdu_of(first), (Bytes{1, 1, 3, 5, 1, 0, 1}));
  // 0x5B toggles FCB, so the station takes it as new and moves to item two, whose answer is the
  // one dropped.
  EXPECT_TRUE(master_.exchange(fixed(0x5B, 5), kSilenceMs).empty());
  // Same FCB again: the lost answer, not the next item.
  EXPECT_EQ(asdu_of(master_.exchange(fixed(0x5B, 5))), (Bytes{1, 1, 3, 5, 2, 0, 1}));
  // FCB toggled again with the queue empty gives no data, so item two was delivered only once.
  EXPECT_EQ(master_.exchange(fixed(0x7B, 5)), kNoData5);
  const LineStats s = server_->stats();
  EXPECT_EQ(s.answers_dropped, 1u);
  EXPECT_EQ(s.answers_repeated, 1u);
}

TEST_F(SimLineServer, CorruptedChecksumOnlyOnTheNextAnswer) {
  start();
  bring_up();
  ASSERT_TRUE(server_->queue_asdu(5, 2, {1, 1, 3, 5, 1, 0, 1}));
  server_->corrupt_next_answer();
  const Bytes bad = master_.exchange(fixed(0x7B, 5));
  // 15 bytes: four header bytes, control, one address byte, the seven-byte ASDU, checksum and end
  // byte.
  ASSERT_EQ(bad.size(), 15u);
  EXPECT_FALSE(checksum_ok(bad));
  // The same control 0x7B again is a repeat, so the station resends the same ASDU, this time with
  // a good checksum.
  const Bytes good = master_.exchange(fixed(0x7B, 5));
  EXPECT_TRUE(checksum_ok(good));
  EXPECT_EQ(asdu_of(good), asdu_of(bad));
  // 0x5B carries a new FCB, and the single item has already been delivered.
  EXPECT_EQ(master_.exchange(fixed(0x5B, 5)), kNoData5);
  EXPECT_EQ(server_->stats().answers_corrupted, 1u);
}

// A hostile station: every answer spoiled the same way until the fault is taken back.
TEST_F(SimLineServer, AnswerFaultSpoilsEveryAnswerUntilCleared) {
  start();
  bring_up();
  // Each case gives the exact bytes a fault makes of the no-data answer 10 09 05 0E 16: 0xF1 is
  // the bitwise inverse of 0x0E, the half frame stops after two bytes, and address 0x06 sums to
  // 0x0F.
  const struct {
    const char* what;
    AnswerFault fault;
    Bytes answer;  // to a class 2 poll with nothing to send
  } cases[] = {
      {"checksum", AnswerFault::kBadChecksum, {0x10, 0x09, 0x05, 0xF1, 0x16}},
      {"half frames", AnswerFault::kHalfFrames, {0x10, 0x09}},
      {"another link address", AnswerFault::kWrongLinkAddress, {0x10, 0x09, 0x06, 0x0F, 0x16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->set_answer_fault(c.fault);
    for (int n = 0; n < 3; ++n) {
      ASSERT_TRUE(master_.send(fixed(fcb_ ? 0x7B : 0x5B, 5)));
      // read_bytes is used because read_answer would wait the full kAnswerMs for the rest of the
      // two-byte half frame.
      EXPECT_EQ(master_.read_bytes(c.answer.size()), c.answer);
      fcb_ = !fcb_;
    }
    server_->set_answer_fault(AnswerFault::kNone);
    // The answer after clearing is clean again, so the fault lasts only while it is set.
    EXPECT_EQ(master_.exchange(fixed(fcb_ ? 0x7B : 0x5B, 5)), kNoData5);
    fcb_ = !fcb_;
  }
  // Three faults times three spoiled answers; the clean answer after each clearing is not counted.
  EXPECT_EQ(server_->stats().answers_corrupted, 9u);
}

TEST_F(SimLineServer, MultiDropAndSilence) {
  start({3, 4});
  EXPECT_EQ(master_.exchange(fixed(0x40, 3)), (Bytes{0x10, 0x00, 0x03, 0x03, 0x16}));
  EXPECT_EQ(master_.exchange(fixed(0x40, 4)), (Bytes{0x10, 0x00, 0x04, 0x04, 0x16}));
  // Address 9 has no station, so nothing answers and the frame is logged as unserved.
  EXPECT_TRUE(master_.exchange(fixed(0x40, 9), kSilenceMs).empty());
  // The two stations keep their own link state: FCB of one is not the other's.
  EXPECT_EQ(master_.exchange(fixed(0x7B, 3)), (Bytes{0x10, 0x09, 0x03, 0x0C, 0x16}));
  EXPECT_EQ(master_.exchange(fixed(0x7B, 4)), (Bytes{0x10, 0x09, 0x04, 0x0D, 0x16}));
  EXPECT_EQ(server_->stats().answers_repeated, 0u);

  server_->set_silent(true);
  // A silent server still logs the frame, counting it in frames_while_silent instead of answering.
  EXPECT_TRUE(master_.exchange(fixed(0x49, 3), kSilenceMs).empty());
  server_->set_silent(false);
  // Status answer 0x0B, checksum 0x0B + 0x03 = 0x0E.
  EXPECT_EQ(master_.exchange(fixed(0x49, 3)), (Bytes{0x10, 0x0B, 0x03, 0x0E, 0x16}));

  const LineStats s = server_->stats();
  EXPECT_EQ(s.frames_unserved, 1u);
  EXPECT_EQ(s.frames_while_silent, 1u);
  const auto frames = server_->frames();
  // Seven frames: three resets, two class 2 polls, the status sent while silent and the one after;
  // index 2 is the reset to address 9.
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[2].address, 9);
  EXPECT_FALSE(frames[2].served);
  EXPECT_TRUE(frames[2].answer.empty());
  EXPECT_EQ(frames[6].answer, (Bytes{0x10, 0x0B, 0x03, 0x0E, 0x16}));
}

TEST_F(SimLineServer, SingleCharacterAnswersSwitchedWhileRunning) {
  start();
  // Switched after start() and without bring_up(), and both the reset acknowledgement and the
  // no-data answer turn into the single byte 0xE5.
  server_->set_single_char_answers(5, true, true);
  EXPECT_EQ(master_.exchange(fixed(0x40, 5)), (Bytes{0xE5}));
  EXPECT_EQ(master_.exchange(fixed(0x7B, 5)), (Bytes{0xE5}));
  server_->set_single_char_answers(-1, false, false);
  EXPECT_EQ(master_.exchange(fixed(0x40, 5)), kAck5);
}

TEST_F(SimLineServer, CommandsConfirmedAndLogged) {
  start();
  bring_up();
  // Select, execute (single command ON at 2), then the same refused after switching negative.
  EXPECT_EQ(master_.exchange(variable(0x53, 5, {45, 1, 6, 5, 2, 0, 0x81})),
            (Bytes{0x10, 0x20, 0x05, 0x25, 0x16}));
  // The select (0x80 in the last byte) gives only its confirmation and leaves point 2 unchanged.
  EXPECT_EQ(drain_class1(), (std::vector<Bytes>{{45, 1, 7, 5, 2, 0, 0x81}}));
  // The execute carries the next FCB, 0x73 or 0x53 depending on where fcb_ stands after draining.
  EXPECT_EQ(master_.exchange(variable(fcb_ ? 0x73 : 0x53, 5, {45, 1, 6, 5, 2, 0, 0x01})).size(),
            5u);
  fcb_ = !fcb_;
  // An execute gives confirmation, termination (cause 10) and a type 1 indication with cause 11
  // for the switched point.
  EXPECT_EQ(drain_class1(),
            (std::vector<Bytes>{
                {45, 1, 7, 5, 2, 0, 0x01}, {45, 1, 10, 5, 2, 0, 0x01}, {1, 1, 11, 5, 2, 0, 0x01}}));
  Point p;
  ASSERT_TRUE(server_->get_point(5, 2, p));
  EXPECT_EQ(p.value, 1);

  server_->set_command_negative(5, 2, true);
  // The answer is ignored here; the refusal shows in class 1 as cause 0x47, that is 7 with the
  // negative bit 0x40.
  master_.exchange(variable(fcb_ ? 0x73 : 0x53, 5, {46, 1, 6, 5, 2, 0, 0x81}));
  fcb_ = !fcb_;
  EXPECT_EQ(drain_class1(), (std::vector<Bytes>{{46, 1, 0x47, 5, 2, 0, 0x81}}));

  // Three commands were logged: the select, the execute and the refused double command.
  ASSERT_TRUE(server_->wait_commands(3, kAnswerMs));
  const auto log = server_->commands();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].link_address, 5);
  EXPECT_EQ(log[0].common_address, 5);
  EXPECT_EQ(log[0].type_id, 45);
  EXPECT_EQ(log[0].ioa, 2u);
  EXPECT_TRUE(log[0].select);
  EXPECT_TRUE(log[0].positive);
  EXPECT_FALSE(log[1].select);
  EXPECT_EQ(log[1].value, 1);
  EXPECT_EQ(log[2].type_id, 46);
  EXPECT_FALSE(log[2].positive);
  EXPECT_LT(log[0].seq, log[1].seq);
  // clear_logs empties both the command log and the frame log.
  server_->clear_logs();
  EXPECT_TRUE(server_->commands().empty());
  EXPECT_TRUE(server_->frames().empty());
}

TEST_F(SimLineServer, GarbageOnTheLineNeverStopsTheServer) {
  start();
  bring_up();
  const LineStats before = server_->stats();
  uint64_t noise = 0;
  // A fixed seed makes every run send the same noise.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Bytes junk(1 + rng() % 300);
    for (auto& b : junk) {
      const unsigned r = rng() % 6;
      // One byte in six is 0x10 and one in six is 0x68, the two frame start bytes, so the noise
      // often opens frames that the server must parse and drop.
      b = r == 0 ? 0x10 : r == 1 ? 0x68 : static_cast<uint8_t>(rng());
    }
    ASSERT_TRUE(master_.send(junk));
    noise += junk.size();
  }
  // Once the server has taken all the noise and given up whatever half frame it left, read the
  // answers to frames that the noise happened to hold, then talk normally again.
  LineStats after;
  // Waits until every noise byte is counted as received and no partial frame is held, so all
  // answers the noise produced have been written.
  ASSERT_TRUE(server_->wait_stats(
      [&](const LineStats& s) {
        after = s;
        return s.bytes_received == before.bytes_received + noise && s.bytes_pending == 0;
      },
      kAnswerMs));
  // Reads exactly as many answers as the server sent meanwhile, so none is left to be taken for
  // the answer to the reset below.
  for (uint64_t n = before.answers_sent; n < after.answers_sent; ++n) {
    ASSERT_FALSE(master_.read_answer().empty());
  }
  EXPECT_EQ(master_.exchange(fixed(0x40, 5)), kAck5);

  // A false start in front of a real frame in one write: answered once the line is quiet.
  Bytes burst{0x68, 0xFE, 0xFE, 0x68, 0x53};
  const Bytes reset = fixed(0x40, 5);
  burst.insert(burst.end(), reset.begin(), reset.end());
  // The longer timeout covers the quiet time the server waits before it gives up the false start.
  EXPECT_EQ(master_.exchange(burst, 2000), kAck5);
  const LineStats s = server_->stats();
  EXPECT_GT(s.frames_bad + s.bytes_skipped, 0u);
  EXPECT_TRUE(server_->running());
}

TEST_F(SimLineServer, NewConnectionReplacesTheOldOne) {
  start();
  bring_up();
  Master second;
  ASSERT_TRUE(second.connect_tcp(server_->tcp_port()));
  // Waiting for the second accept makes sure the server has switched before the second master
  // talks.
  ASSERT_TRUE(
      server_->wait_stats([](const LineStats& s) { return s.connections == 2; }, kAnswerMs));
  EXPECT_EQ(second.exchange(fixed(0x49, 5)), (Bytes{0x10, 0x0B, 0x05, 0x10, 0x16}));
  // The first one was closed by the server.
  uint8_t c = 0;
  // read returning 0 is end of file: the server closed the first socket.
  EXPECT_EQ(::read(master_.fd(), &c, 1), 0);
  // And a master that reconnects after closing is served again.
  second.close();
  // connect_tcp closes the old descriptor first.
  ASSERT_TRUE(master_.connect_tcp(server_->tcp_port()));
  EXPECT_EQ(master_.exchange(fixed(0x40, 5)), kAck5);
}

TEST_F(SimLineServer, PtyCarriesAnExchange) {
  start({5}, Transport::kPty);
  // rfind from position 0 checks for a prefix.
  EXPECT_EQ(server_->pty_path().rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(master_.exchange(fixed(0x40, 5)), kAck5);
  // A read of IOA 201 is acknowledged with ACD; its answer stays queued in class 1.
  EXPECT_EQ(master_.exchange(variable(0x53, 5, {102, 1, 5, 5, 201, 0})),
            (Bytes{0x10, 0x20, 0x05, 0x25, 0x16}));
  // The peer may close and open the port again.
  master_.close();
  ASSERT_TRUE(master_.open_pty(server_->pty_path()));
  // The class 1 answer queued before the reopen is still delivered after it, with cause 5.
  const Bytes a = master_.exchange(fixed(0x7A, 5));
  EXPECT_EQ(asdu_of(a), (Bytes{13, 1, 5, 5, 201, 0, 0x00, 0x00, 0x48, 0x41, 0x00}));

  // An answer that its master never read does not wait for the next one to open the port.
  ASSERT_TRUE(master_.send(fixed(0x49, 5)));
  master_.close();
  // The five-byte status answer was never read; the server discards it instead of leaving it for
  // the next master that opens the port.
  ASSERT_TRUE(server_->wait_stats([](const LineStats& s) { return s.bytes_unread_flushed == 5; },
                                  kAnswerMs));
  ASSERT_TRUE(master_.open_pty(server_->pty_path()));
  EXPECT_EQ(master_.exchange(fixed(0x40, 5)), kAck5);
}

TEST(SimLineServerSizes, LinkAddressOfZeroAndTwoBytes) {
  {
    // Master(0) counts a fixed frame as complete after four bytes.
    Master m(0);
    LineOptions o;
    o.link_address_size = 0;
    LineServer s(o);
    ASSERT_TRUE(s.add_station(station(0)));
    ASSERT_FALSE(s.add_station(station(1)));  // one station only without link address
    s.start();
    ASSERT_TRUE(m.connect_tcp(s.tcp_port()));
    // With no address field the checksum is the control byte alone, 0x40.
    EXPECT_EQ(m.exchange({0x10, 0x40, 0x40, 0x16}), (Bytes{0x10, 0x00, 0x00, 0x16}));
  }
  {
    Master m(2);
    LineOptions o;
    o.link_address_size = 2;
    LineServer s(o);
    StationConfig c = station(0x0102);
    ASSERT_FALSE(s.add_station(c));  // common address 0x0102 needs two bytes
    c.sizes.common_address = 2;
    ASSERT_TRUE(s.add_station(c));
    // The same link address twice is refused.
    ASSERT_FALSE(s.add_station(c));
    c.link_address = 0x10000;
    // 0x10000 does not fit in two bytes.
    ASSERT_FALSE(s.add_station(c));
    s.start();
    ASSERT_TRUE(m.connect_tcp(s.tcp_port()));
    // Low byte first: 0x0102 goes out as 02 01, and the checksum is 0x00 + 0x02 + 0x01 = 0x03.
    EXPECT_EQ(m.exchange(fixed(0x40, 0x0102, 2)), (Bytes{0x10, 0x00, 0x02, 0x01, 0x03, 0x16}));
    // The byte-swapped address 0x0201 has no station, so the line stays silent.
    EXPECT_TRUE(m.exchange(fixed(0x40, 0x0201, 2), kSilenceMs).empty());
  }
}

TEST_F(SimLineServer, StopsPromptlyWithAClientConnected) {
  start();
  bring_up();
  server_->set_answer_delay(50);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(master_.exchange(fixed(0x40, 5)), kAck5);
  // The delay holds the answer back for at least 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  // An answer held back far longer than the test may take: stop() does not wait it out.
  server_->set_answer_delay(3'600'000);
  const uint64_t frames = server_->stats().frames_received;
  ASSERT_TRUE(master_.send(fixed(0x40, 5)));
  // Waits until the frame has arrived, so stop() meets an answer that is being held back.
  ASSERT_TRUE(server_->wait_stats(
      [&](const LineStats& s) { return s.frames_received == frames + 1; }, kAnswerMs));
  const int port = server_->tcp_port();
  const auto t1 = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(kAnswerMs));
  EXPECT_FALSE(server_->running());
  Master late;
  // After stop() nothing listens on the port, so a new connect fails.
  EXPECT_FALSE(late.connect_tcp(port));
  server_->stop();  // twice is harmless
}

TEST_F(SimLineServer, ControlsFromAnotherThreadWhileServing) {
  start();
  bring_up();
  std::atomic<bool> done{false};
  // The writer changes points and reads stats while the main thread polls, so both sides use the
  // server at once.
  std::thread writer([&] {
    double v = 0;
    while (!done.load()) {
      server_->set_point(5, 201, v += 1.0);
      server_->set_point(-1, 1, static_cast<int>(v) % 2, 0, false);
      (void)server_->stats();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Serve for a while, and at least until the writer's changes have come out.
  size_t got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - t0; };
  // The loop runs at least 200 ms and until some class 1 data has come, but never past kAnswerMs.
  while ((got == 0 || elapsed() < std::chrono::milliseconds(200)) &&
         elapsed() < std::chrono::milliseconds(kAnswerMs)) {
    got += drain_class1().size();
  }
  done.store(true);
  writer.join();
  EXPECT_GT(got, 0u);
}

}  // namespace
}  // namespace orv::sim
