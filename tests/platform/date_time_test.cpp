#include "platform/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/zone_env.h"

namespace orv {
namespace {

constexpr double kMs = 1.0 / kMsPerDay;

void expect_parts(TDateTime dt, int y, int mo, int d, int h, int mi, int s, int ms) {
  DateTimeParts p;
  ASSERT_TRUE(TryDecodeDateTime(dt, p)) << dt;
  EXPECT_EQ(p.year, y) << dt;
  EXPECT_EQ(p.month, mo) << dt;
  EXPECT_EQ(p.day, d) << dt;
  EXPECT_EQ(p.hour, h) << dt;
  EXPECT_EQ(p.minute, mi) << dt;
  EXPECT_EQ(p.second, s) << dt;
  EXPECT_EQ(p.msec, ms) << dt;
}

TEST(DateTime, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_TRUE(IsLeapYear(4));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(2100));
  EXPECT_FALSE(IsLeapYear(2023));
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2023, 4), 30);
  EXPECT_EQ(DaysInMonth(2023, 12), 31);
  EXPECT_EQ(DaysInMonth(2023, 0), 0);
  EXPECT_EQ(DaysInMonth(2023, 13), 0);
}

TEST(DateTime, EncodeDateKnownDayNumbers) {
  struct Case {
    int y, m, d;
    double dt;
  };
  const Case cases[] = {
      {1899, 12, 30, 0},   {1899, 12, 31, 1},   {1900, 1, 1, 2},         {1899, 12, 29, -1},
      {1900, 3, 1, 61},    {1970, 1, 1, 25569}, {2000, 1, 1, 36526},     {2000, 2, 29, 36585},
      {2000, 3, 1, 36586}, {1, 1, 1, -693593},  {9999, 12, 31, 2958465},
  };
  for (const auto& c : cases) {
    double dt = -1e9;
    EXPECT_TRUE(TryEncodeDate(c.y, c.m, c.d, dt)) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(dt, c.dt) << c.y << "-" << c.m << "-" << c.d;
    expect_parts(c.dt, c.y, c.m, c.d, 0, 0, 0, 0);
  }
}

TEST(DateTime, InvalidPartsAreRefused) {
  struct DateCase {
    int y, m, d;
  };
  const DateCase dates[] = {{2023, 4, 31}, {1900, 2, 29}, {2023, 2, 29}, {2023, 0, 1},
                            {2023, 13, 1}, {2023, 1, 0},  {2023, 1, 32}, {0, 1, 1},
                            {10000, 1, 1}, {-1, 1, 1}};
  for (const auto& c : dates) {
    double dt = 123;
    EXPECT_FALSE(TryEncodeDate(c.y, c.m, c.d, dt)) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(dt, 123);
    EXPECT_THROW(EncodeDate(c.y, c.m, c.d), EConvertError);
    EXPECT_THROW(EncodeDateTime(c.y, c.m, c.d, 0, 0, 0, 0), EConvertError);
    EXPECT_FALSE(TryEncodeDateTime(DateTimeParts{c.y, c.m, c.d, 0, 0, 0, 0}, dt));
  }
  struct TimeCase {
    int h, m, s, ms;
  };
  const TimeCase times[] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000},
                            {-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -1}};
  for (const auto& c : times) {
    double dt = 123;
    EXPECT_FALSE(TryEncodeTime(c.h, c.m, c.s, c.ms, dt));
    EXPECT_EQ(dt, 123);
    EXPECT_THROW(EncodeTime(c.h, c.m, c.s, c.ms), EConvertError);
    EXPECT_THROW(EncodeDateTime(2020, 1, 1, c.h, c.m, c.s, c.ms), EConvertError);
  }
  EXPECT_NO_THROW(EncodeDate(2000, 2, 29));
  EXPECT_NO_THROW(EncodeTime(23, 59, 59, 999));
}

