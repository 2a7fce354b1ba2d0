// The OPC UA settings dialog (the default port, refusals, the saved file, and a running
// gateway serving with the new settings), the About box and the transfer dialog, with
// pictures of each.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <filesystem>
#include <memory>
#include <string>

#include "configurator/dialogs/about_box.h"
#include "configurator/dialogs/opcua_dialog.h"
#include "configurator/transfer/upload_dialog.h"
#include "platform/cp1251.h"
#include "program_folder.h"
#include "tests/opcua/fexlor4_harness.h"
#include "window_support.h"

namespace {

using dravelin::MainWindow;
using dravelin::OpcUaDialog;
using dravelin::OpcUaForm;
using dravelin::test::read_bytes;
using dravelin::test::write_bytes;

// Builds a one-station iec101.cfg with OPC UA off and `ua_port` on the OPC_UA_Port line; the tests
// look for that line again after the dialog has saved the file.
std::string Config(int ua_port) {
  return ";kol,1\nKP,1,1,KP1,127.0.0.1\nPER,0\nTIM,0\nPOPR,0\nOPC_UA_use,0\n"
         "OPC_UA_writable,0\nOPC_UA_by_pwd,0\nOPC_UA_Control_podkl,0\nOPC_UA_Port," +
         std::to_string(ua_port) + "\nTIT,1001,1,,\"TI1\",8280,1,201,0,0,0,0,0,0,0,0\n";
}

// Each test gets a fresh folder whose cnf.ini keeps the web server off; the window is made only by
// Open, after the test has written its own iec101.cfg.
class Dialogs : public dravelin::test::ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    write_bytes(file("cnf.ini"), "[UseWebServer]\nUseWebServer=0\n");
  }
  void TearDown() override {
    // The UA client goes before the window, and both before the folder is removed, so nothing
    // still uses the folder's files or the gateway the window started.
    client_.reset();
    window_.reset();
    ProgramFolder::TearDown();
  }
  void Open() {
    window_ = std::make_unique<MainWindow>();
    // The answers are attached before FormCreate, so prompts raised during start-up already reach
    // the scripted answers.
    answers_.attach(*window_);
    window_->FormCreate();
  }
  // The OPC UA entry with the dialog changed by `step`; returns what the dialog showed.
  OpcUaForm RunOpcUa(const std::function<bool(OpcUaDialog&)>& step) {
    OpcUaForm shown;
    // The hook captures `shown` by reference and records the form as the dialog opened it, before
    // `step` edits it; the value `step` returns stands for OK (true) or Cancel (false).
    window_->prompts.run_dialog = [&](QDialog& d) {
      auto& ua = dynamic_cast<OpcUaDialog&>(d);
      shown = ua.form();
      return step(ua);
    };
    window_->opc_ua_clicked();
    return shown;
  }

  std::unique_ptr<MainWindow> window_;
  dravelin::test::WindowAnswers answers_;
  std::unique_ptr<orv::test::UaClient> client_;
};

// Port 0 in the file makes the dialog show 16101. Even after Cancel the file holds that port, and
// it is left readable and writable by its owner only.
TEST_F(Dialogs, OpcUaPortZeroShows16101AndCancelStillSavesIt) {
  write_bytes(file("iec101.cfg"), Config(0));
  Open();
  const OpcUaForm shown = RunOpcUa([](OpcUaDialog& d) {
    dravelin::test::save_picture(d, "opc_ua_dialog.png");
    EXPECT_EQ(d.password_field()->echoMode(), QLineEdit::Password);
    return false;
  });
  EXPECT_EQ(shown.port, 16101);
  const std::string saved = read_bytes(file("iec101.cfg"));
  EXPECT_NE(saved.find("OPC_UA_Port,16101\n"), std::string::npos) << saved;
  struct stat st {};
  ASSERT_EQ(::stat(file("iec101.cfg").c_str(), &st), 0);
  // The mask 0777 drops the file-type bits of st_mode, so only the permission bits are compared
  // with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Dialogs, OpcUaRefusesCredentialsTheFilesWouldCut) {
  write_bytes(file("iec101.cfg"), Config(4840));
  Open();
  struct Case {
    const char* what;
    std::string user, password;
    int port;
    bool refused;
  } cases[] = {
      {"plain", "operator", "Пароль1", 4841, false},
      {"comma", "op,1", "x", 4841, true},
      {"leading blank", "op", " x", 4841, true},
      {"trailing blank", "op ", "x", 4841, true},
      {"99 bytes", std::string(99, 'u'), std::string(99, 'p'), 4841, false},
      {"100 bytes", "op", std::string(100, 'p'), 4841, true},
      {"100-byte user name", std::string(100, 'u'), "x", 4841, true},
      // Counted in the file's Windows-1251 bytes, not in UTF-8.
      {"99 Cyrillic letters", "op",
       [] {
         // 99 letters take 198 bytes in UTF-8 but 99 in Windows-1251, so this case is accepted
         // only if the 100-byte limit is measured in the file's encoding.
         std::string s;
         for (int i = 0; i < 99; ++i) s += "я";
         return s;
       }(),
       4841, false},
      {"outside Windows-1251", "оператор", "密码", 4841, true},
  };
  // Each case runs OK on a fresh dialog with OPC UA and password login on. A refused case must
  // leave the result Rejected and set a message, and an accepted one must leave no message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpcUaDialog d;
    QString message;
    d.message = [&](const QString& m) { message = m; };
    OpcUaForm f;
    f.use = true;
    f.by_pwd = true;
    f.username = c.user;
    f.password = c.password;
    f.port = c.port;
    d.set_form(f);
    // The result is set to Rejected first, so Accepted afterwards can only come from ok_clicked.
    d.setResult(QDialog::Rejected);
    d.ok_clicked();
    EXPECT_EQ(d.result() == QDialog::Accepted, !c.refused) << message.toStdString();
    EXPECT_EQ(message.isEmpty(), !c.refused);
  }
}

