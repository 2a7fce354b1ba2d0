// A main and a standby station as two processes of the configurator, each in a folder of its
// own and each with a simulated line of its own: the standby mirrors the main's values into
// its OPC UA server (a dump, then change lines), the main takes commands only from the
// standby's address, the standby polls by itself once the main is killed and goes quiet again
// when the main returns.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <QHostAddress>
#include <QTcpSocket>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "configurator/main_window.h"
#include "engine/Arrays_and_varibles.h"
#include "program_folder.h"
#include "service/daemon_process.h"
#include "support/test_ports.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tools/sim/line_server.h"
#include "window_support.h"

namespace {

using namespace std::chrono_literals;
using orv::sim::LineServer;
namespace dt = orv::daemon_test;
namespace fs = std::filesystem;

orv::sim::StationConfig Station(double value, int link = 1) {
  orv::sim::StationConfig c;
  orv::sim::Point single;
  single.type = orv::sim::PointType::kSingle;
  single.ioa = 1;
  orv::sim::Point flt;
  flt.type = orv::sim::PointType::kFloat;
  flt.ioa = 201;
  flt.value = value;
  c.link_address = link;
  c.points = {single, flt};
  orv::sim::CommandPoint cp;
  cp.ioa = 501;
  cp.linked_ioa = 1;
  c.commands.push_back(cp);
  return c;
}

// Stations "KP1".."KP<n>" at link addresses 1..n, each with indication S1 (direct command at
// 501) and measured value U1: rows 2 S1, 3 U1, 4 Connected of KP1, 6, 7, 8 those of KP2.
std::string Iec101Cfg(bool opc_ua, int ua_port, int stations = 1) {
  std::string s = ";kol," + std::to_string(stations) + "\n";
  for (int k = 1; k <= stations; ++k) {
    const std::string n = std::to_string(k);
    s += "KP," + n + ",1,KP" + n + ",127.0.0.1\nPER,0\nTIM,0\nPOPR,0\nOPC_UA_use," +
         (opc_ua ? "1" : "0") +
         "\nOPC_UA_writable,0\nOPC_UA_by_pwd,0\nOPC_UA_Control_podkl,0\nOPC_UA_Port," +
         std::to_string(ua_port) + "\nTS,100" + n + "," + n + ",,\"S1\",8272," + n + ",1," + n +
         ",501,1,0\nTIT,100" + n + "," + n + ",,\"U1\",8280," + n + ",201,0,0,0,0,0,0,0,0\n";
  }
  return s;
}

std::string ReservIni(int role, int port) {
  return "[reserv]\nUse_Reserv=1\nRole_reserv=" + std::to_string(role) +
         "\nIP_adr_Osn_komp=127.0.0.1\nIP_adr_Reserv_komp=127.0.0.1\nIP_Port_Osn_komp=" +
         std::to_string(port) + "\nTimeout_razriv_svyazi=5\nTimeout_reaktivacii=5\n";
}

class Side {
 public:
  Side(const std::string& dir, const LineServer& line, int reserv_port, int role, int ua_port,
       int stations = 1)
      : dir_(dir) {
    fs::create_directories(dir);
    fs::copy_file(DRAVELIN_SIDE_BINARY, program(), fs::copy_options::overwrite_existing);
    dt::write_all(dir + "/iec101.cfg", Iec101Cfg(ua_port > 0, ua_port, stations));
    std::vector<dt::TcpStation> kp;
    for (int k = 1; k <= stations; ++k)
      kp.push_back({"KP" + std::to_string(k), "127.0.0.1", line.tcp_port(), k, {}});
    dt::write_all(dir + "/iec101kp.cfg", dt::iec101kp_cfg(kp));
    dt::write_all(dir + "/cnf.ini", dt::cnf_ini(false, 8080, "p", /*save=*/true));
    dt::write_all(dir + "/reserv.ini", ReservIni(role, reserv_port));
    if (ua_port > 0) {
      const std::string lib = FEXLOR4_LIBRARY_PATH;
      orv::test::link_opcua_library(lib, dir);
    }
  }
  ~Side() { kill(); }

