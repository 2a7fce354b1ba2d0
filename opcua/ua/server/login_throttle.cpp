/*
 * Spaces and delays login attempts per client address and logs the refusals. peer_of() finds or
 * creates the record for an address, evicting old entries at the cap, and resets a failure run
 * once it is stale. attempt() reserves the next slot, which is at least kLoginSpacing after the
 * previous one, and for a refusal adds a doubling delay and notes the refusal in the event log.
 */
#include "opcua/ua/server/login_throttle.h"

#include <algorithm>

namespace orv::ua::server {

void LoginThrottle::evict(Clock::time_point now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Peer& q = it->second;
    // An entry goes only when both its last use and its reserved slot are more than kLoginForget
    // in the past.
    if (now - q.last_seen > kLoginForget && now - q.next_at > kLoginForget) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  if (peers_.size() < kLoginPeersLimit) return;
  // Still full: the oldest entry goes.
  auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
    return a.second.order < b.second.order;
  });
  peers_.erase(oldest);
}

LoginThrottle::Peer& LoginThrottle::peer_of(const std::string& address, Clock::time_point now) {
  auto it = peers_.find(address);
  if (it == peers_.end()) {
    if (peers_.size() >= kLoginPeersLimit) evict(now);
    Peer p;
    p.order = next_order_++;
    it = peers_.emplace(address, p).first;
  }
  Peer& p = it->second;
  if (p.failures > 0 && now - p.last_failure > kLoginForget) p.failures = 0;
  p.last_seen = now;
  return p;
}

LoginThrottle::Clock::time_point LoginThrottle::attempt(const std::string& address, bool ok,
                                                        Clock::time_point now) {
  Peer& p = peer_of(address, now);
  const Clock::time_point slot = std::max(now, p.next_at);
  p.next_at = slot + kLoginSpacing;
  if (ok) {
    p.failures = 0;
    return slot;
  }
  ++p.failures;
  p.last_failure = slot;
  // Refusals in a row get 100, 200, 400, … 3200 ms; the seventh would be 6400 and is capped at
  // 5000. Capping the shift at 16 prevents overflow.
  const auto doubled = kLoginSpacing * (int64_t{1} << std::min<uint32_t>(p.failures - 1, 16));
  const auto delay = std::min<std::chrono::milliseconds>(doubled, kLoginDelayMax);
  // The address's next attempt cannot be checked before this refusal is answered.
  p.next_at = std::max(p.next_at, slot + delay);
  log_.note(address, slot);
  return slot + delay;
}

void LoginThrottle::tick(Clock::time_point now, std::vector<std::string>& lines) {
  log_.tick(now, lines);
}

std::optional<LoginThrottle::Clock::time_point> LoginThrottle::next_deadline() const {
  return log_.next_deadline();
}

}  // namespace orv::ua::server
