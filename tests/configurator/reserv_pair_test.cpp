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
#include <cstring>
#include <filesystem>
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

orv::sim::StationConfig Station(double value) {
  orv::sim::StationConfig c;
  orv::sim::Point single;
  single.type = orv::sim::PointType::kSingle;
  single.ioa = 1;
  orv::sim::Point flt;
  flt.type = orv::sim::PointType::kFloat;
  flt.ioa = 201;
  flt.value = value;
  c.link_address = 1;
  c.points = {single, flt};
  orv::sim::CommandPoint cp;
  cp.ioa = 501;
  cp.linked_ioa = 1;
  c.commands.push_back(cp);
  return c;
}

// One station "KP1": indication S1 (row 2, direct command at 501), measured value U1 (row 3).
std::string Iec101Cfg(bool opc_ua, int ua_port) {
  return std::string(";kol,1\nKP,1,1,KP1,127.0.0.1\nPER,0\nTIM,0\nPOPR,0\nOPC_UA_use,") +
         (opc_ua ? "1" : "0") +
         "\nOPC_UA_writable,0\nOPC_UA_by_pwd,0\nOPC_UA_Control_podkl,0\nOPC_UA_Port," +
         std::to_string(ua_port) +
         "\nTS,1001,1,,\"S1\",8272,1,1,1,501,1,0\nTIT,1001,1,,\"U1\",8280,1,201,0,0,0,0,0,0,0,0\n";
}

std::string ReservIni(int role, int port) {
  return "[reserv]\nUse_Reserv=1\nRole_reserv=" + std::to_string(role) +
         "\nIP_adr_Osn_komp=127.0.0.1\nIP_adr_Reserv_komp=127.0.0.1\nIP_Port_Osn_komp=" +
         std::to_string(port) + "\nTimeout_razriv_svyazi=5\nTimeout_reaktivacii=5\n";
}

class Side {
 public:
  Side(const std::string& dir, const LineServer& line, int reserv_port, int role, int ua_port)
      : dir_(dir) {
    fs::create_directories(dir);
    fs::copy_file(DRAVELIN_SIDE_BINARY, program(), fs::copy_options::overwrite_existing);
    dt::write_all(dir + "/iec101.cfg", Iec101Cfg(ua_port > 0, ua_port));
    dt::write_all(dir + "/iec101kp.cfg",
                  dt::iec101kp_cfg({{"KP1", "127.0.0.1", line.tcp_port(), 1, {}}}));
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
  main_->kill();
  EXPECT_TRUE(dravelin::test::wait_events(
      [&] { return ts(3, 1) == "Есть" && ti(3, 1) == "99.5" && ti(5, 1) == "99.5"; }, 90000))
      << cells();
  ASSERT_NO_FATAL_FAILURE(main_->start());
  expect_main_shown("the main back");
  window->resize(1280, 720);
  dravelin::test::save_picture(*window, "standby_grid_main_back.png");

  window.reset();
  Reset_Global_Tables();
}

}  // namespace