  // posix_spawn: a fork of this threaded process must not start threads before its exec.
  void start() {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env_text.emplace_back(*e);
    env_text.emplace_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string path = program();
    char* argv[] = {path.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, env.data()), 0);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string program() const { return dir_ + "/dravelin_side"; }
  std::string dir_;
  pid_t pid_ = -1;
};

// A peer of the main's link socket from `from`.
class Peer {
 public:
  Peer(int port, const char* from) {
    s_.bind(QHostAddress(from));
    s_.connectToHost("127.0.0.1", static_cast<quint16>(port));
    connected_ = s_.waitForConnected(30000);
  }
  bool connected() const { return connected_; }
  void send(const std::string& line) {
    s_.write(QByteArray::fromStdString(line));
    s_.waitForBytesWritten(5000);
  }
  // Received text until it holds `text`, within `limit`; sends `poll` every second meanwhile.
  bool receive(const std::string& text, std::chrono::milliseconds limit, const std::string& poll) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!poll.empty()) send(poll);
      if (s_.waitForReadyRead(1000)) got_ += s_.readAll().toStdString();
      if (got_.find(text) != std::string::npos) return true;
    }
    return false;
  }
  const std::string& got() const { return got_; }

 private:
  QTcpSocket s_;
  bool connected_ = false;
  std::string got_;
};

// The line has had no frame for `quiet`, checked within `limit`.
bool Quiet(const LineServer& line, std::chrono::milliseconds quiet,
           std::chrono::milliseconds limit) {
  return dt::wait_for(
      [&] {
        const uint64_t before = line.stats().frames_received;
        std::this_thread::sleep_for(quiet);
        return line.stats().frames_received == before;
      },
      limit);
}

class ReservPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (auto* l : {&main_line_, &standby_line_}) {
      orv::sim::LineOptions o;
      o.transport = orv::sim::Transport::kTcp;
      *l = std::make_unique<LineServer>(o);
      ASSERT_TRUE((*l)->add_station(Station(l == &main_line_ ? 12.5 : 99.5)));
      (*l)->start();
    }
  }
  void TearDown() override {
    client_.reset();
    standby_.reset();
    main_.reset();
    for (auto* l : {&main_line_, &standby_line_})
      if (*l) (*l)->stop();
  }

  orv::testing::TempDir dir_;
  std::unique_ptr<LineServer> main_line_;
  std::unique_ptr<LineServer> standby_line_;
  std::unique_ptr<Side> main_;
  std::unique_ptr<Side> standby_;
  std::unique_ptr<orv::test::UaClient> client_;
};

