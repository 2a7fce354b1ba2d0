#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

namespace orv {

namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet; padding optional. False on any other character or a dangling 6 bits.
bool base64_decode(std::string_view in, std::string& out) {
  out.clear();
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = base64_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return bits < 6;
}

// "Basic <base64 of user:password>"; the password may hold any byte.
bool parse_basic_auth(std::string_view header, std::string& user, std::string& password) {
  header = trim(header);
  if (!istarts_with(header, "Basic") || header.size() < 6 ||
      (header[5] != ' ' && header[5] != '\t')) {
    return false;
  }
  std::string decoded;
  if (!base64_decode(trim(header.substr(6)), decoded)) return false;
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

std::string status_page(int status) {
  const std::string line =
      std::to_string(status) + " " + MHD_get_reason_phrase_for(static_cast<unsigned>(status));
  return "<html><head><title>" + line + "</title></head><body><h1>" + line +
         "</h1></body></html>\n";
}

bool status_has_body(int status) {
  return status != 204 && status != 304;
}

// Header names and values that cannot split the answer.
bool header_safe(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ':') return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string quoted_realm(std::string_view realm) {
  std::string out = "Basic realm=\"";
  for (char c : realm) {
    if (c == '\r' || c == '\n' || c == '\0') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string client_ip(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* addr = info->client_addr;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return {};
  } else {
    return {};
  }
  return text;
}

// Content-Length as sent; false when absent. Values too big for 64 bits saturate.
bool declared_length(MHD_Connection* connection, std::uint64_t& length) {
  const char* text =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (text == nullptr) return false;
  std::uint64_t n = 0;
  bool any = false;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    any = true;
    const unsigned d = static_cast<unsigned>(*p - '0');
    n = (n > (UINT64_MAX - d) / 10) ? UINT64_MAX : n * 10 + d;
  }
  length = n;
  return any;
}

bool takes_no_body(const char* method) {
  return method != nullptr && (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0);
}

bool has_chunked_body(MHD_Connection* connection) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                     MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

// Request target -> path and query, both raw. The absolute form ("http://host/path?q") that
// proxies send loses its scheme and host.
void split_target(std::string_view target, std::string& document, std::string& query) {
  bool no_path = false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (istarts_with(target, scheme)) {
      const std::size_t path = target.find_first_of("/?", scheme.size());
      target = path == std::string_view::npos ? std::string_view() : target.substr(path);
      no_path = target.empty() || target.front() == '?';
      break;
    }
  }
  const std::size_t q = target.find('?');
  // One append per piece: assigning a literal here trips a false -Wrestrict of GCC 12 at -O3.
  if (no_path) document.push_back('/');
  document.append(target.substr(0, q));
  if (q != std::string_view::npos) query = target.substr(q + 1);
}

using SteadyClock = std::chrono::steady_clock;

// Descriptors kept free for everything but HTTP connections (lines, files, the OPC UA server
// process).
constexpr unsigned kReservedDescriptors = 256;

// Connections the descriptor limit allows, raising the soft limit towards the hard one first.
unsigned connections_within_descriptor_limit(unsigned wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted) + kReservedDescriptors;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur =
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed) ? needed : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
  const rlim_t left = limit.rlim_cur > 2 * kReservedDescriptors
                          ? limit.rlim_cur - kReservedDescriptors
                          : limit.rlim_cur / 2;
  return std::max(1U, static_cast<unsigned>(left));
}

struct RequestState {
  std::string raw_uri;
  std::string body;
  bool headers_seen = false;  // the access handler's first call happened
  bool answered = false;
};

struct ResponseDeleter {
  void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

ResponsePtr buffer_response(const std::string& bytes) {
  return ResponsePtr(MHD_create_response_from_buffer(bytes.size(), const_cast<char*>(bytes.data()),
                                                     MHD_RESPMEM_MUST_COPY));
}

MHD_Result queue_simple(MHD_Connection* connection, int status, const std::string& text,
                        const char* content_type, bool close) {
  ResponsePtr response = buffer_response(text);
  if (!response) return MHD_NO;
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  if (close) MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONNECTION, "close");
  return MHD_queue_response(connection, static_cast<unsigned>(status), response.get());
}

