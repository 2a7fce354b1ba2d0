// The request handler: pages, the configuration transfer behind the upload password, the
// refusal of documents that leave the web folder; first called directly, then over real HTTP
// with libcurl and raw sockets against the server the start procedure runs.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/cp1251.h"
#include "platform/file_system.h"
#include "platform/temp_dir.h"
#include "service/Cnf_Ini.h"
#include "service/Http_Request.h"
#include "service/Iec101_Cfg.h"
#include "service/Log_Burst.h"
#include "service/Upload_Check.h"
#include "service/Web_Server.h"
#include "service/web_fixture.h"

namespace {

using orv::web_test::ProgramDir;
using orv::web_test::StationDef;
using orv::web_test::WebPlant;

// The web folder of the source tree, two levels above the test data folder. The fixture builds its
// program folder from it, and later tests read "web/images/logo.png" under that folder and compare
// it with what the server sends.
const std::string kWebSource = std::string(ORV_TEST_DATA_DIR) + "/../../web";
// This is the whole header line of a 401 over HTTP. Reply::has_header compares complete lines, so
// any change to the realm text, including its trailing space, fails every test that looks for this
// line.
const std::string kRealmHeader =
    "WWW-Authenticate: Basic realm=\"Vendrimar. Enter your password \"";

// Configuration bytes that a text conversion would change.
const std::string kCfgBytes = std::string("KP,1,\xCA\xCF 1\r\nTS,1\n\0\xFF end", 19);

// "iec101kp.cfg" for n stations; station i on the port port_of(i), serial.
template <typename PortOf>
std::string kp_file(int n, PortOf port_of) {
  std::string s = std::to_string(n) + "\n";
  for (int i = 1; i <= n; ++i) {
    // The station's own number `i` is the eighth line of its block, so blocks differ even when
    // every station shares one port.
    s +=
        port_of(i) + "\n9600\nE\nS\n100\n3\n0\n" + std::to_string(i) + "\n100\n100\n100\n1\n2\n2\n";
  }
  // The four trailing runs follow the blocks in this fixed order. The service's reader counts
  // lines by this layout, which is why a missing or extra line is reported by its line number.
  for (int i = 1; i <= n; ++i) s += "0\n";
  for (int i = 1; i <= n; ++i) s += "1\n10\n";
  for (int i = 1; i <= n; ++i) s += "0\n0\n0\n";
  for (int i = 1; i <= n; ++i) s += "0\n0\n0\n";
  return s;
}

// A file of that name that the service's reader accepts, told apart by `tag`.
std::string valid_file(const std::string& name, const std::string& tag) {
  // The tag goes into a ';' comment line, so the file stays valid while each upload's body differs
  // from the last. A read-back then shows which upload was stored.
  if (name == "iec101.cfg") return "KP,1,1,\xCA\xCF 1,127.0.0.1\r\n;" + tag + "\n";
  // The tag is appended to the port name, so the station line changes but the line count stays at
  // 24.
  if (name == "iec101kp.cfg") return kp_file(1, [&](int) { return "/dev/tty" + tag; });
  // Every other name, including "", gets a cnf.ini text. It keeps the web server on, names a port
  // and sets the fixture's password, so an upload of it leaves the server reachable with "s3cret".
  // Cases with an empty `stored_as` therefore send a body that would pass the cnf.ini checks, and
  // their refusal must come from the document name.
  return "[UseWebServer]\r\nUseWebServer=1\r\n[Port_WebServ]\r\nPort_WebServ=8080\r\n[pwd]\r\n"
         "pwd=s3cret\r\n;" +
         tag + "\n";
}

// Only the permission bits are kept (07777 masks off the file type). A failed stat gives 0, so a
// missing file never compares equal to 0600.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Also gives 0 when stat fails. The upload test compares the inode before and after to see that a
// new file replaced the old one.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Files in a folder (not below it) other than the ones expected.
std::vector<std::string> leftovers(const std::string& dir) {
  // Only entries directly in `dir` whose names contain ".tmp." are collected. That is the pattern
  // of the writer's temporary files, such as "iec101.cfg.tmp.Ab12Z9". An empty result means no
  // upload left one behind. directory_iterator throws if `dir` does not exist.
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp.") != std::string::npos) v.push_back(name);
  }
  return v;
}

// Only the command, the document and the Basic-auth fields are set. Headers, remote address, body
// and content type keep their defaults. `auth` false means no Authorization header at all, which
// the handler treats differently from an empty password.
orv::HttpRequest request(const std::string& command, const std::string& document,
                         const std::string& password = "", bool auth = false) {
  orv::HttpRequest r;
  r.command = command;
  r.document = document;
  r.has_basic_auth = auth;
  r.auth_password = password;
  return r;
}

// Calls the handler directly with no socket in between. The handler fills the response passed by
// reference, so status, text, file path and the other fields can be checked one by one.
orv::HttpResponse handle(const orv::HttpRequest& r) {
  orv::HttpResponse response;
  HTTP_Command_Get(r, response);
  return response;
}

// Two stations, the web folder and the three configuration files.
class HttpHandlerTest : public ::testing::Test {
 protected:
  // Tables are reset before the folder is used and the stations are added, so nothing from an
  // earlier test leaks into this one. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    orv::web_test::reset_web_tables();
    ASSERT_TRUE(dir_.ok());
    dir_.use();
    StationDef s;
    s.name = orv::W("КП 1");
    s.ti = {"U"};
    s.ts = {"Q"};
    plant_.add_station(s);
    plant_.finish();
    // The three files get contents that the tests compare later: kCfgBytes, a station file with
    // zero stations, and a cnf.ini holding the password.
    dir_.write("iec101.cfg", kCfgBytes);
    dir_.write("iec101kp.cfg", "0\n");
    dir_.write("cnf.ini", "[pwd]\npwd=s3cret\n");
    // The handler compares against the global `pwd`, not the file, so it is set to match cnf.ini
    // here. ConfigurationFilesNeedThePassword changes it to vary the configured password.
    pwd = "s3cret";
    // Clears the wrong-password brake so every test starts with answers given at once.
    // WrongPasswordsAreHeldBackAndLoggedOnce measures the delays from zero.
    orv::reset_login_throttle();
  }
  // Resets the tables again so tests without this fixture do not see these stations.
  void TearDown() override { orv::web_test::reset_web_tables(); }

  // The program folder for one test, built from the web source, with pages and configuration files
  // in it.
  ProgramDir dir_{kWebSource};
  WebPlant plant_;
};

// One request per case. Only the PNG is handed over as a file path; pages and CSS come back as
// text. "%2E" shows the document is percent-decoded before the lookup. help.html gets no
// Cache-Control, while the generated pages get "no-cache".
TEST_F(HttpHandlerTest, PagesAndStaticFiles) {
  struct Case {
    std::string document;
    int status;
    std::string type, cache;
    bool file;  // sent as a file
  };
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=windows-1251", "no-cache", false},
      {"/tstek.php", 200, "text/html; charset=windows-1251", "no-cache", false},
      {"/config.php", 200, "text/html; charset=windows-1251", "no-cache", false},
      {"/help.html", 200, "text/html; charset=windows-1251", "", false},
      {"/index-7.html", 200, "text/html; charset=windows-1251", "no-cache", false},
      {"/css/style.css", 200, "text/css", "", false},
      {"/css/style%2Ecss", 200, "text/css", "", false},
      {"/images/logo.png", 200, "image/png", "", true},
      {"/nothing.html", 404, "", "", false},
      {"/alarm.php", 404, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const orv::HttpResponse r = handle(request("GET", c.document));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.cache_control, c.cache);
    EXPECT_EQ(r.realm, "");
    EXPECT_EQ(!r.file_path.empty(), c.file);
    // Text is empty exactly when the answer is not a 200 or is sent as a file. A 404 therefore
    // carries no text from the handler.
    EXPECT_EQ(r.text.empty(), c.status != 200 || c.file);
  }
}

// Both switches answer 404, yet the first sets Save_Obmen_v_File and the second clears it. The
// order matters: the second request shows the flag going back to false after the first set it.
TEST_F(HttpHandlerTest, SwitchesAnswer404) {
  orv::HttpResponse r = handle(request("GET", "/savef.php"));
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(Save_Obmen_v_File);
  r = handle(request("GET", "/nosavef.php"));
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(Save_Obmen_v_File);
}

