#include "service/u_watchdog.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/Arrays_and_varibles.h"
#include "platform/capped_log.h"
#include "platform/clock.h"
#include "platform/date_time.h"
#include "platform/file_system.h"
#include "service/rpi_get_info.h"

extern char** environ;

constinit std::atomic<int32_t> Life_Counter{0};
constinit std::atomic<bool> Worker_Gone{false};

namespace {

constexpr int32_t kLifeCounterMax = 2047483647;
constexpr int64_t kStallMs = 2 * 60 * 1000;
constexpr int64_t kSuccessorWaitMs = 5000;
constexpr size_t kThreadStack = 4 * 1024 * 1024;

// A "log_service.txt" line: day-month-two-digit-year and the time, e.g. "7-3-21 14:05:09".
std::string service_log_time() {
  return orv::FormatDateTime("d-m-yy hh:nn:ss", orv::Now());
}

void append_service_log(const std::string& text) {
  // Failures are swallowed: the log is best effort.
  orv::append_capped_line(Program_Dir() + "log_service.txt", service_log_time() + " " + text);
}

// The process ids among pgrep's lines: a decimal number and nothing else. Blank lines and
// messages are no instances.
size_t count_ids(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& line : lines) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

// Exactly one process is listed and it is this one. The whole line is compared: a longer id
// that merely contains ours is another process.
bool only_own_instance(const std::vector<std::string>& lines, int own_pid) {
  return count_ids(lines) == 1 &&
         std::find(lines.begin(), lines.end(), std::to_string(own_pid)) != lines.end();
}

// A thread with a 4 MiB stack, one step below the caller's priority when `lower` is set;
// detached, or joinable with its id in *joinable. False (and one console line) when the system
// refused it.
bool start_thread(const char* what, bool lower, std::function<void()> body,
                  pthread_t* joinable = nullptr) {
  auto* heap_body = new std::function<void()>([lower, body = std::move(body)] {
    if (lower) {
      // Per thread on Linux; a process started from this thread would inherit it.
      const auto self = static_cast<id_t>(::syscall(SYS_gettid));
      errno = 0;
      const int nice = ::getpriority(PRIO_PROCESS, self);
      if (errno == 0) ::setpriority(PRIO_PROCESS, self, nice + 1);
    }
    body();
  });
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(
      &attr, joinable != nullptr ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(
      &tid, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      heap_body);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap_body;
    Log_WriteLn(Log_ERROR, std::string("watchdog: cannot start the ") + what +
                               " thread: " + std::generic_category().message(rc));
    return false;
  }
  if (joinable != nullptr) *joinable = tid;
  return true;
}

// Launches the supervisor from a thread at the caller's priority and waits up to timeout_ms for
// the launch. The thread is joined once it is through: a fork follows, and a child forked beside
// a running thread may start no thread of its own under a race detector. A launch that hangs is
// left to itself.
bool launch_and_wait(int64_t timeout_ms, std::shared_ptr<Process_Actions> actions) {
  Watchdog_Spawned = false;
  auto through = std::make_shared<std::atomic<bool>>(false);
  const std::string path = Program_Path;
  pthread_t tid{};
  const bool started = start_thread(
      "launch", false,
      [actions = std::move(actions), path, through] {
        try {
          if (actions->spawn_supervisor(path)) Watchdog_Spawned = true;
        } catch (const std::exception& e) {
          Log_WriteLn(Log_ERROR, std::string("watchdog: launch failed: ") + e.what());
        } catch (...) {
          Log_WriteLn(Log_ERROR, "watchdog: launch failed");
        }
        through->store(true);
      },
      &tid);
  if (!started) return false;
  const bool spawned = Wait_Watchdog_Spawned(timeout_ms);
  if (spawned || through->load()) {
    ::pthread_join(tid, nullptr);
  } else {
    ::pthread_detach(tid);
  }
  return spawned;
}

class System_Actions final : public Process_Actions {
 public:
  bool spawn_supervisor(const std::string& program_path) override {
    // The supervisor reads pgrep's exit status: it must not inherit an ignored SIGCHLD (the
    // detached worker ignores it), nor a blocked signal mask of the launching thread.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t to_default;
    sigemptyset(&to_default);
    sigaddset(&to_default, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &to_default);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigmask(&attr, &no_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string arg0 = program_path;
    std::string arg1 = "-w";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    // Not waited for: the launching process leaves right after (exit or fork), so init adopts
    // and reaps the supervisor.
    const int rc = ::posix_spawn(&pid, program_path.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      Log_WriteLn(Log_ERROR, "watchdog: cannot launch " + program_path +
                                 " -w: " + std::generic_category().message(rc));
      return false;
    }
    return true;
  }

  std::vector<std::string> list_instances(const std::string& program_path) override {
    std::vector<std::string> lines;
    call_external_prog(
        LOG_NONE, std::vector<std::string>{"pgrep", "-x", orv::extract_file_name(program_path)},
        lines);
    return Same_Program_Lines(lines, program_path);
  }

  int own_pid() override { return static_cast<int>(::getpid()); }

  void reboot() override {
    if (!Reboot_Allowed()) {
      append_service_log("reboot requested");
      Log_WriteLn(Log_WARNING,
                  "watchdog: reboot requested (not run: ORVASTEL_PROGRAM_PATH is set)");
      return;
    }
    Log_WriteLn(Log_WARNING, "watchdog: rebooting: three or more instances for 30 s");
    std::vector<std::string> lines;
    call_external_prog(LOG_NONE, std::vector<std::string>{"reboot"}, lines);
  }

  void exec_worker(const std::string& program_path) override {
    std::string arg0 = program_path;
    char* argv[] = {arg0.data(), nullptr};
    ::execve(program_path.c_str(), argv, environ);
    const int err = errno;
    Log_WriteLn(Log_ERROR, "watchdog: cannot start " + program_path +
                               " as the worker: " + std::generic_category().message(err) +
                               "; this process goes on as the worker");
  }
};

void next_life_count() {
  const int32_t next = Life_Counter.load() + 1;  // at most kLifeCounterMax + 1: no overflow
  Life_Counter.store(next > kLifeCounterMax ? 0 : next);
}

}  // namespace

std::shared_ptr<Process_Actions> System_Process_Actions() {
  // Never destroyed: a detached check thread may still hold it while the process exits.
  static const auto* actions =
      new std::shared_ptr<Process_Actions>(std::make_shared<System_Actions>());
  return *actions;
}

std::vector<std::string> Same_Program_Lines(const std::vector<std::string>& lines,
                                            const std::string& program_path) {
  // The kernel names a process's program by its resolved path.
  std::string program = program_path;
  if (char* real = ::realpath(program_path.c_str(), nullptr)) {
    program = real;
    std::free(real);
  }
  static constexpr std::string_view kDeleted = " (deleted)";
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
      kept.push_back(line);
      continue;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/" + line + "/exe").c_str(), buf, sizeof buf);
    if (n < 0) {
      if (errno != ENOENT && errno != ESRCH) kept.push_back(line);
      continue;
    }
    std::string_view exe(buf, static_cast<size_t>(n));
    if (exe != program && exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
    if (exe == program) kept.push_back(line);
  }
  return kept;
}

bool Reboot_Allowed() {
  return std::getenv("ORVASTEL_PROGRAM_PATH") == nullptr;
}

bool Wait_Watchdog_Spawned(int64_t timeout_ms) {
  const int64_t start = orv::SteadyMs();
  while (!Watchdog_Spawned) {
    if (orv::SteadyMs() - start >= timeout_ms) return Watchdog_Spawned;
    orv::SleepMs(100);
  }
  return true;
}

bool Start_Watchdog_And_Wait(int64_t timeout_ms, std::shared_ptr<Process_Actions> actions) {
  if (launch_and_wait(timeout_ms, std::move(actions))) return true;
  Log_WriteLn(Log_WARNING, "watchdog: the supervisor was not launched; running without it");
  return false;
}

void Check_Life_Loop(std::shared_ptr<Process_Actions> actions) {
  Life_Counter = 0;
  Worker_Gone = false;
  const std::string path = Program_Path;
  while (!Worker_Gone) {
    next_life_count();
    orv::SleepMs(1000);
    std::vector<std::string> lines = actions->list_instances(path);
    const int own = actions->own_pid();
    orv::SleepMs(1000);
    if (only_own_instance(lines, own)) {
      // Confirm: a successor that is just starting would show up now.
      orv::SleepMs(5000);
      lines = actions->list_instances(path);
      if (only_own_instance(lines, own)) Worker_Gone = true;
    }
    lines = actions->list_instances(path);
    if (count_ids(lines) >= 3) {
      // A successor starting beside us shows three for a moment; only a lasting excess counts.
      orv::SleepMs(30000);
      lines = actions->list_instances(path);
      if (count_ids(lines) >= 3) actions->reboot();
    }
  }
}

bool Watch_Life_Counter() {
  int32_t seen = Life_Counter;
  int64_t since = orv::SteadyMs();
  for (;;) {
    const int32_t now_count = Life_Counter;
    if (now_count != seen) {
      seen = now_count;
      since = orv::SteadyMs();
    }
    orv::SleepMs(1000);
    if (orv::SteadyMs() - since > kStallMs) return false;
    if (Worker_Gone) {
      orv::SleepMs(2000);
      return true;
    }
  }
}

bool Run_Life_Check(std::shared_ptr<Process_Actions> actions) {
  Life_Counter = 0;
  Worker_Gone = false;
  Watchdog_Spawned = false;
  // The thread keeps its own reference until its last line, the log of an error included.
  start_thread("check", true, [actions] {
    try {
      Check_Life_Loop(actions);
    } catch (const std::exception& e) {
      // The counter stops; the watcher replaces this supervisor after 2 minutes.
      Log_WriteLn(Log_ERROR, std::string("watchdog: check loop ended: ") + e.what());
    } catch (...) {
      Log_WriteLn(Log_ERROR, "watchdog: check loop ended");
    }
  });
  return Watch_Life_Counter();
}

void Take_Over_As_Worker(std::shared_ptr<Process_Actions> actions) {
  // Started from this thread, not the lowered check thread: every worker keeps the first one's
  // priority.
  actions->exec_worker(Program_Path);
  // This process forks right after: make sure the launch has happened.
  if (!launch_and_wait(kSuccessorWaitMs, std::move(actions)))
    Log_WriteLn(Log_WARNING, "watchdog: the successor supervisor was not launched");
}

int Supervisor_Stalled_Exit(int64_t timeout_ms, std::shared_ptr<Process_Actions> actions) {
  return launch_and_wait(timeout_ms, std::move(actions)) ? 0 : 1;
}
