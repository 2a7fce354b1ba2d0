#pragma once
// The one timer thread of the groups: every 50 ms each live group gets its tick, one group
// after the other. Tests drive the ticks themselves with TickAll and a manual clock.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace opcda {

class sOPCGroup;

class GroupTimerService {
 public:
  static constexpr int kPeriodMs = 50;

  void Register(sOPCGroup* g);
  void Unregister(sOPCGroup* g);
  // One tick of every live group; skipped when another tick is running.
  void TickAll();
  void StartThread();
  void StopThread();

 private:
  std::mutex mu_;
  std::vector<sOPCGroup*> groups_;
  std::mutex thread_mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

GroupTimerService& GroupTimers();

}  // namespace opcda