// A request that changes the board, sent by a page of another site (the browser adds the
// board's credentials to it), is refused before its password: nothing stored, switched or
// restarted, no password prompt, nothing for the brake; the first refusal is logged with the
// address and the site. The board's own pages, and requests naming no page, are served.
TEST_F(HttpHandlerTest, ChangesSentByOtherSitesPagesAreRefused) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Starts the burst log from zero, so the single line counted below comes from this test alone.
  orv::reset_log_bursts();
  // The origin that the Host header describes. An Origin or Referer must match its scheme, host
  // and port: "other port" differs only in 8081 and is refused.
  const std::string board = "http://10.1.2.3:8080";
  struct Sender {
    std::string name;
    Headers headers;
    bool other;
  };
  // Each sender is tried with each change, 7 × 7 = 49 requests. "null" counts as another site.
  const std::vector<Sender> senders = {
      {"no page", {{"Host", "10.1.2.3:8080"}}, false},
      {"own origin", {{"Host", "10.1.2.3:8080"}, {"Origin", board}}, false},
      {"own referer", {{"Host", "10.1.2.3:8080"}, {"Referer", board + "/help.html"}}, false},
      {"other origin", {{"Host", "10.1.2.3:8080"}, {"Origin", "http://evil.example:8000"}}, true},
      {"other referer",
       {{"Host", "10.1.2.3:8080"}, {"Referer", "http://evil.example:8000/page.html"}},
       true},
      {"null origin", {{"Host", "10.1.2.3:8080"}, {"Origin", "null"}}, true},
      {"other port", {{"Host", "10.1.2.3:8080"}, {"Origin", "http://10.1.2.3:8081"}}, true},
  };
  struct Change {
    std::string command, document, file;
    int status;  // when taken
  };
  // `status` is the answer when the change is taken. test.cfg stores nothing and still answers
  // 200. "%73avef.php" is a percent-encoded spelling of the switch, which must be refused just
  // like the plain one.
  const std::vector<Change> changes = {
      {"POST", "/cnf.ini", "cnf.ini", 200},
      {"POST", "/iec101kp.cfg", "iec101kp.cfg", 200},
      {"POST", "/iec101%2Ecfg", "iec101.cfg", 200},
      {"POST", "/test.cfg", "", 200},
      {"GET", "/savef.php", "", 404},
      {"GET", "/nosavef.php", "", 404},
      {"GET", "/%73avef.php", "", 404},
  };
  // Numbers the tags so each stored body differs from the previous one and from the fixture's
  // file.
  int n = 0;
  for (const Sender& s : senders) {
    for (const Change& c : changes) {
      SCOPED_TRACE(s.name + " " + c.command + " " + c.document);
      // The flag starts opposite to what the change sets: false before savef, true before nosavef.
      // A refused request must leave it at `on`; a taken GET flips it to `!on`. For POSTs `on` is
      // false and no flip is checked.
      const bool on = c.document.find("nosavef") != std::string::npos;
      Save_Obmen_v_File = on;
      Reconfigure_Requested = false;
      // The file is read only for uploads; switches and the probe name no file.
      const std::string before = c.file.empty() ? "" : dir_.read(c.file);
      orv::HttpRequest r = request(c.command, c.document, "s3cret", true);
      r.remote_ip = "10.9.8.7";
      r.headers = s.headers;
      // Only the three files get a body. The test.cfg POST goes with an empty one.
      if (!c.file.empty()) r.body = valid_file(c.file, std::to_string(++n));
      const orv::HttpResponse a = handle(r);
      // Every request carries the right password, so no sender may get a password prompt or a
      // delay, whether refused or not.
      EXPECT_EQ(a.realm, "");
      EXPECT_EQ(a.delay_ms, 0);
      if (s.other) {
        EXPECT_EQ(a.status, 403);
        EXPECT_NE(a.text.find("another site"), std::string::npos) << a.text;
        EXPECT_EQ(Save_Obmen_v_File.load(), on);
        EXPECT_FALSE(Reconfigure_Requested);
        if (!c.file.empty()) {
          EXPECT_EQ(dir_.read(c.file), before);
        }
      } else {
        EXPECT_EQ(a.status, c.status);
        if (c.command == "GET") {
          EXPECT_EQ(Save_Obmen_v_File.load(), !on);
        }
        // Only a taken cnf.ini upload asks for a reconfiguration.
        EXPECT_EQ(Reconfigure_Requested.load(), c.file == "cnf.ini");
        if (!c.file.empty()) {
          EXPECT_EQ(dir_.read(c.file), r.body);
        }
      }
    }
  }
  // Whatever the credentials: no 401 that would bring up the browser's password prompt.
  for (const bool auth : {false, true}) {
    orv::HttpRequest r = request("POST", "/cnf.ini", "guess", auth);
    r.remote_ip = "10.9.8.7";
    r.headers = senders[3].headers;
    r.body = valid_file("cnf.ini", "x");
    const orv::HttpResponse a = handle(r);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.realm, "");
    EXPECT_EQ(a.delay_ms, 0);
  }
  // These globals are shared by every test in the process, and later tests expect both to be
  // false.
  Save_Obmen_v_File = false;
  Reconfigure_Requested = false;

  // One line for the burst, naming the address and the site; no password refused.
  const std::string log = dir_.read("log_iec104.txt");
  // There are 4 other senders × 7 changes + 2 = 30 refusals, yet one line. The first refusal is
  // sender 3 ("other origin") with the first change (cnf.ini), which is why the line names cnf.ini
  // and that site.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" HTTP upload of cnf.ini refused for 10.9.8.7: sent by a page of "
                     "http://evil.example:8000\n"),
            std::string::npos)
      << log;
  // The brake never heard of the guesses: the right password is answered at once.
  orv::HttpRequest right = request("GET", "/iec101.cfg", "s3cret", true);
  // The same address that sent the 30 refused requests: a delay of 0 shows none of them counted.
  right.remote_ip = "10.9.8.7";
  EXPECT_EQ(handle(right).delay_ms, 0);
}

// The comparison is byte for byte. A missing last byte, a trailing space or another case is
// refused. An empty configured password refuses everything, even an empty given one, and the probe
// test.cfg is guarded like the files.
TEST_F(HttpHandlerTest, ConfigurationFilesNeedThePassword) {
  struct Case {
    std::string configured, document, password;
    bool auth;
    int status;
  };
  const std::vector<Case> cases = {
      {"s3cret", "/iec101.cfg", "s3cret", true, 200},
      {"s3cret", "/cnf.ini", "s3cret", true, 200},
      {"s3cret", "/iec101.cfg", "s3cre", true, 401},
      {"s3cret", "/iec101.cfg", "s3cret ", true, 401},
      {"s3cret", "/iec101.cfg", "S3CRET", true, 401},
      {"s3cret", "/iec101.cfg", "", false, 401},
      {"s3cret", "/test.cfg", "wrong", true, 401},
      {"", "/iec101.cfg", "", true, 401},
      {"", "/iec101.cfg", "", false, 401},
      {"", "/test.cfg", "", true, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " " + c.document + " " + c.password);
    pwd = c.configured;
    const orv::HttpResponse r = handle(request("GET", c.document, c.password, c.auth));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.realm, "Vendrimar. Enter your password ");
      EXPECT_EQ(r.file_path, "");
      EXPECT_EQ(r.text, "");
    } else {
      EXPECT_EQ(r.realm, "");
      // The leading '/' is dropped and the name is joined to the program folder, whose path ends
      // in '/': "/iec101.cfg" becomes dir_.path() + "iec101.cfg".
      EXPECT_EQ(r.file_path, dir_.path() + c.document.substr(1));
      EXPECT_EQ(r.content_type, "application/octet-stream");
    }
  }
}

// The probe touches no file for GET or POST. It answers 200 with empty text and asks for the
// status page; over HTTP the server fills that in, as AnyUserNameWithThePasswordGetsTheExactBytes
// shows.
TEST_F(HttpHandlerTest, ProbeAnswersTheStatusPageAndTouchesNoFile) {
  for (const char* command : {"GET", "POST"}) {
    SCOPED_TRACE(command);
    orv::HttpRequest r = request(command, "/test.cfg", "s3cret", true);
    // A POST body that must not be written anywhere.
    r.body = "data";
    const orv::HttpResponse a = handle(r);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.text, "");
    EXPECT_EQ(a.file_path, "");
    EXPECT_TRUE(a.status_page_when_empty);
    EXPECT_FALSE(orv::file_exists(dir_.path() + "test.cfg"));
  }
}

