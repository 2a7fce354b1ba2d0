/*
 * Checks StationModel on its own: each test hands ASDUs to handle_asdu() and compares the answer
 * ASDUs and command events in ModelOutput, with no link layer between. Points are added with
 * add_point() and commands with add_command() before requests, and set_point() and
 * set_command_negative() change state between them. encode_cp56() is checked separately, and a
 * ManualClock installed by ScopedClock fixes the time stamps of spontaneous answers.
 */
#include "tools/sim/station_model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/clock.h"

namespace orv::sim {
namespace {

Point point(PointType t, uint32_t ioa, double v, uint8_t q = 0, bool tag = false, int group = 0) {
  Point p;
  p.type = t;
  p.ioa = ioa;
  p.value = v;
  p.quality = q;
  p.time_tag = tag;
  p.group = group;
  return p;
}

// Also checks that every answer is queued in the configured response class; keep receives the
// whole output for tests that look at malformed.
std::vector<Bytes> run(StationModel& m, const Bytes& asdu, ModelOutput* keep = nullptr) {
  ModelOutput out;
  m.handle_asdu(asdu, out);
  std::vector<Bytes> r;
  for (const auto& q : out.asdus) {
    EXPECT_EQ(q.data_class, m.options().response_class);
    r.push_back(q.asdu);
  }
  if (keep != nullptr) *keep = out;
  return r;
}

StationOptions options(int ca, AsduSizes sizes = {}) {
  StationOptions o;
  o.common_address = ca;
  o.sizes = sizes;
  return o;
}

// 14:07:09.123 becomes 9123 ms = 0x23A3, sent low byte first as A3 23, then minute 7, hour 0x0E,
// day 5, month 3 and year 24 = 0x18.
TEST(SimCp56, EncodesLocalTimeInSevenBytes) {
  EXPECT_EQ(encode_cp56(EncodeDateTime(2024, 3, 5, 14, 7, 9, 123)),
            (Bytes{0xA3, 0x23, 0x07, 0x0E, 0x05, 0x03, 0x18}));
  // 59.999 s gives 59999 = 0xEA5F, written 5F EA; year 99 = 0x63.
  EXPECT_EQ(encode_cp56(EncodeDateTime(1999, 12, 31, 23, 59, 59, 999)),
            (Bytes{0x5F, 0xEA, 0x3B, 0x17, 0x1F, 0x0C, 0x63}));
  // NAN gives zeros with only 0x80 set in the minute byte.
  EXPECT_EQ(encode_cp56(NAN), (Bytes{0, 0, 0x80, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Interrogation

TEST(SimStationModel, InterrogationAnswersConfirmationDataAndTermination) {
  StationModel m(options(5));
  m.add_point(point(PointType::kSingle, 1, 1));
  m.add_point(point(PointType::kSingle, 2, 0, kQualIv));
  m.add_point(point(PointType::kDouble, 101, 2));
  m.add_point(point(PointType::kFloat, 201, 1.5));
  m.add_point(point(PointType::kCounter, 301, 1000));  // counters only on counter interrogation

  // Five answers: confirmation, both singles in one type 1 ASDU, the double, the float and
  // termination; the counter stays out.
  const auto r = run(m, {100, 1, 6, 5, 0, 0, 20});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], (Bytes{100, 1, 7, 5, 0, 0, 20}));
  // Value 1 with no quality is 0x01; the IV point with value 0 is 0x80.
  EXPECT_EQ(r[1], (Bytes{1, 2, 20, 5, 1, 0, 0x01, 2, 0, 0x80}));
  EXPECT_EQ(r[2], (Bytes{3, 1, 20, 5, 101, 0, 0x02}));
  // 1.5 is 0x3FC00000 as an IEEE 754 float, written low byte first.
  EXPECT_EQ(r[3], (Bytes{13, 1, 20, 5, 201, 0, 0x00, 0x00, 0xC0, 0x3F, 0x00}));
  EXPECT_EQ(r[4], (Bytes{100, 1, 10, 5, 0, 0, 20}));
}

TEST(SimStationModel, EveryFieldAtItsConfiguredSize) {
  struct Case {
    AsduSizes sizes;
    int ca;
    Bytes gi, actcon, data;
  };
  // The third size is the IOA width: 1 gives the single IOA byte 7, 2 gives 7 0.
  const Case cases[] = {
      {{1, 1, 1}, 5, {100, 1, 6, 5, 0, 20}, {100, 1, 7, 5, 0, 20}, {1, 1, 20, 5, 7, 1}},
      {{1, 1, 2}, 5, {100, 1, 6, 5, 0, 0, 20}, {100, 1, 7, 5, 0, 0, 20}, {1, 1, 20, 5, 7, 0, 1}},
      // Two-byte cause: the originator of the request comes back in every answer.
      {{2, 2, 3},
       0x0105,
       {100, 1, 6, 9, 0x05, 0x01, 0, 0, 0, 20},
       {100, 1, 7, 9, 0x05, 0x01, 0, 0, 0, 20},
       {1, 1, 20, 9, 0x05, 0x01, 7, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizes.ioa);
    StationModel m(options(c.ca, c.sizes));
    m.add_point(point(PointType::kSingle, 7, 1));
    const auto r = run(m, c.gi);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], c.actcon);
    EXPECT_EQ(r[1], c.data);
    // The termination is the confirmation with cause 10, whose byte sits at index 2 in every case.
    Bytes term = c.actcon;
    term[2] = 10;
    EXPECT_EQ(r[2], term);
  }
}

TEST(SimStationModel, InterrogationAnswerSplitIntoAsdusThatFitAFrame) {
  StationOptions o = options(1);
  o.max_asdu_length = 40;
  StationModel m(o);
  for (uint32_t i = 1; i <= 30; ++i) m.add_point(point(PointType::kSingle, i, i % 2));
  const auto r = run(m, {100, 1, 6, 1, 0, 0, 20});
  // (40 - 4) / 3 = 12 objects per ASDU: 12 + 12 + 6.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1][1], 12);
  EXPECT_EQ(r[2][1], 12);
  EXPECT_EQ(r[3][1], 6);
  // 4 header bytes plus six 3-byte objects = 22.
  EXPECT_EQ(r[3].size(), 4u + 6 * 3);
  // The objects run 1 to 12, 13 to 24 and 25 to 30.
  EXPECT_EQ(r[3][4], 25);  // first object of the last one
  for (const Bytes& b : r) EXPECT_LE(b.size(), 40u);

  // As sequences: one base address per run of following addresses.
  StationOptions q = options(1);
  q.sequences = true;
  StationModel s(q);
  for (uint32_t i = 1; i <= 3; ++i) s.add_point(point(PointType::kSingle, i, 1));
  s.add_point(point(PointType::kSingle, 10, 0));
  const auto rs = run(s, {100, 1, 6, 1, 0, 0, 20});
  ASSERT_EQ(rs.size(), 4u);
  // 0x83 is the sequence bit 0x80 with three objects: IOA 1 once, then the values 1 1 1.
  EXPECT_EQ(rs[1], (Bytes{1, 0x83, 20, 1, 1, 0, 1, 1, 1}));
  // IOA 10 does not follow 3, so it starts its own ASDU.
  EXPECT_EQ(rs[2], (Bytes{1, 0x81, 20, 1, 10, 0, 0}));
}

TEST(SimStationModel, GroupInterrogationAndRefusals) {
  StationModel m(options(1));
  m.add_point(point(PointType::kSingle, 1, 1, 0, false, 2));
  m.add_point(point(PointType::kSingle, 2, 1));
  // Qualifier 22 asks for group 2; only IOA 1 is in it, and its data carry the qualifier as cause.
  auto r = run(m, {100, 1, 6, 1, 0, 0, 22});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1], (Bytes{1, 1, 22, 1, 1, 0, 1}));

