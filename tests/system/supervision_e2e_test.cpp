// The real Orvastel binary and its supervisor in a program folder of their own: a worker that
// dies (SIGKILL, SIGTERM) or stops after a cnf.ini upload is replaced by the supervisor with a
// worker that reads the configuration afresh and runs at the first worker's priority; after an
// update of the program file there is still one worker, and it runs the new file; and a third
// instance leads to a reboot request, which a run with ORVASTEL_PROGRAM_PATH only writes to
// log_service.txt.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "service/daemon_process.h"
#include "support/page_client.h"
#include "support/test_ports.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tools/sim/line_server.h"
#include "tools/sim/station_model.h"

#if defined(ORVASTEL_BINARY) && defined(ORV_SOURCE_DIR)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;
using orv::sim::LineServer;
using orv::test::http;
using orv::test::HttpAnswer;

// Generous: the sanitized binary is slower, and these suites run beside the others. A takeover
// takes about 10 s in a normal build (two rounds of the check loop and a 5 s confirmation).
constexpr auto kTakeover = 40s;
// How long a take-over takes in a normal build, from the supervisor's start.
constexpr auto kTakeoverSeen = 10s;
constexpr auto kServe = 30s;
// Three instances for 30 s, then the request: about 32 s after the third has started.
constexpr auto kRebootRequest = 50s;
const std::string kPassword = "s3cret";
const std::string kValue = "12.5";

// The value cell of the table row that names `signal`; empty when there is none.
std::string value_cell(const std::string& page, const std::string& signal) {
  const std::vector<std::string> cells = orv::test::row_cells(page, signal);
  return cells.size() > 5 ? cells[5] : "";
}

bool alive(pid_t pid) {
  const auto st = dt::proc_stat(pid);
  return st.has_value() && st->state != 'Z';
}

// The nice value of the main thread of pid (field 19 of /proc/<pid>/stat); 99 when it is gone.
int nice_of(pid_t pid) {
  const std::string line = dt::read_all("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 99;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i < 19 && rest >> field; ++i) {
  }
  int nice = 99;
  rest >> nice;
  return rest ? nice : 99;
}

