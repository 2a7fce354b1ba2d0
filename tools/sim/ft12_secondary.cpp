/*
 * Builds and parses FT1.2 frames and keeps the link state of one secondary station. The two make_*
 * functions assemble frames with their checksum, and FrameCutter reads received frames back.
 * FrameCutter holds received bytes in buf_ with head_ as the read offset; next() cuts one frame at
 * a time and drops unusable bytes one by one, counting them in skipped_. Ft12Secondary::handle
 * takes a cut Frame, answers according to its function code, and serves ASDUs from class1_ and
 * class2_. It keeps the last FCV answer so that a repeated FCB gets that same answer again, and
 * ACD is set whenever class1_ is not empty.
 */
#include "tools/sim/ft12_secondary.h"

#include <utility>

namespace orv::sim {

namespace {

// More than any sane burst between two reads; only guards memory against an endless stream.
constexpr size_t kMaxPending = 64 * 1024;

// Writes the address little-endian in la_size bytes, so 0x1234 with size 2 gives 0x34, 0x12; size
// 0 writes nothing.
void put_address(Bytes& out, int address, int la_size) {
  for (int i = 0; i < la_size; ++i) out.push_back(static_cast<uint8_t>(address >> (8 * i)));
}

// Sums in unsigned and keeps the low byte, which is the sum modulo 256: 0x80 + 0x90 = 0x110 gives
// 0x10.
uint8_t sum_of(const uint8_t* p, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(s);
}

// Inverse of put_address: byte i supplies bits 8*i and up.
int read_address(const uint8_t* p, int la_size) {
  int a = 0;
  for (int i = 0; i < la_size; ++i) a |= p[i] << (8 * i);
  return a;
}

}  // namespace

// Control, address and checksum sit between the start and end bytes, 4 + link_address_size bytes
// in all (5 for size 1), which is the length next() expects; the checksum covers everything after
// the start byte.
Bytes make_fixed_frame(uint8_t control, int address, int link_address_size) {
  Bytes f{kStartFixed, control};
  put_address(f, address, link_address_size);
  f.push_back(sum_of(f.data() + 1, f.size() - 1));
  f.push_back(kEndByte);
  return f;
}

Bytes make_variable_frame(uint8_t control, int address, int link_address_size,
                          const Bytes& user_data) {
  // The length byte counts control, address and user data; the cast wraps above 255, hence the
  // header's limit. Size 1 with 3 bytes of data gives len 5 and an 11-byte frame.
  const auto len = static_cast<uint8_t>(1 + link_address_size + user_data.size());
  Bytes f{kStartVariable, len, len, kStartVariable, control};
  put_address(f, address, link_address_size);
  f.insert(f.end(), user_data.begin(), user_data.end());
  // The checksum starts at offset 4, the control byte, and runs through the user data.
  f.push_back(sum_of(f.data() + 4, f.size() - 4));
  f.push_back(kEndByte);
  return f;
}

// ---------------------------------------------------------------------------------------------

FrameCutter::FrameCutter(int link_address_size) : la_size_(link_address_size) {}

// Consumed bytes are erased here rather than in drop(), so buf_ holds only pending bytes before
// appending. At most kMaxPending bytes are kept, always the newest; older ones are counted as
// skipped. A single push of kMaxPending bytes or more discards the whole old buffer and the front
// of data.
void FrameCutter::push(const uint8_t* data, size_t size) {
  if (head_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (size >= kMaxPending) {
    skipped_ += buf_.size() + (size - kMaxPending);
    buf_.assign(data + (size - kMaxPending), data + size);
    return;
  }
  if (buf_.size() + size > kMaxPending) {
    const size_t excess = buf_.size() + size - kMaxPending;
    skipped_ += excess;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  buf_.insert(buf_.end(), data, data + size);
}

// Only advances head_; the bytes are erased on the next push. When everything is consumed the
// buffer is emptied at once.
void FrameCutter::drop(size_t n, bool garbage) {
  head_ += n;
  if (garbage) skipped_ += n;
  if (head_ >= buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
}

// Only the start byte goes, so a frame beginning inside the unfinished bytes is still found by
// next().
void FrameCutter::give_up_partial() {
  if (pending() > 0) drop(1, true);
}

// Pending bytes are counted as skipped before they are discarded.
void FrameCutter::clear() {
  skipped_ += pending();
  buf_.clear();
  head_ = 0;
}

// Bytes that are not start bytes are dropped silently in the loop, without a kBad. A start byte
// with too few bytes behind it returns kNone, even if a complete frame lies further on, until more
// bytes arrive or give_up_partial() is called.
FrameCutter::Cut FrameCutter::next(Frame& out) {
  while (pending() > 0) {
    const uint8_t* p = buf_.data() + head_;
    const size_t have = pending();
    if (p[0] == kStartFixed) {
      // The fixed length is 4 + la_size; the checksum at len-2 covers the len-3 bytes of control
      // and address.
      const size_t len = 4 + static_cast<size_t>(la_size_);
      if (have < len) return Cut::kNone;
      if (p[len - 2] != sum_of(p + 1, len - 3) || p[len - 1] != kEndByte) {
        drop(1, true);
        return Cut::kBad;
      }
      out.variable = false;
      out.control = p[1];
      out.address = read_address(p + 2, la_size_);
      out.user_data.clear();
      drop(len, false);
      return Cut::kFrame;
    }
    if (p[0] == kStartVariable) {
      if (have < 4) return Cut::kNone;
      const size_t l = p[1];
      // l must cover at least the control byte and the address.
      if (p[2] != p[1] || p[3] != kStartVariable || l < 1 + static_cast<size_t>(la_size_)) {
        drop(1, true);
        return Cut::kBad;
      }
      // The whole frame is l + 6 bytes: 4 header bytes, l checksummed bytes, checksum and end. The
      // user data runs from 5 + la_size up to 4 + l, that is l - 1 - la_size bytes.
      const size_t len = l + 6;
      if (have < len) return Cut::kNone;
      if (p[4 + l] != sum_of(p + 4, l) || p[5 + l] != kEndByte) {
        drop(1, true);
        return Cut::kBad;
      }
      out.variable = true;
      out.control = p[4];
      out.address = read_address(p + 5, la_size_);
      const uint8_t* ud = p + 5 + la_size_;
      out.user_data.assign(ud, p + 4 + l);
      drop(len, false);
      return Cut::kFrame;
    }
    drop(1, true);
  }
  return Cut::kNone;
}

// ---------------------------------------------------------------------------------------------

Ft12Secondary::Ft12Secondary(int link_address, int link_address_size)
    : address_(link_address), la_size_(link_address_size) {}

Bytes Ft12Secondary::fixed(int function, bool acd) const {
  // ACD is ORed into the secondary control byte next to the function code.
  return make_fixed_frame(static_cast<uint8_t>(function | (acd ? kAcd : 0)), address_, la_size_);
}

Bytes Ft12Secondary::ack() const {
  // A single 0xE5 cannot carry ACD, so a fixed frame is used while class 1 data waits.
  if (opts_.single_char_ack && !acd()) return Bytes{kSingleCharAck};
  return fixed(kAnsAck, acd());
}

Bytes Ft12Secondary::no_data(bool acd) const {
  if (opts_.single_char_nodata && !acd) return Bytes{kSingleCharAck};
  return fixed(kAnsNoData, acd);
}

// acd() is evaluated after the pop, so it shows what remains: with one class 1 entry, answering a
// class 1 request gives ACD clear.
Bytes Ft12Secondary::data_from(std::deque<Bytes>& q) {
  if (q.empty()) return no_data(acd());
  Bytes asdu = std::move(q.front());
  q.pop_front();
  if (asdu.size() > max_user_data(la_size_)) asdu.resize(max_user_data(la_size_));
  return make_variable_frame(static_cast<uint8_t>(kAnsUserData | (acd() ? kAcd : 0)), address_,
                             la_size_, asdu);
}

// Frames without PRM are ignored. The repeat check comes before the reset check and before
// on_user_data, so a repeated user data frame is not delivered twice. Only FCV frames update the
// stored FCB and answer. A reset of the link forgets the stored FCB, so the next FCV frame is
// taken as new.
Ft12Secondary::Answer Ft12Secondary::handle(const Frame& frame,
                                            const UserDataHandler& on_user_data) {
  Answer a;
  if ((frame.control & kPrm) == 0) return a;  // another secondary's answer: not ours to handle
  const int fc = frame.function();
  const bool fcv = (frame.control & kFcv) != 0;
  const bool fcb = (frame.control & kFcb) != 0;

  switch (fc) {
    case kFcResetLink:
      reset_done_ = true;
      have_fcb_ = false;
      last_answer_.clear();
      // Queues are cleared before ack(), so the ACK's ACD already shows them empty.
      if (opts_.flush_on_reset) clear_queues();
      a.bytes = ack();
      return a;
    case kFcResetProcess:
      clear_queues();
      a.bytes = ack();
      return a;
    case kFcUserDataNoReply:
      if (frame.variable && on_user_data) on_user_data(frame.user_data);
      return a;
    case kFcAccessDemand:
    case kFcLinkStatus:
      a.bytes = fixed(kAnsStatus, acd());
      return a;
    case kFcUserDataConfirm:
    case kFcClass1:
    case kFcClass2:
      break;
    default:
      a.bytes = fixed(kAnsNotImplemented, acd());
      return a;
  }

  // A frame with the same FCB as the last accepted one is a repeat: its answer was lost.
  if (fcv && have_fcb_ && fcb == last_fcb_ && !last_answer_.empty()) {
    a.bytes = last_answer_;
    a.repeated = true;
    return a;
  }
  if (opts_.require_reset && !reset_done_) {
    a.bytes = fixed(kAnsNack, acd());
    return a;
  }
  if (fc == kFcUserDataConfirm) {
    if (frame.variable && on_user_data) on_user_data(frame.user_data);
    a.bytes = ack();
  } else if (fc == kFcClass1) {
    a.bytes = data_from(class1_);
  } else {
    a.bytes = data_from(class2_);
  }
  if (fcv) {
    have_fcb_ = true;
    last_fcb_ = fcb;
    last_answer_ = a.bytes;
  }
  return a;
}

// A max_queue of 0 means no limit. Otherwise, once full, the oldest entry is dropped and the new
// one appended, so the size stays at max_queue.
bool Ft12Secondary::queue(int data_class, Bytes asdu) {
  auto& q = data_class == 1 ? class1_ : class2_;
  bool kept_all = true;
  if (opts_.max_queue > 0 && q.size() >= opts_.max_queue) {
    q.pop_front();
    kept_all = false;
  }
  q.push_back(std::move(asdu));
  return kept_all;
}

size_t Ft12Secondary::queued(int data_class) const {
  // Any class other than 1 is taken as class 2.
  return data_class == 1 ? class1_.size() : class2_.size();
}

void Ft12Secondary::clear_queues() {
  class1_.clear();
  class2_.clear();
}

}  // namespace orv::sim
