#pragma once
// The service's HTTP request handler: web pages and static files for GET, the configuration
// files for download and upload behind the upload password, and the HTTP server the start
// procedure switches on and off.
//
// Configuration transfer: GET of "/iec101.cfg", "/iec101kp.cfg" or "/cnf.ini" answers the live
// file of the program folder; POST of one of them replaces it (atomically, mode 0600, one
// upload at a time) once the service's own reader accepts it (else 400 with the reason; a
// "cnf.ini" must also leave the web server on, on a given port, with a password of at most
// kMaxPwdBytes); "/test.cfg" is the client's probe of address and password (200, nothing read
// or stored). Both need Basic credentials whose password equals `pwd`, as its Windows-1251
// bytes or in UTF-8 (the user name is not checked); an empty `pwd` refuses everyone. An upload's
// password is checked from its headers, before its body is taken. Wrong passwords are answered
// later and later per client address and logged in "log_iec104.txt": the first of a burst at once,
// then one count a minute for all addresses together (Log_Burst). An upload of "cnf.ini" sets
// Reconfigure_Requested, on which the main loop stops the service.
//
// A request that changes the board (every POST, the trace switches "/savef.php" and
// "/nosavef.php") whose Origin or Referer names another site than the board's own address
// (sent_by_other_site) is answered 403 and changes nothing, before its password is looked at
// and before its body is taken; logged in "log_iec104.txt" as refused passwords are, in a
// burst of its own. Requests without those headers (the configurator, scripts) are not
// affected; reads neither.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http_server.h"

// Set once "cnf.ini" has been stored by an upload; read by the main loop.
extern std::atomic<bool> Reconfigure_Requested;

// The server's GET/POST event; runs on the server's connection threads. Never throws: a
// failure answers 500 with its message.
void HTTP_Command_Get(const orv::HttpRequest& ARequestInfo, orv::HttpResponse& AResponseInfo);

// Stores the body of a POST (raw, or the first file of a multipart/form-data body) under the
// document's name in the program folder. Document must be "/iec101.cfg", "/iec101kp.cfg" or
// "/cnf.ini" (percent-decoded); any other is not stored and the result is false. A file that
// the service's own start-up would refuse is not stored: orv::EConfigError names the file,
// line and field, as is an empty upload (or a multipart body without a file) and a "cnf.ini"
// that would cut the board off from HTTP (Check_Cnf_Ini_Keeps_Http). Throws orv::EInOutError
// (nothing stored, the old file kept) for a failed write. Sets none of its text results.
bool Web_Save_Upload(std::string& Content, const orv::HttpRequest& ARequestInfo,
                     const std::string& Command, const std::string& Document,
                     const std::string& Params, std::string& ContentType,
                     std::string& CacheControl);

// The checks an uploaded file passes before Web_Save_Upload stores it as `name` in `dir`: what
// the start-up would refuse (orv::check_config_upload) and, for "cnf.ini", what would cut the
// board off from HTTP (Check_Cnf_Ini_Keeps_Http). Throws orv::EConfigError; touches no file.
// A client may run it on a file before it sends it.
void Check_Upload(const std::string& name, std::string_view data, const std::string& dir);

// Before a request's body is taken: a POST of another site's page is answered 403, one without
// the right password 401, at once (its body is never read); a method that does nothing with a
// body is answered 200 at once.
bool Http_Body_Gate(const orv::HttpRequest& head, orv::HttpResponse& early);

// Removes what an upload killed before its rename leaves in the program folder `dir` (ending
// with "/"): the temporary files of the atomic writer for "iec101.cfg", "iec101kp.cfg" and
// "cnf.ini", nothing else. Returns how many were removed.
int Remove_Upload_Leftovers(const std::string& dir);

// The HTTP server of the service, owned by this module: listens on every address at `port`
// (0: an ephemeral one, see Web_Server_Port) with HTTP_Command_Get as handler. False with the
// reason in `error` when it cannot listen or already runs.
bool Start_Web_Server(int32_t port, std::string& error);
namespace orv {
// What the web server's next retry does, from a fresh reading of its settings: listen on
// `port`, skip this attempt (the settings are not there yet), or stop trying (switched off).
struct Web_Retry_Step {
  enum class Kind { Listen, Wait, Stop };
  Kind kind = Kind::Listen;
  int32_t port = 0;
};
using Web_Settings_Source = std::function<Web_Retry_Step()>;
}  // namespace orv

// Start_Web_Server; when that fails (the port is held by another program), a thread of its own
// tries again every orv::kWebRetryMs until the server listens or Stop_Web_Server, logging a
// changed reason as an "ERR" line and the success in "log_service.txt". With a `source`, each
// retry asks it first what to do (a mended "cnf.ini" is taken without a restart). False (with
// the first reason in `error`) when the first attempt failed. Start-up thread only.
bool Start_Web_Server_Retrying(int32_t port, std::string& error,
                               orv::Web_Settings_Source source = {});
// The retries of Start_Web_Server_Retrying without a first attempt: for settings that are not
// there yet. Start-up thread only.
void Wait_For_Web_Server(orv::Web_Settings_Source source);
// Ends the retrying, stops accepting at once, lets running requests finish (an upload's answer
// reaches its client) for up to drain_ms, then closes everything. No-op when not running.
void Stop_Web_Server(int drain_ms);
// The bound port while running, else 0.
int Web_Server_Port();

namespace orv {

// Realm of the 401 answer (the final blank belongs to it).
inline constexpr const char* kUploadRealm = "Vendrimar. Enter your password ";
// Largest request body the server takes (larger ones answer 413).
constexpr std::size_t kMaxUploadBytes = 4 * 1024 * 1024;
// Connections of the service's web server, in all and per client address, and the time a
// client has for a request's headers. In all, with what each touches of
// kWebConnectionMemoryBytes (two pages for a small head), the bound of what slow or braked
// clients hold; near it the slowest make room for new clients.
constexpr unsigned kWebMaxConnections = 2000;
constexpr unsigned kWebConnectionsPerAddress = 16;
constexpr unsigned kWebHeaderTimeoutMs = 10000;
// Interval between attempts to listen on a web port that was busy.
constexpr int kWebRetryMs = 10000;
// Longest request head taken, whatever its shape: a browser's head with the cookies of other
// pages on the board's address (cookies go by host, not by port), a long query, many header
// lines. A longer one is answered 431 naming its size and this limit.
constexpr std::size_t kWebMaxHeadBytes = 8 * 1024;
// What each connection may hold for its request head and buffers. The library keeps, beside
// the head, a copy of its cookies and a record of some 50 bytes for each header line, cookie
// and query parameter, and needs room for the answer: a head at the limit with cookies fits
// with room to spare, and heads to twice the limit are still read whole to name their size in
// the 431. Memory is only touched as bytes come, and every answer closes its connection: a
// slow client holds a page or two.
constexpr std::size_t kWebConnectionMemoryBytes = 64 * 1024;

// Constant time over the longer of the two texts: no early exit on the first difference.
bool password_equals(const std::string& given, const std::string& expected);
// `given` equals the Windows-1251 `stored`, as its bytes or in UTF-8; constant time as
// password_equals.
bool password_matches(const std::string& given, const std::string& stored);
// `pwd` is set and the request's Basic password equals it.
bool upload_authorized(const HttpRequest& request);
// Every address's failed logins forgotten, and their log burst (for tests).
void reset_login_throttle();

}  // namespace orv
