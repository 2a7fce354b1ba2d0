#include "opcda/group_timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "opcda/group.h"

namespace opcda {

namespace {
// Set while any group's tick runs.
std::atomic<bool> InGroupTimer{false};
}  // namespace

GroupTimerService::Position GroupTimerService::Register(sOPCGroup* g) {
  std::lock_guard lock(mu_);
  return groups_.insert(groups_.end(), g);
}

void GroupTimerService::Unregister(Position p) {
  std::lock_guard lock(mu_);
  groups_.erase(p);
}

void GroupTimerService::TickAll() {
  if (InGroupTimer.exchange(true)) return;
  std::vector<sOPCGroup*> pinned;
  {
    std::lock_guard lock(mu_);
    pinned.reserve(groups_.size());
    for (sOPCGroup* g : groups_) {
      if (g->tryAddRef()) pinned.push_back(g);
    }
  }
  for (sOPCGroup* g : pinned) {
    g->Timer();
    g->Release();
  }
  InGroupTimer.store(false);
}

void GroupTimerService::StartThread() {
  std::lock_guard lock(thread_mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(kPeriodMs);
    // Ticks keep their 50 ms grid, whatever a tick costs; a late tick is not made up for.
    auto next = clock::now() + period;
    std::unique_lock lk(thread_mu_);
    while (!stop_) {
      if (cv_.wait_until(lk, next, [this] { return stop_; })) break;
      lk.unlock();
      TickAll();
      lk.lock();
      next += period;
      if (const auto now = clock::now(); next <= now) next = now + period;
    }
  });
}

void GroupTimerService::StopThread() {
  std::thread t;
  {
    std::lock_guard lock(thread_mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

GroupTimerService& GroupTimers() {
  // Never destroyed: groups may end on other threads during static destruction.
  static GroupTimerService* s = new GroupTimerService();
  return *s;
}

}  // namespace opcda
