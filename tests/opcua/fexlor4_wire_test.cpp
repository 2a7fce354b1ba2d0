// Frames to and from the server process, and the reading loop's handling of a misbehaving peer.

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "opcua/fexlor4_server.h"
#include "opcua/fexlor4_wire.h"

namespace orv::fexlor4 {
namespace {

// Wraps any body, even one the typed helpers would not produce, in a frame of the given type with
// its length prefix, ready to feed a reader or a socket.
std::string frame(uint8_t type, const std::string& body) {
  FrameWriter w;
  w.begin(type);
  w.data().append(body);
  w.end();
  return w.data();
}

// A write body is ticket (u32), index (i32) and value (f64), 16 bytes; the ticket defaults to 9
// where its value doesn't matter.
std::string write_body(int32_t index, double value, uint32_t ticket = 9) {
  FrameWriter w;
  w.u32(ticket);
  w.i32(index);
  w.f64(value);
  return w.data();
}

TEST(Fexlor4Wire, UaTimeBecomesUnixMillisecondsRoundedDownAndClamped) {
  // 10000 ticks make one millisecond and the result rounds down: 9999 ticks past the epoch give 0,
  // one tick before gives -1.
  EXPECT_EQ(ua_time_to_unix_ms(kUnixEpochAsUaTime), 0.0);
  EXPECT_EQ(ua_time_to_unix_ms(kUnixEpochAsUaTime + 9999), 0.0);
  EXPECT_EQ(ua_time_to_unix_ms(kUnixEpochAsUaTime + 10000), 1.0);
  EXPECT_EQ(ua_time_to_unix_ms(kUnixEpochAsUaTime - 1), -1.0);
  EXPECT_EQ(ua_time_to_unix_ms(116444736009990000), 999.0);
  // Times at or below tick 0 clamp to the same lower bound, and INT64_MAX clamps to an upper
  // bound.
  EXPECT_EQ(ua_time_to_unix_ms(0), -11644473600000.0);
  EXPECT_EQ(ua_time_to_unix_ms(-5), -11644473600000.0);
  EXPECT_EQ(ua_time_to_unix_ms(INT64_MAX), 253402300799000.0);
}

TEST(Fexlor4Wire, WriterLaysOutLittleEndianFramesWithTheirLength) {
  FrameWriter w;
  w.begin(kMsgUpdates);
  // The count sits at offset 5 and the index at 9, then the value record: value at 13, status at
  // 21, source time at 25, server time at 33.
  w.u32(1);
  w.i32(-2);
  w.value_record(1.5, 0x80000000u, kUnixEpochAsUaTime + 20000, kUnixEpochAsUaTime);
  w.end();
  const std::string& d = w.data();
  ASSERT_EQ(d.size(), 4u + 1 + 4 + kUpdateRecordSize);
  EXPECT_EQ(std::string(d.data(), 5), std::string("\x25\x00\x00\x00U", 5));
  EXPECT_EQ(std::string(d.data() + 9, 4), "\xFE\xFF\xFF\xFF");
  double v = 0;
  std::memcpy(&v, d.data() + 13, 8);
  EXPECT_EQ(v, 1.5);
  EXPECT_EQ(std::string(d.data() + 21, 4), std::string("\x00\x00\x00\x80", 4));
  std::memcpy(&v, d.data() + 25, 8);
  // 20000 ticks past the epoch is 2 ms.
  EXPECT_EQ(v, 2.0);

  FrameWriter t;
  // text16 writes a 2-byte length, so a 70000-byte string is cut to 65535 bytes.
  t.text16(std::string(70000, 'x'));
  EXPECT_EQ(t.data().size(), 2u + 65535);
}

TEST(Fexlor4Wire, ReaderSplitsFramesFedInPiecesAndRefusesBrokenLengths) {
  const std::string stream = frame(kMsgReady, "") +
                             frame(kMsgWrite, write_body(7, 2.5, 0xA1B2C3D4)) +
                             frame(kMsgFatal, "port busy");
  FrameReader r(kMaxInboundFrame);
  std::vector<std::pair<uint8_t, std::string>> got;
  uint8_t type = 0;
  std::string body;
  // Feeding one byte at a time makes the reader keep partial prefixes and bodies between calls;
  // the inner loop drains each frame that byte completes.
  for (const char c : stream) {
    r.feed(&c, 1);
    while (r.next(type, body) == FrameReader::Result::kFrame) got.emplace_back(type, body);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(kMsgReady, std::string()));
  WriteEvent ev;
  ASSERT_TRUE(decode_write(got[1].second, ev));
  EXPECT_EQ(ev.ticket, 0xA1B2C3D4u);
  EXPECT_EQ(ev.index, 7);
  EXPECT_EQ(ev.value, 2.5);
  EXPECT_EQ(got[2].second, "port busy");

  // Three length prefixes the reader refuses, each tried on a fresh reader.
  for (const std::string& bad :
       {std::string("\x00\x00\x00\x00", 4), std::string("\x01\x00\x01\x00W", 5),
        std::string("\xFF\xFF\xFF\xFF", 4)}) {
    FrameReader br(kMaxInboundFrame);
    br.feed(bad.data(), bad.size());
    EXPECT_EQ(br.next(type, body), FrameReader::Result::kMalformed);
    // Broken for good, whatever follows.
    const std::string ok = frame(kMsgReady, "");
    // Once malformed, the reader refuses even a valid frame fed afterwards.
    br.feed(ok.data(), ok.size());
    EXPECT_EQ(br.next(type, body), FrameReader::Result::kMalformed);
  }
  // decode_write needs exactly 16 bytes: 15 and 17 are refused.
  EXPECT_FALSE(decode_write(write_body(1, 1).substr(0, 15), ev));
  EXPECT_FALSE(decode_write(write_body(1, 1) + "x", ev));
}

TEST(Fexlor4Wire, WritesAndVerdictsTravelWithTheirTicket) {
  FrameWriter w;
  // Both helpers append to one writer, giving two frames back to back that a single feed delivers.
  write_frame(w, WriteEvent{0xFFFFFFFE, -3, 1.0});
  verdict_frame(w, Verdict{0xFFFFFFFE, 0x80310000u});
  FrameReader r(kMaxInboundFrame);
  r.feed(w.data().data(), w.data().size());
  uint8_t type = 0;
  std::string body;
  ASSERT_EQ(r.next(type, body), FrameReader::Result::kFrame);
  EXPECT_EQ(type, kMsgWrite);
  WriteEvent ev;
  ASSERT_TRUE(decode_write(body, ev));
  EXPECT_EQ(ev.ticket, 0xFFFFFFFEu);
  EXPECT_EQ(ev.index, -3);
  EXPECT_EQ(ev.value, 1.0);
  ASSERT_EQ(r.next(type, body), FrameReader::Result::kFrame);
  EXPECT_EQ(type, kMsgVerdict);
  // A verdict body is the ticket followed by the status, four little-endian bytes each.
  EXPECT_EQ(body, std::string("\xFE\xFF\xFF\xFF\x00\x00\x31\x80", 8));
  Verdict v;
  ASSERT_TRUE(decode_verdict(body, v));
  EXPECT_EQ(v.ticket, 0xFFFFFFFEu);
  EXPECT_EQ(v.status, 0x80310000u);
  // Like write bodies, verdict bodies must be exactly 8 bytes.
  EXPECT_FALSE(decode_verdict(body.substr(0, 7), v));
  EXPECT_FALSE(decode_verdict(body + "x", v));
}

// The library's end of a socket pair, read by pump_events on a thread of its own.
class Fexlor4Pump : public ::testing::Test {
 protected:
  void SetUp() override {
    // fds_[0] is the library's end read by pump_events, fds_[1] the peer the tests write to; both
    // are non-blocking.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_), 0);
    // Writing a count to this eventfd wakes a pump_events call waiting on the socket.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake_, 0);
  }
  void TearDown() override {
    // Descriptors already closed are set to -1, so they are not closed twice.
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
    close(wake_);
  }

