#include "service/Http_Request.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/Arrays_and_varibles.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "service/Cnf_Ini.h"
#include "service/Iec101_Cfg.h"
#include "service/Log_Burst.h"
#include "service/Login_Throttle.h"
#include "service/Opros_start_stop.h"
#include "service/Request_Origin.h"
#include "service/Service_Log.h"
#include "service/Upload_Check.h"
#include "service/Web_Server.h"
#include "service/u_daemon_core.h"

std::atomic<bool> Reconfigure_Requested{false};

namespace {

// The longest pwd, each byte 3 in UTF-8, as a browser's Basic credentials with an empty user
// name: at most half of the head, the other half for whatever else a browser sends.
constexpr std::size_t kLongestAuthorization =
    std::char_traits<char>::length("Authorization: Basic \r\n") +
    (1 + 3 * orv::kMaxPwdBytes + 2) / 3 * 4;
static_assert(kLongestAuthorization <= orv::kWebMaxHeadBytes / 2);

// Uploads replace files one at a time.
std::mutex upload_mutex;

std::mutex server_mutex;
std::unique_ptr<orv::HttpServer> server;  // under server_mutex

// The thread that waits for a busy web port; started and joined by the start-up thread only.
std::thread retry_thread;
std::mutex retry_mutex;
std::condition_variable retry_wake;
bool retry_stop = false;  // under retry_mutex

orv::LoginThrottle login_throttle;

// Failed logins go to the web server's log beside the program, never with the password.
constexpr const char* kLoginLog = "log_iec104.txt";

void login_log_line(const std::string& text) {
  Append_Line_To_File(orv::service_log_time(orv::Now()) + " " + text, kLoginLog);
}

// Guesses come from any number of addresses at any rate: a burst's first line, then a count a
// minute. Never destroyed: connection threads may still answer at exit.
orv::Log_Burst& login_burst() {
  static orv::Log_Burst* const burst = new orv::Log_Burst([](const orv::Log_Burst::Held& h) {
    login_log_line(std::to_string(h.lines) + " more HTTP passwords refused from " +
                   orv::burst_sources_text(h, "addresses") + " in the last minute");
  });
  return *burst;
}

// Requests that other sites' pages make the browser send come at any rate too; a burst of their
// own, so that the summaries say what was refused.
orv::Log_Burst& other_site_burst() {
  static orv::Log_Burst* const burst = new orv::Log_Burst([](const orv::Log_Burst::Held& h) {
    login_log_line(std::to_string(h.lines) +
                   " more HTTP requests of other sites' pages refused from " +
                   orv::burst_sources_text(h, "addresses") + " in the last minute");
  });
  return *burst;
}

std::string source_address(const orv::HttpRequest& request) {
  return request.remote_ip.empty() ? "?" : request.remote_ip;
}

bool is_upload_document(std::string_view document) {
  return document == "/iec101.cfg" || document == "/iec101kp.cfg" || document == "/cnf.ini";
}

// The configurator may send a file as a form upload instead of the raw body.
bool is_multipart(std::string_view content_type) {
  constexpr std::string_view kType = "multipart/form-data";
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t')) {
    content_type.remove_prefix(1);
  }
  if (content_type.size() < kType.size()) return false;
  for (size_t i = 0; i < kType.size(); ++i) {
    char c = content_type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kType[i]) return false;
  }
  return true;
}

void refuse(orv::HttpResponse& response) {
  response.status = 401;
  response.realm = orv::kUploadRealm;
  response.content_type.clear();
  response.text.clear();
  response.file_path.clear();
}

// The password check of a protected request, with the guessing brake: true when it passes
// (the answer may still be held back while the address's earlier failures are pending).
// Otherwise `response` is the 401, held back after a wrong password. A request without
// credentials is no guess: refused at once, not counted.
bool authorize(const orv::HttpRequest& request, orv::HttpResponse& response) {
  const auto now = orv::LoginThrottle::Clock::now();
  if (orv::upload_authorized(request)) {
    response.delay_ms = login_throttle.succeeded(request.remote_ip, now);
    return true;
  }
  refuse(response);
  if (!request.has_basic_auth) return false;
  const orv::LoginThrottle::Verdict v = login_throttle.failed(request.remote_ip, now);
  response.delay_ms = v.delay_ms;
  const std::string address = source_address(request);
  if (login_burst().admit(address, now)) {
    login_log_line("HTTP password refused for " + address + " (" + std::to_string(v.failures) +
                   (v.shared ? " in a row from many addresses)" : " in a row)"));
  }
  return false;
}