// The file is removed after SetUp wrote it. The answer is 500 with the file's name in the text and
// no file path to send.
TEST_F(HttpHandlerTest, MissingConfigurationFileAnswers500) {
  std::filesystem::remove(dir_.path() + "iec101kp.cfg");
  const orv::HttpResponse r = handle(request("GET", "/iec101kp.cfg", "s3cret", true));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.file_path, "");
  EXPECT_NE(r.text.find("iec101kp.cfg"), std::string::npos);
}

// Whole texts are compared with their lengths. The embedded '\0' makes "a\0" differ from "a", a
// prefix never matches, and high bytes compare as plain bytes.
TEST(HttpPassword, ComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "a", false},
      {std::string("a\0", 2), "a", false},
      {"\xFF\xFE", "\xFF\xFE", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orv::password_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

// The stored password is Windows-1251; a client may send it as those bytes or in UTF-8.
TEST(HttpPassword, MatchesTheStoredBytesOrTheirUtf8Form) {
  // W gives the stored form of the literal. The cases compare it with itself, with the UTF-8
  // literal of this source, and with near misses.
  const std::string cyr = orv::W("Пароль");
  struct Case {
    std::string given, stored;
    bool match;
  };
  const std::vector<Case> cases = {
      {"s3cret", "s3cret", true},
      {"s3cre", "s3cret", false},
      {cyr, cyr, true},
      {"Пароль", cyr, true},  // the source is UTF-8
      {"пароль", cyr, false},
      {"Пароль ", cyr, false},
      {orv::W("Пароль"), "Пароль", false},  // a stored UTF-8 text is only its bytes
      {"N\xB9"
       "1",
       "N\xB9"
       "1",
       true},
      {"N№1",
       "N\xB9"
       "1",
       true},  // three bytes in UTF-8
      {"N?1",
       "N\xB9"
       "1",
       false},
      // 0x98 is no character: such a password has no UTF-8 form to match.
      {"a\x98", "a\x98", true},
      {"a?", "a\x98", false},
      {"", "", true},
  };
  // password_matches is asymmetric: `given` may be the stored bytes or their UTF-8 form, while
  // `stored` is always read as Windows-1251 bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(orv::password_matches(c.given, c.stored), c.match) << c.given << " / " << c.stored;
  }
}