// Room an answer's head takes in the connection's memory (status line, Date, Content-Type,
// Cache-Control, the realm of a 401...), and what the library keeps there for each header line,
// query argument and cookie of the request beside the head's own bytes (an upper estimate).
constexpr std::size_t kAnswerRoom = 512;
constexpr std::size_t kRecordBytes = 64;

struct HeadCheck {
  std::string refusal;  // "" when the head is taken
  bool room = true;     // the library can still build an answer in the connection's memory
};

// A head is refused when longer than `limit`, or when, with its fields, it leaves less than
// kAnswerRoom of `memory` (0: not bounded).
HeadCheck check_head(MHD_Connection* connection, std::size_t limit, std::size_t memory) {
  HeadCheck check;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  const std::size_t head = info != nullptr ? info->header_size : 0;
  const std::string text = "request head of " + std::to_string(head) + " bytes";
  const int records = MHD_get_connection_values(
      connection,
      static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_GET_ARGUMENT_KIND | MHD_COOKIE_KIND),
      nullptr, nullptr);
  if (memory != 0) {
    const char* cookie =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_COOKIE);
    // The library keeps a copy of the cookies to split them.
    const std::size_t used = head + static_cast<std::size_t>(std::max(records, 0)) * kRecordBytes +
                             (cookie != nullptr ? std::strlen(cookie) : 0);
    check.room = used + kAnswerRoom <= memory;
  }
  if (head > limit) {
    check.refusal = text + ", more than the limit of " + std::to_string(limit) + "\n";
  } else if (!check.room) {
    check.refusal = text + " in " + std::to_string(records) + " fields, more than the " +
                    std::to_string(memory) + " bytes of a connection hold with its answer\n";
  }
  return check;
}

// The 431 of a head that leaves the library no room to build any answer (it would close the
// connection without a word), written to the socket directly. Nothing else is sent for this
// request: the access handler then answers MHD_NO and the library closes the connection after
// these bytes.
void refuse_head(MHD_Connection* connection, const std::string& text) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  const std::string answer =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
      "Content-Length: " +
      std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  // A fresh request: the socket's send buffer takes these few bytes at once.
  (void)::send(info->connect_fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The 413's text: the document's name, as the other refusals of an upload begin, and the limit.
std::string too_large_text(const std::string& raw_uri, std::uint64_t length, std::size_t limit) {
  constexpr std::size_t kMaxName = 100;  // the text stays short whatever the target
  std::string document, query;
  split_target(raw_uri, document, query);
  std::string name = url_decode(document, false);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.size() > kMaxName) name = name.substr(0, kMaxName) + "...";
  return name + ": the upload has " + std::to_string(length) + " bytes, more than the limit of " +
         std::to_string(limit) + "\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct HttpServer::Connection {
  int fd = -1;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  SteadyClock::time_point deadline;  // for the headers awaited
  bool waiting_headers = true;
  bool shut = false;
};

struct HttpServer::Held {
  SteadyClock::time_point due;
  SteadyClock::time_point since;  // held from
  MHD_Connection* connection = nullptr;
  // The library keeps a suspended connection's descriptor open: it stays this connection's.
  int fd = -1;
  Connection* record = nullptr;  // nullptr without the header timeout
  HttpResponse response;
  bool close = false;
  bool drop = false;  // closed without its answer (the client left, or room was made)
};

// ---------------------------------------------------------------------------------------------

const std::string* HttpRequest::find_header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

std::string HttpRequest::header(std::string_view name) const {
  const std::string* value = find_header(name);
  return value != nullptr ? *value : std::string();
}

// ---------------------------------------------------------------------------------------------