TEST_F(ReservPair, StandbyMirrorsTakesOverAndHandsBack) {
  const int link_port = orv::test::held_port();
  const int ua_port = orv::test::held_port();
  main_ = std::make_unique<Side>(dir_.file("main"), *main_line_, link_port, 0, 0);
  standby_ = std::make_unique<Side>(dir_.file("standby"), *standby_line_, link_port, 1, ua_port);
  ASSERT_NO_FATAL_FAILURE(main_->start());
  ASSERT_TRUE(dt::wait_for([&] { return orv::test::port_accepts(link_port); }, 30s));

  // The main's dump on "r": every named row, the measured value as polled.
  {
    Peer peer(link_port, "127.0.0.1");
    ASSERT_TRUE(peer.connected());
    EXPECT_TRUE(peer.receive(",12.5,192,", 30s, "r\r\n")) << peer.got();
    EXPECT_NE(peer.got().find(",KP1.U1\r\n"), std::string::npos) << peer.got();
    EXPECT_NE(peer.got().find(",KP1.Connected\r\n"), std::string::npos) << peer.got();

    // A command from another address does nothing; from the standby's it reaches the station.
    Peer other(link_port, "127.0.0.2");
    ASSERT_TRUE(other.connected());
    other.send("t?2,1\r\n");
    EXPECT_FALSE(main_line_->wait_commands(1, 2000));
    peer.send("t?2,1\r\n");
    ASSERT_TRUE(main_line_->wait_commands(1, 20000));
    EXPECT_EQ(main_line_->commands()[0].ioa, 501u);
    EXPECT_FALSE(main_line_->wait_commands(2, 2000));
  }

  // The standby mirrors the main into its OPC UA server: a change at the main's station
  // arrives as a change line.
  ASSERT_NO_FATAL_FAILURE(standby_->start());
  ASSERT_TRUE(dt::wait_for([&] { return orv::test::port_accepts(ua_port); }, 30s));
  client_ = std::make_unique<orv::test::UaClient>(ORV_UA_CLIENT_DIR, ua_port);
  ASSERT_TRUE(client_->call(R"({"op":"connect","mode":"None"})")["ok"].is_true());
  ASSERT_TRUE(main_line_->set_point(1, 201, 17.25));
  double value = 0;
  EXPECT_TRUE(dt::wait_for(
      [&] {
        value = client_->call(R"({"op":"read","nodes":["ns=1;i=3"]})")["values"][0]["value"].number;
        return value == 17.25;
      },
      30s))
      << value;
  const std::string trace = dt::read_all(standby_->file("reserv.txt"));
  EXPECT_NE(trace.find(",12.5,192,"), std::string::npos) << trace;   // the dump
  EXPECT_NE(trace.find(",17.25,192,"), std::string::npos) << trace;  // the change line
  EXPECT_NE(trace.find("KP1.U1"), std::string::npos) << trace;

  // While the main delivers, the standby's own line stays quiet.
  EXPECT_TRUE(Quiet(*standby_line_, 3s, 60s));

  // The main dies: the standby polls by itself.
  main_->kill();
  const uint64_t frames = standby_line_->stats().frames_received;
  EXPECT_TRUE(standby_line_->wait_stats(
      [&](const orv::sim::LineStats& s) { return s.frames_received > frames + 5; }, 90000));

  // It returns: the standby goes quiet again.
  ASSERT_NO_FATAL_FAILURE(main_->start());
  EXPECT_TRUE(Quiet(*standby_line_, 3s, 90s));
}

// The standby's own window beside a main process: each side's cells at each change of side.
// The standby view fills only the value, quality and time the main sends; the cells of the
// standby's own polling (the physical value, the link row) are empty while it shows the main.
TEST_F(ReservPair, StandbyGridShowsOneSideAtATime) {
  const int link_port = orv::test::held_port();
  main_ = std::make_unique<Side>(dir_.file("main"), *main_line_, link_port, 0, 0);
  ASSERT_NO_FATAL_FAILURE(main_->start());
  ASSERT_TRUE(dt::wait_for([&] { return orv::test::port_accepts(link_port); }, 30s));

  // The standby in this process: the window's grids can be read.
  const Side folder(dir_.file("standby"), *standby_line_, link_port, 1, 0);
  Reset_Global_Tables();
  Program_Path = folder.file("Dravelin");
  auto window = std::make_unique<dravelin::MainWindow>();
  dravelin::test::WindowAnswers answers;
  answers.attach(*window);
  window->FormCreate();
  window->Button1Click();
  ASSERT_TRUE(window->polling_on());
  auto ts = [&](int col, int row) {
    return dravelin::MainWindow::cell(window->ts_grid(), col, row);
  };
  auto ti = [&](int col, int row) {
    return dravelin::MainWindow::cell(window->ti_grid(), col, row);
  };
  auto cells = [&] {
    return "link '" + ts(3, 1).toStdString() + "', U1 '" + ti(3, 1).toStdString() + "' '" +
           ti(4, 1).toStdString() + "' '" + ti(5, 1).toStdString() + "'";
  };
  // The main's value in "Значение (инж.)", nothing of the standby's own beside it.
  auto expect_main_shown = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(dravelin::test::wait_events([&] { return ti(5, 1) == "12.5"; }, 90000)) << cells();
    EXPECT_EQ(ti(4, 1), "QUALITY_GOOD");
    EXPECT_EQ(ti(3, 1), "") << cells();
    EXPECT_EQ(ts(3, 1), "") << cells();
  };

  expect_main_shown("paired");
  // After the kill nothing of the standby's own side shows before its line sent a frame: the
  // link row says "Нет" and the cells stay empty until then.
  const uint64_t frames = standby_line_->stats().frames_received;
  main_->kill();
  bool early = false;
  EXPECT_TRUE(dravelin::test::wait_events(
      [&] {
        const bool own_shown = ts(3, 1) == "Есть" || ti(3, 1) != "";
        if (own_shown && standby_line_->stats().frames_received == frames) early = true;
        return ts(3, 1) == "Есть" && ti(3, 1) == "99.5" && ti(5, 1) == "99.5";
      },
      90000))
      << cells();
  EXPECT_FALSE(early) << "the own side shown before its line sent a frame";
  ASSERT_NO_FATAL_FAILURE(main_->start());
  expect_main_shown("the main back");
  window->resize(1280, 720);
  dravelin::test::save_picture(*window, "standby_grid_main_back.png");

  window.reset();
  Reset_Global_Tables();
}

