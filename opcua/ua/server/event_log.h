#pragma once
// Events of one kind for the library's log, whoever causes them and at whatever rate: the
// first of a burst is written at once, later ones are counted into at most one line per
// kEventLogInterval. So a stranger cannot push the lines before out of the capped file.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orv::ua::server {

inline constexpr std::chrono::milliseconds kEventLogInterval{60000};
// Addresses told apart in one line; beyond them a line says "or more".
inline constexpr size_t kEventLogAddresses = 4096;

class EventLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Lines read "<what> for a client at <address> (<n> <counted> since the last line)", or
  // "<what> for clients at <m> addresses (...)" when several addresses caused them.
  EventLog(std::string what, std::string counted)
      : what_(std::move(what)), counted_(std::move(counted)) {}

  void note(std::string_view address, Clock::time_point when, uint64_t count = 1);
  // The line due at `now`, appended to `lines`.
  void tick(Clock::time_point now, std::vector<std::string>& lines);
  // The line of the events not written yet, due or not (the process ends).
  void flush(Clock::time_point now, std::vector<std::string>& lines);
  std::optional<Clock::time_point> next_deadline() const { return due_; }

 private:
  std::string what_;
  std::string counted_;
  std::optional<Clock::time_point> logged_at_;
  std::optional<Clock::time_point> due_;
  uint64_t unlogged_ = 0;
  std::unordered_set<std::string> addresses_;  // of the events not logged yet
  bool more_addresses_ = false;
};

// The earlier of two deadlines that may not be set.
inline std::optional<EventLog::Clock::time_point> earliest(
    std::optional<EventLog::Clock::time_point> a, std::optional<EventLog::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace orv::ua::server
