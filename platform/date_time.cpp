/*
 * Converts between calendar fields, TDateTime doubles, day-number timestamps and UTC instants.
 * Every decode goes through TryDateTimeToTimeStamp, which rounds to a millisecond and splits a
 * value into a day number and milliseconds of the day. days_from_civil and civil_from_days turn
 * day numbers into dates and back. To convert local time to UTC, the code asks the zone module for
 * offsets at UTC instants and infers a wall-clock offset from the instants a day either side.
 * LocalZone caches this per local hour; the free functions build a new LocalZone, and so call
 * zone::reload, on every call.
 */
#include "platform/date_time.h"

#include <cmath>
#include <ctime>
#include <iterator>

#include "platform/errors.h"
#include "platform/zone_state.h"

namespace orv {

namespace {

// Day number (0001-01-01 = 1) of 9999-12-31.
constexpr int32_t kMaxDate = 3652059;
// Day number of 1970-01-01.
constexpr int64_t kUnixEpochDate = 719163;

// Days of the proleptic Gregorian calendar counted from 1970-01-01 (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Moving January and February to the previous year starts each year in March. The leap day is
  // then the last day of its year, so doy needs no leap test. For example, 1970-01-01 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int& y, int& m, int& d) {
  // The inverse walks the same March-based 400-year eras; m <= 2 moves the year forward again at
  // the end.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool valid_date(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool valid_time(int hour, int minute, int second, int msec) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         msec >= 0 && msec < 1000;
}

// Joins a day count and a time of day the classic way: the time adds to the magnitude.
TDateTime combine(double date, double time) {
  // A negative date counts days before 1899-12-30, but its fraction is still a time of day, so the
  // time is subtracted: day -1 at 06:00 is -1.25.
  return date < 0 ? date - time : date + time;
}

void append_number(std::string& out, int value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) out.append(static_cast<size_t>(width) - s.size(), '0');
  out += s;
}

char upper_ascii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}

