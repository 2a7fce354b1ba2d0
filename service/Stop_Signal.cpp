#include "service/Stop_Signal.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>

namespace orv {

namespace {

// Read by the main loop, set from the handler.
std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_term(int) {
  if (signalled.exchange(true)) {
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
  }
}

}  // namespace

void catch_stop_signal() {
  struct sigaction sa {};
  sa.sa_handler = &on_term;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool stop_signalled() {
  return signalled.load();
}

void end_by_stop_signal() {
  ::signal(SIGTERM, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ::raise(SIGTERM);
  std::_Exit(128 + SIGTERM);  // not reached: the default action ends the process
}

}  // namespace orv
