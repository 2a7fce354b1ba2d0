#pragma once
// The process clock, replaceable so that timers can be tested without sleeping.

#include <atomic>
#include <cstdint>

#include "platform/date_time.h"

namespace orv {

class Clock {
 public:
  virtual ~Clock() = default;
  // Local wall-clock time.
  virtual TDateTime now() = 0;
  // Monotonic milliseconds, for ages and timeouts.
  virtual int64_t steady_ms() = 0;
  virtual void sleep_ms(int64_t ms) = 0;
};

// The system clock.
Clock& system_clock();

// The clock in use; the system clock unless replaced.
Clock& clock();
// Replace the clock (nullptr restores the system clock). The caller keeps ownership and
// must keep it alive while installed.
void set_clock(Clock* c);

inline TDateTime Now() {
  return clock().now();
}
inline int64_t SteadyMs() {
  return clock().steady_ms();
}
inline void SleepMs(int64_t ms) {
  clock().sleep_ms(ms);
}

// A manual clock for tests: time moves only when told; sleep_ms advances it.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TDateTime start = 0.0) : now_(start) {}
  TDateTime now() override;
  int64_t steady_ms() override;
  void sleep_ms(int64_t ms) override { advance_ms(ms); }
  void set(TDateTime dt);
  void advance_ms(int64_t ms);

 private:
  std::atomic<int64_t> steady_{0};
  std::atomic<double> now_;
};

// Installs a clock for the lifetime of the guard.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c) { set_clock(&c); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace orv
