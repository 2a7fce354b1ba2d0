/*
 * Tests the HTTP server end to end over loopback. A curl-based fetch and raw sockets act as
 * clients; the fixture starts the server on a kernel-chosen port and records, under a mutex, the
 * last request its handler saw. Each test then compares what the client received with what the
 * handler or the body gate saw. The tests cover request parsing, bodies, Basic credentials, status
 * pages, file answers, limits on bodies, heads and connections, slow and held clients, and
 * draining on stop. Further tests cover the URL, query and multipart helpers. Every wait is
 * bounded by kHang, so a hang fails a test instead of blocking the run.
 */
#include "platform/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/request_heads.h"
#include "temp_dir.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits that only a hang runs into: an answer, a close, an event that must come.
constexpr auto kHang = 30s;
// A drain time that a stop which does not wait for it never gets near.
constexpr int kLongDrainMs = 120000;

// ---- client side -----------------------------------------------------------------------------

void ensure_curl() {
  // curl_global_init must run once before any handle is used and is not safe to race. call_once
  // covers the tests whose threads call fetch at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// code is the transport result. status is read from curl even when the transfer failed, and stays
// 0 when no answer arrived.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names

  // An absent header gives "", so a test cannot tell a missing header from an empty one. That is
  // enough to check that a refused header never went out.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// has_body is kept apart from body so that an empty body can still be sent explicitly as a POST
// payload of length 0.
struct Request {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  bool has_body = false;
  std::vector<std::string> headers;
  bool basic = false;
  std::string user, password;
  // multipart upload of one file
  bool multipart = false;
  std::string file_name, file_data;
};

// The curl body callback. Returning the full size * n tells curl everything was taken; any smaller
// count would abort the transfer.
size_t write_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Called for each header line, including the status line and the closing blank line, which have no
// colon and are skipped. Names are lowered so lookups ignore case, and a repeated name keeps its
// last value. For example, "X-Extra: 1\r\n" becomes the key "x-extra" with the value "1".
size_t write_header(char* data, size_t size, size_t n, void* out) {
  const std::string line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// Uses a fresh handle per call and caps the whole transfer at kHang, so a server that never
// answers yields a timeout code instead of blocking the test.
Reply fetch(int port, const Request& rq) {
  ensure_curl();
  Reply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    reply.code = CURLE_FAILED_INIT;
    return reply;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + rq.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which matters because several test threads run
  // transfers at the same time.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kHang / 1ms));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // HEAD uses NOBODY so curl does not wait for a body. GET needs nothing extra, and POST comes
  // from POSTFIELDS or MIMEPOST; any other method is sent verbatim.
  if (rq.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (rq.method != "GET" && rq.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  }
  if (rq.has_body) {
    // curl does not copy POSTFIELDS, so rq.body must live until curl_easy_perform returns, which
    // it does because rq outlives this call. The explicit size sends bodies containing NUL bytes
    // whole.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, rq.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
  }
  curl_mime* mime = nullptr;
  // A plain text field goes first and the file part second, so the server-side helper has to skip
  // a part without a filename to find the file.
  if (rq.multipart) {
    mime = curl_mime_init(curl);
    curl_mimepart* field = curl_mime_addpart(mime);
    curl_mime_name(field, "comment");
    curl_mime_data(field, "no file here", CURL_ZERO_TERMINATED);
    curl_mimepart* file = curl_mime_addpart(mime);
    curl_mime_name(file, "upload");
    curl_mime_filename(file, rq.file_name.c_str());
    curl_mime_data(file, rq.file_data.data(), rq.file_data.size());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  }
  curl_slist* headers = nullptr;
  for (const auto& h : rq.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (rq.basic) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, rq.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, rq.password.c_str());
  }
  // The status is read even after a failed transfer. The slist and mime frees below accept null,
  // which covers requests without extra headers or multipart.
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return reply;
}

Reply get(int port, const std::string& path) {
  Request rq;
  rq.path = path;
  return fetch(port, rq);
}

// Returns -1 when the connection is refused, which the stop test uses to see that the listening
// socket has closed. The receive timeout of kHang makes a bare recv give up instead of hanging.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{};
  tv.tv_sec = kHang / 1s;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends the bytes as they are and returns whatever comes back until the server closes or,
// once it has answered, stays silent for 3 s.
std::string send_raw(int port, const std::string& bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  // send may take only part of the bytes, so this loops. It stops early on error, for example when
  // the server has already closed after refusing the head.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Before any byte arrives the wait is kHang; after that, 3 s of silence ends it. This lets a
    // kept-alive connection that the server leaves open still return. For example, an empty reply
    // waits up to 30000 ms, and once the status line has come the wait drops to 3000 ms.
    if (::poll(&p, 1, static_cast<int>((reply.empty() ? kHang : 3s) / 1ms)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Descriptors of this process open on `path`.
int open_fds_on(const std::string& path) {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      char target[4096];
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) ++count;
    }
    ::closedir(d);
  }
  return count;
}

// ---- server side -----------------------------------------------------------------------------

class HttpServerTest : public ::testing::Test {
 protected:
  // Forces loopback and port 0, so the kernel picks a free port that is then read back into port_.
  // gate_ has to be set before this call, because it is handed to the server only here.
  void start(HttpHandler handler, HttpServerOptions options = {}) {
    options.bind_address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<HttpServer>(std::move(options));
    server_->set_handler(std::move(handler));
    if (gate_) server_->set_body_gate(gate_);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    ASSERT_GT(server_->port(), 0);
    port_ = server_->port();
  }

  // The last request the handler saw, copied under a lock.
  HttpHandler recording(HttpHandler inner = {}) {
    return [this, inner](const HttpRequest& rq, HttpResponse& rs) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = rq;
        ++calls_;
      }
      if (inner) inner(rq, rs);
    };
  }
  // Returns a copy, so the caller keeps nothing that the next request overwrites.
  HttpRequest last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  HttpBodyGate gate_;  // set before start()
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::mutex mutex_;
  HttpRequest last_;
  int calls_ = 0;
};