int64_t floor_div(int64_t a, int64_t b) {
  // Unlike '/', this rounds toward minus infinity, so -1 ms lands in second -1 and second -1 in
  // hour -1.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kSecondsPerHour = 3600;

// Offset from UTC, in seconds, in force at the instant t (seconds since 1970). localtime_r, unlike
// mktime, does not read the zone again on every call.
int32_t offset_at_instant(int64_t t) {
  std::tm tm{};
  if (!zone::utc_to_local(static_cast<std::time_t>(t), tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Offset for the local wall-clock second `local` (seconds since 1970 read as if UTC). Offsets
// lie within a day of zero, so the instants a day either side bracket every instant that shows
// this local time, with at most one change of offset between them.
int32_t offset_at_local(int64_t local) {
  const int32_t before = offset_at_instant(local - kSecondsPerDay);
  const int32_t after = offset_at_instant(local + kSecondsPerDay);
  if (before == after) return before;
  // Shown twice (clocks put back): the earlier instant, which has the old offset. Never shown
  // (clocks put forward): the old offset too.
  if (offset_at_instant(local - before) == before) return before;
  // Take offsets +7200 before and +10800 after a change at 01:00 UTC. Local 04:00 minus 7200 is
  // 02:00 UTC, which already has +10800, so the old offset fails. Minus 10800 is 01:00 UTC, which
  // has +10800, so the new one holds.
  if (offset_at_instant(local - after) == after) return after;
  return before;
}

}  // namespace

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& dt) {
  if (!valid_date(year, month, day)) return false;
  // Day number minus kDateDelta: 1970-01-01 gives 719163 - 693594 = 25569.
  dt = static_cast<double>(days_from_civil(year, month, day) + kUnixEpochDate - kDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& dt) {
  if (!valid_time(hour, minute, second, msec)) return false;
  // At most 86399999 ms, which fits int; 12:00 gives 43200000 / 86400000 = 0.5.
  dt = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + msec) / kMsPerDay;
  return true;
}

bool TryEncodeDateTime(const DateTimeParts& p, TDateTime& dt) {
  double date = 0, time = 0;
  if (!TryEncodeDate(p.year, p.month, p.day, date)) return false;
  if (!TryEncodeTime(p.hour, p.minute, p.second, p.msec, time)) return false;
  dt = combine(date, time);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  double dt = 0;
  if (!TryEncodeDate(year, month, day, dt)) throw EConvertError("Invalid argument to date encode");
  return dt;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  double dt = 0;
  if (!TryEncodeTime(hour, minute, second, msec, dt)) {
    throw EConvertError("Invalid argument to time encode");
  }
  return dt;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  return combine(EncodeDate(year, month, day), EncodeTime(hour, minute, second, msec));
}

// -kDateDelta is day number 0, and 2958466 is the day after 9999-12-31; both bounds are refused.
bool TryDateTimeToTimeStamp(TDateTime dt, TTimeStamp& ts) {
  // The whole range checked up front keeps the integer conversions below defined.
  if (!std::isfinite(dt) || dt <= -kDateDelta || dt >= kMaxDate - kDateDelta + 1.0) return false;
  const double whole = std::trunc(dt);
  int64_t day = static_cast<int64_t>(whole);
  // The time is the fraction's magnitude, mirroring combine, so -1.25 gives day -1 and 21600000
  // ms.
  int64_t ms = std::llround(std::fabs(dt - whole) * kMsPerDay);
  if (ms >= kMsPerDay) {  // 23:59:59.9995 and later belong to the next day
    ms -= kMsPerDay;
    ++day;
  }
  const int64_t date = day + kDateDelta;
  // Rolling over from the last day's final half millisecond can still pass kMaxDate.
  if (date < 1 || date > kMaxDate) return false;
  ts.Date = static_cast<int32_t>(date);
  ts.Time = static_cast<int32_t>(ms);
  return true;
}

bool TryDecodeDateTime(TDateTime dt, DateTimeParts& p) {
  TTimeStamp ts;
  if (!TryDateTimeToTimeStamp(dt, ts)) return false;
  civil_from_days(ts.Date - kUnixEpochDate, p.year, p.month, p.day);
  int t = ts.Time;
  p.msec = t % 1000;
  t /= 1000;
  p.second = t % 60;
  t /= 60;
  p.minute = t % 60;
  p.hour = t / 60;
  return true;
}

DateTimeParts DecodeDateTime(TDateTime dt) {
  DateTimeParts p;
  if (!TryDecodeDateTime(dt, p)) throw EConvertError("Invalid date/time value");
  return p;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
  return combine(static_cast<double>(ts.Date - kDateDelta),
                 static_cast<double>(ts.Time) / kMsPerDay);
}

std::string FormatDateTime(std::string_view format, TDateTime dt) {
  DateTimeParts p;
  if (!TryDecodeDateTime(dt, p)) return std::string();
  std::string out;
  out.reserve(format.size() + 8);
  char last_token = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c == '"' || c == '\'') {
      // An unclosed quote copies the rest of the format as it is.
      const size_t close = format.find(c, i + 1);
      const size_t end = close == std::string_view::npos ? format.size() : close;
      out.append(format.substr(i + 1, end - i - 1));
      i = end == format.size() ? end : end + 1;
      continue;
    }
    char token = upper_ascii(c);
    if (token != 'Y' && token != 'M' && token != 'D' && token != 'H' && token != 'N' &&
        token != 'S' && token != 'Z') {
      out += c;
      ++i;
      continue;
    }
    size_t count = 1;
    while (i + count < format.size() && upper_ascii(format[i + count]) == token) ++count;
    i += count;
    // Only letter runs set last_token, and separators leave it as it is. In "hh:mm" the colon is
    // passed over, so mm prints minutes.
    if (token == 'M' && last_token == 'H') token = 'N';
    last_token = token;
    // Longer runs still pad to two digits, so "ddd" prints like "dd".
    const int width = count >= 2 ? 2 : 1;
    switch (token) {
      case 'Y':
        // One or two y's give the year modulo 100, two digits wide (year 105 gives "05"); three or
        // more give four.
        if (count <= 2) {
          append_number(out, p.year % 100, 2);
        } else {
          append_number(out, p.year, 4);
        }
        break;
      case 'M':
        append_number(out, p.month, width);
        break;
      case 'D':
        append_number(out, p.day, width);
        break;
      case 'H':
        append_number(out, p.hour, width);
        break;
      case 'N':
        append_number(out, p.minute, width);
        break;
      case 'S':
        append_number(out, p.second, width);
        break;
      case 'Z':
        // One or two z's print the milliseconds unpadded; three or more pad to three, so 7 becomes
        // "007".
        append_number(out, p.msec, count >= 3 ? 3 : 1);
        break;
    }
  }
  return out;
}

TDateTime UnixMsToLocalDateTime(int64_t unix_ms) {
  int64_t sec = unix_ms / 1000;
  int64_t ms = unix_ms % 1000;
  // The remainder takes the dividend's sign; this moves it into 0..999 with a floor second, so -1
  // ms becomes second -1 plus 999 ms.
  if (ms < 0) {
    ms += 1000;
    --sec;
  }
  std::tm tm{};
  if (!zone::utc_to_local(static_cast<std::time_t>(sec), tm)) return 0.0;
  DateTimeParts p;
  p.year = tm.tm_year + 1900;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hour = tm.tm_hour;
  p.minute = tm.tm_min;
  p.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second stays in its minute
  p.msec = static_cast<int>(ms);
  TDateTime dt = 0.0;
  // A zone lookup failure and a year outside 1..9999 both return 0.0.
  if (!TryEncodeDateTime(p, dt)) return 0.0;
  return dt;
}