  struct Case {
    const char* name;
    Bytes in, out;
  };
  // Refusals set 0x40 on the cause: 0x47 refuses with cause 7, and 0x40 with 44, 45 or 46 marks an
  // unknown type, cause or common address; deactivation is confirmed with 9.
  const Case cases[] = {
      {"qualifier out of range", {100, 1, 6, 1, 0, 0, 50}, {100, 1, 0x47, 1, 0, 0, 50}},
      {"deactivation", {100, 1, 8, 1, 0, 0, 20}, {100, 1, 9, 1, 0, 0, 20}},
      {"unknown cause", {100, 1, 3, 1, 0, 0, 20}, {100, 1, 0x40 | 45, 1, 0, 0, 20}},
      {"unknown common address", {100, 1, 6, 9, 0, 0, 20}, {100, 1, 0x40 | 46, 9, 0, 0, 20}},
      {"unknown type", {104, 1, 6, 1, 0, 0, 0xAA, 0x55}, {104, 1, 0x40 | 44, 1, 0, 0, 0xAA, 0x55}},
      {"clock synchronisation",
       {103, 1, 6, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7},
       {103, 1, 7, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = run(m, c.in);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], c.out);
  }
  // Broadcast common address and the test bit, which every answer keeps.
  r = run(m, {100, 1, 0x86, 0xFF, 0, 0, 20});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0][2], 0x87);
  EXPECT_EQ(r[1][2], 0x94);
  EXPECT_EQ(r[2][2], 0x8A);
}

