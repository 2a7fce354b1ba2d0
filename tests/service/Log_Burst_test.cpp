// Log lines of one kind in bursts: the first at once, then one count a minute, on a clock of the
// test's own (the burst is only told the time).

#include "service/Log_Burst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orv::Log_Burst;

const Log_Burst::Clock::time_point t0{};

struct Summaries {
  std::vector<std::string> lines;
  Log_Burst::Summary_Writer writer() {
    return [this](const Log_Burst::Held& h) {
      lines.push_back(std::to_string(h.lines) + " from " + orv::burst_sources_text(h, "stations"));
    };
  }
};

TEST(LogBurst, FirstLineAtOnceThenACountAMinuteUntilAQuietMinute) {
  Summaries out;
  Log_Burst burst(out.writer());
  struct Step {
    std::chrono::milliseconds at;
    const char* source;                  // nullptr: only the periodic flush
    bool written;                        // the caller writes its own line
    std::vector<std::string> summaries;  // all so far
  };
  const std::vector<Step> steps = {
      {0ms, "KP1", true, {}},
      {1s, "KP1", false, {}},
      {2s, "KP2", false, {}},
      {30s, "KP1", false, {}},
      {59999ms, nullptr, false, {}},
      {60s, nullptr, false, {"3 from 2 stations"}},
      // The summary opens the next minute: still held back.
      {61s, "KP2", false, {"3 from 2 stations"}},
      {119s, "KP2", false, {"3 from 2 stations"}},
      {120s, "KP1", false, {"3 from 2 stations", "2 from KP2"}},  // summed up before it counts
      {180s, nullptr, false, {"3 from 2 stations", "2 from KP2", "1 from KP1"}},
      // A quiet minute ends the burst without a line; the next one is written at once.
      {240s, nullptr, false, {"3 from 2 stations", "2 from KP2", "1 from KP1"}},
      {241s, "KP3", true, {"3 from 2 stations", "2 from KP2", "1 from KP1"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    if (s.source != nullptr) {
      EXPECT_EQ(burst.admit(s.source, t0 + s.at), s.written);
    } else {
      burst.flush(t0 + s.at);
    }
    EXPECT_EQ(out.lines, s.summaries);
  }
}

// An hour of lines from 8000 sources as fast as they come: about two lines a minute, every
// line counted once, and the count of sources bounded.
TEST(LogBurst, AnHourAtAnyRateGivesAFewLinesAMinute) {
  std::vector<Log_Burst::Held> held;
  Log_Burst burst([&](const Log_Burst::Held& h) { held.push_back(h); }, 1min, 100);
  uint64_t written = 0;
  constexpr int kLines = 360'000;
  for (int i = 0; i < kLines; ++i) {
    const auto now = t0 + std::chrono::microseconds(3600ll * 1000 * 1000 * i / kLines);
    if (burst.admit("10.0." + std::to_string(i % 8000), now)) ++written;
  }
  burst.flush(t0 + 2h);
  EXPECT_EQ(written, 1u);
  EXPECT_LE(held.size(), 61u);
  uint64_t counted = 0;
  for (const auto& h : held) {
    counted += h.lines;
    EXPECT_EQ(h.sources, 100u);
    EXPECT_TRUE(h.more_sources);
  }
  EXPECT_EQ(counted + written, static_cast<uint64_t>(kLines));
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(orv::burst_sources_text(held[0], "addresses"), "more than 100 addresses");
}

// The process-wide flush reaches every burst; a reset one starts afresh.
TEST(LogBurst, FlushAndResetOfAllBursts) {
  Summaries a_out, b_out;
  Log_Burst a(a_out.writer()), b(b_out.writer());
  EXPECT_TRUE(a.admit("x", t0));
  EXPECT_FALSE(a.admit("x", t0 + 1s));
  EXPECT_TRUE(b.admit("y", t0));
  orv::flush_log_bursts(t0 + 1min);
  EXPECT_EQ(a_out.lines, std::vector<std::string>{"1 from x"});
  EXPECT_TRUE(b_out.lines.empty());
  EXPECT_FALSE(a.admit("x", t0 + 61s));
  orv::reset_log_bursts();
  EXPECT_TRUE(a.admit("x", t0 + 62s));
  orv::flush_log_bursts(t0 + 10min);
  EXPECT_EQ(a_out.lines.size(), 1u);
}

// Where the process ends, every count held is written at once, the minute over or not, and
// only once: later lines are counted afresh, and a burst that holds nothing writes nothing.
TEST(LogBurst, HeldCountsAreWrittenOnceAtTheEnd) {
  Summaries busy_out, quiet_out;
  Log_Burst busy(busy_out.writer()), quiet(quiet_out.writer());
  EXPECT_TRUE(quiet.admit("q", t0));
  EXPECT_TRUE(busy.admit("10.0.0.1", t0));
  for (int i = 1; i <= 200; ++i) {
    EXPECT_FALSE(busy.admit("10.0.0." + std::to_string(i % 50 + 1), t0 + i * 10ms));
  }
  orv::write_held_log_bursts();
  EXPECT_EQ(busy_out.lines, std::vector<std::string>{"200 from 50 stations"});
  orv::write_held_log_bursts();
  orv::flush_log_bursts(t0 + 59s);
  EXPECT_EQ(busy_out.lines.size(), 1u);
  EXPECT_TRUE(quiet_out.lines.empty());
  // The burst goes on: a line after the end's summary is held and counted once.
  EXPECT_FALSE(busy.admit("10.0.0.9", t0 + 30s));
  orv::write_held_log_bursts();
  orv::flush_log_bursts(t0 + 10min);
  EXPECT_EQ(busy_out.lines, (std::vector<std::string>{"200 from 50 stations", "1 from 10.0.0.9"}));
}

}  // namespace
