// The service process: loop counter, program path, log lines, the in-process start and the
// order of the stop, and the real binary's detaching, start-up errors and signals.

#include "service/u_daemon_core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "engine/Arrays_and_varibles.h"
#include "platform/date_time.h"
#include "platform/temp_dir.h"
#include "service/Http_Request.h"
#include "service/Iec101_Cfg.h"
#include "service/OPC_UA_Thread.h"
#include "service/Opros_Threads.h"
#include "service/Opros_start_stop.h"
#include "service/U_OPC_UA.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;

TEST(DaemonLoop, RoundCounterWrapsPastItsBound) {
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 1}, {41, 42}, {2047483646, 2047483647}, {2047483647, 0}, {2047483648, 0}, {INT32_MAX, 0}};
  for (const auto& [in, out] : cases) EXPECT_EQ(orv::next_loop_round(in), out) << in;
}

TEST(DaemonPath, ProgramPathFromTheEnvironment) {
  orv::testing::TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  const std::string real_dir = dt::real_path(dir.path());
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  struct Case {
    const char* env;
    std::string path;
  };
  const std::vector<Case> cases = {
      {nullptr, "/etc/orvald/Orvastel"},
      {"", "/etc/orvald/Orvastel"},
      {"/abs/dir/Orvastel", "/abs/dir/Orvastel"},
      {"sub/Orvastel", real_dir + "/sub/Orvastel"},
      {"./sub/../sub/Prog", real_dir + "/sub/Prog"},
      {"Orvastel", real_dir + "/Orvastel"},
      {"missing/Orvastel", real_dir + "/missing/Orvastel"},
  };
  for (const Case& c : cases) {
    const std::string got = orv::resolve_program_path(c.env);
    // A missing folder cannot be resolved: the path is only made absolute.
    if (c.env != nullptr && std::string(c.env).starts_with("missing")) {
      EXPECT_TRUE(got.ends_with("/missing/Orvastel")) << got;
      EXPECT_EQ(got[0], '/');
    } else {
      EXPECT_EQ(got, c.path) << (c.env ? c.env : "(null)");
    }
  }
  std::filesystem::current_path(cwd);
}

TEST(DaemonLog, ServiceLogTimeAndStartupErrorText) {
  EXPECT_EQ(orv::service_log_time(orv::EncodeDateTime(2021, 3, 7, 14, 5, 9, 0)), "7-3-21 14:05:09");
  EXPECT_EQ(orv::service_log_time(orv::EncodeDateTime(2030, 12, 31, 0, 0, 0, 999)),
            "31-12-30 00:00:00");
  const orv::EConfigError named("iec101.cfg", 3, "AdrIOA", "bad number in field AdrIOA: 'x'");
  EXPECT_EQ(orv::startup_error_text(named), "iec101.cfg:3: bad number in field AdrIOA: 'x'");
  const orv::EConfigError unnamed("iec101kp.cfg", 2, "field 2", "not a number");
  EXPECT_EQ(orv::startup_error_text(unnamed), "iec101kp.cfg:2: not a number (field field 2)");
  EXPECT_EQ(orv::startup_error_text(std::runtime_error("port")), "port");
}

// A worker that cannot start is replaced every few seconds and fails again the same way.
TEST(DaemonLog, RepeatedStartupErrorIsWrittenOnce) {
  orv::testing::TempDir dir;
  const std::string saved = Program_Path;
  Program_Path = dir.file("Orvastel");
  const std::string bad = "iec101.cfg:1: TS line before the first KP line";
  const std::string other = "iec101kp.cfg:1: bad number in field station count: 'x'";
  const std::vector<std::string> calls = {bad, bad, other, other, bad, "two\nlines", "two\nlines"};
  for (const std::string& m : calls) orv::service_log_startup_error(m);
  orv::service_log_line("End stop ");
  orv::service_log_startup_error(bad);
  Program_Path = saved;

  const auto lines = dt::text_lines(dt::read_all(dir.file("log_service.txt")));
  const std::vector<std::string> want = {"ERR " + bad,    "ERR " + other, "ERR " + bad,
                                         "ERR two lines", "End stop ",    "ERR " + bad};
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto rest = dt::after_log_time(lines[i]);
    ASSERT_TRUE(rest.has_value()) << lines[i];
    EXPECT_EQ(*rest, want[i]);
  }
}