TEST(SimStationModel, MalformedRequestsAreIgnored) {
  StationModel m(options(1));
  m.add_point(point(PointType::kSingle, 1, 1));
  // Each request is cut short or too long for its type: empty, missing address bytes, a trailing
  // byte, a one-byte IOA, no command byte, no qualifier, or a time shorter than seven bytes.
  for (const Bytes& in : {Bytes{}, Bytes{100, 1, 6}, Bytes{100, 1, 6, 1, 0, 0, 20, 0},
                          Bytes{100, 1, 6, 1, 0}, Bytes{102, 1, 5, 1, 1}, Bytes{45, 1, 6, 1, 1, 0},
                          Bytes{101, 1, 6, 1, 0, 0}, Bytes{103, 1, 6, 1, 0, 0, 1}}) {
    ModelOutput out;
    EXPECT_TRUE(run(m, in, &out).empty());
    // malformed is set and nothing is answered.
    EXPECT_TRUE(out.malformed);
  }
}

// ---------------------------------------------------------------------------------------------
// Counters and reads

TEST(SimStationModel, CounterInterrogationReadsAndFreezes) {
  StationModel m(options(1));
  m.add_point(point(PointType::kCounter, 301, 1000));
  m.add_point(point(PointType::kCounter, 302, 2000, 0, false, 1));
  m.add_point(point(PointType::kSingle, 1, 1));

  // Qualifier 5 reads all counters with cause 37; IOA 301 = 0x012D and 1000 = 0x03E8 go low byte
  // first, each followed by a last byte 0.
  auto r = run(m, {101, 1, 6, 1, 0, 0, 5});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (Bytes{101, 1, 7, 1, 0, 0, 5}));
  EXPECT_EQ(r[1],
            (Bytes{15, 2, 37, 1, 0x2D, 1, 0xE8, 0x03, 0, 0, 0, 0x2E, 1, 0xD0, 0x07, 0, 0, 0}));
  EXPECT_EQ(r[2], (Bytes{101, 1, 10, 1, 0, 0, 5}));

  // Group 1 only, cause 38.
  r = run(m, {101, 1, 6, 1, 0, 0, 1});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1], (Bytes{15, 1, 38, 1, 0x2E, 1, 0xD0, 0x07, 0, 0, 0}));

  // Freeze without reset, then freeze with reset: no data, next sequence number each time.
  r = run(m, {101, 1, 6, 1, 0, 0, 0x45});
  EXPECT_EQ(r.size(), 2u);
  r = run(m, {101, 1, 6, 1, 0, 0, 0x85});
  EXPECT_EQ(r.size(), 2u);
  const Point* p = m.find_point(301);
  ASSERT_NE(p, nullptr);
  // After two freezes the quality of 301 is 2, and the freeze with reset set its value to 0.
  EXPECT_EQ(p->quality, 2);
  EXPECT_EQ(p->value, 0);

  // Qualifier 0 is refused with 0x47.
  r = run(m, {101, 1, 6, 1, 0, 0, 0});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][2], 0x47);
}

