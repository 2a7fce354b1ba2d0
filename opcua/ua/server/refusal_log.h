#pragma once
// Refusals by client address for the library's log: at most one line per address per
// kRefusalLogInterval, the first at once, later ones counted into the next line. The table
// of addresses is bounded, so that clients from many addresses cannot make it grow.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orv::ua::server {

inline constexpr std::chrono::milliseconds kRefusalLogInterval{60000};
inline constexpr size_t kRefusalLogAddresses = 4096;

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` begins each line: "<what> for a client at <address> (<n> refused since the last
  // line)".
  explicit RefusalLog(std::string what) : what_(std::move(what)) {}

  void note(const std::string& address, Clock::time_point when);
  // Lines due at `now`, appended to `lines`.
  void tick(Clock::time_point now, std::vector<std::string>& lines);
  std::optional<Clock::time_point> next_deadline() const;
  size_t addresses() const { return peers_.size(); }

 private:
  struct Peer {
    std::optional<Clock::time_point> logged_at;  // none: never logged
    std::optional<Clock::time_point> line_due;
    Clock::time_point last_seen{};
    uint32_t unlogged = 0;
    uint64_t order = 0;  // insertion order, for eviction
  };
  void evict(Clock::time_point now);
  void erase(std::unordered_map<std::string, Peer>::iterator it);

  std::string what_;
  std::unordered_map<std::string, Peer> peers_;
  std::set<std::pair<Clock::time_point, std::string>> dues_;
  uint64_t next_order_ = 0;
};

}  // namespace orv::ua::server
