#pragma once
// The one timer thread of the groups: every 50 ms each live group gets its tick, one group
// after the other. Tests drive the ticks themselves with TickAll and a manual clock.

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace opcda {

class sOPCGroup;

class GroupTimerService {
 public:
  static constexpr int kPeriodMs = 50;

  using Position = std::list<sOPCGroup*>::iterator;
  // Groups tick in the order they registered.
  Position Register(sOPCGroup* g);
  void Unregister(Position p);
  // One tick of every live group; skipped when another tick is running.
  void TickAll();
  void StartThread();
  void StopThread();

 private:
  std::mutex mu_;
  std::list<sOPCGroup*> groups_;
  std::mutex thread_mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

GroupTimerService& GroupTimers();

}  // namespace opcda