TEST(SimStationModel, ReadEncodesEachKindOfPoint) {
  StationModel m(options(1));
  struct Case {
    Point p;
    Bytes element;
    int type_id;
  };
  // 0xF1 quality gives 0xF0 as 0x01 is dropped; value 7 goes out as on; normalized 1.0 and scaled
  // 40000 saturate at 0x7FFF; 1e300 becomes float infinity 0x7F800000; normalized NAN goes out as
  // 0 with quality 0xF1; counter -1 is 0xFFFFFFFF; 2779096485 is 0xA5A5A5A5.
  const Case cases[] = {
      {point(PointType::kSingle, 1, 0, 0xF1), {0xF0}, 1},  // OV is no SIQ bit
      {point(PointType::kSingle, 2, 7), {0x01}, 1},
      {point(PointType::kDouble, 3, 3, 0x30), {0x33}, 3},
      {point(PointType::kNormalized, 4, 0.5), {0x00, 0x40, 0x00}, 9},
      {point(PointType::kNormalized, 5, -1.0), {0x00, 0x80, 0x00}, 9},
      {point(PointType::kNormalized, 6, 1.0), {0xFF, 0x7F, 0x00}, 9},
      {point(PointType::kNormalized, 7, NAN, 0xFF), {0x00, 0x00, 0xF1}, 9},
      {point(PointType::kScaled, 8, -2), {0xFE, 0xFF, 0x00}, 11},
      {point(PointType::kScaled, 9, 40000, kQualOv), {0xFF, 0x7F, 0x01}, 11},
      {point(PointType::kFloat, 10, -2.0), {0x00, 0x00, 0x00, 0xC0, 0x00}, 13},
      {point(PointType::kFloat, 11, 1e300), {0x00, 0x00, 0x80, 0x7F, 0x00}, 13},
      {point(PointType::kCounter, 12, -1, 0x85), {0xFF, 0xFF, 0xFF, 0xFF, 0x85}, 15},
      {point(PointType::kBits, 13, 2779096485.0), {0xA5, 0xA5, 0xA5, 0xA5, 0x00}, 7},
  };
  for (const Case& c : cases) m.add_point(c.p);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.ioa);
    // A read has cause 5 and one IOA; the answer is one ASDU with the point's own type id and
    // cause 5.
    const auto r = run(m, {102, 1, 5, 1, static_cast<uint8_t>(c.p.ioa), 0});
    ASSERT_EQ(r.size(), 1u);
    Bytes want{static_cast<uint8_t>(c.type_id), 1, 5, 1, static_cast<uint8_t>(c.p.ioa), 0};
    want.insert(want.end(), c.element.begin(), c.element.end());
    EXPECT_EQ(r[0], want);
  }
  // IOA 0x03E7 has no point: 0x40 | 47 = 0x6F.
  EXPECT_EQ(run(m, {102, 1, 5, 1, 0xE7, 0x03}),
            (std::vector<Bytes>{{102, 1, 0x6F, 1, 0xE7, 0x03}}));
  // A read with cause 6 is an unknown cause: 0x40 | 45 = 0x6D.
  EXPECT_EQ(run(m, {102, 1, 6, 1, 1, 0}), (std::vector<Bytes>{{102, 1, 0x6D, 1, 1, 0}}));
}

// ---------------------------------------------------------------------------------------------
// Spontaneous changes and commands

