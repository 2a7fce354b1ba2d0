// The configuration transfer: the sequence with a scripted transport (short files, refused
// files, errors part-way), the Qt client against a raw socket (credentials in the first
// request, a server that never answers) and the whole read and write from the window against
// the real Orvastel binary on loopback.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configurator/transfer/http_transport.h"
#include "configurator/transfer/remote_transfer.h"
#include "configurator/transfer/upload_dialog.h"
#include "engine/Arrays_and_varibles.h"
#include "platform/cp1251.h"
#include "program_folder.h"
#include "service/Iec101_Cfg.h"
#include "service/daemon_process.h"
#include "support/page_client.h"
#include "support/test_ports.h"
#include "tests/opcua/fexlor4_harness.h"
#include "window_support.h"

namespace {

using dravelin::ConfDev;
using dravelin::HttpTransport;
using dravelin::TransferError;
using dravelin::test::read_bytes;
using dravelin::test::write_bytes;
using orv::W;
namespace dt = orv::daemon_test;
using namespace std::chrono_literals;

// One-station iec101.cfg with the station's name and an OPC UA password; the end-to-end tests
// compare whole files, so the same text built twice matches byte for byte.
std::string Config(const std::string& station, const std::string& password = "") {
  return ";kol,1\nKP,1,1," + station +
         ",127.0.0.1\nPER,0\nTIM,0\nPOPR,0\nOPC_UA_use,0\nOPC_UA_writable,0\nOPC_UA_by_pwd,0\n"
         "OPC_UA_Control_podkl,0\nOPC_UA_Port,4840\nOPC_UA_password," +
         password + "\nTIT,1001,1,,\"TI1\",8280,1,201,0,0,0,0,0,0,0,0\n";
}

// Answers from a table; records what was asked.
class ScriptedTransport : public HttpTransport {
 public:
  // Maps a file name to its body; get serves from it and post stores into it, so a written file
  // can be read back.
  std::map<std::string, std::string> files;
  std::string failing;                                // this name throws
  std::string refusal = "HTTP/1.1 401 Unauthorized";  // with this text
  // Passed with every refusal thrown for the failing name; a missing name's 404 does not pass it.
  bool answered = true;
  // Every request in order, the failing one included, as "GET name" or "POST name".
  std::vector<std::string> calls;