TEST(DaemonLog, ServiceLogIsMadeEmptyWithTheModeOfALogLineAndNeverTruncated) {
  orv::testing::TempDir made, logged;
  const std::string saved = Program_Path;
  Program_Path = made.file("Orvastel");
  EXPECT_TRUE(orv::create_service_log());
  const std::string path = made.file("log_service.txt");
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  orv::service_log_line("End stop ");
  const std::string text = dt::read_all(path);
  EXPECT_TRUE(orv::create_service_log());
  EXPECT_EQ(dt::read_all(path), text);
  Program_Path = logged.file("Orvastel");
  orv::service_log_line("End stop ");
  Program_Path = saved;
  struct stat st_made {
  }, st_logged{};
  ASSERT_EQ(::stat(path.c_str(), &st_made), 0);
  ASSERT_EQ(::stat(logged.file("log_service.txt").c_str(), &st_logged), 0);
  EXPECT_EQ(st_made.st_mode, st_logged.st_mode);
}

#ifdef ORV_FAKE_FEXLOR4_DIR
// Start-up parts 1 and 2 in this process (lines over TCP to a closed port, the fake OPC UA
// library, the web server on a free port), then the stop, watched from another thread.
TEST(DaemonStop, StartThenStopOpcUaThenWebThenLines) {
  orv::svc_test::reset_service();
  orv::testing::TempDir dir;
  Program_Path = dir.file("Orvastel");
  std::filesystem::create_symlink(orv::svc_test::kFakeDir + kOPC_UA_Library_Name,
                                  dir.file(kOPC_UA_Library_Name));
  const int closed = 1;  // nothing listens on port 1 of the loopback
  std::vector<dt::TcpStation> st = {
      {"A", "127.0.0.1", closed, 1, {"TS,1001,1,,\"a\",8272,1,1,1,501,0,0"}},
      {"B", "127.0.0.1", closed, 2, {"TIT,1002,2,,\"b\",8280,2,201,0,0,0,0,0,0,0,0"}},
      {"C", "127.0.0.2", closed, 3, {}},
  };
  dt::write_all(dir.file("iec101.cfg"), dt::iec101_cfg(st, true, 4840));
  dt::write_all(dir.file("iec101kp.cfg"), dt::iec101kp_cfg(st));
  dt::write_all(dir.file("cnf.ini"), dt::cnf_ini(true, 0, "pw"));

  Init_Service();
  EXPECT_EQ(Station_Count.load(), 3);
  EXPECT_EQ(pwd, "pw");
  ASSERT_TRUE(Start_Service());
  EXPECT_EQ(Thread_Count.load(), 2);
  EXPECT_EQ(Total_TS, 1);
  EXPECT_EQ(Total_TI, 1);
  EXPECT_TRUE(Tag_Table[Max_Tags].FirstOpros);
  EXPECT_EQ(Tag_Table[Max_Tags].Quality, 5);
  EXPECT_TRUE(OPC_UA_Thread_Active());
  ASSERT_GT(Web_Server_Port(), 0);

  // Each step happens only once the one before is done: lines gone while the web server
  // still runs, or the web server gone while the OPC UA thread still runs, is a fault.
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::thread probe([&] {
    while (!done.load()) {
      const bool lines_gone = Thread_Count.load() == 0;
      const bool web_gone = Web_Server_Port() == 0;
      const bool ua_gone = !OPC_UA_Thread_Active();
      if (lines_gone && !web_gone) ++faults;
      if (web_gone && !ua_gone) ++faults;
    }
  });
  Stop_Service();
  done = true;
  probe.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_FALSE(OPC_UA_Thread_Active());
  EXPECT_FALSE(OPC_UA_Started.load());
  EXPECT_EQ(Web_Server_Port(), 0);
  EXPECT_EQ(Thread_Count.load(), 0);
  for (const auto& slot : Opros_Threads) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(orv::stop_left_running(), 0);
  orv::svc_test::reset_service();
}
#endif