  // The whole buffer must go in one send; MSG_NOSIGNAL makes a closed peer an error rather than
  // SIGPIPE.
  void peer_send(const std::string& bytes) {
    ASSERT_EQ(send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void peer_close() {
    close(fds_[1]);
    fds_[1] = -1;
  }

  // Runs pump_events on the calling thread until it ends, recording each handler call in the
  // fixture's vectors and counter.
  PumpEnd pump() {
    PumpHandlers h;
    h.on_write = [&](const WriteEvent& ev) { writes_.push_back(ev); };
    h.on_ready = [&] { ++readies_; };
    h.on_fatal = [&](std::string_view t) { fatals_.emplace_back(t); };
    h.on_log = [&](std::string_view t) { logs_.emplace_back(t); };
    return pump_events(fds_[0], wake_, stop_, h);
  }

  int fds_[2] = {-1, -1};
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<WriteEvent> writes_;
  std::vector<std::string> fatals_;
  std::vector<std::string> logs_;
  int readies_ = 0;
};

TEST_F(Fexlor4Pump, DeliversWritesAndFatalTextsUntilThePeerCloses) {
  peer_send(frame(kMsgReady, "") + frame(kMsgWrite, write_body(3, 1.0)) +
            frame(kMsgLog, "login refused") + frame(kMsgFatal, "cannot listen") +
            frame(kMsgWrite, write_body(80001, -4.5)));
  // Closing after sending leaves every frame buffered, so the pump reads them all before it sees
  // end of stream.
  peer_close();
  EXPECT_EQ(pump(), PumpEnd::kPeerClosed);
  ASSERT_EQ(writes_.size(), 2u);
  EXPECT_EQ(writes_[0].index, 3);
  // A fatal frame does not end the loop: the write after it is still delivered, and its index
  // passes through even though it is a group number.
  EXPECT_EQ(writes_[1].index, 80001);
  EXPECT_EQ(writes_[1].value, -4.5);
  EXPECT_EQ(fatals_, std::vector<std::string>{"cannot listen"});
  EXPECT_EQ(logs_, std::vector<std::string>{"login refused"});
  // Ready, log and fatal each reach their own handler.
  EXPECT_EQ(readies_, 1);
}

TEST_F(Fexlor4Pump, MalformedFramesEndTheLoopAfterTheGoodOnes) {
  const std::string good = frame(kMsgWrite, write_body(5, 1.0));
  const std::string cases[] = {
      frame('Z', ""),                                 // unknown type
      frame(kMsgWrite, write_body(5, 1.0) + "\x01"),  // write body too long
      frame(kMsgWrite, "\x01\x02"),                   // write body too short
      frame(kMsgReady, "x"),                          // ready with a body
      std::string("\x00\x00\x00\x00", 4),             // empty frame
      std::string("\x00\x00\x10\x00", 4),             // longer than any server frame
  };
  // Each case swaps a fresh socket pair into the fixture and closes the old one, so no leftover
  // bytes carry over.
  for (const std::string& bad : cases) {
    writes_.clear();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    std::swap(fds_[0], sv[0]);
    std::swap(fds_[1], sv[1]);
    close(sv[0]);
    close(sv[1]);
    // Only the good frame before the bad one is delivered; the loop ends at the malformed frame.
    peer_send(good + bad + good);
    EXPECT_EQ(pump(), PumpEnd::kMalformed);
    EXPECT_EQ(writes_.size(), 1u);
  }
}

TEST_F(Fexlor4Pump, StopRequestWakesTheLoopAndAStopInsideAHandlerEndsIt) {
  // Nothing is sent, so pump_events blocks; the stopper sets the flag first and then writes an
  // 8-byte count to the eventfd so the woken loop sees it.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop_.store(true);
    const uint64_t one = 1;
    ASSERT_EQ(write(wake_, &one, sizeof one), 8);
  });
  EXPECT_EQ(pump(), PumpEnd::kStopped);
  stopper.join();

  // The socket pair is still open; the flag is cleared for the second part.
  stop_.store(false);
  PumpHandlers h;
  int calls = 0;
  h.on_write = [&](const WriteEvent&) {
    ++calls;
    stop_.store(true);
  };
  // Both writes arrive in one send, yet the loop checks the flag after each frame, so the second
  // write is never delivered.
  peer_send(frame(kMsgWrite, write_body(1, 1)) + frame(kMsgWrite, write_body(2, 1)));
  EXPECT_EQ(pump_events(fds_[0], wake_, stop_, h), PumpEnd::kStopped);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orv::fexlor4