  std::string get(const std::string& name) override {
    calls.push_back("GET " + name);
    // The failing name is checked before the table, so it fails even when the table holds that
    // file.
    if (name == failing) throw TransferError(refusal, answered);
    auto it = files.find(name);
    if (it == files.end()) throw TransferError("HTTP/1.1 404 Not Found");
    return it->second;
  }
  void post(const std::string& name, const std::string& body) override {
    calls.push_back("POST " + name);
    if (name == failing) throw TransferError(refusal, answered);
    files[name] = body;
  }
};

class TransferSequence : public dravelin::test::ProgramFolder {
 protected:
  // dir() is the folder the transfer works in. WriteLocal lays down the three transferred files
  // for one station, and Local reads all of kTransferFiles so a test can compare the folder before
  // and after.
  std::string dir() const { return Program_Dir(); }
  void WriteLocal(const std::string& station) {
    write_bytes(file("iec101.cfg"), Config(station));
    write_bytes(file("iec101kp.cfg"), dt::iec101kp_cfg({{station, "127.0.0.1", 1, 1, {}}}));
    write_bytes(file("cnf.ini"), dt::cnf_ini(true, 8080, "old"));
  }
  std::map<std::string, std::string> Local() {
    std::map<std::string, std::string> m;
    for (const char* f : dravelin::kTransferFiles) m[f] = read_bytes(file(f));
    return m;
  }
};

// Each case starts from a loaded LOCAL station, reads from a scripted device and checks the start
// of the message, the station table, the three files and conf_dev.ini.
TEST_F(TransferSequence, ReadOutcomes) {
  const std::string remote_cfg = Config("REMOTE");
  const std::string remote_kp = dt::iec101kp_cfg({{"REMOTE", "127.0.0.1", 2, 1, {}}});
  const std::string remote_cnf = dt::cnf_ini(true, 81, "new");
  struct Case {
    const char* what;
    std::string cfg, kp, cnf, failing;
    std::string message;
    bool loaded;  // the remote station is in the table, its files local
    bool conf_dev_written;
  } cases[] = {
      {"all three", remote_cfg, remote_kp, remote_cnf, "", "Конфигурация считана успешно ", true,
       true},
      {"station file of 10 bytes", remote_cfg, "0123456789", remote_cnf, "",
       "Не найден файл на устройстве ", false, true},
      {"error on the last file", remote_cfg, remote_kp, remote_cnf, "cnf.ini",
       "Ошибка HTTP/1.1 401 Unauthorized", false, false},
      {"a file that does not read", "KP,1,1,X\nTS,abc\n", remote_kp, remote_cnf, "", "Ошибка ",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tables, Program_Path and conf_dev.ini are reset each round, so one case's outcome cannot
    // leak into the next.
    Reset_Global_Tables();
    Program_Path = file("Dravelin");
    std::remove(file("conf_dev.ini").c_str());
    WriteLocal("LOCAL");
    Read_Iec101_Cfg(file("iec101.cfg"), "");
    const auto before = Local();
    ScriptedTransport t;
    t.files = {{"iec101.cfg", c.cfg}, {"iec101kp.cfg", c.kp}, {"cnf.ini", c.cnf}};
    t.failing = c.failing;
    const std::string m = dravelin::remote_read(t, dir(), {"10.0.0.7", 8101, "admin"});
    // rfind with position 0 checks only that the message begins with the expected text, as some
    // messages carry more after it.
    EXPECT_EQ(m.rfind(c.message, 0), 0u) << m;
    // In every case the first request is the probe GET of test.cfg, although the table holds no
    // such file.
    EXPECT_EQ(t.calls.front(), "GET test.cfg");
    // Station_Count stays 1 whether the remote station replaced the local one or not.
    EXPECT_EQ(Station_Count.load(), 1);
    if (c.loaded) {
      EXPECT_EQ(Station_Table[1].NameKP, "REMOTE");
      EXPECT_EQ(read_bytes(file("iec101.cfg")), remote_cfg);
      EXPECT_EQ(read_bytes(file("iec101kp.cfg")), remote_kp);
      EXPECT_EQ(read_bytes(file("cnf.ini")), remote_cnf);
    } else {
      EXPECT_EQ(Station_Table[1].NameKP, "LOCAL");
      EXPECT_EQ(Local(), before);
    }
    const ConfDev cd = dravelin::read_conf_dev(dir());
    EXPECT_EQ(cd.ip, c.conf_dev_written ? "10.0.0.7" : "");
    // Without conf_dev.ini the read gives an empty address and login and port 810, the same
    // defaults the transfer dialog shows on first use.
    EXPECT_EQ(cd.port, c.conf_dev_written ? 8101 : 810);
    EXPECT_EQ(cd.login, c.conf_dev_written ? "admin" : "");
  }
}

// A five-byte station list, "short", is not taken in place of the local iec101.cfg, while the new
// iec101kp.cfg is written and its TCP port 4321 reaches Station_Table[1].
TEST_F(TransferSequence, ShortStationListKeepsTheOlderOneAndLoadsTheNewLinks) {
  WriteLocal("LOCAL");
  const std::string old_cfg = read_bytes(file("iec101.cfg"));
  ScriptedTransport t;
  const std::string kp = dt::iec101kp_cfg({{"LOCAL", "127.0.0.1", 4321, 1, {}}});
  t.files = {{"iec101.cfg", "short"}, {"iec101kp.cfg", kp}, {"cnf.ini", "x"}};
  EXPECT_EQ(dravelin::remote_read(t, dir(), {}), "Конфигурация считана успешно ");
  EXPECT_EQ(read_bytes(file("iec101.cfg")), old_cfg);
  EXPECT_EQ(read_bytes(file("iec101kp.cfg")), kp);
  EXPECT_EQ(Station_Table[1].PortTCP, 4321);
}

TEST_F(TransferSequence, WritePostsInOrderAndSendsNothingWithoutEveryFile) {
  WriteLocal("LOCAL");
  ScriptedTransport t;
  EXPECT_EQ(dravelin::remote_write(t, dir(), {"h", 1, ""}), "Конфигурация записана успешно ");
  // A write sends the probe first and then posts the three files in this order; the posted
  // iec101kp.cfg equals the local file.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"GET test.cfg", "POST iec101.cfg",
                                               "POST iec101kp.cfg", "POST cnf.ini"}));
  EXPECT_EQ(t.files["iec101kp.cfg"], read_bytes(file("iec101kp.cfg")));
  // conf_dev.ini records the address written to, "h".
  EXPECT_EQ(dravelin::read_conf_dev(dir()).ip, "h");

  // Any one of the three missing or unreadable: not even the probe goes out, and the message
  // names the file as it lies, in a folder with a Cyrillic name too.
  const std::string folder = file("Конфигуратор");
  for (const char* name : dravelin::kTransferFiles) {
    for (const bool missing : {true, false}) {
      SCOPED_TRACE(std::string(name) + (missing ? " missing" : " a folder"));
      std::filesystem::remove_all(folder);
      std::filesystem::create_directory(folder);
      Program_Path = folder + "/Dravelin";
      // Every file but `name` is copied; when `missing` is false a directory of that name stands
      // in its place, so the name exists but cannot be read as a file.
      for (const char* f : dravelin::kTransferFiles)
        if (std::string(f) != name) std::filesystem::copy_file(file(f), folder + "/" + f);
      if (!missing) std::filesystem::create_directory(folder + "/" + name);
      ScriptedTransport t2;
      EXPECT_EQ(dravelin::remote_write(t2, dir(), {"x", 2, ""}),
                std::string("Конфигурация не записана: ") +
                    (missing ? "нет файла " : "не удалось прочитать файл ") + folder + "/" + name +
                    ".\nНа устройство ничего не отправлено.");
      // The files are checked before anything is sent, so the transport sees no call at all.
      EXPECT_TRUE(t2.calls.empty());
      EXPECT_FALSE(std::filesystem::exists(folder + "/conf_dev.ini"));
    }
  }
}