TEST(DateTime, EveryMillisecondSurvivesEncodeAndDecode) {
  // Truncating instead of rounding loses a millisecond on a large share of these.
  const int dates[][3] = {{1899, 12, 30}, {1970, 1, 1}, {2000, 2, 29}, {2024, 12, 31},
                          {9999, 12, 31}, {1, 1, 1},    {1812, 6, 15}};
  for (const auto& d : dates) {
    for (int ms = 0; ms < 1000; ++ms) {
      for (const int sec : {0, 10, 59}) {
        const TDateTime dt = EncodeDateTime(d[0], d[1], d[2], 12, 5, sec, ms);
        DateTimeParts p;
        ASSERT_TRUE(TryDecodeDateTime(dt, p));
        ASSERT_EQ(p.msec, ms) << d[0] << " " << sec;
        ASSERT_EQ(p.second, sec);
        ASSERT_EQ(p.day, d[2]);
      }
    }
  }
  expect_parts(EncodeDateTime(2024, 1, 15, 12, 5, 10, 0), 2024, 1, 15, 12, 5, 10, 0);
  expect_parts(EncodeDateTime(2024, 1, 15, 23, 59, 59, 999), 2024, 1, 15, 23, 59, 59, 999);
  // A time built separately and added to a date, as callers do.
  expect_parts(EncodeDate(2024, 1, 15) + EncodeTime(12, 5, 10, 0), 2024, 1, 15, 12, 5, 10, 0);
}

TEST(DateTime, RoundsToTheNearestMillisecond) {
  const double day = EncodeDate(2024, 2, 28);
  expect_parts(day + 86399999.4 * kMs, 2024, 2, 28, 23, 59, 59, 999);
  expect_parts(day + 86399999.6 * kMs, 2024, 2, 29, 0, 0, 0, 0);  // into the next day
  expect_parts(EncodeDate(2023, 12, 31) + 86399999.6 * kMs, 2024, 1, 1, 0, 0, 0, 0);
  expect_parts(EncodeDate(2023, 2, 28) + 86399999.6 * kMs, 2023, 3, 1, 0, 0, 0, 0);
  expect_parts(day + 1000.6 * kMs, 2024, 2, 28, 0, 0, 1, 1);
  expect_parts(day + 1000.4 * kMs, 2024, 2, 28, 0, 0, 1, 0);
  // The last millisecond of the range carries out of it.
  DateTimeParts p;
  EXPECT_FALSE(TryDecodeDateTime(2958465.0 + 86399999.6 * kMs, p));
}

TEST(DateTime, NegativeValuesKeepTheTimeAsMagnitude) {
  expect_parts(-1.5, 1899, 12, 29, 12, 0, 0, 0);
  expect_parts(-0.5, 1899, 12, 30, 12, 0, 0, 0);
  expect_parts(-1.25, 1899, 12, 29, 6, 0, 0, 0);
  expect_parts(-693593.5, 1, 1, 1, 12, 0, 0, 0);
  // 1899-12-29 23:59:59.9996 rounds to the start of 1899-12-30, not back to the 28th.
  expect_parts(-1.0 - 86399999.6 * kMs, 1899, 12, 30, 0, 0, 0, 0);
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 12, 0, 0, 0), -1.5);
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 12, 0, 0, 0), 0.5);
  expect_parts(EncodeDateTime(1812, 9, 7, 6, 30, 15, 250), 1812, 9, 7, 6, 30, 15, 250);
}

TEST(DateTime, UnsplittableValuesAreRefused) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        -693594.0,
                        -693594.5,
                        2958466.0,
                        1e300,
                        -1e300};
  for (const double dt : bad) {
    DateTimeParts p;
    TTimeStamp ts;
    EXPECT_FALSE(TryDecodeDateTime(dt, p)) << dt;
    EXPECT_FALSE(TryDateTimeToTimeStamp(dt, ts)) << dt;
    EXPECT_THROW(DecodeDateTime(dt), EConvertError) << dt;
    EXPECT_EQ(FormatDateTime("yyyy", dt), "") << dt;
  }
  EXPECT_EQ(DecodeDateTime(2958465.5).year, 9999);
}

