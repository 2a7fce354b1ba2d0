// The fd-3 link: the init frame and update batches as the library builds them, whatever the
// pieces they arrive in; every malformed stream ends in one fatal frame.

#include "opcua/ua/server/library_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ua_server/fake_library.h"

namespace orv::ua::server {
namespace {

using test::InitData;

// The sample covers login with credentials, two groups (one with an empty name) and two variables
// of different types and access values. Each initial record is value, status, source ms and server
// ms, in the order init_frame writes them.
InitData sample() {
  InitData s;
  s.port = 4840;
  s.login = true;
  s.user = "operator";
  s.password = "secret";
  s.pki = "/etc/orvald/pki";
  s.groups = {{80001, "\xD0\x9A\xD0\x9F-1"}, {7, ""}};
  s.variables = {{2, 80001, kTypeBoolean, 3, "TS_1", {1, 0, 1714979289123, 1714979289124}},
                 {4, 7, kTypeDouble, 1, "TI_1", {-2.5, 0x80320000, 0, 1}}};
  return s;
}

// Splits a byte string into whole frames with the same reader the fake library uses. It stops at
// the first frame that is incomplete or bad.
std::vector<test::Frame> frames_of(std::string bytes) {
  fexlor4::FrameReader r(1 << 20);
  r.feed(bytes.data(), bytes.size());
  std::vector<test::Frame> out;
  test::Frame f;
  while (r.next(f.type, f.body) == fexlor4::FrameReader::Result::kFrame) out.push_back(f);
  return out;
}

// The same stream is fed in pieces of 1, 3 and 7 bytes, then all at once. Every split must produce
// the same callbacks, so frames cut anywhere and several frames in one piece are both handled.
TEST(LibraryLink, InitAndUpdatesArriveWhateverTheirPieces) {
  const InitData data = sample();
  const std::string stream =
      test::init_frame(data) +
      test::update_frame({{2, 0, 0, 10, 11}, {4, 3.25, 0x80000000, 12, 13}}) +
      test::verdict_frame(77, 0x80310000) + test::update_frame({});
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    LinkInit got;
    std::string user_seen;
    std::vector<std::pair<int32_t, LinkValue>> updates;
    std::vector<std::pair<uint32_t, uint32_t>> verdicts;
    // The callbacks come in this order: init, update, verdict. The init callback reads user and
    // password before moving the struct, because the moved-from strings no longer hold them.
    LibraryLink link({[&](LinkInit& init) {
                        user_seen = init.user + "/" + init.password;
                        got = std::move(init);
                      },
                      [&](int32_t index, const LinkValue& v) { updates.emplace_back(index, v); },
                      [&](uint32_t t, uint32_t st) { verdicts.emplace_back(t, st); }});
    // substr clamps the last piece to what is left. Every receive must return true, since false
    // means the link judged the stream malformed.
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(link.receive(std::string_view(stream).substr(at, piece))) << piece;
    }
    EXPECT_EQ(user_seen, "operator/secret");
    EXPECT_EQ(got.port, 4840);
    EXPECT_TRUE(got.login_required);
    EXPECT_EQ(got.pki, "/etc/orvald/pki");
    ASSERT_EQ(got.groups.size(), 2u);
    EXPECT_EQ(got.groups[0].name, "\xD0\x9A\xD0\x9F-1");
    EXPECT_EQ(got.groups[1].index, 7);
    ASSERT_EQ(got.variables.size(), 2u);
    // Millisecond values this large come through exactly, because they stay below 2^53.
    EXPECT_EQ(got.variables[0].initial.source_ms, 1714979289123.0);
    EXPECT_EQ(got.variables[0].initial.server_ms, 1714979289124.0);
    EXPECT_EQ(got.variables[1].type, kTypeDouble);
    EXPECT_EQ(got.variables[1].access, 1);
    EXPECT_EQ(got.variables[1].initial.value, -2.5);
    EXPECT_EQ(got.variables[1].initial.status, 0x80320000u);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].first, 4);
    EXPECT_EQ(updates[1].second.value, 3.25);
    EXPECT_EQ(updates[1].second.status, 0x80000000u);
    EXPECT_EQ(updates[1].second.source_ms, 12.0);
    EXPECT_EQ(updates[1].second.server_ms, 13.0);
    EXPECT_EQ(verdicts, (std::vector<std::pair<uint32_t, uint32_t>>{{77, 0x80310000}}));
    // A well-formed stream, its closing empty update batch included, makes the link write nothing
    // back.
    EXPECT_TRUE(link.output().empty());
  }
}

