// The real Orvastel binary's web server against bad uploads, leftovers of a killed upload,
// password guessing, unauthenticated bodies, and idle or slow clients from many addresses.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cp1251.h"
#include "platform/http_server.h"
#include "platform/temp_dir.h"
#include "service/Http_Request.h"
#include "service/daemon_process.h"
#include "support/chromium.h"
#include "support/guess_flood.h"
#include "support/page_client.h"
#include "support/request_heads.h"
#include "support/slow_flood.h"
#include "support/test_ports.h"
#include "tests/opcua/fexlor4_harness.h"

#if defined(ORVASTEL_BINARY) && defined(ORV_SOURCE_DIR)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;
using orv::test::http;
using Clock = std::chrono::steady_clock;

// Generous: the sanitized binary is slower, and these suites run beside the others.
constexpr auto kServe = 30s;
constexpr auto kTakeover = 40s;
const std::string kPassword = "s3cret";
// Growth of the worker's memory while the connections are held: the thread sanitizer's shadow
// memory multiplies it.
#if defined(__SANITIZE_THREAD__)
constexpr long kHeldMemoryKib = 512 * 1024;
#else
constexpr long kHeldMemoryKib = 64 * 1024;
#endif

// Resident memory of a process in KiB; 0 when it is gone.
long rss_kib(pid_t pid) {
  std::istringstream in(dt::read_all("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A TCP connection to 127.0.0.1:port from the loopback address `from` (127.0.0.0/8 gives as
// many source addresses as a test needs); -1 on failure.
int connect_from(const std::string& from, int port) {
  return orv::test::connect_from(from, port, 5);
}

// Raises this process's descriptor limit to `wanted` if the hard limit allows; false when it
// stays below.
bool raise_descriptor_limit(rlim_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur < wanted && (files.rlim_max == RLIM_INFINITY || files.rlim_max >= wanted)) {
    files.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  }
  return files.rlim_cur >= wanted;
}

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What the server sends until it closes or `limit` passes; `closed` tells which.
std::string receive_until_close(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string out;
  *closed = false;
  const auto end = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      *closed = true;
      break;
    }
  }
  return out;
}

// The worker's memory after a flood whose peak was `peak_kib`: back to 24 MiB within a minute;
// 32 MiB at the most meanwhile (without the sanitizers, whose own memory would count).
void expect_memory_given_back(pid_t worker, long peak_kib) {
  long after = 0;
  const bool given_back = dt::wait_for(
      [&] {
        after = rss_kib(worker);
        return after <= 24 * 1024;
      },
      60s);
  std::printf("worker memory after the flood: %ld KiB\n", after);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(peak_kib, 32 * 1024);
  EXPECT_TRUE(given_back);
#else
  (void)given_back;
  (void)peak_kib;
#endif
}

// One request with a time bound of its own; the status (0: none) and how long it took.
struct Timed {
  long status = 0;
  Clock::duration took{};
};
Timed timed_get(int port, const std::string& path, const std::string& userpwd = "") {
  const auto t0 = Clock::now();
  Timed t;
  t.status = http(port, path, nullptr, userpwd).status;
  t.took = Clock::now() - t0;
  return t;
}

class WebGuardE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_symlink(std::string(ORV_SOURCE_DIR) + "/web", dir_.file("web"));
    // One TCP station whose line answers nobody: the web server is what is tested.
    const std::vector<dt::TcpStation> stations = {
        {"KP1", "127.0.0.1", orv::test::held_port(), 1, {}}};
    web_port_ = orv::test::held_port();
    ASSERT_GT(web_port_, 0);
    cfg_ = dt::iec101_cfg(stations, false, 4840);
    kp_ = dt::iec101kp_cfg(stations);
    cnf_ = dt::cnf_ini(true, web_port_, kPassword);
    dt::write_all(dir_.file("iec101.cfg"), cfg_);
    dt::write_all(dir_.file("iec101kp.cfg"), kp_);
    dt::write_all(dir_.file("cnf.ini"), cnf_);
  }

  void TearDown() override {
    if (run_) run_->kill_all();
    run_.reset();
    if (HasFailure()) {
      std::fprintf(stderr, "---- log_service.txt ----\n%s\n---- log_iec104.txt ----\n%s\n",
                   dt::read_all(dir_.file("log_service.txt")).c_str(),
                   dt::read_all(dir_.file("log_iec104.txt")).c_str());
    }
  }

  // Starts the service and waits until its worker serves pages; the worker's id.
  pid_t StartServing() {
    run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, dir_.file("Orvastel"),
                                           std::vector<std::string>{}, dir_.file("stderr.txt"));
    const pid_t worker = run_->find_worker(kServe);
    if (worker <= 0) return worker;
    dt::wait_for([&] { return http(web_port_, "/").status == 200; }, kServe);
    return worker;
  }

  // After an upload of cnf.ini: `worker` ends and another one serves; its id, -1 when none.
  pid_t NextWorker(pid_t worker) {
    if (!run_->wait_end(worker, kTakeover)) return -1;
    pid_t next = -1;
    const bool serving = dt::wait_for(
        [&] {
          next = run_->find_worker(1s);
          return next > 0 && next != worker && http(web_port_, "/").status == 200;
        },
        kTakeover);
    return serving ? next : -1;
  }

  orv::testing::TempDir dir_;
  std::unique_ptr<dt::DaemonRun> run_;
  int web_port_ = 0;
  std::string cfg_, kp_, cnf_;
};