// Uploads of "cnf.ini" with passwords around the limit and in Cyrillic, and the requests that
// follow once the file is read again as at a restart: a password no request could carry back is
// refused and the old file kept; the others come back as their bytes or in UTF-8.
TEST_F(HttpHandlerTest, UploadedPasswordsComeBackInEitherEncoding) {
  // An empty `reason` means the upload is taken. Otherwise it is the start of the 400 text.
  struct Case {
    std::string pwd, reason;  // reason: start of the 400's text; "" for taken
  };
  const std::vector<Case> cases = {
      {std::string(256, 'p'), ""},
      {std::string(256, '\xEF'), ""},  // 256 Cyrillic letters, 512 bytes in UTF-8
      {orv::W("Пароль №1"), ""},
      {std::string(257, 'p'),
       "cnf.ini:6: pwd has 257 bytes, more than 256: no request could carry it"},
      {std::string(257, '\xEF'), "cnf.ini:6: pwd has 257 bytes, more than 256"},
      {std::string(3000, 'p'), "cnf.ini:6: pwd has 3000 bytes, more than 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pwd.size()) + " bytes: " + c.pwd.substr(0, 12));
    // A taken case reloads cnf.ini and so changes `pwd`. It is set back so each upload
    // authenticates with "s3cret".
    pwd = "s3cret";
    Reconfigure_Requested = false;
    // On refusal the file must stay byte-equal to this copy.
    const std::string before = dir_.read("cnf.ini");
    orv::HttpRequest up = request("POST", "/cnf.ini", "s3cret", true);
    up.body =
        "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=80\n[pwd]\npwd=" + c.pwd +
        "\n";
    const orv::HttpResponse a = handle(up);
    if (!c.reason.empty()) {
      EXPECT_EQ(a.status, 400);
      EXPECT_TRUE(a.text.starts_with(c.reason)) << a.text;
      EXPECT_EQ(dir_.read("cnf.ini"), before);
      EXPECT_FALSE(Reconfigure_Requested);
      continue;
    }
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(Reconfigure_Requested);
    // Reads the stored file as a restart would, which sets `pwd` from it. The ASSERT shows the
    // password survived the round trip unchanged.
    Read_Cnf_Ini(dir_.path() + "cnf.ini");
    ASSERT_EQ(pwd, c.pwd);
    // Both encodings must open the file, while one byte less, one byte more and the old password
    // are refused. For the all-'p' passwords both forms are the same bytes.
    const std::vector<std::pair<std::string, int>> requests = {
        {c.pwd, 200},           {orv::cp1251_to_utf8(c.pwd), 200},
        {c.pwd.substr(1), 401}, {orv::cp1251_to_utf8(c.pwd) + "x", 401},
        {"s3cret", 401},
    };
    for (const auto& [given, status] : requests) {
      EXPECT_EQ(handle(request("GET", "/iec101.cfg", given, true)).status, status)
          << given.size() << " bytes";
    }
  }
  Reconfigure_Requested = false;
}

// Only the three exact names are stored, after percent decoding. A folder prefix, a "..", or an
// extra suffix gives 404 and writes nothing.
TEST_F(HttpHandlerTest, UploadsStoreOnlyTheThreeFiles) {
  struct Case {
    std::string document;
    int status;
    std::string stored_as;  // "" for nothing stored
    bool reconfigure;
  };
  const std::vector<Case> cases = {
      {"/iec101.cfg", 200, "iec101.cfg", false},   {"/iec101kp.cfg", 200, "iec101kp.cfg", false},
      {"/iec101%2Ecfg", 200, "iec101.cfg", false}, {"/other.cfg", 404, "", false},
      {"/web/iec101.cfg", 404, "", false},         {"/css/../iec101.cfg", 404, "", false},
      {"/iec101.cfg.bak", 404, "", false},         {"/cnf.ini", 200, "cnf.ini", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    Reconfigure_Requested = false;
    orv::HttpRequest r = request("POST", c.document, "s3cret", true);
    // For refused documents `stored_as` is "" and valid_file returns a valid cnf.ini text, so the
    // 404 comes from the name alone.
    r.body = valid_file(c.stored_as, std::to_string(++n));
    const orv::HttpResponse a = handle(r);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(Reconfigure_Requested.load(), c.reconfigure);
    if (!c.stored_as.empty()) {
      EXPECT_EQ(dir_.read(c.stored_as), r.body);
      // The stored file is readable and writable by its owner only.
      EXPECT_EQ(mode_of(dir_.path() + c.stored_as), 0600u);
    }
    // Checked after every case: no refused name ever creates a file, in the folder or under web/.
    EXPECT_FALSE(orv::file_exists(dir_.path() + "other.cfg"));
    EXPECT_FALSE(orv::file_exists(dir_.path() + "web/iec101.cfg"));
  }
  // Without the password nothing is stored.
  orv::HttpRequest r = request("POST", "/iec101.cfg", "bad", true);
  r.body = "x";
  EXPECT_EQ(handle(r).status, 401);
  EXPECT_NE(dir_.read("iec101.cfg"), "x");
}

TEST_F(HttpHandlerTest, MultipartUploadStoresTheFilePart) {
  orv::HttpRequest r = request("POST", "/iec101kp.cfg", "s3cret", true);
  // Only the part with a filename is stored. The "note" part is skipped, and the CR LF before the
  // closing boundary is not part of the file, as the exact comparison on the next lines shows.
  r.content_type = "multipart/form-data; boundary=XyZ";
  r.body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"iec101kp.cfg\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      valid_file("iec101kp.cfg", "m") + "\r\n--XyZ--\r\n";
  EXPECT_EQ(handle(r).status, 200);
  EXPECT_EQ(dir_.read("iec101kp.cfg"), valid_file("iec101kp.cfg", "m"));
}

// Nothing sent is refused like a bad file (400); a failed write answers 500. Either keeps the
// old file and leaves no temporary file behind.
TEST_F(HttpHandlerTest, BadUploadsKeepTheOldFile) {
  for (const std::string name : {"iec101.cfg", "iec101kp.cfg", "cnf.ini"}) {
    SCOPED_TRACE(name);
    const std::string old = dir_.read(name);
    orv::HttpRequest empty = request("POST", "/" + name, "s3cret", true);
    orv::HttpRequest no_file = empty;
    no_file.content_type = "multipart/form-data; boundary=B";
    no_file.body = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--B--\r\n";
    // Pointers avoid copying the requests into the initializer list.
    for (const orv::HttpRequest* r : {&empty, &no_file}) {
      const orv::HttpResponse a = handle(*r);
      EXPECT_EQ(a.status, 400);
      EXPECT_TRUE(a.text.starts_with(name + ":1: ")) << a.text;
    }
    EXPECT_EQ(dir_.read(name), old);
  }
  // The refused cnf.ini uploads asked for no reconfiguration either.
  EXPECT_FALSE(Reconfigure_Requested);
  const std::string before = dir_.read("iec101.cfg");
  orv::HttpRequest too_big = request("POST", "/iec101.cfg", "s3cret", true);
  // Roughly 64 KiB, well above the 4096-byte file size limit set below.
  too_big.body = "KP,1,1,A,h\n;" + std::string(64 * 1024, 'z') + "\n";
  // The file system refuses the write: a file size limit below the upload.
  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ ends the process when a write passes RLIMIT_FSIZE. Ignored, the write fails
  // with EFBIG instead, and the handler has to report that error.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered; the saved limits are put back below.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored right after the call, before any check, so later writes
  // in this process are not cut short.
  const orv::HttpResponse a = handle(too_big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(a.status, 500);
  // The cause, so that whoever reads it knows what to mend, and what was done.
  EXPECT_EQ(a.text, "Cannot write file \"iec101.cfg\": " + std::string(std::strerror(EFBIG)) +
                        ". The old file is kept.");
  EXPECT_EQ(a.text.find(dir_.path()), std::string::npos);  // no folder names to the client
  EXPECT_EQ(dir_.read("iec101.cfg"), before);
  // The failed write removed its temporary file, and the old file is unchanged.
  EXPECT_TRUE(leftovers(dir_.path()).empty());
  EXPECT_FALSE(Reconfigure_Requested);
}

// Other methods answer 200 and do nothing: cnf.ini keeps the fixture's text and nothing is
// reconfigured.
TEST_F(HttpHandlerTest, OtherMethodsAnswer200WithoutAction) {
  for (const char* command : {"PUT", "DELETE", "HEAD", "OPTIONS"}) {
    orv::HttpRequest r = request(command, "/cnf.ini", "s3cret", true);
    r.body = "x";
    EXPECT_EQ(handle(r).status, 200) << command;
  }
  EXPECT_EQ(dir_.read("cnf.ini"), "[pwd]\npwd=s3cret\n");
  EXPECT_FALSE(Reconfigure_Requested);
}

std::string many_stations(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "KP," + std::to_string(i) + ",1,K" + std::to_string(i) + ",h\n";
  return s;
}

// What the next start would refuse is refused now, with where and why; the old file stays and
// the live tables are not touched.
TEST_F(HttpHandlerTest, UploadsTheServiceWouldRefuseAnswer400WithTheReason) {
  struct Case {
    std::string name, body, reason;  // reason: start of the answer's text
  };
  // With one port shared by all stations the refusal comes at station 61; with a port each it
  // comes at station 41.
  const auto same_port = [](int) { return std::string("/dev/ttyS0"); };
  const auto own_port = [](int i) { return "/dev/ttyS" + std::to_string(i); };
  const std::string pw100(100, 'p');
  const std::vector<Case> cases = {
      {"iec101.cfg", "KP,1,1,A,h\nTS,1001,1,,\"x\",8272,zz\n",
       "iec101.cfg:2: bad number in field AdrASDU"},
      // Taken only in part: cut short, another kind of file, a login the server would cut.
      {"iec101.cfg", ";kol,2\nKP,1,1,A,h\nPER,0\n", "iec101.cfg:1: the station count is 2"},
      {"iec101.cfg", "KP,1,1,A,h\r\nKP,2,1,\xCF", "iec101.cfg:2: the last line has no line end"},
      {"iec101.cfg", "<!DOCTYPE html>\n<html><body>KP,1</body></html>\n",
       "iec101.cfg:1: no station, signal or setting line: '<!DOCTYPE html>'"},
      {"iec101.cfg", "{\n  \"KP\": [1, 2]\n}\n", "iec101.cfg:1: no station, signal or setting"},
      {"iec101.cfg", "; only a note\n\n", "iec101.cfg:1: no station, signal or setting line"},
      {"iec101.cfg", "KP,1,1,A,h\nOPC_UA_password," + pw100 + "\nOPC_UA_username,u\n",
       "iec101.cfg:2: OPC_UA_password has 100 bytes: the OPC UA server takes at most 99"},
      {"iec101.cfg", "KP,1,1,A,h\nOPC_UA_username," + pw100 + "\nOPC_UA_password,p\n",
       "iec101.cfg:2: OPC_UA_username has 100 bytes"},
      {"iec101.cfg", "KP,1,1,A,h\nOPC_UA_password,ab,cd\n",
       "iec101.cfg:2: more than one value: the text after ',' would be lost"},
      {"iec101kp.cfg", kp_file(2, same_port).substr(0, 40),
       "iec101kp.cfg:1: the station count 2 needs 47 lines, the file has 11"},
      // Read wrongly, or taken with a warning at the start.
      {"iec101kp.cfg",
       "1\n/dev/"
       "ttyS0\n9600\nE\nS\n100\n3\n0\n1\n100\n100\n100\n1\n2\n2\n0\n1\n10\n1\n70000\n0\n0\n0\n"
       "0\n",
       "iec101kp.cfg:20: station 1: PortTCP out of range 1..65535: 70000"},
      {"iec101kp.cfg", "3" + kp_file(2, same_port).substr(1),
       "iec101kp.cfg:1: the station count 3 needs 70 lines, the file has 47: blocks for 2"},
      {"iec101.cfg", "KP,1,1,A,h\nTS,1001,1,,\"a\",8272,1,5\nTIT,1001,1,,\"b\",8280,1,5\n",
       "iec101.cfg:3: station 1 'A': signal 'b' has the addresses of signal 'a' (line 2)"},
      {"iec101.cfg", "KP,1,1,\xD0\x9F\xD0\xA1,h\n", "iec101.cfg:1: the text reads as UTF-8"},
      {"iec101.cfg", "\xEF\xBB\xBFKP,1,1,A,h\n",
       "iec101.cfg:1: the file starts with a UTF-8 byte order mark"},
      {"iec101kp.cfg", kp_file(1, same_port) + "0\n", "iec101kp.cfg:25: a line past the 24"},
      {"iec101kp.cfg", kp_file(1, same_port) + "19", "iec101kp.cfg:25: the last line has no"},
      {"iec101kp.cfg", "<html>\n", "iec101kp.cfg:1: bad number in field station count"},
      {"cnf.ini", "[pwd]\r\npwd=s3c", "cnf.ini:2: the last line has no line end"},
      {"iec101.cfg", "TS,1001,1,,\"x\",8272,1,1\n", "iec101.cfg:1: "},
      {"iec101.cfg", std::string("KP,1,1,A,h\nTS,1\x00\x01\x02", 18),
       "iec101.cfg:2: not a text file: byte 0x00 in column 5"},
      {"iec101.cfg", std::string("\x7F\x45\x4C\x46\x02\x01\x01", 7), "iec101.cfg:1: not a text"},
      {"iec101.cfg", many_stations(981), "iec101.cfg:981: more than 980 stations"},
      {"iec101kp.cfg", "1\n/dev/ttyS0\nfast\n", "iec101kp.cfg:3: bad number in field BaudRate"},
      {"iec101kp.cfg", "981\n", "iec101kp.cfg:1: station count out of range"},
      {"iec101kp.cfg", kp_file(41, own_port), "iec101kp.cfg:562: station 41 '': more than 40"},
      {"iec101kp.cfg", kp_file(61, same_port), "iec101kp.cfg:842: station 61 '': its line"},
      {"iec101kp.cfg", std::string("1\n\0", 3), "iec101kp.cfg:2: not a text file"},
      {"cnf.ini", std::string("\0\0\0\0", 4), "cnf.ini:1: not a text file"},
      {"cnf.ini", "[UseWebServer]\nUseWebServer=1\ngarbage\n", "cnf.ini:3: "},
      {"cnf.ini", "UseWebServer=1\n", "cnf.ini:1: "},
      {"cnf.ini", "[UseWebServer]\nUseWebServer=yes\n",
       "cnf.ini:2: bad number in field UseWebServer"},
      {"cnf.ini", "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=0\n",
       "cnf.ini:4: Port_WebServ out of range 1..65535"},
      {"cnf.ini", "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=70000\n",
       "cnf.ini:4: Port_WebServ out of range"},
      {"cnf.ini", "[Timeout_Merc230]\nTimeout_Merc230=0\n", "cnf.ini:2: Timeout_Merc230 out"},
      // Nothing of this file: every setting would be a default (web server off, no password).
      {"cnf.ini", "; only a note\n\n", "cnf.ini:1: no key of this file"},
      {"cnf.ini", "[General]\nLanguage=en\n[Window]\nWidth=800\n", "cnf.ini:1: no key of this"},
      {"cnf.ini", "[Settings]\npwd=s3cret\nUseWebServer=1\n", "cnf.ini:1: no key of this file"},
      // The board would be cut off from HTTP: only someone at it could mend that.
      {"cnf.ini", "[UseWebServer]\nUseWebServer=0\n[Port_WebServ]\nPort_WebServ=80\n[pwd]\npwd=p\n",
       "cnf.ini:2: UseWebServer=0 would switch the web server off: no upload could undo it; "
       "change that on the board itself"},
      {"cnf.ini", "[Port_WebServ]\nPort_WebServ=80\n[pwd]\npwd=p\n",
       "cnf.ini:1: no UseWebServer=1 would switch the web server off"},
      {"cnf.ini", "[UseWebServer]\nUseWebServer=1\n[pwd]\npwd=p\n",
       "cnf.ini:1: no Port_WebServ: the web server would move to the default port: no upload "
       "could undo it; change that on the board itself"},
      {"cnf.ini", "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=80\n[pwd]\npwd=\n",
       "cnf.ini:6: an empty pwd would refuse every download and upload: no upload could undo it; "
       "change that on the board itself"},
      {"cnf.ini", "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=80\n",
       "cnf.ini:1: no pwd would refuse every download and upload"},
      // A password no request could carry back.
      {"cnf.ini", "[pwd]\npwd=" + std::string(2000, 'p') + "\n",
       "cnf.ini:2: pwd has 2000 bytes, more than 256: no request could carry it"},
  };
  // The live tables are recorded so the checks at the end show that refused uploads never load
  // them.
  const int32_t stations_before = Station_Count;
  const std::string name_before = Station_Table[1].NameKP;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.reason);
    // Each case compares the file with its own earlier copy, so a case that wrongly stored
    // something would be caught by the next.
    const std::string before = dir_.read(c.name);
    orv::HttpRequest r = request("POST", "/" + c.name, "s3cret", true);
    r.body = c.body;
    const orv::HttpResponse a = handle(r);
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.text.starts_with(c.reason)) << a.text;
    // The reason must not reveal the program folder's path to the client.
    EXPECT_EQ(a.text.find(dir_.path()), std::string::npos);
    EXPECT_EQ(dir_.read(c.name), before);
    EXPECT_FALSE(Reconfigure_Requested);
  }
  EXPECT_EQ(Station_Count, stations_before);
  EXPECT_EQ(Station_Table[1].NameKP, name_before);
  // No refused upload left a temporary file behind.
  EXPECT_TRUE(leftovers(dir_.path()).empty());
}

