// The brake on password guessing: spacing per address, growth, a right password after wrong
// ones and the bounded table, on a clock of the test's own.

#include "service/Login_Throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orv::LoginThrottle;

const LoginThrottle::Clock::time_point t0{};

TEST(LoginThrottle, ParallelGuessesFromOneAddressAreAnsweredAtMostTenASecond) {
  LoginThrottle throttle;
  // 40 wrong passwords at the same instant, as from many connections of one address.
  std::vector<int> delays;
  for (int i = 0; i < 40; ++i) delays.push_back(throttle.failed("10.0.0.1", t0).delay_ms);
  for (size_t i = 1; i < delays.size(); ++i) EXPECT_GE(delays[i] - delays[i - 1], 100) << i;
  // Any second of answers holds at most ten of them.
  for (size_t i = 0; i + 10 < delays.size(); ++i) EXPECT_GE(delays[i + 10] - delays[i], 1000);
  // Another address is not held up by the first one.
  EXPECT_EQ(throttle.failed("10.0.0.2", t0).delay_ms, 100);
}

TEST(LoginThrottle, DelayGrowsWithFailuresInARowUpToTheCap) {
  LoginThrottle throttle;
  auto now = t0;
  std::vector<int> delays;
  for (int i = 0; i < 25; ++i) {
    const LoginThrottle::Verdict v = throttle.failed("a", now);
    EXPECT_EQ(v.failures, i + 1);
    delays.push_back(v.delay_ms);
    now += std::chrono::milliseconds(v.delay_ms);  // the next guess once this one is answered
  }
  EXPECT_EQ(delays[0], 100);
  EXPECT_EQ(delays[1], 200);
  EXPECT_EQ(delays[9], 1000);
  EXPECT_EQ(delays[24], 2000);
  // Ten minutes of quiet and the address starts afresh.
  EXPECT_EQ(throttle.failed("a", now + 11min).failures, 1);
}

TEST(LoginThrottle, RightPasswordWaitsForWhatIsPendingThenStartsAfresh) {
  LoginThrottle throttle;
  for (int i = 0; i < 3; ++i) throttle.failed("a", t0);  // answered at 100, 300, 600 ms
  EXPECT_EQ(throttle.succeeded("a", t0 + 100ms), 500);
  EXPECT_EQ(throttle.succeeded("a", t0 + 100ms), 0);
  EXPECT_EQ(throttle.failed("a", t0 + 700ms).delay_ms, 100);
  EXPECT_EQ(throttle.succeeded("never failed", t0), 0);
}

TEST(LoginThrottle, AFullTableSlowsTheOtherAddressesAsAWhole) {
  LoginThrottle::Options options;
  options.max_addresses = 4;
  LoginThrottle throttle(options);
  for (int i = 0; i < 4; ++i) throttle.failed("10.0.0." + std::to_string(i), t0);
  // 100 more addresses guessing at once: they share one brake instead of evicting the listed
  // ones and starting afresh, so their answers come one after another.
  std::vector<int> delays;
  for (int i = 4; i < 104; ++i) {
    const LoginThrottle::Verdict v = throttle.failed("10.0.0." + std::to_string(i), t0);
    EXPECT_TRUE(v.shared);
    delays.push_back(v.delay_ms);
  }
  EXPECT_EQ(throttle.addresses(), 4u);
  EXPECT_GE(delays[0], 100);
  for (size_t i = 1; i < delays.size(); ++i) EXPECT_GE(delays[i], delays[i - 1]) << i;
  // The queue of held answers is bounded; once full, answers wait as long as the longest.
  EXPECT_EQ(delays.back(), options.max_shared_delay_ms);
  // The listed addresses keep their count, and while the table is full they queue too.
  const LoginThrottle::Verdict listed = throttle.failed("10.0.0.3", t0 + 1s);
  EXPECT_EQ(listed.failures, 2);
  EXPECT_FALSE(listed.shared);
  EXPECT_EQ(listed.delay_ms, options.max_shared_delay_ms);
  // Addresses quiet for longer than the forget time make room again.
  const LoginThrottle::Verdict later = throttle.failed("10.0.0.200", t0 + 11min);
  EXPECT_FALSE(later.shared);
  EXPECT_EQ(later.delay_ms, 100);
}

}  // namespace