// A file the next start would refuse is refused with its reason; the old file stays, nothing
// restarts, and a good upload afterwards still brings a worker that serves. The start before
// removes what a killed upload left, and nothing else.
TEST_F(WebGuardE2E, BadUploadsAreRefusedAndTheServiceKeepsServing) {
  const std::vector<std::pair<std::string, bool>> left = {
      {"iec101.cfg.tmp.Ab12Z9", true},   {"cnf.ini.tmp.x1y2z3", true},
      {"iec101kp.cfg.tmp.000000", true}, {"notes.tmp.abcdef", false},
      {"iec101.cfg.tmp.keep", false},
  };
  for (const auto& [name, _] : left) dt::write_all(dir_.file(name), std::string(1 << 20, 'x'));

  const pid_t worker = StartServing();
  ASSERT_GT(worker, 0);
  ASSERT_EQ(http(web_port_, "/").status, 200);
  for (const auto& [name, removed] : left) {
    EXPECT_EQ(std::filesystem::exists(dir_.file(name)), !removed) << name;
  }

  struct Case {
    std::string name, body, reason;
    std::string also = "";  // further in the answer
  };
  const std::string on_board = "change that on the board itself";
  const std::vector<Case> cases = {
      {"iec101.cfg", cfg_ + "TS,1001,1,,\"x\",8272,1,q\n", "iec101.cfg:"},
      {"iec101kp.cfg", "1\n127.0.0.1\n96O0\n", "iec101kp.cfg:3: "},
      {"iec101.cfg",
       std::string("\x7F"
                   "ELF\x02\x01\x01\x00\x00\x00",
                   10),
       "iec101.cfg:1: "},
      {"cnf.ini", std::string("\x89PNG\r\n\x1A\n\0\0", 10), "cnf.ini:"},
      {"cnf.ini", dt::cnf_ini(true, 0, kPassword), "cnf.ini:4: Port_WebServ"},
      // Nothing of the file's own, or a board cut off from HTTP after the restart.
      {"cnf.ini", "; settings\n", "cnf.ini:1: no key of this file"},
      {"cnf.ini", "[Desktop Entry]\nName=Viewer\nExec=viewer %f\n", "cnf.ini:1: no key"},
      {"cnf.ini", dt::cnf_ini(false, web_port_, kPassword), "cnf.ini:2: UseWebServer=0", on_board},
      {"cnf.ini", "[UseWebServer]\nUseWebServer=1\n[pwd]\npwd=" + kPassword + "\n",
       "cnf.ini:1: no Port_WebServ", on_board},
      {"cnf.ini", dt::cnf_ini(true, web_port_, ""), "cnf.ini:10: an empty pwd", on_board},
      {"iec101.cfg", "", "iec101.cfg:1: the upload is empty"},
      {"iec101kp.cfg", "", "iec101kp.cfg:1: the upload is empty"},
      {"cnf.ini", "", "cnf.ini:1: the upload is empty"},
  };
  const std::string auth = "x:" + kPassword;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.reason);
    const auto a = http(web_port_, "/" + c.name, &c.body, auth);
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.body.starts_with(c.reason)) << a.body;
    EXPECT_NE(a.body.find(c.also), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find(dir_.path()), std::string::npos) << a.body;
  }
  EXPECT_EQ(dt::read_all(dir_.file("iec101.cfg")), cfg_);
  EXPECT_EQ(dt::read_all(dir_.file("iec101kp.cfg")), kp_);
  EXPECT_EQ(dt::read_all(dir_.file("cnf.ini")), cnf_);
  // Nothing restarted: the same worker serves.
  EXPECT_EQ(run_->find_worker(1s), worker);
  EXPECT_EQ(http(web_port_, "/").status, 200);

  // A good upload of cnf.ini still restarts into a worker that serves.
  const std::string cnf = dt::cnf_ini(true, web_port_, kPassword, false) + ";new\n";
  EXPECT_EQ(http(web_port_, "/cnf.ini", &cnf, auth).status, 200);
  ASSERT_GT(NextWorker(worker), 0);
  EXPECT_EQ(dt::read_all(dir_.file("cnf.ini")), cnf);
}