// Whole files pass: what the writers write (a station count, CR LF, no station at all), the
// installed samples, a login of the longest length, and a one-line file without a line end.
TEST_F(HttpHandlerTest, WholeFilesAreTaken) {
  // Round-trip files in the test data and the samples installed with the program must all pass the
  // whole-file check.
  const std::string data = std::string(ORV_TEST_DATA_DIR) + "/config/";
  const std::string samples = std::string(ORV_TEST_DATA_DIR) + "/../../config/samples/";
  std::vector<std::pair<std::string, std::string>> files = {
      {"iec101.cfg", data + "roundtrip_lf.cfg"},
      {"iec101.cfg", data + "roundtrip_crlf.cfg"},
      {"iec101kp.cfg", data + "roundtrip_kp.cfg"},
      {"iec101kp.cfg", data + "roundtrip_kp_crlf.cfg"},
      {"iec101.cfg", samples + "iec101.cfg"},
      {"iec101kp.cfg", samples + "iec101kp.cfg"},
      {"cnf.ini", samples + "cnf.ini"},
  };
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [name, path] : files) {
    std::string text;
    ASSERT_TRUE(orv::read_file(path, text)) << path;
    texts.emplace_back(name, text);
  }
  // The writer with no station, and with the longest login the server takes whole.
  T_KP kp;
  kp.NameKP = "A";
  kp.IP = "h";
  kp.Kol_TS = 1;
  kp.TS_arr.resize(21);
  kp.TS_arr[1].NameTS = "s";
  kp.Kol_TI = 1;
  kp.TI_arr.resize(21);
  kp.TI_arr[1].NameTI = "t";
  // Overwrites the fixture's station 1 for the writer. TearDown resets the tables afterwards.
  Station_Table[1] = kp;
  // n = 0 writes a file with no station and n = 1 writes one station, both with a 99-byte login;
  // 100 bytes is refused above.
  for (int32_t n : {0, 1}) {
    Station_Count = n;
    OPC_UA_username = std::string(99, 'u');
    OPC_UA_password = std::string(99, 'p');
    // The writer's text goes to w.cfg, which is read back as an iec101.cfg; the current
    // iec101kp.cfg is read back as its partner.
    Write_Iec101_Cfg(dir_.path() + "w.cfg", "");
    texts.emplace_back("iec101.cfg", dir_.read("w.cfg"));
    texts.emplace_back("iec101kp.cfg", dir_.read("iec101kp.cfg"));
  }
  texts.emplace_back("iec101.cfg", ";kol,0\n");  // an older writer's file without stations
  texts.emplace_back("iec101kp.cfg", "0");
  texts.emplace_back("iec101kp.cfg", kp_file(1, [](int) { return std::string("COM1"); }) + "\n");
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name + ": " + text.substr(0, 30));
    // The check is called directly, with no handler or files. It must not throw for any of these
    // texts.
    EXPECT_NO_THROW(orv::check_config_whole(name, text));
  }
}

// Each file is read with the other one as it is now; a current file that is broken by itself
// does not hold back the upload of its partner (it has to be replaced anyway).
TEST_F(HttpHandlerTest, UploadIsReadWithTheOtherCurrentFile) {
  struct Case {
    std::string current_name, current, name, body;
    int status;
  };
  const auto port = [](int) { return std::string("/dev/ttyS0"); };
  // Uploading a station list is taken even when the current station file is broken ("zz") or lists
  // 61 stations on one port. A station file with 61 stations is refused even though the current
  // station list is good.
  const std::vector<Case> cases = {
      {"iec101kp.cfg", kp_file(2, port), "iec101.cfg", many_stations(2), 200},
      {"iec101kp.cfg", "zz\n", "iec101.cfg", many_stations(2), 200},
      {"iec101kp.cfg", kp_file(61, port), "iec101.cfg", many_stations(2), 200},
      {"iec101.cfg", many_stations(3), "iec101kp.cfg", kp_file(3, port), 200},
      {"iec101.cfg", "KP,x\n", "iec101kp.cfg", kp_file(3, port), 200},
      {"iec101.cfg", many_stations(3), "iec101kp.cfg", kp_file(61, port), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current_name + " " + c.current.substr(0, 20));
    // The partner file is written before each case and not restored, so each case sets its own
    // partner.
    dir_.write(c.current_name, c.current);
    orv::HttpRequest r = request("POST", "/" + c.name, "s3cret", true);
    r.body = c.body;
    const orv::HttpResponse a = handle(r);
    EXPECT_EQ(a.status, c.status) << a.text;
    // The stored file equals the body exactly when the upload was taken.
    EXPECT_EQ(dir_.read(c.name) == c.body, c.status == 200);
    // An upload never rewrites its partner.
    EXPECT_EQ(dir_.read(c.current_name), c.current);
  }
}