struct HttpServer::Callbacks {
  // No exception may leave a callback: it would unwind through the library and end the process.
  static void log(void* cls, const char* format, va_list args) noexcept {
    auto* self = static_cast<HttpServer*>(cls);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    try {
      std::string message(text);
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
      }
      {
        std::lock_guard<std::mutex> lock(self->log_mutex_);
        if (self->capture_log_) {
          if (!self->captured_log_.empty()) self->captured_log_ += "; ";
          self->captured_log_ += message;
          return;
        }
      }
      if (self->options_.error_log) self->options_.error_log(message);
    } catch (...) {
    }
  }

  // Called with the request line's target before the library parses or decodes it.
  static void* request_begins(void* cls, const char* uri, MHD_Connection*) {
    auto* self = static_cast<HttpServer*>(cls);
    {
      std::lock_guard<std::mutex> lock(self->drain_mutex_);
      ++self->in_flight_;
    }
    try {
      auto state = std::make_unique<RequestState>();
      if (uri != nullptr) {
        state->raw_uri = uri;
        // The query is read from this copy alone. Cut in the library's buffer (its own,
        // writable: the target of the request line it has just split), it is not split into
        // the library's records of query parameters, which for thousands of short ones would
        // fill the connection's memory: the library then closes the connection without a word.
        if (char* query = std::strchr(const_cast<char*>(uri), '?')) query[1] = '\0';
      }
      return state.release();
    } catch (...) {
      return nullptr;  // the access handler drops the connection
    }
  }

  static void request_ends(void* cls, MHD_Connection* connection, void** con_cls,
                           MHD_RequestTerminationCode) {
    auto* self = static_cast<HttpServer*>(cls);
    // A kept-alive connection waits for the headers of its next request.
    self->mark_waiting(connection, true);
    delete static_cast<RequestState*>(*con_cls);
    *con_cls = nullptr;
    std::lock_guard<std::mutex> lock(self->drain_mutex_);
    if (self->in_flight_ > 0) --self->in_flight_;
    if (self->in_flight_ == 0) self->drained_.notify_all();
  }

  static MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                                   const char* value, size_t value_size) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    headers->emplace_back(std::string(key, key_size),
                          value != nullptr ? std::string(value, value_size) : std::string());
    return MHD_YES;
  }

  static MHD_Result access(void* cls, MHD_Connection* connection, const char*, const char* method,
                           const char*, const char* upload_data, size_t* upload_data_size,
                           void** con_cls) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state == nullptr) return MHD_NO;
    try {
      if (state->answered) {
        *upload_data_size = 0;
        return MHD_YES;
      }
      if (!state->headers_seen) {
        state->headers_seen = true;
        self->mark_waiting(connection, false);
        if (self->options_.max_head_bytes != 0) {
          const HeadCheck check = check_head(connection, self->options_.max_head_bytes,
                                             self->options_.connection_memory_bytes);
          if (!check.refusal.empty()) {
            state->answered = true;
            if (check.room) {
              return queue_simple(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                                  check.refusal, "text/plain", true);
            }
            refuse_head(connection, check.refusal);
            return MHD_NO;
          }
        }
        std::uint64_t length = 0;
        const bool has_length = declared_length(connection, length);
        if (has_length && length > self->options_.max_body_bytes) {
          state->answered = true;
          return queue_simple(connection, MHD_HTTP_CONTENT_TOO_LARGE,
                              too_large_text(state->raw_uri, length, self->options_.max_body_bytes),
                              "text/plain", true);
        }
        // Nobody reads what a GET or HEAD carries: holding it would let a stranger fill memory.
        if (takes_no_body(method) && ((has_length && length > 0) || has_chunked_body(connection))) {
          state->answered = true;
          return queue_simple(connection, MHD_HTTP_BAD_REQUEST, status_page(400), "text/html",
                              true);
        }
        if (self->body_gate_) {
          HttpResponse early;
          bool pass = false;
          try {
            pass = self->body_gate_(make_request(connection, method, *state), early);
          } catch (...) {
            early = HttpResponse{};
            early.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
          }
          if (!pass) {
            state->answered = true;
            return respond(self, connection, std::move(early), true);
          }
        }
        // A declared length alone does not get the whole buffer.
        if (has_length) {
          state->body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, 65536)));
        }
        return MHD_YES;
      }
      if (*upload_data_size != 0) {
        // Only a chunked body can grow past the limit here; the library cannot answer in the
        // middle of an upload, so the connection is dropped.
        if (*upload_data_size > self->options_.max_body_bytes - state->body.size()) return MHD_NO;
        state->body.append(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
      }
      state->answered = true;
      return answer(self, connection, method, *state);
    } catch (...) {
      return MHD_NO;  // out of memory: drop the connection
    }
  }

  // The connection's own record: opened, closed.
  static void connection_event(void* cls, MHD_Connection* connection, void** socket_context,
                               MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      if (self->options_.header_timeout_ms == 0) return;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info == nullptr) return;
      try {
        auto record = std::make_unique<Connection>();
        record->fd = info->connect_fd;
        record->peer_len = sizeof record->peer;
        if (::getpeername(record->fd, reinterpret_cast<sockaddr*>(&record->peer),
                          &record->peer_len) != 0) {
          return;
        }
        record->deadline =
            SteadyClock::now() + std::chrono::milliseconds(self->options_.header_timeout_ms);
        std::lock_guard<std::mutex> lock(self->house_mutex_);
        self->connections_.push_back(record.get());
        *socket_context = record.release();
      } catch (...) {
        // Out of memory: this connection goes without the header timeout.
      }
      return;
    }
    auto* record = static_cast<Connection*>(*socket_context);
    if (record == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(self->house_mutex_);
      auto& v = self->connections_;
      const auto it = std::find(v.begin(), v.end(), record);
      if (it != v.end()) {
        *it = v.back();
        v.pop_back();
      }
    }
    delete record;
    *socket_context = nullptr;
  }

  // An answer now, or held back by its delay.
  static MHD_Result respond(HttpServer* self, MHD_Connection* connection, HttpResponse response,
                            bool close) {
    if (response.delay_ms > 0 && !self->stopping_.load()) {
      self->hold(connection, std::move(response), close);
      return MHD_YES;
    }
    return send(self, connection, response, close);
  }

  static HttpRequest make_request(MHD_Connection* connection, const char* method,
                                  RequestState& state) {
    HttpRequest request;
    request.command = method != nullptr ? method : "";
    split_target(state.raw_uri, request.document, request.query);
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collect_header, &request.headers);
    if (const std::string* auth = request.find_header(MHD_HTTP_HEADER_AUTHORIZATION)) {
      request.has_basic_auth =
          parse_basic_auth(*auth, request.auth_username, request.auth_password);
    }
    if (const std::string* type = request.find_header(MHD_HTTP_HEADER_CONTENT_TYPE)) {
      request.content_type = *type;
    }
    request.remote_ip = client_ip(connection);
    request.body = std::move(state.body);
    return request;
  }

  static MHD_Result answer(HttpServer* self, MHD_Connection* connection, const char* method,
                           RequestState& state) {
    const HttpRequest request = make_request(connection, method, state);
    HttpResponse response;
    try {
      if (!self->handler_) throw std::runtime_error("no handler");
      self->handler_(request, response);
    } catch (const std::exception& e) {
      std::string text = e.what();
      if (text.size() > 512) text.resize(512);
      return queue_simple(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, text,
                          "text/plain; charset=windows-1251", self->closes_after_answer());
    } catch (...) {
      return queue_simple(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error",
                          "text/plain", self->closes_after_answer());
    }
    return respond(self, connection, std::move(response), false);
  }

  // close: the connection ends after this answer.
  static MHD_Result send(HttpServer* self, MHD_Connection* connection, HttpResponse& response,
                         bool close) {
    int status = response.status;
    if (status < 200 || status > 599) status = MHD_HTTP_INTERNAL_SERVER_ERROR;
    if (!response.realm.empty()) status = MHD_HTTP_UNAUTHORIZED;
    close = close || self->closes_after_answer();

    ResponsePtr mhd;
    if (!response.file_path.empty()) {
      const int fd = ::open(response.file_path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return queue_simple(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Cannot open file",
                            "text/plain", close);
      }
      mhd.reset(MHD_create_response_from_fd(static_cast<size_t>(st.st_size), fd));
      if (!mhd) {
        ::close(fd);
        return MHD_NO;
      }
    } else {
      std::string page;
      if (response.text.empty() && response.status_page_when_empty && status_has_body(status)) {
        page = status_page(status);
        response.content_type = "text/html";
      }
      mhd = buffer_response(response.text.empty() ? page : response.text);
      if (!mhd) return MHD_NO;
    }

    MHD_Response* r = mhd.get();
    if (!response.content_type.empty() &&
        header_safe(MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type)) {
      MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
    }
    if (!response.cache_control.empty() &&
        header_safe(MHD_HTTP_HEADER_CACHE_CONTROL, response.cache_control)) {
      MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, response.cache_control.c_str());
    }
    if (!response.realm.empty()) {
      MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                              quoted_realm(response.realm).c_str());
    }
    for (const auto& [name, value] : response.headers) {
      if (header_safe(name, value)) MHD_add_response_header(r, name.c_str(), value.c_str());
    }
    if (close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    return MHD_queue_response(connection, static_cast<unsigned>(status), r);
  }
};