// Lines of a trace file; 0 when there is none.
size_t trace_lines(const std::string& path) {
  const std::string text = dt::read_all(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Uploads and the trace switch as a browser sends them, naming the page that made it: one of
// another site (Origin, Referer, "null", the same host on another port) is refused 403 and
// changes nothing, logged once with the address and the site; the board's own page and no page
// at all are served; reads keep their answers whoever asks.
TEST_F(WebGuardE2E, ChangesSentByOtherSitesPagesAreRefused) {
  pid_t worker = StartServing();
  ASSERT_GT(worker, 0);
  const std::string board = "http://127.0.0.1:" + std::to_string(web_port_);
  const std::string trace = dir_.file("Thread1.txt");
  struct Sender {
    std::string name;
    std::vector<std::string> headers;
    bool other;
  };
  const std::vector<Sender> senders = {
      {"other origin", {"Origin: http://evil.example:8000"}, true},
      {"other referer", {"Referer: http://evil.example:8000/page.html"}, true},
      {"null origin", {"Origin: null"}, true},
      {"other port", {"Origin: http://127.0.0.1:" + std::to_string(web_port_ + 1)}, true},
      {"hidden page", {"Sec-Fetch-Site: cross-site"}, true},
      {"own origin", {"Origin: " + board}, false},
      {"own referer", {"Referer: " + board + "/help.html"}, false},
      {"no page", {}, false},
  };
  const std::string auth = "x:" + kPassword;
  std::string current = cfg_;
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.name);
    const std::string cfg = cfg_ + ";" + s.name + "\n";
    const auto upload = http(web_port_, "/iec101.cfg", &cfg, auth, "", s.headers);
    EXPECT_EQ(upload.status, s.other ? 403 : 200) << upload.body;
    if (!s.other) current = cfg;
    EXPECT_EQ(dt::read_all(dir_.file("iec101.cfg")), current);
    const auto read = http(web_port_, "/iec101.cfg", nullptr, auth, "", s.headers);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, current);
  }

  // The trace switch: refused ones leave the traces as they were.
  const auto switch_by = [&](const std::string& document, const Sender& s) {
    return http(web_port_, document, nullptr, "", "", s.headers).status;
  };
  const auto traces_go_on = [&] {
    const size_t before = trace_lines(trace);
    return dt::wait_for([&] { return trace_lines(trace) >= before + 3; }, kServe);
  };
  for (const Sender& s : senders) {
    if (s.other) {
      EXPECT_EQ(switch_by("/savef.php", s), 403) << s.name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(trace));
  for (const Sender& s : senders) {
    if (s.other) continue;
    SCOPED_TRACE(s.name);
    EXPECT_EQ(switch_by("/savef.php", s), 404);
    EXPECT_TRUE(traces_go_on());
    for (const Sender& o : senders) {
      if (o.other) {
        EXPECT_EQ(switch_by("/nosavef.php", o), 403) << o.name;
      }
    }
    EXPECT_TRUE(traces_go_on());
    EXPECT_EQ(switch_by("/nosavef.php", s), 404);
    std::filesystem::remove(trace);
  }

  // The password stays the engineer's.
  const std::string stolen = dt::cnf_ini(true, web_port_, "attacker");
  for (const Sender& s : senders) {
    if (!s.other) continue;
    SCOPED_TRACE(s.name);
    EXPECT_EQ(http(web_port_, "/cnf.ini", &stolen, auth, "", s.headers).status, 403);
  }
  EXPECT_EQ(dt::read_all(dir_.file("cnf.ini")), cnf_);
  EXPECT_EQ(run_->find_worker(1s), worker);
  EXPECT_EQ(http(web_port_, "/iec101.cfg", nullptr, auth).status, 200);

  const auto lines = dt::text_lines(dt::read_all(dir_.file("log_iec104.txt")));
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(dt::after_log_time(lines[0]).value_or(lines[0]),
            "HTTP upload of iec101.cfg refused for 127.0.0.1: sent by a page of "
            "http://evil.example:8000");
  // The others of the burst only as a count a minute.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(" more HTTP requests of other sites' pages refused from 127.0.0.1 "),
              std::string::npos)
        << lines[i];
  }

  // The board's own page may still change the password.
  const std::string cnf = dt::cnf_ini(true, web_port_, "new-one") + ";own\n";
  EXPECT_EQ(http(web_port_, "/cnf.ini", &cnf, auth, "", {"Origin: " + board}).status, 200);
  worker = NextWorker(worker);
  ASSERT_GT(worker, 0);
  EXPECT_EQ(dt::read_all(dir_.file("cnf.ini")), cnf);
  EXPECT_EQ(http(web_port_, "/iec101.cfg", nullptr, "x:new-one").status, 200);
}

// A site elsewhere that the engineer's browser visits: its page, and what the page reports of
// its steps ("/step?<what>").
class OtherSite {
 public:
  explicit OtherSite(std::string page) : page_(std::move(page)) {
    orv::HttpServerOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<orv::HttpServer>(std::move(options));
    server_->set_handler([this](const orv::HttpRequest& request, orv::HttpResponse& response) {
      if (request.document == "/") {
        response.content_type = "text/html; charset=utf-8";
        response.text = page_;
      } else if (request.document == "/step") {
        {
          std::lock_guard lock(mutex_);
          steps_.push_back(request.query);
        }
        changed_.notify_all();
        response.status = 204;
      } else {
        response.status = 404;
      }
    });
    std::string error;
    if (!server_->start(error)) server_.reset();
  }
  ~OtherSite() {
    if (server_) server_->stop(0);
  }

  int port() const { return server_ ? server_->port() : 0; }
  // Waits for the page to report `step`; false when it has not within `limit`.
  bool wait_step(const std::string& step, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::find(steps_.begin(), steps_.end(), step) != steps_.end(); });
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  const std::string page_;
  std::unique_ptr<orv::HttpServer> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> steps_;
};