TEST(UploadLeftovers, OnlyTheWritersTemporaryFilesOfTheThreeFilesGo) {
  orv::web_test::ProgramDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::string name;
    bool removed;
  };
  // Only "<one of the three files>.tmp." followed by exactly six letters or digits is removed.
  // Three characters, seven, a '-', another file name or a prefix before the name are all kept.
  const std::vector<Case> cases = {
      {"iec101.cfg.tmp.Ab12Z9", true},  {"iec101kp.cfg.tmp.abcdef", true},
      {"cnf.ini.tmp.000000", true},     {"iec101.cfg", false},
      {"iec101.cfg.tmp.abc", false},    {"iec101.cfg.tmp.abcdefg", false},
      {"iec101.cfg.tmp.ab-def", false}, {"other.cfg.tmp.abcdef", false},
      {"log_service.txt", false},       {"xiec101.cfg.tmp.abcdef", false},
  };
  for (const Case& c : cases) dir.write(c.name, "x");
  // These names match the pattern, but a folder and a symbolic link are left alone: only regular
  // files go.
  std::filesystem::create_directory(dir.path() + "cnf.ini.tmp.dir123");
  std::filesystem::create_symlink(dir.path() + "log_service.txt",
                                  dir.path() + "iec101.cfg.tmp.link12");
  // The count returned is the number of files removed, here the three with `removed` set.
  EXPECT_EQ(Remove_Upload_Leftovers(dir.path()), 3);
  for (const Case& c : cases) {
    EXPECT_EQ(orv::file_exists(dir.path() + c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "cnf.ini.tmp.dir123"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "iec101.cfg.tmp.link12"));
  // A missing folder removes nothing and returns 0 rather than failing.
  EXPECT_EQ(Remove_Upload_Leftovers(dir.path() + "missing/"), 0);
}

// ---------------------------------------------------------------------------------------------
// Over HTTP

struct Reply {
  // Stays 0 when the transfer fails, such as on a timeout or a refused connection.
  long status = 0;
  std::string body;
  std::vector<std::string> headers;
  // Compares whole header lines, so the name, the value and the single space between them all
  // count.
  bool has_header(const std::string& line) const {
    for (const std::string& h : headers)
      if (h == line) return true;
    return false;
  }
  // The name is matched regardless of case, must be followed by ':', and the value starts two
  // characters later. "Content-Type: image/png" gives "image/png". A header with no space after
  // ':' would lose its first character.
  std::string header(const std::string& name) const {
    for (const std::string& h : headers)
      if (h.size() > name.size() + 1 && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0 &&
          h[name.size()] == ':')
        return h.substr(name.size() + 2);
    return "";
  }
};

// Returning the full count tells libcurl every byte was taken; any other count would abort the
// transfer.
size_t collect_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, the status line included. Line ends are trimmed, and
// the empty line ending the head is dropped.
size_t collect_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * n;
}

struct Client {
  // Only the password is compared by the server; the user name can be anything, as
  // AnyUserNameWithThePasswordGetsTheExactBytes shows.
  std::string user, password;
  bool auth = false;
  std::string body;  // POST when set (or post is true)
  bool post = false;
  // When set, the body is sent as a form part named "file" with this file name.
  std::string multipart_name;  // a form upload instead of a raw body
};

// reuse: a handle kept between calls, so its connection stays open (keep-alive).
Reply fetch(int port, const std::string& path, const Client& c = {}, CURL* reuse = nullptr) {
  Reply reply;
  // With `reuse`, curl_easy_reset clears the options but keeps the open connection, so repeated
  // calls go over one keep-alive connection.
  CURL* curl = reuse != nullptr ? reuse : curl_easy_init();
  if (curl == nullptr) return reply;
  if (reuse != nullptr) curl_easy_reset(curl);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Sends the path as written, without removing "." or ".." segments.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // No signals in libcurl, so several threads can call fetch at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A hung server gives status 0 after 20 s rather than blocking the test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (c.auth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, c.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, c.password.c_str());
  }
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
  if (!c.multipart_name.empty()) {
    mime = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filename(part, c.multipart_name.c_str());
    curl_mime_data(part, c.body.data(), c.body.size());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  } else if (c.post || !c.body.empty()) {
    // As the configurator sends it.
    headers = curl_slist_append(headers, "Content-Type: text/html; charset=ISO-8859-1");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The size is set before the data, so COPYPOSTFIELDS copies that many bytes rather than
    // stopping at a '\0'.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, c.body.data());
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  // Either pointer may still be null here; both free calls accept that.
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  // Only a handle made here is cleaned up. A reused one belongs to the caller.
  if (reuse == nullptr) curl_easy_cleanup(curl);
  return reply;
}

// A plain TCP connection for what a well-behaved client never sends.
class RawClient {
 public:
  // A failed socket leaves fd_ at -1 and connect fails, so connected() reports false and each test
  // stops at its ASSERT.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Each recv waits at most 10 s, so a server that never answers ends the receive loop.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Up to max bytes, or until the peer closes.
  std::string receive(size_t max = SIZE_MAX) {
    std::string out;
    char buf[4096];
    while (out.size() < max) {
      // Never asks for more than what remains of `max`. receive(25) therefore takes exactly the
      // interim answer and leaves the final one unread.
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max - out.size()), 0);
      // 0 means the peer closed; -1 means an error or the 10 s timeout. Both end the read with
      // what was received so far.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    // A linger time of 0 makes close send a reset and drop unsent data. This is the abrupt
    // departure ClientLeavingMidAnswerDoesNotHurtTheServer needs.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The first line of the answer, or the whole answer if it has no CR LF.
std::string status_line(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

const std::string kBasicS3cret = "Authorization: Basic OnMzY3JldA==\r\n";  // ":s3cret"

class HttpTransferTest : public HttpHandlerTest {
 protected:
  // libcurl's global setup runs once for the suite, before any handle is made.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    HttpHandlerTest::SetUp();
    std::string error;
    // Port 0 lets the system choose a free port, which is then read back.
    ASSERT_TRUE(Start_Web_Server(0, error)) << error;
    port_ = Web_Server_Port();
    ASSERT_GT(port_, 0);
  }

  Client with_password(const std::string& user = "") const {
    Client c;
    c.auth = true;
    c.user = user;
    c.password = "s3cret";
    return c;
  }

  int port_ = 0;
};

// Without credentials and with a wrong password, both the file and the probe get 401 with the
// realm line and none of the file's bytes. An upload is refused the same way.
TEST_F(HttpTransferTest, RefusesWithTheExactRealm) {
  Client wrong = with_password();
  wrong.password = "nope";
  for (const Client& c : {Client{}, wrong}) {
    for (const char* path : {"/iec101.cfg", "/test.cfg"}) {
      const Reply r = fetch(port_, path, c);
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_TRUE(r.has_header(kRealmHeader)) << path;
      EXPECT_EQ(r.body.find("KP,1"), std::string::npos);
    }
    Client post = c;
    post.body = "new";
    EXPECT_EQ(fetch(port_, "/iec101.cfg", post).status, 401);
  }
  // With no configured password, even an empty given one is refused, and the file is unchanged.
  pwd.clear();
  Client empty = with_password();
  empty.password = "";
  EXPECT_EQ(fetch(port_, "/iec101.cfg", empty).status, 401);
  EXPECT_EQ(dir_.read("iec101.cfg"), kCfgBytes);
}

TEST_F(HttpTransferTest, AnyUserNameWithThePasswordGetsTheExactBytes) {
  // The user name is ignored: empty, plain or with high bytes, the password alone yields the exact
  // bytes.
  for (const std::string user : {"", "admin", "\xC8\xE2\xE0\xED"}) {
    const Reply r = fetch(port_, "/iec101.cfg", with_password(user));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kCfgBytes);
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  }
  const Reply probe = fetch(port_, "/test.cfg", with_password());
  EXPECT_EQ(probe.status, 200);
  // The probe's empty 200 is filled with this status page by the server.
  EXPECT_EQ(probe.body,
            "<html><head><title>200 OK</title></head><body><h1>200 OK</h1></body></html>\n");
  const Reply kp = fetch(port_, "/iec101kp.cfg", with_password());
  EXPECT_EQ(kp.body, "0\n");
}

