#pragma once
// Secondary (controlled) side of the FT1.2 link in unbalanced transmission: cutting frames out
// of a byte stream, forming answers, and the link state of one link address (FCB, ACD, the
// class 1 and class 2 queues).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace orv::sim {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kStartFixed = 0x10;
constexpr uint8_t kStartVariable = 0x68;
constexpr uint8_t kEndByte = 0x16;
constexpr uint8_t kSingleCharAck = 0xE5;

// Control field bits.
constexpr uint8_t kPrm = 0x40;
constexpr uint8_t kFcb = 0x20;  // primary
constexpr uint8_t kFcv = 0x10;  // primary
constexpr uint8_t kAcd = 0x20;  // secondary
constexpr uint8_t kDfc = 0x10;  // secondary

// Primary function codes.
constexpr int kFcResetLink = 0;
constexpr int kFcResetProcess = 1;
constexpr int kFcUserDataConfirm = 3;
constexpr int kFcUserDataNoReply = 4;
constexpr int kFcAccessDemand = 8;
constexpr int kFcLinkStatus = 9;
constexpr int kFcClass1 = 10;
constexpr int kFcClass2 = 11;

// Secondary function codes.
constexpr int kAnsAck = 0;
constexpr int kAnsNack = 1;
constexpr int kAnsUserData = 8;
constexpr int kAnsNoData = 9;
constexpr int kAnsStatus = 11;
constexpr int kAnsNotImplemented = 15;

// Longest user data a variable frame carries: the length byte counts control and address too.
inline size_t max_user_data(int link_address_size) {
  return 255 - 1 - static_cast<size_t>(link_address_size);
}

Bytes make_fixed_frame(uint8_t control, int address, int link_address_size);
// user_data must not be longer than max_user_data(link_address_size).
Bytes make_variable_frame(uint8_t control, int address, int link_address_size,
                          const Bytes& user_data);

struct Frame {
  bool variable = false;
  uint8_t control = 0;
  int address = 0;
  Bytes user_data;  // variable frames only: the ASDU

  int function() const { return control & 0x0F; }
};

// Cuts frames out of received bytes. Anything that is not a well-formed frame (wrong start,
// length bytes that disagree, bad checksum, missing end byte) is skipped one byte at a time so
// that a real frame behind it is still found.
class FrameCutter {
 public:
  enum class Cut { kNone, kFrame, kBad };

  explicit FrameCutter(int link_address_size);

  void push(const uint8_t* data, size_t size);
  // kFrame: out holds the next frame. kBad: a damaged frame start was skipped; call again.
  // kNone: no complete frame yet.
  Cut next(Frame& out);
  // The line went quiet with an unfinished frame pending: it will not complete, so its start
  // byte is given up and the rest scanned again by next().
  void give_up_partial();
  void clear();

  size_t pending() const { return buf_.size() - head_; }
  uint64_t skipped_bytes() const { return skipped_; }

 private:
  void drop(size_t n, bool garbage);

  int la_size_;
  Bytes buf_;
  size_t head_ = 0;
  uint64_t skipped_ = 0;
};

struct SecondaryOptions {
  bool single_char_ack = false;     // ACK as 0xE5 (a fixed frame still when ACD must be shown)
  bool single_char_nodata = false;  // "no data" as 0xE5, likewise
  bool require_reset = false;       // NACK frames with FCV until the link was reset
  bool flush_on_reset = false;      // a reset of the link throws the queued events away
  size_t max_queue = 2000;          // per class; the oldest entry goes when full
};

// Link state of one link address.
class Ft12Secondary {
 public:
  using UserDataHandler = std::function<void(const Bytes& asdu)>;

  struct Answer {
    Bytes bytes;  // empty: no answer
    bool repeated = false;
  };

  Ft12Secondary(int link_address, int link_address_size);

  // Handles one frame addressed to this link address. User data is passed to on_user_data
  // before the answer is formed, so the answer's ACD already shows what it queued.
  Answer handle(const Frame& frame, const UserDataHandler& on_user_data);

  // Queues an ASDU for a class 1 or class 2 request; false when the oldest one was dropped.
  // An ASDU longer than a frame carries is cut to fit.
  bool queue(int data_class, Bytes asdu);
  size_t queued(int data_class) const;
  void clear_queues();

  int link_address() const { return address_; }
  bool reset_done() const { return reset_done_; }
  SecondaryOptions& options() { return opts_; }
  const SecondaryOptions& options() const { return opts_; }

 private:
  bool acd() const { return !class1_.empty(); }
  Bytes fixed(int function, bool acd) const;
  Bytes ack() const;
  Bytes no_data(bool acd) const;
  Bytes data_from(std::deque<Bytes>& q);

  int address_;
  int la_size_;
  SecondaryOptions opts_;
  bool reset_done_ = false;
  bool have_fcb_ = false;
  bool last_fcb_ = false;
  Bytes last_answer_;
  std::deque<Bytes> class1_;
  std::deque<Bytes> class2_;
};

}  // namespace orv::sim