bool SummerFlaggedLocalToUnixMs(TDateTime local_dt, bool summer, int64_t& unix_ms) {
  DateTimeParts p;
  TTimeStamp ts;
  if (!TryDateTimeToTimeStamp(local_dt, ts) || !TryDecodeDateTime(local_dt, p)) return false;
  const int64_t ms = (ts.Date - kUnixEpochDate) * int64_t{kMsPerDay} + ts.Time;
  // When the offsets a day either side agree, no change is near and the flag plays no part.
  const int64_t local = floor_div(ms, 1000);
  const int64_t frac = ms - local * 1000;
  const int32_t before = offset_at_instant(local - kSecondsPerDay);
  const int32_t after = offset_at_instant(local + kSecondsPerDay);
  if (before == after) {
    unix_ms = ms - int64_t{before} * 1000;
    return true;
  }
  // Both candidates reproduce their own offsets only when the local time is shown twice. The flag
  // then reaches zone::local_to_utc through tm_isdst.
  if (offset_at_instant(local - before) == before && offset_at_instant(local - after) == after) {
    // Shown twice: the C library picks the instant by the flag.
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    tm.tm_isdst = summer ? 1 : 0;
    std::time_t found = 0;
    if (zone::local_to_utc(tm, found)) {
      const auto t = static_cast<int64_t>(found);
      // The library's answer is used only if it is one of the two candidates; otherwise the
      // flag-free rule below decides.
      if (t == local - before || t == local - after) {
        unix_ms = t * 1000 + frac;
        return true;
      }
    }
  }
  unix_ms = ms - int64_t{offset_at_local(local)} * 1000;
  return true;
}

LocalZone::LocalZone() {
  zone::reload();
}

const LocalZone::Hour& LocalZone::hour(int64_t key) {
  // Four hours are cached. A miss overwrites the slot at next_ in turn, which is the slot filled
  // longest ago.
  for (const Hour& h : hours_)
    if (h.key == key) return h;
  Hour& h = hours_[next_];
  next_ = (next_ + 1) % std::size(hours_);
  const int64_t first = key * kSecondsPerHour;
  h.key = key;
  // Offsets at the hour's first and last second; equal ends are taken to mean no change inside the
  // hour.
  h.before = offset_at_local(first);
  h.after = offset_at_local(first + kSecondsPerHour - 1);
  h.change = static_cast<int32_t>(kSecondsPerHour);
  if (h.before != h.after) {
    // One change in the hour at the most: find its second.
    int64_t lo = 0, hi = kSecondsPerHour - 1;
    // Second lo has the before offset and hi does not. Halving ends with hi at the first second
    // with the after offset, e.g. 1800 for a change at the half hour.
    while (hi - lo > 1) {
      const int64_t mid = (lo + hi) / 2;
      (offset_at_local(first + mid) == h.before ? lo : hi) = mid;
    }
    h.change = static_cast<int32_t>(hi);
  }
  return h;
}

bool LocalZone::OffsetSeconds(TDateTime local_dt, int32_t& offset) {
  int64_t ms = 0;
  if (!naive_ms(local_dt, ms)) return false;
  offset = offset_of_naive(ms);
  return true;
}

bool LocalZone::ToUnixMs(TDateTime local_dt, int64_t& unix_ms) {
  int64_t ms = 0;
  if (!naive_ms(local_dt, ms)) return false;
  unix_ms = ms - int64_t{offset_of_naive(ms)} * 1000;
  return true;
}

bool LocalZone::naive_ms(TDateTime local_dt, int64_t& ms) {
  TTimeStamp ts;
  if (!TryDateTimeToTimeStamp(local_dt, ts)) return false;
  ms = (ts.Date - kUnixEpochDate) * int64_t{kMsPerDay} + ts.Time;
  return true;
}

int32_t LocalZone::offset_of_naive(int64_t ms) {
  const int64_t second = floor_div(ms, 1000);
  const int64_t key = floor_div(second, kSecondsPerHour);
  const Hour& h = hour(key);
  // With change 1800, second 1799 of the hour gets before and 1800 gets after.
  return second - key * kSecondsPerHour < h.change ? h.before : h.after;
}

int64_t LocalDateTimeToUnixMs(TDateTime dt) {
  int64_t ms = 0;
  // A new LocalZone per call means a zone reload and an empty cache each time; an unsplittable dt
  // gives 0.
  return LocalZone().ToUnixMs(dt, ms) ? ms : 0;
}

int LocalUtcOffsetMinutes(TDateTime local_dt) {
  int32_t offset = 0;
  return LocalZone().OffsetSeconds(local_dt, offset) ? offset / 60 : 0;
}

}  // namespace orv
