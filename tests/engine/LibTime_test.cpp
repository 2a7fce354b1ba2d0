/*
 * Tests the stopwatch, pause and timer types, CP56Time2a encoding and decoding, and ISO text
 * conversion against a manual clock. The fixture installs a ManualClock for each test through
 * ScopedClock. Every type that reads the current time therefore sees exactly the instant the test
 * sets or advances, and millisecond results are exact. Times are TDateTime values built with
 * EncodeDateTime, and round trips compare them for exact equality.
 */
#include "engine/LibTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/date_time.h"
#include "platform/errors.h"

namespace {

using orv::EncodeDateTime;
using orv::TDateTime;

// Shorthand for EncodeDateTime, taking year, month, day, hour, minute, second and millisecond.
TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  return EncodeDateTime(y, mo, d, h, mi, s, ms);
}

// Renders a tag as upper-case hex bytes joined by single spaces, and pop_back drops the trailing
// space. buf holds two digits, a space and snprintf's terminator.
std::string Hex(const TCP56Time2a& tag) {
  std::string out;
  char buf[4];
  for (uint8_t b : tag) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  out.pop_back();
  return out;
}

// clock_ is declared before scoped_, so it is built first and destroyed last. The clock starts at
// 2024-03-05 10:00.
class LibTime : public ::testing::Test {
 protected:
  orv::ManualClock clock_{At(2024, 3, 5, 10, 0, 0, 0)};
  orv::ScopedClock scoped_{clock_};
};

// Elapsed time spans date changes, not just time of day. Two days less one hour is 47 h =
// 169200000 ms. A clock set back yields 0. A month, 2678400000 ms, is clamped to the int32
// maximum. TimeFromStart also hands back the instant it read.
TEST_F(LibTime, StopwatchMeasuresRealElapsedTimeOverDays) {
  struct Case {
    const char* what;
    TDateTime start, read;
    int32_t expected;
  };
  const Case cases[] = {
      {"same day", At(2024, 3, 5, 10, 0, 0, 0), At(2024, 3, 5, 10, 0, 0, 250), 250},
      {"over midnight", At(2024, 3, 5, 23, 59, 59, 0), At(2024, 3, 6, 0, 0, 1, 0), 2000},
      {"two days later", At(2024, 3, 5, 10, 0, 0, 0), At(2024, 3, 7, 9, 0, 0, 0), 169200000},
      {"over a month end", At(2024, 2, 28, 12, 0, 0, 0), At(2024, 3, 1, 12, 0, 0, 0), 172800000},
      {"clock set back", At(2024, 3, 5, 10, 0, 0, 0), At(2024, 3, 5, 9, 59, 59, 0), 0},
      {"clock set back a day", At(2024, 3, 5, 10, 0, 0, 0), At(2024, 3, 4, 11, 0, 0, 0), 0},
      {"beyond int32", At(2024, 3, 5, 10, 0, 0, 0), At(2024, 4, 5, 10, 0, 0, 0),
       std::numeric_limits<int32_t>::max()},
  };
  for (const Case& c : cases) {
    clock_.set(c.start);
    TTimeChecker sw(true);
    clock_.set(c.read);
    TDateTime used = 0;
    EXPECT_EQ(sw.TimeFromStart(used), c.expected) << c.what;
    EXPECT_EQ(used, c.read) << c.what;
  }
}

TEST_F(LibTime, StartStopAndExplicitStart) {
  TTimeChecker off(false);
  EXPECT_FALSE(off.Started());

  TTimeChecker sw(false);
  // The start lies 1.5 s before the clock, so the first reading is 1500 ms.
  sw.Start(At(2024, 3, 5, 9, 59, 58, 500));  // an explicit instant, not the clock
  EXPECT_TRUE(sw.Started());
  EXPECT_EQ(sw.TimeFromStart(), 1500);

  sw.Start();  // 0: the current time
  clock_.advance_ms(40);
  EXPECT_EQ(sw.TimeFromStart(), 40);

  sw.Stop();  // keeps measuring from the last start
  EXPECT_FALSE(sw.Started());
  clock_.advance_ms(60);
  // 40 ms before the stop plus 60 ms after it gives 100.
  EXPECT_EQ(sw.TimeFromStart(), 100);
}

// A NaN clock cannot be split into date parts, and the stopwatch answers 0 for it.
TEST_F(LibTime, StopwatchGivesZeroWhenTheClockCannotBeSplit) {
  TTimeChecker sw(true);
  clock_.set(std::nan(""));
  TDateTime used = 0;
  EXPECT_EQ(sw.TimeFromStart(used), 0);
}

