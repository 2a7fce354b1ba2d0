#include "opcua/ua/server/login_throttle.h"

#include <algorithm>

namespace orv::ua::server {

void LoginThrottle::erase(std::unordered_map<std::string, Peer>::iterator it) {
  if (it->second.line_due) dues_.erase({*it->second.line_due, it->first});
  peers_.erase(it);
}

void LoginThrottle::evict(Clock::time_point now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Peer& q = it->second;
    if (now - q.last_seen > kLoginLogInterval && q.unlogged == 0) {
      auto gone = it++;
      erase(gone);
    } else {
      ++it;
    }
  }
  if (peers_.size() < kLoginPeersLimit) return;
  // Still full: the oldest entry goes.
  auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
    return a.second.order < b.second.order;
  });
  erase(oldest);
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

void LoginThrottle::note_refusal(const std::string& address, Peer& p, Clock::time_point when) {
  ++p.unlogged;
  Clock::time_point due = when;
  if (p.logged_at && when - *p.logged_at < kLoginLogInterval)
    due = *p.logged_at + kLoginLogInterval;
  if (p.line_due) {
    if (*p.line_due <= due) return;
    dues_.erase({*p.line_due, address});
  }
  p.line_due = due;
  dues_.insert({due, address});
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
  const auto doubled = kLoginSpacing * (int64_t{1} << std::min<uint32_t>(p.failures - 1, 16));
  const auto delay = std::min<std::chrono::milliseconds>(doubled, kLoginDelayMax);
  p.next_at = std::max(p.next_at, slot + delay);
  note_refusal(address, p, slot);
  return slot + delay;
}

void LoginThrottle::tick(Clock::time_point now, std::vector<std::string>& lines) {
  while (!dues_.empty() && dues_.begin()->first <= now) {
    const auto [due, address] = *dues_.begin();
    dues_.erase(dues_.begin());
    auto it = peers_.find(address);
    if (it == peers_.end()) continue;
    Peer& p = it->second;
    p.line_due.reset();
    if (p.unlogged == 0) continue;
    lines.push_back("login refused for a client at " + address + " (" + std::to_string(p.unlogged) +
                    " refused since the last line)");
    p.logged_at = due;
    p.unlogged = 0;
  }
}

std::optional<LoginThrottle::Clock::time_point> LoginThrottle::next_deadline() const {
  if (dues_.empty()) return std::nullopt;
  return dues_.begin()->first;
}

}  // namespace orv::ua::server
