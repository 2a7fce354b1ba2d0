/*
 * Times intervals in milliseconds from day-and-millisecond stamps: the pause timer, the trace
 * timer and the classes built on them all take a TimeFromStart reading and then restart or stop.
 * Separately, date-times are packed into the seven CP56Time2a bytes and back, and written to and
 * read from ISO text.
 */
#include "engine/LibTime.h"

#include <cstdio>
#include <limits>

#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"

using orv::TDateTime;

TTimeChecker::TTimeChecker(bool prStart) {
  if (prStart)
    Start();
  else
    Stop();
}

void TTimeChecker::Start(TDateTime dt) {
  orv::TTimeStamp ts;
  if (dt == 0.0 || !orv::TryDateTimeToTimeStamp(dt, ts)) {
    if (!orv::TryDateTimeToTimeStamp(orv::Now(), ts)) ts = orv::TTimeStamp{};
  }
  tmstamp0 = ts;
  prStart = true;
}

void TTimeChecker::Stop() {
  prStart = false;
}

int32_t TTimeChecker::TimeFromStart(TDateTime& dt) {
  dt = orv::Now();
  orv::TTimeStamp now;
  if (!orv::TryDateTimeToTimeStamp(dt, now)) return 0;
  // Whole days between the two instants count in full; a clock set back gives 0.
  const int64_t elapsed = (static_cast<int64_t>(now.Date) - tmstamp0.Date) * orv::kMsPerDay +
                          (static_cast<int64_t>(now.Time) - tmstamp0.Time);
  // Example: started at 23:59:59.500 and read at 00:00:00.250 the next day, one day of
  // milliseconds plus (250 - 86399500) gives 750.
  if (elapsed <= 0) return 0;
  if (elapsed > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(elapsed);
}

int32_t TTimeChecker::TimeFromStart() {
  TDateTime dt;
  return TimeFromStart(dt);
}

bool TTimeCheckPause::CheckExpire(int32_t pause, bool prRestart) {
  TDateTime now;
  const bool expired = TimeFromStart(now) > pause;
  if (expired) {
    // Restarting at the now that was measured, rather than at a fresh reading, keeps successive
    // periods from drifting by the time spent between two clock reads.
    if (prRestart)
      Start(now);
    else
      Stop();
  }
  return expired;
}

std::string TTimeTrace::TraceText(int32_t& ms) {
  ms = 0;
  if (!Started()) return std::string();
  TDateTime now;
  ms = TimeFromStart(now);
  // Restarting at the same now makes consecutive readings cover back-to-back intervals with
  // nothing lost between them.
  Start(now);
  return "t=" + std::to_string(ms) + "ms";
}

TWaitConfirm::TWaitConfirm(int32_t pause) : pause_(pause) {}

void TWaitConfirm::Reset(bool restart_timer) {
  state_ = 0;
  if (restart_timer) timer_.Start();
}

bool TWaitConfirm::Check() {
  // With no restart the timer stops, but a stopped timer keeps measuring from its last start, so
  // every later Check answers true and advances the state until the timer is restarted.
  if (!timer_.CheckExpire(pause_, false)) return false;
  if (state_ == 0)
    state_ = 2;
  else if (state_ == 2)
    state_ = 1;
  return true;
}

TMultivibrator::TMultivibrator(int32_t pause_false, int32_t pause_true, bool phase)
    : pause_{pause_false, pause_true}, phase_(phase) {}

bool TMultivibrator::Step() {
  if (first_) {
    first_ = false;
    return true;
  }
  const int cur = phase_ ? 1 : 0;
  // Each phase's timer was started when that phase began (the first at construction). Example with
  // pauses 100 and 300 starting false: true at once, then true more than 100 ms after
  // construction, then true more than 300 ms after that.
  if (!timer_[cur].CheckExpire(pause_[cur], false)) return false;
  timer_[1 - cur].Start();
  phase_ = !phase_;
  return true;
}

int64_t TTraceTraffic::Add(int64_t n) {
  counter_ += n;
  return counter_;
}

int64_t TTraceTraffic::Rate() {
  int32_t ms = 0;
  trace_.TraceText(ms);
  if (ms > 0) {
    // Example: 5000 bytes counted over 250 ms gives 20000 bytes per second; with 0 ms the counter
    // keeps growing and the old rate is returned.
    rate_ = static_cast<int64_t>(static_cast<double>(counter_) / ms * 1000.0);
    counter_ = 0;
  }
  return rate_;
}

void DateTimeToCP56Time2a(TCP56Time2a& tag, TDateTime dt) {
  orv::DateTimeParts p;
  if (!orv::TryDecodeDateTime(dt, p)) orv::TryDecodeDateTime(94.0, p);
  // For seconds 0..59 the word is at most 59999 and fits in two bytes, stored low byte first:
  // 12.345 s is 12345 = 0x3039, giving bytes 0x39 then 0x30.
  const unsigned w = static_cast<unsigned>(p.second * 1000 + p.msec);
  tag[0] = static_cast<uint8_t>(w & 0xFF);
  tag[1] = static_cast<uint8_t>(w >> 8);
  tag[2] = static_cast<uint8_t>(p.minute & 0x3F);
  tag[3] = static_cast<uint8_t>(p.hour & 0x1F);
  tag[4] = static_cast<uint8_t>(p.day & 0x1F);
  tag[5] = static_cast<uint8_t>(p.month & 0x0F);
  tag[6] = static_cast<uint8_t>((p.year % 100) & 0x7F);
}

void CP56Time2aToDateTime(const TCP56Time2a& tag, TDateTime& dt) {
  const unsigned w = tag[0] + 256u * tag[1];
  orv::DateTimeParts p;
  // Bits outside each field's mask are dropped, and the year byte is read as a year from 2000 to
  // 2127.
  p.year = 2000 + (tag[6] & 0x7F);
  p.month = tag[5] & 0x0F;
  p.day = tag[4] & 0x1F;
  p.hour = tag[3] & 0x1F;
  p.minute = tag[2] & 0x3F;
  p.second = static_cast<int>(w / 1000);
  p.msec = static_cast<int>(w % 1000);
  if (!orv::TryEncodeDateTime(p, dt)) dt = orv::EncodeDate(1900, 1, 1);
}

bool CP56Time2aToDateTime(const uint8_t* data, std::size_t len, TDateTime& dt) {
  if (data == nullptr || len < 7) return false;
  TCP56Time2a tag;
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = data[i];
  CP56Time2aToDateTime(tag, dt);
  return true;
}

std::string DateTimeToIsoStr(TDateTime dt) {
  const orv::DateTimeParts p = orv::DecodeDateTime(dt);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.msec);
  return buf;
}