// A request that changes the board (an upload, the trace switch), sent by a page of another
// site: the engineer's browser adds the board's credentials to whatever a page makes it send.
// Refused (403, logged) before the password is looked at, so that such a page brings up no
// password prompt, feeds no brake and learns nothing of the password. `document` is decoded.
bool refuse_other_site(const orv::HttpRequest& request, const std::string& document,
                       orv::HttpResponse& response) {
  std::string site;
  if (!orv::sent_by_other_site(request, site)) return false;
  response = orv::HttpResponse{};
  response.status = 403;
  response.content_type = "text/plain; charset=windows-1251";
  response.text =
      "Refused: a page of another site cannot change this board; nothing was changed. Upload "
      "with the configurator, or open the board's address itself.";
  const std::string address = source_address(request);
  if (other_site_burst().admit(address, orv::Log_Burst::Clock::now())) {
    const std::string what = is_upload_document(document)        ? "upload of " + document.substr(1)
                             : orv::is_switch_document(document) ? "trace switch " + document
                                                                 : "upload";
    login_log_line("HTTP " + what + " refused for " + address + ": sent by a page of " + site);
  }
  return true;
}

// A refused upload: the reason, naming the file, line and field.
void bad_upload(orv::HttpResponse& response, const std::string& reason) {
  response = orv::HttpResponse{};
  response.status = 400;
  response.content_type = "text/plain; charset=windows-1251";
  response.text = reason;
}

// 200 without content of its own (the server's short status page): the probe's answer.
void empty_ok(orv::HttpResponse& response) {
  response.status = 200;
  response.content_type.clear();
  response.text.clear();
}

void answer_get(const orv::HttpRequest& request, const std::string& document,
                orv::HttpResponse& response) {
  if (orv::is_switch_document(document) && refuse_other_site(request, document, response)) return;
  std::string content, type, cache;
  Web_Dispatch(content, request.command, document, request.query, type, cache);
  response.content_type = type;
  response.status = content.empty() ? 404 : 200;
  if (!cache.empty()) response.cache_control = cache;

  if (type == "image/jpeg" || type == "image/gif" || type == "image/png") {
    response.file_path = content;
  } else if (type == "application/octet-stream") {
    if (!authorize(request, response)) return;
    if (document == "/test.cfg") {
      empty_ok(response);
      return;
    }
    if (!orv::file_exists(content)) {
      response.status = 500;
      response.content_type = "text/plain; charset=windows-1251";
      response.text = "Cannot open file \"" + document.substr(1) + "\"";
      return;
    }
    response.file_path = content;
  } else {
    response.text = std::move(content);
    if (type == "text/html") response.content_type = "text/html; charset=windows-1251";
  }
}

void answer_post(const orv::HttpRequest& request, const std::string& document,
                 orv::HttpResponse& response) {
  if (refuse_other_site(request, document, response)) return;
  if (!authorize(request, response)) return;
  if (document == "/test.cfg") {
    empty_ok(response);
    return;
  }
  std::string content, type, cache;
  try {
    if (!Web_Save_Upload(content, request, request.command, document, request.query, type, cache)) {
      response.status = 404;
      return;
    }
  } catch (const orv::EConfigError& e) {
    const int delay = response.delay_ms;
    bad_upload(response, e.what());
    response.delay_ms = delay;
    return;
  }
  if (document == "/cnf.ini") Reconfigure_Requested = true;
  response.status = 200;
}

}  // namespace