// Text as a JavaScript string literal.
std::string js_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += std::string("\\") + c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The engineer opens the board's files in Chromium and types the password; later a page of
// another site in the same browser posts a cnf.ini of its own to the board and points images
// at the trace switch, one of them without its address. All are refused: cnf.ini stays byte for
// byte, the old password still works. A form on the board's own page, in the same browser, still
// uploads; so does the configurator's direct upload without Origin.
TEST_F(WebGuardE2E, PageOfAnotherSiteCannotChangeTheBoardThroughTheBrowser) {
  if (::access(orv::test::kChromium.c_str(), X_OK) != 0) {
    GTEST_SKIP() << orv::test::kChromium << " is not installed";
  }
  const std::string board = "http://127.0.0.1:" + std::to_string(web_port_);
  // The board's own page: a form that uploads an iec101.cfg.
  const std::string own_cfg = cfg_ + ";from the board's own page\n";
  std::filesystem::remove(dir_.file("web"));
  std::filesystem::create_directory(dir_.file("web"));
  dt::write_all(dir_.file("web/own-upload.html"),
                "<!doctype html><html><body><form id=\"f\" method=\"post\" "
                "enctype=\"multipart/form-data\" action=\"/iec101.cfg\"><input type=\"file\" "
                "name=\"file\" id=\"file\"></form><script>\n"
                "const data = new DataTransfer();\n"
                "data.items.add(new File([" +
                    js_text(own_cfg) +
                    "], \"iec101.cfg\"));\n"
                    "document.getElementById(\"file\").files = data.files;\n"
                    "document.getElementById(\"f\").submit();\n"
                    "</script></body></html>\n");
  // Traces on: a switch that is taken would stop them.
  cnf_ = dt::cnf_ini(true, web_port_, kPassword, true);
  dt::write_all(dir_.file("cnf.ini"), cnf_);
  const std::string trace = dir_.file("Thread1.txt");
  const pid_t worker = StartServing();
  ASSERT_GT(worker, 0);

  const std::string stolen = dt::cnf_ini(true, web_port_, "attacker");
  OtherSite site(
      "<!doctype html><html><body>\n"
      "<form id=\"f\" method=\"post\" enctype=\"multipart/form-data\" target=\"sink\" "
      "action=\"" +
      board +
      "/cnf.ini\"><input type=\"file\" name=\"file\" id=\"file\"></form>\n"
      "<iframe name=\"sink\" id=\"sink\"></iframe>\n"
      "<script>\n"
      "const board = \"" +
      board +
      "\";\n"
      "const step = (what) => fetch(\"/step?\" + what);\n"
      // The engineer's window: the board asks for the password, the browser keeps it.
      "const engineer = window.open(\"http://x:" +
      kPassword + "@127.0.0.1:" + std::to_string(web_port_) +
      "/test.cfg\", \"engineer\");\n"
      "if (!engineer) step(\"no-window\");\n"
      // Once that window shows the board's answer, it is no longer this page's to read.
      "const shown = () => { try { return !engineer.document; } catch (e) { return true; } };\n"
      "const when = (ready, then) => ready() ? then() : setTimeout(() => when(ready, then), 50);\n"
      "when(shown, () => {\n"
      "  step(\"credentials\");\n"
      "  const data = new DataTransfer();\n"
      "  data.items.add(new File([" +
      js_text(stolen) +
      "], \"cnf.ini\"));\n"
      "  document.getElementById(\"file\").files = data.files;\n"
      "  document.getElementById(\"sink\").onload = () => {\n"
      "    step(\"form-answered\");\n"
      "    const img = new Image();\n"
      "    img.onload = img.onerror = () => {\n"
      "      step(\"image-answered\");\n"
      // Without its address: the browser still says the request is another site's.
      "      const hidden = new Image();\n"
      "      hidden.referrerPolicy = \"no-referrer\";\n"
      "      hidden.onload = hidden.onerror = () => {\n"
      "        step(\"hidden-image-answered\");\n"
      "        engineer.location = board + \"/own-upload.html\";\n"
      "      };\n"
      "      hidden.src = board + \"/nosavef.php\";\n"
      "    };\n"
      "    img.src = board + \"/nosavef.php\";\n"
      "  };\n"
      "  document.getElementById(\"f\").submit();\n"
      "});\n"
      "</script></body></html>\n");
  ASSERT_GT(site.port(), 0);
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(site.port());

  std::vector<std::string> args = orv::test::chromium_command(dir_.file("chromium-profile"));
  args.push_back("--disable-popup-blocking");
  args.push_back(elsewhere + "/");
  orv::test::Browser browser(args);
  ASSERT_TRUE(browser.started());

  constexpr auto kBrowser = 90s;
  ASSERT_TRUE(site.wait_step("form-answered", kBrowser)) << testing::PrintToString(site.steps());
  EXPECT_EQ(dt::read_all(dir_.file("cnf.ini")), cnf_);
  const auto lines = dt::text_lines(dt::read_all(dir_.file("log_iec104.txt")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(dt::after_log_time(lines[0]).value_or(lines[0]),
            "HTTP upload of cnf.ini refused for 127.0.0.1: sent by a page of " + elsewhere);
  ASSERT_TRUE(site.wait_step("hidden-image-answered", kBrowser));
  // The traces go on.
  const size_t traced = trace_lines(trace);
  EXPECT_TRUE(dt::wait_for([&] { return trace_lines(trace) >= traced + 3; }, kServe))
      << trace_lines(trace) << " trace lines, " << traced << " when the images were answered";
  // The browser held the password: the board's own form, in the engineer's window, uploads.
  EXPECT_TRUE(
      dt::wait_for([&] { return dt::read_all(dir_.file("iec101.cfg")) == own_cfg; }, kBrowser));
  EXPECT_EQ(dt::read_all(dir_.file("cnf.ini")), cnf_);
  EXPECT_EQ(run_->find_worker(1s), worker);
  EXPECT_EQ(http(web_port_, "/iec101.cfg", nullptr, "x:" + kPassword).status, 200);
  EXPECT_EQ(http(web_port_, "/iec101.cfg", nullptr, "x:attacker").status, 401);
  const auto steps = site.steps();
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "no-window"), steps.end());

  // The configurator's upload names no page.
  const std::string cnf = dt::cnf_ini(true, web_port_, kPassword, true) + ";direct\n";
  EXPECT_EQ(http(web_port_, "/cnf.ini", &cnf, "x:" + kPassword).status, 200);
  ASSERT_GT(NextWorker(worker), 0);
  EXPECT_EQ(dt::read_all(dir_.file("cnf.ini")), cnf);
}

