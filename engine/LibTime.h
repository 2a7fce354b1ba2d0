#pragma once
// Millisecond stopwatch and pause timer, the seven-byte CP56Time2a time tag and ISO 8601
// texts. All times are local times of the machine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/date_time.h"

// CP56Time2a: ms word (LE), minute, hour, day, month, year within the century.
using TCP56Time2a = std::array<uint8_t, 7>;

// Stopwatch. Each object belongs to one thread.
class TTimeChecker {
 public:
  // Running from now when prStart, else stopped.
  explicit TTimeChecker(bool prStart);

  // Starts at dt, or at the current time when dt is 0 (or cannot be split).
  void Start(orv::TDateTime dt = 0.0);
  void Stop();
  bool Started() const { return prStart; }

  // Milliseconds from the start to now (a stopped stopwatch measures from its last start).
  // Real elapsed time over any number of days, clamped to 0..INT32_MAX; 0 when the clock
  // cannot be read. dt receives the "now" that was used.
  int32_t TimeFromStart(orv::TDateTime& dt);
  int32_t TimeFromStart();

 protected:
  orv::TTimeStamp tmstamp0{};
  bool prStart = false;
};

// Pause timer.
class TTimeCheckPause : public TTimeChecker {
 public:
  using TTimeChecker::TTimeChecker;
  // True when more than pause ms have passed; then restarts at that same now (prRestart)
  // or stops. A stopped timer keeps answering true once its pause has passed.
  bool CheckExpire(int32_t pause, bool prRestart);
};

// Reports the time since its last reading.
class TTimeTrace : public TTimeChecker {
 public:
  using TTimeChecker::TTimeChecker;
  // Empty (ms = 0) while stopped; else "t=<ms>ms" and restarts at the now used.
  std::string TraceText(int32_t& ms);
};

// Waits for a confirmation: a state byte moved on each time the pause runs out.
class TWaitConfirm {
 public:
  explicit TWaitConfirm(int32_t pause);
  void Reset(bool restart_timer);
  // False until more than the pause has passed since the last start; then state 0 -> 2,
  // 2 -> 1 (any other state stays) and true.
  bool Check();
  uint8_t State() const { return state_; }

 private:
  int32_t pause_;
  uint8_t state_ = 0;
  TTimeCheckPause timer_{true};
};

// Two alternating pauses.
class TMultivibrator {
 public:
  TMultivibrator(int32_t pause_false, int32_t pause_true, bool phase);
  // True on the first call; afterwards true when the current phase's pause has passed on its
  // timer, which then restarts the other phase's timer and flips the phase.
  bool Step();
  bool Phase() const { return phase_; }

 private:
  int32_t pause_[2];
  TTimeCheckPause timer_[2] = {TTimeCheckPause(true), TTimeCheckPause(true)};
  bool phase_;
  bool first_ = true;
};

// Byte rate of a traffic stream.
class TTraceTraffic {
 public:
  TTraceTraffic() = default;
  int64_t Add(int64_t n);
  // Bytes per second since the last reading; the previous rate when no time has passed.
  int64_t Rate();

 private:
  int64_t counter_ = 0;
  TTimeTrace trace_{true};
  int64_t rate_ = 0;
};

// An unsplittable dt writes the tag of 94.0 (1900-04-03 00:00:00.000).
void DateTimeToCP56Time2a(TCP56Time2a& tag, orv::TDateTime dt);
// A tag that forms no valid date-time gives 1900-01-01 00:00:00.000.
void CP56Time2aToDateTime(const TCP56Time2a& tag, orv::TDateTime& dt);
// The same on bytes in a buffer; false (dt unchanged) when fewer than 7 bytes are given.
bool CP56Time2aToDateTime(const uint8_t* data, std::size_t len, orv::TDateTime& dt);

// "yyyy-mm-ddThh:nn:ss.zzz". Throws orv::EConvertError for an unsplittable dt.
std::string DateTimeToIsoStr(orv::TDateTime dt);
// 22 characters or fewer give 0; a text that does not follow the pattern gives 0001-01-01.
// Throws orv::EConvertError for an empty field or an impossible date.
orv::TDateTime IsoStrToDateTime(const std::string& text);
