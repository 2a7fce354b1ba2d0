/*
 * Implements the master side of the IEC 101 link layer: it gathers received bytes, cuts and checks
 * frames, forms outgoing frames and keeps a command slot with a queue. ReceivePut appends bytes to
 * RxBuf1, and ReceiveGetKadr moves one complete frame into RxBuf2 and sets rx2_good_ only if it
 * passes. SetReseiveKadr then marks that frame, and Work handles it once through
 * HandleReceivedKadr and KadrToAsdu before choosing and forming the next frame in TxBuf. After the
 * frame has been transmitted, ClearWaitSend must be called so the confirmation timeout starts.
 * Commands enter through SetCommand under slot_mutex_, and generation numbers keep a caller from
 * clearing or finishing a later command.
 */
#include "engine/u_IEC101_FixedFrame.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/BoxDebug.h"
#include "engine/LibTime.h"
#include "engine/u_TypeIdent.h"
#include "platform/clock.h"
#include "platform/cp1251.h"

namespace {

constexpr uint8_t kStartFixed = 0x10;
constexpr uint8_t kStartVar = 0x68;
constexpr uint8_t kEnd = 0x16;

// Field sizes of the station's profile, as they appear in every frame.
struct FieldSizes {
  int32_t la = 1;   // link address: 0, 1 or 2
  int32_t ca = 1;   // common address: 0, 1 or 2
  int32_t cot = 1;  // cause of transmission: 1 or 2 (originator byte)
  int32_t ioa = 2;  // information object address: 0..3
};

// A null device gives the defaults above. Unlisted sizes collapse: any nonzero address size other
// than 2 becomes 1. sz_InfObjAddress is read unsigned, so a value such as 5 becomes 2.
FieldSizes sizes_of(const TIecDevice* pdev) {
  FieldSizes s;
  if (pdev == nullptr) return s;
  s.la = pdev->sz_LinkAddress == 0 ? 0 : (pdev->sz_LinkAddress == 2 ? 2 : 1);
  s.ca = pdev->sz_ASDUAddress == 0 ? 0 : (pdev->sz_ASDUAddress == 2 ? 2 : 1);
  s.cot = pdev->sz_PrichinaPeredachi == 2 ? 2 : 1;
  const uint32_t ioa = pdev->sz_InfObjAddress;
  s.ioa = ioa <= 1 || ioa == 3 ? static_cast<int32_t>(ioa) : 2;
  return s;
}

// Shortest L of a user-data frame: control, link address, type, VSQ, cause, common address.
int32_t min_var_length(const FieldSizes& s) {
  // With the default sizes this is 1 + 1 + 2 + 1 + 1 = 6, which is a frame with no object address
  // and no data.
  return 1 + s.la + 2 + s.cot + s.ca;
}

uint32_t link_address_mask(int32_t la) {
  // Only called with la 1 or 2. For la 1, only the low byte of the configured address is compared:
  // 0x1203 matches a received 0x03.
  return la == 2 ? 0xFFFFu : 0xFFu;
}

int32_t clamp_len(int32_t n) {
  // Negative counts become 0, and counts beyond the buffer are capped, so every later index stays
  // inside the buffer.
  return std::clamp(n, int32_t{0}, PROT_BUF_SIZE);
}

// Little-endian value of n bytes starting at buf[pos].
uint32_t read_le(const ProtBuf& buf, int32_t pos, int32_t n) {
  // Bytes 0x34, 0x12 with n 2 give 0x1234. With n 0 the result is 0, which is what an absent
  // address field reads as.
  uint32_t v = 0;
  for (int32_t i = 0; i < n; ++i) {
    v |= static_cast<uint32_t>(buf[static_cast<size_t>(pos + i)]) << (8 * i);
  }
  return v;
}

// Writes a frame into a transmit buffer. Frames are at most 261 bytes, far below its size.
class FrameWriter {
 public:
  explicit FrameWriter(ProtBuf& buf) : buf_(buf) {}
  // Only the low 8 bits of v are written. Le writes least significant byte first, and a size of 0
  // writes nothing, so an address field of size 0 is left out of the frame.
  void Byte(uint32_t v) { buf_[static_cast<size_t>(n_++)] = static_cast<uint8_t>(v & 0xFF); }
  void Le(uint32_t v, int32_t size) {
    for (int32_t i = 0; i < size; ++i) Byte(v >> (8 * i));
  }
  int32_t Size() const { return n_; }