// The "Threads:" count of /proc/<pid>/status; 0 when the process is gone.
int threads_of(pid_t pid) {
  std::istringstream in(dt::read_all("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

class SupervisionE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_symlink(std::string(ORV_SOURCE_DIR) + "/web", dir_.file("web"));
    // One station over TCP with one measured value; no OPC UA.
    orv::sim::LineOptions o;
    o.transport = orv::sim::Transport::kTcp;
    line_ = std::make_unique<LineServer>(o);
    orv::sim::StationConfig station;
    station.link_address = 1;
    orv::sim::Point p;
    p.type = orv::sim::PointType::kFloat;
    p.ioa = 201;
    p.value = std::stod(kValue);
    station.points = {p};
    ASSERT_TRUE(line_->add_station(station));
    line_->start();
    const std::vector<dt::TcpStation> stations = {
        {"KP1",
         "127.0.0.1",
         line_->tcp_port(),
         1,
         {"TIT,1001,1,,\"TI1\",8280,1,201,0,0,0,0,0,0,0,0"}}};
    web_port_ = orv::test::held_port();
    ASSERT_GT(web_port_, 0);
    dt::write_all(dir_.file("iec101.cfg"), dt::iec101_cfg(stations, false, 4840));
    dt::write_all(dir_.file("iec101kp.cfg"), dt::iec101kp_cfg(stations));
    dt::write_all(dir_.file("cnf.ini"), dt::cnf_ini(true, web_port_, kPassword));
  }

  void TearDown() override {
    // Every process of this test by its id, then the line.
    if (extra_) extra_->kill_all();
    extra_.reset();
    if (run_) run_->kill_all();
    run_.reset();
    if (line_) line_->stop();
    if (HasFailure()) {
      std::fprintf(stderr,
                   "---- log_service.txt ----\n%s\n---- log_iec104.txt ----\n%s\n"
                   "---- stderr ----\n%s\n",
                   dt::read_all(dir_.file("log_service.txt")).c_str(),
                   dt::read_all(dir_.file("log_iec104.txt")).c_str(),
                   dt::read_all(dir_.file("stderr.txt")).c_str());
      const std::string cmd = "ss -tanpei '( sport = :" + std::to_string(web_port_) + " )' >&2";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "no ss\n");
    }
  }

  // The program file is a copy of the binary (DaemonRun), so the supervisors of parallel
  // suites never count these processes, nor these supervisors theirs.
  std::string program() const { return dir_.file("Orvastel"); }
  std::string log() const { return dt::read_all(dir_.file("log_service.txt")); }

  static std::string exe_of(pid_t pid) {
    return dt::link_target("/proc/" + std::to_string(pid) + "/exe");
  }

  // An update: a new program file takes the place of the one that the processes run.
  void ReplaceProgramFile() {
    std::filesystem::copy_file(ORVASTEL_BINARY, program() + ".new");
    std::filesystem::permissions(program() + ".new", std::filesystem::perms::owner_all);
    std::filesystem::rename(program() + ".new", program());
    ASSERT_EQ(exe_of(supervisor_), dt::real_path(program()) + " (deleted)");
  }

  // Starts the service; sets worker_ and supervisor_.
  void Start() {
    run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, program(), std::vector<std::string>{},
                                           dir_.file("stderr.txt"));
    ASSERT_GT(run_->first(), 0);
    int first = -1;
    ASSERT_TRUE(run_->wait_end(run_->first(), 30s, &first));
    EXPECT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 0) << first;
    worker_ = run_->find_worker(30s);
    ASSERT_GT(worker_, 0);
    supervisor_ = FindSupervisor(*run_, {}, 30s);
    ASSERT_GT(supervisor_, 0);
    first_nice_ = nice_of(worker_);
    ASSERT_LT(first_nice_, 19) << "a lowered priority would not show";
    EXPECT_EQ(nice_of(supervisor_), first_nice_);
  }

  // A live supervisor of the run other than those in `not_these`: it keeps the session of
  // its launcher, the test's (only a worker detaches), and runs its check thread. A pgrep it
  // is launching has one thread until it becomes pgrep.
  static pid_t FindSupervisor(dt::DaemonRun& run, const std::vector<pid_t>& not_these,
                              std::chrono::milliseconds limit) {
    pid_t found = -1;
    dt::wait_for(
        [&] {
          run.reap();
          for (pid_t pid : run.instances()) {
            const auto st = dt::proc_stat(pid);
            if (pid == run.first() || !st || st->sid != ::getsid(0)) continue;
            if (threads_of(pid) < 2) continue;
            if (std::find(not_these.begin(), not_these.end(), pid) != not_these.end()) continue;
            found = pid;
            return true;
          }
          return false;
        },
        limit);
    return found;
  }

  // A live worker of the run other than `old`: detached into a session of its own, not its
  // leader (the second fork).
  static pid_t NewWorker(dt::DaemonRun& run, pid_t old, std::chrono::milliseconds limit) {
    pid_t found = -1;
    dt::wait_for(
        [&] {
          run.reap();
          for (pid_t pid : run.instances()) {
            const auto st = dt::proc_stat(pid);
            if (pid == old || pid == run.first() || !st) continue;
            if (st->sid == pid || st->sid == ::getsid(0)) continue;
            found = pid;
            return true;
          }
          return false;
        },
        limit);
    return found;
  }

  // GET / on port answers 200 with the station's value, polled afresh by the worker.
  bool Serves(int port, std::string* page) {
    return dt::wait_for(
        [&] {
          const HttpAnswer a = http(port, "/");
          *page = a.body;
          return a.status == 200 && value_cell(a.body, "TI1") == kValue;
        },
        kServe);
  }

  // After the worker has ended: a new worker that serves on `port`, and a new supervisor.
  void ExpectTakeover(pid_t old_worker, int port) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t worker = NewWorker(*run_, old_worker, kTakeover);
    ASSERT_GT(worker, 0) << "no new worker";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    RecordProperty("takeover_ms", static_cast<int>(ms));
    // The old supervisor became the worker, started afresh from the program file: it launched
    // a successor and detached, so its own process id ended.
    EXPECT_TRUE(run_->wait_end(supervisor_, 30s)) << "the old supervisor is still there";
    const pid_t supervisor = FindSupervisor(*run_, {supervisor_}, 30s);
    EXPECT_GT(supervisor, 0) << "no new supervisor";
    std::string page;
    EXPECT_TRUE(Serves(port, &page)) << page;
    EXPECT_TRUE(alive(worker));
    // No take-over lowers the priority: the supervisor that becomes the worker and its
    // successor run at the first worker's.
    EXPECT_EQ(nice_of(worker), first_nice_);
    EXPECT_EQ(nice_of(supervisor), first_nice_);
    worker_ = worker;
    supervisor_ = supervisor;
  }

  orv::testing::TempDir dir_;
  std::unique_ptr<LineServer> line_;
  std::unique_ptr<dt::DaemonRun> run_;
  std::unique_ptr<dt::DaemonRun> extra_;
  int web_port_ = 0;
  int first_nice_ = 0;
  pid_t worker_ = -1;
  pid_t supervisor_ = -1;
};

