/*
 * Finds the folder of the loaded library, starts the server program as a child joined by a Unix
 * socket pair, writes to that socket without blocking and reaps the child. spawn_server hands back
 * the pid and the parent's non-blocking end, which send_all writes to. end_child is meant to run
 * once the caller has finished with the channel. now_as_ua_time converts the system clock to OPC
 * UA DateTime.
 */
#include "opcua/fexlor4_process.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "opcua/fexlor4_wire.h"

extern char** environ;

namespace orv::fexlor4 {

namespace {

// Example: "/opt/app/lib.so" gives "/opt/app", "/lib.so" gives "/" and a bare "lib.so" gives ".".
std::string parent_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string library_folder() {
  Dl_info info{};
  // dladdr on an address inside this library reports the file the library was loaded from, not the
  // host program.
  if (dladdr(reinterpret_cast<void*>(&library_folder), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    return {};
  }
  std::string path = info.dli_fname;
  // A relative load path is resolved against the current directory at the time of this call.
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return {};
    path = std::string(cwd) + "/" + path;
  }
  return parent_folder(path);
}

bool spawn_server(const std::string& program, ServerProcess& out, std::string& error) {
  int sv[2];
  // SOCK_CLOEXEC keeps both ends out of other programs the host starts; the child receives its end
  // through F_DUPFD and dup2, which do not copy the flag.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    error = std::string("/dev/null: ") + std::strerror(errno);
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  // Room for a whole batch of updates without waking the writer several times.
  const int sndbuf = 1 << 20;
  // The result is not checked; sending works the same with the default buffer size.
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::string program_arg = program;
  char* argv[] = {program_arg.data(), nullptr};
  struct rlimit rl {};
  // Upper bound for the fallback close loop: the soft descriptor limit when it is finite and below
  // 65536, otherwise 65536.
  int max_fd = 65536;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
    max_fd = static_cast<int>(rl.rlim_cur);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t none;
  sigemptyset(&none);
  // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
  // effect.
  const pid_t parent = getpid();
  const int child_end = sv[1];

  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(sv[0]);
    close(sv[1]);
    close(devnull);
    return false;
  }
  if (pid == 0) {
    // The server process must not outlive the thread that runs it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent is already gone, so the death signal would never arrive.
    if (getppid() != parent) _exit(127);
    // Copying the channel to 10 or above first means dup2 onto 0 or 3 cannot close it while it
    // still sits at a low number.
    const int chan = fcntl(child_end, F_DUPFD, 10);
    if (chan < 0 || dup2(devnull, 0) < 0 || dup2(chan, 3) < 0) _exit(127);
    // Stdout and stderr stay as inherited; only when the host has them closed are they pointed at
    // /dev/null, so the server never writes into a descriptor that later takes those numbers.
    if (fcntl(1, F_GETFD) < 0) dup2(devnull, 1);
    if (fcntl(2, F_GETFD) < 0) dup2(devnull, 2);
    // When close_range fails, the loop closes the same range up to max_fd.
    if (close_range(4, ~0U, 0) != 0) {
      for (int fd = 4; fd < max_fd; ++fd) close(fd);
    }
    // Ignored dispositions and the blocked mask survive exec, so they are reset to defaults here.
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGCHLD, &dfl, nullptr);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // 127 is the exit status for any failure before or at exec.
    execve(argv[0], argv, environ);
    _exit(127);
  }
  close(sv[1]);
  close(devnull);
  const int flags = fcntl(sv[0], F_GETFL);
  // Non-blocking, so send_all and the readers can check their stop flags instead of hanging inside
  // a call.
  if (flags >= 0) fcntl(sv[0], F_SETFL, flags | O_NONBLOCK);
  out.pid = pid;
  out.fd = sv[0];
  return true;
}

// Partial sends advance the pointer; a full buffer waits up to 100 ms for room and retries, while
// a zero-byte send or any other error returns false.
bool send_all(int fd, const char* data, size_t size, const std::atomic<bool>& stop) {
  while (size > 0) {
    if (stop.load()) return false;
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // Short waits so that a stop request is seen promptly.
      poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

// A pid of zero or less would address process groups in waitpid and kill, so it is refused.
// Otherwise the child is checked every 10 ms until it is reaped or grace runs out; a 100 ms grace
// gives about ten checks before SIGKILL and a blocking wait.
void end_child(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD: already reaped (SIGCHLD ignored by the host, or reaped elsewhere).
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, 0);
    if (r == pid || (r < 0 && errno != EINTR)) return;
  }
}

// system_clock counts from 1970; converting to 100 ns ticks and adding kUnixEpochAsUaTime moves
// the count to OPC UA DateTime.
int64_t now_as_ua_time() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ticks =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
          since_epoch)
          .count();
  return ticks + kUnixEpochAsUaTime;
}

}  // namespace orv::fexlor4