TEST_F(HttpServerTest, GetPassesRawDocumentQueryHeadersAndAddress) {
  start(recording([](const HttpRequest&, HttpResponse& rs) {
    rs.content_type = "text/html; charset=windows-1251";
    rs.cache_control = "no-cache";
    rs.text = "\xCF\xF0\xE8\xE2\xE5\xF2";  // cp1251 bytes go out unchanged
    rs.headers.emplace_back("X-Extra", "1");
    rs.headers.emplace_back("X-Bad", "a\r\nInjected: yes");  // refused: would split the answer
  }));
  Request rq;
  // The percent escapes and the plus sign must reach the handler undecoded, in both the document
  // and the query.
  rq.path = "/dir%20x/titek.php?p_ti=KP%201&a=b+c";
  rq.headers = {"X-Custom-Thing: Value 1", "Content-Type: text/plain"};
  const Reply r = fetch(port_, rq);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=windows-1251");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("x-extra"), "1");
  // Both checks are needed. The header whose value holds CR LF is dropped as a whole, and no
  // separate "Injected" header appears in the answer.
  EXPECT_EQ(r.header("x-bad"), "");
  EXPECT_EQ(r.header("injected"), "");

  const HttpRequest seen = last();
  EXPECT_EQ(seen.command, "GET");
  EXPECT_EQ(seen.document, "/dir%20x/titek.php");
  EXPECT_EQ(seen.query, "p_ti=KP%201&a=b+c");
  EXPECT_EQ(seen.remote_ip, "127.0.0.1");
  EXPECT_FALSE(seen.has_basic_auth);
  EXPECT_TRUE(seen.body.empty());
  // content_type is filled from the Content-Type header even for a GET without a body.
  EXPECT_EQ(seen.content_type, "text/plain");
  EXPECT_EQ(seen.header("x-custom-thing"), "Value 1");
  // Header lookup ignores case. curl adds Host by itself, so find_header("Host") must find it.
  EXPECT_EQ(seen.header("X-CUSTOM-THING"), "Value 1");
  ASSERT_NE(seen.find_header("Host"), nullptr);
  EXPECT_EQ(seen.find_header("X-Missing"), nullptr);
  EXPECT_EQ(seen.header("X-Missing"), "");

  // Without a query string, and other methods reach the handler too.
  EXPECT_EQ(get(port_, "/").status, 200);
  EXPECT_EQ(last().document, "/");
  EXPECT_EQ(last().query, "");
  Request del;
  del.method = "DELETE";
  // A "?" followed by nothing gives the same empty query as no "?" at all.
  del.path = "/x?";
  EXPECT_EQ(fetch(port_, del).status, 200);
  EXPECT_EQ(last().command, "DELETE");
  EXPECT_EQ(last().document, "/x");
  EXPECT_EQ(last().query, "");

  // The absolute form of the target keeps only path and query.
  struct Target {
    const char* target;
    const char* document;
    const char* query;
  };
  const Target targets[] = {
      {"http://example:8080/x/y?a=1", "/x/y", "a=1"},
      {"HTTP://example", "/", ""},
      {"http://example?q", "/", "q"},
  };
  for (const Target& t : targets) {
    // Sent raw so that the target reaches the server exactly as written.
    const std::string reply =
        send_raw(port_, std::string("GET ") + t.target +
                            " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0U) << t.target;
    EXPECT_EQ(last().document, t.document) << t.target;
    EXPECT_EQ(last().query, t.query) << t.target;
  }
}

TEST_F(HttpServerTest, PostBodyArrivesByteForByte) {
  start(recording(
      [](const HttpRequest& rq, HttpResponse& rs) { rs.text = std::to_string(rq.body.size()); }));
  std::string body;
  // The pattern covers every byte value, NUL, CR and LF included. For example, i = 1 gives 7, and
  // i = 256 gives 1793 & 0xFF = 1.
  for (int i = 0; i < 300000; ++i) body.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  Request rq;
  rq.method = "POST";
  rq.path = "/iec101.cfg";
  rq.body = body;
  rq.has_body = true;
  rq.headers = {"Content-Type: text/html; charset=ISO-8859-1"};
  const Reply r = fetch(port_, rq);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(body.size()));
  const HttpRequest seen = last();
  EXPECT_EQ(seen.command, "POST");
  EXPECT_EQ(seen.document, "/iec101.cfg");
  EXPECT_EQ(seen.content_type, "text/html; charset=ISO-8859-1");
  // Uses EXPECT_TRUE on the comparison so that a failure does not print 300000 bytes.
  EXPECT_TRUE(seen.body == body);

  // Empty body and a chunked body.
  rq.body.clear();
  EXPECT_EQ(fetch(port_, rq).status, 200);
  EXPECT_TRUE(last().body.empty());
  // The literal stops at its first NUL, so the body is "chunked". The appended two bytes then add
  // a NUL and the byte 0xFF.
  rq.body = "chunked\0bytes";
  rq.body += std::string("\0\xFF", 2);
  // Replaces the header list, so curl sends this body chunked without a Content-Length, and the
  // server has to reassemble it byte for byte.
  rq.headers = {"Transfer-Encoding: chunked"};
  EXPECT_EQ(fetch(port_, rq).status, 200);
  EXPECT_EQ(last().body, rq.body);
}

TEST_F(HttpServerTest, MultipartUploadIsRawAndTheHelperExtractsTheFile) {
  std::string file_name, file_data;
  bool found = false;
  start(recording([&](const HttpRequest& rq, HttpResponse&) {
    found = multipart_first_file(rq, file_name, file_data);
  }));
  Request rq;
  rq.method = "POST";
  rq.path = "/cnf.ini";
  rq.multipart = true;
  rq.file_name = "cnf.ini";
  // The file holds a line that looks like a delimiter and a trailing NUL. The extraction must
  // therefore use the real boundary and exact lengths, not text searches that stop at NUL.
  rq.file_data = "[main]\r\npwd=\xE0\xE1\r\n--not-a-boundary\r\n" + std::string("\0end", 4);
  const Reply r = fetch(port_, rq);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  const HttpRequest seen = last();
  EXPECT_EQ(seen.content_type.rfind("multipart/form-data", 0), 0U) << seen.content_type;
  // The handler gets the raw multipart body with its part headers; only multipart_first_file takes
  // it apart.
  EXPECT_NE(seen.body.find("Content-Disposition"), std::string::npos);  // not parsed
  ASSERT_TRUE(found);
  EXPECT_EQ(file_name, "cnf.ini");
  EXPECT_EQ(file_data, rq.file_data);
}

TEST_F(HttpServerTest, BasicCredentialsPassThroughAsSent) {
  start(recording());
  struct Case {
    std::string user, password;
  };
  // The cases cover an empty user, a colon inside the password (the split is at the first colon),
  // non-ASCII bytes and an empty password.
  const Case cases[] = {
      {"admin", "secret"}, {"", "only password"},
      {"u", "with:colon"}, {"\xC0\xE4\xEC", "\xCF\xE0\xF0\xEE\xEB\xFC"},  // cp1251 bytes
      {"u", ""},
  };
  for (const Case& c : cases) {
    Request rq;
    rq.path = "/iec101.cfg";
    rq.basic = true;
    rq.user = c.user;
    rq.password = c.password;
    ASSERT_EQ(fetch(port_, rq).status, 200);
    const HttpRequest seen = last();
    EXPECT_TRUE(seen.has_basic_auth) << c.user;
    EXPECT_EQ(seen.auth_username, c.user);
    EXPECT_EQ(seen.auth_password, c.password);
  }

  // Headers written by hand: odd forms that still decode, and ones that are not Basic.
  struct Raw {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
  };
  const Raw raws[] = {
      {"Authorization: basic dTpw", true, "u", "p"},           // scheme is case-insensitive
      {"Authorization: Basic   dTpwOg==  ", true, "u", "p:"},  // blanks, padding
      {"Authorization: Basic dTpwAHg=", true, "u", "p\0x"},    // NUL kept (length 3)
      {"Authorization: Basic bm9jb2xvbg==", false, "", ""},    // no colon
      {"Authorization: Basic !!!!", false, "", ""},            // not base64
      {"Authorization: Bearer dTpw", false, "", ""},           // other scheme
      {"Authorization: BasicdTpw", false, "", ""},             // no blank after scheme
      {"Authorization: Basic", false, "", ""},                 // nothing
  };
  for (const Raw& raw : raws) {
    Request rq;
    rq.headers = {raw.header};
    ASSERT_EQ(fetch(port_, rq).status, 200);
    const HttpRequest seen = last();
    EXPECT_EQ(seen.has_basic_auth, raw.ok) << raw.header;
    if (raw.ok) {
      EXPECT_EQ(seen.auth_username, raw.user) << raw.header;
      // The table's char pointer ends at the embedded NUL, so for that one case the expected
      // password is rebuilt with its full length of 3.
      const std::string expected_password =
          std::string(raw.header).find("dTpwAHg=") != std::string::npos ? std::string("p\0x", 3)
                                                                        : raw.password;
      EXPECT_EQ(seen.auth_password, expected_password) << raw.header;
    }
  }
}