// Cutting the body anywhere short of its end must fail with the same error. The password must stay
// empty, so no half-read init is left behind. Only the uncut body parses.
TEST(LibraryLink, EveryCutOfAnInitBodyIsTooShort) {
  const std::string frame = test::init_frame(sample());
  // The frame's first five bytes are dropped so that only the body goes to parse_init.
  const std::string body = frame.substr(5);
  for (size_t n = 0; n < body.size(); ++n) {
    LinkInit init;
    std::string error;
    ASSERT_FALSE(parse_init(body.substr(0, n), init, error)) << n;
    EXPECT_EQ(error, "init frame too short") << n;
    EXPECT_TRUE(init.password.empty()) << n;
  }
  LinkInit init;
  std::string error;
  EXPECT_TRUE(parse_init(body, init, error)) << error;
}

TEST(LibraryLink, HugeCountsAreRefusedBeforeAnythingIsReserved) {
  InitData s = sample();
  s.groups.clear();
  s.variables.clear();
  std::string body = test::init_frame(s).substr(5);
  // The variable count, last field of an empty space.
  body.replace(body.size() - 4, 4, "\xFF\xFF\xFF\x0F");
  LinkInit init;
  std::string error;
  EXPECT_FALSE(parse_init(body, init, error));
  EXPECT_EQ(error, "init frame too short");
}

TEST(LibraryLink, MalformedStreamSendsOneFatalFrameAndStaysBroken) {
  InitData zero_port = sample();
  zero_port.port = 0;
  InitData bad_type = sample();
  bad_type.variables[1].type = 6;
  const std::string init = test::init_frame(sample());
  std::string two_said_one = test::update_frame({{1, 1, 0, 0, 0}, {2, 1, 0, 0, 0}});
  // Byte 5 is the first byte after the frame's opening five. Overwriting it makes the record count
  // disagree with the two records that follow.
  two_said_one[5] = 1;
  struct Case {
    std::string stream;
    std::string reason;
  };
  const Case cases[] = {
      {std::string("\x01\x00\x00\x00"
                   "X",
                   5),
       "frame type 88"},
      {std::string("\x00\x00\x00\x00", 4), "frame length"},
      {test::update_frame({}), "update before init"},
      {test::init_frame(zero_port), "port 0"},
      {test::init_frame(bad_type), "type code 6"},
      {init + init, "second init"},
      {init + std::string("\x03\x00\x00\x00"
                          "U\x00\x00",
                          7),
       "update batch size"},
      {init + two_said_one, "update batch size"},
      {test::verdict_frame(1, 0), "verdict before init"},
      {init + std::string("\x08\x00\x00\x00"
                          "V\x01\x00\x00\x00\x00\x00\x00",
                          12),
       "verdict size"},
  };
  for (const Case& c : cases) {
    int inits = 0;
    // Only the init callback is set. `inits` counts init frames that got through, which may be one
    // at most, even in the second-init case.
    LibraryLink link({[&](LinkInit&) { ++inits; }, nullptr, nullptr});
    EXPECT_FALSE(link.receive(c.stream)) << c.reason;
    EXPECT_EQ(link.error(), c.reason);
    // Once failed, the link stays broken. A valid frame is refused as well, and no second fatal
    // frame is written, since the output holds exactly one frame.
    EXPECT_FALSE(link.receive(test::update_frame({})));
    const auto out = frames_of(link.output());
    ASSERT_EQ(out.size(), 1u) << c.reason;
    EXPECT_EQ(out[0].type, fexlor4::kMsgFatal);
    EXPECT_EQ(out[0].body, "malformed frame from the library: " + c.reason);
    EXPECT_LE(inits, 1);
  }
}

TEST(LibraryLink, OutgoingFramesAreTheLibrarysOwn) {
  // A link with empty callbacks can still send frames.
  LibraryLink link({});
  link.send_ready();
  link.send_write(41, -3, 2.5);
  link.send_log("login refused");
  // The 1500-character text is cut to kMaxReportText in the fatal frame's body.
  link.send_fatal(std::string(1500, 'x'));
  const auto out = frames_of(link.output());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].type, fexlor4::kMsgReady);
  EXPECT_TRUE(out[0].body.empty());
  fexlor4::WriteEvent w;
  ASSERT_TRUE(fexlor4::decode_write(out[1].body, w));
  EXPECT_EQ(w.ticket, 41u);
  // A negative index is preserved through the write frame.
  EXPECT_EQ(w.index, -3);
  EXPECT_EQ(w.value, 2.5);
  EXPECT_EQ(out[2].type, fexlor4::kMsgLog);
  EXPECT_EQ(out[2].body, "login refused");
  EXPECT_EQ(out[3].type, fexlor4::kMsgFatal);
  EXPECT_EQ(out[3].body.size(), kMaxReportText);
}

}  // namespace
}  // namespace orv::ua::server