// ---------------------------------------------------------------------------------------------

HttpServer::HttpServer(HttpServerOptions options) : options_(std::move(options)) {}

HttpServer::~HttpServer() {
  stop(0);
  stop_housekeeper();  // a start() cut short by an exception may have left it running
}

bool HttpServer::closes_after_answer() const {
  return stopping_.load() || !options_.keep_alive;
}

void HttpServer::set_handler(HttpHandler handler) {
  handler_ = std::move(handler);
}

void HttpServer::set_body_gate(HttpBodyGate gate) {
  body_gate_ = std::move(gate);
}

void HttpServer::hold(MHD_Connection* connection, HttpResponse response, bool close) {
  {
    std::lock_guard<std::mutex> lock(house_mutex_);
    if (house_stop_) {
      // The housekeeper is gone: nobody would resume the connection.
      Callbacks::send(this, connection, response, true);
      return;
    }
    ++suspending_;
  }
  auto held = std::make_unique<Held>();
  held->since = SteadyClock::now();
  held->due = held->since + std::chrono::milliseconds(response.delay_ms);
  held->connection = connection;
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    held->fd = info->connect_fd;
  }
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
    held->record = static_cast<Connection*>(info->socket_context);
  }
  held->response = std::move(response);
  held->close = close;
  // Suspended before it is listed: only a listed connection is ever resumed. The library is
  // never called under house_mutex_.
  MHD_suspend_connection(connection);
  {
    std::lock_guard<std::mutex> lock(house_mutex_);
    held_.push_back(held.release());
    --suspending_;
  }
  house_wake_.notify_all();
}