TEST_F(HttpServerTest, RealmAnswers401WithChallenge) {
  start([](const HttpRequest& rq, HttpResponse& rs) {
    if (rq.document == "/quoted") {
      // The realm holds quotes, a backslash and CR LF. The expected challenge puts a backslash
      // before each quote and backslash and drops CR and LF: a "b" \c CR LF X: y gives a \"b\"
      // \\cX: y. No header named "x" is split off.
      rs.realm = "a \"b\" \\c\r\nX: y";
      return;
    }
    rs.content_type = "application/octet-stream";
    // Setting realm alone turns the answer into a 401 with a Basic challenge. The server also
    // sends its own page, as the body check shows.
    rs.realm = "Vendrimar. Enter your password ";
  });
  const Reply r = get(port_, "/iec101.cfg");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("www-authenticate"), "Basic realm=\"Vendrimar. Enter your password \"");
  EXPECT_NE(r.body.find("401"), std::string::npos);  // a page of its own

  const Reply q = get(port_, "/quoted");
  EXPECT_EQ(q.status, 401);
  EXPECT_EQ(q.header("www-authenticate"), "Basic realm=\"a \\\"b\\\" \\\\cX: y\"");
  EXPECT_EQ(q.header("x"), "");
}

TEST_F(HttpServerTest, FileResponseStreamsTheFileAndClosesIt) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string content;
  // The content is bytes 0 to 250 repeating, so any chunk that goes missing or is repeated changes
  // the compared body.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i % 251));
  {
    std::ofstream out(dir.file("iec101.cfg"), std::ios::binary);
    out << content;
  }
  { std::ofstream out(dir.file("empty.cfg"), std::ios::binary); }
  {
    std::ofstream out(dir.file("big.bin"), std::ios::binary);
    out << std::string(16 * 1024 * 1024, 'z');
  }
  start([&](const HttpRequest& rq, HttpResponse& rs) {
    rs.content_type = "application/octet-stream";
    if (rq.document == "/dir") {
      // A folder as file_path must give a 500, like a missing file.
      rs.file_path = dir.path();
    } else {
      rs.file_path = dir.path() + rq.document;
    }
  });
  // Five rounds, so that a descriptor kept open per answer would add up and show in the count
  // below.
  for (int i = 0; i < 5; ++i) {
    const Reply r = get(port_, "/iec101.cfg");
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(r.body == content);
  }
  const Reply empty = get(port_, "/empty.cfg");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  // A client that goes away in the middle of a large file.
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    const std::string rq = "GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_GT(::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL), 0);
    char buf[1024];
    EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  EXPECT_EQ(get(port_, "/missing.cfg").status, 500);
  EXPECT_EQ(get(port_, "/dir").status, 500);  // not a regular file
  // The server closes each file once its answer is done.
  int still_open = 0;
  // Polls, because the server may close the file on its own thread after the client already has
  // its answer.
  for (const auto until = Clock::now() + kHang; Clock::now() < until;) {
    still_open = open_fds_on(dir.file("iec101.cfg")) + open_fds_on(dir.file("big.bin"));
    if (still_open == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(still_open, 0);
}

TEST_F(HttpServerTest, EmptyAnswersGetAStatusPageUnlessAsked) {
  start([](const HttpRequest& rq, HttpResponse& rs) {
    if (rq.document == "/404") rs.status = 404;
    if (rq.document == "/bare") rs.status_page_when_empty = false;
    if (rq.document == "/204") rs.status = 204;
    if (rq.document == "/typed") rs.content_type = "application/octet-stream";
    // A status outside the normal range and 101 both become 500.
    if (rq.document == "/bad-status") rs.status = 42;
    if (rq.document == "/101") rs.status = 101;
    // For HEAD the handler sets a text, yet the client must receive no body.
    if (rq.command == "HEAD") rs.text = "body not sent";
  });
  const Reply nf = get(port_, "/404");
  EXPECT_EQ(nf.status, 404);
  EXPECT_NE(nf.body.find("404 Not Found"), std::string::npos);
  EXPECT_EQ(nf.header("content-type"), "text/html");
  const Reply ok = get(port_, "/");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("200 OK"), std::string::npos);
  // When the status page fills an empty answer, the content type becomes text/html even if the
  // handler chose another.
  EXPECT_EQ(get(port_, "/typed").header("content-type"), "text/html");  // the page is HTML
  EXPECT_EQ(get(port_, "/bare").body, "");
  const Reply nc = get(port_, "/204");
  EXPECT_EQ(nc.status, 204);
  EXPECT_EQ(nc.body, "");
  EXPECT_EQ(get(port_, "/bad-status").status, 500);
  EXPECT_EQ(get(port_, "/101").status, 500);
  Request head;
  head.method = "HEAD";
  const Reply h = fetch(port_, head);
  ASSERT_EQ(h.code, CURLE_OK);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
}

