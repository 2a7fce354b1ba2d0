// The real Orvastel binary in a program folder of its own, against simulated stations over
// TCP: it detaches, polls, publishes the values on the web pages and through OPC UA, carries
// an OPC UA write to the station as select and execute, and stops after a cnf.ini upload.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/date_time.h"
#include "platform/temp_dir.h"
#include "service/daemon_process.h"
#include "support/page_client.h"
#include "support/scoped_tz.h"
#include "support/test_ports.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tools/sim/line_server.h"
#include "tools/sim/station_model.h"

#if defined(ORVASTEL_BINARY) && defined(FEXLOR4_LIBRARY_PATH) && defined(ORV_SOURCE_DIR)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;
using orv::sim::LineServer;
using orv::sim::PointType;
using orv::sim::StationConfig;
using orv::test::http;
using orv::test::HttpAnswer;
using orv::test::row_cells;

orv::sim::Point MakePoint(PointType type, uint32_t ioa, double value) {
  orv::sim::Point p;
  p.type = type;
  p.ioa = ioa;
  p.value = value;
  return p;
}

// Station k: single point 1 = k % 2, float 201 = value; station 1 also takes a command at 501
// (select first) that moves point 1.
StationConfig Station(int k, double value) {
  StationConfig c;
  c.link_address = k;
  c.points = {MakePoint(PointType::kSingle, 1, k % 2), MakePoint(PointType::kFloat, 201, value)};
  if (k == 1) {
    c.commands.push_back(orv::sim::select_first_command(501, 1));
  }
  return c;
}

std::vector<std::string> Signals(int k) {
  const std::string s = std::to_string(k);
  const std::string tu = k == 1 ? "1,501,0" : "0,0,0";
  return {"TS,100" + s + "," + s + ",,\"TS" + s + "\",8272," + s + ",1," + tu + ",0",
          "TIT,100" + s + "," + s + ",,\"TI" + s + "\",8280," + s + ",201,0,0,0,0,0,0,0,0"};
}

class ServiceE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    namespace fs = std::filesystem;
    const std::string lib = FEXLOR4_LIBRARY_PATH;
    orv::test::link_opcua_library(lib, dir_.path());
    fs::create_symlink(std::string(ORV_SOURCE_DIR) + "/web", dir_.file("web"));
  }

  void TearDown() override {
    // Every process of this test by its id: the client script, the service, then the lines.
    client_.reset();
    if (run_) {
      run_->kill_all();
      // The run shows the reports as it goes.
      EXPECT_TRUE(run_->sanitizer_reports().empty()) << "a process of the run reported a fault";
    }
    run_.reset();
    for (auto& l : lines_) l->stop();
    if (HasFailure()) {
      std::fprintf(stderr, "---- log_service.txt ----\n%s\n---- stderr ----\n%s\n",
                   dt::read_all(dir_.file("log_service.txt")).c_str(),
                   dt::read_all(dir_.file("stderr.txt")).c_str());
    }
  }

  // Writes the three files for `stations` (OPC UA on ua_port, web server off), starts the
  // service and connects the client; false when any of it fails.
  bool StartWithClient(const std::vector<dt::TcpStation>& stations, int ua_port) {
    dt::write_all(dir_.file("iec101.cfg"), dt::iec101_cfg(stations, true, ua_port));
    dt::write_all(dir_.file("iec101kp.cfg"), dt::iec101kp_cfg(stations));
    dt::write_all(dir_.file("cnf.ini"), dt::cnf_ini(false, orv::test::held_port(), "secret"));
    run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, program(), std::vector<std::string>{},
                                           dir_.file("stderr.txt"));
    if (!run_->wait_end(run_->first(), 30s) || run_->find_worker(30s) <= 0) return false;
    if (!dt::wait_for([&] { return orv::test::port_accepts(ua_port); }, 30s)) return false;
    client_ = std::make_unique<orv::test::UaClient>(ORV_UA_CLIENT_DIR, ua_port);
    return client_->call(R"({"op":"connect","mode":"None"})")["ok"].is_true();
  }

  LineServer& StartLine(const std::vector<StationConfig>& stations) {
    orv::sim::LineOptions o;
    o.transport = orv::sim::Transport::kTcp;
    lines_.push_back(std::make_unique<LineServer>(o));
    for (const StationConfig& c : stations) EXPECT_TRUE(lines_.back()->add_station(c));
    lines_.back()->start();
    return *lines_.back();
  }

  std::string program() const { return dir_.file("Orvastel"); }

  orv::testing::TempDir dir_;
  std::vector<std::unique_ptr<LineServer>> lines_;
  std::unique_ptr<dt::DaemonRun> run_;
  std::unique_ptr<orv::test::UaClient> client_;
};

std::string ReadRequest(int32_t node) {
  return R"({"op":"read","nodes":["ns=1;i=)" + std::to_string(node) + "\"]}";
}