TEST_F(SupervisionE2E, KilledWorkerIsReplacedWithTheSameConfiguration) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string page;
  ASSERT_TRUE(Serves(web_port_, &page)) << page;
  ASSERT_EQ(::kill(worker_, SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(run_->wait_end(worker_, 30s, &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ExpectTakeover(worker_, web_port_);
  // Two processes while the service runs: the new worker and its supervisor.
  EXPECT_TRUE(dt::wait_for([&] { return run_->instances().size() == 2; }, 30s))
      << run_->instances().size();
  EXPECT_EQ(log(), "");
}

// An update replaces the program file while the service runs; then the worker dies. The old
// supervisor (still running the replaced file) becomes the worker, and its successor, started
// from the new file, must count it: one worker, never a second master on the same line.
TEST_F(SupervisionE2E, ReplacedProgramFileThenKilledWorkerLeavesOneWorker) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string page;
  ASSERT_TRUE(Serves(web_port_, &page)) << page;
  ASSERT_NO_FATAL_FAILURE(ReplaceProgramFile());

  ASSERT_EQ(::kill(worker_, SIGKILL), 0);
  ASSERT_TRUE(run_->wait_end(worker_, 30s));
  ExpectTakeover(worker_, web_port_);
  ASSERT_FALSE(HasFailure());
  // A successor that missed the worker would take its place about 10 s after its start; give
  // it three times that.
  const pid_t second = NewWorker(*run_, worker_, 3 * kTakeoverSeen);
  EXPECT_LT(second, 0) << "a second worker " << second << " beside " << worker_;
  EXPECT_TRUE(alive(worker_));
  EXPECT_TRUE(alive(supervisor_));
  EXPECT_EQ(run_->instances().size(), 2u);
  EXPECT_EQ(exe_of(worker_), dt::real_path(program()));
}

// After an update of the program file, the take-over that an uploaded cnf.ini brings about runs
// the new file: the worker and its supervisor both, not the replaced one.
TEST_F(SupervisionE2E, TakeOverAfterAnUpdateRunsTheNewProgramFile) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string page;
  ASSERT_TRUE(Serves(web_port_, &page)) << page;
  ASSERT_NO_FATAL_FAILURE(ReplaceProgramFile());
  ASSERT_EQ(exe_of(worker_), dt::real_path(program()) + " (deleted)");

  const std::string body = dt::cnf_ini(true, web_port_, kPassword);
  ASSERT_EQ(http(web_port_, "/cnf.ini", &body, "admin:" + kPassword).status, 200);
  ASSERT_TRUE(run_->wait_end(worker_, 30s));
  ExpectTakeover(worker_, web_port_);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(exe_of(worker_), dt::real_path(program()));
  EXPECT_EQ(exe_of(supervisor_), dt::real_path(program()));
  EXPECT_TRUE(dt::wait_for([&] { return run_->instances().size() == 2; }, 30s))
      << run_->instances().size();
}

TEST_F(SupervisionE2E, TerminatedWorkerWritesNoLineAndIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string page;
  ASSERT_TRUE(Serves(web_port_, &page)) << page;
  ASSERT_EQ(::kill(worker_, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(run_->wait_end(worker_, 30s, &status));
  // Its handler ends the OPC UA server and writes what is held for the logs (nothing here),
  // then the worker ends by the signal: no stop procedure.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(log(), "");
  ExpectTakeover(worker_, web_port_);
  EXPECT_EQ(log(), "");
}

TEST_F(SupervisionE2E, UploadedCnfIniStopsTheWorkerAndTheNextOneUsesIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string page;
  ASSERT_TRUE(Serves(web_port_, &page)) << page;
  const int new_port = orv::test::held_port();
  const std::string body = dt::cnf_ini(true, new_port, kPassword);
  EXPECT_EQ(http(web_port_, "/cnf.ini", &body, "admin:" + kPassword).status, 200);
  int status = -1;
  ASSERT_TRUE(run_->wait_end(worker_, 30s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dt::read_all(dir_.file("cnf.ini")), body);
  const auto lines = dt::text_lines(log());
  ASSERT_EQ(lines.size(), 2u) << log();
  EXPECT_EQ(dt::after_log_time(lines[0]), "Reconfigure Service ") << log();
  EXPECT_EQ(dt::after_log_time(lines[1]), "End stop ") << log();

  ExpectTakeover(worker_, new_port);
  EXPECT_EQ(dt::text_lines(log()).size(), 2u) << log();
}

TEST_F(SupervisionE2E, ThirdInstanceLeadsToARebootRequestOnly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // By hand: the same program file, no argument, the same program path. It launches its own
  // supervisor and detaches: four instances.
  extra_ = std::make_unique<dt::DaemonRun>(program(), program(), std::vector<std::string>{},
                                           dir_.file("stderr.txt"));
  ASSERT_GT(extra_->first(), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(extra_->wait_end(extra_->first(), 30s));
  const pid_t worker2 = NewWorker(*extra_, worker_, 30s);
  ASSERT_GT(worker2, 0);
  EXPECT_GT(FindSupervisor(*extra_, {supervisor_}, 30s), 0);

  const auto requested = [&] {
    for (const std::string& line : dt::text_lines(log()))
      if (dt::after_log_time(line) == "reboot requested") return true;
    return false;
  };
  ASSERT_TRUE(dt::wait_for(requested, kRebootRequest)) << log();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  RecordProperty("reboot_request_ms", static_cast<int>(ms));
  // Only the request: both workers and both supervisors still run, nothing else was logged.
  EXPECT_TRUE(alive(worker_));
  EXPECT_TRUE(alive(worker2));
  EXPECT_TRUE(alive(supervisor_));
  EXPECT_TRUE(dt::wait_for([&] { return run_->instances().size() == 4; }, 30s))
      << run_->instances().size();
  // The supervisor's warning comes with the marker; the second worker cannot have the first
  // one's web port.
  for (const std::string& line : dt::text_lines(log())) {
    const auto rest = dt::after_log_time(line);
    EXPECT_TRUE(rest == "reboot requested" ||
                (rest && (rest->starts_with("WRN watchdog: reboot requested") ||
                          rest->starts_with("ERR web server: "))))
        << log();
  }
}

}  // namespace

#endif