TEST_F(HttpTransferTest, PagesAndFiles) {
  const Reply page = fetch(port_, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=windows-1251");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  std::string content, type, cache;
  // The page over HTTP must be byte-equal to what the dispatcher builds for the same request.
  Web_Dispatch(content, "GET", "/", "", type, cache);
  EXPECT_EQ(page.body, content);
  std::string logo;
  ASSERT_TRUE(orv::read_file(dir_.path() + "web/images/logo.png", logo));
  const Reply png = fetch(port_, "/images/logo.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.body, logo);
  EXPECT_EQ(fetch(port_, "/nothing.php").status, 404);
}

// Each file is uploaded as a raw body and as a form part: 2 × 3 uploads.
TEST_F(HttpTransferTest, UploadsReplaceAtomicallyWithMode0600) {
  const std::string files[] = {"iec101.cfg", "iec101kp.cfg", "cnf.ini"};
  for (int multipart = 0; multipart < 2; ++multipart) {
    for (const std::string& name : files) {
      SCOPED_TRACE(name + (multipart ? " multipart" : " raw"));
      Reconfigure_Requested = false;
      const std::string path = dir_.path() + name;
      const ino_t old_inode = inode_of(path);
      Client c = with_password("someone");
      c.body = valid_file(name, name + std::to_string(multipart));
      if (multipart) c.multipart_name = name;
      const Reply r = fetch(port_, "/" + name, c);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(dir_.read(name), c.body);
      EXPECT_EQ(mode_of(path), 0600u);
      // A different inode shows that a new file was renamed into place rather than the old one
      // rewritten. A reader therefore sees either the old file or the new one whole.
      EXPECT_NE(inode_of(path), old_inode);  // a new file renamed over the old one
      EXPECT_EQ(Reconfigure_Requested.load(), name == "cnf.ini");
      // The download hands back what was stored.
      EXPECT_EQ(fetch(port_, "/" + name, with_password()).body, c.body);
    }
  }
  Reconfigure_Requested = false;
  Client other = with_password();
  other.body = "x";
  // A name outside the three is refused before anything is written.
  EXPECT_EQ(fetch(port_, "/iec101.txt", other).status, 404);
  EXPECT_FALSE(orv::file_exists(dir_.path() + "iec101.txt"));
  EXPECT_FALSE(Reconfigure_Requested);
  EXPECT_TRUE(leftovers(dir_.path()).empty());
}

TEST_F(HttpTransferTest, DocumentsLeavingTheWebFolderAnswer404) {
  dir_.write("secret.css", "outside");
  // These go over a raw socket, so no client rewrites them first. Each one uses "..", its
  // percent-encoded forms, backslashes, a '\0', a double slash or the folder's absolute path.
  const std::vector<std::string> targets = {
      "/../secret.css",
      "/css/../../secret.css",
      "/%2e%2e/secret.css",
      "/css/%2E%2E/%2e%2e/secret.css",
      "/%2e%2e%2fsecret.css",
      "/css/style.css%00.png",
      "/css%5c..%5c..%5csecret.css",
      "/css\\..\\..\\secret.css",
      "//etc/passwd",
      "/" + dir_.path() + "secret.css",
      "/../iec101.cfg",
      "/css/../iec101.cfg",
      "/%2e%2e/cnf.ini",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    // "Connection: close" makes the server end the connection, so receive() returns the whole
    // answer.
    ASSERT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + kBasicS3cret +
                       "Connection: close\r\n\r\n"));
    const std::string answer = c.receive();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(answer.find("outside"), std::string::npos);
    // Neither the file outside the web folder nor the password may appear in any answer.
    EXPECT_EQ(answer.find("s3cret"), std::string::npos);
  }
}

TEST_F(HttpTransferTest, OversizedBodyIsRefused) {
  // A station and a long comment, `size` bytes in all.
  const auto file_of = [](size_t size) {
    const std::string head = "KP,1,1,A,h\n;";
    return head + std::string(size - head.size() - 1, 'x') + "\n";
  };
  Client c = with_password();
  // One byte over the limit gives 413 and leaves the old file.
  c.body = file_of(orv::kMaxUploadBytes + 1);
  const Reply r = fetch(port_, "/iec101.cfg", c);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(dir_.read("iec101.cfg"), kCfgBytes);
  // The largest accepted body goes through.
  c.body = file_of(orv::kMaxUploadBytes);
  EXPECT_EQ(fetch(port_, "/iec101.cfg", c).status, 200);
  // Exactly at the limit is taken whole.
  EXPECT_EQ(dir_.read("iec101.cfg").size(), orv::kMaxUploadBytes);
}

TEST_F(HttpTransferTest, ClientLeavingMidAnswerDoesNotHurtTheServer) {
  // A 3 MiB file cannot be sent before the client resets, so the server is caught mid-answer.
  dir_.write("iec101.cfg", std::string(3 * 1024 * 1024, 'c'));
  const std::vector<std::string> requests = {
      "GET /iec101.cfg HTTP/1.1\r\nHost: x\r\n" + kBasicS3cret + "\r\n",
      "GET /titek.php?p_ti=all HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /cnf.ini HTTP/1.1\r\nHost: x\r\n" + kBasicS3cret + "Content-Length: 100000\r\n\r\nab",
  };
  for (int round = 0; round < 10; ++round) {
    for (const std::string& req : requests) {
      RawClient c(port_);
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.send(req));
      // GETs read a little first, so the server is sure to be writing when the reset comes.
      if (req.starts_with("GET")) c.receive(100);
      c.reset();
    }
  }
  // After 30 broken connections the server still answers, and no partial upload changed cnf.ini.
  const Reply r = fetch(port_, "/iec101kp.cfg", with_password());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0\n");
  EXPECT_EQ(dir_.read("cnf.ini"), "[pwd]\npwd=s3cret\n");
  EXPECT_FALSE(Reconfigure_Requested);
}

