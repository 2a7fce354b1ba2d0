#include "service/Login_Throttle.h"

#include <algorithm>

namespace orv {

namespace {

int ms_until(LoginThrottle::Clock::time_point at, LoginThrottle::Clock::time_point now) {
  if (at <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(at - now).count());
}

}  // namespace

LoginThrottle::Verdict LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    make_room(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& e = it->second;
  if (e.failures > 0 && now - e.last_failure > options_.forget) e = Entry{};
  ++e.failures;
  e.last_failure = now;
  const auto step = std::chrono::milliseconds(std::min<long long>(
      static_cast<long long>(options_.step_ms) * e.failures, options_.max_step_ms));
  e.next_answer = std::max(now, e.next_answer) + step;
  Verdict v;
  v.delay_ms = ms_until(e.next_answer, now);
  v.failures = e.failures;
  if (!e.logged || now - e.last_log >= options_.log_every) {
    v.log = true;
    e.logged = true;
    e.last_log = now;
  }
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
}

void LoginThrottle::make_room(Clock::time_point now) {
  if (entries_.size() < options_.max_addresses) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    if (e.next_answer <= now && now - e.last_failure > options_.forget) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  while (entries_.size() >= options_.max_addresses && !entries_.empty()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_failure < oldest->second.last_failure) oldest = it;
    }
    entries_.erase(oldest);
  }
}

}  // namespace orv
