/*
 * Speaks the library side of the fd-3 link without doing I/O. Bytes go into receive(). The first
 * frame, which must be the init frame, is gathered in its own buffer and parsed by parse_init().
 * Later frames go through the frame reader to handle(), which turns them into handler calls. Any
 * malformed input marks the link broken for good and queues a fatal frame. The send_* methods
 * append frames to a single output buffer that the caller drains. Frame bodies and init secrets
 * are wiped as soon as they have been used.
 */
#include "opcua/ua/server/library_link.h"

#include <string.h>

#include <bit>
#include <cstring>

namespace orv::ua::server {

namespace {

using fexlor4::kMsgInit;
using fexlor4::kMsgUpdates;
using fexlor4::kUpdateRecordSize;

// Thrown by the reader and the parse checks, and caught in parse_init to turn into the error text.
struct Malformed {
  std::string why;
};

// Little-endian fields of a frame body; running past its end is malformed.
class BodyReader {
 public:
  explicit BodyReader(std::string_view b) : b_(b) {}

  uint8_t u8() { return static_cast<uint8_t>(*take(1)); }
  uint16_t u16() {
    const char* p = take(2);
    // Little-endian: the bytes 0x34 0x12 read as 0x1234.
    return static_cast<uint16_t>(byte(p, 0) | byte(p, 1) << 8);
  }
  uint32_t u32() {
    const char* p = take(4);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | byte(p, i);
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  double f64() {
    const char* p = take(8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | byte(p, i);
    // The 8 bytes are taken as the raw IEEE-754 bit pattern; nothing is converted.
    return std::bit_cast<double>(v);
  }
  // A 2-byte length, then that many bytes with no terminator.
  std::string text16() {
    const uint16_t n = u16();
    const char* p = take(n);
    return std::string(p, n);
  }
  // 28 bytes: 8 value, 4 status, 8 source time, 8 server time.
  LinkValue value() {
    LinkValue v;
    v.value = f64();
    v.status = u32();
    v.source_ms = f64();
    v.server_ms = f64();
    return v;
  }
  size_t left() const { return b_.size() - pos_; }

 private:
  static uint32_t byte(const char* p, int i) { return static_cast<unsigned char>(p[i]); }
  const char* take(size_t n) {
    // Comparing against the bytes left, not pos_ + n, avoids overflow with a huge n.
    if (n > b_.size() - pos_) throw Malformed{"init frame too short"};
    const char* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::string_view b_;
  size_t pos_ = 0;
};

bool known_type(uint8_t t) {
  return t == kTypeBoolean || t == kTypeInt32 || t == kTypeDouble;
}

std::string_view cut(std::string_view text) {
  return text.substr(0, std::min(text.size(), kMaxReportText));
}

}  // namespace

void wipe(std::string& secret) {
  // explicit_bzero is not removed as a dead store, unlike a plain memset before release.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// The body is read in order: version, port, flags, user, password, pki, groups, variables. Then it
// must be fully consumed and name a nonzero port.
bool parse_init(std::string_view body, LinkInit& out, std::string& error) {
  try {
    BodyReader r(body);
    const uint32_t version = r.u32();
    if (version != fexlor4::kProtocolVersion) {
      throw Malformed{"protocol version " + std::to_string(version)};
    }
    out.port = r.u16();
    out.login_required = (r.u8() & fexlor4::kInitLoginRequired) != 0;
    out.user = r.text16();
    out.password = r.text16();
    out.pki = r.text16();
    // Counts are checked against the bytes left before anything is reserved: a group takes
    // at least 6 bytes, a variable 40.
    const uint32_t groups = r.u32();
    // 6 bytes is an i32 index plus an empty name's 2-byte length. For variables, 40 is 4+4+1+1+2
    // plus the 28-byte value. A forged count therefore cannot reserve more entries than the body
    // could hold.
    if (groups > r.left() / 6) throw Malformed{"init frame too short"};
    out.groups.reserve(groups);
    for (uint32_t i = 0; i < groups; ++i) {
      LinkGroup g;
      g.index = r.i32();
      g.name = r.text16();
      out.groups.push_back(std::move(g));
    }
    const uint32_t variables = r.u32();
    if (variables > r.left() / 40) throw Malformed{"init frame too short"};
    out.variables.reserve(variables);
    for (uint32_t i = 0; i < variables; ++i) {
      LinkVariable v;
      v.index = r.i32();
      v.group = r.i32();
      v.type = r.u8();
      v.access = r.u8();
      v.name = r.text16();
      v.initial = r.value();
      // The type is checked only after the whole record has been read; an unknown code rejects the
      // frame.
      if (!known_type(v.type)) throw Malformed{"type code " + std::to_string(v.type)};
      out.variables.push_back(std::move(v));
    }
    if (r.left() != 0) throw Malformed{"trailing bytes in init frame"};
    if (out.port < 1) throw Malformed{"port 0"};
    return true;
  } catch (const Malformed& m) {
    // Secrets read before the failure are wiped. The other fields of `out` keep what was parsed.
    wipe(out.user);
    wipe(out.password);
    error = m.why;
    return false;
  }
}

LibraryLink::LibraryLink(Handlers handlers) : handlers_(std::move(handlers)) {}

bool LibraryLink::fail(std::string why) {
  // broken_ makes every later receive() return false at once, so nothing more is parsed after the
  // first fault.
  broken_ = true;
  error_ = std::move(why);
  send_fatal("malformed frame from the library: " + error_);
  return false;
}

size_t LibraryLink::first_len() const {
  uint32_t len = 0;
  // Little-endian: the bytes 10 00 00 00 give a length of 16.
  for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(first_[i]);
  return len;
}

bool LibraryLink::receive(std::string_view bytes) {
  if (broken_) return false;
  if (!init_seen_) {
    // The first frame holds the password: it is gathered here, in one buffer of its final
    // size that is wiped afterwards, and only what follows it goes to the frame reader.
    if (first_.size() < 4) {
      // The 4 length bytes may arrive split over several calls; until all are here, nothing else
      // is read.
      const size_t take = std::min(bytes.size(), 4 - first_.size());
      first_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (first_.size() < 4) return true;
      // Zero is refused because the length has to cover at least the type byte.
      if (first_len() < 1 || first_len() > kMaxLibraryFrame) {
        wipe(first_);
        return fail("frame length");
      }
      // Reserving the final size up front means the appends below never reallocate, which would
      // leave unwiped copies of the password in freed memory.
      first_.reserve(4 + first_len());
    }
    const size_t total = 4 + first_len();
    const size_t take = std::min(bytes.size(), total - first_.size());
    first_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (first_.size() < total) return true;
    // The length counts the type byte, so a length of 16 gives type byte 4 and a body of 15 bytes
    // from offset 5.
    const uint8_t type = static_cast<uint8_t>(first_[4]);
    body_.reserve(total - 5);
    body_.assign(first_, 5, total - 5);
    wipe(first_);
    first_.shrink_to_fit();
    const bool ok = handle(type, body_);
    wipe(body_);
    if (!ok) return false;
    // If handle() succeeded, the frame was an init (every other type fails before init), so the
    // remaining bytes go to the frame reader.
    return bytes.empty() || receive(bytes);
  }
  reader_.feed(bytes.data(), bytes.size());
  for (;;) {
    uint8_t type = 0;
    switch (reader_.next(type, body_)) {
      case fexlor4::FrameReader::Result::kNeedMore:
        return true;
      case fexlor4::FrameReader::Result::kMalformed:
        return fail("frame length");
      case fexlor4::FrameReader::Result::kFrame:
        break;
    }
    // Each body is wiped after its handler runs, whatever type it was.
    const bool ok = handle(type, body_);
    wipe(body_);
    if (!ok) return false;
  }
}

bool LibraryLink::handle(uint8_t type, std::string& body) {
  if (type == kMsgInit) {
    if (init_seen_) return fail("second init");
    init_seen_ = true;
    LinkInit init;
    std::string why;
    if (!parse_init(body, init, why)) return fail(why);
    // The handler may move strings out of `init`; the user name and password are wiped afterwards
    // either way.
    if (handlers_.on_init) handlers_.on_init(init);
    wipe(init.user);
    wipe(init.password);
    return true;
  }
  if (type == kMsgUpdates) {
    if (!init_seen_) return fail("update before init");
    if (body.size() < 4) return fail("update batch size");
    BodyReader r(body);
    const uint32_t n = r.u32();
    // The count must match the body exactly: after the 4-byte count there are n whole records and
    // no spare bytes. The reads in the loop therefore stay inside the body and cannot throw.
    if ((body.size() - 4) % kUpdateRecordSize != 0 || (body.size() - 4) / kUpdateRecordSize != n) {
      return fail("update batch size");
    }
    for (uint32_t i = 0; i < n; ++i) {
      const int32_t index = r.i32();
      const LinkValue v = r.value();
      if (handlers_.on_update) handlers_.on_update(index, v);
    }
    return true;
  }
  if (type == fexlor4::kMsgVerdict) {
    if (!init_seen_) return fail("verdict before init");
    fexlor4::Verdict v;
    if (!fexlor4::decode_verdict(body, v)) return fail("verdict size");
    if (handlers_.on_verdict) handlers_.on_verdict(v.ticket, v.status);
    return true;
  }
  // Any other type code is fatal.
  return fail("frame type " + std::to_string(type));
}

void LibraryLink::send_write(uint32_t ticket, int32_t index, double value) {
  fexlor4::write_frame(out_, fexlor4::WriteEvent{ticket, index, value});
}

void LibraryLink::send_ready() {
  out_.begin(fexlor4::kMsgReady);
  out_.end();
}

void LibraryLink::send_fatal(std::string_view text) {
  // Texts are cut to kMaxReportText bytes before they are framed.
  const std::string_view t = cut(text);
  out_.begin(fexlor4::kMsgFatal);
  out_.data().append(t.data(), t.size());
  out_.end();
}

void LibraryLink::send_log(std::string_view text) {
  const std::string_view t = cut(text);
  out_.begin(fexlor4::kMsgLog);
  out_.data().append(t.data(), t.size());
  out_.end();
}

}  // namespace orv::ua::server