TEST(SimStationModel, SpontaneousChangeCarriesTheCurrentTimeWhenTagged) {
  // The clock is frozen at the time of the CP56 test, and ScopedClock makes the model read it
  // until the end of the test.
  ManualClock clock(EncodeDateTime(2024, 3, 5, 14, 7, 9, 123));
  ScopedClock use(clock);
  StationOptions o = options(1);
  o.spontaneous_class = 2;
  StationModel m(o);
  m.add_point(point(PointType::kSingle, 1, 0, 0, true));
  m.add_point(point(PointType::kFloat, 2, 0));
  ModelOutput out;
  EXPECT_TRUE(m.set_point(1, 1, kQualNt, true, out));
  EXPECT_TRUE(m.set_point(2, 2.0, 0, true, out));
  EXPECT_TRUE(m.set_point(2, 3.0, 0, false, out));  // quiet change: nothing queued
  EXPECT_FALSE(m.set_point(99, 1, 0, true, out));
  ASSERT_EQ(out.asdus.size(), 2u);
  EXPECT_EQ(out.asdus[0].data_class, 2);
  // The time-tagged single is type 30: 0x41 is value 1 with kQualNt, then the seven time bytes of
  // the CP56 test, with cause 3.
  EXPECT_EQ(out.asdus[0].asdu,
            (Bytes{30, 1, 3, 1, 1, 0, 0x41, 0xA3, 0x23, 0x07, 0x0E, 0x05, 0x03, 0x18}));
  // The untagged float is type 13, and 2.0 is 0x40000000.
  EXPECT_EQ(out.asdus[1].asdu, (Bytes{13, 1, 3, 1, 2, 0, 0, 0, 0, 0x40, 0}));
  // The quiet change still updates the value.
  EXPECT_EQ(m.find_point(2)->value, 3.0);
}

class SimStationCommands : public ::testing::Test {
 protected:
  // No CommandPoint is added here, and commands to 5 and 101 are still served.
  SimStationCommands() : m_(options(1)) {
    m_.add_point(point(PointType::kSingle, 5, 0));
    m_.add_point(point(PointType::kDouble, 101, 1));
  }
  std::vector<Bytes> send(const Bytes& asdu) {
    ModelOutput out;
    m_.handle_asdu(asdu, out);
    // events_ collects command events over all sends of a test.
    events_.insert(events_.end(), out.commands.begin(), out.commands.end());
    std::vector<Bytes> r;
    for (auto& q : out.asdus) r.push_back(q.asdu);
    return r;
  }
  StationModel m_;
  std::vector<CommandEvent> events_;
};

TEST_F(SimStationCommands, SelectThenExecuteConfirmsTerminatesAndSwitchesTheIndication) {
  // 0x8D is the select bit 0x80, qualifier 3 in bits 2 and up (0x0C) and state 1.
  EXPECT_EQ(send({45, 1, 6, 1, 5, 0, 0x8D}), (std::vector<Bytes>{{45, 1, 7, 1, 5, 0, 0x8D}}));
  EXPECT_EQ(m_.find_point(5)->value, 0);  // a select changes nothing
  // The execute answers with confirmation, termination and a cause 11 indication of IOA 5 with
  // value 1.
  EXPECT_EQ(send({45, 1, 6, 1, 5, 0, 0x0D}),
            (std::vector<Bytes>{
                {45, 1, 7, 1, 5, 0, 0x0D}, {45, 1, 10, 1, 5, 0, 0x0D}, {1, 1, 11, 1, 5, 0, 0x01}}));
  EXPECT_EQ(m_.find_point(5)->value, 1);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_TRUE(events_[0].select);
  EXPECT_FALSE(events_[1].select);
  EXPECT_EQ(events_[1].type_id, 45);
  EXPECT_EQ(events_[1].ioa, 5u);
  EXPECT_EQ(events_[1].value, 1);
  // 0x0D shifted right by two gives qualifier 3.
  EXPECT_EQ(events_[1].qualifier, 3);
  EXPECT_TRUE(events_[1].positive);

  // Double command OFF (DCS 1) on the double point.
  send({46, 1, 6, 1, 101, 0, 0x81});
  // Execute with DCS 1 sets the double point to 1.
  EXPECT_EQ(send({46, 1, 6, 1, 101, 0, 0x01}).size(), 3u);
  EXPECT_EQ(m_.find_point(101)->value, 1);
  // This execute has no select before it and still goes through, ending in a type 3 indication
  // with 0x02.
  EXPECT_EQ(send({46, 1, 6, 1, 101, 0, 0x02}).back(), (Bytes{3, 1, 11, 1, 101, 0, 0x02}));
}

