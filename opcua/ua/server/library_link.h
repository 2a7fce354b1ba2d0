#pragma once
// The link to libfexlor4.so over fd 3 (frames of opcua/fexlor4_wire.h): the init frame with
// the settings and the address space, then batches of value updates and verdicts on client
// writes; client writes, the ready signal, fatal errors and log lines go back. No I/O here: bytes
// in, callbacks and bytes out.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/fexlor4_wire.h"

namespace orv::ua::server {

// Type codes of the wire (the gateway's own).
inline constexpr uint8_t kTypeBoolean = 0;
inline constexpr uint8_t kTypeInt32 = 5;
inline constexpr uint8_t kTypeDouble = 10;

// The library sends the whole address space in one frame.
inline constexpr size_t kMaxLibraryFrame = 256u * 1024 * 1024;
// Fatal and log texts are cut to this many bytes.
inline constexpr size_t kMaxReportText = 1000;

struct LinkValue {
  double value = 0;
  uint32_t status = 0;
  double source_ms = 0;  // milliseconds since 1970-01-01 UTC
  double server_ms = 0;
};

struct LinkGroup {
  int32_t index = 0;
  std::string name;  // UTF-8
};

struct LinkVariable {
  int32_t index = 0;
  int32_t group = 0;
  uint8_t type = 0;
  uint8_t access = 0;  // bit 0 read, bit 1 write
  std::string name;    // UTF-8
  LinkValue initial;
};

struct LinkInit {
  uint16_t port = 0;
  bool login_required = false;
  std::string user;
  std::string password;
  std::string pki;
  std::vector<LinkGroup> groups;
  std::vector<LinkVariable> variables;
};

// Parses an init body. False with the reason in `error` (the texts of the frame checks).
bool parse_init(std::string_view body, LinkInit& out, std::string& error);

// Overwrites a secret's bytes before it is released.
void wipe(std::string& secret);

class LibraryLink {
 public:
  struct Handlers {
    // The init frame (once). The handler takes what it needs; the user name and password are
    // wiped after it returns.
    std::function<void(LinkInit&)> on_init;
    std::function<void(int32_t index, const LinkValue&)> on_update;
    // The library's verdict on the client write sent under `ticket`.
    std::function<void(uint32_t ticket, uint32_t status)> on_verdict;
  };

  explicit LibraryLink(Handlers handlers);

  // Bytes read from the link. False once the stream is malformed: error() says why, and a
  // fatal frame "malformed frame from the library: <why>" waits in output().
  bool receive(std::string_view bytes);
  const std::string& error() const { return error_; }

  void send_write(uint32_t ticket, int32_t index, double value);
  void send_ready();
  void send_fatal(std::string_view text);
  void send_log(std::string_view text);

  // Bytes for the link; the caller erases what it wrote.
  std::string& output() { return out_.data(); }

 private:
  bool handle(uint8_t type, std::string& body);
  bool fail(std::string why);
  size_t first_len() const;  // the first frame's length field

  Handlers handlers_;
  fexlor4::FrameReader reader_{kMaxLibraryFrame};
  fexlor4::FrameWriter out_;
  std::string body_;
  std::string first_;  // the first frame while it arrives
  std::string error_;
  bool init_seen_ = false;
  bool broken_ = false;
};

}  // namespace orv::ua::server