// Uploads of cnf.ini with a password too long to come back, one at the limit and a Cyrillic one,
// and the requests that follow each: the long one is refused and the old password still works;
// the others are taken after the restart as their Windows-1251 bytes and in UTF-8, as a
// browser sends them. Request heads past the limit are answered 431, never closed unanswered.
TEST_F(WebGuardE2E, PasswordsComeBackAfterTheUploadThatSetsThem) {
  pid_t worker = StartServing();
  ASSERT_GT(worker, 0);
  struct Follow {
    std::string password;
    long status;
  };
  struct Case {
    std::string pwd;      // Windows-1251 bytes
    std::string refusal;  // start of the 400's text; "" when taken
    std::vector<Follow> then;
  };
  const std::string at_limit(256, '\xEF');  // 256 Cyrillic letters
  const std::string cyrillic =
      "\xCF\xE0\xF0\xEE\xEB\xFC \xB9"
      "1";
  const std::string cyrillic_utf8 = "Пароль №1";
  const std::vector<Case> cases = {
      {std::string(3000, 'p'),
       "cnf.ini:10: pwd has 3000 bytes, more than 256",
       {{kPassword, 200}, {std::string(3000, 'p'), 401}}},
      {at_limit, "", {{at_limit, 200}, {orv::cp1251_to_utf8(at_limit), 200}, {kPassword, 401}}},
      {cyrillic,
       "",
       {{cyrillic, 200}, {cyrillic_utf8, 200}, {at_limit, 401}, {cyrillic_utf8 + "x", 401}}},
  };
  std::string current = kPassword;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pwd.size()) + " bytes");
    const std::string cnf = dt::cnf_ini(true, web_port_, c.pwd);
    const auto a = http(web_port_, "/cnf.ini", &cnf, "x:" + current);
    if (!c.refusal.empty()) {
      EXPECT_EQ(a.status, 400);
      EXPECT_TRUE(a.body.starts_with(c.refusal)) << a.body;
      EXPECT_EQ(run_->find_worker(1s), worker);
    } else {
      ASSERT_EQ(a.status, 200) << a.body;
      worker = NextWorker(worker);
      ASSERT_GT(worker, 0);
      current = c.pwd;
    }
    for (const Follow& f : c.then) {
      SCOPED_TRACE(std::to_string(f.password.size()) + "-byte password");
      const auto r = http(web_port_, "/iec101.cfg", nullptr, "x:" + f.password);
      EXPECT_EQ(r.status, f.status);
      if (f.status == 200) {
        EXPECT_EQ(r.body, cfg_);
      }
    }
  }

  // Heads from just past the limit to past what a connection's memory holds, the long line
  // first or last.
  for (const size_t size : {8193, 9000, 12000, 16384, 40000, 70000}) {
    for (const bool last : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (last ? " bytes, long line last" : " bytes"));
      const std::string start = "GET /iec101.cfg HTTP/1.1\r\nHost: x\r\nAuthorization: Basic ";
      const std::string end =
          last ? "\r\n\r\n" : "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
      const int fd = connect_from("127.0.0.9", web_port_);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_text(fd, start + std::string(size - start.size() - end.size(), 'A') + end));
      bool closed = false;
      const std::string answer = receive_until_close(fd, kServe, &closed);
      ::close(fd);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 80);
      EXPECT_TRUE(closed);
    }
  }
  EXPECT_EQ(http(web_port_, "/iec101.cfg", nullptr, "x:" + current).status, 200);
}