void HttpServer::mark_waiting(MHD_Connection* connection, bool waiting) {
  if (options_.header_timeout_ms == 0) return;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr || info->socket_context == nullptr) return;
  auto* record = static_cast<Connection*>(info->socket_context);
  std::lock_guard<std::mutex> lock(house_mutex_);
  record->waiting_headers = waiting;
  record->deadline = SteadyClock::now() + std::chrono::milliseconds(options_.header_timeout_ms);
}

void HttpServer::shut(Connection& c) {
  // The descriptor is still this connection's (its record goes before its close); the peer
  // check guards against a reused number all the same. The library sees the end and closes the
  // connection itself.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(c.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && len == c.peer_len &&
      std::memcmp(&peer, &c.peer, len) == 0) {
    ::shutdown(c.fd, SHUT_RDWR);
  }
  c.shut = true;
}

void HttpServer::make_room(std::vector<Held*>& dropped) {
  // Slow clients, idle ones and guessers whose answers the brake holds back would keep everyone
  // else waiting in the listen queue: near the limit, the oldest of those go first. A client
  // whose answer is on its way is never cut off.
  const std::size_t limit = connection_limit_.load();
  if (limit < 16) return;
  std::size_t open = 0;
  for (Connection* c : connections_) open += c->shut ? 0 : 1;
  if (open < limit - limit / 16) return;
  struct Candidate {
    SteadyClock::time_point since;
    Connection* waiting;  // or
    std::size_t held;     // index in held_
  };
  const auto header_time = std::chrono::milliseconds(options_.header_timeout_ms);
  std::vector<Candidate> candidates;
  for (Connection* c : connections_) {
    if (c->waiting_headers && !c->shut) candidates.push_back({c->deadline - header_time, c, 0});
  }
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (held_[i]->record != nullptr && !held_[i]->record->shut) {
      candidates.push_back({held_[i]->since, nullptr, i});
    }
  }
  const std::size_t excess = std::min(candidates.size(), open - (limit - limit / 8));
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess),
                   candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.since < b.since; });
  candidates.resize(excess);
  for (const Candidate& c : candidates) {
    if (c.waiting != nullptr) {
      shut(*c.waiting);
    } else {
      held_[c.held]->drop = true;
    }
  }
  take_dropped(dropped);
}