TEST_F(HttpServerTest, OverLongBodyAnswers413WithoutTheHandler) {
  HttpServerOptions options;
  options.max_body_bytes = 1000;
  start(recording(), options);
  Request rq;
  rq.method = "POST";
  rq.has_body = true;
  rq.body = std::string(1000, 'a');
  // A body of exactly max_body_bytes is accepted, so the limit is inclusive.
  EXPECT_EQ(fetch(port_, rq).status, 200);
  EXPECT_EQ(calls(), 1);
  rq.body = std::string(1001, 'b');
  // The 413 text names the document decoded and without its leading slash: "/cnf%2Eini" gives
  // "cnf.ini".
  rq.path = "/cnf%2Eini";
  const Reply r = fetch(port_, rq);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "cnf.ini: the upload has 1001 bytes, more than the limit of 1000\n");
  EXPECT_EQ(calls(), 1);

  // A declared length far beyond the limit is refused before any body is read.
  const std::string reply = send_raw(
      port_, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0U) << reply.substr(0, 40);
  // A length the server can count is named.
  const std::string declared =
      send_raw(port_, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(declared.rfind("HTTP/1.1 413", 0), 0U) << declared.substr(0, 40);
  EXPECT_TRUE(
      declared.ends_with("\r\n\r\nx: the upload has 5000 bytes, more than the limit of 1000\n"))
      << declared;
  // A chunked body that grows past the limit: the connection is dropped.
  std::string chunked = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 0x190, that is 400 bytes, so the third chunk carries the body past 1000. With no
  // declared length the server can only see the body grow. The test checks that the handler never
  // ran and that the server keeps serving.
  for (int i = 0; i < 5; ++i) chunked += "190\r\n" + std::string(400, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  send_raw(port_, chunked);
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(get(port_, "/").status, 200);
}

TEST_F(HttpServerTest, HandlerExceptionsAnswer500AndTheServerGoesOn) {
  start([](const HttpRequest& rq, HttpResponse& rs) {
    rs.file_path = "/nonexistent";  // discarded with the exception
    if (rq.document == "/std") throw std::runtime_error("Cannot open file \"iec101.cfg\"");
    if (rq.document == "/int") throw 42;
    rs.file_path.clear();
    rs.text = "fine";
  });
  const Reply a = get(port_, "/std");
  EXPECT_EQ(a.status, 500);
  // The what() text of a standard exception becomes the 500 body verbatim. A thrown int still
  // yields a non-empty body.
  EXPECT_EQ(a.body, "Cannot open file \"iec101.cfg\"");
  const Reply b = get(port_, "/int");
  EXPECT_EQ(b.status, 500);
  EXPECT_FALSE(b.body.empty());
  EXPECT_EQ(get(port_, "/").body, "fine");
}

TEST_F(HttpServerTest, NoHandlerAnswers500) {
  start(HttpHandler{});
  EXPECT_EQ(get(port_, "/").status, 500);
}

TEST(HttpServerStart, RefusesABusyPortABadAddressAndASecondStart) {
  HttpServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  HttpServer first(options);
  first.set_handler([](const HttpRequest&, HttpResponse&) {});
  std::string error;
  ASSERT_TRUE(first.start(error)) << error;
  EXPECT_TRUE(first.running());

  options.port = first.port();
  HttpServer second(options);
  // The second server on the same port fails with "in use" in its error, is not running, and
  // reports port 0.
  EXPECT_FALSE(second.start(error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  EXPECT_FALSE(second.running());
  EXPECT_EQ(second.port(), 0);

  // A second start on a server that is already running is refused with an error.
  EXPECT_FALSE(first.start(error));
  EXPECT_FALSE(error.empty());

  HttpServerOptions bad;
  bad.bind_address = "not-an-address";
  bad.port = 0;
  HttpServer third(bad);
  EXPECT_FALSE(third.start(error));
  EXPECT_NE(error.find("not-an-address"), std::string::npos) << error;
  bad.bind_address = "127.0.0.1";
  // 70000 lies outside the 16-bit port range.
  bad.port = 70000;
  HttpServer fourth(bad);
  EXPECT_FALSE(fourth.start(error));
  EXPECT_FALSE(error.empty());

  // The port is free again after stop, and a stopped server starts again.
  first.stop(100);
  EXPECT_FALSE(first.running());
  // After first.stop the port can be bound again, and a stopped server can start again.
  EXPECT_TRUE(second.start(error)) << error;
  EXPECT_EQ(second.port(), options.port);
  second.stop(0);
  second.stop(0);  // harmless
  EXPECT_TRUE(second.start(error)) << error;
}

TEST(HttpServerStart, ListensOnIpv6Loopback) {
  HttpServerOptions options;
  options.bind_address = "::1";
  options.port = 0;
  HttpServer server(options);
  std::string seen_ip;
  server.set_handler([&](const HttpRequest& rq, HttpResponse&) { seen_ip = rq.remote_ip; });
  std::string error;
  // Skipped rather than failed on hosts without an IPv6 loopback.
  if (!server.start(error)) GTEST_SKIP() << "no IPv6 loopback: " << error;
  ensure_curl();
  CURL* curl = curl_easy_init();
  const std::string url = "http://[::1]:" + std::to_string(server.port()) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  EXPECT_EQ(status, 200);
  server.stop(100);
  // remote_ip for IPv6 is the bare "::1", without brackets. It is read only after stop.
  EXPECT_EQ(seen_ip, "::1");
}

// A request whose handler is still running when stop() is called.
TEST_F(HttpServerTest, StopLetsARunningRequestFinishAndRefusesNewConnections) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  start([&](const HttpRequest& rq, HttpResponse& rs) {
    if (rq.document != "/slow") return;
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    // The handler first signals that it has been entered, then blocks until released. The test
    // thus knows the request is inside the handler before it calls stop.
    cv.wait_for(lock, kHang, [&] { return release; });
    rs.text = "done";
  });
  Reply slow;
  std::thread client([&] { slow = get(port_, "/slow"); });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kHang, [&] { return entered; }));
  }
  std::atomic<bool> stopped{false};
  const auto t0 = Clock::now();
  // stop runs on its own thread, because it blocks while draining for up to kLongDrainMs.
  std::thread stopper([&] {
    server_->stop(kLongDrainMs);
    stopped = true;
  });
  // The listening socket closes at once.
  bool refused = false;
  // Retries until a connect is refused, since the listening socket closes on the server's side
  // independently of this thread.
  for (const auto until = Clock::now() + kHang; !refused && Clock::now() < until;) {
    const int fd = connect_to(port_);
    if (fd < 0) {
      refused = true;
    } else {
      ::close(fd);
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(refused);
  std::this_thread::sleep_for(100ms);
  // 100 ms after the refusal, stop has still not returned: it is waiting for the running request.
  EXPECT_FALSE(stopped.load());  // still draining
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  client.join();
  stopper.join();
  EXPECT_EQ(slow.code, CURLE_OK);
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "done");
  EXPECT_LT(Clock::now() - t0, kHang);  // ended by the drain, not by the timeout
  EXPECT_FALSE(server_->running());
}

TEST_F(HttpServerTest, StopClosesAStalledUploadAfterTheDrainTime) {
  std::mutex m;
  std::condition_variable cv;
  bool head_read = false;
  // The gate signals that the head has been read, so stop comes only once the server holds the
  // partial upload.
  gate_ = [&](const HttpRequest&, HttpResponse&) {
    std::lock_guard<std::mutex> lock(m);
    head_read = true;
    cv.notify_all();
    return true;
  };
  HttpServerOptions options;
  options.connection_timeout_s = 0;  // only the stop can end the upload
  start(recording(), options);
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  // Content-Length announces 100 bytes but only 3 are sent, so the body never completes.
  const std::string partial = "POST /cnf.ini HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kHang, [&] { return head_read; }));
  }
  const auto t0 = Clock::now();
  server_->stop(300);
  const auto elapsed = Clock::now() - t0;
  // stop waited about its drain time of 300 ms before cutting the upload; 250 ms leaves room for
  // timer slack. The handler never runs.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, kHang);
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_LE(n, 0);  // closed without an answer
  ::close(fd);
  EXPECT_EQ(calls(), 0);
}

TEST_F(HttpServerTest, StopWithoutRequestsIsQuick) {
  start(recording());
  EXPECT_EQ(get(port_, "/").status, 200);
  // An idle keep-alive connection does not hold the stop back.
  const int idle = connect_to(port_);
  const auto t0 = Clock::now();
  server_->stop(kLongDrainMs);
  EXPECT_LT(Clock::now() - t0, kHang);
  if (idle >= 0) ::close(idle);
}

// Stopping right after the start (the server's threads still setting up) and while clients keep
// connecting: the listening socket leaves the server's threads while they are awake. A lost race
// in the library ends the whole process, so this runs many rounds.
TEST(HttpServerStop, RepeatedStopsUnderConnectingClientsKeepTheProcessAlive) {
  for (int round = 0; round < 300; ++round) {
    HttpServerOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    HttpServer server(options);
    server.set_handler([](const HttpRequest&, HttpResponse& rs) { rs.text = "ok"; });
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    const int port = server.port();
    // Even rounds stop right after start; odd rounds stop while four clients keep connecting.
    if (round % 2 == 0) {
      server.stop(0);
      EXPECT_FALSE(server.running());
      continue;
    }
    std::atomic<bool> go{true};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < 4; ++k) {
      // Each client connects, sends one request and reads once, until go is cleared. A refused
      // connect is simply retried.
      clients.emplace_back([&] {
        while (go) {
          const int fd = connect_to(port);
          if (fd < 0) continue;
          const std::string rq = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
          ::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL);
          char buf[256];
          if (::recv(fd, buf, sizeof buf, 0) > 0) ++answered;
          ::close(fd);
        }
      });
    }
    // Some traffic first, so that the server's threads are awake when the stop comes.
    const auto until = Clock::now() + 10s;
    while (answered < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    // The stop comes while the clients are still running. A client blocked in recv is then ended
    // by the server's close or by its receive timeout.
    server.stop(0);
    go = false;
    for (std::thread& t : clients) t.join();
    EXPECT_FALSE(server.running());
  }
}

TEST_F(HttpServerTest, ManyConcurrentClients) {
  HttpServerOptions options;
  // Both limits are raised above the 16 concurrent clients, so none of them is refused.
  options.max_connections = 64;
  options.per_ip_connection_limit = 64;
  std::atomic<int> handled{0};
  start(
      [&](const HttpRequest& rq, HttpResponse& rs) {
        ++handled;
        rs.text = rq.document + "?" + rq.query + ":" + std::to_string(rq.body.size());
      },
      options);
  constexpr int kThreads = 16;
  constexpr int kRequests = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        Request rq;
        rq.path = "/t" + std::to_string(t) + "?i=" + std::to_string(i);
        if (i % 3 == 0) {
          rq.method = "POST";
          rq.has_body = true;
          // Every third request is a POST with 1000 * t + i bytes; t = 3, i = 6 gives 3006. The
          // echoed document, query and size expose any mix-up between threads.
          rq.body = std::string(static_cast<std::size_t>(1000 * t + i), 'x');
        }
        const Reply r = fetch(port_, rq);
        const std::string expected = "/t" + std::to_string(t) + "?i=" + std::to_string(i) + ":" +
                                     std::to_string(rq.body.size());
        if (r.code == CURLE_OK && r.status == 200 && r.body == expected) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kRequests);
  // The handler count equals the request count, so no request was lost or handled twice.
  EXPECT_EQ(handled.load(), kThreads * kRequests);
}