TEST_F(ServiceE2E, DetachesPollsPublishesTakesCommandsAndStopsOnReconfigure) {
  LineServer& a = StartLine({Station(1, 12.5), Station(2, 23.25)});
  LineServer& b = StartLine({Station(3, 34.75)});
  const int web_port = orv::test::held_port();
  const int ua_port = orv::test::held_port();
  const std::vector<dt::TcpStation> stations = {
      {"KP1", "127.0.0.1", a.tcp_port(), 1, Signals(1)},
      {"KP2", "127.0.0.1", a.tcp_port(), 2, Signals(2)},
      {"KP3", "127.0.0.1", b.tcp_port(), 3, Signals(3)},
  };
  dt::write_all(dir_.file("iec101.cfg"), dt::iec101_cfg(stations, true, ua_port));
  dt::write_all(dir_.file("iec101kp.cfg"), dt::iec101kp_cfg(stations));
  dt::write_all(dir_.file("cnf.ini"), dt::cnf_ini(true, web_port, "secret"));

  run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, program(), std::vector<std::string>{},
                                         dir_.file("stderr.txt"));
  int first = -1;
  ASSERT_TRUE(run_->wait_end(run_->first(), 30s, &first));
  EXPECT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 0);
  const pid_t worker = run_->find_worker(30s);
  ASSERT_GT(worker, 0);

  // Detached: own session (not its leader), no terminal, "/" , umask 033, streams on /dev/null.
  const std::string proc = "/proc/" + std::to_string(worker);
  ASSERT_TRUE(dt::wait_for([&] { return dt::link_target(proc + "/cwd") == "/"; }, 30s));
  const auto st = dt::proc_stat(worker);
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(st->sid, ::getsid(0));
  EXPECT_NE(st->sid, worker);
  EXPECT_EQ(st->tty_nr, 0);
  EXPECT_EQ(dt::umask_of(worker), "0033");
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(dt::link_target(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;

  // Web pages: the simulator's values, one row per signal.
  std::string ti_page, ts_page;
  const bool values_seen = dt::wait_for(
      [&] {
        ti_page = http(web_port, "/titek.php").body;
        ts_page = http(web_port, "/tstek.php").body;
        const auto t1 = row_cells(ti_page, "TI1");
        const auto t2 = row_cells(ti_page, "TI2");
        const auto t3 = row_cells(ti_page, "TI3");
        const auto s2 = row_cells(ts_page, "TS2");
        return t1.size() > 5 && t1[5] == "12.5" && t2.size() > 5 && t2[5] == "23.25" &&
               t3.size() > 5 && t3[5] == "34.75" && s2.size() > 5 && s2[5] == "0";
      },
      30s);
  EXPECT_TRUE(values_seen) << ti_page << "\n" << ts_page;
  const auto t2 = row_cells(ti_page, "TI2");
  ASSERT_GT(t2.size(), 5u);
  EXPECT_EQ(t2[1], "KP2");
  EXPECT_EQ(t2[5], "23.25");
  const auto s1 = row_cells(ts_page, "TS1");
  ASSERT_GT(s1.size(), 5u);
  EXPECT_EQ(s1[5], "1");

  // OPC UA: rows KP1 TS 2, TI 3; KP2 TS 6, TI 7; KP3 TS 10, TI 11.
  ASSERT_TRUE(dt::wait_for([&] { return orv::test::port_accepts(ua_port); }, 30s));
  client_ = std::make_unique<orv::test::UaClient>(ORV_UA_CLIENT_DIR, ua_port);
  ASSERT_TRUE(client_->call(R"({"op":"connect","mode":"None"})")["ok"].is_true());
  for (const auto& [node, value] :
       std::vector<std::pair<int32_t, double>>{{3, 12.5}, {7, 23.25}, {11, 34.75}}) {
    orv::test::Json v;
    dt::wait_for(
        [&] {
          v = client_->call(ReadRequest(node))["values"][0];
          return v["value"].number == value;
        },
        20s);
    EXPECT_EQ(v["value"].number, value) << node;
    EXPECT_EQ(v["status"].str(), "Good") << node;
  }
  EXPECT_TRUE(client_->call(ReadRequest(2))["values"][0]["value"].is_true());

  // A client write to KP1's indication reaches the station as select, then execute.
  a.clear_logs();
  const orv::test::Json w =
      client_->call(R"({"op":"write","node":"ns=1;i=2","dataType":"Boolean","value":true})");
  EXPECT_EQ(w["status"].str(), "Good");
  ASSERT_TRUE(a.wait_commands(2, 20000));
  const auto cmds = a.commands();
  EXPECT_EQ(cmds[0].link_address, 1);
  EXPECT_EQ(cmds[0].ioa, 501u);
  EXPECT_TRUE(cmds[0].select);
  EXPECT_EQ(cmds[0].value, 1);
  EXPECT_EQ(cmds[1].ioa, 501u);
  EXPECT_FALSE(cmds[1].select);
  EXPECT_EQ(cmds[1].value, 1);
  client_.reset();

  // An upload of cnf.ini: answered 200, then both lines and the end of the worker.
  const std::string body = dt::cnf_ini(true, web_port, "secret") + ";new\n";
  EXPECT_EQ(http(web_port, "/cnf.ini", &body, "x:wrong").status, 401);
  EXPECT_EQ(http(web_port, "/cnf.ini", &body, "x:secret").status, 200);
  int status = -1;
  ASSERT_TRUE(run_->wait_end(worker, 30s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = dt::read_all(dir_.file("log_service.txt"));
  const auto lines = dt::text_lines(log);
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_EQ(dt::after_log_time(lines[0]), "Reconfigure Service ") << log;
  EXPECT_EQ(dt::after_log_time(lines[1]), "End stop ") << log;
  EXPECT_TRUE(log.ends_with("\n"));
  EXPECT_EQ(dt::read_all(dir_.file("cnf.ini")), body);
}

// The processes whose command line holds `needle` (the OPC UA server of this test's folder).
std::vector<pid_t> ProcessesWith(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    if (dt::read_all(e.path().string() + "/cmdline").find(needle) != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

// OPC UA comes back by itself, with the current values: once its port, taken at the start, is
// free, and after its server process was killed. Each failure is a dated line in
// "log_opcua.txt" beside the program.
TEST_F(ServiceE2E, OpcUaComesBackOnceItsPortIsFreeAndAfterItsServerProcessIsKilled) {
  LineServer& a = StartLine({Station(1, 12.5)});
  // The port stays held for the server; meanwhile a listener of the test keeps it busy.
  const int ua_port = orv::test::held_port();
  ASSERT_GT(ua_port, 0);
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(ua_port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const int web_port = orv::test::held_port();
  const std::vector<dt::TcpStation> stations = {{"KP1", "127.0.0.1", a.tcp_port(), 1, Signals(1)}};
  dt::write_all(dir_.file("iec101.cfg"), dt::iec101_cfg(stations, true, ua_port));
  dt::write_all(dir_.file("iec101kp.cfg"), dt::iec101kp_cfg(stations));
  dt::write_all(dir_.file("cnf.ini"), dt::cnf_ini(false, web_port, "secret"));
  run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, program(), std::vector<std::string>{},
                                         dir_.file("stderr.txt"));
  ASSERT_GT(run_->find_worker(30s), 0);

  const std::string log_file = dir_.file("log_opcua.txt");
  ASSERT_TRUE(dt::wait_for(
      [&] { return dt::read_all(log_file).find("cannot start the server") != std::string::npos; },
      60s))
      << dt::read_all(log_file);
  ::close(fd);
  ASSERT_TRUE(dt::wait_for([&] { return orv::test::port_accepts(ua_port); }, 90s));
  const std::string scripts = ORV_UA_CLIENT_DIR;
  client_ = std::make_unique<orv::test::UaClient>(scripts, ua_port);
  orv::test::Json v;
  EXPECT_TRUE(dt::wait_for(
      [&] {
        if (!client_->call(R"({"op":"connect","mode":"None"})")["ok"].is_true()) return false;
        v = client_->call(ReadRequest(3))["values"][0];
        return v["value"].number == 12.5;
      },
      30s))
      << v["value"].number;
  client_.reset();

  const std::string server = orv::test::opcua_server_program(dir_.path());
  const std::vector<pid_t> first = ProcessesWith(server);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.set_point(1, 201, 99.5));
  client_ = std::make_unique<orv::test::UaClient>(scripts, ua_port);
  const bool back = dt::wait_for(
      [&] {
        if (!client_->call(R"({"op":"connect","mode":"None"})")["ok"].is_true()) return false;
        v = client_->call(ReadRequest(3))["values"][0];
        return v["value"].number == 99.5 && v["status"].str() == "Good";
      },
      60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed_at);
  EXPECT_TRUE(back) << v["value"].number;
  std::fprintf(stderr, "current values served again %lld ms after the kill\n",
               static_cast<long long>(took.count()));
  EXPECT_NE(ProcessesWith(server), first);
  client_.reset();

  const auto lines = dt::text_lines(dt::read_all(log_file));
  EXPECT_GE(lines.size(), 2u);
  for (const std::string& l : lines) {
    EXPECT_TRUE(l.size() > 20 && l[4] == '-' && l[7] == '-' && l[10] == ' ' && l[13] == ':' &&
                l[16] == ':' && l[19] == ' ')
        << l;
  }
}

// M_ME_TF for object 201 of station 1: `value`, quality 0, the CP56Time2a `tag`.
orv::sim::Bytes TaggedFloat(float value, const orv::sim::Bytes& tag) {
  const auto u = std::bit_cast<uint32_t>(value);
  // type, one element, spontaneous, CA 1, IOA 201, the float, quality 0
  orv::sim::Bytes a = {36,
                       1,
                       3,
                       1,
                       201,
                       0,
                       static_cast<uint8_t>(u),
                       static_cast<uint8_t>(u >> 8),
                       static_cast<uint8_t>(u >> 16),
                       static_cast<uint8_t>(u >> 24),
                       0x00};
  for (const uint8_t b : tag) a.push_back(b);
  return a;
}

int64_t UnixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A value that comes without a usable time tag is published with the time it was received, not
// with the tag of an earlier value of the point; a tag flagged invalid counts as none. In the hour
// repeated when summer time ends, the tag's SU bit says which of the two instants it means.
TEST_F(ServiceE2E, SourceTimesFollowTheTimeTagOrTheReception) {
  orv::test::ScopedTz zone("Europe/Berlin");  // the gateway runs in it too
  LineServer& a = StartLine({Station(1, 12.5)});
  dt::TcpStation st{"KP1", "127.0.0.1", a.tcp_port(), 1, Signals(1)};
  st.time_to_opc = true;
  const int ua_port = orv::test::held_port();
  ASSERT_GT(ua_port, 0);
  ASSERT_TRUE(StartWithClient({st}, ua_port));
  orv::test::Json v;
  auto value_is = [&](double want) {
    return dt::wait_for(
        [&] {
          v = client_->call(ReadRequest(3))["values"][0];
          return v["value"].number == want && v["status"].str() == "Good";
        },
        60s);
  };
  ASSERT_TRUE(value_is(12.5)) << v["value"].number;

  // A tag 20 minutes old is published as it came.
  const int64_t tag_ms = (UnixMsNow() / 1000 - 20 * 60) * 1000;
  ASSERT_TRUE(a.queue_asdu(
      1, 1, TaggedFloat(7.25f, orv::sim::encode_cp56(orv::UnixMsToLocalDateTime(tag_ms)))));
  ASSERT_TRUE(value_is(7.25)) << v["value"].number;
  EXPECT_EQ(v["source"].number, static_cast<double>(tag_ms));

  struct Step {
    const char* what;
    double value;
    std::function<void()> send;
  };
  const Step steps[] = {
      {"no tag", 99.5, [&] { ASSERT_TRUE(a.set_point(1, 201, 99.5)); }},
      {"tag two hours old flagged invalid", 3.5,
       [&] {
         orv::sim::Bytes tag =
             orv::sim::encode_cp56(orv::UnixMsToLocalDateTime(UnixMsNow() - 2 * 3600 * 1000));
         tag[2] |= 0x80;
         ASSERT_TRUE(a.queue_asdu(1, 1, TaggedFloat(3.5f, tag)));
       }},
      {"tag of the year 2000", 4.5,
       [&] {
         orv::sim::Bytes tag = orv::sim::encode_cp56(orv::UnixMsToLocalDateTime(tag_ms));
         tag[6] = 0;
         ASSERT_TRUE(a.queue_asdu(1, 1, TaggedFloat(4.5f, tag)));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int64_t sent = UnixMsNow();
    step.send();
    ASSERT_TRUE(value_is(step.value)) << v["value"].number;
    const int64_t seen = UnixMsNow();
    const double source = v["source"].number;
    // Received between sending and reading back; the bound only allows for a coarse clock.
    EXPECT_GE(source, static_cast<double>(sent - 10000));
    EXPECT_LE(source, static_cast<double>(seen + 10000));
    std::fprintf(stderr, "%s: source time %+.0f ms from sending, read back %lld ms after it\n",
                 step.what, source - static_cast<double>(sent),
                 static_cast<long long>(seen - sent));
  }

  // 2026-10-25 02:30:15.250 local, a Sunday, with the SU bit set and clear.
  const orv::sim::Bytes summer = {0x92, 0x3B, 0x1E, 0x82, 0xF9, 0x0A, 0x1A};
  orv::sim::Bytes standard = summer;
  standard[3] = 0x02;
  ASSERT_TRUE(a.queue_asdu(1, 1, TaggedFloat(5.5f, summer)));
  ASSERT_TRUE(value_is(5.5)) << v["value"].number;
  EXPECT_EQ(v["source"].number, 1792888215250.0);  // 00:30:15.250Z
  ASSERT_TRUE(a.queue_asdu(1, 1, TaggedFloat(6.5f, standard)));
  ASSERT_TRUE(value_is(6.5)) << v["value"].number;
  EXPECT_EQ(v["source"].number, 1792891815250.0);  // 01:30:15.250Z
}

// Station with single points 1..3 and a float at 201; commands at 501 and 502 move points 1
// and 2 (select first where required).
StationConfig CommandStation(int k, bool require_select) {
  StationConfig c;
  c.link_address = k;
  c.points = {MakePoint(PointType::kSingle, 1, 0), MakePoint(PointType::kSingle, 2, 0),
              MakePoint(PointType::kSingle, 3, 0), MakePoint(PointType::kFloat, 201, 1.5)};
  for (uint32_t n : {1u, 2u}) {
    orv::sim::CommandPoint cp;
    cp.ioa = 500 + n;
    cp.require_select = require_select;
    cp.linked_ioa = n;
    c.commands.push_back(cp);
  }
  return c;
}

// Indications 1 and 2 with commands 501 and 502 of type `type`, indication 3 without one.
std::vector<std::string> CommandSignals(int k, int type) {
  const std::string s = std::to_string(k);
  std::vector<std::string> lines;
  for (int n = 1; n <= 3; ++n) {
    const std::string tu =
        n < 3 ? s + ",50" + std::to_string(n) + "," + std::to_string(type) : std::string("0,0,0");
    lines.push_back("TS,100" + s + "," + s + ",,\"C" + s + std::to_string(n) + "\",8272," + s +
                    "," + std::to_string(n) + "," + tu + ",0");
  }
  lines.push_back("TIT,100" + s + "," + s + ",,\"F" + s + "\",8280," + s + ",201,0,0,0,0,0,0,0,0");
  return lines;
}

std::string WriteRequest(int32_t node, bool value) {
  return R"({"op":"write","node":"ns=1;i=)" + std::to_string(node) +
         R"(","dataType":"Boolean","value":)" + (value ? "true" : "false") + "}";
}

TEST_F(ServiceE2E, CommandsQueueInOrderNeedTheirLinkAndOnlyCommandedIndicationsAreWritable) {
  LineServer& a = StartLine({CommandStation(1, true)});
  LineServer& b = StartLine({CommandStation(2, false)});
  const int ua_port = orv::test::held_port();
  const std::vector<dt::TcpStation> stations = {
      {"KP1", "127.0.0.1", a.tcp_port(), 1, CommandSignals(1, 0)},
      {"KP2", "127.0.0.1", b.tcp_port(), 2, CommandSignals(2, 1)},
  };
  // Rows: KP1 indications 2..4, value 5, "Connected" 6; KP2 indications 8..10, value 11,
  // "Connected" 12.
  ASSERT_TRUE(StartWithClient(stations, ua_port));
  auto connected = [&](int32_t node) {
    return client_->call(ReadRequest(node))["values"][0]["value"].is_true();
  };
  ASSERT_TRUE(dt::wait_for([&] { return connected(6) && connected(12); }, 30s));

  // Two writes while the station takes its time to answer: both commands reach it, in the
  // order written, each as select then execute.
  a.clear_logs();
  a.set_answer_delay(150);
  EXPECT_EQ(client_->call(WriteRequest(2, true))["status"].str(), "Good");
  EXPECT_EQ(client_->call(WriteRequest(3, false))["status"].str(), "Good");
  ASSERT_TRUE(a.wait_commands(4, 30000));
  a.set_answer_delay(0);
  std::vector<std::tuple<uint32_t, bool, int>> sent;
  for (const auto& c : a.commands()) sent.emplace_back(c.ioa, c.select, c.value);
  EXPECT_EQ(sent, (std::vector<std::tuple<uint32_t, bool, int>>{
                      {501, true, 1}, {501, false, 1}, {502, true, 0}, {502, false, 0}}));

  // An indication without a command is read-only: the write is refused, nothing goes out.
  a.clear_logs();
  EXPECT_NE(client_->call(WriteRequest(4, true))["status"].str(), "Good");

  // A command for a station whose link is down is dropped, not sent once the link is back;
  // the next one written after that goes out alone.
  b.set_silent(true);
  ASSERT_TRUE(dt::wait_for([&] { return !connected(12); }, 30s));
  b.clear_logs();
  client_->call(WriteRequest(8, true));
  // The console is /dev/null: the warning is in the log beside the program.
  std::string warning;
  EXPECT_TRUE(dt::wait_for(
      [&] {
        for (const std::string& line : dt::text_lines(dt::read_all(dir_.file("log_service.txt")))) {
          const auto rest = dt::after_log_time(line);
          if (rest && rest->starts_with("WRN Command ")) warning = *rest;
        }
        return !warning.empty();
      },
      30s));
  EXPECT_TRUE(warning.ends_with(" for KP2 dropped: no link to the station")) << warning;
  b.set_silent(false);
  ASSERT_TRUE(dt::wait_for([&] { return connected(12); }, 30s));
  EXPECT_EQ(client_->call(WriteRequest(9, true))["status"].str(), "Good");
  ASSERT_TRUE(b.wait_commands(1, 30000));
  // Give the station's next passes the chance to send more before looking again.
  ASSERT_TRUE(dt::wait_for([&] { return b.frames().size() > 40; }, 30s));
  const auto cmds = b.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].ioa, 502u);
  EXPECT_FALSE(cmds[0].select);
  EXPECT_TRUE(a.commands().empty());
}

// Writes to a station without a link, as fast as a client sends them: the first drop is in
// log_service.txt at once, the others only as a count a minute, after the lines written before.
TEST_F(ServiceE2E, CommandsToAStationWithoutALinkLeaveAFewLogLines) {
  LineServer& a = StartLine({CommandStation(1, false)});
  a.set_silent(true);
  const int ua_port = orv::test::held_port();
  const std::vector<dt::TcpStation> stations = {
      {"KP1", "127.0.0.1", a.tcp_port(), 1, CommandSignals(1, 1)}};
  const std::string earlier = "1-12-26 08:00:00 ERR an earlier line";
  dt::write_all(dir_.file("log_service.txt"), earlier + "\n");
  ASSERT_TRUE(StartWithClient(stations, ua_port));

  const auto lines_after = [&](const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& line : dt::text_lines(dt::read_all(dir_.file("log_service.txt")))) {
      const auto rest = dt::after_log_time(line);
      if (rest && rest->starts_with(start)) found.push_back(*rest);
    }
    return found;
  };
  // The first exchange without an answer takes the link down; from then on writes are dropped.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(dt::wait_for(
      [&] {
        client_->call(WriteRequest(2, true));
        return !lines_after("WRN Command ").empty();
      },
      30s));
  constexpr int kWrites = 500;
  for (int i = 0; i < kWrites; ++i) client_->call(WriteRequest(2 + i % 2, i % 3 == 0));
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - t0)
          .count() +
      1;

  const std::vector<std::string> first = lines_after("WRN Command ");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].ends_with(" for KP1 dropped: no link to the station")) << first[0];
  // Lines of a burst longer than a minute: one count each.
  const std::vector<std::string> counts = lines_after("WRN ");
  EXPECT_LE(static_cast<long>(counts.size()), 1 + minutes);
  for (size_t i = 1; i < counts.size(); ++i) {
    EXPECT_TRUE(counts[i].ends_with(" more commands for KP1 dropped in the last minute"))
        << counts[i];
  }
  EXPECT_EQ(dt::text_lines(dt::read_all(dir_.file("log_service.txt"))).at(0), earlier);
}

