// The main side of the redundancy link on loopback sockets, the standby's received values, and
// the settings and state windows from the menu.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <string>
#include <vector>

#include "configurator/reserv/main_side.h"
#include "configurator/reserv/reserv_dialog.h"
#include "configurator/reserv/reserv_link.h"
#include "engine/Arrays_and_varibles.h"
#include "platform/date_time.h"
#include "program_folder.h"
#include "support/test_ports.h"
#include "tests/opcua/fexlor4_harness.h"
#include "window_support.h"

namespace {

using dravelin::ReservMain;
using dravelin::test::wait_events;

constexpr double kSecond = 1.0 / 86400.0;

struct Peer {
  explicit Peer(int port, const char* from = "127.0.0.1") {
    s.bind(QHostAddress(from));
    s.connectToHost("127.0.0.1", static_cast<quint16>(port));
  }
  void line(const std::string& text) { s.write(QByteArray::fromStdString(text)); }
  // Everything received until `pred` holds on it, or 30 s.
  std::string received_until(const std::function<bool(const std::string&)>& pred) {
    wait_events(
        [&] {
          got += s.readAll().toStdString();
          return pred(got);
        },
        30000);
    return got;
  }
  QTcpSocket s;
  std::string got;
};

class ReservMainSide : public dravelin::test::ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    for (int r = 1; r <= 3; ++r) {
      Tag_Table[r].Name = "K.S" + std::to_string(r);
      Tag_Table[r].in_work = r != 2;
      Tag_Table[r].Quality = 192;
      TagValue[r] = r * 1.5;
      Tag_Table[r].Stamp_DateTime = orv::EncodeDateTime(2025, 3, 5, 14, 7, 31, 0);
    }
    main_.tag_count = 4;
    main_.standby_address = "127.0.0.1";
    main_.now = [this] { return now_; };
    main_.execute = [this](int32_t row, bool on) { commands_.push_back({row, on}); };
    ASSERT_TRUE(main_.listen(0));
    // The first send step's dump goes to nobody.
    main_.send("");
  }
  size_t connections() { return static_cast<size_t>(main_.connections().size()); }
  bool connected(size_t n) {
    return wait_events([&] { return connections() == n; }, 30000);
  }

  double now_ = 46000.0;
  ReservMain main_;
  std::vector<std::pair<int, bool>> commands_;
};

TEST_F(ReservMainSide, DumpOnRequestAnswersAndCommandsByAddress) {
  Peer standby(main_.port());
  Peer other(main_.port(), "127.0.0.2");
  ASSERT_TRUE(connected(2));

  const std::string dump =
      "1,1.5,192,05.03.2025 14:07:31,K.S1\r\n3,4.5,192,05.03.2025 14:07:31,K.S3\r\n";
  // "c" when no dump is due: "c->" to every connection.
  standby.line("c\r\n");
  EXPECT_EQ(standby.received_until([](auto& g) { return g.size() >= 5; }), "c->\r\n");
  EXPECT_EQ(other.received_until([](auto& g) { return g.size() >= 5; }), "c->\r\n");
  // "r" (split across writes): the next send step dumps instead of the pending lines.
  standby.line("r");
  wait_events([] { return false; }, 100);
  standby.line("\r\n");
  ASSERT_TRUE(wait_events([&] { return main_.dump_requested(); }, 30000));
  main_.send("9,1,192,x,pending\r\n");
  EXPECT_EQ(standby.received_until([&](auto& g) { return g.size() >= 5 + dump.size(); }),
            "c->\r\n" + dump);
  // Without a dump due the pending lines go.
  main_.send("9,1,192,x,pending\r\n");
  EXPECT_EQ(other.received_until([&](auto& g) { return g.find("pending") != std::string::npos; }),
            "c->\r\n" + dump + "9,1,192,x,pending\r\n");
  // "c" when a dump is due (more than 50 s): the dump instead of "c->".
  now_ += 51 * kSecond;
  other.got.clear();
  other.line("c\r\n");
  EXPECT_EQ(other.received_until([&](auto& g) { return g.size() >= dump.size(); }), dump);

  // Commands: only from the standby's address, rows 1..tag_count - 1, lines of one write each
  // handled.
  other.line("t?1,1\r\n");
  standby.line("t?3,0\r\nt?4,1\r\nt?0,1\r\nt?99999,1\r\nt?1");
  standby.line(",1\r\n");
  ASSERT_TRUE(wait_events([&] { return commands_.size() >= 2; }, 30000));
  wait_events([] { return false; }, 200);
  EXPECT_EQ(commands_, (std::vector<std::pair<int, bool>>{{3, false}, {1, true}}));
  EXPECT_GT(main_.last_receive(), 0.0);
}

TEST_F(ReservMainSide, PeersThatNeverReadOrNeverEndALineAreDropped) {
  Peer endless(main_.port());
  Peer deaf(main_.port());
  deaf.s.setReadBufferSize(1024);  // Qt stops taking bytes from the kernel
  ASSERT_TRUE(connected(2));
  endless.line(std::string(64 * 1024, 'x'));
  ASSERT_TRUE(connected(1));
  // The deaf peer reads nothing: once more than 4 MiB wait to be sent, it is closed.
  const std::string big(1024 * 1024, 'v');
  wait_events(
      [&] {
        main_.send(big);
        return connections() == 0;
      },
      30000);
  EXPECT_EQ(connections(), 0u);
}

class ReservWindow : public dravelin::test::ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    window_ = std::make_unique<dravelin::MainWindow>();
    answers_.attach(*window_);
    window_->FormCreate();
  }
  void TearDown() override {
    window_.reset();
    ProgramFolder::TearDown();
  }
  std::unique_ptr<dravelin::MainWindow> window_;
  dravelin::test::WindowAnswers answers_;
};