TDateTime IsoStrToDateTime(const std::string& text) {
  static constexpr char kPattern[] = "yyyy-mm-ddThh:nn:ss.zzz";
  static constexpr std::size_t kLen = sizeof(kPattern) - 1;
  if (text.size() < kLen) return 0.0;

  // Field digits in pattern order: y m d h n s z.
  static constexpr char kFields[] = "ymdhnsz";
  std::string digits[7];
  bool failed = false;
  for (std::size_t i = 0; i < kLen && !failed; ++i) {
    const char pc = kPattern[i];
    const char tc = text[i];
    if (pc == '-' || pc == '.' || pc == ':' || pc == 'T') {
      failed = tc != pc;
      continue;
    }
    // A non-digit where the pattern expects a digit is skipped, so a field can come out shorter or
    // empty.
    if (tc < '0' || tc > '9') continue;
    for (int f = 0; f < 7; ++f)
      if (kFields[f] == pc) digits[f] += tc;
  }

  orv::DateTimeParts p;
  if (failed) {
    p.year = p.month = p.day = 1;
  } else {
    int* const out[7] = {&p.year, &p.month, &p.day, &p.hour, &p.minute, &p.second, &p.msec};
    for (int f = 0; f < 7; ++f) *out[f] = orv::StrToInt(digits[f]);  // empty field throws
  }
  return orv::EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second, p.msec);
}