TEST_F(HttpServerTest, PerAddressConnectionLimit) {
  HttpServerOptions options;
  options.per_ip_connection_limit = 2;
  start(recording(), options);
  const int a = connect_to(port_);
  const int b = connect_to(port_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // One answered request on each makes sure the server holds both (they stay open).
  for (const int fd : {a, b}) {
    const std::string rq = "GET /held HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_GT(::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL), 0);
    char buf[512];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  }
  const Reply refused = get(port_, "/");
  // The third connection from the same address is refused at the connection level, so curl reports
  // a transport error rather than an HTTP status.
  EXPECT_NE(refused.code, CURLE_OK);
  ::close(a);
  bool served = false;
  // The server notices the close of a on its own, so this retries until a new request is served.
  for (const auto until = Clock::now() + kHang; !served && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    served = get(port_, "/").status == 200;
  }
  EXPECT_TRUE(served);
  ::close(b);
}

TEST_F(HttpServerTest, MalformedRequestsNeverCrash) {
  HttpServerOptions options;
  // A 1 s connection timeout makes the cases that leave the server waiting for more bytes end
  // quickly.
  options.connection_timeout_s = 1;
  start(recording([](const HttpRequest&, HttpResponse& rs) { rs.text = "ok"; }), options);
  const std::string long_line = "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\n\r\n";
  const std::string long_header =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(100 * 1024, 'b') + "\r\n\r\n";
  std::string noise;
  for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  const std::string cases[] = {
      noise,
      long_line,
      long_header,
      "\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
      std::string("GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n", 31),
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic " + std::string(20000, '=') + "\r\n\r\n",
      "GET http://example/x?y HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /" + std::string(20000, '%') + " HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (const std::string& c : cases) {
    const std::string reply = send_raw(port_, c);
    // An empty reply is allowed, because the server may just close; any reply must start with an
    // HTTP status line.
    if (!reply.empty()) {
      EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0U) << reply.substr(0, 60);
    }
    // Still serving.
    const Reply r = get(port_, "/after");
    // ASSERT stops the loop at the first case after which the server no longer serves.
    ASSERT_EQ(r.status, 200) << c.substr(0, 60);
    EXPECT_EQ(r.body, "ok");
  }
  // The 100 KB request line is refused with a status of 4xx, if the answer gets through.
  const std::string reply = send_raw(port_, long_line);
  if (!reply.empty()) {
    EXPECT_EQ(reply.rfind("HTTP/1.1 4", 0), 0U) << reply.substr(0, 60);
  }
}

// ---- helpers ---------------------------------------------------------------------------------

TEST(HttpServerHelpers, UrlDecode) {
  // With plus set, "+" becomes a space. Hex digits may be either case, and an escape without two
  // hex digits after "%" stays as is. "%%41" keeps the first "%" and decodes the rest into "A".
  struct Case {
    std::string in;
    bool plus;
    std::string out;
  };
  const Case cases[] = {
      {"", false, ""},
      {"plain", false, "plain"},
      {"KP%201", false, "KP 1"},
      {"%41%62%7e%7E", false, "Ab~~"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B+", true, "+ "},
      {"%CF%F0", false, "\xCF\xF0"},
      {"%00x", false, std::string("\0x", 2)},
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"abc%", false, "abc%"},
      {"%zz%4g", false, "%zz%4g"},
      {"%%41", false, "%A"},
      {"100%", true, "100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_decode(c.in, c.plus), c.out) << c.in;
}

TEST(HttpServerHelpers, QueryParam) {
  struct Case {
    std::string query, name;
    bool found;
    std::string value;
  };
  // The first match wins. Names are decoded before comparing ("p_t%69" matches), values decode "+"
  // to a space, and the value is split at the first "=". A bare name gives an empty value, and
  // empty segments between "&" are skipped.
  const Case cases[] = {
      {"p_ti=all", "p_ti", true, "all"},
      {"p_ti=KP%201&x=2", "p_ti", true, "KP 1"},
      {"x=2&p_ti=KP+1", "p_ti", true, "KP 1"},
      {"p_ti=a&p_ti=b", "p_ti", true, "a"},
      {"p_ts=KP1", "p_ti", false, ""},
      {"p_ti", "p_ti", true, ""},
      {"p_ti=", "p_ti", true, ""},
      {"p_t%69=v", "p_ti", true, "v"},
      {"a=1=2", "a", true, "1=2"},
      {"&&a=1&", "a", true, "1"},
      {"", "a", false, ""},
      {"=v", "", true, "v"},
      {"ab=1", "a", false, ""},
      {"a=%zz", "a", true, "%zz"},
  };
  for (const Case& c : cases) {
    // "stale" shows that the output is always overwritten, and cleared when the name is not found.
    std::string value = "stale";
    EXPECT_EQ(query_param(c.query, c.name, value), c.found) << c.query;
    EXPECT_EQ(value, c.value) << c.query;
  }
}

TEST(HttpServerHelpers, MultipartFirstFile) {
  struct Case {
    const char* label;
    std::string type;
    std::string body;
    bool found;
    std::string name, data;
  };
  const std::string type = "multipart/form-data; boundary=XyZ";
  // The type must be exactly multipart/form-data, in any case, and the boundary may be quoted.
  // Parts without a filename are skipped, and filename* alone does not count. The data ends at the
  // CR LF before the next full delimiter, and any unfinished structure gives false.
  const Case cases[] = {
      {"simple", type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.cfg\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--XyZ--\r\n",
       true, "a.cfg", "DATA"},
      {"field first, preamble, quoted boundary", "Multipart/Form-Data; charset=x; boundary=\"XyZ\"",
       "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntext\r\n"
       "--XyZ\r\ncontent-disposition: form-data; name=\"f\"; FILENAME=\"b \\\"q\\\".ini\"\r\n\r\n"
       "line1\r\n--XyZ-not-quite\r\n\r\n--XyZ--",
       true, "b \"q\".ini", "line1\r\n--XyZ-not-quite\r\n"},
      {"unquoted name, empty data", type,
       "--XyZ\r\nContent-Disposition: form-data; filename=x.bin ; name=f\r\n\r\n\r\n--XyZ--", true,
       "x.bin", ""},
      {"binary data", type,
       "--XyZ\r\nContent-Disposition: form-data; filename=\"z\"\r\n\r\n" +
           std::string("\0\xFF\r\r\n", 5) + "\r\n--XyZ\r\n",
       true, "z", std::string("\0\xFF\r\r\n", 5)},
      {"no file part", type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntext\r\n--XyZ--\r\n", false, "",
       ""},
      {"filename* only", type,
       "--XyZ\r\nContent-Disposition: form-data; filename*=UTF-8''a\r\n\r\nd\r\n--XyZ--", false, "",
       ""},
      {"not multipart", "text/plain; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nd\r\n--XyZ--", false, "",
       ""},
      {"similar type", "multipart/form-datax; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nd\r\n--XyZ--", false, "",
       ""},
      {"no boundary", "multipart/form-data",
       "--XyZ\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nd\r\n--XyZ--", false, "",
       ""},
      {"empty boundary", "multipart/form-data; boundary=",
       "--\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nd\r\n----", false, "", ""},
      {"unterminated part", type,
       "--XyZ\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nd and no end", false, "",
       ""},
      {"no empty line", type,
       "--XyZ\r\nContent-Disposition: form-data; filename=\"a\"\r\n--XyZ\r\nX: "
       "y\r\n\r\nd\r\n--XyZ--",
       false, "", ""},
      {"unclosed quote", type,
       "--XyZ\r\nContent-Disposition: form-data; filename=\"a\r\n\r\nd\r\n--XyZ--", false, "", ""},
      {"no delimiter at all", type, "Content-Disposition: form-data; filename=\"a\"\r\n\r\nd",
       false, "", ""},
      {"cut after delimiter", type, "--XyZ", false, "", ""},
      {"cut in headers", type, "--XyZ\r\nContent-Disp", false, "", ""},
      {"empty body", type, "", false, "", ""},
  };
  for (const Case& c : cases) {
    HttpRequest rq;
    rq.content_type = c.type;
    rq.body = c.body;
    // On failure both outputs are cleared rather than left with their old values.
    std::string name = "stale", data = "stale";
    EXPECT_EQ(multipart_first_file(rq, name, data), c.found) << c.label;
    EXPECT_EQ(name, c.name) << c.label;
    EXPECT_EQ(data, c.data) << c.label;
  }
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// ---- slow, idle and unauthenticated clients ------------------------------------------------

struct Drained {
  std::string bytes;
  bool closed = false;   // the server ended the connection
  Clock::time_point at;  // when it did (or when the wait gave up)
};

// Reads until the server closes the connection or `limit` has passed.
Drained drain(int fd, std::chrono::milliseconds limit) {
  Drained d;
  const auto end = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The timeout is at least 1 ms, so a remainder under a millisecond does not turn into a
    // zero-wait spin.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      d.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // EAGAIN and EINTR are retried. A return of 0 or any other error, a reset included, counts as
    // the server having closed.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    d.closed = true;
    break;
  }
  d.at = Clock::now();
  return d;
}

// Uses a single send and is true only if every byte went at once. That is enough for the small
// heads sent here.
bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

TEST_F(HttpServerTest, BodyGateAnswersBeforeTheBodyIsTaken) {
  std::atomic<int> gate_calls{0};
  std::atomic<bool> gate_saw_body{false};
  // The gate sees only the head. X-Pass lets the request through; otherwise the gate fills an
  // early 401 with a realm, and the body is never read.
  gate_ = [&](const HttpRequest& head, HttpResponse& early) {
    ++gate_calls;
    if (!head.body.empty()) gate_saw_body = true;
    if (head.find_header("X-Pass") != nullptr) return true;
    early.status = 401;
    early.realm = "r";
    return false;
  };
  start(recording(
      [](const HttpRequest& rq, HttpResponse& rs) { rs.text = std::to_string(rq.body.size()); }));
  // Refused with the body still unsent: the answer comes all the same, and nothing waits for
  // the 4 MiB announced.
  const std::vector<std::string> refused = {
      "POST /cnf.ini HTTP/1.1\r\nHost: a\r\nContent-Length: 4194304\r\n\r\n",
      "POST /cnf.ini HTTP/1.1\r\nHost: a\r\nContent-Length: 4194304\r\n"
      "Expect: 100-continue\r\n\r\n",
      "POST /cnf.ini HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const std::string& head : refused) {
    SCOPED_TRACE(head);
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head));
    const Drained d = drain(fd, kHang);
    ::close(fd);
    EXPECT_TRUE(d.bytes.starts_with("HTTP/1.1 401")) << d.bytes;
    // No 100 Continue precedes the refusal, so the client is never invited to send the body.
    EXPECT_EQ(d.bytes.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(d.closed);
  }
  EXPECT_EQ(calls(), 0);
  // Let through: the whole body reaches the handler.
  Request rq;
  rq.method = "POST";
  rq.has_body = true;
  rq.body = std::string(100000, 'b');
  rq.headers = {"X-Pass: 1"};
  const Reply r = fetch(port_, rq);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "100000");
  // Three refused requests plus the one let through make 4 gate calls. The body is empty every
  // time the gate runs.
  EXPECT_EQ(gate_calls.load(), 4);
  EXPECT_FALSE(gate_saw_body);
}