// Station files the board's own reader would refuse are not sent either.
TEST_F(TransferSequence, WriteSendsNothingWhenTheBoardWouldRefuseAStationFile) {
  WriteLocal("LOCAL");
  // A two-line iec101kp.cfg that the device's reader would refuse is caught before the probe.
  write_bytes(file("iec101kp.cfg"), "2\n127.0.0.1\n");
  ScriptedTransport t;
  const std::string m = dravelin::remote_write(t, dir(), {"h", 1, ""});
  EXPECT_EQ(m.rfind("Конфигурация не записана: устройство не примет iec101", 0), 0u) << m;
  // file("iec101") is a prefix of the path of either iec101 file, so this finds the hint whichever
  // of them the message names.
  EXPECT_NE(m.find("\n– исправьте файл " + file("iec101")), std::string::npos) << m;
  EXPECT_TRUE(m.ends_with("\nНа устройство ничего не отправлено.")) << m;
  EXPECT_TRUE(t.calls.empty());
}

// A cnf.ini the board's upload rules refuse is not sent, nor is anything before it; the
// message names every setting to change in this program.
TEST_F(TransferSequence, WriteSendsNothingWhenTheBoardWouldRefuseTheSettings) {
  const std::string web =
      "\n– включите «Использовать WEB-сервер» (Устройство → Изменить параметры)";
  const std::string password =
      "\n– задайте пароль: Сервер → «Установить пароль для удаленной загрузки конфигурации»";
  const std::string nothing_sent = "\nНа устройство ничего не отправлено.";
  // Said in this program's terms: no "change that on the board" beside the hint to change it
  // here.
  const std::string web_off =
      "в cnf.ini не включен WEB-сервер, и после записи к устройству нельзя было бы обратиться по "
      "сети.";
  struct Case {
    const char* what;
    std::string cnf;
    std::string message;  // "" for a write that goes ahead
  } cases[] = {
      {"web server off, no password", dt::cnf_ini(false, 8080, ""),
       "Конфигурация не записана: устройство не примет cnf.ini.\nПричина: " + web_off +
           "\nЧтобы записать конфигурацию:" + web + ";" + password + "." + nothing_sent},
      {"no password", dt::cnf_ini(true, 8080, ""),
       "Конфигурация не записана: устройство не примет cnf.ini.\nПричина: в cnf.ini не задан "
       "пароль для удаленной загрузки, и устройство отказывало бы в каждом чтении и записи "
       "конфигурации.\nЧтобы записать конфигурацию:" +
           password + "." + nothing_sent},
      {"no web server key", "[pwd]\npwd=p\n",
       "Конфигурация не записана: устройство не примет cnf.ini.\nПричина: " + web_off +
           "\nЧтобы записать конфигурацию:" + web + "." + nothing_sent},
      {"no web server port", "[UseWebServer]\nUseWebServer=1\n[pwd]\npwd=p\n",
       "Конфигурация не записана: устройство не примет cnf.ini.\nПричина: в cnf.ini не задан порт "
       "WEB-сервера, и после записи устройство перешло бы на порт по умолчанию.\nЧтобы записать "
       "конфигурацию:\n– задайте «Порт WEB-сервера» (Устройство → Изменить параметры)." +
           nothing_sent},
      {"a rule of the start-up, web server off",
       "[UseWebServer]\nUseWebServer=0\n[Timeout_Merc230]\nTimeout_Merc230=x\n[pwd]\npwd=p\n",
       "Конфигурация не записана: устройство не примет cnf.ini.\nПричина: cnf.ini:4: bad number in "
       "field "
       "Timeout_Merc230: 'x'\nЧтобы записать конфигурацию:\n– исправьте файл " +
           file("cnf.ini") + ";" + web + "." + nothing_sent},
      {"a valid file", dt::cnf_ini(true, 8080, "new"), ""},
  };
  // WriteLocal rewrites all three files each round, and then cnf.ini is replaced by the case's
  // text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteLocal("LOCAL");
    write_bytes(file("cnf.ini"), c.cnf);
    ScriptedTransport t;
    const std::string m = dravelin::remote_write(t, dir(), {"h", 1, ""});
    if (c.message.empty()) {
      EXPECT_EQ(m, "Конфигурация записана успешно ");
      // A write that goes ahead makes four calls: the probe and three posts.
      EXPECT_EQ(t.calls.size(), 4u);
    } else {
      EXPECT_EQ(m, c.message);
      // The message must not fall back to English wording about changing things on the device.
      EXPECT_EQ(m.find("on the board"), std::string::npos) << m;
      EXPECT_TRUE(t.calls.empty()) << "not even the probe";
    }
  }
}

