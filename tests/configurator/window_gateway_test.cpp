// The gateway run from the main window against simulated stations over TCP: the real start
// button polls, the grids show values, qualities and times, the web pages and a real OPC UA
// client see the values, a client write reaches the station (and is answered Bad while the
// station has no link), the stop ends every thread and a second start works.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest/QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "configurator/reserv/reserv_link.h"
#include "configurator/station/signal_grid.h"
#include "platform/cp1251.h"
#include "platform/date_time.h"
#include "program_folder.h"
#include "service/OPC_UA_Thread.h"
#include "service/Opros_Threads.h"
#include "service/daemon_process.h"
#include "support/command_frames.h"
#include "support/page_client.h"
#include "support/test_ports.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tools/sim/line_server.h"
#include "window_support.h"

namespace {

using dravelin::MainWindow;
using orv::W;
using orv::sim::LineServer;
using orv::sim::PointType;

orv::sim::StationConfig Station(int link, double value) {
  orv::sim::StationConfig c;
  orv::sim::Point single;
  single.type = PointType::kSingle;
  single.ioa = 1;
  single.value = 1;
  orv::sim::Point flt;
  flt.type = PointType::kFloat;
  flt.ioa = 201;
  flt.value = value;
  flt.time_tag = true;  // the grid shows the station's time
  c.link_address = link;
  c.points = {single, flt};
  c.commands.push_back(orv::sim::select_first_command(501, 1));
  return c;
}

// Two stations on one TCP line: "КП1" and "КП2", each with one indication (command at 501,
// select first) and one measured value.
std::string Iec101Cfg(int ua_port) {
  std::string s = ";kol,2\n";
  for (int k = 1; k <= 2; ++k) {
    const std::string n = std::to_string(k);
    s += "KP," + n + ",1," + W("КП") + n + ",127.0.0.1\nPER,0\nTIM,0\nPOPR,0\n";
    s += "OPC_UA_use,1\nOPC_UA_writable,1\nOPC_UA_by_pwd,0\nOPC_UA_Control_podkl,0\n";
    s += "OPC_UA_Port," + std::to_string(ua_port) + "\n";
    s += "TS,100" + n + "," + n + ",,\"" + W("Выключатель") + n + "\",8272," + n + ",1," + n +
         ",501,0,0\n";
    s += "TIT,100" + n + "," + n + ",,\"U" + n + "\",8280," + n + ",201,0,0,0,0,0,0,0,0\n";
  }
  return s;
}

std::string Iec101KpCfg(int port) {
  std::string s = "2\n";
  for (int k = 1; k <= 2; ++k)
    s += "127.0.0.1\n9600\nN\n" + W("КП") + std::to_string(k) + "\n200\n3\n0\n" +
         std::to_string(k) + "\n500\n500\n1000\n1\n2\n1\n";
  s += "0\n0\n1\n10\n1\n10\n";
  for (int k = 1; k <= 2; ++k) s += "1\n" + std::to_string(port) + "\n0\n";
  s += "15\n0\n0\n15\n0\n0\n";
  return s;
}

std::string CnfIni(int web_port) {
  return "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=" +
         std::to_string(web_port) +
         "\n[Timeout_Merc230]\nTimeout_Merc230=10\n[Save_Obmen_v_File]\nSave_Obmen_v_File=0\n";
}

class WindowGateway : public dravelin::test::ProgramFolder {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    ProgramFolder::SetUp();
    namespace fs = std::filesystem;
    const std::string lib = FEXLOR4_LIBRARY_PATH;
    orv::test::link_opcua_library(lib, dir_.path());
    fs::create_symlink(std::string(ORV_SOURCE_DIR) + "/web", file("web"));
    orv::sim::LineOptions o;
    o.transport = orv::sim::Transport::kTcp;
    line_ = std::make_unique<LineServer>(o);
    ASSERT_TRUE(line_->add_station(Station(1, 12.5)));
    ASSERT_TRUE(line_->add_station(Station(2, 23.25)));
    line_->start();
  }

