#include "service/u_watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/clock.h"
#include "platform/date_time.h"
#include "platform/file_system.h"
#include "platform/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;
using RealClock = std::chrono::steady_clock;

constexpr int kOwnPid = 4242;

// The nice value of the calling thread (per thread on Linux; a child process inherits it).
int Thread_Nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

// Fakes alive; the last owner (a test or a thread of the module) lets go in the destructor.
std::atomic<int> g_fakes_alive{0};

struct Script_End : std::runtime_error {
  Script_End() : std::runtime_error("script ended") {}
};

// Answers pgrep from a script and records every action with the process clock's time. At the
// end of the script it throws, which ends the check loop.
class Fake_Actions : public Process_Actions {
 public:
  explicit Fake_Actions(std::vector<Lines> script = {}, bool spawn_ok = true)
      : script_(std::move(script)), spawn_ok_(spawn_ok) {
    ++g_fakes_alive;
  }
  ~Fake_Actions() override { g_fakes_alive.fetch_sub(1, std::memory_order_release); }
  Fake_Actions(const Fake_Actions&) = delete;
  Fake_Actions& operator=(const Fake_Actions&) = delete;

  bool spawn_supervisor(const std::string& program_path) override {
    const int nice = Thread_Nice();
    std::lock_guard lock(m_);
    spawn_paths_.push_back(program_path);
    spawn_nices_.push_back(nice);
    return spawn_ok_;
  }
  Lines list_instances(const std::string& program_path) override {
    std::unique_lock lock(m_);
    paths_.push_back(program_path);
    times_.push_back(orv::SteadyMs());
    if (hold_) sleeps_no_more();
    cv_.wait(lock, [this] { return !hold_; });
    if (next_ >= script_.size()) throw Script_End();
    Lines lines = script_[next_++];
    if (next_ == script_.size()) sleeps_no_more();
    return lines;
  }
  int own_pid() override { return kOwnPid; }
  void reboot() override {
    std::lock_guard lock(m_);
    reboot_times_.push_back(orv::SteadyMs());
  }
  // Records the start and returns: as a program file that cannot be started.
  void exec_worker(const std::string& program_path) override {
    const int nice = Thread_Nice();
    std::lock_guard lock(m_);
    exec_paths_.push_back(program_path);
    exec_nices_.push_back(nice);
    exec_before_spawn_ = spawn_paths_.empty();
  }

  // Called once when the listing thread will sleep no more: pgrep hangs, or the script's last
  // line is given (the scripts that use it end the loop with that line).
  void on_sleeps_no_more(std::function<void()> f) {
    std::lock_guard lock(m_);
    sleeps_no_more_ = std::move(f);
  }