// A refusal that comes anyway (a rule only the board knows) names the files the board took
// before it: they run at its next start.
TEST_F(TransferSequence, WriteRefusedPartWayNamesTheFilesTaken) {
  struct Case {
    const char* failing;
    bool answered;
    std::string message;
  } cases[] = {
      {"cnf.ini", true,
       "Ошибка cnf.ini:3: refused\nУстройство уже приняло файлы iec101.cfg, iec101kp.cfg: они "
       "вступят в силу при следующем запуске устройства."},
      {"iec101kp.cfg", false,
       "Ошибка cnf.ini:3: refused\nУстройство уже приняло файл iec101.cfg: он вступит в силу при "
       "следующем запуске устройства."},
      {"iec101.cfg", true, "Ошибка cnf.ini:3: refused"},
      {"test.cfg", false, "Ошибка cnf.ini:3: refused"},
  };
  // The failing request decides which files the message lists: those posted before it. A failure
  // at cnf.ini lists two files, at iec101kp.cfg one, and at iec101.cfg or the probe none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    WriteLocal("LOCAL");
    ScriptedTransport t;
    t.failing = c.failing;
    t.answered = c.answered;
    t.refusal = "cnf.ini:3: refused";
    EXPECT_EQ(dravelin::remote_write(t, dir(), {"h", 1, ""}), c.message);
  }
}

