// A configuration that does not load is reported with the file, line and reason, and no save
// of the window replaces it unless the user says so; cnf.ini keeps what the dialog does not
// edit.

#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <QtTest/QTest>
#include <filesystem>
#include <memory>
#include <string>

#include "program_folder.h"
#include "service/daemon_process.h"
#include "window_support.h"

namespace {

using dravelin::MainWindow;
using dravelin::StationDialog;
using dravelin::test::read_bytes;
using dravelin::test::write_bytes;
namespace dt = orv::daemon_test;

const std::string kCnf = dt::cnf_ini(true, 8123, "secret");

class ConfigLoad : public dravelin::test::ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    // Two stations; the second one's indication has "2x" for its address.
    std::vector<dt::TcpStation> st(2);
    st[0].name = "A";
    st[0].signal_lines = {"TS,1001,1,,\"S1\",8272,1,1,1,0,0,0",
                          "TIT,1001,1,,\"U1\",8280,1,201,0,0,0,0,0,0,0,0"};
    st[1].name = "B";
    st[1].signal_lines = {"TS,1002,2,,\"S2\",8272,2,2x,1,0,0,0"};
    write_bytes(file("iec101.cfg"), dt::iec101_cfg(st, false, 4840));
    write_bytes(file("iec101kp.cfg"), dt::iec101kp_cfg(st));
    write_bytes(file("cnf.ini"), kCnf);
  }
  void TearDown() override {
    window_.reset();
    ProgramFolder::TearDown();
  }
  void Open() {
    window_ = std::make_unique<MainWindow>();
    answers_.attach(*window_);
    window_->FormCreate();
    // OK without any edit.
    answers_.dialog_step = [](StationDialog& d) { d.ok_clicked(); };
  }
  std::string Files() {
    return read_bytes(file("iec101.cfg")) + "|" + read_bytes(file("iec101kp.cfg")) + "|" +
           read_bytes(file("cnf.ini"));
  }

  std::unique_ptr<MainWindow> window_;
  dravelin::test::WindowAnswers answers_;
};

TEST_F(ConfigLoad, BadNumberIsReportedAndNothingIsReplacedWithoutConsent) {
  const std::string before = Files();
  Open();
  ASSERT_EQ(answers_.messages.size(), 1);
  // "iec101.cfg:<line>: ..." as the service's check words it.
  EXPECT_TRUE(answers_.messages[0].contains("iec101.cfg:")) << answers_.messages[0].toStdString();
  EXPECT_TRUE(answers_.messages[0].contains("2x")) << answers_.messages[0].toStdString();
  EXPECT_EQ(window_->list()->item(0)->text(), "A") << "what was read before the error";

  // Change, add, delete, copy, OPC UA and the password: each asks, and "no" leaves the files.
  window_->list()->setCurrentRow(0);
  answers_.overwrite = false;
  window_->prompts.ask_password = [] { return std::optional<QString>("new"); };
  QTest::mouseClick(window_->change_button(), Qt::LeftButton);
  QTest::mouseClick(window_->add_button(), Qt::LeftButton);
  QTest::mouseClick(window_->delete_button(), Qt::LeftButton);
  window_->copy_clicked();
  window_->opc_ua_clicked();
  EXPECT_EQ(answers_.messages.size(), 6);
  window_->password_clicked();
  EXPECT_EQ(answers_.messages.size(), 6) << "cnf.ini loaded: no question";
  EXPECT_EQ(Files(), before.substr(0, before.rfind('|')) + "|" + read_bytes(file("cnf.ini")));

  // A "yes" replaces them; cnf.ini keeps the web server settings it was read with.
  answers_.overwrite = true;
  window_->list()->setCurrentRow(0);
  QTest::mouseClick(window_->change_button(), Qt::LeftButton);
  EXPECT_EQ(answers_.messages.size(), 7);
  EXPECT_NE(read_bytes(file("iec101.cfg")), before.substr(0, before.find('|')));
  const std::string cnf = read_bytes(file("cnf.ini"));
  EXPECT_NE(cnf.find("UseWebServer=1"), std::string::npos) << cnf;
  EXPECT_NE(cnf.find("Port_WebServ=8123"), std::string::npos) << cnf;
  // Asked once: the files now hold what is shown.
  QTest::mouseClick(window_->change_button(), Qt::LeftButton);
  EXPECT_EQ(answers_.messages.size(), 7);
}

TEST_F(ConfigLoad, UnreadableStationFileKeepsTheSettingsAndTheFiles) {
  std::filesystem::remove(file("iec101.cfg"));
  std::filesystem::create_directory(file("iec101.cfg"));  // exists, cannot be read as a file
  const std::string kp = read_bytes(file("iec101kp.cfg"));
  Open();
  ASSERT_EQ(answers_.messages.size(), 1);
  EXPECT_TRUE(answers_.messages[0].contains("iec101.cfg")) << answers_.messages[0].toStdString();
  QTest::mouseClick(window_->add_button(), Qt::LeftButton);
  EXPECT_EQ(answers_.messages.size(), 2);
  EXPECT_EQ(read_bytes(file("iec101kp.cfg")), kp);
  EXPECT_EQ(read_bytes(file("cnf.ini")), kCnf);
  EXPECT_TRUE(UseWebServer.load());
  EXPECT_EQ(Port_WebServ.load(), 8123);
}

TEST_F(ConfigLoad, ShippedSamplesLoadWithoutAReport) {
  for (const char* name : {"iec101.cfg", "iec101kp.cfg", "cnf.ini"})
    write_bytes(file(name), read_bytes(std::string(ORV_SOURCE_DIR) + "/config/samples/" + name));
  Open();
  EXPECT_TRUE(answers_.messages.isEmpty()) << answers_.messages.join("\n").toStdString();
  EXPECT_TRUE(window_->load_problems().empty());
}

}  // namespace