// Station files the start refuses leave the board reachable: the web server comes up with
// cnf.ini's settings and says why nothing is polled, the files can be downloaded and a good one
// uploaded, and the worker then makes way for one that runs it. One line for the refusal, one
// when the files are taken again; no worker fails meanwhile.
TEST_F(ServiceE2E, RefusedStationFilesKeepTheWebServerForAGoodUpload) {
  const std::string bad = "KP,1,1,A,127.0.0.1\nTIT,1001,1,,\"x\",8280,1,2,1.5,zz\n";
  dt::write_all(dir_.file("iec101.cfg"), bad);
  const int web_port = orv::test::held_port();
  ASSERT_GT(web_port, 0);
  dt::write_all(dir_.file("cnf.ini"), dt::cnf_ini(true, web_port, "secret"));
  run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, program(), std::vector<std::string>{},
                                         dir_.file("stderr.txt"));
  ASSERT_TRUE(run_->wait_end(run_->first(), 30s));
  const pid_t worker = run_->find_worker(30s);
  ASSERT_GT(worker, 0);
  HttpAnswer page;
  ASSERT_TRUE(dt::wait_for(
      [&] {
        page = http(web_port, "/");
        return page.status == 200;
      },
      40s));
  EXPECT_NE(page.body.find("id=\"refusal\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("iec101.cfg:2: bad number in field Max_Eng_Diap"), std::string::npos);
  EXPECT_EQ(http(web_port, "/iec101.cfg", nullptr, "x:secret").body, bad);
  const std::string cut = "KP,1,1,A,127.0.0.1\nKP,2,1,B";
  const HttpAnswer refused = http(web_port, "/iec101.cfg", &cut, "x:secret");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.body.starts_with("iec101.cfg:2: ")) << refused.body;
  EXPECT_TRUE(
      dt::wait_for([&] { return !dt::read_all(dir_.file("log_service.txt")).empty(); }, 30s));
  auto lines = dt::text_lines(dt::read_all(dir_.file("log_service.txt")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(dt::after_log_time(lines[0]).value_or("").starts_with("ERR iec101.cfg:2: "))
      << lines[0];
  // The worker stays: no failed start, no replacement.
  run_->reap();
  for (int st : run_->statuses()) EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const auto still = dt::proc_stat(worker);
  EXPECT_TRUE(still.has_value() && still->state != 'Z');

  // A good file: the worker sees it stand, makes way, and its successor polls (no station here).
  const std::string good = ";kol,0\nOPC_UA_use,0\n";
  ASSERT_EQ(http(web_port, "/iec101.cfg", &good, "x:secret").status, 200);
  int status = -1;
  ASSERT_TRUE(run_->wait_end(worker, 60s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(dt::wait_for(
      [&] {
        page = http(web_port, "/");
        return page.status == 200 && page.body.find("id=\"refusal\"") == std::string::npos;
      },
      60s))
      << page.body;
  const std::string taken = "station files taken again: polling and OPC UA start";
  ASSERT_TRUE(dt::wait_for(
      [&] { return dt::read_all(dir_.file("log_service.txt")).find(taken) != std::string::npos; },
      30s));
  lines = dt::text_lines(dt::read_all(dir_.file("log_service.txt")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(dt::after_log_time(lines[1]),
            "station files read now: the worker makes way for a fresh one");
  EXPECT_EQ(dt::after_log_time(lines[2]), "End stop ");
  EXPECT_TRUE(dt::after_log_time(lines[3]).value_or("").starts_with(taken));
  run_->reap();
  for (int st : run_->statuses()) EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A missing cnf.ini is logged with the defaults it gives (the web server off), and one put back
// later is taken without a restart: its port and its password.
TEST_F(ServiceE2E, CnfIniPutBackSwitchesTheWebServerOnWithoutARestart) {
  dt::write_all(dir_.file("iec101.cfg"), ";kol,0\nOPC_UA_use,0\n");
  run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, program(), std::vector<std::string>{},
                                         dir_.file("stderr.txt"));
  ASSERT_TRUE(run_->wait_end(run_->first(), 30s));
  const pid_t worker = run_->find_worker(30s);
  ASSERT_GT(worker, 0);
  const std::string missing = "WRN cnf.ini is missing: the defaults apply: the web server is off";
  ASSERT_TRUE(dt::wait_for(
      [&] { return dt::read_all(dir_.file("log_service.txt")).find(missing) != std::string::npos; },
      30s));

  const int web_port = orv::test::held_port();
  ASSERT_GT(web_port, 0);
  // Put in place whole, as an editor or a copy does: the service may look at any moment.
  dt::write_all(dir_.file("cnf.ini.new"), dt::cnf_ini(true, web_port, "later"));
  std::filesystem::rename(dir_.file("cnf.ini.new"), dir_.file("cnf.ini"));
  ASSERT_TRUE(dt::wait_for([&] { return http(web_port, "/").status == 200; }, 60s));
  EXPECT_EQ(http(web_port, "/iec101.cfg", nullptr, "x:later").status, 200);
  // The line comes just after the port listens: a first answer can be quicker.
  std::vector<std::string> lines;
  EXPECT_TRUE(dt::wait_for(
      [&] {
        lines = dt::text_lines(dt::read_all(dir_.file("log_service.txt")));
        return lines.size() >= 2;
      },
      30s));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(dt::after_log_time(lines[1]), "web server listens on port " + std::to_string(web_port));
  const auto still = dt::proc_stat(worker);
  EXPECT_TRUE(still.has_value() && still->state != 'Z');
}

// The sum of the numbers that follow `before` in the lines of `text` that hold it, and how many
// such lines there are.
std::pair<uint64_t, size_t> CountsAfter(const std::string& text, const std::string& before) {
  uint64_t sum = 0;
  size_t lines = 0;
  for (const std::string& line : dt::text_lines(text)) {
    const size_t at = line.find(before);
    if (at == std::string::npos) continue;
    sum += std::strtoull(line.c_str() + at + before.size(), nullptr, 10);
    ++lines;
  }
  return {sum, lines};
}

// A TCP connection to 127.0.0.1:port; -1 when it fails.
int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// What the server sends on `fd` until it closes the connection (or a hang's bound passes).
std::string ReceiveUntilClosed(int fd) {
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// How the worker (or its OPC UA server) ends: an upload that restarts it, SIGTERM to the worker,
// to its process group (what a service manager sends), or to the OPC UA server process alone.
enum class WorkerEnd { kUpload, kTerm, kTermGroup, kTermUaServer };

class ServiceEndE2E : public ServiceE2E, public ::testing::WithParamInterface<WorkerEnd> {};

// Lines of a burst are counted for a summary a minute later; when the worker or its OPC UA
// server ends before that (an upload that restarts it, a stop by SIGTERM), the counts are
// written all the same, once: the wrong passwords of many addresses, and the OPC UA server's
// refused connections.
TEST_P(ServiceEndE2E, CountsHeldForTheLogsAreWrittenWhenTheWorkerEnds) {
  LineServer& line = StartLine({Station(1, 12.5)});
  const int web_port = orv::test::held_port();
  const int ua_port = orv::test::held_port();
  const std::vector<dt::TcpStation> stations = {
      {"KP1", "127.0.0.1", line.tcp_port(), 1, Signals(1)}};
  dt::write_all(dir_.file("iec101.cfg"), dt::iec101_cfg(stations, true, ua_port));
  dt::write_all(dir_.file("iec101kp.cfg"), dt::iec101kp_cfg(stations));
  const std::string cnf = dt::cnf_ini(true, web_port, "secret");
  dt::write_all(dir_.file("cnf.ini"), cnf);
  run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, program(), std::vector<std::string>{},
                                         dir_.file("stderr.txt"));
  ASSERT_TRUE(run_->wait_end(run_->first(), 30s));
  const pid_t worker = run_->find_worker(30s);
  ASSERT_GT(worker, 0);
  ASSERT_TRUE(dt::wait_for([&] { return orv::test::port_accepts(web_port); }, 30s));
  ASSERT_TRUE(dt::wait_for([&] { return orv::test::port_accepts(ua_port); }, 30s));

  // Wrong passwords from 50 addresses, each address one guess at a time (the brake).
  constexpr int kGuesses = 201;
  constexpr int kAddresses = 50;
  std::atomic<int> refused{0};
  {
    std::vector<std::thread> guessers;
    for (int a = 0; a < kAddresses; ++a) {
      guessers.emplace_back([&, a] {
        const std::string from = "127.0.36." + std::to_string(1 + a);
        for (int i = a; i < kGuesses; i += kAddresses) {
          if (http(web_port, "/cnf.ini", &cnf, "x:guess", from).status == 401) ++refused;
        }
      });
    }
    for (std::thread& t : guessers) t.join();
  }
  ASSERT_EQ(refused.load(), kGuesses);

  // OPC UA connections of one address beyond its share are refused: an ERR, then the end. The
  // first refusal's line is written at once; once it is there, the others are held back. Every
  // connection is followed to its end (the ones taken end at the handshake's timeout).
  uint64_t ua_refused = 0;
  auto follow = [&](int fd) {
    ASSERT_GE(fd, 0);
    if (ReceiveUntilClosed(fd).find("the server is busy") != std::string::npos) ++ua_refused;
    ::close(fd);
  };
  const std::string ua_log_file = dir_.file("log_opcua.txt");
  const std::string ua_line = "refused for a client at 127.0.0.1 (";
  std::vector<int> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(ConnectTo(ua_port));
  ASSERT_NO_FATAL_FAILURE(follow(ConnectTo(ua_port)));
  ASSERT_TRUE(dt::wait_for(
      [&] { return CountsAfter(dt::read_all(ua_log_file), ua_line).second == 1; }, 30s));
  for (int i = 0; i < 11; ++i) ASSERT_NO_FATAL_FAILURE(follow(ConnectTo(ua_port)));
  for (int fd : taken) ASSERT_NO_FATAL_FAILURE(follow(fd));
  ASSERT_GE(ua_refused, 2u);

  int status = -1;
  switch (GetParam()) {
    case WorkerEnd::kUpload:
      EXPECT_EQ(http(web_port, "/cnf.ini", &cnf, "x:secret").status, 200);
      ASSERT_TRUE(run_->wait_end(worker, 60s, &status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      break;
    case WorkerEnd::kTerm:
    case WorkerEnd::kTermGroup:
      if (GetParam() == WorkerEnd::kTermGroup) {
        const pid_t group = ::getpgid(worker);
        ASSERT_GT(group, 1);
        ASSERT_EQ(::kill(-group, SIGTERM), 0);
      } else {
        ASSERT_EQ(::kill(worker, SIGTERM), 0);
      }
      ASSERT_TRUE(run_->wait_end(worker, 60s, &status));
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
      break;
    case WorkerEnd::kTermUaServer: {
      const std::vector<pid_t> servers = orv::test::child_processes("fexlor4-server", worker);
      ASSERT_EQ(servers.size(), 1u);
      ASSERT_EQ(::kill(servers[0], SIGTERM), 0);
      // The worker lives on: its library writes what the server sent to the end, then starts
      // it again.
      ASSERT_TRUE(dt::wait_for(
          [&] {
            const auto now = orv::test::child_processes("fexlor4-server", worker);
            return now.size() == 1 && now[0] != servers[0];
          },
          30s));
      const std::string ua_log = dt::read_all(ua_log_file);
      EXPECT_EQ(CountsAfter(ua_log, ua_line).first, ua_refused) << ua_log;
      EXPECT_EQ(run_->find_worker(1s), worker);
      return;
    }
  }

  // The first line of each burst, then counts (one unless a minute passed): every event once.
  const std::string logins = dt::read_all(dir_.file("log_iec104.txt"));
  size_t first_lines = 0;
  uint64_t held = 0;
  for (const std::string& l : dt::text_lines(logins)) {
    const std::string text = dt::after_log_time(l).value_or("");
    if (text.starts_with("HTTP password refused for ")) ++first_lines;
    if (text.find(" more HTTP passwords refused from ") != std::string::npos)
      held += std::strtoull(text.c_str(), nullptr, 10);
  }
  EXPECT_EQ(first_lines, 1u) << logins;
  EXPECT_EQ(held, static_cast<uint64_t>(kGuesses - 1)) << logins;
  const std::string ua_log = dt::read_all(ua_log_file);
  const auto [ua_counted, ua_lines] = CountsAfter(ua_log, ua_line);
  EXPECT_EQ(ua_counted, ua_refused) << ua_log;
  EXPECT_GE(ua_lines, 2u) << ua_log;
}

INSTANTIATE_TEST_SUITE_P(, ServiceEndE2E,
                         ::testing::Values(WorkerEnd::kUpload, WorkerEnd::kTerm,
                                           WorkerEnd::kTermGroup, WorkerEnd::kTermUaServer),
                         [](const auto& info) -> std::string {
                           switch (info.param) {
                             case WorkerEnd::kUpload:
                               return "Upload";
                             case WorkerEnd::kTerm:
                               return "Term";
                             case WorkerEnd::kTermGroup:
                               return "TermGroup";
                             case WorkerEnd::kTermUaServer:
                               return "TermUaServer";
                           }
                           return "?";
                         });

}  // namespace

#endif