  void TearDown() override {
    client_.reset();
    window_.reset();  // stops a gateway still running
    if (line_) line_->stop();
    ProgramFolder::TearDown();
  }

  QString Ts(int col, int row) { return MainWindow::cell(window_->ts_grid(), col, row); }
  QString Ti(int col, int row) { return MainWindow::cell(window_->ti_grid(), col, row); }

  std::unique_ptr<LineServer> line_;
  std::unique_ptr<MainWindow> window_;
  dravelin::test::WindowAnswers answers_;
  std::unique_ptr<orv::test::UaClient> client_;
};

TEST_F(WindowGateway, StartButtonPollsPublishesAndStopsEveryThread) {
  const int web_port = orv::test::held_port();
  const int ua_port = orv::test::held_port();
  dravelin::test::write_bytes(file("iec101.cfg"), Iec101Cfg(ua_port));
  dravelin::test::write_bytes(file("iec101kp.cfg"), Iec101KpCfg(line_->tcp_port()));
  dravelin::test::write_bytes(file("cnf.ini"), CnfIni(web_port));

  window_ = std::make_unique<MainWindow>();
  answers_.attach(*window_);
  window_->FormCreate();
  window_->show();
  ASSERT_EQ(window_->list()->count(), 2);
  EXPECT_EQ(window_->list()->item(0)->text(), "КП1");

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Each round leaves KP1's measured value 10 higher.
    const double u1 = 2.5 + 10 * round;
    const QString u1_text = QString::number(u1);
    QTest::mouseClick(window_->start_button(), Qt::LeftButton);
    ASSERT_TRUE(window_->polling_on());
    EXPECT_EQ(window_->start_button()->text(), "Остановить опрос");
    EXPECT_FALSE(window_->add_button()->isEnabled());
    EXPECT_FALSE(window_->delete_button()->isEnabled());
    EXPECT_FALSE(window_->action("N_download")->isEnabled());
    EXPECT_TRUE(answers_.messages.contains(
        "Желательно полностью перезапустить программу, чтобы изменения вступили в силу!"));
    EXPECT_EQ(window_->selected_device(), 1);

    // The grids of the first station fill from its polling thread.
    EXPECT_TRUE(dravelin::test::wait_events(
        [&] { return Ts(3, 1) == "Есть" && Ti(3, 1) == u1_text && Ts(3, 2) == "1"; }, 30000))
        << Ts(3, 1).toStdString() << " " << Ti(3, 1).toStdString();
    EXPECT_EQ(Ts(1, 1), "Связь с устройством");
    EXPECT_EQ(Ts(1, 2), "Выключатель1");
    EXPECT_EQ(Ts(2, 2), "1,1");
    EXPECT_EQ(Ts(4, 2), "0");
    EXPECT_EQ(Ti(1, 1), "U1");
    EXPECT_EQ(Ti(5, 1), u1_text);
    // An interrogation answer carries no time tag: it shows the time it was received.
    EXPECT_FALSE(Ti(6, 1).isEmpty());

    // The web pages of the shared server; configuration files are not handed out.
    orv::test::HttpAnswer page;
    EXPECT_TRUE(dravelin::test::wait_events(
        [&] {
          page = orv::test::http(web_port, "/titek.php");
          return page.body.find(u1_text.toStdString()) != std::string::npos;
        },
        20000));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(orv::test::http(web_port, "/iec101.cfg").status, 404);
    EXPECT_EQ(orv::test::http(web_port, "/cnf.ini", nullptr, "x:anything").status, 404);

    // A real OPC UA client: KP1's indication is row 2, its value row 3, KP2's value row 7.
    ASSERT_TRUE(
        dravelin::test::wait_events([&] { return orv::test::port_accepts(ua_port); }, 30000));
    client_ = std::make_unique<orv::test::UaClient>(ORV_UA_CLIENT_DIR, ua_port);
    ASSERT_TRUE(client_->call(R"({"op":"connect","mode":"None"})")["ok"].is_true());
    for (const auto& [node, value] : std::vector<std::pair<int, double>>{{3, u1}, {7, 23.25}}) {
      orv::test::Json v;
      dravelin::test::wait_events(
          [&] {
            v = client_->call(R"({"op":"read","nodes":["ns=1;i=)" + std::to_string(node) +
                              "\"]}")["values"][0];
            return v["value"].number == value;
          },
          20000);
      EXPECT_EQ(v["value"].number, value) << node;
    }
    // A write becomes select, then execute, at the station; the window keeps running meanwhile.
    line_->clear_logs();
    const orv::test::Json w =
        client_->call(R"({"op":"write","node":"ns=1;i=2","dataType":"Boolean","value":true})");
    EXPECT_EQ(w["status"].str(), "Good");
    EXPECT_TRUE(dravelin::test::wait_events([&] { return line_->commands().size() >= 2; }, 20000));
    const auto cmds = line_->commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].link_address, 1);
    EXPECT_EQ(cmds[0].ioa, 501u);
    EXPECT_TRUE(cmds[0].select);
    EXPECT_FALSE(cmds[1].select);
    if (round == 1) {
      // Without a link ("Нет") a write is answered Bad and never sent, not even once the link
      // is back.
      line_->set_silent(true);
      EXPECT_TRUE(dravelin::test::wait_events([&] { return Ts(3, 1) == "Нет"; }, 60000));
      line_->clear_logs();
      const orv::test::Json refused =
          client_->call(R"({"op":"write","node":"ns=1;i=2","dataType":"Boolean","value":false})");
      EXPECT_EQ(refused["status"].str(), "BadNoCommunication");
      line_->set_silent(false);
      EXPECT_TRUE(dravelin::test::wait_events([&] { return Ts(3, 1) == "Есть"; }, 60000));
      const size_t frames = line_->frames().size();
      EXPECT_TRUE(
          dravelin::test::wait_events([&] { return line_->frames().size() > frames + 40; }, 30000));
      EXPECT_EQ(orv::test::command_frames_seen(*line_), 0u);
      EXPECT_TRUE(line_->commands().empty());
    }
    client_.reset();

    // A spontaneous change with its time tag: value and station time in the grid.
    ASSERT_TRUE(line_->set_point(1, 201, u1 + 10));
    EXPECT_TRUE(dravelin::test::wait_events(
        [&] { return Ti(3, 1) == QString::number(u1 + 10) && Ti(6, 1).size() == 23; }, 30000))
        << Ti(3, 1).toStdString() << " " << Ti(6, 1).toStdString();
    if (round == 1) {
      window_->resize(1280, 720);
      dravelin::test::save_picture(*window_, "main_window_values.png");
    }

    QTest::mouseClick(window_->start_button(), Qt::LeftButton);
    EXPECT_FALSE(window_->polling_on());
    EXPECT_EQ(window_->start_button()->text(), "Начать опрос");
    EXPECT_TRUE(window_->add_button()->isEnabled());
    EXPECT_TRUE(window_->action("N_download")->isEnabled());
    EXPECT_EQ(Thread_Count.load(), 0);
    EXPECT_EQ(Opros_Thread(1), nullptr);
    EXPECT_FALSE(OPC_UA_Thread_Active());
    EXPECT_FALSE(orv::test::port_accepts(web_port));
    EXPECT_EQ(Ts(3, 1), "") << "the grids are laid out afresh";
  }
}

