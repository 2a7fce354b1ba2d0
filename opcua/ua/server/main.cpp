// fexlor4-server: the OPC UA server process of libfexlor4.so. The library starts it with a
// stream socket as fd 3 (opcua/fexlor4_wire.h) and hands it the settings and the address space
// there; closing that socket ends the process. SIGTERM ends it too, once the counts held for
// the library's log have gone out.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "opcua/ua/server/process.h"

namespace {

int stop_pipe[2] = {-1, -1};

// Only marks the request (the loop writes the held counts, then the process ends by the
// signal); a second SIGTERM ends it at once.
void on_term(int) {
  static volatile sig_atomic_t seen = 0;
  if (seen != 0) {
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
    return;
  }
  seen = 1;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
}

// The read end of a pipe that turns readable at SIGTERM; -1 when none could be made.
int catch_stop_signal() {
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = &on_term;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  return stop_pipe[0];
}

}  // namespace

int main() {
  constexpr int kLinkFd = 3;
  if (fcntl(kLinkFd, F_GETFD) < 0) {
    std::fprintf(stderr,
                 "fexlor4-server: started without the library's socket as fd 3; "
                 "libfexlor4.so starts this program\n");
    return 2;
  }
  // Peers that go away are seen as write errors.
  signal(SIGPIPE, SIG_IGN);
  fcntl(kLinkFd, F_SETFD, FD_CLOEXEC);
  orv::ua::server::Process process(kLinkFd);
  process.watch_stop_signal(catch_stop_signal());
  const int code = process.run();
  if (process.stop_signalled()) {
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
  }
  return code;
}
