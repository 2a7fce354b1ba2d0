// The web pages in a real browser: headless Chromium loads them from the running HTTP server,
// the dumped DOM must carry the Russian headings and the values (decoded from Windows-1251),
// and a screenshot of each page stays in the build folder for a look by eye.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/cp1251.h"
#include "platform/date_time.h"
#include "platform/file_system.h"
#include "service/Http_Request.h"
#include "service/web_fixture.h"
#include "support/chromium.h"

namespace {

using orv::web_test::ProgramDir;
using orv::web_test::StationDef;
using orv::web_test::WebPlant;

using orv::test::kChromium;
// The pages are served from the web folder two levels above the test data directory, which is what
// ProgramDir is built from.
const std::string kWebSource = std::string(ORV_TEST_DATA_DIR) + "/../../web";

// Runs a program, returns its standard output; gives up (killing it) after timeout_s.
std::string run(const std::vector<std::string>& args, int timeout_s, int& status) {
  status = -1;
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program; the child's dup2 onto descriptor 1
  // makes a copy without that flag, so its standard output survives execv.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {};
  }
  // In the child, stderr goes to /dev/null so browser noise never mixes into the captured DOM;
  // exit code 127 marks an execv that failed.
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    // The pointers borrow the strings' own buffers; execv needs the array to end with a null
    // pointer.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  // One deadline covers the whole read, not each poll, so a child that keeps trickling output is
  // still stopped after timeout_s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Past the deadline the child is killed, and waitpid below then reaps it; a status that
    // reports the signal fails the WIFEXITED check in load.
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A poll that times out or is interrupted loops back to recompute the time left; read
    // returning 0 means the child closed its standard output.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, &status, 0);
  return text;
}

// Screenshots go next to the test executable, found through /proc/self/exe; the working directory
// is the fallback when that link cannot be read.
std::string build_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path().string() : exe.parent_path().string();
}

class WebBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Machines without the browser skip these tests instead of failing them.
    if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    orv::web_test::reset_web_tables();
    ASSERT_TRUE(dir_.ok());
    dir_.use();
    // The first station converts values, raw range 1000 to engineering range 100, which is why the
    // expected row pairs 250.5 with 25.05.
    StationDef s1;
    s1.name = orv::W("КП Север");
    s1.line = 1;
    s1.ti = {orv::W("Ток фазы А"), orv::W("Напряжение шин")};
    s1.ts = {orv::W("Выключатель Q1"), orv::W("Разъединитель")};
    s1.pereschet = true;
    s1.raw_max = 1000;
    s1.eng_max = 100;
    s1.popravka = 3;
    // The second station is disconnected and has an address as its port, so the pages must show
    // "Нет соединения" and that address.
    StationDef s2;
    s2.name = orv::W("КП Южный");
    s2.line = 2;
    s2.ti = {orv::W("Мощность P")};
    s2.ts = {orv::W("Автомат QF2")};
    s2.connected = false;
    s2.port = "192.168.10.7";
    s2.parity = "N";
    plant_.add_station(s1);
    plant_.add_station(s2);
    plant_.finish();
    const orv::TDateTime t = orv::EncodeDateTime(2024, 3, 15, 10, 20, 30, 456);
    orv::web_test::set_value(plant_.ti(1, 1), dcn_TITfloat, {0x00, 0x80, 0x7A, 0x43}, 0, t);
    orv::web_test::set_value(plant_.ti(1, 2), dcn_TITnorm, {0xF4, 0x01}, 0, t);
    orv::web_test::set_value(plant_.ts(1, 1), dcn_SingleTS1, {0x01}, 0, t);
    orv::web_test::set_value(plant_.ts(1, 2), dcn_DoubleTS, {0x02}, 0, t);
    orv::web_test::set_value(plant_.ti(2, 1), dcn_TITfloat, {0x00, 0x00, 0xC0, 0x3F}, 0x80, t);
    std::string error;
    // The server is started on port 0, and the port it reports is kept so that load can build its
    // URLs.
    ASSERT_TRUE(Start_Web_Server(0, error)) << error;
    port_ = Web_Server_Port();
  }
  void TearDown() override { orv::web_test::reset_web_tables(); }

  // The DOM Chromium builds from the page; a screenshot as build/.../web-<name>.png.
  std::string load(const std::string& path, const std::string& name) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    int status = 0;
    // Each Chromium run gets a profile directory of its own, so the dump and the screenshot never
    // share browser state.
    std::vector<std::string> dump = orv::test::chromium_command(profile("dom-" + name));
    dump.push_back("--dump-dom");
    dump.push_back(url);
    const std::string dom = run(dump, 90, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "chromium status " << status;

    const std::string png = build_dir() + "/web-" + name + ".png";
    // Any old screenshot is removed first, so file_exists proves that this run wrote it.
    std::filesystem::remove(png);
    std::vector<std::string> shot = orv::test::chromium_command(profile("shot-" + name));
    shot.push_back("--screenshot=" + png);
    shot.push_back("--window-size=1280,900");
    shot.push_back(url);
    run(shot, 90, status);
    EXPECT_TRUE(orv::file_exists(png)) << png;
    return dom;
  }

  std::string profile(const std::string& name) {
    const std::string p = dir_.path() + "chromium-" + name;
    std::filesystem::create_directories(p);
    return p;
  }

  ProgramDir dir_{kWebSource};
  WebPlant plant_;
  int port_ = 0;
};

TEST_F(WebBrowserTest, PagesShowHeadingsAndValues) {
  struct Case {
    std::string path, name;
    std::vector<std::string> expected;  // UTF-8, as the browser decoded the page
  };
  const std::vector<Case> cases = {
      {"/",
       "titek",
       {"<title>Текущие телеизмерения. Web-интерфейс ОРС-сервера.</title>",
        "class=\"current\">Телеизмерения</a>", "<th>Значение инженерное</th>",
        "<td>КП Север</td><td>Ток фазы А</td>", "<td>250.5</td><td>0</td><td>25.05</td>",
        "<td>15.03.2024 13:20:30.456</td>", "<td>Нет соединения</td>",
        "<option value=\"КП Южный\">КП Южный"}},
      {"/tstek.php",
       "tstek",
       {"<title>Текущие телесигналы. Web-интерфейс ОРС-сервера.</title>",
        "class=\"current\">Телесигналы</a>", "<td>Выключатель Q1</td>",
        "<td>Разъединитель</td><td>1</td><td>2</td><td>1</td><td>0</td>", "<td>Автомат QF2</td>"}},
      {"/config.php",
       "config",
       {"class=\"current\">Конфигурация</a>", "<th>Размер причины передачи</th>",
        "<td>КП Север</td><td>/dev/ttyS0</td><td>E</td><td>9600</td>", "<td>192.168.10.7</td>",
        "<td>Пересчитывать</td>", "<td>Не пересчитывать</td>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string dom = load(c.path, c.name);
    // An empty DOM means the browser printed nothing; the ASSERT ends the whole test here, so the
    // remaining pages are not tried.
    ASSERT_FALSE(dom.empty());
    for (const std::string& text : c.expected) {
      EXPECT_NE(dom.find(text), std::string::npos) << text;
    }
    // The style sheets were found: the footer's maker line is there and no page is an error.
    EXPECT_NE(dom.find("<footer>"), std::string::npos);
    // An error page would carry 404; the values on these pages must also never contain that text.
    EXPECT_EQ(dom.find("404"), std::string::npos);
  }
}

}  // namespace