TEST_F(HttpServerTest, GetAndHeadWithABodyAreRefusedBeforeItIsRead) {
  std::atomic<int> gate_calls{0};
  gate_ = [&](const HttpRequest&, HttpResponse&) {
    ++gate_calls;
    return true;
  };
  start(recording());
  // The announced 4 MiB never come: the answer does not wait for them.
  const std::vector<std::string> refused = {
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 4194304\r\n\r\n" + std::string(1000, 'z'),
      "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n",
  };
  for (const std::string& head : refused) {
    SCOPED_TRACE(head.substr(0, 60));
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head));
    const Drained d = drain(fd, kHang);
    ::close(fd);
    EXPECT_TRUE(d.bytes.starts_with("HTTP/1.1 400")) << d.bytes.substr(0, 40);
    EXPECT_TRUE(d.closed);
  }
  EXPECT_EQ(calls(), 0);
  // They are refused with 400 before the gate is ever asked.
  EXPECT_EQ(gate_calls.load(), 0);
  // Without a body (an explicit length of 0 included) they are served as always.
  EXPECT_TRUE(send_raw(port_, "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n")
                  .starts_with("HTTP/1.1 200"));
  EXPECT_EQ(get(port_, "/").status, 200);
  EXPECT_EQ(calls(), 2);
}

TEST_F(HttpServerTest, HeldAnswerBlocksNoThreadAndStopSendsItAtOnce) {
  HttpServerOptions options;
  // With one pool thread, a held answer that blocked the thread would keep /quick from being
  // served.
  options.thread_pool_size = 1;
  start(recording([](const HttpRequest& rq, HttpResponse& rs) {
          rs.text = rq.document;
          if (rq.document == "/held") rs.delay_ms = 4000;
          if (rq.document == "/long") rs.delay_ms = 600000;
        }),
        options);
  Reply long_reply;
  std::thread waiting([&] { long_reply = get(port_, "/long"); });
  // Waits until the handler has run for /long, so its answer is already held.
  for (const auto until = Clock::now() + kHang; calls() == 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  // The only server thread is free while an answer waits.
  EXPECT_EQ(get(port_, "/quick").body, "/quick");
  // A held answer goes out after its delay, not before.
  const auto t0 = Clock::now();
  EXPECT_EQ(get(port_, "/held").body, "/held");
  // The held answer comes no earlier than its 4000 ms delay.
  EXPECT_GE(Clock::now() - t0, 4s);

  const auto s0 = Clock::now();
  // stop sends the held /long answer at once instead of waiting its 600 s; the body check shows it
  // arrived.
  server_->stop(kLongDrainMs);
  waiting.join();
  EXPECT_LT(Clock::now() - s0, kHang);
  EXPECT_EQ(long_reply.body, "/long");
}

TEST_F(HttpServerTest, HeadersMustBeCompleteInTime) {
  HttpServerOptions options;
  options.header_timeout_ms = 1500;
  options.connection_timeout_s = 60;
  start(recording([](const HttpRequest& rq, HttpResponse& rs) {
          rs.text = std::to_string(rq.body.size());
        }),
        options);
  struct Client {
    const char* what;
    std::string first;      // sent at once
    bool trickle = false;   // then one byte of a header line every 100 ms
    bool answered = false;  // `first` is a whole request
  };
  // The idle client sends nothing, and the trickling client never finishes its head. The
  // kept-alive client completes one request and then idles. Each must be closed about 1.5 s after
  // connecting; 1400 ms allows slack, and the trickle does not extend the deadline.
  const std::vector<Client> clients = {
      {"idle", ""},
      {"slow headers", "GET / HTTP/1.1\r\nHost: a\r\n", true},
      {"kept alive", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, true},
  };
  std::vector<int> fds;
  std::atomic<bool> done{false};
  std::vector<std::thread> tricklers;
  const auto t0 = Clock::now();
  for (const Client& c : clients) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(c.first.empty() || send_all(fd, c.first));
    if (c.trickle) {
      tricklers.emplace_back([fd, &done] {
        while (!done && send_all(fd, "X")) std::this_thread::sleep_for(100ms);
      });
    }
  }
  // A body may come slowly once the headers are there.
  const int body_fd = connect_to(port_);
  ASSERT_GE(body_fd, 0);
  // The 12 body bytes take about 1.8 s, longer than the header timeout, yet they are answered with
  // "12": the timeout covers the head only.
  ASSERT_TRUE(send_all(body_fd, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n"));
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(send_all(body_fd, "b"));
  }
  const Drained body = drain(body_fd, kHang);
  ::close(body_fd);
  EXPECT_NE(body.bytes.find("\r\n\r\n12"), std::string::npos) << body.bytes;

  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(clients[i].what);
    const Drained d = drain(fds[i], kHang);
    EXPECT_TRUE(d.closed);
    EXPECT_GE(d.at - t0, 1400ms);
    EXPECT_EQ(d.bytes.starts_with("HTTP/1.1 200"), clients[i].answered) << d.bytes;
  }
  // The trickle loops also end on their own once the server has closed their connections and
  // send_all fails.
  done = true;
  for (auto& t : tricklers) t.join();
  for (const int fd : fds) ::close(fd);
  EXPECT_EQ(get(port_, "/").status, 200);
  // Requests cut off in their headers are over: nothing holds the stop back.
  const auto s0 = Clock::now();
  server_->stop(kLongDrainMs);
  EXPECT_LT(Clock::now() - s0, kHang);
}

