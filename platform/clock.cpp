/*
 * Provides the process clock: the system one reads CLOCK_REALTIME and CLOCK_MONOTONIC, and clock()
 * returns an installed replacement when set_clock has stored one. ManualClock moves its steady
 * count and calendar time only through advance_ms and set, stepping whole calendar milliseconds
 * when it can.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace orv {

namespace {

class SystemClock final : public Clock {
 public:
  TDateTime now() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Milliseconds since the Unix epoch, with sub-millisecond nanoseconds truncated.
    return UnixMsToLocalDateTime(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  }

  int64_t steady_ms() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  void sleep_ms(int64_t ms) override {
    if (ms <= 0) return;
    // 1500 ms becomes 1 s and 500000000 ns.
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    // A signal cuts the sleep short; sleep the rest.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  }
};

// Constant-initialised, so both objects are usable even from other static initialisers.
constinit SystemClock g_system_clock;
constinit std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& system_clock() {
  return g_system_clock;
}

Clock& clock() {
  // The acquire load pairs with the release store in set_clock.
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : g_system_clock;
}

void set_clock(Clock* c) {
  g_clock.store(c, std::memory_order_release);
}

TDateTime ManualClock::now() {
  return now_.load();
}

int64_t ManualClock::steady_ms() {
  return steady_.load();
}

void ManualClock::set(TDateTime dt) {
  now_.store(dt);
}

void ManualClock::advance_ms(int64_t ms) {
  // Steady time and calendar time advance in two separate atomic steps, not one.
  steady_.fetch_add(ms);
  TDateTime cur = now_.load();
  TDateTime next;
  do {
    // Step on whole milliseconds of the calendar so that many small steps do not drift.
    TTimeStamp ts;
    constexpr int64_t kMaxStep = int64_t{1} << 50;  // far beyond the calendar, no overflow
    if (ms > -kMaxStep && ms < kMaxStep && TryDateTimeToTimeStamp(cur, ts)) {
      const int64_t total = static_cast<int64_t>(ts.Date) * kMsPerDay + ts.Time + ms;
      int64_t date = total / kMsPerDay;
      int64_t time = total % kMsPerDay;
      // Normalises a negative remainder: one millisecond before the start of a day lands on the
      // previous date with time one step below a full day.
      if (time < 0) {
        time += kMsPerDay;
        --date;
      }
      // Outside the range a TTimeStamp date can hold, it falls back to adding a fractional day.
      if (date >= 1 && date <= INT32_MAX) {
        next = TimeStampToDateTime({static_cast<int32_t>(time), static_cast<int32_t>(date)});
      } else {
        next = cur + static_cast<double>(ms) / kMsPerDay;
      }
    } else {
      next = cur + static_cast<double>(ms) / kMsPerDay;
    }
  } while (!now_.compare_exchange_weak(cur, next));
}

}  // namespace orv