namespace orv {

bool password_equals(const std::string& given, const std::string& expected) {
  const size_t n = std::max(given.size(), expected.size());
  unsigned diff = given.size() == expected.size() ? 0U : 1U;
  for (size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    const auto b = static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

void reset_login_throttle() {
  login_throttle.clear();
  login_burst().reset();
}

bool password_matches(const std::string& given, const std::string& stored) {
  // "cnf.ini" is Windows-1251; browsers send Basic credentials as UTF-8, the configurator the
  // file's bytes. Both comparisons always run. A stored byte without a character (0x98) has no
  // UTF-8 form: such a password is taken only as stored.
  const bool has_utf8 = stored.find('\x98') == std::string::npos;
  const std::string utf8 = has_utf8 ? cp1251_to_utf8(stored) : std::string();
  const bool as_stored = password_equals(given, stored);
  const bool as_utf8 = password_equals(given, utf8);
  return as_stored | (has_utf8 & as_utf8);
}

bool upload_authorized(const HttpRequest& request) {
  if (pwd.empty()) return false;
  return password_matches(request.has_basic_auth ? request.auth_password : std::string(), pwd);
}

}  // namespace orv

void Check_Upload(const std::string& name, std::string_view data, const std::string& dir) {
  orv::check_config_upload(name, data, dir);
  // The next worker must still take uploads, or only someone at the board could mend it.
  if (name == "cnf.ini") Check_Cnf_Ini_Keeps_Http(data);
}

bool Web_Save_Upload(std::string& /*Content*/, const orv::HttpRequest& ARequestInfo,
                     const std::string& /*Command*/, const std::string& Document,
                     const std::string& /*Params*/, std::string& /*ContentType*/,
                     std::string& /*CacheControl*/) {
  if (!is_upload_document(Document)) return false;
  const std::string name = Document.substr(1);
  std::string data;
  std::string file_name;
  // Nothing sent is the client's fault: a refusal like any other, the old file kept.
  if (is_multipart(ARequestInfo.content_type)) {
    if (!orv::multipart_first_file(ARequestInfo, file_name, data))
      throw orv::EConfigError(name, 1, "body", "no file in the multipart body");
  } else {
    data = ARequestInfo.body;
  }
  if (data.empty()) throw orv::EConfigError(name, 1, "body", "the upload is empty");

  // The check reads the other current file: no upload may replace it meanwhile.
  std::lock_guard lock(upload_mutex);
  Check_Upload(name, data, Program_Dir());
  try {
    orv::write_file_atomic(Program_Dir() + name, data, 0600);
  } catch (const orv::EInOutError& e) {
    // The cause (a full disk, say) tells the engineer what to mend; the folder stays unnamed.
    const std::string cause =
        e.ErrorCode != 0 ? ": " + std::string(std::strerror(e.ErrorCode)) : "";
    throw orv::EInOutError("Cannot write file \"" + name + "\"" + cause + ". The old file is kept.",
                           e.ErrorCode);
  }
  return true;
}

void HTTP_Command_Get(const orv::HttpRequest& ARequestInfo, orv::HttpResponse& AResponseInfo) {
  try {
    const std::string document = orv::url_decode(ARequestInfo.document, false);
    if (ARequestInfo.command == "GET") {
      answer_get(ARequestInfo, document, AResponseInfo);
    } else if (ARequestInfo.command == "POST") {
      answer_post(ARequestInfo, document, AResponseInfo);
    } else {
      AResponseInfo.status = 200;
    }
  } catch (const std::exception& e) {
    AResponseInfo = orv::HttpResponse{};
    AResponseInfo.status = 500;
    AResponseInfo.content_type = "text/plain; charset=windows-1251";
    AResponseInfo.text = e.what();
  } catch (...) {
    AResponseInfo = orv::HttpResponse{};
    AResponseInfo.status = 500;
    AResponseInfo.content_type = "text/plain";
    AResponseInfo.text = "Internal Server Error";
  }
}

bool Http_Body_Gate(const orv::HttpRequest& head, orv::HttpResponse& early) {
  if (head.command == "GET" || head.command == "HEAD") return true;
  if (head.command != "POST") {
    early.status = 200;  // other methods do nothing with what they carry
    return false;
  }
  // Another site's page is refused before anything else, its body never read.
  if (refuse_other_site(head, orv::url_decode(head.document, false), early)) return false;
  // The password only: the brake and its accounting belong to the whole request.
  if (orv::upload_authorized(head)) return true;
  authorize(head, early);
  return false;
}

int Remove_Upload_Leftovers(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    bool ours = false;
    for (std::string_view file : {"iec101.cfg", "iec101kp.cfg", "cnf.ini"}) {
      // The atomic writer's temporary name: the file's name, ".tmp." and six letters or digits.
      constexpr std::string_view kTmp = ".tmp.";
      if (name.size() != file.size() + kTmp.size() + 6 || !name.starts_with(file) ||
          name.substr(file.size(), kTmp.size()) != kTmp) {
        continue;
      }
      ours = std::all_of(name.end() - 6, name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
    }
    if (!ours) continue;
    const std::string path = dir + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  ::closedir(d);
  return removed;
}

bool Start_Web_Server(int32_t port, std::string& error) {
  std::lock_guard lock(server_mutex);
  if (server) {
    error = "the HTTP server is already running";
    return false;
  }
  orv::HttpServerOptions options;
  options.bind_address = "0.0.0.0";
  options.port = port;
  options.max_body_bytes = orv::kMaxUploadBytes;
  // Idle and slow clients must not lock the others out: many connections, a bound per
  // address, and headers complete within a bounded time.
  options.max_connections = orv::kWebMaxConnections;
  options.per_ip_connection_limit = orv::kWebConnectionsPerAddress;
  options.header_timeout_ms = orv::kWebHeaderTimeoutMs;
  options.connection_memory_bytes = orv::kWebConnectionMemoryBytes;
  options.max_head_bytes = orv::kWebMaxHeadBytes;
  // A kept-alive connection holds all of its memory between requests: a stranger's idle ones
  // would add up. Browsers open a new connection per request without a sound.
  options.keep_alive = false;
  auto created = std::make_unique<orv::HttpServer>(std::move(options));
  created->set_handler(&HTTP_Command_Get);
  created->set_body_gate(&Http_Body_Gate);
  if (!created->start(error)) return false;
  server = std::move(created);
  return true;
}

namespace {

void stop_retrying() {
  if (!retry_thread.joinable()) return;
  {
    std::lock_guard lock(retry_mutex);
    retry_stop = true;
  }
  retry_wake.notify_all();
  retry_thread.join();
}

// A process that ends without the stop (a test) must not meet a running retry thread.
struct Retry_Ender {
  ~Retry_Ender() { stop_retrying(); }
} retry_ender;

void log_web_failure(const std::string& why) {
  orv::log_err("web server: " + why + "; trying again every " +
               std::to_string(orv::kWebRetryMs / 1000) + " s");
}

}  // namespace

namespace {

// One retry: what the source says, then an attempt; true when the thread's work is done.
bool retry_once(int32_t& port, std::string& last_error, const orv::Web_Settings_Source& source) {
  orv::Web_Retry_Step step{orv::Web_Retry_Step::Kind::Listen, port};
  if (source) {
    try {
      step = source();
    } catch (...) {
      step.kind = orv::Web_Retry_Step::Kind::Wait;
    }
  }
  if (step.kind == orv::Web_Retry_Step::Kind::Stop) {
    orv::service_log_line("web server switched off: no longer trying");
    return true;
  }
  if (step.kind == orv::Web_Retry_Step::Kind::Wait) return false;
  port = step.port;
  std::string why;
  if (Start_Web_Server(port, why)) {
    orv::service_log_line("web server listens on port " + std::to_string(Web_Server_Port()));
    return true;
  }
  if (why != last_error) {
    log_web_failure(why);
    last_error = why;
  }
  return false;
}

void start_retry_thread(int32_t port, std::string first_error, orv::Web_Settings_Source source) {
  {
    std::lock_guard lock(retry_mutex);
    retry_stop = false;
  }
  retry_thread = std::thread(
      [port, last_error = std::move(first_error), source = std::move(source)]() mutable {
        std::unique_lock lock(retry_mutex);
        while (!retry_wake.wait_for(lock, std::chrono::milliseconds(orv::kWebRetryMs),
                                    [] { return retry_stop; })) {
          lock.unlock();
          const bool done = retry_once(port, last_error, source);
          lock.lock();
          if (done) return;
        }
      });
}

}  // namespace

bool Start_Web_Server_Retrying(int32_t port, std::string& error, orv::Web_Settings_Source source) {
  stop_retrying();
  if (Start_Web_Server(port, error)) return true;
  log_web_failure(error);
  start_retry_thread(port, error, std::move(source));
  return false;
}

void Wait_For_Web_Server(orv::Web_Settings_Source source) {
  stop_retrying();
  start_retry_thread(0, "", std::move(source));
}

void Stop_Web_Server(int drain_ms) {
  stop_retrying();
  std::unique_ptr<orv::HttpServer> stopping;
  {
    std::lock_guard lock(server_mutex);
    stopping = std::move(server);
  }
  if (stopping) stopping->stop(drain_ms);
}

int Web_Server_Port() {
  std::lock_guard lock(server_mutex);
  return server ? server->port() : 0;
}