// Slow clients fill every place: the ones that have waited longest for their headers make room,
// so a new client is answered without waiting for their time to run out, and the newest slow
// ones stay.
TEST_F(HttpServerTest, SlowClientsAtTheLimitMakeRoomForANewOne) {
  HttpServerOptions options;
  options.max_connections = 32;
  options.thread_pool_size = 1;
  // Per-address limit 0 lets all 32 loopback connections in, so only max_connections is in play.
  options.per_ip_connection_limit = 0;
  options.header_timeout_ms = 60000;
  options.connection_timeout_s = 120;
  start(recording(), options);
  std::vector<int> slow;
  for (int i = 0; i < 32; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    // One byte starts a head that never completes.
    ASSERT_TRUE(send_all(fd, "G"));
    slow.push_back(fd);
  }
  const Reply r = get(port_, "/");
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  // Only the oldest went: the last one opened is still open.
  pollfd p{slow.back(), POLLIN, 0};
  // A zero-timeout poll returning 0 means the newest slow connection has neither been answered nor
  // closed.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // The oldest slow connection is the one closed, without a byte sent.
  const Drained first = drain(slow.front(), 10s);
  EXPECT_TRUE(first.closed);
  EXPECT_TRUE(first.bytes.empty());
  for (const int fd : slow) ::close(fd);
}

// Connections whose answer to "/held" waits ten minutes, and `limit` places for them.
HttpServerOptions holding_options(unsigned limit) {
  HttpServerOptions options;
  options.max_connections = limit;
  options.thread_pool_size = 1;
  options.per_ip_connection_limit = 0;
  return options;
}

// Holds the answer to /held for 600000 ms, that is ten minutes.
void hold_held(const HttpRequest& rq, HttpResponse& rs) {
  if (rq.document == "/held") rs.delay_ms = 600000;
}

// Held answers and idle kept-alive clients fill every place: the oldest make room, the held
// ones closed without their answer, so a new client is answered at once; the newest stay.
TEST_F(HttpServerTest, HeldAndIdleClientsAtTheLimitMakeRoomForANewOne) {
  HttpServerOptions options = holding_options(32);
  options.header_timeout_ms = 60000;
  options.connection_timeout_s = 120;
  start(recording(&hold_held), options);
  std::vector<int> fds;
  for (int i = 0; i < 32; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // One after another, so that the first is the oldest.
    ASSERT_TRUE(send_all(fd, i % 2 == 0 ? "GET /held HTTP/1.1\r\nHost: a\r\n\r\n"
                                        : "GET /idle HTTP/1.1\r\nHost: a\r\n\r\n"));
    // Each request must reach the handler before the next connection opens, so the ages of the
    // connections are strictly ordered.
    for (const auto until = Clock::now() + kHang; calls() <= i && Clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
  }
  const Reply r = get(port_, "/");
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  // The newest held answer still waits.
  pollfd p{fds[30], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // The oldest, a held one, is closed with no answer at all.
  const Drained first = drain(fds.front(), kHang);
  EXPECT_TRUE(first.closed);
  EXPECT_TRUE(first.bytes.empty()) << first.bytes;
  for (const int fd : fds) ::close(fd);
}

// A client that leaves (or stops sending) while its answer is held frees its place at once,
// without the answer; nothing of it holds a stop back.
TEST_F(HttpServerTest, HeldAnswerOfAClientThatLeftFreesItsPlace) {
  // Runs two rounds, once closing the client sockets and once only shutting their sending side.
  // start replaces server_ each round, and calls_ is not reset, hence the count taken beforehand.
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half ? "shut its sending side" : "closed");
    const int before = calls();
    start(recording(&hold_held), holding_options(4));
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      const int fd = connect_to(port_);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_TRUE(send_all(fd, "GET /held HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    for (const auto until = Clock::now() + kHang; calls() < before + 4 && Clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    for (const int fd : fds) half ? ::shutdown(fd, SHUT_WR) : ::close(fd);
    // Every place was taken: this one is answered once a held one is let go.
    const Reply r = get(port_, "/");
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    // After a half close the client can still read, and it sees a close with no bytes.
    if (half) {
      for (const int fd : fds) {
        const Drained d = drain(fd, kHang);
        EXPECT_TRUE(d.closed);
        EXPECT_TRUE(d.bytes.empty()) << d.bytes;
        ::close(fd);
      }
    }
    const auto s0 = Clock::now();
    server_->stop(kLongDrainMs);
    EXPECT_LT(Clock::now() - s0, kHang);
  }
}

// What a connection may hold is bounded: a head larger than its memory is refused.
TEST_F(HttpServerTest, ConnectionMemoryBoundsTheRequestHead) {
  HttpServerOptions options;
  options.connection_memory_bytes = 8 * 1024;
  start(recording(), options);
  for (const std::size_t size : {std::size_t{1000}, std::size_t{12000}}) {
    Request rq;
    rq.headers = {"X-Big: " + std::string(size, 'h')};
    const Reply r = fetch(port_, rq);
    // With 8 KiB of connection memory, a 1000-byte header is served and a 12000-byte one is not;
    // only one request reaches the handler.
    EXPECT_EQ(r.code == CURLE_OK && r.status == 200, size < 8000) << size << " " << r.status;
  }
  EXPECT_EQ(calls(), 1);
}

// Heads around the limit and around what the connection's memory holds, with the long line
// first, last, or among many short ones (each field takes memory of its own): each is answered,
// 200 up to what can be taken and 431 past it, never closed without a word (a head that nearly
// fills the memory leaves the library no room for an answer of its own).
TEST_F(HttpServerTest, EveryHeadOverTheLimitAnswers431) {
  constexpr std::size_t kMemory = 4096;
  constexpr std::size_t kLimit = 3072;
  HttpServerOptions options;
  options.connection_memory_bytes = kMemory;
  options.max_head_bytes = kLimit;
  start(recording(), options);
  struct Layout {
    const char* name;
    std::string before, after;  // around the long line
    std::size_t largest;        // head taken
    std::string reason;         // end of the 431's text, where the head could be read whole
  };
  std::string shorts;
  // The shorts are twelve lines, X-S0 to X-S11. With them on both sides, the head has Host,
  // Connection, 12 shorts, Authorization and 12 shorts: 27 fields.
  for (int i = 0; i < 12; ++i) shorts += "X-S" + std::to_string(i) + ": v\r\n";
  const std::vector<Layout> layouts = {
      {"long line first", "", "User-Agent: t/1\r\nAccept: */*\r\n", kLimit,
       " bytes, more than the limit of 3072\n"},
      {"long line last", "", "", kLimit, " bytes, more than the limit of 3072\n"},
      // 27 fields: 4096 - 27 * 64 - 512 bytes for the answer.
      {"among short lines", shorts, shorts, 1856,
       " bytes in 27 fields, more than the 4096 bytes of a connection hold with its answer\n"},
  };
  int answered = 0;
  for (const Layout& l : layouts) {
    // Sizes are tested just around largest, then in steps of 17 up to 300 past the memory. For
    // "long line first" that means 3071, 3072, 3073, then 3172, 3189 and on while below 4396.
    std::vector<std::size_t> sizes = {l.largest - 1, l.largest, l.largest + 1};
    for (std::size_t size = l.largest + 100; size < kMemory + 300; size += 17)
      sizes.push_back(size);
    for (const std::size_t size : sizes) {
      const std::string start =
          "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + l.before + "Authorization: Basic ";
      const std::string end = "\r\n" + l.after + "\r\n";
      // Pads the Authorization value so that the head is exactly `size` bytes long.
      const std::string head = start + std::string(size - start.size() - end.size(), 'A') + end;
      ASSERT_EQ(head.size(), size);
      SCOPED_TRACE(std::string(l.name) + ", " + std::to_string(size) + " bytes");
      const std::string reply = send_raw(port_, head);
      if (size <= l.largest) {
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0U) << reply.substr(0, 60);
        ++answered;
        continue;
      }
      EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0U) << reply.substr(0, 60);
      // Well past it the library may refuse the head itself, before it is read whole.
      if (size <= l.largest + 400) {
        EXPECT_TRUE(reply.ends_with("\r\n\r\nrequest head of " + std::to_string(size) + l.reason))
            << reply;
      }
    }
  }
  EXPECT_EQ(calls(), answered);
  EXPECT_EQ(get(port_, "/").status, 200);
}