  // pgrep hangs until released.
  void hold() {
    std::lock_guard lock(m_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(m_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  std::vector<std::string> spawn_paths() {
    std::lock_guard lock(m_);
    return spawn_paths_;
  }
  std::vector<int64_t> times() {
    std::lock_guard lock(m_);
    return times_;
  }
  // The priority each launch ran at: the launched supervisor starts with it.
  std::vector<int> spawn_nices() {
    std::lock_guard lock(m_);
    return spawn_nices_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(m_);
    return paths_;
  }
  std::vector<int64_t> reboot_times() {
    std::lock_guard lock(m_);
    return reboot_times_;
  }
  std::vector<std::string> exec_paths() {
    std::lock_guard lock(m_);
    return exec_paths_;
  }
  std::vector<int> exec_nices() {
    std::lock_guard lock(m_);
    return exec_nices_;
  }
  bool exec_before_spawn() {
    std::lock_guard lock(m_);
    return exec_before_spawn_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Lines> script_;
  size_t next_ = 0;
  bool spawn_ok_;
  bool hold_ = false;
  std::vector<std::string> spawn_paths_;
  std::vector<int> spawn_nices_;
  std::vector<std::string> paths_;
  std::vector<int64_t> times_;
  std::vector<int64_t> reboot_times_;
  std::vector<std::string> exec_paths_;
  std::vector<int> exec_nices_;
  bool exec_before_spawn_ = false;
  std::function<void()> sleeps_no_more_;

  void sleeps_no_more() {
    if (sleeps_no_more_) std::exchange(sleeps_no_more_, nullptr)();
  }
};

bool Eventually(const std::function<bool()>& cond, int timeout_ms = 30000) {
  const auto deadline = RealClock::now() + std::chrono::milliseconds(timeout_ms);
  while (RealClock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Every thread of the module that held a fake has let go of it (the test has dropped its own).
bool Threads_Done() {
  return Eventually([] { return g_fakes_alive.load(std::memory_order_acquire) == 0; });
}

// Fake time shared by a known number of threads: it moves on, to the earliest wake-up, only
// while every one of them sleeps, so a thread that the machine runs late is never overtaken by
// the others' timeouts. A thread that blocks elsewhere for good, or ends, leaves first.
class Lockstep_Clock : public orv::Clock {
 public:
  explicit Lockstep_Clock(int threads) : threads_(threads) {}
  orv::TDateTime now() override {
    return orv::EncodeDate(2024, 5, 1) + static_cast<double>(steady_ms()) / orv::kMsPerDay;
  }
  int64_t steady_ms() override {
    std::lock_guard lock(m_);
    return now_;
  }
  void sleep_ms(int64_t ms) override {
    std::unique_lock lock(m_);
    const int64_t wake = now_ + ms;
    wakes_.insert(wake);
    move_on();
    // Only a hang (a thread counted in that never sleeps) runs into this bound.
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return now_ >= wake; })) {
      ADD_FAILURE() << "the fake time stood still for 60 s";
      now_ = std::max(now_, wake);
    }
    wakes_.erase(wakes_.find(wake));
  }
  void leave() {
    std::lock_guard lock(m_);
    --threads_;
    move_on();
  }

 private:
  void move_on() {
    if (!wakes_.empty() && static_cast<int>(wakes_.size()) >= threads_) {
      now_ = std::max(now_, *wakes_.begin());
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  int threads_;
  int64_t now_ = 0;
  std::multiset<int64_t> wakes_;
};

// A manual clock whose time moves only once `ready` holds: the thread that the code under test
// waits for has done its part, however late the machine runs it.
class Gated_Clock : public orv::ManualClock {
 public:
  explicit Gated_Clock(std::function<bool()> ready) : ready_(std::move(ready)) {}
  void sleep_ms(int64_t ms) override {
    if (!Eventually(ready_, 60000)) ADD_FAILURE() << "the awaited thread never ran";
    advance_ms(ms);
  }

 private:
  std::function<bool()> ready_;
};

// The launch thread has done what the waiting thread looks for: set the flag, or failed.
bool Launch_Done(Fake_Actions& fake, bool spawn_ok) {
  return spawn_ok ? Watchdog_Spawned.load() : !fake.spawn_paths().empty();
}

// A manual clock that runs a step after each sleep (1-based count).
class Stepping_Clock : public orv::ManualClock {
 public:
  explicit Stepping_Clock(std::function<void(int)> step) : step_(std::move(step)) {}
  void sleep_ms(int64_t ms) override {
    advance_ms(ms);
    step_(++sleeps_);
  }

 private:
  std::function<void(int)> step_;
  int sleeps_ = 0;
};

// Sets or unsets an environment variable for one test.
class Scoped_Env {
 public:
  Scoped_Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Scoped_Env() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = Program_Path;
    Program_Path = "/opt/orv-test/Orvastel";
    Watchdog_Spawned = false;
    Life_Counter = 0;
    Worker_Gone = false;
  }
  void TearDown() override { Program_Path = saved_path_; }

 private:
  std::string saved_path_;
};

struct Rule_Case {
  const char* name;
  std::vector<Lines> script;
  bool worker_gone;
  std::vector<int64_t> pgrep_times;  // ms on the process clock
  std::vector<int64_t> reboot_times;
};

// The check loop's rules, one scenario per row. Times show the waits: a round sleeps 1 s before
// and 1 s after its first listing, a lone own id is confirmed 5 s later, three or more instances
// are listed again 30 s later.
TEST_F(Watchdog, CheckLoopRules) {
  const Lines two = {"4242", "4300"};
  const Lines three = {"4242", "4300", "4400"};
  const std::vector<Rule_Case> cases = {
      {"worker gone: only the own id, confirmed 5 s later",
       {{"4242"}, {"4242"}, {"4242"}},
       true,
       {1000, 7000, 7000},
       {}},
      {"a successor shows up on the confirmation",
       {{"4242"}, two, two},
       false,
       {1000, 7000, 7000, 8000},
       {}},
      {"supervisor and worker: nothing happens",
       {two, two, {"4300", "4242"}, {"4300", "4242"}},
       false,
       {1000, 2000, 3000, 4000, 5000},
       {}},
      {"three instances twice, 30 s apart: reboot",
       {two, three, three},
       false,
       {1000, 2000, 32000, 33000},
       {32000}},
      {"three instances, then two: no reboot",
       {two, three, two},
       false,
       {1000, 2000, 32000, 33000},
       {}},
      {"pgrep missing or finding nothing",
       {{}, {}, {}, {}},
       false,
       {1000, 2000, 3000, 4000, 5000},
       {}},
      {"blank and other lines are no instances",
       {{"", "", ""}, {"", "pgrep: failed", "", "usage"}},
       false,
       {1000, 2000, 3000},
       {}},
      {"the own id inside a longer id is another process",
       {{"42424"}, {"42424"}, {"142420"}, {"142420"}},
       false,
       {1000, 2000, 3000, 4000, 5000},
       {}},
      {"a longer id beside the own id is a second instance",
       {{"4242", "42421"}, {"4242", "42421"}},
       false,
       {1000, 2000, 3000},
       {}},
  };

  for (const Rule_Case& c : cases) {
    SCOPED_TRACE(c.name);
    orv::ManualClock clock;
    orv::ScopedClock use(clock);
    Watchdog_Spawned = false;
    auto fake = std::make_shared<Fake_Actions>(c.script);

    if (c.worker_gone) {
      Check_Life_Loop(fake);
      EXPECT_TRUE(Worker_Gone);
    } else {
      EXPECT_THROW(Check_Life_Loop(fake), Script_End);
      EXPECT_FALSE(Worker_Gone);
    }
    EXPECT_EQ(fake->times(), c.pgrep_times);
    EXPECT_EQ(fake->reboot_times(), c.reboot_times);
    for (const std::string& p : fake->paths()) EXPECT_EQ(p, "/opt/orv-test/Orvastel");
    // The loop launches nothing itself: its thread runs at a lowered priority, which a launched
    // supervisor would inherit. Run_Life_Check launches the successor.
    EXPECT_TRUE(fake->spawn_paths().empty());
    EXPECT_FALSE(Watchdog_Spawned);
    fake.reset();
    EXPECT_TRUE(Threads_Done());
  }
}

struct Watch_Case {
  const char* name;
  int counter_moves;  // the counter moves during the first n sleeps
  int gone_at;        // Worker_Gone set during that sleep; 0 = never
  bool result;
  int64_t returns_at;
};

// The watcher on its own: a counter that stops for more than 2 minutes means a stalled check.
TEST_F(Watchdog, WatcherStallsAfterTwoMinutesWithoutProgress) {
  const std::vector<Watch_Case> cases = {
      {"counter never moves", 0, 0, false, 121000},
      {"counter moves for 5 minutes, then stops", 300, 0, false, 421000},
      {"worker gone while the counter moves: true 2 s later", 1000, 10, true, 12000},
      {"worker gone seen even after a long quiet spell", 0, 100, true, 102000},
  };
  for (const Watch_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Life_Counter = 0;
    Worker_Gone = false;
    Stepping_Clock clock([&](int n) {
      if (n <= c.counter_moves) Life_Counter = Life_Counter + 1;
      if (n == c.gone_at) Worker_Gone = true;
    });
    orv::ScopedClock use(clock);
    EXPECT_EQ(Watch_Life_Counter(), c.result);
    EXPECT_EQ(orv::SteadyMs(), c.returns_at);
  }
}

// The whole supervisor with its check thread: rounds for more than 2 minutes keep it alive; when
// the worker has gone it returns true, having started nothing: the take-over does.
TEST_F(Watchdog, RunLifeCheckReturnsWhenTheWorkerIsGone) {
  Lockstep_Clock clock(2);  // the watcher and the check thread
  orv::ScopedClock use(clock);
  std::vector<Lines> script;
  for (int i = 0; i < 70; ++i) {
    script.push_back({"4242", "4300"});
    script.push_back({"4242", "4300"});
  }
  script.insert(script.end(), {{"4242"}, {"4242"}, {"4242"}});
  auto fake = std::make_shared<Fake_Actions>(script);
  fake->on_sleeps_no_more([&clock] { clock.leave(); });

  EXPECT_TRUE(Run_Life_Check(fake));
  EXPECT_GT(orv::SteadyMs(), 140000);
  EXPECT_FALSE(Watchdog_Spawned);
  EXPECT_TRUE(fake->spawn_paths().empty());
  EXPECT_TRUE(fake->exec_paths().empty());
  EXPECT_EQ(fake->times().size(), script.size());
  EXPECT_GE(Life_Counter, 70);
  fake.reset();
  EXPECT_TRUE(Threads_Done());
}

// The take-over starts the program file afresh, at the caller's priority (not the check thread's
// lowered one: each take-over would lower the next worker one step more). Only when that start
// fails does it launch the successor supervisor itself, at the same priority, and wait for it.
TEST_F(Watchdog, TakeOverStartsTheProgramFileAndLaunchesOnlyWhenThatFails) {
  ASSERT_LT(Thread_Nice(), 19) << "a lowered start would not show";
  for (bool spawn_ok : {true, false}) {
    SCOPED_TRACE(spawn_ok ? "successor launched" : "successor launch fails");
    Watchdog_Spawned = false;
    auto fake = std::make_shared<Fake_Actions>(std::vector<Lines>{}, spawn_ok);
    Gated_Clock clock([&] { return Launch_Done(*fake, spawn_ok); });
    orv::ScopedClock use(clock);
    const int64_t start = orv::SteadyMs();
    Take_Over_As_Worker(fake);
    const std::vector<std::string> program{"/opt/orv-test/Orvastel"};
    EXPECT_EQ(fake->exec_paths(), program);
    EXPECT_EQ(fake->exec_nices(), std::vector<int>{Thread_Nice()});
    EXPECT_TRUE(fake->exec_before_spawn());
    EXPECT_EQ(fake->spawn_paths(), program);
    EXPECT_EQ(fake->spawn_nices(), std::vector<int>{Thread_Nice()});
    EXPECT_EQ(Watchdog_Spawned.load(), spawn_ok);
    // A failed launch is waited for 5 s, no longer.
    EXPECT_LT(orv::SteadyMs() - start, spawn_ok ? 5000 : 5200);
    if (!spawn_ok) {
      EXPECT_GE(orv::SteadyMs() - start, 5000);
    }
    fake.reset();
    EXPECT_TRUE(Threads_Done());
  }
}

TEST_F(Watchdog, RunLifeCheckStallsWhenPgrepHangs) {
  Lockstep_Clock clock(2);  // the watcher and the check thread
  orv::ScopedClock use(clock);
  auto fake = std::make_shared<Fake_Actions>();
  fake->on_sleeps_no_more([&clock] { clock.leave(); });
  fake->hold();

  EXPECT_FALSE(Run_Life_Check(fake));
  const int64_t t = orv::SteadyMs();
  EXPECT_GT(t, 120000);
  EXPECT_LT(t, 160000);
  EXPECT_EQ(Life_Counter, 1);
  EXPECT_TRUE(fake->spawn_paths().empty());

  // Let the hung check end (the script is empty: it throws).
  fake->release();
  fake.reset();
  EXPECT_TRUE(Threads_Done());
}

struct Launch_Case {
  const char* name;
  bool stalled_path;  // Supervisor_Stalled_Exit, else Start_Watchdog_And_Wait
  bool spawn_ok;
  int64_t timeout_ms;
  int expected;  // exit code, or 1/0 for confirmed/not
  bool waits_full_timeout;
};

// Both waits for the launch are bounded: the worker's before its first fork, the stalled
// supervisor's before it exits. Either launch runs at the caller's priority.
TEST_F(Watchdog, LaunchWaitsAreBounded) {
  const std::vector<Launch_Case> cases = {
      {"worker start, launched", false, true, 5000, 1, false},
      {"worker start, launch fails: gives up after 5 s", false, false, 5000, 0, true},
      {"stalled supervisor, successor launched: exit 0", true, true, 30000, 0, false},
      {"stalled supervisor, launch fails: exit 1 after 30 s", true, false, 30000, 1, true},
  };
  for (const Launch_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog_Spawned = true;  // a stale flag must not count
    auto fake = std::make_shared<Fake_Actions>(std::vector<Lines>{}, c.spawn_ok);
    Gated_Clock clock([&] { return Launch_Done(*fake, c.spawn_ok); });
    orv::ScopedClock use(clock);
    const int got = c.stalled_path ? Supervisor_Stalled_Exit(c.timeout_ms, fake)
                                   : (Start_Watchdog_And_Wait(c.timeout_ms, fake) ? 1 : 0);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(fake->spawn_paths(), std::vector<std::string>{"/opt/orv-test/Orvastel"});
    EXPECT_EQ(fake->spawn_nices(), std::vector<int>{Thread_Nice()});
    if (c.waits_full_timeout) {
      EXPECT_GE(orv::SteadyMs(), c.timeout_ms);
      EXPECT_LT(orv::SteadyMs(), c.timeout_ms + 200);
    } else {
      EXPECT_LT(orv::SteadyMs(), c.timeout_ms);
    }
    fake.reset();
    EXPECT_TRUE(Threads_Done());
  }
}

// A launch whose thread is still busy after the flag is set (the flag is what the waiter
// watches): it lingers up to a second, or until released.
class Lingering_Launch : public Fake_Actions {
 public:
  bool spawn_supervisor(const std::string& program_path) override {
    Fake_Actions::spawn_supervisor(program_path);
    Watchdog_Spawned = true;
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(1), [this] { return released_; });
    return true;
  }
  void release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The worker forks right after its start's launch: by then the launch thread has ended (it no
// longer holds the actions), even when the flag showed before the thread was through. A fork
// beside a running thread leaves a child that some runtimes forbid to start threads.
TEST_F(Watchdog, WorkerStartReturnsOnlyOnceTheLaunchThreadHasEnded) {
  auto fake = std::make_shared<Lingering_Launch>();
  Gated_Clock clock([] { return Watchdog_Spawned.load(); });
  orv::ScopedClock use(clock);
  EXPECT_TRUE(Start_Watchdog_And_Wait(5000, fake));
  EXPECT_EQ(fake.use_count(), 1) << "the launch thread still runs";
  fake->release();
  fake.reset();
  EXPECT_TRUE(Threads_Done());
}

// The path with every link resolved, as the kernel names a running program.
std::string Real_Path(const std::string& path) {
  return std::filesystem::canonical(path).string();
}

// This test program's own file.
std::string Self_Exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The real launch: "<program> -w" with the environment passed on.
TEST_F(Watchdog, SystemSpawnPassesArgumentAndEnvironment) {
  orv::testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string prog = dir.file("Orvastel");
  const std::string out = dir.file("out.txt");
  {
    std::ofstream f(prog);
    f << "#!/bin/sh\n"
         "echo \"$#|$1|$ORVASTEL_PROGRAM_PATH\" > \""
      << out << ".tmp\"\nmv \"" << out << ".tmp\" \"" << out << "\"\n";
  }
  ASSERT_EQ(::chmod(prog.c_str(), 0700), 0);
  Scoped_Env env("ORVASTEL_PROGRAM_PATH", prog.c_str());

  ASSERT_TRUE(System_Process_Actions()->spawn_supervisor(prog));
  std::string text;
  ASSERT_TRUE(Eventually([&] { return orv::read_file(out, text); }));
  EXPECT_EQ(text, "1|-w|" + prog + "\n");
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The launched supervisor reads pgrep's exit status, so it must not inherit an ignored SIGCHLD
// from a launching process that ignores it. The child is this test program running the probe
// below (a shell would reset SIGCHLD itself and hide the fault).
TEST_F(Watchdog, SystemSpawnResetsIgnoredSigchld) {
  orv::testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string out = dir.file("probe.txt");
  const std::string self = Self_Exe();
  ASSERT_FALSE(self.empty());
  bool ok = false;
  {
    Scoped_Env filter("GTEST_FILTER", "Watchdog.LaunchedChildProbe");
    Scoped_Env probe("ORV_WATCHDOG_PROBE", out.c_str());
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    ok = System_Process_Actions()->spawn_supervisor(self);
    ::sigaction(SIGCHLD, &old, nullptr);
  }
  ASSERT_TRUE(ok);
  std::string text;
  ASSERT_TRUE(Eventually([&] { return orv::read_file(out, text); }, 30000));
  EXPECT_EQ(text, "-w|SIGCHLD default");
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Runs only inside the child launched above: reports its argument and SIGCHLD's disposition.
TEST_F(Watchdog, LaunchedChildProbe) {
  const char* out = std::getenv("ORV_WATCHDOG_PROBE");
  if (out == nullptr) GTEST_SKIP() << "runs only as the launched child";
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &now), 0);
  const std::vector<std::string> args = ::testing::internal::GetArgvs();
  const std::string text = (args.size() > 1 ? args[1] : std::string("-")) + "|SIGCHLD " +
                           (now.sa_handler == SIG_IGN ? "ignored" : "default");
  orv::write_file_atomic(out, text);
}

TEST_F(Watchdog, SystemSpawnOfMissingProgramFails) {
  orv::testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(System_Process_Actions()->spawn_supervisor(dir.file("Orvastel")));
}

// The real pgrep: this test program is found by its exact file name in its own folder; a prefix
// of the name, or the same name in another folder, finds nothing.
TEST_F(Watchdog, SystemListInstancesMatchesExactNameAndFolder) {
  const std::string self = Self_Exe();
  ASSERT_FALSE(self.empty());
  const std::string name = orv::extract_file_name(self);
  ASSERT_LE(name.size(), 15u);  // longer names never match a process name
  auto actions = System_Process_Actions();
  const std::string own = std::to_string(::getpid());
  EXPECT_EQ(actions->own_pid(), ::getpid());
  const auto has_own = [&](const Lines& found) {
    return std::find(found.begin(), found.end(), own) != found.end();
  };

  EXPECT_TRUE(has_own(actions->list_instances(self)));
  EXPECT_FALSE(has_own(actions->list_instances(self.substr(0, self.size() - 1))));
  EXPECT_FALSE(has_own(actions->list_instances("/nonexistent/" + name)));
}

// A running program of the given path: spawned with "3600" (a copy of sleep), ended on scope exit.
class Running_Copy {
 public:
  explicit Running_Copy(const std::string& path) {
    std::string arg0 = path;
    std::string arg1 = "3600";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Running_Copy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Running_Copy(const Running_Copy&) = delete;
  Running_Copy& operator=(const Running_Copy&) = delete;
  std::string id() const { return std::to_string(pid_); }
  // Its program as the kernel names it.
  std::string exe() const {
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/" + id() + "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  pid_t pid_ = -1;
};

// Only processes of the program path count, compared by path: one still running a program file
// that an update has replaced counts beside one of the new file (otherwise the successor of a
// replaced supervisor sees no worker and starts a second one); a copy of the same name in
// another folder and any other program do not.
TEST_F(Watchdog, SameProgramLinesCountThisPathAReplacedFileIncluded) {
  orv::testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  namespace fs = std::filesystem;
  const std::string sleep_bin = fs::canonical("/bin/sleep").string();
  const std::string prog = dir.file("Orvastel");
  fs::create_directory(dir.file("other"));
  const std::string other_prog = dir.file("other/Orvastel");
  fs::copy_file(sleep_bin, prog);
  fs::copy_file(sleep_bin, other_prog);
  fs::create_directory_symlink(dir.path(), dir.file("link"));

  // posix_spawn returns once the program runs.
  Running_Copy old_copy(prog);
  ASSERT_EQ(old_copy.exe(), Real_Path(prog));
  // The update: a new file renamed over the program.
  fs::copy_file(sleep_bin, prog + ".new");
  fs::rename(prog + ".new", prog);
  ASSERT_EQ(old_copy.exe(), Real_Path(prog) + " (deleted)");
  Running_Copy new_copy(prog);
  Running_Copy elsewhere(other_prog);
  Running_Copy unrelated(sleep_bin);
  ASSERT_EQ(new_copy.exe(), Real_Path(prog));
  ASSERT_EQ(elsewhere.exe(), Real_Path(other_prog));
  ASSERT_EQ(unrelated.exe(), sleep_bin);

  const std::string own = std::to_string(::getpid());
  const Lines lines = {old_copy.id(), new_copy.id(), elsewhere.id(), unrelated.id(),
                       own,           "999999999",   "usage",        ""};
  struct Case {
    std::string path;
    Lines kept;
  };
  const std::vector<Case> cases = {
      {prog, {old_copy.id(), new_copy.id(), "usage", ""}},
      {dir.file("link/Orvastel"), {old_copy.id(), new_copy.id(), "usage", ""}},
      {other_prog, {elsewhere.id(), "usage", ""}},
      {Self_Exe(), {own, "usage", ""}},
      {"/nonexistent/Orvastel", {"usage", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Same_Program_Lines(lines, c.path), c.kept) << c.path;
}

// Run from a test or demo folder the reboot only leaves a marker in "log_service.txt".
TEST_F(Watchdog, SystemRebootOnlyMarksWhileProgramPathIsSet) {
  orv::testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  Program_Path = dir.file("Orvastel");
  Scoped_Env env("ORVASTEL_PROGRAM_PATH", Program_Path.c_str());
  {
    std::ofstream f(dir.file("log_service.txt"));
    f << "6-3-21 10:00:00 End stop \n";
  }
  orv::ManualClock clock(orv::EncodeDateTime(2021, 3, 7, 14, 5, 9, 400));
  orv::ScopedClock use(clock);

  System_Process_Actions()->reboot();
  std::string text;
  ASSERT_TRUE(orv::read_file(dir.file("log_service.txt"), text));
  EXPECT_EQ(text, "6-3-21 10:00:00 End stop \n7-3-21 14:05:09 reboot requested\n");
}

TEST_F(Watchdog, RebootAllowedOnlyWithoutProgramPathVariable) {
  {
    Scoped_Env env("ORVASTEL_PROGRAM_PATH", nullptr);
    EXPECT_TRUE(Reboot_Allowed());
  }
  {
    Scoped_Env env("ORVASTEL_PROGRAM_PATH", "");
    EXPECT_FALSE(Reboot_Allowed());
  }
  {
    Scoped_Env env("ORVASTEL_PROGRAM_PATH", "/tmp/demo/Orvastel");
    EXPECT_FALSE(Reboot_Allowed());
  }
}

}  // namespace