// A browser's head with the cookies of other pages on the board's address, one long cookie,
// many header lines, a long query: the start page up to the limit, one well-formed 431 naming
// the size and the limit past it; never a close without an answer.
TEST_F(WebGuardE2E, EveryHeadShapeGetsItsAnswer) {
  constexpr size_t kLimit = 8192;  // the service's longest head
  ASSERT_GT(StartServing(), 0);
  const std::vector<size_t> sizes = {600,  1242, 1913, 3406, 3467,  3999, 4096,
                                     4097, 4126, 8192, 8193, 12000, 16384};
  int wrong = 0;
  for (const orv::test::HeadShape shape : orv::test::all_head_shapes()) {
    for (const size_t size : sizes) {
      SCOPED_TRACE(std::string(orv::test::head_shape_name(shape)) + ", " + std::to_string(size) +
                   " bytes");
      const int fd = connect_from("127.0.0.10", web_port_);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_text(fd, orv::test::shaped_head(shape, size)));
      bool closed = false;
      const std::string answer = receive_until_close(fd, kServe, &closed);
      ::close(fd);
      std::string body, why;
      const int status = orv::test::single_answer_status(answer, body, why);
      EXPECT_TRUE(closed);
      if (size <= kLimit) {
        EXPECT_EQ(status, 200) << why;
        EXPECT_NE(body.find("</html>"), std::string::npos) << body.substr(0, 80);
      } else {
        EXPECT_EQ(status, 431) << why;
        EXPECT_EQ(body, "request head of " + std::to_string(size) +
                            " bytes, more than the limit of 8192\n");
      }
      if (status != (size <= kLimit ? 200 : 431)) ++wrong;
    }
  }
  std::printf("request heads: %d wrong answers of %zu\n", wrong,
              orv::test::all_head_shapes().size() * sizes.size());
}

// An upload without the password is answered before its body; wrong passwords are braked and
// logged once; the right one still works.
TEST_F(WebGuardE2E, UnauthenticatedUploadsAndGuessesAreCheap) {
  const pid_t worker = StartServing();
  ASSERT_GT(worker, 0);
  const long rss_before = rss_kib(worker);
  std::vector<int> fds;
  for (int i = 0; i < 32; ++i) {
    const int fd = connect_from("127.0.0." + std::to_string(20 + i / 8), web_port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(send_text(fd,
                          "POST /iec101.cfg HTTP/1.1\r\nHost: x\r\n"
                          "Content-Length: 4194304\r\n\r\n" +
                              std::string(65536, 'z')));
  }
  for (const int fd : fds) {
    bool closed = false;
    const std::string answer = receive_until_close(fd, 15s, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer.substr(0, 80);
    ::close(fd);
  }
  const long grown = rss_kib(worker) - rss_before;
  std::printf("worker memory after 32 refused 4 MiB uploads: %+ld KiB\n", grown);
  EXPECT_LT(grown, 32 * 1024);
  EXPECT_EQ(dt::read_all(dir_.file("iec101.cfg")), cfg_);

  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(http(web_port_, "/iec101.cfg", nullptr, "x:guess" + std::to_string(i)).status, 401);
  }
  const auto took = Clock::now() - t0;
  std::printf(
      "5 wrong passwords took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, 1500ms);  // 100 + 200 + 300 + 400 + 500 ms
  const auto right = http(web_port_, "/iec101.cfg", nullptr, "x:" + kPassword);
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.body, cfg_);
  const std::string log = dt::read_all(dir_.file("log_iec104.txt"));
  const auto lines = dt::text_lines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  const auto rest = dt::after_log_time(lines[0]);
  ASSERT_TRUE(rest.has_value()) << log;
  EXPECT_TRUE(rest->starts_with("HTTP password refused for 127.0.0.1")) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos);
}

// Wrong passwords from more addresses than the brake lists (1024): the first refusal is in the
// log as soon as it is answered, the others only as a count a minute; what the log held before
// stays.
TEST_F(WebGuardE2E, GuessesFromManyAddressesLeaveAFewLogLines) {
  const std::string earlier = "1-12-26 08:00:00 HTTP password refused for 10.9.9.9 (1 in a row)";
  dt::write_all(dir_.file("log_iec104.txt"), earlier + "\n");
  const pid_t worker = StartServing();
  ASSERT_GT(worker, 0);
  const auto t0 = Clock::now();
  const std::string log_file = dir_.file("log_iec104.txt");
  EXPECT_EQ(http(web_port_, "/iec101.cfg", nullptr, "x:guess").status, 401);
  ASSERT_EQ(dt::text_lines(dt::read_all(log_file)).size(), 2u);

  constexpr int kAddresses = 1100;
  std::vector<int> fds;
  for (int i = 0; i < kAddresses; ++i) {
    const int fd = connect_from(
        "127.0." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250), web_port_);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    ASSERT_TRUE(send_text(fd,
                          "GET /iec101.cfg HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
                          "eDpndWVzcw==\r\nConnection: close\r\n\r\n"));
  }
  int refused = 0;
  for (const int fd : fds) {
    bool closed = false;
    if (receive_until_close(fd, 60s, &closed).starts_with("HTTP/1.1 401")) ++refused;
    ::close(fd);
  }
  EXPECT_EQ(refused, kAddresses);
  const long minutes =
      std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - t0).count() + 1;

  const auto lines = dt::text_lines(dt::read_all(log_file));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], earlier);
  const auto first = dt::after_log_time(lines[1]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "HTTP password refused for 127.0.0.1 (1 in a row)");
  EXPECT_LE(static_cast<long>(lines.size()), 2 + minutes) << lines.size() << " lines";
  for (size_t i = 2; i < lines.size(); ++i) {
    const auto rest = dt::after_log_time(lines[i]);
    ASSERT_TRUE(rest.has_value()) << lines[i];
    EXPECT_NE(rest->find(" more HTTP passwords refused from "), std::string::npos) << lines[i];
  }
}