// A loopback listener that records the first request and answers it with `answer`, or never
// answers when `answer` is empty.
class RawServer {
 public:
  // Binding to port 0 lets the system choose a free loopback port, read back with getsockname; the
  // serving thread starts only after port_ is set.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    // On Linux, shutdown on the listening socket makes the blocked accept fail, which ends Serve;
    // the thread is joined before the sockets it used are closed.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : clients_) ::close(c);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  // Serves one connection at a time: it reads until the blank line that ends the headers or until
  // the peer closes, records the text and sends the answer if there is one. Each connection stays
  // open in clients_ until destruction, so a silent server leaves the client waiting.
  void Serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      clients_.push_back(c);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(m_);
        requests_.push_back(req);
      }
      // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test process.
      if (!answer_.empty()) ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_ only; clients_ is used by the serving thread and, after the join, by the
  // destructor.
  std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<int> clients_;
};

TEST(TransferClient, CredentialsGoWithTheFirstRequestAnd401IsAnError) {
  RawServer server(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: "
      "0\r\nConnection: close\r\n\r\n");
  // A 401 must become the error "Неверный пароль" with answered set, and the one request must
  // already carry the Authorization header, with no second try after the challenge.
  dravelin::QtHttpTransport t("127.0.0.1", server.port(), "secret");
  try {
    t.get("iec101.cfg");
    ADD_FAILURE() << "no error";
  } catch (const TransferError& e) {
    EXPECT_STREQ(e.what(), "Неверный пароль");
    EXPECT_TRUE(e.answered);
  }
  const std::vector<std::string> r = server.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rfind("GET /iec101.cfg HTTP/1.1\r\n", 0), 0u) << r[0];
  EXPECT_NE(r[0].find("\r\nAuthorization: Basic OnNlY3JldA==\r\n"), std::string::npos) << r[0];
}

// The window's transfer dialog filled in with a loopback port and a password.
void FillTransferDialog(dravelin::MainWindow& w, int port, const std::string& password) {
  // Any dialog other than the transfer dialog is cancelled. The transfer dialog gets the loopback
  // address, `port` and `password` and is accepted; both are captured by value so the hook
  // outlives the caller's arguments.
  w.prompts.run_dialog = [port, password](QDialog& d) {
    auto* u = dynamic_cast<dravelin::UploadDialog*>(&d);
    if (u == nullptr) return false;
    u->address_field()->setText("127.0.0.1");
    u->port_field()->setValue(port);
    u->password_field()->setText(QString::fromStdString(password));
    return true;
  };
}

// The window's transfer against servers that do not serve: one time limit for the whole
// transfer, a cancel that ends it, and a message that names what happened.
class TransferFailure : public dravelin::test::ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    write_bytes(file("iec101.cfg"), Config("LOCAL"));
    window_.FormCreate();
    answers_.attach(window_);
  }
  // Nothing of the transfer reached the folder.
  void ExpectNothingWritten() {
    EXPECT_EQ(read_bytes(file("iec101.cfg")), Config("LOCAL"));
    EXPECT_FALSE(std::filesystem::exists(file("iec101kp.cfg")));
    EXPECT_FALSE(std::filesystem::exists(file("conf_dev.ini")));
  }

  dravelin::MainWindow window_;
  dravelin::test::WindowAnswers answers_;
};