TEST(DateTime, TimeStamps) {
  struct Case {
    double dt;
    int32_t date, time;
  };
  const Case cases[] = {
      {0.0, kDateDelta, 0},
      {-693593.0, 1, 0},
      {0.5, kDateDelta, 43200000},
      {-1.5, kDateDelta - 1, 43200000},
      {2.25, kDateDelta + 2, 21600000},
      {2958465.0, 3652059, 0},
  };
  for (const auto& c : cases) {
    TTimeStamp ts;
    ASSERT_TRUE(TryDateTimeToTimeStamp(c.dt, ts)) << c.dt;
    EXPECT_EQ(ts.Date, c.date) << c.dt;
    EXPECT_EQ(ts.Time, c.time) << c.dt;
    EXPECT_EQ(TimeStampToDateTime(ts), c.dt) << c.dt;
  }
  const TDateTime dt = EncodeDateTime(2021, 7, 4, 18, 45, 30, 123);
  TTimeStamp ts;
  ASSERT_TRUE(TryDateTimeToTimeStamp(dt, ts));
  EXPECT_EQ(ts.Time, ((18 * 60 + 45) * 60 + 30) * 1000 + 123);
  expect_parts(TimeStampToDateTime(ts), 2021, 7, 4, 18, 45, 30, 123);
}

TEST(DateTime, FormatDateTime) {
  const TDateTime dt = EncodeDateTime(2024, 3, 5, 7, 8, 9, 45);
  struct Case {
    const char* format;
    const char* text;
  };
  const Case cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 07:08:09.045"},
      {"DD.MM.YYYY hh:nn:ss.zzz", "05.03.2024 07:08:09.045"},
      {"d.m.yy h:n:s.z", "5.3.24 7:8:9.45"},
      {"hh:mm", "07:08"},  // minutes after an hour
      {"mm/dd hh:mm:ss", "03/05 07:08:09"},
      {"hh dd mm", "07 05 03"},  // a day in between: month again
      {"yyyymmddhhnnss", "20240305070809"},
      {"\"at\" hh 'h'", "at 07 h"},
      {"'yyyy' yyyy", "yyyy 2024"},
      {"hh 'open", "07 open"},      // an unclosed quote runs to the end
      {"[hh]-x_y!", "[07]-x_24!"},  // a single y is a two-digit year
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, dt), c.text) << c.format;
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", EncodeDate(2000, 2, 29) + 86399999.6 * kMs),
            "2000-03-01 00:00:00.000");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", -693593.0), "0001-01-01");
  EXPECT_EQ(FormatDateTime("yy", EncodeDate(2005, 1, 1)), "05");
}

// Runs the body with TZ set to a POSIX zone rule; the previous zone comes back afterwards.
class LocalTime : public orv::testing::ZoneTest {};

TEST_F(LocalTime, UtcZone) {
  use_zone("UTC");
  EXPECT_EQ(UnixMsToLocalDateTime(0), 25569.0);
  expect_parts(UnixMsToLocalDateTime(1700000000123), 2023, 11, 14, 22, 13, 20, 123);
  expect_parts(UnixMsToLocalDateTime(-1), 1969, 12, 31, 23, 59, 59, 999);
  expect_parts(UnixMsToLocalDateTime(951782400000), 2000, 2, 29, 0, 0, 0, 0);
  EXPECT_EQ(LocalDateTimeToUnixMs(25569.0), 0);
  EXPECT_EQ(LocalDateTimeToUnixMs(EncodeDateTime(2023, 11, 14, 22, 13, 20, 123)), 1700000000123);
  EXPECT_EQ(LocalDateTimeToUnixMs(EncodeDateTime(1969, 12, 31, 23, 59, 59, 999)), -1);
  EXPECT_EQ(LocalUtcOffsetMinutes(EncodeDate(2024, 7, 1)), 0);
  for (int64_t ms :
       {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1700000000123}, int64_t{4102444799999}}) {
    EXPECT_EQ(LocalDateTimeToUnixMs(UnixMsToLocalDateTime(ms)), ms);
  }
}

