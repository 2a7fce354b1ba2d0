/*
 * Rate-limits log lines about refused client addresses. Each address has a Peer with its unlogged
 * count and, when a line is pending, its due time. dues_ mirrors every pending due time as a
 * (time, address) pair, so tick() and next_deadline() read the earliest from the front of the set.
 * note() schedules lines and tick() emits them. Every removal of a Peer goes through erase(),
 * which keeps dues_ in step with peers_.
 */
#include "opcua/ua/server/refusal_log.h"

#include <algorithm>

namespace orv::ua::server {

void RefusalLog::erase(std::unordered_map<std::string, Peer>::iterator it) {
  // A pending line's entry in dues_ must go with the peer, or tick() would later look up an
  // address that is no longer there.
  if (it->second.line_due) dues_.erase({*it->second.line_due, it->first});
  peers_.erase(it);
}

void RefusalLog::evict(Clock::time_point now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Peer& q = it->second;
    // Only peers that are quiet for a whole interval and owe no line are dropped in the first
    // pass.
    if (now - q.last_seen > kRefusalLogInterval && q.unlogged == 0) {
      auto gone = it++;
      erase(gone);
    } else {
      ++it;
    }
  }
  if (peers_.size() < kRefusalLogAddresses) return;
  // Still full: the oldest entry goes.
  auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
    return a.second.order < b.second.order;
  });
  erase(oldest);
}

void RefusalLog::note(const std::string& address, Clock::time_point when) {
  auto it = peers_.find(address);
  if (it == peers_.end()) {
    if (peers_.size() >= kRefusalLogAddresses) evict(when);
    Peer p;
    p.order = next_order_++;
    it = peers_.emplace(address, p).first;
  }
  Peer& p = it->second;
  p.last_seen = when;
  ++p.unlogged;
  // The first refusal, or one a full interval after the last line, is due at once. Example: last
  // line at 0 s and a note at 10 s gives a due time of 60 s.
  Clock::time_point due = when;
  if (p.logged_at && when - *p.logged_at < kRefusalLogInterval) {
    due = *p.logged_at + kRefusalLogInterval;
  }
  if (p.line_due) {
    // An already pending line that is due no later is kept; the new refusal only raises its count.
    if (*p.line_due <= due) return;
    dues_.erase({*p.line_due, address});
  }
  p.line_due = due;
  dues_.insert({due, address});
}

void RefusalLog::tick(Clock::time_point now, std::vector<std::string>& lines) {
  while (!dues_.empty() && dues_.begin()->first <= now) {
    const auto [due, address] = *dues_.begin();
    dues_.erase(dues_.begin());
    auto it = peers_.find(address);
    if (it == peers_.end()) continue;
    Peer& p = it->second;
    p.line_due.reset();
    if (p.unlogged == 0) continue;
    lines.push_back(what_ + " for a client at " + address + " (" + std::to_string(p.unlogged) +
                    " refused since the last line)");
    // The due time, not the tick time, starts the next interval, so a late tick does not push
    // later lines further back.
    p.logged_at = due;
    p.unlogged = 0;
  }
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::next_deadline() const {
  if (dues_.empty()) return std::nullopt;
  return dues_.begin()->first;
}

}  // namespace orv::ua::server