TEST_F(SimStationCommands, NegativeConfirmations) {
  CommandPoint guarded;
  guarded.ioa = 7;
  guarded.require_select = true;
  guarded.linked_ioa = 5;
  // IOA 7 needs a select first and drives indication 5; IOA 8 takes only type 46.
  m_.add_command(guarded);
  CommandPoint only_double;
  only_double.ioa = 8;
  only_double.type_id = 46;
  m_.add_command(only_double);

  struct Case {
    const char* name;
    Bytes in;
    uint8_t cause;
  };
  // Each refusal echoes the request with only the cause byte replaced; deactivation gets 9, with
  // no negative bit.
  const Case cases[] = {
      {"double command with DCS 0", {46, 1, 6, 1, 101, 0, 0x80}, 0x47},
      {"double command with DCS 3", {46, 1, 6, 1, 101, 0, 0x03}, 0x47},
      {"execute without select", {45, 1, 6, 1, 7, 0, 0x01}, 0x47},
      {"wrong type for the address", {45, 1, 6, 1, 8, 0, 0x81}, 0x47},
      {"unknown cause", {45, 1, 3, 1, 5, 0, 0x81}, 0x40 | 45},
      {"deactivation", {45, 1, 8, 1, 5, 0, 0x81}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = send(c.in);
    ASSERT_EQ(r.size(), 1u);
    Bytes want = c.in;
    want[2] = c.cause;
    EXPECT_EQ(r[0], want);
  }
  // Select then an execute with another value: refused; with the selected value: done, and
  // the linked indication follows.
  send({45, 1, 6, 1, 7, 0, 0x81});
  // A select for 1 followed by an execute of 0 is refused.
  EXPECT_EQ(send({45, 1, 6, 1, 7, 0, 0x00})[0][2], 0x47);
  send({45, 1, 6, 1, 7, 0, 0x81});
  EXPECT_EQ(send({45, 1, 6, 1, 7, 0, 0x01}).size(), 3u);
  // The execute on 7 switched the linked IOA 5.
  EXPECT_EQ(m_.find_point(5)->value, 1);

  // Switched negative per address, then for the whole station.
  m_.set_command_negative(5, true);
  // While negative, both select and execute are refused and point 5 keeps 1.
  EXPECT_EQ(send({45, 1, 6, 1, 5, 0, 0x81}), (std::vector<Bytes>{{45, 1, 0x47, 1, 5, 0, 0x81}}));
  EXPECT_EQ(send({45, 1, 6, 1, 5, 0, 0x00}), (std::vector<Bytes>{{45, 1, 0x47, 1, 5, 0, 0x00}}));
  EXPECT_EQ(m_.find_point(5)->value, 1);
  EXPECT_FALSE(events_.back().positive);
  m_.set_command_negative(5, false);
  EXPECT_EQ(send({45, 1, 6, 1, 5, 0, 0x81})[0][2], 7);
  // Address 0 switches the whole station negative, here covering IOA 9, which has no point.
  m_.set_command_negative(0, true);
  EXPECT_EQ(send({45, 1, 6, 1, 9, 0, 0x81})[0][2], 0x47);
}

TEST(SimStationModelCommands, UnknownAddressRefusedWhenNotAcceptingAny) {
  StationOptions o = options(1);
  o.accept_unknown_commands = false;
  StationModel m(o);
  CommandPoint c;
  c.ioa = 3;
  m.add_command(c);
  // With unknown commands refused, IOA 4 gets 0x40 | 47 = 0x6F, while the configured IOA 3 is
  // confirmed.
  EXPECT_EQ(run(m, {45, 1, 6, 1, 4, 0, 0x81}), (std::vector<Bytes>{{45, 1, 0x6F, 1, 4, 0, 0x81}}));
  EXPECT_EQ(run(m, {45, 1, 6, 1, 3, 0, 0x81}), (std::vector<Bytes>{{45, 1, 7, 1, 3, 0, 0x81}}));
}

}  // namespace
}  // namespace orv::sim
