#pragma once
// Plays libfexlor4.so for the server process: starts the executable with one end of a socket
// pair as its fd 3, sends the init and update frames, reads what the server sends back and
// answers its client writes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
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

// The library's verdict on a client write.
inline std::string verdict_frame(uint32_t ticket, uint32_t status) {
  fexlor4::FrameWriter w;
  fexlor4::verdict_frame(w, fexlor4::Verdict{ticket, status});
  return w.data();
}

struct Frame {
  uint8_t type = 0;
  std::string body;
};

// A thread reads what the server sends; each client write is answered at once with the
// verdict set (Good unless told otherwise), as the library does after its callback.
class FakeLibrary {
 public:
  // `settings`: "NAME=value" entries added to the executable's environment.
  explicit FakeLibrary(const std::string& executable,
                       const std::vector<std::string>& settings = {}) {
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
    std::vector<std::string> env_copy = settings;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (std::string& e : env_copy) env.push_back(e.data());
    env.push_back(nullptr);
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(sv[1]);
    if (rc != 0) {
      close(sv[0]);
      throw std::runtime_error("posix_spawn " + exe);
    }
    fd_ = sv[0];
    reader_ = std::thread([this] { read_loop(); });
  }
  ~FakeLibrary() {
    close_link();
    if (pid_ > 0 && !exit_code_) {
      if (!wait_exit(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    stop_ = true;
    reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& bytes) {
    std::lock_guard lock(send_mutex_);
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send to the server process");
      off += static_cast<size_t>(n);
    }
  }

  // The verdict later client writes get.
  void answer_writes_with(uint32_t status) { verdict_ = status; }

  // Closing our direction is the library's signal to stop.
  void close_link() {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
  }

  // The next frame, or nullopt at the limit or when the server closed the link.
  std::optional<Frame> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !frames_.empty() || closed_; })) {
      return std::nullopt;
    }
    if (frames_.empty()) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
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
  void read_loop() {
    fexlor4::FrameReader reader(1 << 20);
    char buf[65536];
    Frame f;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      reader.feed(buf, static_cast<size_t>(n));
      fexlor4::FrameReader::Result r;
      while ((r = reader.next(f.type, f.body)) == fexlor4::FrameReader::Result::kFrame) {
        fexlor4::WriteEvent w;
        if (f.type == fexlor4::kMsgWrite && fexlor4::decode_write(f.body, w)) {
          try {
            send(verdict_frame(w.ticket, verdict_));
          } catch (const std::exception&) {
          }
        }
        std::lock_guard lock(mutex_);
        frames_.push_back(f);
        cv_.notify_all();
      }
      if (r == fexlor4::FrameReader::Result::kMalformed) break;
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::mutex send_mutex_;
  std::atomic<uint32_t> verdict_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  bool closed_ = false;
  std::thread reader_;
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