 private:
  ProtBuf& buf_;
  int32_t n_ = 0;
};

// Each text is converted once on first use and then reused by reference.
const std::string& text_start() {
  static const std::string s = orv::W("Старт соединения");
  return s;
}
const std::string& text_not_in_table() {
  static const std::string s = orv::W("В списке кадров не значится функц.код=");
  return s;
}
const std::string& text_sporadic() {
  static const std::string s = orv::W("Получен кадр, спорадически!");
  return s;
}
const std::string& text_no_confirm() {
  static const std::string s = orv::W("Нет подтверждения на посылку!");
  return s;
}
const std::string& text_checksum() {
  static const std::string s = orv::W("**** ERROR: Ошибка контрольной суммы");
  return s;
}

bool is_start_byte(uint8_t b) {
  // Includes the single-character acknowledgement. is_frame_start excludes it for places where
  // 0xE5 may be a data byte.
  return b == kStartFixed || b == kStartVar || b == TIEC101::kSingleChar;
}

bool is_frame_start(uint8_t b) {
  return b == kStartFixed || b == kStartVar;
}

// Data bytes of a built ASDU that can be written.
int32_t data_count(const TIEC_ASDU& asdu) {
  // For example, lenData 10 with a 7-byte Data1 writes 7 bytes, and a negative lenData writes
  // none.
  const auto avail = static_cast<int32_t>(std::min<size_t>(asdu.Data1.size(), 255));
  return std::clamp(asdu.lenData, int32_t{0}, avail);
}

// Head of a user-data frame up to and including the cause of transmission.
void write_var_head(FrameWriter& w, int32_t L, int32_t control, const TIecDevice& dev,
                    const FieldSizes& s, const TIEC_ASDU& asdu) {
  // L is written twice and followed by a second start byte, and ReceiveGetKadr checks exactly this
  // on its side. Callers have already checked that ptid is not null.
  w.Byte(kStartVar);
  w.Byte(static_cast<uint32_t>(L));
  w.Byte(static_cast<uint32_t>(L));
  w.Byte(kStartVar);
  w.Byte(static_cast<uint32_t>(control));
  w.Le(static_cast<uint32_t>(dev.LinkAddress), s.la);
  w.Byte(static_cast<uint32_t>(asdu.ptid->Code));
  w.Byte(static_cast<uint32_t>(asdu.SeqNumb));
  w.Byte(static_cast<uint32_t>(asdu.COT));
  if (s.cot == 2) w.Byte(0);  // originator address
}

}  // namespace

// a and b are 1-based inclusive positions clipped to the buffer, and a > b gives 0. The sum is
// taken modulo 256: bytes 0x10, 0x49, 0x01 summed from 2 to 3 give 0x4A.
uint8_t KadrCheckSum(std::span<const uint8_t> buf, int32_t a, int32_t b) {
  const int32_t size = static_cast<int32_t>(std::min<size_t>(buf.size(), INT32_MAX));
  const int32_t from = std::max(a, int32_t{1});
  const int32_t to = std::min(b, size);
  uint32_t sum = 0;
  for (int32_t p = from; p <= to; ++p) sum += buf[static_cast<size_t>(p - 1)];
  return static_cast<uint8_t>(sum & 0xFF);
}

bool IsCommandAsdu(const TIEC_ASDU& asdu) {
  // True only for a single or a double command.
  return asdu.ptid != nullptr && (asdu.ptid->Name == C_SC_NA || asdu.ptid->Name == C_DC_NA);
}

TIEC101::TIEC101() {
  // The table must be filled before any frame is formed, because FindFrameIndex and the answer
  // checks read it.
  InitFrameTable();
}

// Reloads the timeout and the poll period only; it leaves fl101, the buffers and the retry count
// alone. Work calls it again after too many retries.
void TIEC101::Start(PIecDevice pdev) {
  if (pdev != nullptr) {
    ConfTimeout = pdev->LinkTimeOut;
    PollPeriod = pdev->PollingCycle;
  }
  DebugOut(4, text_start(), 0);
}

void TIEC101::Stop() {
  fl101 |= fl_Stop;
}

void TIEC101::SetReseiveKadr() {
  fl101 |= fl_KadrReceived;
  // A frame already handled by Work is not marked again, so calling this twice for one frame does
  // not make it be handled twice.
  if (rx2_good_ && !rx2_handled_) rx2_marked_ = true;
}

void TIEC101::ClearWaitSend() {
  fl101 &= ~fl_WaitSend;
  // The confirmation timeout counts from the end of transmission, and only when an answer is
  // awaited.
  if ((fl101 & fl_WaitConfirm) != 0) SendTime = orv::SteadyMs();
}

// ---------------------------------------------------------------------------------------------
// Receiving

void TIEC101::ReceivePut(std::span<const uint8_t> BufRead) {
  // The local skipped flag lasts for this call only. Starting a frame resets RxLenkd1, and bytes
  // beyond the buffer are dropped and reported once per call.
  RxLenkd1 = clamp_len(RxLenkd1);
  bool overflow = false;
  bool skipped = false;  // behind dropped bytes 0xE5 is a data byte of a damaged frame
  for (const uint8_t b : BufRead) {
    if ((fl101 & fl_InKadr) == 0) {
      if (!(skipped ? is_frame_start(b) : is_start_byte(b))) {
        skipped = true;
        continue;
      }
      fl101 |= fl_InKadr;
      RxLenkd1 = 0;
    }
    if (RxLenkd1 >= PROT_BUF_SIZE) {
      overflow = true;
      continue;
    }
    RxBuf1[static_cast<size_t>(RxLenkd1++)] = b;
  }
  if (overflow) DebugOut(1, "TIEC101.ReceivePut() RxLenkd1>PROT_BUF_SIZE", 0);
}

