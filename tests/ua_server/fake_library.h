#pragma once
// Plays libfexlor4.so for the server process: starts the executable with one end of a socket
// pair as its fd 3, sends the init and update frames, and reads what the server sends back.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "opcua/fexlor4_wire.h"
#include "opcua/ua/server/library_link.h"

extern char** environ;

namespace orv::test {

struct InitData {
  uint16_t port = 0;
  bool login = false;
  std::string user;
  std::string password;
  std::string pki;
  std::vector<ua::server::LinkGroup> groups;
  std::vector<ua::server::LinkVariable> variables;
};

// The init frame as the library builds it.
inline std::string init_frame(const InitData& s) {
  fexlor4::FrameWriter w;
  w.begin(fexlor4::kMsgInit);
  w.u32(fexlor4::kProtocolVersion);
  w.u16(s.port);
  w.u8(s.login ? fexlor4::kInitLoginRequired : 0);
  w.text16(s.user);
  w.text16(s.password);
  w.text16(s.pki);
  w.u32(static_cast<uint32_t>(s.groups.size()));
  for (const auto& g : s.groups) {
    w.i32(g.index);
    w.text16(g.name);
  }
  w.u32(static_cast<uint32_t>(s.variables.size()));
  for (const auto& v : s.variables) {
    w.i32(v.index);
    w.i32(v.group);
    w.u8(v.type);
    w.u8(v.access);
    w.text16(v.name);
    w.f64(v.initial.value);
    w.u32(v.initial.status);
    w.f64(v.initial.source_ms);
    w.f64(v.initial.server_ms);
  }
  w.end();
  return w.data();
}

struct UpdateData {
  int32_t index;
  double value;
  uint32_t status;
  double source_ms;
  double server_ms;
};

inline std::string update_frame(const std::vector<UpdateData>& records) {
  fexlor4::FrameWriter w;
  w.begin(fexlor4::kMsgUpdates);
  w.u32(static_cast<uint32_t>(records.size()));
  for (const auto& r : records) {
    w.i32(r.index);
    w.f64(r.value);
    w.u32(r.status);
    w.f64(r.source_ms);
    w.f64(r.server_ms);
  }
  w.end();
  return w.data();
}

struct Frame {
  uint8_t type = 0;
  std::string body;
};

class FakeLibrary {
 public:
  explicit FakeLibrary(const std::string& executable) {
    signal(SIGPIPE, SIG_IGN);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      throw std::runtime_error("socketpair");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    std::string exe = executable;
    char* argv[] = {exe.data(), nullptr};
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(sv[1]);
    if (rc != 0) {
      close(sv[0]);
      throw std::runtime_error("posix_spawn " + exe);
    }
    fd_ = sv[0];
  }
  ~FakeLibrary() {
    close_link();
    if (pid_ > 0 && !exit_code_) {
      if (!wait_exit(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (fd_ >= 0) close(fd_);
  }
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send to the server process");
      off += static_cast<size_t>(n);
    }
  }

  // Closing our direction is the library's signal to stop.
  void close_link() {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
  }

  // The next frame, or nullopt at the limit or when the server closed the link.
  std::optional<Frame> next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    fexlor4::FrameReader::Result r;
    Frame f;
    while ((r = reader_.next(f.type, f.body)) == fexlor4::FrameReader::Result::kNeedMore) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      reader_.feed(buf, static_cast<size_t>(n));
    }
    if (r != fexlor4::FrameReader::Result::kFrame) return std::nullopt;
    return f;
  }

  // The next frame of a type, skipping others (kept in skipped()).
  std::optional<Frame> next_of(uint8_t type, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = next(left);
      if (!f) return std::nullopt;
      if (f->type == type) return f;
      skipped_.push_back(std::move(*f));
    }
  }
  const std::vector<Frame>& skipped() const { return skipped_; }

  // The exit code once the process ended, nullopt at the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  fexlor4::FrameReader reader_{1 << 20};
  std::vector<Frame> skipped_;
  std::optional<int> exit_code_;
};

// A temporary folder removed with its owner.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ua-server-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orv::test
