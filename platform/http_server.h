#pragma once
// Embedded HTTP server: one listening binding, one request handler, request and response as
// plain fields. Built on libmicrohttpd; the library's threads call the handler.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace orv {

struct HttpRequest {
  std::string command;   // "GET", "POST", "HEAD", ... as received
  std::string document;  // path as received (not percent-decoded), normally starting with "/"
  std::string query;     // raw query string without the "?", "" when none
  bool has_basic_auth = false;
  std::string auth_username;  // Basic credentials, bytes as sent (never log them)
  std::string auth_password;
  std::string body;          // raw body bytes (multipart bodies are not parsed)
  std::string content_type;  // the Content-Type header, "" when none
  std::string remote_ip;     // "127.0.0.1", "::1", ...
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // First header of that name (case-insensitive), nullptr when none.
  const std::string* find_header(std::string_view name) const;
  // Its value, "" when none.
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;          // 200..599; anything else answers 500
  std::string content_type;  // sent as Content-Type when not empty
  std::string text;          // body, unless file_path is set
  // When not empty: the file is sent as the body (opened by the server, closed after sending).
  // A file that cannot be opened answers 500.
  std::string file_path;
  std::string cache_control;  // sent as Cache-Control when not empty
  // When not empty the answer is 401 with WWW-Authenticate: Basic realm="<realm>", whatever
  // status says.
  std::string realm;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // Without text and file the server sends a short HTML page naming the status, as "text/html"
  // (never for 204 and 304). False sends an empty body.
  bool status_page_when_empty = true;
  // The answer is held back this long. The connection waits suspended: no server thread is
  // blocked meanwhile. A stop sends held answers at once. A client that closes (or shuts its
  // sending side) meanwhile is taken as gone, and so may be a held client when room is made
  // (see header_timeout_ms): the connection is closed without the answer.
  int delay_ms = 0;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// Sees a request once its headers are complete, before any body byte is taken (`body` is
// empty). False answers with `response` at once: the body is never read and the connection is
// closed after the answer.
using HttpBodyGate = std::function<bool(const HttpRequest&, HttpResponse&)>;

struct HttpServerOptions {
  std::string bind_address = "0.0.0.0";  // IPv4 or IPv6 literal
  int port = 80;                         // 0: an ephemeral port, see HttpServer::port()
  // Bounded by the process's descriptor limit: start() raises the soft limit towards the hard
  // one when it is too small, and takes fewer connections when even that is too small.
  unsigned max_connections = 32;
  unsigned connection_timeout_s = 30;  // idle seconds before a connection is closed; 0: never
  // A request whose headers are not complete this long after the connection opened (or after
  // its previous answer) is closed, however slowly bytes arrive; 0: no such bound. With it,
  // once the connections come within 1/16 of their limit, those that have waited longest for
  // their headers (idle kept-alive ones included) or for a held answer are closed, down to 1/8
  // below the limit: a new client finds room at once.
  unsigned header_timeout_ms = 0;
  // Larger bodies answer 413 without the handler, naming the document and the limit (a chunked
  // body that grows past it: the connection is dropped). A GET or HEAD with a body (a
  // Content-Length above 0 or a Transfer-Encoding) answers 400 before any of it is read, and the
  // connection is closed.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  unsigned thread_pool_size = 4;
  // Memory the library gives each connection for its request head and buffers (the bound of
  // what idle or slow connections can hold); 0: the library's default.
  std::size_t connection_memory_bytes = 0;
  // Longer request heads (request line, header lines and the empty line) answer 431 naming
  // their size and the limit, and the connection is closed; so does a head that, with what the
  // library keeps for each of its fields (some 64 bytes a header line or cookie, and a copy of
  // the cookies; the query is not split), leaves less than 512 bytes of
  // connection_memory_bytes for the answer. A head too long for the connection's memory gets
  // the library's own 431; between the two, a head of many cookies can meet the library's
  // fault (its 431 sent twice): with eight times the limit as memory, heads to twice the limit
  // are safe. 0: only heads the connection's memory cannot hold answer 431.
  std::size_t max_head_bytes = 0;
  unsigned per_ip_connection_limit = 8;  // 0: no limit
  // False: every answer closes its connection. The library clears the whole of a connection's
  // memory for its next request, so each kept-alive connection holds connection_memory_bytes;
  // closed at once, a connection holds only what its own request filled.
  bool keep_alive = true;
  // Library diagnostics after start, called on the server's threads (never request contents,
  // never credentials); none when empty.
  std::function<void(const std::string&)> error_log;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // stop(0)
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Set before start(). The handler runs on the server's threads, several at a time (one per
  // pool thread; a slow handler holds up the other connections of its thread); an exception it
  // throws answers 500 with its message as text/plain.
  void set_handler(HttpHandler handler);
  // Set before start(); none: every body is read.
  void set_body_gate(HttpBodyGate gate);