void TIEC101::ReceivePut(const ProtBuf& BufRead, int32_t lenRead) {
  // Clamping keeps the span inside BufRead even for a wrong lenRead.
  ReceivePut(std::span<const uint8_t>(BufRead.data(), static_cast<size_t>(clamp_len(lenRead))));
}

void TIEC101::DropRx1(int32_t n) {
  // n is clamped to what is held. With 10 bytes and n 4, bytes 4..9 move to 0..5 and 6 remain.
  n = std::clamp(n, int32_t{0}, RxLenkd1);
  std::copy(RxBuf1.begin() + n, RxBuf1.begin() + RxLenkd1, RxBuf1.begin());
  RxLenkd1 -= n;
}

void TIEC101::DiscardRx2() {
  rx2_good_ = false;
  rx2_handled_ = false;
  rx2_marked_ = false;
}

bool TIEC101::ReceiveGetKadr(PIecDevice pdev) {
  // If either count exceeds kMaxGather, everything gathered is discarded, including the last
  // frame's state.
  RxLenkd1 = clamp_len(RxLenkd1);
  RxLenkd2 = clamp_len(RxLenkd2);
  if (RxLenkd1 > kMaxGather || RxLenkd2 > kMaxGather) {
    RxLenkd1 = 0;
    RxLenkd2 = 0;
    DiscardRx2();
    fl101 &= ~fl_InKadr;
    return false;
  }
  const FieldSizes s = sizes_of(pdev);
  // 0xE5 is an answer only where an answer starts: inside a damaged frame being skipped it is
  // a data byte.
  bool resyncing = false;
  // Each pass either returns or drops at least one byte, so the loop ends.
  for (;;) {
    // Resynchronise: whatever precedes a start byte belongs to no frame.
    int32_t skip = 0;
    // A leading 0xE5 is accepted only on the first pass. After a resync drop it is skipped like
    // any other non-start byte.
    if (resyncing || RxLenkd1 == 0 || RxBuf1[0] != kSingleChar) {
      while (skip < RxLenkd1 && !is_frame_start(RxBuf1[static_cast<size_t>(skip)])) ++skip;
    }
    DropRx1(skip);
    if (RxLenkd1 == 0) {
      fl101 &= ~fl_InKadr;
      return false;
    }
    const uint8_t start = RxBuf1[0];
    int32_t len = 1;
    if (start == kStartFixed) {
      // Start byte, control byte, la address bytes, checksum and end byte: 5 bytes when la is 1.
      len = 4 + s.la;
    } else if (start == kStartVar) {
      // L is not known yet, so the method waits for more bytes.
      if (RxLenkd1 < 2) return false;
      const int32_t L = RxBuf1[1];
      // Only the head bytes already present are checked, so a damaged head is rejected before the
      // whole length arrives. With default sizes, any L below 6 is rejected.
      const bool bad_head = L < min_var_length(s) || (RxLenkd1 >= 3 && RxBuf1[2] != L) ||
                            (RxLenkd1 >= 4 && RxBuf1[3] != kStartVar);
      if (bad_head) {
        DropRx1(1);
        resyncing = true;
        continue;
      }
      // L counts from the control byte to the last data byte, and four head bytes, the checksum
      // and the end byte are added: L 6 gives 12 bytes.
      len = L + 6;
    }
    if (RxLenkd1 < len) return false;  // wait for the rest
    // A wrong end byte drops only the first byte, so a real frame that begins inside the discarded
    // bytes is still found.
    if (start != kSingleChar && RxBuf1[static_cast<size_t>(len - 1)] != kEnd) {
      DropRx1(1);
      resyncing = true;
      continue;
    }

    std::copy(RxBuf1.begin(), RxBuf1.begin() + len, RxBuf2.begin());
    RxLenkd2 = len;
    DropRx1(len);
    fl101 &= ~fl_InKadr;
    // The previous frame's flags are cleared before checking, so a frame that fails the checksum
    // or address check leaves rx2_good_ false.
    DiscardRx2();
    if (start == kSingleChar) {
      KadrToManMessages(RXd, std::string(), 0);
      rx2_good_ = true;
      return true;
    }

    // The sum runs from the control byte (1-based position 2 or 5) to the byte before the
    // checksum. The 0-based index len - 2 is the checksum byte itself. For a fixed frame with la
    // 1: len is 5, positions 2..3 are summed, and the result is compared with index 3.
    const int32_t from = start == kStartFixed ? 2 : 5;
    if (KadrCheckSum(RxBuf2, from, len - 2) != RxBuf2[static_cast<size_t>(len - 2)]) {
      KadrToManMessages(RXd, text_checksum(), 0);
      return false;
    }
    KadrToManMessages(RXd, std::string(), 0);
    // An answer from another station is no answer to our request.
    if (pdev != nullptr && s.la > 0) {
      const int32_t pos = start == kStartFixed ? 2 : 5;
      const uint32_t mask = link_address_mask(s.la);
      if (read_le(RxBuf2, pos, s.la) != (static_cast<uint32_t>(pdev->LinkAddress) & mask)) {
        return false;
      }
    }
    rx2_good_ = true;
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Frame table and control field

void TIEC101::InitFrameTable() {
  // Each entry is {function code, first answer, second answer}. Entry 0 stands for "not found",
  // and 255 marks an answer that is not expected.
  fcw[0] = {};
  fcw[1] = {0, 0, 1};
  fcw[2] = {1, 0, 1};
  fcw[3] = {2, 0, 1};
  fcw[4] = {3, 0, 1};
  fcw[5] = {4, 255, 255};
  fcw[6] = {8, 11, 255};
  fcw[7] = {9, 11, 255};
  fcw[8] = {10, 8, 9};
  fcw[9] = {11, 8, 9};
}

int32_t TIEC101::FindFrameIndex(int32_t fc) const {
  // The search starts at 1, and the first match wins. An unknown code is logged and yields 0.
  for (int32_t i = 1; i < static_cast<int32_t>(fcw.size()); ++i) {
    if (fcw[static_cast<size_t>(i)].fc == fc) return i;
  }
  DebugOut(1, text_not_in_table() + std::to_string(fc), 0);
  return 0;
}

bool TIEC101::IsExpectedAnswer(int32_t fc, int32_t answer) const {
  for (int32_t i = 1; i < static_cast<int32_t>(fcw.size()); ++i) {
    const TFrameEntry& e = fcw[static_cast<size_t>(i)];
    if (e.fc == fc) return answer == e.ans1 || answer == e.ans2;
  }
  return false;
}

// The answer comes from the control byte at index 1 (fixed frame) or 4 (variable frame), and -1 is
// returned if that byte is absent. Control 0x29 gives answer 9 with ACD set.
void TIEC101::DecodeControl(int32_t& answer, bool& acd_out) const {
  const int32_t n = clamp_len(RxLenkd2);
  acd_out = false;
  if (n >= 1 && RxBuf2[0] == kSingleChar) {
    const int32_t fc = fcwind >= 1 && fcwind <= 9 ? fcw[static_cast<size_t>(fcwind)].fc : -1;
    answer = fc == 10 || fc == 11 ? 9 : 0;  // "no data" to a class poll, else ACK
    return;
  }
  const int32_t pos = n >= 1 && RxBuf2[0] == kStartFixed ? 1 : 4;
  if (n <= pos) {
    answer = -1;
    return;
  }
  const uint8_t c = RxBuf2[static_cast<size_t>(pos)];
  answer = c & 0x0F;
  acd_out = (c & 0x20) != 0;
}

int32_t TIEC101::MakeControl(int32_t fc) {
  // The function code and FCB are sent with FCV, except for codes 0 and 9. FCB toggles only when
  // last_good_crc is set.
  const bool fcv = fc != 0 && fc != 9;
  // Only the reset starts the count again: a status request between two frames with FCV
  // leaves it, or the second would repeat the first's bit and be taken for a repeat.
  if (fc == 0) {
    fcb = false;
  } else if (fcv && last_good_crc) {
    fcb = !fcb;
  }
  // For example, fc 11 with FCB set gives 0x0B | 0x40 | 0x10 | 0x20 = 0x7B.
  return (fc & 0x0F) | 0x40 | (fcv ? 0x10 : 0) | (fcv && fcb ? 0x20 : 0);
}

// ---------------------------------------------------------------------------------------------
// Forming frames

void TIEC101::FormKadr1(int32_t fc_send, PIecDevice pdev) {
  // With a null device, TxBuf and the flags stay as they were.
  if (pdev == nullptr) return;
  const FieldSizes s = sizes_of(pdev);
  fcwind = FindFrameIndex(fc_send);
  FrameWriter w(TxBuf);
  w.Byte(kStartFixed);
  w.Byte(static_cast<uint32_t>(MakeControl(fc_send)));
  w.Le(static_cast<uint32_t>(pdev->LinkAddress), s.la);
  // When the checksum is computed, the size ends at the address, so the sum covers the control
  // byte and the address.
  w.Byte(KadrCheckSum(TxBuf, 2, w.Size()));
  w.Byte(kEnd);
  TxLenkd = w.Size();
  fl101 |= fl_WaitSend;
  fl101 &= ~fl_WaitConfirm;
  nsendrepeat = 0;
  // Only codes in the table with an expected answer wait for confirmation. Code 4 and unknown
  // codes are sent without a wait.
  if (fcwind != 0 && fcw[static_cast<size_t>(fcwind)].ans1 != 255) fl101 |= fl_WaitConfirm;
}

bool TIEC101::FormKadr2(const TIEC_ASDU& asdu, PIecDevice pdev) {
  if (pdev == nullptr || asdu.ptid == nullptr) return false;
  const FieldSizes s = sizes_of(pdev);
  const int32_t n = data_count(asdu);
  const int32_t L = 1 + s.la + 2 + s.cot + s.ca + s.ioa + n;
  // An oversize ASDU is refused with TxBuf untouched, and Work then sends a fixed frame instead.
  if (L > 255) return false;
  fcwind = FindFrameIndex(3);
  FrameWriter w(TxBuf);
  write_var_head(w, L, MakeControl(3), *pdev, s, asdu);
  // The common address comes from the station's LinkAddress, not from the ASDU. The object address
  // is nonzero only for a read. With default sizes and 1 data byte, L is 9 and the frame is 15
  // bytes.
  w.Le(static_cast<uint32_t>(pdev->LinkAddress), s.ca);
  const uint32_t obj =
      asdu.ptid->Name == C_RD_NA ? static_cast<uint32_t>(pdev->Adddres_obj_102) : 0;
  w.Le(obj, s.ioa);
  for (int32_t i = 0; i < n; ++i) w.Byte(asdu.Data1[static_cast<size_t>(i)]);
  w.Byte(KadrCheckSum(TxBuf, 5, w.Size()));
  w.Byte(kEnd);
  TxLenkd = w.Size();
  fl101 |= fl_WaitSend | fl_WaitConfirm;
  nsendrepeat = 0;
  return true;
}

bool TIEC101::FormKadrtu(const TIEC_ASDU& asdu, PIecDevice pdev, int32_t tu_asdu_addr,
                         int32_t tu_obj_addr, bool select, bool exec, bool On_off) {
  // Work takes this same lock itself and calls FormKadrtuSlot directly.
  std::lock_guard lock(slot_mutex_);
  return FormKadrtuSlot(asdu, pdev, tu_asdu_addr, tu_obj_addr, select, exec, On_off, slot_);
}

bool TIEC101::FormKadrtuSlot(const TIEC_ASDU& asdu, PIecDevice pdev, int32_t tu_asdu_addr,
                             int32_t tu_obj_addr, bool select, bool exec, bool On_off,
                             CommandSlot& slot) {
  if (pdev == nullptr || asdu.ptid == nullptr || (!select && !exec)) return false;
  const FieldSizes s = sizes_of(pdev);
  // The single data byte is the command byte.
  const int32_t L = 1 + s.la + 2 + s.cot + s.ca + s.ioa + 1;
  fcwind = FindFrameIndex(3);
  FrameWriter w(TxBuf);
  write_var_head(w, L, MakeControl(3), *pdev, s, asdu);
  w.Le(static_cast<uint32_t>(tu_asdu_addr), s.ca);
  w.Le(static_cast<uint32_t>(tu_obj_addr), s.ioa);

  // Device types 2 and 3 give a double command (2 on, 1 off); the others give a single command (1
  // on, 0 off). Bits 2..6 carry tu_bit_QU. A single command to switch on, with qualifier 0,
  // selected, gives 0x81.
  const bool dbl = pdev->tek_type_tu_t == 2 || pdev->tek_type_tu_t == 3;
  uint32_t cmd = dbl ? (On_off ? 2u : 1u) : (On_off ? 1u : 0u);
  cmd |= (static_cast<uint32_t>(pdev->tu_bit_QU) & 0x1Fu) << 2;
  // When both select and exec are set, exec wins. Selecting sets exec_tu, so the next command ASDU
  // builds the execute frame.
  if (exec) {
    slot.select_tu = false;
    slot.exec_tu = false;
    slot.Wait_otvet_select = false;
    slot.Wait_otvet_exec = true;
    pdev->select_get = false;
    pdev->error_tu = true;  // failed until the station confirms it
  } else {
    cmd |= 0x80;  // select
    slot.select_tu = false;
    slot.Wait_otvet_select = true;
    slot.exec_tu = true;
    pdev->error_tu = false;
  }
  // Records tu_answers as it stood when the frame was sent.
  slot.answers_at_send = pdev->tu_answers;
  w.Byte(cmd);
  w.Byte(KadrCheckSum(TxBuf, 5, w.Size()));
  w.Byte(kEnd);
  TxLenkd = w.Size();
  fl101 |= fl_WaitSend | fl_WaitConfirm;
  nsendrepeat = 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Answers

void TIEC101::HandleReceivedKadr(PIecDevice pdev, TASDUBuf& r_asduBuf) {
  // Any good frame ends the wait for confirmation. The reset and link-status flags are set only
  // when the first expected answer arrives. Unmatched frames are still decoded.
  if (!rx2_good_) return;
  bool matched = false;
  if (fcwind >= 1 && fcwind <= 9 && (fl101 & fl_WaitConfirm) != 0) {
    fl101 &= ~fl_WaitConfirm;
    int32_t answer = -1;
    DecodeControl(answer, acd);
    const TFrameEntry& e = fcw[static_cast<size_t>(fcwind)];
    matched = answer == e.ans1 || answer == e.ans2;
    if (e.fc == 0 && answer == e.ans1) fl101 |= fl_ResetDone;
    if (e.fc == 9 && answer == e.ans1) fl101 |= fl_LinkStatusDone;
  }
  if (!matched) DebugOut(1, text_sporadic(), 0);
  KadrToAsdu(pdev, r_asduBuf);
}

void TIEC101::KadrToAsdu(PIecDevice pdev, TASDUBuf& r_asduBuf) {
  const int32_t n = clamp_len(RxLenkd2);
  // Only variable frames whose L agrees with the frame length are decoded.
  if (!rx2_good_ || n < 6 || RxBuf2[0] != kStartVar) return;
  try {
    const FieldSizes s = sizes_of(pdev);
    const int32_t L = RxBuf2[1];
    if (L + 6 != n || L < min_var_length(s)) return;
    int32_t p = 5;  // 0-based, first link-address byte
    const auto kp = static_cast<int32_t>(read_le(RxBuf2, p, s.la));
    p += s.la;
    const int32_t type = RxBuf2[static_cast<size_t>(p)];
    const int32_t vsq = RxBuf2[static_cast<size_t>(p + 1)];
    const int32_t cot = RxBuf2[static_cast<size_t>(p + 2)];
    p += 2 + s.cot;
    const auto common = static_cast<int32_t>(read_le(RxBuf2, p, s.ca));
    p += s.ca;
    // The checksum is at index L + 4. With default sizes the data starts at index 10, so lenData
    // is L - 6, and L 6 gives no data.
    const int32_t lenData = L + 4 - p;  // up to the byte before the checksum
    // asdu2 is cleared so it no longer holds an ASDU from an earlier frame.
    r_asduBuf.asdu2 = TIEC_ASDU();
    TIEC_ASDU asdu(kp, common, type, vsq, cot, lenData, 0, 0);
    std::copy_n(RxBuf2.begin() + p, asdu.Data1.size(), asdu.Data1.begin());
    r_asduBuf.Put(std::move(asdu));
  } catch (const std::exception&) {
    // A frame that cannot be decoded is dropped.
  }
}

// ---------------------------------------------------------------------------------------------
// Link step

void TIEC101::Work(PIecDevice pdev, TASDUBuf& r_asduBuf, TASDUBuf& t_asduBuf, bool First_opros2) {
  // The order of steps matters: first handle the frame, then wait for transmission, then check the
  // confirmation timeout, then form the next frame.
  if ((fl101 & fl_Active) == 0 || pdev == nullptr) return;
  // Each good frame is handled once: a missing answer stays a missing answer.
  if ((fl101 & fl_KadrReceived) != 0 && rx2_marked_) {
    rx2_marked_ = false;
    rx2_handled_ = true;
    HandleReceivedKadr(pdev, r_asduBuf);
  }
  if ((fl101 & fl_WaitSend) != 0) return;
  if ((fl101 & fl_WaitConfirm) != 0) {
    // On timeout the frame in TxBuf is sent again as it stands. After more than Retries attempts,
    // Start is called. In both cases no new frame is formed in this step.
    if (orv::SteadyMs() - SendTime > ConfTimeout) {
      DebugOut(1, text_no_confirm(), 0);
      ++nsendrepeat;
      if (nsendrepeat > pdev->Retries) {
        Start(pdev);
      } else {
        fl101 |= fl_WaitSend;
      }
    }
    return;
  }

  // The code is 0 (reset) until the reset is confirmed, then 9 (link status) until the device is
  // ready. After that it is 10 (class 1) while ACD is set, and 11 (class 2) otherwise.
  int32_t code = 0;
  if ((fl101 & fl_ResetDone) != 0) {
    code = 9;
    if ((fl101 & fl_LinkStatusDone) != 0) pdev->flASDU2 |= fl_DeviceReady;
  }
  std::optional<TIEC_ASDU> asdu;
  if ((pdev->flASDU2 & fl_DeviceReady) != 0) {
    code = acd ? 10 : 11;
    // A waiting command goes out before further class 1 requests: a station whose class 1
    // queue never empties would hold it back for good. Its class 1 data is read right after.
    const bool command = t_asduBuf.Buf.has_value() && IsCommandAsdu(*t_asduBuf.Buf);
    // A queued ASDU replaces a class 2 poll. During a class 1 poll it goes out only if it is a
    // command or urgent.
    if (code == 11 || command || urgent_asdu) t_asduBuf.Get(asdu);
  }
  // On the first poll a waiting ASDU is taken in any case. Code 11 is excluded because that case
  // has already taken it.
  if (First_opros2 && code != 11 && t_asduBuf.Get(asdu)) pdev->First_opros = false;
  if (!t_asduBuf.Buf.has_value()) urgent_asdu = false;

  bool formed = false;
  if (asdu) {
    // A command frame is built from the slot's addresses and state, not from the ASDU's data.
    if (IsCommandAsdu(*asdu)) {
      std::lock_guard lock(slot_mutex_);
      formed = FormKadrtuSlot(*asdu, pdev, slot_.Asdu_Adr_TU, slot_.Obj_addr_TU, slot_.select_tu,
                              slot_.exec_tu, slot_.tuCommand, slot_);
    } else {
      formed = FormKadr2(*asdu, pdev);
    }
  }
  // An ASDU that makes no frame must not leave the line silent.
  if (!formed) FormKadr1(code, pdev);
}

// ---------------------------------------------------------------------------------------------
// Traces and hooks

void TIEC101::KadrToStr1(RXdTXd rxtx, std::string& strMess1, std::string& strMess2) const {
  // Frames whose bit is not set in DebugMask, and single characters, clear strMess2 and leave
  // strMess1 untouched.
  const ProtBuf& buf = rxtx == RXd ? RxBuf2 : TxBuf;
  const int32_t len = clamp_len(rxtx == RXd ? RxLenkd2 : TxLenkd);
  uint32_t bit = 0;
  if (len > 0 && buf[0] == kStartFixed) bit = 0x100;
  if (len > 0 && buf[0] == kStartVar) bit = 0x200;
  if (bit == 0 || (DebugMask & bit) == 0) {
    strMess2.clear();
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  strMess1 = rxtx == RXd ? "#RX: " : "$TX: ";
  for (int32_t i = 0; i < len; ++i) {
    const uint8_t b = buf[static_cast<size_t>(i)];
    strMess1 += ' ';
    strMess1 += kHex[b >> 4];
    strMess1 += kHex[b & 0x0F];
  }
  // Bit 0x10 adds a decoded control field. ADDR shows only the first address byte. TX control 0x7B
  // shows FCV=1, FCB=1, PRM=1.
  if ((DebugMask & 0x10) == 0) {
    strMess2.clear();
    return;
  }
  const int32_t cpos = bit == 0x100 ? 1 : 4;
  const int32_t apos = cpos + 1;
  const uint8_t c = cpos < len ? buf[static_cast<size_t>(cpos)] : 0;
  const uint8_t a = apos < len ? buf[static_cast<size_t>(apos)] : 0;
  auto flag = [](const char* name, bool on) { return std::string(name) + (on ? "=1" : "=0"); };
  strMess2 = rxtx == RXd ? "#RX: [ADDR=" : "$TX: [ADDR=";
  strMess2 += std::to_string(a);
  if (rxtx == RXd) {
    strMess2 += flag(",DFC", (c & 0x10) != 0) + flag(",ACD", (c & 0x20) != 0);
  } else {
    strMess2 += flag(",FCV", (c & 0x10) != 0) + flag(",FCB", (c & 0x20) != 0);
  }
  strMess2 += flag(",PRM", (c & 0x40) != 0) + "]";
}

void TIEC101::KadrToManMessages(RXdTXd /*rxtx*/, const std::string& errmess, orv::TDateTime dt) {
  // The operator-message sink is not connected: take the time and the mask, keep nothing.
  [[maybe_unused]] const orv::TDateTime when = dt == 0 ? orv::Now() : dt;
  [[maybe_unused]] const uint32_t mask = errmess.empty() ? 16 : 1;
}

// Must run after a frame is formed and before it is sent. It acts only on a variable frame with
// type 103 that has 7 data bytes before the checksum. With default sizes the time goes to index 12
// of a 21-byte frame, and the checksum is then recomputed.
void TIEC101::FillTime(PIecDevice pdev) {
  const int32_t len = clamp_len(TxLenkd);
  if (pdev == nullptr || len < 6 || TxBuf[0] != kStartVar) return;
  const FieldSizes s = sizes_of(pdev);
  const int32_t ti = 5 + s.la;
  if (ti >= len || TxBuf[static_cast<size_t>(ti)] != 103) return;
  const int32_t data = ti + 2 + s.cot + s.ca + s.ioa;
  if (data + 7 > len - 2) return;
  const orv::TDateTime now = orv::Now();
  DebugOut(4, "Synchronithation Time:" + orv::FormatDateTime("yyyy.mm.dd (hh:nn:ss:zzz)", now), 0);
  TCP56Time2a tag{};
  DateTimeToCP56Time2a(tag, now);
  std::copy(tag.begin(), tag.end(), TxBuf.begin() + data);
  TxBuf[static_cast<size_t>(len - 2)] = KadrCheckSum(TxBuf, 5, len - 2);
}

// buf receives lenkd bytes, at most one full buffer.
void TIEC101::GetKadr(RXdTXd rxtx, ProtBuf& buf, int32_t& lenkd) const {
  const ProtBuf& src = rxtx == RXd ? RxBuf2 : TxBuf;
  lenkd = clamp_len(rxtx == RXd ? RxLenkd2 : TxLenkd);
  std::copy_n(src.begin(), lenkd, buf.begin());
}

// ---------------------------------------------------------------------------------------------
// Command slot

TIEC101::CommandEntry TIEC101::SetCommand(int32_t asdu, int32_t obj, int32_t type, bool on) {
  // The entry is stamped with wall time and steady time. OnCommand fires only when the command
  // goes straight into the slot.
  const CommandEntry entry = EnterCommand({asdu, obj, type, on, orv::Now(), orv::SteadyMs()});
  if (entry == CommandEntry::Slot && OnCommand) OnCommand();
  return entry;
}

TIEC101::CommandEntry TIEC101::EnterCommand(const PendingCommand& c) {
  std::lock_guard lock(slot_mutex_);
  // The slot is taken only when no queue is waiting, so commands keep their order. The queue stops
  // at kMaxQueuedCommands entries.
  if (queue_.empty() && (slot_.Asdu_Adr_TU == 0 || slot_.done)) {
    FillSlot(c);
    return CommandEntry::Slot;
  }
  if (queue_.size() >= kMaxQueuedCommands) return CommandEntry::Refused;
  queue_.push_back(c);
  return CommandEntry::Queued;
}

void TIEC101::FillSlot(const PendingCommand& c) {
  // Types 1 and 3 go straight to execute, and other types are selected first. The generation
  // rises, so holders of the older number can no longer clear or finish the new command.
  const bool direct = c.type == 1 || c.type == 3;
  const uint64_t generation = slot_.Generation + 1;
  slot_ = CommandSlot{};
  slot_.Asdu_Adr_TU = c.asdu;
  slot_.Obj_addr_TU = c.obj;
  slot_.tuCommand = c.on;
  slot_.select_tu = !direct;
  slot_.exec_tu = direct;
  slot_.Type_TU_45_46 = c.type;
  slot_.dt_TU = c.dt;
  slot_.dt_TU_steady_ms = c.steady_ms;
  slot_.Generation = generation;
}

void TIEC101::PromoteQueued(std::vector<PendingCommand>* stale) {
  // The caller holds the lock. Commands older than kCommandTimeoutMs are passed to stale when it
  // is given. If all queued commands are stale, the slot keeps its current state.
  const int64_t now = orv::SteadyMs();
  while (!queue_.empty()) {
    const PendingCommand c = queue_.front();
    queue_.erase(queue_.begin());
    if (now - c.steady_ms > kCommandTimeoutMs) {
      if (stale != nullptr) stale->push_back(c);
      continue;
    }
    FillSlot(c);
    return;
  }
}

TIEC101::CommandSlot TIEC101::GetCommand() const {
  std::lock_guard lock(slot_mutex_);
  return slot_;
}

size_t TIEC101::QueuedCommands() const {
  std::lock_guard lock(slot_mutex_);
  return queue_.size();
}

void TIEC101::ClearCommand() {
  DropCommands(nullptr);
}

bool TIEC101::ClearCommand(uint64_t generation, std::vector<PendingCommand>* stale) {
  std::lock_guard lock(slot_mutex_);
  // The generation is kept, so the next FillSlot still counts up from it.
  if (slot_.Generation != generation) return false;
  slot_ = CommandSlot{};
  slot_.Generation = generation;
  PromoteQueued(stale);
  return true;
}

void TIEC101::FinishCommand(uint64_t generation, std::vector<PendingCommand>* stale) {
  std::lock_guard lock(slot_mutex_);
  if (slot_.Generation != generation) return;
  // Without a queue, the done slot stays readable until EnterCommand replaces it.
  slot_.done = true;
  if (!queue_.empty()) PromoteQueued(stale);
}

// Reports the unfinished slot command first, then the queue in order. Then everything is cleared
// except the generation.
void TIEC101::DropCommands(std::vector<PendingCommand>* dropped) {
  std::lock_guard lock(slot_mutex_);
  if (dropped != nullptr) {
    if (slot_.Asdu_Adr_TU != 0 && !slot_.done) {
      dropped->push_back({slot_.Asdu_Adr_TU, slot_.Obj_addr_TU, slot_.Type_TU_45_46,
                          slot_.tuCommand, slot_.dt_TU, slot_.dt_TU_steady_ms});
    }
    dropped->insert(dropped->end(), queue_.begin(), queue_.end());
  }
  const uint64_t generation = slot_.Generation;
  slot_ = CommandSlot{};
  slot_.Generation = generation;
  queue_.clear();
}
