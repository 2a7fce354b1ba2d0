#pragma once
// Log lines of one kind that a stranger can set off at any rate (refused passwords, commands
// dropped): the first line of a burst is written at once; the lines of the following minute are
// only counted, and when the minute is over one summary line says how many there were and from
// how many sources ("N more ... in the last minute"). A minute without any ends the burst. So a
// kind adds at most two lines a minute whatever the rate, and a log file keeps what came before.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

namespace orv {

class Log_Burst {
 public:
  using Clock = std::chrono::steady_clock;

  // What a summary line reports.
  struct Held {
    uint64_t lines = 0;         // held back in the minute
    std::size_t sources = 0;    // distinct sources among them (counted up to max_sources)
    bool more_sources = false;  // more than max_sources
    std::string source;         // the source when there was only one
  };
  // Writes the summary line; called with the burst's lock held (it must not call back).
  using Summary_Writer = std::function<void(const Held&)>;

  explicit Log_Burst(Summary_Writer writer, Clock::duration window = std::chrono::minutes(1),
                     std::size_t max_sources = 1024);
  ~Log_Burst();
  Log_Burst(const Log_Burst&) = delete;
  Log_Burst& operator=(const Log_Burst&) = delete;

  // True: the caller writes its line now (the first of a burst). False: it is held back and
  // counted for `source` (a station, an address). A minute that is over is summed up first.
  bool admit(const std::string& source, Clock::time_point now);
  // Writes the summary of a minute that is over; the periodic call that ends a burst.
  void flush(Clock::time_point now);
  // Writes the summary of what is held now, the minute over or not (the process ends).
  void write_held();
  // Forgets the burst without a summary (tests).
  void reset();

 private:
  void flush_locked(Clock::time_point now);
  void write_held_locked();

  Summary_Writer writer_;
  const Clock::duration window_;
  const std::size_t max_sources_;
  std::mutex mutex_;
  bool open_ = false;  // a burst runs: lines are held back
  Clock::time_point window_start_{};
  Held held_;
  std::unordered_set<std::string> sources_;
};

// Flushes every Log_Burst of the process (the service's main loop and the desktop build's push
// timer run it each round).
void flush_log_bursts(Log_Burst::Clock::time_point now = Log_Burst::Clock::now());
// Writes what every Log_Burst of the process holds: called where the process ends, so that no
// count is lost with it; each is written once.
void write_held_log_bursts();
// Forgets every burst (tests that look for a burst's first line).
void reset_log_bursts();

// The sources of a summary: the one source by name, else "<m> <plural>" ("more than <m>
// <plural>" past the count's bound).
std::string burst_sources_text(const Log_Burst::Held& held, const std::string& plural);

}  // namespace orv