// Another program holds the configured web port when the worker starts: the failure is in
// log_service.txt, and the same worker serves once the port is free.
TEST_F(WebGuardE2E, ABusyWebPortIsTakenOnceItIsFree) {
  // The port (held for the worker) is kept busy by a listener of the test.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<uint16_t>(web_port_));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  dt::write_all(dir_.file("cnf.ini"), dt::cnf_ini(true, web_port_, kPassword));

  run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, dir_.file("Orvastel"),
                                         std::vector<std::string>{}, dir_.file("stderr.txt"));
  const pid_t worker = run_->find_worker(kServe);
  ASSERT_GT(worker, 0);
  const auto logged = [&](const std::string& start) {
    for (const std::string& line : dt::text_lines(dt::read_all(dir_.file("log_service.txt")))) {
      const auto rest = dt::after_log_time(line);
      if (rest && rest->starts_with(start)) return true;
    }
    return false;
  };
  EXPECT_TRUE(dt::wait_for([&] { return logged("ERR web server: "); }, kServe));
  ::close(holder);
  // Tried again every 10 s.
  EXPECT_TRUE(dt::wait_for([&] { return http(web_port_, "/").status == 200; }, kServe));
  EXPECT_EQ(run_->find_worker(1s), worker);
  // The line comes just after the port listens: a first answer can be quicker.
  EXPECT_TRUE(dt::wait_for(
      [&] { return logged("web server listens on port " + std::to_string(web_port_)); }, kServe));
}

// 48 connections (16 from each of three addresses) send a GET with 4 MiB of body and then
// trickle more: nothing reads such a body, so none of it is held.
TEST_F(WebGuardE2E, BodiesOfGetRequestsAreNeverHeld) {
  const pid_t worker = StartServing();
  ASSERT_GT(worker, 0);
  const long rss_before = rss_kib(worker);
  constexpr size_t kBody = 4 * 1024 * 1024;
  const std::string chunk(64 * 1024, 'g');
  std::vector<int> fds;
  for (int i = 0; i < 48; ++i) {
    const int fd = connect_from("127.0.0." + std::to_string(40 + i / 16), web_port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const std::string method = i % 2 == 0 ? "GET" : "HEAD";
    if (!send_text(fd, method + " / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n")) {
      continue;
    }
    // All but the last bytes, so that the request stays open where a body is read.
    for (size_t sent = 0; sent + chunk.size() < kBody && send_text(fd, chunk);)
      sent += chunk.size();
  }
  long peak = rss_kib(worker);
  for (int round = 0; round < 20; ++round) {
    for (const int fd : fds) send_text(fd, "g");
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rss_kib(worker));
  }
  std::printf("worker memory: %ld KiB before, %ld KiB at the peak of the flood\n", rss_before,
              peak);
  EXPECT_LT(peak - rss_before, 16 * 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, 64 * 1024);
#endif
  for (const int fd : fds) {
    bool closed = false;
    const std::string answer = receive_until_close(fd, kServe, &closed);
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 80);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_EQ(http(web_port_, "/").status, 200);
}

// 2000 idle connections from 100 addresses and 32 slow requests that never finish their
// headers: a normal request, and a configuration download, are still answered; the slow ones
// are closed once their time for the headers is over; memory stays bounded.
TEST_F(WebGuardE2E, IdleAndSlowClientsDoNotLockOthersOut) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096 && (files.rlim_max == RLIM_INFINITY || files.rlim_max >= 4096)) {
    files.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < 4096) GTEST_SKIP() << "too few descriptors for the clients";

  const pid_t worker = StartServing();
  ASSERT_GT(worker, 0);
  const long rss_before = rss_kib(worker);

  std::vector<int> idle;
  for (int a = 0; a < 100; ++a) {
    for (int i = 0; i < 20; ++i) {
      const int fd = connect_from("127.0.1." + std::to_string(a + 1), web_port_);
      if (fd >= 0) idle.push_back(fd);
    }
  }
  const auto slow_start = Clock::now();
  std::vector<int> slow;
  for (int i = 0; i < 32; ++i) {
    const int fd = connect_from("127.0.2." + std::to_string(1 + i / 8), web_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, "GET /titek.php HTTP/1.1\r\nHost: x\r\n"));
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // One more header line every second: the headers never end.
    while (!stop) {
      for (const int fd : slow) send_text(fd, "X-Slow: 1\r\n");
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::printf("held: %zu idle connections, %zu slow requests\n", idle.size(), slow.size());
  EXPECT_GE(idle.size(), 1900u);

  const Timed page = timed_get(web_port_, "/");
  const Timed download = timed_get(web_port_, "/iec101.cfg", "x:" + kPassword);
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("answered while held: page %lld ms, download %lld ms\n", ms(page.took),
              ms(download.took));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(download.status, 200);
  // Answered while the slow requests still held their connections: not once their time for the
  // headers had freed them.
  for (const int fd : slow) {
    char c = 0;
    EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), -1) << "closed before the answers";
  }
  const long grown = rss_kib(worker) - rss_before;
  std::printf("worker memory with the connections held: %+ld KiB\n", grown);
  EXPECT_LT(grown, kHeldMemoryKib);

  // Headers not complete within 10 s: closed, however slowly they come.
  for (const int fd : slow) {
    bool closed = false;
    receive_until_close(fd,
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::max<Clock::duration>(1s, slow_start + 30s - Clock::now())),
                        &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_GE(Clock::now() - slow_start, 9s);
  stop = true;
  trickle.join();
  for (const int fd : slow) ::close(fd);
  for (const int fd : idle) ::close(fd);
  EXPECT_EQ(http(web_port_, "/").status, 200);
}