TEST_F(LocalTime, ZoneWithSummerTime) {
  // UTC+2 in winter, UTC+3 from the last Sunday of March 03:00 to the last Sunday of October.
  use_zone("EET-2EEST,M3.5.0/3,M10.5.0/4");
  expect_parts(UnixMsToLocalDateTime(0), 1970, 1, 1, 2, 0, 0, 0);
  EXPECT_EQ(LocalUtcOffsetMinutes(EncodeDate(2024, 1, 15)), 120);
  EXPECT_EQ(LocalUtcOffsetMinutes(EncodeDate(2024, 7, 15)), 180);
  // 2024-07-15 12:00 local is 09:00 UTC.
  EXPECT_EQ(LocalDateTimeToUnixMs(EncodeDateTime(2024, 7, 15, 12, 0, 0, 500)), 1721034000500);
  expect_parts(UnixMsToLocalDateTime(1721034000500), 2024, 7, 15, 12, 0, 0, 500);
  use_zone("MSK-3");
  EXPECT_EQ(LocalUtcOffsetMinutes(EncodeDate(2024, 1, 15)), 180);
  EXPECT_EQ(LocalDateTimeToUnixMs(EncodeDateTime(1970, 1, 1, 3, 0, 0, 0)), 0);
}

// The C library's wall clock at a UTC instant (seconds since 1970), as a local date-time.
TDateTime libc_local(int64_t t) {
  return UnixMsToLocalDateTime(t * 1000);
}

// Every local time shown around a change of offset converts back to the instant that showed it,
// or to the earlier of two that showed it; unambiguous ones as mktime converts them. One zone
// object serves the whole sweep, visiting its hours out of order.
TEST_F(LocalTime, ZoneChangesAgreeWithTheCLibrary) {
  struct Case {
    const char* tz;
    int64_t change;  // a UTC instant at which the offset changes
  };
  const Case cases[] = {
      // Central Europe, one hour forward and back at 01:00 UTC.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800},  // 2024-03-31 01:00 UTC
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1729990800},  // 2024-10-27 01:00 UTC
      // Newfoundland, west of UTC by a whole number of hours and a half.
      {"NST3:30NDT,M3.2.0,M11.1.0", 1710048600},  // 2024-03-10 05:30 UTC
      {"NST3:30NDT,M3.2.0,M11.1.0", 1730608200},  // 2024-11-03 04:30 UTC
      // A southern zone whose summer time is half an hour: the change falls mid-hour.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1712415600},  // 2024-04-06 15:00 UTC
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1728142200},  // 2024-10-05 15:30 UTC
  };
  for (const Case& c : cases) {
    use_zone(c.tz);
    LocalZone zone;
    // Five hours either side, by 37 s, in a scrambled order; and every second of the 40
    // minutes after the change, where a local time can be shown twice.
    std::vector<int64_t> instants;
    constexpr int64_t kSteps = 2 * 5 * 3600 / 37;
    for (int64_t i = 0; i < kSteps; ++i)
      instants.push_back(c.change - 5 * 3600 + (i * 4099 % kSteps) * 37);
    for (int64_t s = -1; s < 40 * 60; ++s) instants.push_back(c.change + s);
    int offsets_seen = 0;
    int32_t last_offset = INT32_MIN;
    for (const int64_t t : instants) {
      const TDateTime local = libc_local(t);
      int64_t ms = 0;
      ASSERT_TRUE(zone.ToUnixMs(local, ms));
      const int64_t back = ms / 1000;
      ASSERT_EQ(ms % 1000, 0);
      // The same wall clock, never a later instant: the other instant of a repeated time is
      // the earlier one.
      ASSERT_EQ(libc_local(back), local) << c.tz << " " << t;
      ASSERT_LE(back, t) << c.tz << " " << t;
      if (back != t) {
        ASSERT_GE(back, c.change - 3600) << c.tz << " " << t;
      } else if (libc_local(t + 1800) != local && libc_local(t + 3600) != local) {
        // Shown once: mktime has no choice to make.
        std::tm tm{};
        const std::time_t tt = static_cast<std::time_t>(t);
        ASSERT_NE(localtime_r(&tt, &tm), nullptr);
        tm.tm_isdst = -1;
        ASSERT_EQ(static_cast<int64_t>(mktime(&tm)), t) << c.tz << " " << t;
      }
      int32_t offset = 0;
      ASSERT_TRUE(zone.OffsetSeconds(local, offset));
      if (offset != last_offset) ++offsets_seen;
      last_offset = offset;
    }
    EXPECT_GT(offsets_seen, 1) << c.tz;
  }
}

