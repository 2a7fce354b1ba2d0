#pragma once
// Slows password guessing per client address and reports refusals for the library's log.
// The attempts of one address are checked at least kLoginSpacing apart (however many
// sessions it opens at once), and a refusal is answered only after a pause that doubles with
// each refusal in a row, up to kLoginDelayMax. Refusals are logged, the first at once, then at
// most one line per kEventLogInterval whatever the addresses. Nothing sleeps: an attempt gets the
// time its answer is due.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/ua/server/event_log.h"

namespace orv::ua::server {

inline constexpr std::chrono::milliseconds kLoginSpacing{100};
inline constexpr std::chrono::milliseconds kLoginDelayMax{5000};
// An address without a refusal for this long starts again from the shortest pause.
inline constexpr std::chrono::milliseconds kLoginForget{60000};
inline constexpr size_t kLoginPeersLimit = 4096;

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // An attempt from `address` whose credentials were `ok`: when its answer is due.
  Clock::time_point attempt(const std::string& address, bool ok, Clock::time_point now);

  // Log lines due at `now` ("login refused for a client at <address> (<n> refused since the
  // last line)", or "... for clients at <m> addresses ..."), appended to `lines`.
  void tick(Clock::time_point now, std::vector<std::string>& lines);
  // The line of the refusals not written yet, due or not.
  void flush_log(Clock::time_point now, std::vector<std::string>& lines) { log_.flush(now, lines); }
  std::optional<Clock::time_point> next_deadline() const;

  size_t peers() const { return peers_.size(); }

 private:
  struct Peer {
    Clock::time_point next_at{};
    Clock::time_point last_failure{};
    Clock::time_point last_seen{};
    uint32_t failures = 0;
    uint64_t order = 0;  // insertion order, for eviction
  };
  Peer& peer_of(const std::string& address, Clock::time_point now);
  void evict(Clock::time_point now);

  std::unordered_map<std::string, Peer> peers_;
  uint64_t next_order_ = 0;
  EventLog log_{"login refused", "refused"};
};

}  // namespace orv::ua::server