  // Binds and starts listening; false with the reason in `error` (address in use, permission,
  // bad address, already started).
  bool start(std::string& error);
  // Stops accepting at once, lets requests already received finish for up to
  // `drain_timeout_ms` (answers sent meanwhile close their connection), then closes every
  // connection. A handler still running at that point is waited for (threads cannot be cut),
  // so never call it from the handler. No-op when not running. start() and stop() belong to
  // one thread.
  void stop(int drain_timeout_ms);

  bool running() const { return daemon_ != nullptr; }
  int port() const { return port_; }  // bound port while running, else 0
  // Connections the server takes at once (the option, or less when descriptors are short);
  // valid while running.
  unsigned connection_limit() const { return connection_limit_; }

 private:
  struct Callbacks;   // the library's callbacks
  struct Connection;  // one open connection, for the header timeout
  struct Held;        // an answer held back

  // Every answer closes its connection (stopping, or no keep-alive).
  bool closes_after_answer() const;
  void housekeeping();
  void stop_housekeeper();  // after every held answer has gone out
  // Suspends the connection until the response's delay has passed (from a library callback).
  void hold(MHD_Connection* connection, HttpResponse response, bool close);
  // Closes a connection that waits for its headers (under house_mutex_).
  void shut(Connection& c);
  // Near the connection limit, closes the connections that have waited longest for their
  // headers or held their answer longest; held ones go to `dropped` (under house_mutex_).
  void make_room(std::vector<Held*>& dropped);
  // Moves the held answers marked to drop from held_ to `dropped` (under house_mutex_).
  void take_dropped(std::vector<Held*>& dropped);
  // Held answers whose client has gone go to `dropped` (locked on entry and exit; unlocked
  // while it looks).
  void find_gone(std::unique_lock<std::mutex>& lock, std::vector<Held*>& dropped);
  // The connection now waits for request headers (true) or has them (false).
  void mark_waiting(MHD_Connection* connection, bool waiting);

  HttpServerOptions options_;
  HttpHandler handler_;
  HttpBodyGate body_gate_;
  std::atomic<unsigned> connection_limit_{0};
  struct MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;

  std::atomic<bool> stopping_{false};
  std::mutex drain_mutex_;
  std::condition_variable drained_;
  int in_flight_ = 0;  // requests between their request line and their end; under drain_mutex_

  // Open connections and held answers, served by the housekeeping thread.
  std::mutex house_mutex_;
  std::condition_variable house_wake_;
  bool house_stop_ = false;   // under house_mutex_
  bool release_all_ = false;  // under house_mutex_: a stop sends held answers at once
  std::vector<Connection*> connections_;
  std::vector<Held*> held_;
  int suspending_ = 0;  // under house_mutex_: hold() calls between their check and their entry
  std::thread housekeeper_;

  std::mutex log_mutex_;
  bool capture_log_ = false;  // during start(): keep library messages for the error text
  std::string captured_log_;
};

// Percent-decoding: "%41" -> "A"; an invalid or cut escape stays as it is; "+" becomes a blank
// when plus_as_space.
std::string url_decode(std::string_view text, bool plus_as_space);

// Value of the first "name=value" pair of a query string ("&" separated), percent-decoded with
// "+" as a blank; the name is compared after decoding. "a" alone gives an empty value. False
// (value cleared) when the name is absent.
bool query_param(std::string_view query, std::string_view name, std::string& value);

// First part with a file name in a multipart/form-data body (boundary from the content type):
// its file name as sent and its bytes. False (both cleared) when the request is not
// multipart/form-data, has no file part or is malformed.
bool multipart_first_file(const HttpRequest& request, std::string& filename, std::string& data);

}  // namespace orv
