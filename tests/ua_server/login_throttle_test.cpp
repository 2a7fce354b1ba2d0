// The login throttle on a manual clock: spacing per address, pauses that double after each
// refusal up to 5 s, forgetting after a quiet minute, one log line per minute whatever the
// addresses.

#include "opcua/ua/server/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::ua::server {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000h;

std::chrono::milliseconds ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

TEST(LoginThrottle, RefusalsInARowArePausedLongerUpToFiveSeconds) {
  LoginThrottle t;
  Clock::time_point now = t0;
  std::vector<int64_t> pauses;
  for (int k = 0; k < 9; ++k) {
    // The client tries again as soon as it is answered.
    const Clock::time_point answer = t.attempt("10.0.0.1", false, now);
    pauses.push_back(ms(answer - now).count());
    now = answer;
  }
  EXPECT_EQ(pauses, (std::vector<int64_t>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
  // The right password is checked only once the last pause is over, then answered at once.
  EXPECT_EQ(t.attempt("10.0.0.1", true, now - 1s), now);
  EXPECT_EQ(t.attempt("10.0.0.1", false, now + 1s) - (now + 1s), 100ms);
}

TEST(LoginThrottle, AttemptsOfOneAddressAreSpacedOthersAreNot) {
  LoginThrottle t;
  EXPECT_EQ(t.attempt("10.0.0.1", true, t0), t0);
  EXPECT_EQ(t.attempt("10.0.0.1", true, t0), t0 + 100ms);
  EXPECT_EQ(t.attempt("10.0.0.1", true, t0 + 50ms), t0 + 200ms);
  EXPECT_EQ(t.attempt("10.0.0.2", true, t0 + 50ms), t0 + 50ms);
  EXPECT_EQ(t.attempt("10.0.0.1", true, t0 + 1s), t0 + 1s);
}

TEST(LoginThrottle, AQuietMinuteStartsAgainFromTheShortestPause) {
  LoginThrottle t;
  Clock::time_point now = t0;
  for (int k = 0; k < 4; ++k) now = t.attempt("a", false, now);
  EXPECT_EQ(t.attempt("a", false, now + 59s) - (now + 59s), 1600ms);
  now += 59s + 1600ms;
  EXPECT_EQ(t.attempt("a", false, now + 61s) - (now + 61s), 100ms);
}

TEST(LoginThrottle, TheFirstRefusalIsLoggedAtOnceTheRestCountedPerMinute) {
  LoginThrottle t;
  std::vector<std::string> lines;
  Clock::time_point now = t0;
  now = t.attempt("10.0.0.1", false, now);
  t.tick(t0, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "login refused for a client at 10.0.0.1 (1 refused since the last line)");
  for (int k = 0; k < 3; ++k) now = t.attempt("10.0.0.1", false, now);
  t.attempt("10.0.0.2", false, t0 + 1s);
  t.tick(t0 + 59s, lines);
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_TRUE(t.next_deadline().has_value());
  EXPECT_EQ(*t.next_deadline(), t0 + 60s);
  t.tick(t0 + 60s, lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "login refused for clients at 2 addresses (4 refused since the last line)");
  // Successes write nothing.
  t.attempt("10.0.0.3", true, t0 + 61s);
  t.tick(t0 + 10min, lines);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_FALSE(t.next_deadline().has_value());
}

TEST(LoginThrottle, TheTableOfAddressesIsBounded) {
  LoginThrottle t;
  for (int k = 0; k < 5000; ++k) {
    t.attempt("10.1." + std::to_string(k / 256) + "." + std::to_string(k % 256), false,
              t0 + std::chrono::seconds(k));
  }
  EXPECT_LE(t.peers(), kLoginPeersLimit);
  std::vector<std::string> lines;
  t.tick(t0 + 100h, lines);
  EXPECT_EQ(lines, std::vector<std::string>{"login refused for clients at 4096 or more addresses "
                                            "(5000 refused since the last line)"});
}

}  // namespace
}  // namespace orv::ua::server
