#pragma once
// Reading and writing the configuration of a running gateway service over HTTP, without
// widgets: the order of the requests, the short-file rule, the local files and "conf_dev.ini".
// The requests themselves go through an HttpTransport.
//
// Main thread only; never while polling runs (a read replaces the station table).

#include <cstdint>
#include <stdexcept>
#include <string>

namespace dravelin {

// A failed request: no connection, a time limit, an HTTP error status, a cancel. The text is
// UTF-8.
class TransferError : public std::runtime_error {
 public:
  // answered: the server sent an HTTP answer (an error status); otherwise the transfer as a
  // whole cannot go on.
  explicit TransferError(const std::string& text, bool answered = true)
      : std::runtime_error(text), answered(answered) {}
  bool answered;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // GET "/<name>": the body. Throws TransferError.
  virtual std::string get(const std::string& name) = 0;
  // POST the bytes to "/<name>"; the answer's text is not used. Throws TransferError.
  virtual void post(const std::string& name, const std::string& body) = 0;
};

// "conf_dev.ini", section "Ed": where the service was reached last. Never a password.
struct ConfDev {
  std::string ip;  // UTF-8
  int32_t port = 810;
  std::string login;  // UTF-8; kept, never sent
};
ConfDev read_conf_dev(const std::string& dir);
// Throws orv::EInOutError.
void write_conf_dev(const std::string& dir, const ConfDev& c);

// The three files in the order they travel.
inline constexpr const char* kTransferFiles[] = {"iec101.cfg", "iec101kp.cfg", "cnf.ini"};

// The read: a probe whose error answers are ignored (no answer at all ends the transfer), the
// three files, then the configuration loaded
// from `dir` (the program folder, ending in "/"). Files of 10 bytes or less count as missing;
// without "iec101kp.cfg" nothing is written. The files are replaced only together and only when
// the configuration they hold reads without error; otherwise the old files and tables stay.
// "conf_dev.ini" gets `used` unless an error ended the read. Returns the message to show
// (UTF-8).
std::string remote_read(HttpTransport& http, const std::string& dir, const ConfDev& used);

// The write: the folder's "cnf.ini" checked with the board's own upload rules (nothing is sent
// when they refuse it; the message says what to change), the probe as for the read, then each
// local file of `dir` posted unchanged in order; the first error (a missing file included) ends
// it, and its message names the files the board took before. Returns the message to show, ""
// when the service's answer needs none.
std::string remote_write(HttpTransport& http, const std::string& dir, const ConfDev& used);

}  // namespace dravelin