// A station added in the window, with its signals, is polled by the service from the files
// the window saved.
TEST_F(WindowGateway, StationAddedInTheWindowRunsInTheService) {
  const int web_port = orv::test::held_port();
  window_ = std::make_unique<MainWindow>();
  answers_.attach(*window_);
  window_->FormCreate();
  answers_.dialog_step = [&](dravelin::StationDialog& d) {
    dravelin::StationForm f = d.form();
    f.name = "Подстанция";
    f.comport = "127.0.0.1";
    f.use_tcp = true;
    f.tcp_port = line_->tcp_port();
    f.link_address = 2;
    f.sz_obj_index = 1;
    f.link_timeout = 200;
    f.use_web = true;
    f.port_web = web_port;
    f.ts[1] = {"", "Выкл", "2", "1", "", "", "", ""};
    f.ti[1] = {"", "Напряжение", "2", "201", "", "", "", "", ""};
    d.set_form(f);
    d.ok_clicked();
  };
  QTest::mouseClick(window_->add_button(), Qt::LeftButton);
  ASSERT_EQ(Station_Count.load(), 1);
  window_.reset();

  orv::daemon_test::DaemonRun run(ORVASTEL_BINARY, file("Orvastel"));
  orv::test::HttpAnswer page;
  const bool polled = dravelin::test::wait_events(
      [&] {
        page = orv::test::http(web_port, "/titek.php");
        return page.body.find("23.25") != std::string::npos;
      },
      30000);
  run.kill_all();
  EXPECT_TRUE(polled) << page.status << " " << page.body.size();
  EXPECT_NE(page.body.find(W("Напряжение")), std::string::npos);
}