#ifdef ORVASTEL_BINARY
class DaemonBinary : public ::testing::Test {
 protected:
  std::string program() const { return dir_.file("Orvastel"); }
  std::string log() const { return dt::read_all(dir_.file("log_service.txt")); }
  orv::testing::TempDir dir_;
};

TEST_F(DaemonBinary, StartupErrorWritesOneLineAndEndsTheWorkerWithOne) {
  struct Case {
    std::string name;
    std::string cfg;
    std::string kp;      // "" = none
    std::string prefix;  // after the time
    std::string names;   // the field named somewhere in the message
  };
  // The supervisor takes a failed worker's place some seconds later and fails the same way; the
  // held instance keeps it from doing so, so exactly the first worker's end is seen, however
  // long this test takes to look.
  std::filesystem::copy_file(ORVASTEL_BINARY, program());
  std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
  const dt::HeldInstance held(program());
  ASSERT_TRUE(held.ok());
  const std::vector<Case> cases = {
      {"bad number in iec101.cfg", "KP,1,1,A,h\nTS,1001,1,,\"x\",8272,1,abc\n", "",
       "ERR iec101.cfg:2: ", "AdrIOA"},
      {"signal before the first station", "TS,1001,1,,\"x\",8272,1,1\n", "",
       "ERR iec101.cfg:1: ", ""},
      {"bad station count in iec101kp.cfg", "KP,1,1,A,h\n", "x1\n",
       "ERR iec101kp.cfg:1: ", "station count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.file("log_service.txt"));
    std::filesystem::remove(dir_.file("iec101kp.cfg"));
    dt::write_all(dir_.file("iec101.cfg"), c.cfg);
    if (!c.kp.empty()) dt::write_all(dir_.file("iec101kp.cfg"), c.kp);
    dt::DaemonRun run(program(), program());
    ASSERT_GT(run.first(), 0);
    int first = -1;
    ASSERT_TRUE(run.wait_end(run.first(), 30s, &first));
    EXPECT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 0);
    ASSERT_TRUE(run.wait_failure(60s));
    const std::string text = log();
    // The first process, the session leader and the worker; only the worker failed.
    int failed = 0;
    for (int st : run.statuses()) {
      EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
      if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
        EXPECT_EQ(WEXITSTATUS(st), 1);
        ++failed;
      }
    }
    EXPECT_EQ(failed, 1);
    const auto lines = dt::text_lines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(text.ends_with("\n"));
    const auto rest = dt::after_log_time(lines[0]);
    ASSERT_TRUE(rest.has_value()) << text;
    EXPECT_TRUE(rest->starts_with(c.prefix)) << text;
    EXPECT_NE(rest->find(c.names), std::string::npos) << text;
  }
}

// A worker may fail before the session leader that forked it has left (a loaded machine): its
// end must still reach whoever adopts it, not be reaped on the way by the kernel for a parent
// that ignores SIGCHLD. The leader is held at its end until the worker has ended.
TEST_F(DaemonBinary, WorkerEndingBeforeItsParentLeavesIsStillSeen) {
  std::filesystem::copy_file(ORVASTEL_BINARY, program());
  std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
  const dt::HeldInstance held(program());
  ASSERT_TRUE(held.ok());
  dt::write_all(dir_.file("iec101.cfg"), "TS,1001,1,,\"x\",8272,1,1\n");
  dt::DaemonRun run(program(), program(), {}, "", dt::Start::traced);
  ASSERT_GT(run.first(), 0);
  const pid_t worker = run.hold_leader_until_worker_ends(60s);
  ASSERT_GT(worker, 0);
  // Re-parented to this process when the leader left: collected now, or already.
  run.reap();
  std::vector<int> exit_codes;
  for (int st : run.statuses()) exit_codes.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  std::sort(exit_codes.begin(), exit_codes.end());
  // The first process and the leader with 0, the worker with 1.
  EXPECT_EQ(exit_codes, (std::vector<int>{0, 0, 1}));
  const auto lines = dt::text_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(dt::after_log_time(lines[0]).value_or("").starts_with("ERR iec101.cfg:1: "))
      << lines[0];
}