void HttpServer::take_dropped(std::vector<Held*>& dropped) {
  for (std::size_t i = 0; i < held_.size();) {
    Held* h = held_[i];
    if (!h->drop) {
      ++i;
      continue;
    }
    if (h->record != nullptr) h->record->shut = true;
    dropped.push_back(h);
    held_[i] = held_.back();
    held_.pop_back();
  }
}

void HttpServer::find_gone(std::unique_lock<std::mutex>& lock, std::vector<Held*>& dropped) {
  // A suspended connection is not watched by the library: a client that left would keep its
  // place until the answer is due.
  std::vector<Held*> held = held_;
  std::vector<pollfd> fds;
  fds.reserve(held.size());
  for (const Held* h : held) fds.push_back({h->fd, POLLRDHUP, 0});
  // Only this thread takes entries out of held_: the copies stay valid while unlocked.
  lock.unlock();
  const int ready = ::poll(fds.data(), fds.size(), 0);
  lock.lock();
  if (ready <= 0) return;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) held[i]->drop = true;
  }
  take_dropped(dropped);
}

void HttpServer::housekeeping() {
  constexpr auto kSweep = std::chrono::milliseconds(100);
  std::unique_lock<std::mutex> lock(house_mutex_);
  auto next_gone_check = SteadyClock::now();
  while (true) {
    auto now = SteadyClock::now();
    const bool all = release_all_ || house_stop_;
    std::vector<Held*> out;  // answers due, and connections closed without theirs
    if (!all && !held_.empty() && now >= next_gone_check) {
      find_gone(lock, out);
      now = SteadyClock::now();
      next_gone_check = now + kSweep;
    }
    auto next = now + std::chrono::seconds(1);
    for (std::size_t i = 0; i < held_.size();) {
      if (all || held_[i]->due <= now) {
        out.push_back(held_[i]);
        held_[i] = held_.back();
        held_.pop_back();
      } else {
        next = std::min(next, held_[i]->due);
        ++i;
      }
    }
    if (!held_.empty()) next = std::min(next, next_gone_check);
    if (options_.header_timeout_ms != 0) {
      next = std::min(next, now + kSweep);
      for (Connection* c : connections_) {
        if (c->waiting_headers && !c->shut && c->deadline <= now) shut(*c);
      }
      make_room(out);
    }
    if (!out.empty()) {
      lock.unlock();
      for (Held* h : out) {
        // Shut before the answer is queued: none of it goes out, and the library, finding the
        // connection broken once resumed, closes it.
        if (h->drop && h->fd >= 0) ::shutdown(h->fd, SHUT_RDWR);
        // A suspended connection may be given its answer before it is resumed.
        Callbacks::send(this, h->connection, h->response, h->close || h->drop);
        MHD_resume_connection(h->connection);
        delete h;
      }
      lock.lock();
      continue;
    }
    if (house_stop_ && held_.empty() && suspending_ == 0) return;
    house_wake_.wait_until(lock, next);
  }
}