// A standby that takes over shows the times of its own values, not the main's last ones.
TEST_F(WindowGateway, TimeColumnFollowsTheValueShownAcrossATakeOver) {
  dravelin::test::write_bytes(file("iec101.cfg"), Iec101Cfg(0));
  dravelin::test::write_bytes(file("iec101kp.cfg"), Iec101KpCfg(line_->tcp_port()));
  // The lines pause in steps of 5 s while the main delivers.
  dravelin::test::write_bytes(file("reserv.ini"), "[reserv]\nTimeout_reaktivacii=5\n");
  window_ = std::make_unique<MainWindow>();
  answers_.attach(*window_);
  window_->FormCreate();
  QTest::mouseClick(window_->start_button(), Qt::LeftButton);
  ASSERT_TRUE(window_->polling_on());
  ASSERT_TRUE(dravelin::test::wait_events([&] { return Ts(3, 2) == "1"; }, 30000));
  // The indication carries no time tag: it shows the time it was received.
  ASSERT_FALSE(Ts(5, 2).isEmpty());

  // The main delivers: its value and time for the indication.
  dravelin::ReservState& r = window_->reserv;
  r.Use_Reserv = true;
  r.Role_reserv = 1;
  r.Main_Server_Works = true;
  int32_t row = 0;
  {
    std::lock_guard lock(Station_Table_Lock);
    row = Station_Table[1].Nom_OPC_TS;
  }
  std::string name;
  {
    std::lock_guard lock(Tag_Table_Lock);
    name = Tag_Table[static_cast<size_t>(row)].Name;
  }
  window_->reserv_link().Data_From_main_server(
      {row, 0, 192, orv::EncodeDateTime(2025, 3, 5, 14, 7, 31, 250), name}, true);
  EXPECT_TRUE(dravelin::test::wait_events(
      [&] { return Ts(3, 2) == "0" && Ts(5, 2) == "05.03.2025 14:07:31.250"; }, 30000))
      << Ts(3, 2).toStdString() << " " << Ts(5, 2).toStdString();
  // The lines have handed the stations over.
  ASSERT_TRUE(dravelin::test::wait_events([&] { return Opros_Thread(1)->StationAlarm(1); }, 30000));

  // Take-over: its own value with its own reception time, never the main's time; until the
  // station answers again, the link row says "Нет" and the value's cells are empty.
  const uint64_t frames = line_->stats().frames_received;
  window_->reserv_link().set_main_works(false);
  window_->OutStingGrigTsTit(true);  // the grids show this side from here on
  bool early = false;
  EXPECT_TRUE(dravelin::test::wait_events(
      [&] {
        const bool shown = Ts(3, 1) == "Есть" || Ts(3, 2) != "" || Ts(5, 2) != "";
        if (shown && line_->stats().frames_received == frames) early = true;
        return Ts(3, 2) == "1" && !Ts(5, 2).isEmpty() && Ts(5, 2) != "05.03.2025 14:07:31.250";
      },
      30000))
      << Ts(3, 2).toStdString() << " " << Ts(5, 2).toStdString();
  EXPECT_FALSE(early) << "the own side shown before its line sent a frame";
  QTest::mouseClick(window_->start_button(), Qt::LeftButton);
}

}  // namespace