TEST_F(DaemonBinary, SupervisorWithoutWorkerTakesOver) {
  // A supervisor alone: it launches its successor and goes on as the (detached) worker.
  dt::write_all(dir_.file("cnf.ini"), dt::cnf_ini(false, 80, ""));
  dt::DaemonRun run(ORVASTEL_BINARY, program(), {"-w"});
  const pid_t worker = run.find_worker(30s);
  ASSERT_GT(worker, 0);
  ASSERT_TRUE(run.wait_end(run.first(), 30s));  // ends at its first detaching fork
  run.reap();
  for (int st : run.statuses()) EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The successor supervisor keeps the test's session (it does not detach).
  EXPECT_TRUE(dt::wait_for(
      [&] {
        for (pid_t pid : run.instances()) {
          const auto ps = dt::proc_stat(pid);
          if (pid != worker && ps && ps->sid == ::getsid(0)) return true;
        }
        return false;
      },
      30s));
  // The worker makes its log at start, before it has anything to say.
  ASSERT_TRUE(
      dt::wait_for([&] { return std::filesystem::exists(dir_.file("log_service.txt")); }, 30s));
  EXPECT_EQ(log(), "");
}

TEST_F(DaemonBinary, DetachedWorkerEndsOnSigtermWithoutLogLines) {
  // No stations, no web server, no OPC UA. The log of an earlier run stays as it is.
  const std::string earlier = "1-3-24 12:00:00 End stop \n";
  dt::write_all(dir_.file("log_service.txt"), earlier);
  dt::write_all(dir_.file("cnf.ini"), dt::cnf_ini(false, 80, ""));
  dt::DaemonRun run(ORVASTEL_BINARY, program());
  ASSERT_TRUE(run.wait_end(run.first(), 30s));
  const pid_t worker = run.find_worker(30s);
  ASSERT_GT(worker, 0);
  const auto st = dt::proc_stat(worker);
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(st->sid, ::getsid(0));
  EXPECT_NE(st->sid, worker);  // second fork: not a session leader
  EXPECT_EQ(st->tty_nr, 0);
  const std::string proc = "/proc/" + std::to_string(worker);
  // The last detaching step changes the working directory.
  ASSERT_TRUE(dt::wait_for([&] { return dt::link_target(proc + "/cwd") == "/"; }, 30s));
  EXPECT_EQ(dt::umask_of(worker), "0033");
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(dt::link_target(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  std::this_thread::sleep_for(300ms);  // a few loop rounds
  ASSERT_EQ(::kill(worker, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(run.wait_end(worker, 10s, &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(log(), earlier);
}

TEST_F(DaemonBinary, ProcessOneEndsAtOnce) {
  if (std::system("unshare --pid --fork --kill-child true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no pid namespace here";
  // A configuration error would be logged if the start-up went on.
  dt::write_all(dir_.file("iec101.cfg"), "KP,x\n");
  const std::string cmd = "ORVASTEL_PROGRAM_PATH='" + program() +
                          "' unshare --pid --fork --kill-child '" + ORVASTEL_BINARY +
                          "' </dev/null >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
  // Only the supervisor launch (which comes first, and finds no program there) is logged.
  for (const std::string& line : dt::text_lines(log())) {
    const auto rest = dt::after_log_time(line);
    EXPECT_TRUE(rest &&
                (rest->starts_with("WRN watchdog: ") || rest->starts_with("ERR watchdog: ")))
        << line;
  }
}
#endif

}  // namespace