// The settings saved by the dialog are those a started gateway serves with.
TEST_F(Dialogs, OpcUaSettingsAreServedAfterTheNextStart) {
  namespace fs = std::filesystem;
  const std::string lib = FEXLOR4_LIBRARY_PATH;
  // The OPC UA library is linked into the temporary program folder before polling starts; the port
  // from free_port is the one the dialog saves and the client later connects to.
  orv::test::link_opcua_library(lib, dir_.path());
  const int ua_port = orv::test::free_port();
  write_bytes(file("iec101.cfg"), Config(4840));
  Open();
  RunOpcUa([&](OpcUaDialog& d) {
    OpcUaForm f = d.form();
    f.use = true;
    f.by_pwd = true;
    f.username = "operator";
    f.password = "Пароль1";
    f.port = ua_port;
    d.set_form(f);
    d.ok_clicked();
    return d.result() == QDialog::Accepted;
  });
  const std::string saved = read_bytes(file("iec101.cfg"));
  EXPECT_NE(saved.find("OPC_UA_use,1\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find(orv::W("OPC_UA_password,Пароль1\n")), std::string::npos) << saved;

  // Starting polling makes the gateway read the saved file; the wait allows up to 30 s for the UA
  // port to accept connections.
  window_->Button1Click();
  ASSERT_TRUE(window_->polling_on());
  ASSERT_TRUE(dravelin::test::wait_events([&] { return orv::test::port_accepts(ua_port); }, 30000));
  client_ = std::make_unique<orv::test::UaClient>(ORV_UA_CLIENT_DIR, ua_port);
  // Over SignAndEncrypt a wrong password must be refused and the saved one accepted, which shows
  // the gateway serves the settings the dialog wrote.
  EXPECT_FALSE(
      client_
          ->call(R"({"op":"connect","mode":"SignAndEncrypt","user":"operator","password":"wrong"})")
              ["ok"]
          .is_true());
  EXPECT_TRUE(
      client_
          ->call(
              R"({"op":"connect","mode":"SignAndEncrypt","user":"operator","password":"Пароль1"})")
              ["ok"]
          .is_true());
  client_->call(R"({"op":"disconnect"})");
  window_->Button1Click();
}

TEST_F(Dialogs, AboutAndTransferDialogs) {
  write_bytes(file("iec101.cfg"), Config(4840));
  Open();
  // The About box must show its Russian texts; returning true closes it as if accepted.
  window_->prompts.run_dialog = [](QDialog& d) {
    auto& about = dynamic_cast<dravelin::AboutBox&>(d);
    EXPECT_EQ(about.label_about()->text(), "Конфигуратор для Linux");
    EXPECT_EQ(about.windowTitle(), "О программе");
    dravelin::test::save_picture(about, "about_box.png");
    return true;
  };
  window_->about_clicked();

  // First use: empty address, port 810; Cancel writes nothing.
  bool shown = false;
  window_->prompts.run_dialog = [&](QDialog& d) {
    auto& u = dynamic_cast<dravelin::UploadDialog&>(d);
    shown = true;
    EXPECT_EQ(u.windowTitle(), "Считать конфигурацию");
    EXPECT_EQ(u.address_field()->text(), "");
    EXPECT_EQ(u.port_field()->value(), 810);
    EXPECT_EQ(u.password_field()->echoMode(), QLineEdit::Password);
    u.address_field()->setText("192.168.1.10");
    dravelin::test::save_picture(u, "upload_dialog.png");
    return false;
  };
  // The file's bytes are taken before the cancelled transfer so that the check below can show
  // Cancel left them unchanged.
  const std::string before = read_bytes(file("iec101.cfg"));
  window_->remote_transfer(false);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(answers_.messages.isEmpty());
  EXPECT_EQ(read_bytes(file("iec101.cfg")), before);
  EXPECT_FALSE(std::filesystem::exists(file("conf_dev.ini")));
}

}  // namespace
