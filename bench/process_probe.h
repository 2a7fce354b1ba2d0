#pragma once
// What the benchmarks of the real worker process look at: its resident memory and the answer to
// a plain GET; and the percentiles of what they measured.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/service/daemon_process.h"

namespace orv::bench {

// VmRSS of the process in MiB; 0 when it is gone.
inline double rss_mib(pid_t pid) {
  const std::string status = orv::daemon_test::read_all("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
}

// utime + stime of a /proc stat file (a process's or a thread's), in seconds; 0 when it is gone.
inline double cpu_seconds(const std::string& stat_path) {
  const std::string line = orv::daemon_test::read_all(stat_path);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The worker's child running the OPC UA server, -1 when none.
inline pid_t ua_server_of(pid_t worker) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    const auto st = orv::daemon_test::proc_stat(pid);
    if (st && st->ppid == worker && st->state != 'Z') return pid;
  }
  return -1;
}

inline double cpu_seconds(pid_t pid) {
  return cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

// The whole answer to a GET of path on the loopback port (headers included); "" when nothing
// came. timeout_s > 0 bounds each send and receive. `headers`: further lines, each ending in
// "\r\n"; `from`: the loopback source address, any when empty.
inline std::string http_get(int port, const std::string& path, int timeout_s = 0,
                            const std::string& headers = "", const std::string& from = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  }
  if (timeout_s > 0) {
    const timeval tv{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return out;
}

// The value below which a share p of the samples lies (0 for none).
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace orv::bench