// CheckExpire(3000, false) needs more than 3000 ms. Once it fires, the pause stops itself, and
// later calls keep answering true without a restart.
TEST_F(LibTime, CheckExpireWithoutRestartStopsAndKeepsAnsweringTrue) {
  TTimeCheckPause p(true);
  clock_.advance_ms(3000);
  EXPECT_FALSE(p.CheckExpire(3000, false));  // strictly greater
  EXPECT_TRUE(p.Started());
  clock_.advance_ms(1);
  EXPECT_TRUE(p.CheckExpire(3000, false));
  EXPECT_FALSE(p.Started());
  clock_.advance_ms(1);
  EXPECT_TRUE(p.CheckExpire(3000, false));
}

// With restart, a hit restarts the pause at the moment of the check. The next expiry then needs
// another 3001 ms from there.
TEST_F(LibTime, CheckExpireWithRestartCountsFromTheMomentOfTheTest) {
  TTimeCheckPause p(true);
  clock_.advance_ms(3001);
  EXPECT_TRUE(p.CheckExpire(3000, true));
  EXPECT_TRUE(p.Started());
  clock_.advance_ms(3000);
  EXPECT_FALSE(p.CheckExpire(3000, true));
  clock_.advance_ms(1);
  EXPECT_TRUE(p.CheckExpire(3000, true));
}

// The pause starts at 23:59:58.000. 00:00:00.500 is 2500 ms later and 00:00:01.001 is 3001 ms
// later, so the midnight rollover must not disturb the count.
TEST_F(LibTime, CheckExpireAcrossMidnight) {
  clock_.set(At(2024, 3, 5, 23, 59, 58, 0));
  TTimeCheckPause p(true);
  clock_.set(At(2024, 3, 6, 0, 0, 0, 500));
  EXPECT_FALSE(p.CheckExpire(3000, true));
  clock_.set(At(2024, 3, 6, 0, 0, 1, 1));
  EXPECT_TRUE(p.CheckExpire(3000, true));
}

struct Cp56Case {
  TDateTime dt;
  TCP56Time2a tag;
};

// Each case is encoded and checked byte for byte. Then the expected bytes are decoded and must
// give back the same TDateTime exactly. back starts at -1 so that a decode writing nothing is
// caught.
TEST_F(LibTime, Cp56GoldenBytesBothWays) {
  const Cp56Case cases[] = {
      {At(2020, 6, 15, 12, 5, 10, 0), {0x10, 0x27, 0x05, 0x0C, 0x0F, 0x06, 0x14}},
      {At(2099, 12, 31, 23, 59, 59, 999), {0x5F, 0xEA, 0x3B, 0x17, 0x1F, 0x0C, 0x63}},
      {At(2001, 1, 1, 0, 0, 0, 1), {0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01}},
  };
  for (const Cp56Case& c : cases) {
    TCP56Time2a tag{};
    DateTimeToCP56Time2a(tag, c.dt);
    EXPECT_EQ(Hex(tag), Hex(c.tag));
    TDateTime back = -1;
    CP56Time2aToDateTime(c.tag, back);
    EXPECT_EQ(back, c.dt) << Hex(c.tag);
  }
}

// half_ms is half a millisecond as a fraction of a day. Inputs up to 0.9 of that on either side of
// the exact instant all encode to the same bytes, so encoding rounds rather than truncates. The
// last call puts 59.999 s plus 1.2 half-milliseconds, which rounds to the next minute.
TEST_F(LibTime, Cp56EncodingRoundsToTheNearestMillisecond) {
  const TDateTime exact = At(2020, 6, 15, 12, 5, 10, 0);
  const TDateTime half_ms = 0.0005 / 86400.0;
  const TDateTime inputs[] = {exact - half_ms * 0.9, exact + half_ms * 0.9,
                              exact - 1e-10};  // a hair below: truncation would give .999
  for (TDateTime dt : inputs) {
    TCP56Time2a tag{};
    DateTimeToCP56Time2a(tag, dt);
    EXPECT_EQ(Hex(tag), "10 27 05 0C 0F 06 14");
  }
  TCP56Time2a tag{};
  DateTimeToCP56Time2a(tag, At(2020, 6, 15, 12, 5, 59, 999) + half_ms * 1.2);  // carries
  EXPECT_EQ(Hex(tag), "00 00 06 0C 0F 06 14");
}