// 4160 slow connections from 260 addresses, each sending its request head one byte every 10 s
// and opening again as soon as it is closed: the worker's memory stays bounded during the flood
// and is given back after it, and a normal client is still answered.
TEST_F(WebGuardE2E, SlowConnectionFloodLeavesNoMemoryHeld) {
  if (!raise_descriptor_limit(4160 + 256)) GTEST_SKIP() << "too few descriptors for the clients";

  const pid_t worker = StartServing();
  ASSERT_GT(worker, 0);
  const long rss_before = rss_kib(worker);
  std::atomic<bool> stop{false};
  orv::test::SlowFlood flood(web_port_, 260, 16);
  std::thread attacker([&] { flood.run(stop); });
  // Two rounds of the header time: every connection has been closed and opened again.
  const auto end = Clock::now() + 25s;
  long peak = 0;
  int pages = 0, answered = 0;
  while (Clock::now() < end) {
    peak = std::max(peak, rss_kib(worker));
    ++pages;
    if (http(web_port_, "/").status == 200) ++answered;
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  attacker.join();
  std::printf(
      "flood: %ld connections opened; worker memory %ld KiB before, %ld KiB at the peak; "
      "%d of %d pages answered\n",
      flood.opened(), rss_before, peak, answered, pages);
  EXPECT_EQ(answered, pages);
  expect_memory_given_back(worker, peak);
  EXPECT_EQ(http(web_port_, "/").status, 200);
}

// 4160 kept-alive connections from 260 addresses guess the password, asking again after every
// answer, while the brake holds their answers back: a new client gets the start page, a right
// password from a clean address is served, the guessers get no more answers than the brake
// allows, and once they leave the worker's descriptors and memory are given back.
TEST_F(WebGuardE2E, PasswordGuessingFloodLocksNobodyOut) {
  constexpr int kAddresses = 260, kPerAddress = 16;
  if (!raise_descriptor_limit(kAddresses * kPerAddress + 256)) {
    GTEST_SKIP() << "too few descriptors for the clients";
  }
  const pid_t worker = StartServing();
  ASSERT_GT(worker, 0);
  // Connections only: a sanitizer may open descriptors of its own meanwhile.
  const int fds_before = dt::open_descriptors(worker, "socket:");
  std::atomic<bool> stop{false};
  orv::test::GuessFlood flood(web_port_, kAddresses, kPerAddress);
  const auto t0 = Clock::now();
  std::thread attacker([&] { flood.run(stop); });
  // The guessers have taken (nearly) every place.
  long peak = 0;
  const bool full = dt::wait_for(
      [&] {
        peak = std::max(peak, rss_kib(worker));
        return dt::open_descriptors(worker, "socket:") >=
               fds_before + static_cast<int>(orv::kWebMaxConnections * 14 / 15);
      },
      60s);
  int pages = 0, answered = 0, logins = 0, served = 0;
  for (const auto end = Clock::now() + 15s; full && Clock::now() < end;) {
    peak = std::max(peak, rss_kib(worker));
    ++pages;
    if (http(web_port_, "/").status == 200) ++answered;
    if (pages % 5 == 0) {
      // Each right password from an address of its own, none of the guessers'.
      ++logins;
      const int fd = connect_from("127.0.9." + std::to_string(logins), web_port_);
      if (fd >= 0 && send_text(fd, "GET /iec101.cfg HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                                       std::string("eDpzM2NyZXQ=") +  // x:s3cret
                                       "\r\nConnection: close\r\n\r\n")) {
        bool closed = false;
        const std::string answer = receive_until_close(fd, kServe, &closed);
        if (answer.starts_with("HTTP/1.1 200") && answer.ends_with(cfg_)) ++served;
      }
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  attacker.join();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
  std::printf(
      "guessing flood: %ld connections opened, %ld guesses refused in %lld s; %d of %d pages "
      "and %d of %d right passwords answered; worker memory at the peak %ld KiB\n",
      flood.opened(), flood.refusals(), static_cast<long long>(seconds), answered, pages, served,
      logins, peak);
  ASSERT_TRUE(full) << "the guessers never filled the places";
  EXPECT_EQ(answered, pages);
  EXPECT_EQ(served, logins);
  EXPECT_GE(logins, 1);
  // The brake still holds: no address gets more than one answer a second.
  EXPECT_LE(flood.refusals(), kAddresses * (seconds + 1));

  int fds_after = 0;
  EXPECT_TRUE(dt::wait_for(
      [&] {
        fds_after = dt::open_descriptors(worker, "socket:");
        return fds_after <= fds_before;
      },
      60s))
      << fds_after << " sockets, " << fds_before << " before the flood";
  expect_memory_given_back(worker, peak);
  EXPECT_EQ(http(web_port_, "/").status, 200);
}

}  // namespace

#endif
