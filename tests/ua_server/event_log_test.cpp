// Lines of one kind of event on a manual clock: the first of a burst at once, then one line a
// minute at most however many events and addresses, so an hour of attack writes about sixty.

#include "opcua/ua/server/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::ua::server {
namespace {

using namespace std::chrono_literals;
using Clock = EventLog::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(EventLog, AnHourOfEventsFromEverywhereWritesALineAMinute) {
  EventLog log("connection refused", "refused");
  std::vector<std::string> lines;
  size_t bytes = 0;
  // 1000 events a second from ever new addresses, the log looked at every 10 ms.
  for (Clock::time_point now = t0; now < t0 + 1h; now += 10ms) {
    for (int k = 0; k < 10; ++k) {
      const int64_t n = (now - t0) / 1ms + k;
      log.note("10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
                   std::to_string(n % 256),
               now);
    }
    log.tick(now, lines);
    if (now == t0) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0],
                "connection refused for clients at 10 addresses (10 refused since the "
                "last line)");
    }
  }
  for (const std::string& l : lines) bytes += l.size() + 21;  // with the time in front
  EXPECT_LE(lines.size(), 61u);
  EXPECT_LE(bytes, 8192u);
  EXPECT_EQ(lines[1],
            "connection refused for clients at 4096 or more addresses (60000 refused "
            "since the last line)");
}

TEST(EventLog, AQuietMinuteMakesTheNextEventALineOfItsOwnAtOnce) {
  EventLog log("session pushed out", "pushed out");
  std::vector<std::string> lines;
  log.note("10.0.0.1", t0);
  log.tick(t0, lines);
  log.note("10.0.0.2", t0 + 10s);
  log.note("10.0.0.2", t0 + 20s);
  log.tick(t0 + 30s, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log.next_deadline(), t0 + 60s);
  log.tick(t0 + 60s, lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "session pushed out for a client at 10.0.0.2 (2 pushed out since the last line)");
  EXPECT_FALSE(log.next_deadline().has_value());
  log.note("10.0.0.3", t0 + 200s);
  EXPECT_EQ(log.next_deadline(), t0 + 200s);
  log.tick(t0 + 200s, lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "session pushed out for a client at 10.0.0.3 (1 pushed out since the last line)");
}

// The server ends: the events not written yet make their line at once, due or not; a log that
// holds none, or has just written its line, writes nothing.
TEST(EventLog, FlushWritesWhatIsCountedOnlyOnce) {
  EventLog log("connection refused", "refused");
  std::vector<std::string> lines;
  log.flush(t0, lines);
  EXPECT_TRUE(lines.empty());
  log.note("10.0.0.1", t0);
  log.tick(t0, lines);
  for (int i = 0; i < 11; ++i) log.note("10.0.0.1", t0 + 1s);
  log.flush(t0 + 2s, lines);
  log.flush(t0 + 3s, lines);
  log.tick(t0 + 10min, lines);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "connection refused for a client at 10.0.0.1 (1 refused since the last line)",
                "connection refused for a client at 10.0.0.1 (11 refused since the last "
                "line)"}));
  EXPECT_FALSE(log.next_deadline().has_value());
}

}  // namespace
}  // namespace orv::ua::server