// What a client of the standby's OPC UA server reads (rows 2 S1, 3 U1, 4 Connected of KP1;
// 6, 7, 8 those of KP2, which only the standby has), with the standby line's frame count read
// right after.
struct UaSnap {
  struct Row {
    bool good = false;
    double value = 0;
  };
  Row s1, u1, link1, s2, u2, link2;
  uint64_t frames = 0;
  bool ok = false;
  bool kp2_good() const { return s2.good || u2.good || link2.good; }
  std::string text() const {
    auto r = [](const Row& x) {
      return std::to_string(x.value) + (x.good ? " Good" : " not Good");
    };
    return "S1 " + r(s1) + ", U1 " + r(u1) + ", Connected " + r(link1) + "; KP2 S1 " + r(s2) +
           ", U1 " + r(u2) + ", Connected " + r(link2) + "; frames " + std::to_string(frames);
  }
};

// A standby with its own OPC UA server and two stations beside a main that polls only the
// first, through two failovers. While the standby mirrors, the rows no line of the main backs
// are never Good. After each kill the main's values stop being Good once the standby takes the
// main as gone, nothing reads Good from the standby's own side before its own poll sent a frame,
// and then every row shows its own station's value, Good, also where that value equals what the
// standby pushed before it mirrored.
TEST_F(ReservPair, StandbyOpcUaServesOnlyWhatASourceBacks) {
  ASSERT_TRUE(main_line_->set_point(1, 1, 1));  // the main's S1 on, the standby's off
  ASSERT_TRUE(standby_line_->add_station(Station(100.5, 2)));
  const int link_port = orv::test::held_port();
  const int ua_port = orv::test::held_port();
  main_ = std::make_unique<Side>(dir_.file("main"), *main_line_, link_port, 0, 0);
  standby_ = std::make_unique<Side>(dir_.file("standby"), *standby_line_, link_port, 1, ua_port, 2);
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  auto read = [&] {
    UaSnap s;
    const orv::test::Json r = client_->call(
        R"({"op":"read","nodes":["ns=1;i=2","ns=1;i=3","ns=1;i=4","ns=1;i=6","ns=1;i=7","ns=1;i=8"]})");
    s.frames = standby_line_->stats().frames_received;
    const orv::test::Json& v = r["values"];
    s.ok = v.size() == 6;
    UaSnap::Row* rows[] = {&s.s1, &s.u1, &s.link1, &s.s2, &s.u2, &s.link2};
    for (size_t i = 0; i < 6; ++i) {
      rows[i]->good = v[i]["status"].str() == "Good";
      rows[i]->value = v[i]["value"].kind == orv::test::Json::Kind::kBool
                           ? (v[i]["value"].boolean ? 1.0 : 0.0)
                           : v[i]["value"].number;
    }
    std::this_thread::sleep_for(200ms);
    return s;
  };
  // Reads until `done`; every snapshot passes `check` first. Bounded only against a hang.
  auto watch = [&](const std::function<bool(const UaSnap&)>& done,
                   const std::function<void(const UaSnap&)>& check) {
    const auto end = Clock::now() + 120s;
    UaSnap s;
    while (Clock::now() < end) {
      s = read();
      if (!s.ok) continue;
      check(s);
      if (::testing::Test::HasFailure()) return false;
      if (done(s)) return true;
    }
    ADD_FAILURE() << "last read: " << s.text();
    return false;
  };
  auto mirrored = [](const UaSnap& s) { return s.u1.good && s.u1.value == 12.5; };
  auto own_seen = [](const UaSnap& s) {
    return s.u1.good && s.u1.value == 99.5 && s.s1.good && s.s1.value == 0 && s.u2.good &&
           s.u2.value == 100.5 && s.s2.good && s.link1.good && s.link1.value == 1 && s.link2.good &&
           s.link2.value == 1;
  };
  auto no_kp2_while_mirroring = [&](const UaSnap& s) {
    if (mirrored(s)) {
      EXPECT_FALSE(s.kp2_good()) << "a row the main does not send: " << s.text();
    }
  };

  // Alone, the standby serves its own values.
  ASSERT_NO_FATAL_FAILURE(standby_->start());
  ASSERT_TRUE(dt::wait_for([&] { return orv::test::port_accepts(ua_port); }, 30s));
  client_ = std::make_unique<orv::test::UaClient>(ORV_UA_CLIENT_DIR, ua_port);
  ASSERT_TRUE(client_->call(R"({"op":"connect","mode":"None"})")["ok"].is_true());
  ASSERT_TRUE(watch(own_seen, [](const UaSnap&) {}));

  for (const char* round : {"first failover", "second failover"}) {
    SCOPED_TRACE(round);
    // The main delivers: its values, and the standby's second station never Good.
    ASSERT_NO_FATAL_FAILURE(main_->start());
    ASSERT_TRUE(watch([&](const UaSnap& s) { return mirrored(s) && s.s1.good && s.s1.value == 1; },
                      no_kp2_while_mirroring));
    for (int i = 0; i < 10; ++i) no_kp2_while_mirroring(read());
    ASSERT_TRUE(Quiet(*standby_line_, 3s, 60s));

    // The main dies.
    const uint64_t frames_at_kill = standby_line_->stats().frames_received;
    main_->kill();
    const auto killed = Clock::now();
    bool main_left = false;
    int64_t main_left_ms = -1, first_frame_ms = -1;
    ASSERT_TRUE(watch(own_seen, [&](const UaSnap& s) {
      if (first_frame_ms < 0 && s.frames > frames_at_kill) first_frame_ms = ms_since(killed);
      if (!mirrored(s) && !main_left) {
        main_left = true;
        main_left_ms = ms_since(killed);
      }
      if (!main_left) return;
      EXPECT_FALSE(mirrored(s)) << "the main's value Good again: " << s.text();
      const bool own_good = (s.u1.good && s.u1.value == 99.5) || s.u2.good || s.s2.good ||
                            (s.link1.good && s.link1.value == 1) ||
                            (s.link2.good && s.link2.value == 1);
      if (own_good) {
        EXPECT_GT(s.frames, frames_at_kill)
            << "Good before its own poll sent a frame: " << s.text();
      }
    }));
    std::printf(
        "[ %s ] main's value Good until %lld ms after the kill; own first frame by %lld ms; "
        "every own value Good by %lld ms\n",
        round, static_cast<long long>(main_left_ms), static_cast<long long>(first_frame_ms),
        static_cast<long long>(ms_since(killed)));
  }
}

}  // namespace