bool HttpServer::start(std::string& error) {
  error.clear();
  if (daemon_ != nullptr) {
    error = "the HTTP server is already running";
    return false;
  }
  if (options_.port < 0 || options_.port > 65535) {
    error = "invalid port " + std::to_string(options_.port);
    return false;
  }

  sockaddr_in addr4{};
  sockaddr_in6 addr6{};
  const sockaddr* addr = nullptr;
  // poll(), not epoll: with epoll the library's quiesce races its own worker threads over
  // removing the listening socket and aborts the process when it loses (seen in stop()).
  unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  const auto port = static_cast<std::uint16_t>(options_.port);
  if (::inet_pton(AF_INET, options_.bind_address.c_str(), &addr4.sin_addr) == 1) {
    addr4.sin_family = AF_INET;
    addr4.sin_port = htons(port);
    addr = reinterpret_cast<const sockaddr*>(&addr4);
  } else if (::inet_pton(AF_INET6, options_.bind_address.c_str(), &addr6.sin6_addr) == 1) {
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(port);
    addr = reinterpret_cast<const sockaddr*>(&addr6);
    flags |= MHD_USE_IPv6;
  } else {
    error = "invalid bind address \"" + options_.bind_address + "\"";
    return false;
  }

  const unsigned max_connections =
      connections_within_descriptor_limit(std::max(1U, options_.max_connections));
  const unsigned threads = std::clamp(options_.thread_pool_size, 1U, max_connections);

  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    capture_log_ = true;
    captured_log_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(drain_mutex_);
    in_flight_ = 0;
  }
  stopping_ = false;
  {
    std::lock_guard<std::mutex> lock(house_mutex_);
    house_stop_ = false;
    release_all_ = false;
    connections_.clear();  // records of a previous run the library never closed
  }
  housekeeper_ = std::thread([this] { housekeeping(); });

  std::vector<MHD_OptionItem> options = {
      // The logger goes first so that every message of the start reaches it.
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Callbacks::log), this},
      {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(addr)},
      {MHD_OPTION_CONNECTION_LIMIT, max_connections, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, options_.connection_timeout_s, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, options_.per_ip_connection_limit, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::request_ends), this},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Callbacks::request_begins), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::connection_event),
       this},
  };
  if (options_.connection_memory_bytes != 0) {
    options.push_back({MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                       static_cast<intptr_t>(options_.connection_memory_bytes), nullptr});
  }
  if (threads > 1) options.push_back({MHD_OPTION_THREAD_POOL_SIZE, threads, nullptr});
  options.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, port, nullptr, nullptr, &Callbacks::access, this,
                             MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);

  std::string log;
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    capture_log_ = false;
    log.swap(captured_log_);
  }
  if (daemon_ == nullptr) {
    stop_housekeeper();
    error = "cannot start the HTTP server on " + options_.bind_address + ":" +
            std::to_string(options_.port);
    if (!log.empty()) error += ": " + log;
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : options_.port;
  connection_limit_ = max_connections;
  return true;
}

void HttpServer::stop(int drain_timeout_ms) {
  if (daemon_ == nullptr) return;
  stopping_ = true;
  // Stop listening first: new connections are refused while the others drain. The socket is
  // only shut down here; the library's threads may still touch it until they have seen the
  // quiesce, so it is closed after they are gone.
  const MHD_socket listener = MHD_quiesce_daemon(daemon_);
  if (listener != MHD_INVALID_SOCKET) ::shutdown(listener, SHUT_RDWR);
  {
    // Held answers go out now.
    std::lock_guard<std::mutex> lock(house_mutex_);
    release_all_ = true;
  }
  house_wake_.notify_all();
  {
    std::unique_lock<std::mutex> lock(drain_mutex_);
    drained_.wait_for(lock, std::chrono::milliseconds(std::max(0, drain_timeout_ms)),
                      [this] { return in_flight_ == 0; });
  }
  // No connection may stay suspended into the library's stop.
  stop_housekeeper();
  MHD_stop_daemon(daemon_);
  if (listener != MHD_INVALID_SOCKET) ::close(listener);
  daemon_ = nullptr;
  port_ = 0;
  connection_limit_ = 0;
  stopping_ = false;
}

