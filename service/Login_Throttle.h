#pragma once
// Slows down password guessing over HTTP: every wrong password from an address is answered
// later than the one before, one at a time per address, so that an address gets at most ten
// answers to wrong passwords a second however many connections it opens. A right password
// waits only for what is already pending and clears the address. The table of addresses is
// bounded: once it is full of addresses still guessing, every other address shares one more
// entry and every failure, from a listed address too, also queues there, so that guesses from
// many addresses are slowed as a whole (an address never starts afresh by pushing another
// out). A shared answer is never held longer than `max_shared_delay_ms`: the connections
// waiting for it are a bounded resource too.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orv {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::size_t max_addresses = 1024;
    int step_ms = 100;       // n-th failure in a row: n steps later than the one before ...
    int max_step_ms = 2000;  // ... but never more than this
    std::chrono::seconds forget{600};  // failures older than this are forgotten
    int max_shared_delay_ms = 30000;
  };

  struct Verdict {
    int delay_ms = 0;     // hold the answer this long
    int failures = 0;     // in a row from this address, this one included
    bool shared = false;  // counted with every address the table has no room for
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options options) : options_(options) {}

  Verdict failed(const std::string& address, Clock::time_point now);
  // Delay of a right password's answer; the address starts afresh.
  int succeeded(const std::string& address, Clock::time_point now);
  std::size_t addresses() const;
  void clear();

 private:
  struct Entry {
    Clock::time_point next_answer{};  // no answer to this address before this
    Clock::time_point last_failure{};
    int failures = 0;
  };
  // Drops forgotten addresses; true when there is room for one more.
  bool make_room(Clock::time_point now);
  Verdict fail(Entry& e, Clock::time_point now, int max_delay_ms);

  Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  Entry shared_;
};

}  // namespace orv