TEST_F(ReservWindow, SettingsDialogWritesTheFileAndTheStateWindowShowsTheMain) {
  window_->Show_Reserv_State();
  EXPECT_EQ(answers_.messages.value(0), "Нет резервирования");

  const int port = orv::test::held_port();
  window_->prompts.run_dialog = [port](QDialog& d) {
    auto& r = dynamic_cast<dravelin::ReservDialog&>(d);
    EXPECT_EQ(r.port_box()->value(), 4000);
    EXPECT_EQ(r.standby_address()->text(), "192.168.42.5");
    EXPECT_EQ(r.role_box()->currentText(), "Основной сервер");
    r.use_box()->setChecked(true);
    r.standby_address()->setText("127.0.0.1");
    r.port_box()->setValue(port);
    dravelin::test::save_picture(r, "reserv_dialog.png");
    return true;
  };
  window_->Show_Reserv_Settings();
  const std::string ini = dravelin::test::read_bytes(file("reserv.ini"));
  EXPECT_NE(ini.find("Use_Reserv=1\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("IP_Port_Osn_komp=" + std::to_string(port) + "\n"), std::string::npos);

  // The link starts with polling (no stations here) and stays when polling stops.
  window_->Button1Click();
  window_->Button1Click();
  ASSERT_FALSE(window_->polling_on());
  Peer a(port);
  Peer b(port);
  ASSERT_TRUE(wait_events(
      [&] { return window_->reserv_link().main_side().connections().size() == 2; }, 30000));
  a.line("c\r\n");
  EXPECT_TRUE(a.received_until([](auto& g) { return g.size() >= 5; }).size() >= 5);
  window_->prompts.run_dialog = [&](QDialog& d) {
    auto& w = dynamic_cast<dravelin::ReservStateWindow&>(d);
    EXPECT_EQ(w.role_label()->text(), "Основной");
    EXPECT_EQ(w.other_label()->text(), "Работает");
    const QStringList lines = w.memo()->toPlainText().split("\n");
    EXPECT_EQ(lines.size(), 2);
    for (const QString& l : lines) EXPECT_TRUE(l.startsWith("127.0.0.1:")) << l.toStdString();
    EXPECT_TRUE(lines.contains("127.0.0.1:" + QString::number(a.s.localPort())));
    dravelin::test::save_picture(w, "reserv_state.png");
    return true;
  };
  window_->Show_Reserv_State();
}

}  // namespace

namespace {

class StandbyValues : public dravelin::test::ProgramFolder {};

// Only a line whose row and name match the standby's own numbering changes its table; every
// line marks the main as working.
TEST_F(StandbyValues, OnlyMatchingRowsChange) {
  dravelin::ReservState state;
  dravelin::ReservLink link(state);
  Tag_Table[3].Name = "K.U1";
  TagValue[3] = 1.0;
  Tag_Table[3].Quality = 5;
  const double t = orv::EncodeDateTime(2025, 3, 5, 14, 7, 31, 250);
  struct Case {
    const char* what;
    int row;
    const char* name;
    bool applied;
  } cases[] = {
      {"other name", 3, "K.U2", false}, {"empty name", 1, "", false},
      {"row 0", 0, "K.U1", false},      {"row 20001", 20001, "K.U1", false},
      {"match", 3, "K.U1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state.Main_Server_Works = false;
    link.Data_From_main_server({c.row, 12.7, 192, t, c.name}, true);
    EXPECT_TRUE(state.Main_Server_Works);
    EXPECT_EQ(TagValue[3], c.applied ? 12.7 : 1.0);
    EXPECT_EQ(Tag_Table[3].Quality, c.applied ? 192 : 5);
    EXPECT_EQ(Tag_Table[3].Stamp_DateTime, c.applied ? t : 0.0);
  }
}

// The standby client over a real socket to a stand-in main: it asks for a dump at once and
// takes the value lines it gets. A connect timeout of 0 in the file means no limit of its own,
// not "never connect".
TEST_F(StandbyValues, ClientAsksForADumpAndMirrorsTheMain) {
  QTcpServer main_server;
  ASSERT_TRUE(main_server.listen(QHostAddress::LocalHost, 0));
  for (const char* reakt : {"30", "0"}) {
    SCOPED_TRACE(reakt);
    dravelin::test::write_bytes(
        file("reserv.ini"),
        "[reserv]\nUse_Reserv=1\nRole_reserv=1\nIP_adr_Osn_komp=127.0.0.1\nIP_Port_Osn_komp=" +
            std::to_string(main_server.serverPort()) +
            "\nTimeout_razriv_svyazi=30\nTimeout_reaktivacii=" + reakt + "\n");
    Tag_Table[3].Name = "K.U1";
    TagValue[3] = 0.0;
    dravelin::ReservState state;
    dravelin::ReservLink link(state);
    link.Start_Reserv();
    ASSERT_TRUE(wait_events([&] { return main_server.hasPendingConnections(); }, 20000));
    std::unique_ptr<QTcpSocket> standby(main_server.nextPendingConnection());
    std::string got;
    ASSERT_TRUE(wait_events(
        [&] {
          got += standby->readAll().toStdString();
          return got.find("\n") != std::string::npos;
        },
        20000));
    EXPECT_EQ(got.substr(0, 3), "r\r\n");
    standby->write("3,12.7,192,05.03.2025 14:07:31,K.U1\r\n");
    EXPECT_TRUE(wait_events([&] { return state.Main_Server_Works && TagValue[3] == 12.7; }, 20000));
  }
}

}  // namespace