TEST_F(TransferFailure, ServerThatNeverAnswersCostsOneTimeLimit) {
  RawServer server("");
  FillTransferDialog(window_, server.port(), "secret");
  // The 2000 ms limit appears in the message as "2 с".
  window_.transfer_timeout_ms = 2000;
  for (bool write : {false, true}) {
    SCOPED_TRACE(write);
    if (write) {
      // The write needs its three files before it asks anything.
      write_bytes(file("iec101kp.cfg"), dt::iec101kp_cfg({{"LOCAL", "127.0.0.1", 1, 1, {}}}));
      write_bytes(file("cnf.ini"), dt::cnf_ini(true, 8080, "p"));
    }
    answers_.messages.clear();
    // Requests are counted before each round, so the check sees exactly one new request per round.
    const size_t asked = server.requests().size();
    window_.remote_transfer(write);
    // The probe used the whole limit: no further request was started.
    EXPECT_EQ(server.requests().size(), asked + 1);
    ASSERT_EQ(answers_.messages.size(), 1);
    EXPECT_EQ(answers_.messages[0],
              QString("Ошибка Нет ответа от 127.0.0.1:%1 за 2 с").arg(server.port()));
    // In the write round the test wrote the extra files itself, so only the read round checks that
    // nothing was written.
    if (!write) ExpectNothingWritten();
  }
  EXPECT_FALSE(std::filesystem::exists(file("conf_dev.ini")));
}

TEST_F(TransferFailure, CancelEndsTheTransferAtOnce) {
  RawServer server("");
  FillTransferDialog(window_, server.port(), "secret");
  QString label;
  // Cancel once the first request has arrived.
  QTimer poll;
  // The timer fires while remote_transfer runs, so the transfer must keep processing events; it
  // clicks the progress dialog's Cancel only once the server has seen a request.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* progress = window_.findChild<QProgressDialog*>();
    if (progress == nullptr || server.requests().empty()) return;
    label = progress->labelText();
    auto* cancel = progress->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    poll.stop();
  });
  poll.start(20);
  window_.remote_transfer(false);
  EXPECT_EQ(label, QString("Соединение с 127.0.0.1:%1").arg(server.port()));
  ASSERT_EQ(answers_.messages.size(), 1);
  EXPECT_EQ(answers_.messages[0], "Ошибка Передача отменена");
  EXPECT_EQ(server.requests().size(), 1u) << "nothing after the cancel";
  ExpectNothingWritten();
}

TEST_F(TransferFailure, RefusedConnectionIsNamed) {
  // A bound socket that does not listen: connections to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  FillTransferDialog(window_, port, "secret");
  // The socket is closed only after the transfer, so the port stays bound and refusing throughout.
  window_.remote_transfer(false);
  ::close(fd);
  ASSERT_EQ(answers_.messages.size(), 1);
  EXPECT_EQ(answers_.messages[0], QString("Ошибка Соединение отклонено: 127.0.0.1:%1").arg(port));
  ExpectNothingWritten();
}

// The window's two menu entries against the real service in a folder of its own.
class TransferE2E : public dravelin::test::ProgramFolder {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    ProgramFolder::SetUp();
    // The service's three files go into its own folder, the daemon is started from there, and
    // SetUp waits up to 30 s for its web port to answer "/" with status 200.
    ASSERT_TRUE(service_.ok());
    web_port_ = orv::test::held_port();
    ASSERT_GT(web_port_, 0);
    service_files_ = {{"iec101.cfg", Config(W("Подстанция"), "uapass")},
                      {"iec101kp.cfg", dt::iec101kp_cfg({{"S", "127.0.0.1", 1, 1, {}}})},
                      {"cnf.ini", dt::cnf_ini(true, web_port_, kPassword)}};
    for (const auto& [name, body] : service_files_) dt::write_all(service_.file(name), body);
    run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, service_.file("Orvastel"),
                                           std::vector<std::string>{}, service_.file("stderr.txt"));
    ASSERT_GT(run_->first(), 0);
    ASSERT_TRUE(dt::wait_for([&] { return orv::test::http(web_port_, "/").status == 200; }, 30s));

    answers_.attach(window_);
  }
  void TearDown() override {
    // run_ is null if SetUp stopped at an earlier ASSERT, so it is checked before its processes
    // are killed.
    if (run_) run_->kill_all();
    ProgramFolder::TearDown();
  }

  // Runs one menu entry with the dialog filled in.
  void Transfer(bool write, const std::string& password) {
    FillTransferDialog(window_, web_port_, password);
    window_.remote_transfer(write);
  }

  // The message as the window shows it.
  static void SavePicture(const QString& message, const std::string& name) {
    // The message is shown in a real box and saved as a picture, as the window would present it.
    QMessageBox box(QMessageBox::Information, "Quorvel", message);
    box.show();
    QCoreApplication::processEvents();
    dravelin::test::save_picture(box, name);
  }

  static constexpr const char* kPassword = "s3cret";
  orv::testing::TempDir service_;
  int web_port_ = 0;
  std::map<std::string, std::string> service_files_;
  std::unique_ptr<dt::DaemonRun> run_;
  dravelin::MainWindow window_;
  dravelin::test::WindowAnswers answers_;
};

