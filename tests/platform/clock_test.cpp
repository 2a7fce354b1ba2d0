/*
 * Exercises the clock abstraction: the system clock against CLOCK_REALTIME and its steady counter,
 * sleeps that outlast signals, a ManualClock that moves only through advance_ms, sleep_ms or set,
 * and global installation through ScopedClock or set_clock. The free functions Now, SleepMs and
 * SteadyMs act on whatever clock() returns, so installing a ManualClock makes SleepMs return at
 * once and move that clock instead. A ManualClock keeps its wall time and a steady count that
 * starts at 0 apart.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <csignal>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/date_time.h"

namespace orv {
namespace {

// Each part is checked on its own, so a failure names the field that differs.
void expect_time(TDateTime dt, int y, int mo, int d, int h, int mi, int s, int ms) {
  const DateTimeParts p = DecodeDateTime(dt);
  EXPECT_EQ(p.year, y);
  EXPECT_EQ(p.month, mo);
  EXPECT_EQ(p.day, d);
  EXPECT_EQ(p.hour, h);
  EXPECT_EQ(p.minute, mi);
  EXPECT_EQ(p.second, s);
  EXPECT_EQ(p.msec, ms);
}

TEST(Clock, SystemClockFollowsTheMachine) {
  Clock& c = system_clock();
  EXPECT_EQ(&clock(), &c);
  // time() reads a coarse clock that may lag a few ms; compare with the precise one.
  auto realtime_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  const int64_t before = realtime_ms();
  const TDateTime now = c.now();
  const int64_t after = realtime_ms();
  const int64_t ms = LocalDateTimeToUnixMs(now);
  // The 1 ms slack covers realtime_ms truncating nanoseconds and the conversion of now to Unix
  // milliseconds.
  EXPECT_GE(ms, before - 1);
  EXPECT_LE(ms, after + 1);

  const int64_t s0 = c.steady_ms();
  c.sleep_ms(30);
  const int64_t s1 = c.steady_ms();
  EXPECT_GE(s1 - s0, 30);
  // Zero and negative sleeps are only checked to return and leave steady time no earlier than s1.
  c.sleep_ms(0);
  c.sleep_ms(-5);
  EXPECT_GE(c.steady_ms(), s1);
}

TEST(Clock, SleepResumesAfterASignal) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the signal interrupts nanosleep
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  // Again and again until the sleep is over, so that some land inside it however late this
  // thread runs.
  std::thread poker([sleeper, &done] {
    while (!done.load()) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Clock& c = system_clock();
  const int64_t s0 = c.steady_ms();
  // A signal arrives about every 5 ms, so a sleep_ms that gave up on its first interruption would
  // measure well under 150.
  c.sleep_ms(150);
  const int64_t slept = c.steady_ms() - s0;
  // done is set only after the sleep is measured, so the signals keep coming for the whole of it.
  done = true;
  poker.join();
  // Puts back the previous SIGUSR1 disposition so later tests are unaffected.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, 150);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock m(EncodeDateTime(2024, 2, 28, 23, 59, 59, 500));
  EXPECT_EQ(m.steady_ms(), 0);
  expect_time(m.now(), 2024, 2, 28, 23, 59, 59, 500);
  // 23:59:59.500 plus 500 ms crosses midnight into 29 February, as 2024 is a leap year.
  m.advance_ms(500);
  expect_time(m.now(), 2024, 2, 29, 0, 0, 0, 0);
  EXPECT_EQ(m.steady_ms(), 500);
  // Sleeping a manual clock advances both clocks by one day: wall time 29 Feb to 1 Mar, steady 500
  // + 86400000.
  m.sleep_ms(86400000);
  expect_time(m.now(), 2024, 3, 1, 0, 0, 0, 0);
  EXPECT_EQ(m.steady_ms(), 86400500);
  m.set(EncodeDate(2030, 1, 1));
  expect_time(m.now(), 2030, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ(m.steady_ms(), 86400500);  // setting the wall clock leaves the steady one
}

TEST(Clock, ManualClockDoesNotDriftOverManySmallSteps) {
  ManualClock m(EncodeDate(2024, 6, 1));
  // 864000 steps of 100 ms; the exact equality below would catch rounding that piles up over many
  // small additions.
  for (int i = 0; i < 86400 * 10; ++i) m.advance_ms(100);  // one day in tenths of a second
  expect_time(m.now(), 2024, 6, 2, 0, 0, 0, 0);
  EXPECT_EQ(m.now(), EncodeDate(2024, 6, 2));
  EXPECT_EQ(m.steady_ms(), 86400000);
}

TEST(Clock, InstalledClockIsUsedAndRemoved) {
  ManualClock m(EncodeDate(2001, 9, 1));
  {
    ScopedClock guard(m);
    EXPECT_EQ(&clock(), &m);
    EXPECT_EQ(Now(), EncodeDate(2001, 9, 1));
    SleepMs(2000);  // returns at once and moves the manual clock
    // Steady time starts at 0, so it equals the 2000 ms slept.
    EXPECT_EQ(SteadyMs(), 2000);
    expect_time(Now(), 2001, 9, 1, 0, 0, 2, 0);
  }
  EXPECT_EQ(&clock(), &system_clock());
  set_clock(&m);
  EXPECT_EQ(&clock(), &m);
  // nullptr brings the system clock back rather than leaving no clock.
  set_clock(nullptr);
  EXPECT_EQ(&clock(), &system_clock());
}

TEST(Clock, ManualClockIsSafeAcrossThreads) {
  ManualClock m(EncodeDate(2024, 1, 1));
  ScopedClock guard(m);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        SleepMs(1);
        (void)Now();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads × 1000 sleeps × 1 ms = 4000; an update lost between threads would leave it short.
  EXPECT_EQ(m.steady_ms(), 4000);
  expect_time(m.now(), 2024, 1, 1, 0, 0, 4, 0);
}

}  // namespace
}  // namespace orv