// NaN, very large values and infinity cannot be split into date parts. Each of them must overwrite
// every 0xAA fill byte with the fallback.
TEST_F(LibTime, Cp56UnsplittableDateTimeWritesTheFallback) {
  for (TDateTime dt : {std::nan(""), 1e12, -1e12, std::numeric_limits<double>::infinity()}) {
    TCP56Time2a tag{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    DateTimeToCP56Time2a(tag, dt);
    EXPECT_EQ(Hex(tag), "00 00 00 00 03 04 00");  // 94.0 = 1900-04-03 00:00:00.000
  }
}

// Decoding masks out the flag bits. A tag with a field out of range, or a date that does not
// exist, yields 1900-01-01 00:00 rather than leaving the -1 in place.
TEST_F(LibTime, Cp56DecodingIgnoresFlagBitsAndRefusesInvalidTags) {
  const TDateTime fallback = At(1900, 1, 1, 0, 0, 0, 0);
  const Cp56Case cases[] = {
      // invalid bit, summer-time bit, day of week, year bit 7
      {At(2020, 6, 15, 12, 5, 10, 0), {0x10, 0x27, 0x85, 0x8C, 0xEF, 0xF6, 0x94}},
      {At(2099, 1, 1, 0, 0, 0, 0), {0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0xE3}},
      {fallback, {0x10, 0x27, 0x05, 0x0C, 0x1F, 0x04, 0x15}},  // 31 April 2021
      {fallback, {0x60, 0xEA, 0x05, 0x0C, 0x0F, 0x06, 0x14}},  // ms word 60000
      {fallback, {0x10, 0x27, 0x05, 0x0C, 0x0F, 0x00, 0x14}},  // month 0
      {fallback, {0x10, 0x27, 0x05, 0x0C, 0x00, 0x06, 0x14}},  // day 0
      {fallback, {0x10, 0x27, 0x05, 0x18, 0x0F, 0x06, 0x14}},  // hour 24
      {fallback, {0x10, 0x27, 0x3C, 0x0C, 0x0F, 0x06, 0x14}},  // minute 60
      {fallback, {0x10, 0x27, 0x05, 0x0C, 0x1D, 0x02, 0x15}},  // 29 February 2021
  };
  for (const Cp56Case& c : cases) {
    TDateTime dt = -1;
    CP56Time2aToDateTime(c.tag, dt);
    EXPECT_EQ(dt, c.dt) << Hex(c.tag);
  }
}

// The pointer-and-length overload answers false and leaves the time untouched when the pointer is
// null or fewer than seven bytes are given.
TEST_F(LibTime, Cp56DecodingFromAShortBufferLeavesTheTime) {
  const uint8_t bytes[7] = {0x10, 0x27, 0x05, 0x0C, 0x0F, 0x06, 0x14};
  TDateTime dt = 5.0;
  EXPECT_FALSE(CP56Time2aToDateTime(bytes, 6, dt));
  EXPECT_FALSE(CP56Time2aToDateTime(nullptr, 7, dt));
  EXPECT_EQ(dt, 5.0);
  EXPECT_TRUE(CP56Time2aToDateTime(bytes, 7, dt));
  EXPECT_EQ(dt, At(2020, 6, 15, 12, 5, 10, 0));
}

// DateTimeToIsoStr pads the year to four digits and always writes milliseconds. Parsing wants the
// 23-character form: shorter text gives 0.0 and a trailing zone offset is ignored. A field reads
// its leading digits, so "1x" is 1, while a field with no digits throws. An impossible date or
// hour also throws EConvertError.
TEST_F(LibTime, IsoTextBothWays) {
  EXPECT_EQ(DateTimeToIsoStr(At(2020, 6, 15, 12, 5, 10, 0)), "2020-06-15T12:05:10.000");
  EXPECT_EQ(DateTimeToIsoStr(At(987, 1, 2, 3, 4, 5, 67)), "0987-01-02T03:04:05.067");
  EXPECT_THROW(DateTimeToIsoStr(std::nan("")), orv::EConvertError);

  EXPECT_EQ(IsoStrToDateTime("2020-06-15T12:05:10.123"), At(2020, 6, 15, 12, 5, 10, 123));
  EXPECT_EQ(IsoStrToDateTime("2020-06-15T12:05:10.123+03:00"), At(2020, 6, 15, 12, 5, 10, 123));
  EXPECT_EQ(IsoStrToDateTime("2020-06-15T12:05:1x.123"), At(2020, 6, 15, 12, 5, 1, 123));
  EXPECT_EQ(IsoStrToDateTime("2020-06-15T12:05:10.12"), 0.0);  // 22 characters
  EXPECT_EQ(IsoStrToDateTime(""), 0.0);
  // A separator out of place: the walk fails and gives 0001-01-01.
  EXPECT_EQ(IsoStrToDateTime("2020/06/15T12:05:10.123"), At(1, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(IsoStrToDateTime("2020-06-15 12:05:10.123"), At(1, 1, 1, 0, 0, 0, 0));

  EXPECT_THROW(IsoStrToDateTime("2020-06-15T12:05:xx.123"), orv::EConvertError);  // empty field
  EXPECT_THROW(IsoStrToDateTime("2021-04-31T12:05:10.123"), orv::EConvertError);
  EXPECT_THROW(IsoStrToDateTime("2021-02-15T25:05:10.123"), orv::EConvertError);
}

// A stopped trace gives empty text and 0 ms. After Start, each call reports the time since the
// previous call as "t=Nms" and counts again from there, so 125 is followed by 5.
TEST_F(LibTime, TimeTraceReportsAndRestarts) {
  TTimeTrace t(false);
  int32_t ms = -1;
  EXPECT_EQ(t.TraceText(ms), "");
  EXPECT_EQ(ms, 0);
  t.Start();
  clock_.advance_ms(125);
  EXPECT_EQ(t.TraceText(ms), "t=125ms");
  EXPECT_EQ(ms, 125);
  clock_.advance_ms(5);
  EXPECT_EQ(t.TraceText(ms), "t=5ms");
}

// State becomes 2 on the call that sees the pause pass and 1 on the calls after it. Reset(true)
// returns it to 0 and starts the pause again.
TEST_F(LibTime, WaitConfirmMovesItsStateWhenThePausePasses) {
  TWaitConfirm w(100);
  clock_.advance_ms(100);
  EXPECT_FALSE(w.Check());
  EXPECT_EQ(w.State(), 0);
  clock_.advance_ms(1);
  EXPECT_TRUE(w.Check());
  EXPECT_EQ(w.State(), 2);
  EXPECT_TRUE(w.Check());  // stopped timer stays expired
  EXPECT_EQ(w.State(), 1);
  EXPECT_TRUE(w.Check());
  EXPECT_EQ(w.State(), 1);
  w.Reset(true);
  EXPECT_EQ(w.State(), 0);
  EXPECT_FALSE(w.Check());
}

// The first Step reports a change. Phase false runs the 100 ms pause and phase true the 300 ms
// pause, and each must be strictly exceeded before the phase flips.
TEST_F(LibTime, MultivibratorAlternatesItsPauses) {
  TMultivibrator m(100, 300, false);
  EXPECT_TRUE(m.Step());  // first call
  EXPECT_FALSE(m.Phase());
  clock_.advance_ms(101);
  EXPECT_TRUE(m.Step());
  EXPECT_TRUE(m.Phase());
  clock_.advance_ms(300);
  EXPECT_FALSE(m.Step());
  clock_.advance_ms(1);
  EXPECT_TRUE(m.Step());
  EXPECT_FALSE(m.Phase());
  EXPECT_FALSE(m.Step());  // the first pause's timer was restarted on the flip
  clock_.advance_ms(101);
  EXPECT_TRUE(m.Step());
}

// Add returns the bytes counted since the last rate reading. Rate gives bytes per second over the
// time since that reading and empties the counter. With no time elapsed, it repeats the previous
// rate and keeps the counter. 600 bytes in 250 ms is 2400 per second.
TEST_F(LibTime, TraceTrafficRate) {
  TTraceTraffic t;
  EXPECT_EQ(t.Add(300), 300);
  EXPECT_EQ(t.Add(200), 500);
  EXPECT_EQ(t.Rate(), 0);  // no time has passed
  clock_.advance_ms(250);
  t.Add(100);
  EXPECT_EQ(t.Rate(), 2400);  // 600 bytes in 250 ms
  EXPECT_EQ(t.Add(1), 1);
  EXPECT_EQ(t.Rate(), 2400);  // no time again: previous rate, counter kept
  clock_.advance_ms(3);
  EXPECT_EQ(t.Rate(), 333);  // 1 byte in 3 ms, truncated
}

}  // namespace