TEST_F(TransferE2E, ReadFetchesTheThreeFilesAndLoadsThem) {
  write_bytes(file("iec101.cfg"), Config("LOCAL"));
  const std::string local_cfg = read_bytes(file("iec101.cfg"));
  window_.FormCreate();

  Transfer(false, "wrong");
  ASSERT_EQ(answers_.messages.size(), 1);
  EXPECT_EQ(answers_.messages[0], "Ошибка Неверный пароль");
  // After the wrong password the local files are unchanged and neither iec101kp.cfg nor
  // conf_dev.ini exists.
  EXPECT_EQ(read_bytes(file("iec101.cfg")), local_cfg);
  EXPECT_FALSE(std::filesystem::exists(file("iec101kp.cfg")));
  EXPECT_FALSE(std::filesystem::exists(file("conf_dev.ini")));

  Transfer(false, kPassword);
  ASSERT_EQ(answers_.messages.size(), 2);
  EXPECT_EQ(answers_.messages[1], "Конфигурация считана успешно ");
  for (const auto& [name, body] : service_files_) EXPECT_EQ(read_bytes(file(name)), body) << name;
  EXPECT_EQ(window_.list()->item(0)->text(), "Подстанция");
  // The OPC UA password comes from the read iec101.cfg, so loading the files also set this global.
  EXPECT_EQ(OPC_UA_password, "uapass");
  const ConfDev cd = dravelin::read_conf_dev(Program_Dir());
  EXPECT_EQ(cd.ip, "127.0.0.1");
  EXPECT_EQ(cd.port, web_port_);
  // conf_dev.ini keeps the address and port but never the transfer password.
  EXPECT_EQ(read_bytes(file("conf_dev.ini")).find(kPassword), std::string::npos);
}

TEST_F(TransferE2E, WriteIsRunByTheRestartedService) {
  const std::string new_cfg = Config(W("Новая"));
  const std::string new_cnf = dt::cnf_ini(true, web_port_, kPassword);
  write_bytes(file("iec101.cfg"), new_cfg);
  write_bytes(file("iec101kp.cfg"), dt::iec101kp_cfg({{"N", "127.0.0.1", 1, 1, {}}}));
  write_bytes(file("cnf.ini"), new_cnf);
  window_.FormCreate();

  Transfer(true, "wrong");
  ASSERT_EQ(answers_.messages.size(), 1);
  EXPECT_TRUE(answers_.messages[0].startsWith("Ошибка ")) << answers_.messages[0].toStdString();
  // After the refused write the service still holds its own three files, byte for byte.
  for (const auto& [name, body] : service_files_)
    EXPECT_EQ(dt::read_all(service_.file(name)), body) << name;

  Transfer(true, kPassword);
  ASSERT_EQ(answers_.messages.size(), 2);
  EXPECT_EQ(answers_.messages[1], "Конфигурация записана успешно ");
  for (const char* name : dravelin::kTransferFiles)
    EXPECT_EQ(dt::read_all(service_.file(name)), read_bytes(file(name))) << name;
  // The worker stops after the cnf.ini upload; the supervisor's new one serves the new station.
  EXPECT_TRUE(dt::wait_for(
      [&] {
        const auto a = orv::test::http(web_port_, "/config.php");
        return a.status == 200 && a.body.find(W("Новая")) != std::string::npos;
      },
      60s));
}

