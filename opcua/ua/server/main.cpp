// fexlor4-server: the OPC UA server process of libfexlor4.so. The library starts it with a
// stream socket as fd 3 (opcua/fexlor4_wire.h) and hands it the settings and the address space
// there; closing that socket ends the process.

#include <fcntl.h>
#include <signal.h>

#include <cstdio>

#include "opcua/ua/server/process.h"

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
  return process.run();
}