// The upload of "cnf.ini" that stops the service still gets its answer.
TEST_F(HttpTransferTest, StopLetsARunningUploadFinish) {
  // The tag is sized to make the body exactly 1000 bytes, matching the Content-Length sent below.
  const std::string body =
      valid_file("cnf.ini", std::string(1000 - valid_file("cnf.ini", "").size(), 'n'));
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("POST /cnf.ini HTTP/1.1\r\nHost: x\r\n" + kBasicS3cret +
                     "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
  // The interim answer shows that the server has the head: the upload is under way.
  ASSERT_EQ(c.receive(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send(body.substr(0, 400)));
  std::atomic<bool> stopped{false};
  // The stop runs in its own thread because it blocks until the upload in progress ends.
  std::thread stopper([&] {
    Stop_Web_Server(120000);  // a drain time that this test never gets near
    stopped = true;
  });
  // Leaves the stop time to start waiting before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopped);  // waiting for the upload
  // The remaining 600 bytes complete the upload, which is answered, stored and requests a
  // reconfiguration.
  ASSERT_TRUE(c.send(body.substr(400)));
  const std::string answer = c.receive();
  stopper.join();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(dir_.read("cnf.ini"), body);
  EXPECT_TRUE(Reconfigure_Requested);
  EXPECT_EQ(Web_Server_Port(), 0);
  // After the stop the port is closed, so a new connection fails.
  RawClient late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(HttpTransferTest, ConcurrentUploadsLeaveOneWholeFile) {
  std::vector<std::string> bodies;
  for (int t = 0; t < 6; ++t) {
    // Six bodies that differ only in the port line of 200000 equal characters, so any mix of two
    // bodies would match none of them.
    bodies.push_back(
        kp_file(1, [t](int) { return std::string(200000, static_cast<char>('a' + t)); }));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      Client c = with_password();
      c.body = bodies[static_cast<size_t>(t)];
      CURL* curl = curl_easy_init();
      // Each thread uploads three times over one kept connection, 18 uploads in all.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(port_, "/iec101kp.cfg", c, curl).status, 200);
      curl_easy_cleanup(curl);
    });
  }
  for (auto& th : threads) th.join();
  const std::string stored = dir_.read("iec101kp.cfg");
  // The stored file is one of the whole bodies, with no interleaving, and no temporary file is
  // left over.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), stored), bodies.end());
  EXPECT_TRUE(leftovers(dir_.path()).empty());
}

// The password comes from the headers: an upload without it is answered before its body.
TEST_F(HttpTransferTest, UploadWithoutThePasswordIsAnswered401BeforeItsBody) {
  const std::vector<std::string> heads = {
      "POST /iec101.cfg HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n",
      "POST /cnf.ini HTTP/1.1\r\nHost: x\r\nAuthorization: Basic Om5vcGU=\r\n"  // ":nope"
      "Content-Length: 4194304\r\n\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(head));
    // The head announces 4 MiB but no body follows. The answer arrives only because the server
    // refuses on the headers, and receive() ends when the server closes or after 10 s.
    const std::string answer = c.receive();  // the body is never sent
    EXPECT_EQ(status_line(answer), "HTTP/1.1 401 Unauthorized");
    EXPECT_NE(answer.find(kRealmHeader), std::string::npos);
  }
  EXPECT_EQ(dir_.read("iec101.cfg"), kCfgBytes);
  EXPECT_FALSE(Reconfigure_Requested);
  // With the password the body is taken and checked.
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  const std::string body = valid_file("iec101kp.cfg", "raw");
  // With the password, the same path takes the body, checks it and stores it.
  ASSERT_TRUE(c.send("POST /iec101kp.cfg HTTP/1.1\r\nHost: x\r\n" + kBasicS3cret +
                     "Content-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body));
  EXPECT_EQ(status_line(c.receive()), "HTTP/1.1 200 OK");
  EXPECT_EQ(dir_.read("iec101kp.cfg"), body);
}

// An upload of another site's page is answered 403 before its body, whatever its credentials,
// and counts for no brake; one of the board's own page is taken.
TEST_F(HttpTransferTest, UploadOfAnotherSitesPageIsAnswered403BeforeItsBody) {
  orv::reset_log_bursts();
  // The Host header names the server's own origin, so the Origin and Referer lines below are the
  // only difference.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // No credentials, the right ones and a wrong one, each with three foreign pages: 9 requests, all
  // 403 before the body.
  for (const std::string& auth :
       {std::string(), kBasicS3cret, std::string("Authorization: Basic Om5vcGU=\r\n")}) {
    for (const char* page : {"Origin: http://evil.example\r\n",
                             "Referer: http://evil.example/x.html\r\n", "Origin: null\r\n"}) {
      SCOPED_TRACE(auth + page);
      RawClient c(port_);
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.send("POST /cnf.ini HTTP/1.1\r\n" + host + auth + page +
                         "Content-Length: 4194304\r\n\r\n"));
      const std::string answer = c.receive();  // the body is never sent
      EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden");
      EXPECT_EQ(answer.find("WWW-Authenticate"), std::string::npos);
    }
  }
  EXPECT_EQ(dir_.read("cnf.ini"), "[pwd]\npwd=s3cret\n");
  EXPECT_FALSE(Reconfigure_Requested);
  // No password refusal was logged, so the brake counted none of these requests.
  EXPECT_EQ(dir_.read("log_iec104.txt").find("password"), std::string::npos);

  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  const std::string body = valid_file("iec101kp.cfg", "own");
  // An Origin equal to the Host's origin is the board's own page, and the upload is taken.
  ASSERT_TRUE(c.send("POST /iec101kp.cfg HTTP/1.1\r\n" + host + kBasicS3cret +
                     "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
  EXPECT_EQ(status_line(c.receive()), "HTTP/1.1 200 OK");
  EXPECT_EQ(dir_.read("iec101kp.cfg"), body);
}

// Wrong passwords are answered later and later, logged once (no password in the line), and
// the right one works once the wait is over.
TEST_F(HttpTransferTest, WrongPasswordsAreHeldBackAndLoggedOnce) {
  Client wrong = with_password();
  wrong.password = "guess-1";
  // Times the four wrong guesses together. Each waits longer than the one before.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fetch(port_, "/iec101.cfg", wrong).status, 401);
  // 100 + 200 + 300 + 400 ms at least.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  // No credentials at all is no guess: answered at once, not logged.
  EXPECT_EQ(fetch(port_, "/iec101.cfg").status, 401);
  const Reply right = fetch(port_, "/iec101.cfg", with_password());
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.body, kCfgBytes);

  const std::string log = dir_.read("log_iec104.txt");
  // Four refusals from one address give a single line. It holds the address but not the guessed
  // text.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("HTTP password refused for 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos);
  // Day-month-year and time first.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(log[0])));
  EXPECT_NE(log.find(':'), std::string::npos);
}

// Each retry of a busy port reads the settings of its time: an attempt skipped while they are
// not there, another port once they name one; settings that switch the server off end it.
TEST(HttpServerControl, RetriesTakeTheSettingsOfTheirTime) {
  orv::web_test::reset_web_tables();
  orv::testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  // The service's log goes next to this path, so log_service.txt is read from the temporary
  // folder.
  Program_Path = tmp.file("Orvastel");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  // The address is all zero, so this binds port 0 on any address, and getsockname reports the port
  // the system chose. That port is then busy for the test.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int busy = ntohs(addr.sin_port);
  using Kind = orv::Web_Retry_Step::Kind;
  auto log = [&] {
    std::string text;
    orv::read_file(tmp.file("log_service.txt"), text);
    return text;
  };
  // Polls every 20 ms for up to 60 s and returns the last result, so a slow start still passes.
  auto wait_for = [](auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };

  std::atomic<int> asked{0};
  std::string error;
  // The busy port fails at once and the call returns false, naming the port. Retrying goes on in
  // the background: the first step waits, and the second listens, which yields a port other than
  // the busy one.
  EXPECT_FALSE(Start_Web_Server_Retrying(busy, error, [&asked] {
    return asked++ == 0 ? orv::Web_Retry_Step{Kind::Wait, 0} : orv::Web_Retry_Step{Kind::Listen, 0};
  }));
  EXPECT_NE(error.find(std::to_string(busy)), std::string::npos) << error;
  ASSERT_TRUE(wait_for([] { return Web_Server_Port() != 0; }));
  EXPECT_EQ(asked.load(), 2);
  EXPECT_NE(Web_Server_Port(), busy);
  EXPECT_TRUE(wait_for([&] {
    return log().find("web server listens on port " + std::to_string(Web_Server_Port())) !=
           std::string::npos;
  })) << log();
  // The server is stopped before the next start, because starting while it runs is refused.
  Stop_Web_Server(0);

  // The only step is Stop, so the retries end, the log says so, and no port is open.
  EXPECT_FALSE(Start_Web_Server_Retrying(busy, error, [] {
    return orv::Web_Retry_Step{Kind::Stop, 0};
  }));
  EXPECT_TRUE(wait_for([&] {
    return log().find("web server switched off: no longer trying") != std::string::npos;
  })) << log();
  EXPECT_EQ(Web_Server_Port(), 0);
  // Cleans up so later tests get no leftover server and do not log into the removed temporary
  // folder.
  Stop_Web_Server(0);
  ::close(fd);
  Program_Path.clear();
}

TEST(HttpServerControl, StartOnceAndReportABusyPort) {
  orv::web_test::reset_web_tables();
  std::string error;
  ASSERT_TRUE(Start_Web_Server(0, error)) << error;
  const int port = Web_Server_Port();
  // A second start while the first still runs is refused with a message.
  EXPECT_FALSE(Start_Web_Server(0, error));
  EXPECT_FALSE(error.empty());
  Stop_Web_Server(0);
  EXPECT_EQ(Web_Server_Port(), 0);
  // Stopping a stopped server does nothing.
  Stop_Web_Server(0);  // again: nothing

  // Someone else holds the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Binds the port the server just released, on any address, so the next start on it fails and
  // names the port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_FALSE(Start_Web_Server(port, error));
  EXPECT_NE(error.find(std::to_string(port)), std::string::npos);
  ::close(fd);
  EXPECT_EQ(Web_Server_Port(), 0);
}

}  // namespace