void HttpServer::stop_housekeeper() {
  {
    std::lock_guard<std::mutex> lock(house_mutex_);
    house_stop_ = true;
  }
  house_wake_.notify_all();
  if (housekeeper_.joinable()) housekeeper_.join();
}

// ---------------------------------------------------------------------------------------------

std::string url_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

bool query_param(std::string_view query, std::string_view name, std::string& value) {
  value.clear();
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (!pair.empty() && url_decode(key, true) == name) {
      if (eq != std::string_view::npos) value = url_decode(pair.substr(eq + 1), true);
      return true;
    }
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

namespace {

// Parameter `wanted` of a header value like `form-data; name="f"; filename="a.cfg"`.
bool header_param(std::string_view value, std::string_view wanted, std::string& out) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    const std::size_t eq = value.find('=', i);
    const std::size_t semi = value.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    const std::string_view key = trim(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string param;
    if (j < value.size() && value[j] == '"') {
      ++j;
      bool closed = false;
      for (; j < value.size(); ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) {
          param.push_back(value[++j]);
        } else if (value[j] == '"') {
          closed = true;
          ++j;
          break;
        } else {
          param.push_back(value[j]);
        }
      }
      if (!closed) return false;
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      param = std::string(trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    if (iequals(key, wanted)) {
      out = std::move(param);
      return true;
    }
  }
  return false;
}

// Next "\r\n--boundary" at or after `from` that is a real delimiter: followed by "--" or by
// blanks and a line end.
std::size_t find_delimiter(std::string_view body, std::string_view next_delimiter,
                           std::size_t from) {
  while (true) {
    const std::size_t at = body.find(next_delimiter, from);
    if (at == std::string_view::npos) return at;
    std::size_t p = at + next_delimiter.size();
    if (body.substr(p, 2) == "--") return at;
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
    if (body.substr(p, 2) == "\r\n") return at;
    from = at + 1;
  }
}

}  // namespace

bool multipart_first_file(const HttpRequest& request, std::string& filename, std::string& data) {
  filename.clear();
  data.clear();
  const std::string_view type = trim(request.content_type);
  if (!istarts_with(type, "multipart/form-data")) return false;
  const std::string_view rest = type.substr(std::strlen("multipart/form-data"));
  if (!rest.empty() && rest.front() != ';' && rest.front() != ' ' && rest.front() != '\t') {
    return false;
  }
  std::string boundary;
  if (!header_param(type, "boundary", boundary) || boundary.empty() || boundary.size() > 200) {
    return false;
  }

  const std::string_view body = request.body;
  const std::string delimiter = "--" + boundary;
  const std::string next_delimiter = "\r\n" + delimiter;
  std::size_t pos;  // at a delimiter
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = 0;
  } else {
    pos = find_delimiter(body, next_delimiter, 0);
    if (pos == std::string_view::npos) return false;
    pos += 2;
  }
  while (true) {
    std::size_t p = pos + delimiter.size();
    if (body.substr(p, 2) == "--") return false;  // closing delimiter: no file part
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
    if (body.substr(p, 2) != "\r\n") return false;
    p += 2;
    // Part headers up to an empty line (there may be none).
    std::size_t data_start;
    std::string_view headers;
    if (body.substr(p, 2) == "\r\n") {
      data_start = p + 2;
    } else {
      const std::size_t end = body.find("\r\n\r\n", p);
      if (end == std::string_view::npos) return false;
      if (find_delimiter(body, next_delimiter, p) < end) return false;  // no empty line
      headers = body.substr(p, end - p);
      data_start = end + 4;
    }
    const std::size_t data_end = find_delimiter(body, next_delimiter, data_start);
    if (data_end == std::string_view::npos) return false;

    std::string name;
    bool has_file = false;
    while (!headers.empty()) {
      const std::size_t eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (iequals(trim(line.substr(0, colon)), "Content-Disposition")) {
        has_file = header_param(line.substr(colon + 1), "filename", name);
        break;
      }
    }
    if (has_file) {
      filename = std::move(name);
      data.assign(body.substr(data_start, data_end - data_start));
      return true;
    }
    pos = data_end + 2;
  }
}

}  // namespace orv