// Local times the clock skips never occur; they are read with the offset before the change, so
// they land after it, as far on as they are into the gap.
TEST_F(LocalTime, SkippedLocalTimesTakeTheOffsetBeforeTheChange) {
  struct Case {
    const char* tz;
    TDateTime local;
    int64_t unix_s;
  };
  const Case cases[] = {
      // 02:30 on 2024-03-31 does not exist in Central Europe: read as UTC+1, 01:30 UTC.
      {"CET-1CEST,M3.5.0,M10.5.0/3", EncodeDateTime(2024, 3, 31, 2, 30, 0, 0), 1711848600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", EncodeDateTime(2024, 3, 31, 2, 0, 0, 0), 1711846800},
      // 02:10 on 2024-10-06 does not exist in the half-hour zone: read as +10:30, 15:40 UTC.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", EncodeDateTime(2024, 10, 6, 2, 10, 0, 0),
       1728142800},
  };
  for (const Case& c : cases) {
    use_zone(c.tz);
    EXPECT_EQ(LocalDateTimeToUnixMs(c.local), c.unix_s * 1000) << c.tz;
  }
}

// A time tag's summer-time flag settles a local time that is shown twice, and nothing else: a
// wrong flag on any other time changes nothing.
TEST_F(LocalTime, SummerFlagSettlesOnlyARepeatedLocalTime) {
  struct Case {
    const char* what;
    const char* tz;
    TDateTime local;
    bool summer;
    int64_t unix_ms;
  };
  const TDateTime repeated = EncodeDateTime(2026, 10, 25, 2, 30, 15, 250);
  const TDateTime half = EncodeDateTime(2024, 4, 7, 1, 45, 0, 0);
  const Case cases[] = {
      {"repeated hour, summer time", "Europe/Berlin", repeated, true, 1792888215250},
      {"repeated hour, standard time", "Europe/Berlin", repeated, false, 1792891815250},
      {"hour before it, flag standard", "Europe/Berlin", EncodeDateTime(2026, 10, 25, 1, 30, 0, 0),
       false, 1792884600000},
      {"hour after it, flag summer", "Europe/Berlin", EncodeDateTime(2026, 10, 25, 3, 30, 0, 0),
       true, 1792895400000},
      {"summer, flag standard", "Europe/Berlin", EncodeDateTime(2026, 7, 1, 12, 0, 0, 0), false,
       1782900000000},
      {"winter, flag summer", "Europe/Berlin", EncodeDateTime(2026, 1, 15, 12, 0, 0, 0), true,
       1768474800000},
      {"skipped hour, flag summer", "Europe/Berlin", EncodeDateTime(2026, 3, 29, 2, 30, 0, 0), true,
       1774747800000},
      {"repeated half hour, summer time", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", half, true,
       1712414700000},
      {"repeated half hour, standard time", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", half, false,
       1712416500000},
      {"just before the repeat, flag standard", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
       EncodeDateTime(2024, 4, 7, 1, 15, 0, 0), false, 1712412900000},
      {"zone without summer time, flag summer", "UTC", repeated, true, 1792895415250},
  };
  for (const Case& c : cases) {
    use_zone(c.tz);
    int64_t ms = 0;
    ASSERT_TRUE(SummerFlaggedLocalToUnixMs(c.local, c.summer, ms)) << c.what;
    EXPECT_EQ(ms, c.unix_ms) << c.what;
  }
  int64_t ms = 7;
  EXPECT_FALSE(SummerFlaggedLocalToUnixMs(std::numeric_limits<double>::quiet_NaN(), true, ms));
}

TEST_F(LocalTime, UnsplittableLocalTimeGivesZero) {
  use_zone("UTC");
  EXPECT_EQ(LocalDateTimeToUnixMs(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(LocalUtcOffsetMinutes(std::numeric_limits<double>::infinity()), 0);
}

}  // namespace
}  // namespace orv
