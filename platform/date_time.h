#pragma once
// TDateTime: days since 1899-12-30 as a double, the fraction being the local time of day.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

using TDateTime = double;

constexpr int32_t kMsPerDay = 86400000;
// Day number of 1899-12-30 counted from 0001-01-01 as day 1.
constexpr int32_t kDateDelta = 693594;

struct DateTimeParts {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, msec = 0;
};

// Milliseconds since midnight and the day number (0001-01-01 is day 1).
struct TTimeStamp {
  int32_t Time = 0;
  int32_t Date = 0;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

bool TryEncodeDate(int year, int month, int day, TDateTime& dt);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& dt);
bool TryEncodeDateTime(const DateTimeParts& p, TDateTime& dt);
// The throwing forms raise EConvertError on an invalid date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);

// Rounds to the nearest millisecond before splitting. False when dt is not a finite value in
// the years 1..9999.
bool TryDateTimeToTimeStamp(TDateTime dt, TTimeStamp& ts);
bool TryDecodeDateTime(TDateTime dt, DateTimeParts& p);
// Throwing form: EConvertError on an unsplittable value.
DateTimeParts DecodeDateTime(TDateTime dt);
TDateTime TimeStampToDateTime(const TTimeStamp& ts);

// Format letters (any case): yyyy yy mm m dd d hh h nn n ss s zzz; "mm"/"m" right after an
// hour field means minutes. Text in double or single quotes is copied; any other character as
// is. An unsplittable value gives the empty text.
std::string FormatDateTime(std::string_view format, TDateTime dt);

// Local wall clock <-> UTC instant, through the machine's time zone (an unsplittable dt gives
// 0, as does an instant outside the years 1..9999).
TDateTime UnixMsToLocalDateTime(int64_t unix_ms);
int64_t LocalDateTimeToUnixMs(TDateTime dt);
// Offset of local time from UTC at the given local time, in minutes (east positive).
int LocalUtcOffsetMinutes(TDateTime local_dt);

// The UTC instant of a local wall-clock time that comes with a summer-time flag (a station's time
// tag). Where the local time is shown twice (clocks put back), the flag picks the instant: summer
// the one in summer time, otherwise the one in standard time. Everywhere else the flag plays no
// part: the same instant as LocalDateTimeToUnixMs. False when dt cannot be split.
bool SummerFlaggedLocalToUnixMs(TDateTime local_dt, bool summer, int64_t& unix_ms);

// Local wall-clock time to UTC for a run of conversions (one refresh, one push step). The
// machine's zone is read when the object is made, as mktime does on every call; a change of zone
// reaches the next object. The offset is looked up once for each local hour met, with the second
// in that hour at which it changes, so each conversion after the first of its hour is
// arithmetic. A local time shown twice (clocks put back) is the earlier instant; one never shown
// (clocks put forward) is read with the offset in force before the change. The free functions
// above convert the same way. Not for sharing between threads.
class LocalZone {
 public:
  LocalZone();
  // Offset of local time from UTC in seconds (east positive); false when unsplittable.
  bool OffsetSeconds(TDateTime local_dt, int32_t& offset);
  // Milliseconds since 1970-01-01 00:00 UTC; false when unsplittable.
  bool ToUnixMs(TDateTime local_dt, int64_t& unix_ms);

 private:
  struct Hour {
    int64_t key = INT64_MIN;  // local hours since 1970-01-01 00:00
    int32_t change = 0;       // second of the hour from which `after` holds (3600: never)
    int32_t before = 0;       // offsets in seconds
    int32_t after = 0;
  };
  static bool naive_ms(TDateTime local_dt, int64_t& ms);
  int32_t offset_of_naive(int64_t ms);
  const Hour& hour(int64_t key);

  Hour hours_[4];
  size_t next_ = 0;
};

}  // namespace orv