// Settings the service would refuse are not sent, nor the station files before them, and a
// station file the service would refuse is not sent either: each time the service keeps all
// three files byte for byte and goes on serving. (A refusal that comes anyway names the files
// the service took: WriteRefusedPartWayNamesTheFilesTaken.)
TEST_F(TransferE2E, WriteTheServiceWouldRefuseChangesNothing) {
  const std::string new_cfg = Config("N");
  std::string kp = dt::iec101kp_cfg({{"N", "127.0.0.1", 1, 1, {}}});
  write_bytes(file("iec101.cfg"), new_cfg);
  write_bytes(file("iec101kp.cfg"), kp);
  // A folder as the program makes it: no password, the web server off.
  write_bytes(file("cnf.ini"), dt::cnf_ini(false, web_port_, ""));
  window_.FormCreate();
  answers_.messages.clear();

  Transfer(true, kPassword);
  ASSERT_EQ(answers_.messages.size(), 1);
  EXPECT_EQ(
      answers_.messages[0],
      "Конфигурация не записана: устройство не примет cnf.ini.\nПричина: в cnf.ini не включен "
      "WEB-сервер, и после записи к устройству нельзя было бы обратиться по сети.\nЧтобы "
      "записать конфигурацию:\n– включите «Использовать WEB-сервер» "
      "(Устройство → Изменить параметры);\n– задайте пароль: Сервер → «Установить пароль "
      "для удаленной загрузки конфигурации».\nНа устройство ничего не отправлено.");
  for (const auto& [name, body] : service_files_)
    EXPECT_EQ(dt::read_all(service_.file(name)), body) << name;
  EXPECT_EQ(orv::test::http(web_port_, "/").status, 200);
  EXPECT_FALSE(std::filesystem::exists(file("conf_dev.ini")));
  SavePicture(answers_.messages[0], "transfer_settings_refused.png");

  // Valid settings, but a station file cut short: the service would take iec101.cfg and then
  // refuse it, so nothing goes out.
  write_bytes(file("cnf.ini"), dt::cnf_ini(true, web_port_, kPassword));
  kp.pop_back();
  write_bytes(file("iec101kp.cfg"), kp);
  const size_t last_line = static_cast<size_t>(std::count(kp.begin(), kp.end(), '\n')) + 1;
  Transfer(true, kPassword);
  ASSERT_EQ(answers_.messages.size(), 2);
  EXPECT_EQ(answers_.messages[1].toStdString(),
            "Конфигурация не записана: устройство не примет iec101kp.cfg.\nПричина: iec101kp.cfg:" +
                std::to_string(last_line) +
                ": the last line has no line end: the file is cut short\nЧтобы записать "
                "конфигурацию:\n– исправьте файл " +
                file("iec101kp.cfg") + ".\nНа устройство ничего не отправлено.");
  // And without cnf.ini in the folder: nothing goes out either.
  write_bytes(file("iec101kp.cfg"), kp + "\n");
  // With cnf.ini gone the write is stopped by the missing file before any check of the settings.
  std::filesystem::remove(file("cnf.ini"));
  Transfer(true, kPassword);
  ASSERT_EQ(answers_.messages.size(), 3);
  EXPECT_EQ(answers_.messages[2].toStdString(), "Конфигурация не записана: нет файла " +
                                                    file("cnf.ini") +
                                                    ".\nНа устройство ничего не отправлено.");
  for (const auto& [name, body] : service_files_)
    EXPECT_EQ(dt::read_all(service_.file(name)), body) << name;
  // The service still answers "/" with 200 after both refused writes.
  EXPECT_EQ(orv::test::http(web_port_, "/").status, 200);
  SavePicture(answers_.messages[1], "transfer_station_file_refused.png");
}

}  // namespace