// Heads of every shape a browser or a script sends, from small to twice the limit, with the
// memory the service gives a connection: each is answered once, 200 up to the limit, one
// well-formed 431 naming its size and the limit past it; none is closed without a word.
TEST_F(HttpServerTest, EveryHeadShapeIsAnsweredOnce) {
  constexpr std::size_t kLimit = 8 * 1024;
  HttpServerOptions options;
  options.connection_memory_bytes = 64 * 1024;
  options.max_head_bytes = kLimit;
  start(recording([](const HttpRequest&, HttpResponse& rs) { rs.text = "page"; }), options);
  // The sizes straddle the 4096 and 8192 marks and go up to twice the limit.
  const std::vector<std::size_t> sizes = {600,  1242, 1913, 3072, 3406, 3467, 3999,  4096, 4097,
                                          4126, 6000, 8191, 8192, 8193, 9000, 12000, 16384};
  int taken = 0;
  for (const test::HeadShape shape : test::all_head_shapes()) {
    for (const std::size_t size : sizes) {
      const std::string head = test::shaped_head(shape, size);
      ASSERT_EQ(head.size(), size) << test::head_shape_name(shape);
      SCOPED_TRACE(std::string(test::head_shape_name(shape)) + ", " + std::to_string(size) +
                   " bytes");
      std::string body, why;
      const int status = test::single_answer_status(send_raw(port_, head), body, why);
      // The limit is inclusive: 8192 bytes gets 200 and 8193 gets 431.
      if (size <= kLimit) {
        EXPECT_EQ(status, 200) << why;
        EXPECT_EQ(body, "page");
        ++taken;
      } else {
        EXPECT_EQ(status, 431) << why;
        EXPECT_EQ(body, "request head of " + std::to_string(size) +
                            " bytes, more than the limit of 8192\n");
      }
    }
  }
  EXPECT_EQ(calls(), taken);
  EXPECT_EQ(get(port_, "/").status, 200);
}

// Thousands of query parameters of a byte or two: the query still comes whole to the handler,
// the head is answered by its size alone.
TEST_F(HttpServerTest, AQueryOfThousandsOfParametersIsAnswered) {
  constexpr std::size_t kLimit = 8 * 1024;
  HttpServerOptions options;
  options.connection_memory_bytes = 64 * 1024;
  options.max_head_bytes = kLimit;
  start(recording([](const HttpRequest& rq, HttpResponse& rs) { rs.text = rq.query; }), options);
  for (const int count : {1000, 2000, 4000, 5000, 12000}) {
    std::string query;
    for (int i = 0; i < count; ++i) query += "a&";
    // The head is 47 + 2 * count bytes. 4000 parameters give 8047, within 8192, so the whole query
    // is echoed; 5000 give 10047, which gets a 431.
    const std::string head = "GET /?" + query + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    SCOPED_TRACE(std::to_string(count) + " parameters, " + std::to_string(head.size()) + " bytes");
    std::string body, why;
    const int status = test::single_answer_status(send_raw(port_, head), body, why);
    if (head.size() <= kLimit) {
      EXPECT_EQ(status, 200) << why;
      EXPECT_EQ(body, query);
    } else {
      EXPECT_EQ(status, 431) << why;
      EXPECT_EQ(body, "request head of " + std::to_string(head.size()) +
                          " bytes, more than the limit of 8192\n");
    }
  }
}

// Without keep-alive every answer closes its connection: a request sent behind the first on
// the same connection is never served.
TEST_F(HttpServerTest, WithoutKeepAliveEachAnswerClosesItsConnection) {
  HttpServerOptions options;
  options.keep_alive = false;
  start(recording([](const HttpRequest&, HttpResponse& rs) { rs.text = "page"; }), options);
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  // Two requests go out in one send. Only the first is served, and its answer says Connection:
  // close.
  ASSERT_TRUE(send_all(fd, "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n"));
  const Drained d = drain(fd, kHang);
  ::close(fd);
  EXPECT_TRUE(d.closed);
  std::string body, why;
  EXPECT_EQ(test::single_answer_status(d.bytes, body, why), 200) << why;
  EXPECT_NE(d.bytes.find("Connection: close\r\n"), std::string::npos) << d.bytes;
  EXPECT_EQ(body, "page");
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(last().document, "/a");
}

TEST(HttpServerStart, RaisesTheDescriptorLimitForItsConnections) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Skipped when the hard limit cannot reach the 4000 asked for.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 5000) GTEST_SKIP() << "hard limit";
  rlimit low = saved;
  // The soft limit is lowered to 512, so the server has to raise it to at least 4000 to keep
  // connection_limit at the 4000 requested.
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  HttpServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  options.max_connections = 4000;
  HttpServer server(options);
  server.set_handler([](const HttpRequest&, HttpResponse&) {});
  std::string error;
  const bool started = server.start(error);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  const unsigned limit = server.connection_limit();
  // Stops and restores the limit before the asserts, so a failure does not leave the lowered limit
  // for later tests.
  server.stop(0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(started) << error;
  EXPECT_GE(now.rlim_cur, 4000u);
  EXPECT_EQ(limit, 4000u);
}

}  // namespace
}  // namespace orv
