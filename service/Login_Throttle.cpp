/*
 * Keeps one Entry per address in a map, plus one shared Entry for addresses the full map cannot
 * take, all under one mutex. failed picks the entry, making room first when the map is full, and
 * fail sets that entry's next answer one growing step later. When the map is full, a listed
 * address's failure also queues on the shared entry, and the longer delay wins.
 */
#include "service/Login_Throttle.h"

#include <algorithm>
#include <cstdint>

namespace orv {

namespace {

int ms_until(LoginThrottle::Clock::time_point at, LoginThrottle::Clock::time_point now) {
  if (at <= now) return 0;
  // Rounded up, so an answer due 0.4 ms from now waits 1 ms rather than none.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(at - now).count());
}

}  // namespace

LoginThrottle::Verdict LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end() && make_room(now)) it = entries_.emplace(address, Entry{}).first;
  if (it == entries_.end()) {
    Verdict v = fail(shared_, now, options_.max_shared_delay_ms);
    v.shared = true;
    return v;
  }
  const bool full = entries_.size() >= options_.max_addresses;
  Verdict v = fail(it->second, now, INT32_MAX);
  if (full) {
    // Many addresses together get no more answers than one: the listed ones queue too.
    v.delay_ms = std::max(v.delay_ms, fail(shared_, now, options_.max_shared_delay_ms).delay_ms);
  }
  return v;
}

LoginThrottle::Verdict LoginThrottle::fail(Entry& e, Clock::time_point now, int max_delay_ms) {
  if (e.failures > 0 && now - e.last_failure > options_.forget) e = Entry{};
  ++e.failures;
  e.last_failure = now;
  // With the defaults, the 3rd failure in a row steps 300 ms and the 20th or later 2000 ms.
  const auto step = std::chrono::milliseconds(std::min<long long>(
      static_cast<long long>(options_.step_ms) * e.failures, options_.max_step_ms));
  const auto latest = now + std::chrono::milliseconds(max_delay_ms);
  // Answers queue behind the pending one: a 2nd failure 10 ms after a 1st (due at 100 ms) is due
  // at 100 + 200 = 300 ms, a delay of 290 ms.
  const auto next = std::max(now, e.next_answer) + step;
  Verdict v;
  if (next <= latest) {
    e.next_answer = next;
    v.delay_ms = ms_until(next, now);
  } else {
    // The queue is as long as it may get: held as long as the longest, adding nothing.
    v.delay_ms = max_delay_ms;
  }
  v.failures = e.failures;
  return v;
}

int LoginThrottle::succeeded(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(address);
  if (it == entries_.end()) return 0;
  const int delay = ms_until(it->second.next_answer, now);
  entries_.erase(it);
  return delay;
}

std::size_t LoginThrottle::addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void LoginThrottle::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  shared_ = Entry{};
}

bool LoginThrottle::make_room(Clock::time_point now) {
  if (entries_.size() < options_.max_addresses) return true;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    // Only entries with no pending answer that have been idle past forget are dropped, so an
    // address still guessing is never pushed out.
    if (e.next_answer <= now && now - e.last_failure > options_.forget) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return entries_.size() < options_.max_addresses;
}

}  // namespace orv
