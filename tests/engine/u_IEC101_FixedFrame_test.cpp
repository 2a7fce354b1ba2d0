/*
 * Drives the TIEC101 link layer through GoogleTest and checks its observable behaviour. The tests
 * cover building fixed and variable FT 1.2 frames, cutting received bytes into frames, decoding
 * control bytes and user data into ASDUs, running the polling state machine against scripted
 * station answers, and sharing the command slot and its queue across threads. The helpers
 * translate between hex text and bytes, build devices with a chosen field-size profile and build
 * ASDUs. The Ft12Work fixture plays the polling thread: each Exchange marks the formed frame as
 * sent, feeds one answer and runs one Work step. A manual clock installed per test means time
 * moves only when a test advances it, which is what makes the timeout and resend checks exact.
 */
#include "engine/u_IEC101_FixedFrame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/BoxDebug.h"
#include "engine/LibTime.h"
#include "engine/u_IEC101ASDU.h"
#include "engine/u_TypeIdent.h"
#include "platform/clock.h"
#include "platform/date_time.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "10 40 05 45 16" -> bytes.
Bytes Hex(std::string_view text) {
  // Splits the text on whitespace and parses each token as base 16, keeping the low byte. An empty
  // string gives no bytes, which Exchange uses to stand for a lost answer.
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

// The inverse of Hex: two uppercase digits per byte, joined by single spaces, so {0x7B, 0x05}
// gives "7B 05". An empty vector gives "", and frame expectations are compared as these strings.
std::string ToHex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += kHex[x >> 4];
    s += kHex[x & 0x0F];
  }
  return s;
}

// Only the first TxLenkd bytes of TxBuf count as the formed frame; anything beyond that length is
// ignored.
std::string Tx(const TIEC101& l) {
  return ToHex(Bytes(l.TxBuf.begin(), l.TxBuf.begin() + l.TxLenkd));
}
// RxBuf2 and RxLenkd2 hold the frame most recently cut by ReceiveGetKadr. This includes a frame
// rejected for its checksum, as BadChecksumIsCutButNeverGood shows.
std::string Rx2(const TIEC101& l) {
  return ToHex(Bytes(l.RxBuf2.begin(), l.RxBuf2.begin() + l.RxLenkd2));
}

// A variable frame around body (control onwards), with L and checksum.
Bytes VarFrame(const Bytes& body) {
  // L counts the body from the control byte onwards, and the checksum sums only the body, not the
  // four header bytes. Example: body 08 05 01 01 03 03 0C 0B 01 gives L 09 and checksum 0x2D. A
  // body longer than 255 bytes would wrap L.
  const auto L = static_cast<uint8_t>(body.size());
  Bytes f{0x68, L, L, 0x68};
  uint8_t cs = 0;
  for (uint8_t b : body) {
    f.push_back(b);
    cs = static_cast<uint8_t>(cs + b);
  }
  f.push_back(cs);
  f.push_back(0x16);
  return f;
}

// TypeIdentList is global and is made at most once, so every later test reuses the same catalogue.
// Tests that form variable frames or turn frames into ASDUs call this first.
void EnsureCatalogue() {
  if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
}

// Field sizes in bytes, in order: link address, common address, cause of transmission and
// information object address. An la of 0 leaves the address byte out of frames entirely.
struct Profile {
  int32_t la, ca, cot, ioa;
};

// Start copies LinkTimeOut into ConfTimeout and PollingCycle into PollPeriod, giving 1000 and 500
// here. Retries 2 lets nsendrepeat climb to 3 before the link restarts. Both LinkAddress and
// KPAddress2 carry the station's link address.
TIecDevice Station(int32_t link_address = 5, Profile p = {1, 1, 1, 2}) {
  TIecDevice d;
  d.SetParamDefault();
  d.Name = "KP";
  d.LinkAddress = link_address;
  d.KPAddress2 = link_address;
  d.sz_LinkAddress = p.la;
  d.sz_ASDUAddress = p.ca;
  d.sz_PrichinaPeredachi = p.cot;
  d.sz_InfObjAddress = static_cast<uint32_t>(p.ioa);
  d.LinkTimeOut = 1000;
  d.Retries = 2;
  d.PollingCycle = 500;
  return d;
}

// lenData is set from the data size so the frame length follows Data1. Example: Built(100, 6,
// {20}) yields an interrogation whose qualifier byte is 0x14.
TIEC_ASDU Built(int32_t code, int32_t cot, const Bytes& data, int32_t link_address = 5) {
  TIEC_ASDU a(link_address, link_address, code, 1, cot, static_cast<int32_t>(data.size()), 0, 0);
  a.Data1 = data;
  return a;
}

// Captures what goes to the diagnostic sink while it lives.
class DebugCapture {
 public:
  // The hook captures this, which is why copying is deleted. The destructor removes the hook
  // before lines_ is destroyed, so no call can reach a dead object. Each call records the level
  // and text; the third argument is ignored.
  DebugCapture() {
    orv::set_debug_out_hook([this](int32_t level, std::string_view text, double) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(text)});
    });
  }
  ~DebugCapture() { orv::set_debug_out_hook({}); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  // How many times text went out with that level.
  int Count(int32_t level, const std::string& text) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // A line counts only when both its level and its whole text match.
    for (const auto& [l, t] : lines_) n += l == level && t == text ? 1 : 0;
    return n;
  }

 private:
  // The mutex is mutable so the const Count can lock it. The hook may run on whatever thread emits
  // the diagnostic.
  mutable std::mutex mutex_;
  std::vector<std::pair<int32_t, std::string>> lines_;
};

// "Нет подтверждения на посылку!"
const std::string kNoConfirmation =
    "\xCD\xE5\xF2 \xEF\xEE\xE4\xF2\xE2\xE5\xF0\xE6\xE4\xE5\xED\xE8\xFF \xED\xE0 "
    "\xEF\xEE\xF1\xFB\xEB\xEA\xF3!";

// ---------------------------------------------------------------------------------------------

TEST(Ft12Checksum, SumsPositionsCountedFromOneAndStaysInsideTheBuffer) {
  const Bytes b = Hex("10 7B 05 80 16");
  // Positions are one-based and inclusive: positions 2 and 3 hold 0x7B and 0x05, which sum to
  // 0x80.
  EXPECT_EQ(KadrCheckSum(b, 2, 3), 0x80);
  EXPECT_EQ(KadrCheckSum(b, 1, 5), static_cast<uint8_t>(0x10 + 0x7B + 0x05 + 0x80 + 0x16));
  // When the end is before the start, nothing is summed.
  EXPECT_EQ(KadrCheckSum(b, 3, 2), 0);  // b < a
  // A start below 1 is raised to 1 and an end past the buffer is cut to its size, so the whole
  // five bytes are summed. An empty buffer gives 0.
  EXPECT_EQ(KadrCheckSum(b, 0, 100), KadrCheckSum(b, 1, 5));
  EXPECT_EQ(KadrCheckSum({}, 1, 10), 0);
}

TEST(Ft12Form, FixedFramesOfTheDefaultProfile) {
  auto l = std::make_unique<TIEC101>();
  TIecDevice d = Station(5);
  l->nsendrepeat = 7;
  // Fixed frame layout: start 0x10, control, address, checksum, end 0x16. The checksum covers
  // control and address only: 0x40 + 0x05 = 0x45.
  l->FormKadr1(0, &d);
  EXPECT_EQ(Tx(*l), "10 40 05 45 16");
  // fcwind is the request's index in the frame table: 1 for function 0, 5 for function 4 and 0 for
  // a function the table lacks.
  EXPECT_EQ(l->fcwind, 1);
  // Forming a new frame resets the repeat count that was preset to 7 above.
  EXPECT_EQ(l->nsendrepeat, 0);
  EXPECT_EQ(l->fl101 & (fl_WaitSend | fl_WaitConfirm), fl_WaitSend | fl_WaitConfirm);

  l->fl101 = 0;
  // Function 4 expects no reply, so only WaitSend is raised and WaitConfirm is not.
  l->FormKadr1(4, &d);  // no reply expected
  EXPECT_EQ(l->fcwind, 5);
  EXPECT_EQ(l->fl101 & (fl_WaitSend | fl_WaitConfirm), fl_WaitSend);

  // WaitConfirm is preset here to show that an unknown function clears it rather than leaving it.
  l->fl101 = fl_WaitConfirm;
  l->FormKadr1(5, &d);  // not in the table
  EXPECT_EQ(l->fcwind, 0);
  EXPECT_EQ(l->fl101 & fl_WaitConfirm, 0u);
}

TEST(Ft12Form, FcbTogglesOnlyAfterGoodExchangesAndIsClearedOnlyByTheReset) {
  auto l = std::make_unique<TIEC101>();
  struct Step {
    int32_t fc;
    bool good;
    int32_t control;
  };
  // Each control byte is 0x40 (primary) | 0x20 (FCB) | 0x10 (FCV) | function. For example, the
  // first FCV frame with function 11 gives 0x40 | 0x20 | 0x10 | 0x0B = 0x7B. Reset and status
  // carry no FCV and do not move the FCB.
  const Step steps[] = {
      {0, true, 0x40},    // reset: no FCV, FCB cleared
      {9, true, 0x49},    // status: no FCV
      {11, true, 0x7B},   // first FCV frame carries FCB 1
      {11, true, 0x5B},   // alternates
      {11, false, 0x5B},  // no good frame: same FCB
      {10, true, 0x7A},
      {3, true, 0x53},
      {9, true, 0x49},
      {11, true, 0x7B},
      // A status request between two frames with FCV leaves the count alone: the frame after
      // it must not repeat the bit of the one before.
      {9, true, 0x49},
      {10, true, 0x5A},
      {9, true, 0x49},
      {3, true, 0x73},
      {0, true, 0x40},
      {3, true, 0x73},
  };
  // last_good_crc stands for the outcome of the exchange before this frame. When it is false, the
  // next FCV frame repeats the previous FCB.
  for (const Step& s : steps) {
    l->last_good_crc = s.good;
    EXPECT_EQ(l->MakeControl(s.fc), s.control) << "fc " << s.fc;
  }
}

TEST(Ft12Form, InterrogationAndReadInTheDefaultProfile) {
  EnsureCatalogue();
  auto l = std::make_unique<TIEC101>();
  TIecDevice d = Station(5);
  // Adddres_obj_102 supplies the object address that a type 102 read carries.
  d.Adddres_obj_102 = 0x1234;
  ASSERT_TRUE(l->FormKadr2(Built(100, 6, {20}), &d));
  // The checksum sums control through qualifier: 0x53 + 05 + 0x64 + 01 + 06 + 05 + 00 + 00 + 0x14
  // = 0xDC. The control byte 0x53 is function 3 with FCV and FCB 0.
  EXPECT_EQ(Tx(*l), "68 09 09 68 53 05 64 01 06 05 00 00 14 DC 16");  // no object address
  // fcwind 4 is the table index of function 3, user data that awaits a confirmation.
  EXPECT_EQ(l->fcwind, 4);
  EXPECT_EQ(l->fl101 & (fl_WaitSend | fl_WaitConfirm), fl_WaitSend | fl_WaitConfirm);

  ASSERT_TRUE(l->FormKadr2(Built(102, 5, {}), &d));
  // A read carries no data after its object address, so L is 8. Checksum: 0x53 + 05 + 0x66 + 01 +
  // 05 + 05 + 0x34 + 0x12 = 0x10F, kept as 0x0F.
  EXPECT_EQ(Tx(*l), "68 08 08 68 53 05 66 01 05 05 34 12 0F 16");
}

// Every request the master sends, built as the poll builds it and framed; the bytes are those
// of the standard's frame formats, written out by hand.
TEST(Ft12Form, GoldenFramesOfEveryRequest) {
  EnsureCatalogue();
  enum class Req { Reset, Status, Class1, Class2, Interrogation, Counters, Read, Select, Exec };
  constexpr Profile kDef{1, 1, 1, 2};
  constexpr Profile kLa2{2, 1, 1, 2};     // two-byte link address
  constexpr Profile kIoa3{1, 1, 1, 3};    // three-byte object address
  constexpr Profile kCaCot2{1, 2, 2, 2};  // two-byte common address and cause
  constexpr Profile kWide{2, 2, 2, 3};
  struct Case {
    const char* what;
    Profile p;
    int32_t link_address;
    bool fcb_before;  // a frame with FCV carries the opposite after a good exchange
    Req req;
    int32_t tek_type = 0;  // 0/1 single, 2/3 double command
    bool on = false;
    int32_t qu = 0;
    int32_t ca = 5;
    int32_t obj = 0x0B0C;
    const char* frame = "";
  };
  // Multi-byte fields go low byte first. Single commands use type 0x2D and double commands 0x2E.
  // The command byte has bit 7 for select, the value in its low bits and the qualifier shifted two
  // places left, so qualifier 1 on a single select ON gives 0x85.
  const Case cases[] = {
      {"reset of remote link", kDef, 5, true, Req::Reset, 0, false, 0, 5, 0, "10 40 05 45 16"},
      {"request status of link", kDef, 5, true, Req::Status, 0, false, 0, 5, 0, "10 49 05 4E 16"},
      {"class 1, FCB 0", kDef, 5, true, Req::Class1, 0, false, 0, 5, 0, "10 5A 05 5F 16"},
      {"class 1, FCB 1", kDef, 5, false, Req::Class1, 0, false, 0, 5, 0, "10 7A 05 7F 16"},
      {"class 2, FCB 0", kDef, 5, true, Req::Class2, 0, false, 0, 5, 0, "10 5B 05 60 16"},
      {"class 2, FCB 1", kDef, 5, false, Req::Class2, 0, false, 0, 5, 0, "10 7B 05 80 16"},
      {"interrogation, FCB 0", kDef, 5, true, Req::Interrogation, 0, false, 0, 5, 0,
       "68 09 09 68 53 05 64 01 06 05 00 00 14 DC 16"},
      {"interrogation, FCB 1", kDef, 5, false, Req::Interrogation, 0, false, 0, 5, 0,
       "68 09 09 68 73 05 64 01 06 05 00 00 14 FC 16"},
      {"counter interrogation", kDef, 5, true, Req::Counters, 0, false, 0, 5, 0,
       "68 09 09 68 53 05 65 01 06 05 00 00 05 CE 16"},
      {"read of 0x1234", kDef, 5, true, Req::Read, 0, false, 0, 5, 0x1234,
       "68 08 08 68 53 05 66 01 05 05 34 12 0F 16"},
      {"single select ON", kDef, 5, true, Req::Select, 0, true, 0, 5, 0x0B0C,
       "68 09 09 68 53 05 2D 01 06 05 0C 0B 81 29 16"},
      {"single select OFF", kDef, 5, true, Req::Select, 0, false, 0, 5, 0x0B0C,
       "68 09 09 68 53 05 2D 01 06 05 0C 0B 80 28 16"},
      {"single execute ON", kDef, 5, true, Req::Exec, 1, true, 0, 5, 0x0B0C,
       "68 09 09 68 53 05 2D 01 06 05 0C 0B 01 A9 16"},
      {"single execute OFF", kDef, 5, true, Req::Exec, 0, false, 0, 5, 0x0B0C,
       "68 09 09 68 53 05 2D 01 06 05 0C 0B 00 A8 16"},
      {"single select ON, short pulse", kDef, 5, true, Req::Select, 0, true, 1, 5, 0x0B0C,
       "68 09 09 68 53 05 2D 01 06 05 0C 0B 85 2D 16"},
      {"single execute OFF, long pulse", kDef, 5, true, Req::Exec, 1, false, 2, 5, 0x0B0C,
       "68 09 09 68 53 05 2D 01 06 05 0C 0B 08 B0 16"},
      {"double select ON", kDef, 5, true, Req::Select, 2, true, 0, 5, 0x0B0C,
       "68 09 09 68 53 05 2E 01 06 05 0C 0B 82 2B 16"},
      {"double select OFF", kDef, 5, true, Req::Select, 2, false, 0, 5, 0x0B0C,
       "68 09 09 68 53 05 2E 01 06 05 0C 0B 81 2A 16"},
      {"double execute ON", kDef, 5, true, Req::Exec, 3, true, 0, 5, 0x0B0C,
       "68 09 09 68 53 05 2E 01 06 05 0C 0B 02 AB 16"},
      {"double execute OFF", kDef, 5, true, Req::Exec, 2, false, 0, 5, 0x0B0C,
       "68 09 09 68 53 05 2E 01 06 05 0C 0B 01 AA 16"},
      {"double execute ON, persistent", kDef, 5, true, Req::Exec, 3, true, 3, 5, 0x0B0C,
       "68 09 09 68 53 05 2E 01 06 05 0C 0B 0E B7 16"},
      {"double select OFF, short pulse", kDef, 5, true, Req::Select, 2, false, 1, 5, 0x0B0C,
       "68 09 09 68 53 05 2E 01 06 05 0C 0B 85 2E 16"},
      // Two-byte link address 0x0102: low byte first.
      {"status, link address 0x0102", kLa2, 0x0102, true, Req::Status, 0, false, 0, 5, 0,
       "10 49 02 01 4C 16"},
      {"class 2, link address 0x0102", kLa2, 0x0102, false, Req::Class2, 0, false, 0, 5, 0,
       "10 7B 02 01 7E 16"},
      {"interrogation, link address 0x0102", kLa2, 0x0102, true, Req::Interrogation, 0, false, 0, 5,
       0, "68 0A 0A 68 53 02 01 64 01 06 02 00 00 14 D7 16"},
      {"single select, link address 0x0102", kLa2, 0x0102, true, Req::Select, 0, true, 0, 5, 0x0B0C,
       "68 0A 0A 68 53 02 01 2D 01 06 05 0C 0B 81 27 16"},
      // Three-byte object addresses.
      {"read, 3-byte object address", kIoa3, 5, true, Req::Read, 0, false, 0, 5, 0x1234,
       "68 09 09 68 53 05 66 01 05 05 34 12 00 0F 16"},
      {"interrogation, 3-byte object address", kIoa3, 5, true, Req::Interrogation, 0, false, 0, 5,
       0, "68 0A 0A 68 53 05 64 01 06 05 00 00 00 14 DC 16"},
      {"single select, 3-byte object address", kIoa3, 5, true, Req::Select, 0, true, 0, 5, 0x0A0B0C,
       "68 0A 0A 68 53 05 2D 01 06 05 0C 0B 0A 81 33 16"},
      // Two-byte common address and cause (originator 0).
      {"interrogation, 2-byte common address and cause", kCaCot2, 5, true, Req::Interrogation, 0,
       false, 0, 5, 0, "68 0B 0B 68 53 05 64 01 06 00 05 00 00 00 14 DC 16"},
      {"read, 2-byte common address and cause", kCaCot2, 5, true, Req::Read, 0, false, 0, 5, 0x1234,
       "68 0A 0A 68 53 05 66 01 05 00 05 00 34 12 0F 16"},
      {"single execute, 2-byte common address and cause", kCaCot2, 5, true, Req::Exec, 1, false, 0,
       0x0203, 0x0B0C, "68 0B 0B 68 53 05 2D 01 06 00 03 02 0C 0B 00 A8 16"},
      // Everything wide at once.
      {"interrogation, all fields wide", kWide, 0x0102, true, Req::Interrogation, 0, false, 0, 5, 0,
       "68 0D 0D 68 53 02 01 64 01 06 00 02 01 00 00 00 14 D8 16"},
      {"double select, all fields wide", kWide, 0x0102, true, Req::Select, 2, true, 1, 0x0203,
       0x0A0B0C, "68 0D 0D 68 53 02 01 2E 01 06 00 03 02 0C 0B 0A 86 37 16"},
  };
  // Each case gets a fresh device and link. Because last_good_crc is true, an FCV frame carries
  // the inverse of fcb_before: true gives 0x5A or 0x5B, false gives 0x7A or 0x7B.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIecDevice d = Station(c.link_address, c.p);
    d.tek_type_tu_t = c.tek_type;
    d.tu_bit_QU = c.qu;
    auto l = std::make_unique<TIEC101>();
    l->fcb = c.fcb_before;
    l->last_good_crc = true;
    std::optional<TIEC_ASDU> t;
    switch (c.req) {
      case Req::Reset:
        l->FormKadr1(0, &d);
        break;
      case Req::Status:
        l->FormKadr1(9, &d);
        break;
      case Req::Class1:
        l->FormKadr1(10, &d);
        break;
      case Req::Class2:
        l->FormKadr1(11, &d);
        break;
      case Req::Interrogation:
        // ASSERT_TRUE inside the switch ends the current test body on failure, so one missing ASDU
        // stops the whole table.
        CreateAsduInterrogation(nullptr, &d, t);
        ASSERT_TRUE(t && l->FormKadr2(*t, &d));
        break;
      case Req::Counters:
        CreateAsduCounterInterrogation(nullptr, &d, t);
        ASSERT_TRUE(t && l->FormKadr2(*t, &d));
        break;
      case Req::Read:
        d.Adddres_obj_102 = c.obj;
        CreateAsduRead(nullptr, &d, t, d.LinkAddress, c.obj);
        ASSERT_TRUE(t && l->FormKadr2(*t, &d));
        break;
      case Req::Select:
        CreateAsduTuSelect(nullptr, &d, t);
        // c.ca and c.obj become the frame's common and object address. For example, 0x0203 is
        // written as "03 02" when the common address has two bytes.
        ASSERT_TRUE(t && l->FormKadrtu(*t, &d, c.ca, c.obj, true, false, c.on));
        break;
      case Req::Exec:
        CreateAsduTuExec(nullptr, &d, t);
        ASSERT_TRUE(t && l->FormKadrtu(*t, &d, c.ca, c.obj, false, true, c.on));
        break;
    }
    EXPECT_EQ(Tx(*l), c.frame);
  }
}

// Every field at its configured size, in sent and received frames alike.
TEST(Ft12Form, EveryProfileWritesAndReadsEachFieldAtItsSize) {
  EnsureCatalogue();
  struct Case {
    Profile p;
    int32_t link_address;
    const char* status;
    const char* read;
    const char* select;
    const char* received;
    int32_t kp;
    Bytes data;
  };
  // The {0,2,2,2} profile has no link address byte, so its status frame is "10 49 49 16", with the
  // checksum equal to the control byte. The {1,1,1,1} profile keeps only the low byte of each
  // object address: 0x1234 becomes 34 and 0x0A0B0C becomes 0C.
  const Case cases[] = {
      {{1, 1, 1, 2},
       5,
       "10 49 05 4E 16",
       "68 08 08 68 53 05 66 01 05 05 34 12 0F 16",
       "68 09 09 68 53 05 2D 01 06 03 0C 0B 81 27 16",
       "68 09 09 68 08 05 01 01 03 03 0C 0B 01 2D 16",
       5,
       {0x0C, 0x0B, 0x01}},
      {{2, 2, 2, 3},
       0x0102,
       "10 49 02 01 4C 16",
       "68 0C 0C 68 53 02 01 66 01 05 00 02 01 34 12 00 0B 16",
       "68 0D 0D 68 53 02 01 2D 01 06 00 03 00 0C 0B 0A 81 2F 16",
       "68 0D 0D 68 08 02 01 01 01 03 00 03 00 0C 0B 0A 01 35 16",
       0x0102,
       {0x0C, 0x0B, 0x0A, 0x01}},
      {{0, 2, 2, 2},
       3,
       "10 49 49 16",
       "68 09 09 68 53 66 01 05 00 03 00 34 12 08 16",
       "68 0A 0A 68 53 2D 01 06 00 03 00 0C 0B 81 22 16",
       "68 0A 0A 68 08 01 01 03 00 03 00 0C 0B 01 28 16",
       0,
       {0x0C, 0x0B, 0x01}},
      {{1, 1, 1, 1},
       7,
       "10 49 07 50 16",
       "68 07 07 68 53 07 66 01 05 07 34 01 16",
       "68 08 08 68 53 07 2D 01 06 03 0C 81 1E 16",
       "68 08 08 68 08 07 01 01 03 03 0C 01 24 16",
       7,
       {0x0C, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "profile LA" << c.p.la << " CA" << c.p.ca << " COT"
                                    << c.p.cot << " IOA" << c.p.ioa);
    TIecDevice d = Station(c.link_address, c.p);
    d.Adddres_obj_102 = 0x1234;
    auto l = std::make_unique<TIEC101>();
    l->FormKadr1(9, &d);
    EXPECT_EQ(Tx(*l), c.status);
    // The read takes its common address from the link address passed to Built. The select below
    // takes its common address from the explicit argument 3.
    l->FormKadr2(Built(102, 5, {}, c.link_address), &d);
    EXPECT_EQ(Tx(*l), c.read);
    ASSERT_TRUE(
        l->FormKadrtu(Built(45, 6, {45}, c.link_address), &d, 3, 0x0A0B0C, true, false, true));
    EXPECT_EQ(Tx(*l), c.select);

    // The station's answer has control 0x08 (secondary, function 8), then link address, type 01,
    // VSQ 01, cause 03, common address 03, object address and value 01.
    l->ReceivePut(Hex(c.received));
    ASSERT_TRUE(l->ReceiveGetKadr(&d));
    TASDUBuf r;
    l->KadrToAsdu(&d, r);
    TIEC_ASDU a;
    ASSERT_TRUE(r.Get(a));
    // KpAddress1 receives the link address from the frame, which is 0 when the profile has none.
    // LinkAddress receives the common address.
    EXPECT_EQ(a.KpAddress1, c.kp);
    EXPECT_EQ(a.LinkAddress, 3);  // common address 03 (00)
    ASSERT_NE(a.ptid, nullptr);
    EXPECT_EQ(a.ptid->Code, 1);
    EXPECT_EQ(a.SeqNumb, 1);
    EXPECT_EQ(a.COT, 3);
    // Data1 starts at the object address bytes and ends with the value, so its length is the
    // object address size plus one.
    EXPECT_EQ(a.lenData, static_cast<int32_t>(c.data.size()));
    EXPECT_EQ(a.Data1, c.data);
  }
}

TEST(Ft12Form, CommandByteFromTypeValueSelectAndMaskedQualifier) {
  EnsureCatalogue();
  struct Case {
    int32_t tek_type;
    bool on, select, exec;
    int32_t qu;
    uint8_t byte;
  };
  // The value bits are: single ON 1, OFF 0; double ON 2, OFF 1. Only the qualifier's low five bits
  // are used: 0x3F gives 0x1F << 2 = 0x7C, and with double ON that makes 0x7E.
  const Case cases[] = {
      {0, true, true, false, 0, 0x81},    {0, false, true, false, 0, 0x80},
      {1, true, false, true, 0, 0x01},    {1, false, false, true, 0, 0x00},
      {2, true, true, false, 0, 0x82},    {2, false, true, false, 0, 0x81},
      {3, true, false, true, 0, 0x02},    {3, false, false, true, 0, 0x01},
      {0, true, true, true, 0, 0x01},      // execute wins
      {0, true, true, false, 1, 0x85},     // qualifier 1: short pulse
      {0, true, true, false, 0x20, 0x81},  // unmasked x4 would turn the select into an execute
      {3, true, false, true, 0x3F, 0x7E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.tek_type << " on " << c.on << " qu " << c.qu);
    TIecDevice d = Station(5);
    d.tek_type_tu_t = c.tek_type;
    d.tu_bit_QU = c.qu;
    auto l = std::make_unique<TIEC101>();
    ASSERT_TRUE(l->FormKadrtu(Built(45, 6, {45}), &d, 3, 0x0B0C, c.select, c.exec, c.on));
    // A default-profile command frame has 15 bytes and its command byte sits at index 12. The
    // checksum at index 13 covers one-based positions 5 to 13, that is, control through command
    // byte.
    ASSERT_EQ(l->TxLenkd, 15);
    EXPECT_EQ(l->TxBuf[12], c.byte);
    EXPECT_EQ(l->TxBuf[13], KadrCheckSum(l->TxBuf, 5, 13));
  }
}

TEST(Ft12Form, CommandFrameAdvancesTheSlotAndTheHandshake) {
  EnsureCatalogue();
  auto l = std::make_unique<TIEC101>();
  TIecDevice d = Station(5);
  // The slot is filled before any frame is formed. error_tu and select_get are preset to true so
  // the test can see which frame changes each.
  l->SetCommand(3, 0x0B0C, 0, true);
  d.error_tu = true;
  d.select_get = true;

  // The select frame moves the slot to its execute stage and marks it as awaiting the select
  // answer. It clears error_tu and leaves select_get as it was.
  ASSERT_TRUE(l->FormKadrtu(Built(45, 6, {45}), &d, 3, 0x0B0C, true, false, true));
  TIEC101::CommandSlot s = l->GetCommand();
  EXPECT_FALSE(s.select_tu);
  EXPECT_TRUE(s.exec_tu);
  EXPECT_TRUE(s.Wait_otvet_select);
  EXPECT_FALSE(d.error_tu);
  EXPECT_TRUE(d.select_get);

  // The execute frame empties both stages but keeps the addresses. It raises error_tu and drops
  // select_get.
  ASSERT_TRUE(l->FormKadrtu(Built(45, 6, {45}), &d, 3, 0x0B0C, false, true, true));
  s = l->GetCommand();
  EXPECT_FALSE(s.select_tu);
  EXPECT_FALSE(s.exec_tu);
  EXPECT_FALSE(s.Wait_otvet_select);
  EXPECT_EQ(s.Asdu_Adr_TU, 3);  // the slot itself is cleared by the poll's timeout
  EXPECT_TRUE(d.error_tu);      // failed until the station confirms
  EXPECT_FALSE(d.select_get);
}

TEST(Ft12Form, NothingIsFormedForAnIncompleteRequest) {
  EnsureCatalogue();
  auto l = std::make_unique<TIEC101>();
  TIecDevice d = Station(5);
  // An earlier class 2 frame gives something to compare against. fl101 is zeroed and the FCB is
  // saved, so any side effect of a rejected request would show.
  l->FormKadr1(11, &d);
  l->fl101 = 0;
  l->last_good_crc = true;
  const std::string before = Tx(*l);
  const bool fcb = l->fcb;

  // Neither select nor execute: no frame whose length counts a missing command byte.
  EXPECT_FALSE(l->FormKadrtu(Built(45, 6, {45}), &d, 3, 0x0B0C, false, false, true));
  // A type the catalogue lacks, and data that no frame can carry.
  EXPECT_FALSE(l->FormKadr2(Built(200, 6, {1}), &d));
  // 250 data bytes would need L = 8 + 250 = 258, which no single length byte can hold.
  EXPECT_FALSE(l->FormKadr2(Built(100, 6, Bytes(250, 0)), &d));
  // A null device is refused rather than dereferenced.
  EXPECT_FALSE(l->FormKadr2(Built(100, 6, {20}), nullptr));

  EXPECT_EQ(Tx(*l), before);
  EXPECT_EQ(l->fl101, 0u);
  EXPECT_EQ(l->fcb, fcb);

  // The longest data that fits: L = 255.
  ASSERT_TRUE(l->FormKadr2(Built(100, 6, Bytes(247, 0)), &d));
  // 247 data bytes plus 8 header bytes (control, address, type, VSQ, cause, common address, two
  // object bytes) give L 255. The frame then has 255 + 6 = 261 bytes: two start bytes, two length
  // bytes, checksum and end byte.
  EXPECT_EQ(l->TxLenkd, 261);
  EXPECT_EQ(l->TxBuf[1], 255);
}

// ---------------------------------------------------------------------------------------------

class Ft12Receive : public ::testing::Test {
 protected:
  // Puts one read and cuts once. The result is true only for a frame with a good checksum whose
  // address matches the device.
  bool Feed(std::string_view hex) {
    l->ReceivePut(Hex(hex));
    return l->ReceiveGetKadr(&d);
  }
  TIecDevice d = Station(5);
  std::unique_ptr<TIEC101> l = std::make_unique<TIEC101>();
};

TEST_F(Ft12Receive, TwoFramesInOneReadAreCutOneByOne) {
  // An acknowledgement and a user data frame arrive in one 20-byte read.
  l->ReceivePut(Hex("10 00 05 05 16 68 09 09 68 08 05 01 01 03 03 0C 0B 01 2D 16"));
  ASSERT_TRUE(l->ReceiveGetKadr(&d));
  EXPECT_EQ(Rx2(*l), "10 00 05 05 16");
  // After the first cut, the 15 bytes of the second frame stay gathered and fl_InKadr is still
  // clear.
  EXPECT_EQ(l->RxLenkd1, 15);
  EXPECT_EQ(l->fl101 & fl_InKadr, 0u);
  ASSERT_TRUE(l->ReceiveGetKadr(&d));
  EXPECT_EQ(Rx2(*l), "68 09 09 68 08 05 01 01 03 03 0C 0B 01 2D 16");
  EXPECT_EQ(l->RxLenkd1, 0);
  // Nothing is gathered any more, so no frame is cut.
  EXPECT_FALSE(l->ReceiveGetKadr(&d));

  // A new read that starts a frame discards what an earlier read left behind.
  l->ReceivePut(Hex("10 00 05 05 16 10 0B 05"));
  // The first frame is cut and "10 0B 05" is left gathered. The next Feed starts a new frame and
  // drops those three bytes.
  ASSERT_TRUE(l->ReceiveGetKadr(&d));
  EXPECT_TRUE(Feed("10 09 05 0E 16"));
  EXPECT_EQ(Rx2(*l), "10 09 05 0E 16");
}

TEST_F(Ft12Receive, NoiseBeforeAStartByteIsSkipped) {
  EXPECT_TRUE(Feed("FF 00 55 16 10 00 05 05 16"));
  EXPECT_EQ(Rx2(*l), "10 00 05 05 16");
  // Noise that itself starts with a start byte.
  EXPECT_TRUE(Feed("10 FF 10 0B 05 10 16"));
  // "10 FF 10 0B 05" fails as a fixed frame because its fifth byte is not 0x16, so the search
  // resumes at the next 0x10.
  EXPECT_EQ(Rx2(*l), "10 0B 05 10 16");
}

TEST_F(Ft12Receive, GarbledFramesAreDroppedAndTheNextFrameIsFound) {
  // Each garbled frame is followed by a good acknowledgement, so the test shows resynchronisation
  // as well as rejection.
  const char* garbled[] = {
      "68 09 08 68 08 05 01 01 03 03 0C 0B 01 2D 16",  // length bytes differ
      "68 09 09 55 08 05 01 01 03 03 0C 0B 01 2D 16",  // fourth byte not 0x68
      "68 09 09 68 08 05 01 01 03 03 0C 0B 01 2D 00",  // no end byte
      "68 04 04 68 08 05 01 01 0E 16",                 // L below the header size
      "68 00 00 68 00 16",                             // L = 0
      "10 00 05 05 00",                                // fixed frame without end byte
  };
  for (const char* g : garbled) {
    SCOPED_TRACE(g);
    EXPECT_TRUE(Feed(std::string(g) + " 10 00 05 05 16"));
    EXPECT_EQ(Rx2(*l), "10 00 05 05 16");
    // Both the garbled bytes and the good frame are consumed, so nothing stays gathered.
    EXPECT_EQ(l->RxLenkd1, 0);
  }
  // Garbage alone leaves nothing behind and no half frame waiting.
  EXPECT_FALSE(Feed("68 03 03 68 01 02 03 04 05"));
  EXPECT_EQ(l->RxLenkd1, 0);
  EXPECT_EQ(l->fl101 & fl_InKadr, 0u);
}

TEST_F(Ft12Receive, LongFrameWaitsForAllItsBytes) {
  // A 250-byte body gives L 0xFA and a frame of 4 + 250 + 2 = 256 bytes.
  Bytes body{0x08, 0x05, 0x01, 0x01, 0x03, 0x05};
  body.resize(250, 0x00);
  const Bytes f = VarFrame(body);
  ASSERT_EQ(f.size(), 256u);
  ASSERT_EQ(f[1], 250);
  // Only the end byte is missing, so the frame is held rather than dropped.
  l->ReceivePut(Bytes(f.begin(), f.begin() + 255));
  EXPECT_FALSE(l->ReceiveGetKadr(&d));
  // All 255 bytes stay gathered and fl_InKadr marks the frame as unfinished.
  EXPECT_EQ(l->RxLenkd1, 255);
  EXPECT_NE(l->fl101 & fl_InKadr, 0u);
  l->ReceivePut(Bytes(f.begin() + 255, f.end()));
  ASSERT_TRUE(l->ReceiveGetKadr(&d));
  EXPECT_EQ(l->RxLenkd2, 256);

  // A frame split over two reads.
  EXPECT_FALSE(Feed("10 0B"));
  EXPECT_TRUE(Feed("05 10 16"));
  EXPECT_EQ(Rx2(*l), "10 0B 05 10 16");
}

TEST_F(Ft12Receive, BadChecksumIsCutButNeverGood) {
  // A checksum of 06 instead of 0x00 + 0x05 = 05.
  EXPECT_FALSE(Feed("10 00 05 06 16"));
  // The bad frame is still cut into RxBuf2 and removed from the gathering, but it is reported
  // false and RxFrameGood stays false.
  EXPECT_EQ(Rx2(*l), "10 00 05 06 16");
  EXPECT_FALSE(l->RxFrameGood());
  EXPECT_EQ(l->RxLenkd1, 0);
  EXPECT_FALSE(Feed("68 09 09 68 08 05 01 01 03 03 0C 0B 01 2E 16"));
  EXPECT_FALSE(l->RxFrameGood());
  EXPECT_TRUE(Feed("10 00 05 05 16"));
  EXPECT_TRUE(l->RxFrameGood());
}

TEST_F(Ft12Receive, AnswerFromAnotherLinkAddressIsNotGood) {
  // Address 6 with a checksum that is valid for it: the frame itself is sound but belongs to
  // another station.
  EXPECT_FALSE(Feed("10 00 06 06 16"));
  EXPECT_FALSE(l->RxFrameGood());
  EXPECT_FALSE(Feed("68 09 09 68 08 06 01 01 03 03 0C 0B 01 2E 16"));
  EXPECT_FALSE(l->RxFrameGood());

  // Two-byte link address profile: 0x0102 arrives as 02 01.
  TIecDevice d2 = Station(0x0102, {2, 1, 1, 2});
  // The checksum 0x00 + 0x02 + 0x02 = 0x04 is valid, but the address 0x0202 differs from 0x0102.
  l->ReceivePut(Hex("10 00 02 02 04 16"));  // 0x0202
  EXPECT_FALSE(l->ReceiveGetKadr(&d2));
  l->ReceivePut(Hex("10 00 02 01 03 16"));
  EXPECT_TRUE(l->ReceiveGetKadr(&d2));
}

TEST_F(Ft12Receive, SingleCharacterIsAFrameOnlyBetweenFrames) {
  // 0xE5 alone is a complete frame with no address or checksum to check.
  EXPECT_TRUE(Feed("E5"));
  EXPECT_EQ(Rx2(*l), "E5");
  EXPECT_TRUE(l->RxFrameGood());

  // A single character followed by a fixed frame yields two separate cuts.
  l->ReceivePut(Hex("E5 10 00 05 05 16"));
  ASSERT_TRUE(l->ReceiveGetKadr(&d));
  EXPECT_EQ(Rx2(*l), "E5");
  ASSERT_TRUE(l->ReceiveGetKadr(&d));
  EXPECT_EQ(Rx2(*l), "10 00 05 05 16");

  // Inside a frame 0xE5 is data.
  const Bytes f = VarFrame({0x08, 0x05, 0x01, 0x01, 0x03, 0x05, 0xE5, 0x00, 0x01});
  l->ReceivePut(f);
  ASSERT_TRUE(l->ReceiveGetKadr(&d));
  EXPECT_EQ(Rx2(*l), ToHex(f));
}

// Reads as they come from the line; after each read every complete frame is cut.
TEST_F(Ft12Receive, CutTable) {
  // The head announces L 255, a frame of 261 bytes, yet 600 filler bytes follow with no 0x16 where
  // the end byte belongs.
  std::string noise_after_long_head = "68 FF FF 68";
  for (int i = 0; i < 600; ++i) noise_after_long_head += " 33";
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> good;  // frames cut with a good checksum, in order
    int32_t left;                   // bytes still gathered at the end
  };
  const Case cases[] = {
      {"frame split over three reads",
       {"68 09", "09 68 08 05 01 01 03", "03 0C 0B 01 2D 16"},
       {"68 09 09 68 08 05 01 01 03 03 0C 0B 01 2D 16"},
       0},
      {"fixed frame byte by byte", {"10", "00", "05", "05", "16"}, {"10 00 05 05 16"}, 0},
      {"two frames in one read",
       {"10 00 05 05 16 10 0B 05 10 16"},
       {"10 00 05 05 16", "10 0B 05 10 16"},
       0},
      {"a frame and the head of the next", {"10 00 05 05 16 68 09 09"}, {"10 00 05 05 16"}, 3},
      {"bad checksum, then a good frame", {"10 00 05 06 16 10 0B 05 10 16"}, {"10 0B 05 10 16"}, 0},
      {"bad checksum of user data", {"68 09 09 68 08 05 01 01 03 03 0C 0B 01 2E 16"}, {}, 0},
      {"noise before the start byte", {"00 FF 16 55 E4 10 0B 05 10 16"}, {"10 0B 05 10 16"}, 0},
      {"noise over several reads", {"33 44", "55 10 00 05", "05 16"}, {"10 00 05 05 16"}, 0},
      {"longest length waits for its bytes", {"68 FF FF 68 08 05"}, {}, 6},
      {"over-long gathering is discarded", {noise_after_long_head}, {}, 0},
      {"length below the header",
       {"68 01 01 68 08 09 16", "10 00 05 05 16"},
       {"10 00 05 05 16"},
       0},
      {"length zero", {"68 00 00 68 16 10 00 05 05 16"}, {"10 00 05 05 16"}, 0},
      {"length bytes that differ",
       {"68 09 08 68 08 05 01 01 03 03 0C 0B 01 2D 16 10 00 05 05 16"},
       {"10 00 05 05 16"},
       0},
      {"single character between frames", {"E5 10 0B 05 10 16"}, {"E5", "10 0B 05 10 16"}, 0},
      // A damaged frame is skipped whole: the 0xE5 among its data is no answer.
      {"bad end byte, 0xE5 among the data",
       {"68 09 09 68 08 05 01 01 03 05 0C 0B E5 13 17"},
       {},
       0},
      {"bad end byte, 0xE5 among the data, then a frame",
       {"68 09 09 68 08 05 01 01 03 05 0C 0B E5 13 17 10 0B 05 10 16"},
       {"10 0B 05 10 16"},
       0},
      {"length bytes that differ, 0xE5 among the data",
       {"68 09 08 68 08 05 01 01 03 05 0C 0B E5 13 16"},
       {},
       0},
      {"damaged start bytes, 0xE5 among the data",
       {"6A 09 09 6A 08 05 01 01 03 05 0C 0B E5 13 16"},
       {},
       0},
      {"damaged frame over two reads, 0xE5 in the second",
       {"68 09 09 68 08 05 01", "01 03 05 0C 0B E5 13 17"},
       {},
       0},
      {"answer from another station", {"10 00 06 06 16"}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto link = std::make_unique<TIEC101>();
    std::vector<std::string> good;
    for (const std::string& read : c.reads) {
      link->ReceivePut(Hex(read));
      // At most 20 cuts are made per read. The loop stops once nothing is gathered or a call
      // neither succeeds nor consumes bytes, so a stalled cut cannot loop forever.
      for (int guard = 0; guard < 20; ++guard) {
        const int32_t before = link->RxLenkd1;
        const bool ok = link->ReceiveGetKadr(&d);
        if (ok) good.push_back(Rx2(*link));
        if (link->RxLenkd1 == 0 || (!ok && link->RxLenkd1 == before)) break;
      }
      // After every read the gathered length must stay within 0..PROT_BUF_SIZE.
      ASSERT_GE(link->RxLenkd1, 0);
      ASSERT_LE(link->RxLenkd1, PROT_BUF_SIZE);
    }
    EXPECT_EQ(good, c.good);
    EXPECT_EQ(link->RxLenkd1, c.left);
  }
}

TEST_F(Ft12Receive, OverlongGatheringIsDiscardedWithoutOverrun) {
  // L 0xFA calls for 256 bytes, and byte 256 is 0x33 rather than an end byte.
  Bytes noise(600, 0x33);
  noise[0] = 0x68;
  noise[1] = 0xFA;
  noise[2] = 0xFA;
  noise[3] = 0x68;
  l->ReceivePut(noise);
  EXPECT_FALSE(l->ReceiveGetKadr(&d));
  // Both the gathering and the cut frame are emptied, so no stale frame can look good.
  EXPECT_EQ(l->RxLenkd1, 0);
  EXPECT_EQ(l->RxLenkd2, 0);
  EXPECT_FALSE(l->RxFrameGood());

  // The flood is 1000 bytes longer than the buffer; ReceivePut keeps at most PROT_BUF_SIZE bytes.
  Bytes flood(PROT_BUF_SIZE + 1000, 0x10);
  l->ReceivePut(flood);
  EXPECT_EQ(l->RxLenkd1, PROT_BUF_SIZE);
  ProtBuf buf{};
  buf[0] = 0x10;
  // buf holds PROT_BUF_SIZE bytes but the claimed length is 5 more, and the extra count must not
  // be read.
  l->ReceivePut(buf, PROT_BUF_SIZE + 5);  // a length beyond the buffer reads nothing past it
  EXPECT_FALSE(l->ReceiveGetKadr(&d));
  // Runs of 0x10 and zeros make no valid frame, and the whole gathering is discarded.
  EXPECT_EQ(l->RxLenkd1, 0);
  // After the overflow the link still accepts a normal frame.
  EXPECT_TRUE(Feed("10 00 05 05 16"));
}

TEST(Ft12Decode, SingleCharacterAnswerCodeFollowsTheRequest) {
  auto l = std::make_unique<TIEC101>();
  TIecDevice d = Station(5);
  l->ReceivePut(Hex("E5"));
  ASSERT_TRUE(l->ReceiveGetKadr(&d));
  const struct {
    int32_t fc, answer;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {9, 0}, {10, 9}, {11, 9}};
  for (const auto& c : cases) {
    // fcwind is set directly to stand for which request is outstanding when the 0xE5 is decoded.
    l->fcwind = l->FindFrameIndex(c.fc);
    // Both outputs are preset to values DecodeControl must overwrite.
    int32_t answer = -5;
    bool acd = true;
    l->DecodeControl(answer, acd);
    EXPECT_EQ(answer, c.answer) << "fc " << c.fc;
    EXPECT_FALSE(acd);
    EXPECT_EQ(l->IsExpectedAnswer(c.fc, answer), c.fc != 9) << "fc " << c.fc;
  }

  // Control 0x29 is the ACD bit 0x20 plus function 9; its checksum is 0x29 + 0x05 = 0x2E.
  l->ReceivePut(Hex("10 29 05 2E 16"));
  ASSERT_TRUE(l->ReceiveGetKadr(&d));
  int32_t answer = -1;
  bool acd = false;
  l->DecodeControl(answer, acd);
  EXPECT_EQ(answer, 9);
  EXPECT_TRUE(acd);
}

TEST(Ft12Decode, OnlyGoodUserDataBecomesAnAsdu) {
  EnsureCatalogue();
  auto l = std::make_unique<TIEC101>();
  TIecDevice d = Station(5);
  TASDUBuf r;
  // An 0xE5, a fixed function-8 frame and user data with checksum 2E instead of 2D: none of these
  // may yield an ASDU.
  for (const char* f : {"E5", "10 08 05 0D 16", "68 09 09 68 08 05 01 01 03 03 0C 0B 01 2E 16"}) {
    l->ReceivePut(Hex(f));
    l->ReceiveGetKadr(&d);
    l->KadrToAsdu(&d, r);
    EXPECT_FALSE(r.Buf.has_value()) << f;
  }
  // A user-data frame carrying no information object.
  l->ReceivePut(Hex("68 06 06 68 08 05 64 01 0A 05 81 16"));
  ASSERT_TRUE(l->ReceiveGetKadr(&d));
  l->KadrToAsdu(&d, r);
  TIEC_ASDU a;
  ASSERT_TRUE(r.Get(a));
  EXPECT_EQ(a.lenData, 0);
  EXPECT_TRUE(a.Data1.empty());
  EXPECT_EQ(a.COT, 10);
}

// ---------------------------------------------------------------------------------------------
// The link state machine against a scripted controlled station.

class Ft12Work : public ::testing::Test {
 protected:
  // Start reads the device settings such as ConfTimeout and PollPeriod. fl_Active is set
  // afterwards because Work forms nothing without it.
  void SetUp() override {
    EnsureCatalogue();
    link->Start(&dev);
    link->fl101 |= fl_Active;
  }

  // One exchange as the polling thread drives it: the formed frame goes out, the answer (maybe
  // none) comes back, one link step runs. Returns the frame that went out.
  std::string Exchange(std::string_view answer) {
    // The formed frame is captured before the step replaces it.
    const std::string sent = Tx(*link);
    // ClearWaitSend counts as the frame going out; it stamps SendTime when an answer is awaited.
    link->ClearWaitSend();
    // Each exchange takes 50 ms of steady time, well inside the 1000 ms confirmation timeout.
    clock.advance_ms(50);
    link->ReceivePut(Hex(answer));
    const bool good = link->ReceiveGetKadr(&dev);
    // SetReseiveKadr is called only after a good cut, as the polling thread would do.
    // CorruptFrameNeverChangesTheLinkState shows that calling it after a bad frame changes
    // nothing.
    if (good) link->SetReseiveKadr();
    link->last_good_crc = good;
    Step();
    return sent;
  }
  // Work takes the device, the buffer that received ASDUs land in, the queue of ASDUs to send and
  // the first-poll flag.
  void Step() { link->Work(&dev, r_buf, t_buf, dev.First_opros); }

  // Reset and status answered: the class 2 poll (FCB 1) is formed.
  void BringUp() {
    // The first step forms the reset. The two exchanges answer it and the status request that
    // follows.
    Step();
    EXPECT_EQ(Exchange("10 00 05 05 16"), "10 40 05 45 16");
    EXPECT_EQ(Exchange("10 0B 05 10 16"), "10 49 05 4E 16");
    ASSERT_NE(dev.flASDU2 & fl_DeviceReady, 0u);
    ASSERT_EQ(Tx(*link), "10 7B 05 80 16");
  }

  uint32_t Flags(uint32_t mask) const { return link->fl101 & mask; }

  // The clock is declared before scoped, so it exists when ScopedClock installs it. Both live as
  // long as the fixture, so every time read by the link comes from it.
  orv::ManualClock clock{45000.5};
  orv::ScopedClock scoped{clock};
  TIecDevice dev = Station(5);
  std::unique_ptr<TIEC101> link = std::make_unique<TIEC101>();
  TASDUBuf r_buf, t_buf;
};

TEST_F(Ft12Work, LinkComesUpAndPollsWithAlternatingFcb) {
  // With fl_Active cleared, a step forms nothing.
  link->fl101 &= ~fl_Active;
  Step();
  EXPECT_EQ(link->TxLenkd, 0);  // not active: nothing happens
  link->fl101 |= fl_Active;

  Step();
  EXPECT_EQ(Tx(*link), "10 40 05 45 16");
  EXPECT_EQ(Exchange("10 00 05 05 16"), "10 40 05 45 16");
  // The acknowledgement sets ResetDone; the status request is formed next and is not yet done.
  EXPECT_NE(Flags(fl_ResetDone), 0u);
  EXPECT_EQ(Flags(fl_LinkStatusDone), 0u);
  EXPECT_EQ(Tx(*link), "10 49 05 4E 16");

  Exchange("10 0B 05 10 16");
  EXPECT_NE(Flags(fl_LinkStatusDone), 0u);
  EXPECT_NE(dev.flASDU2 & fl_DeviceReady, 0u);
  // The step that handles the status answer also marks the device ready and forms the first class
  // 2 poll, which carries FCB 1.
  EXPECT_EQ(Tx(*link), "10 7B 05 80 16");  // ready in the same step

  EXPECT_EQ(Exchange("68 09 09 68 08 05 01 01 03 03 0C 0B 01 2D 16"), "10 7B 05 80 16");
  TIEC_ASDU a;
  // The user data answer is decoded into r_buf during that same step.
  ASSERT_TRUE(r_buf.Get(a));
  ASSERT_NE(a.ptid, nullptr);
  EXPECT_EQ(a.ptid->Code, 1);
  EXPECT_EQ(a.KpAddress1, 5);
  EXPECT_EQ(a.LinkAddress, 3);
  EXPECT_EQ(a.COT, 3);
  EXPECT_EQ(a.Data1, Hex("0C 0B 01"));
  // After a good answer the FCB toggles to 0: 0x5B.
  EXPECT_EQ(Tx(*link), "10 5B 05 60 16");

  // A function 9 answer means no data, so no ASDU is produced.
  Exchange("10 09 05 0E 16");  // no data
  EXPECT_EQ(Tx(*link), "10 7B 05 80 16");
  EXPECT_FALSE(r_buf.Buf.has_value());

  Exchange("10 29 05 2E 16");  // no data, class 1 waiting
  EXPECT_TRUE(link->acd);
  // The ACD bit switches the next poll to class 1 (function 10), and the FCB toggles to 0.
  EXPECT_EQ(Tx(*link), "10 5A 05 5F 16");  // class 1 poll

  Exchange("68 09 09 68 08 05 01 01 03 03 0C 0B 01 2D 16");
  // User data without ACD clears acd, and polling returns to class 2 with FCB 1.
  EXPECT_FALSE(link->acd);
  EXPECT_TRUE(r_buf.Get(a));
  EXPECT_EQ(Tx(*link), "10 7B 05 80 16");
}

// The FCB over a scripted exchange: cleared by reset and status, 1 on the first frame with
// FCV, toggled after every good answer, repeated unchanged when the answer is lost or corrupt.
TEST_F(Ft12Work, FcbSequenceAgainstAScriptedStation) {
  struct Exch {
    const char* what;
    const char* answer;
    int64_t then_wait_ms;  // time passing before one more link step
    const char* next;      // the frame formed for the next exchange
    bool repeat;           // the frame goes out again rather than a new one
  };
  const Exch script[] = {
      {"0xE5 acknowledges the reset", "E5", 0, "10 49 05 4E 16", false},
      {"status answered: ready, FCB 1", "10 0B 05 10 16", 0, "10 7B 05 80 16", false},
      {"no data: toggled", "10 09 05 0E 16", 0, "10 5B 05 60 16", false},
      {"answer lost: same FCB again", "", 1000, "10 5B 05 60 16", true},
      {"answer to the repeat: toggled", "10 09 05 0E 16", 0, "10 7B 05 80 16", false},
      {"ACD: class 1 poll", "10 29 05 2E 16", 0, "10 5A 05 5F 16", false},
      {"corrupt answer: same FCB again", "10 09 05 0F 16", 1000, "10 5A 05 5F 16", true},
      {"garbled user data holding 0xE5: same FCB again, the data are repeated",
       "68 09 09 68 28 05 01 01 03 05 0C 0B E5 33 17", 1000, "10 5A 05 5F 16", true},
      {"user data with ACD: class 1 again", "68 09 09 68 28 05 01 01 03 05 0C 0B 01 4F 16", 0,
       "10 7A 05 7F 16", false},
      {"0xE5 to a class poll: no data, no ACD", "E5", 0, "10 5B 05 60 16", false},
  };
  // The first step forms the reset that the script's first answer acknowledges.
  Step();
  ASSERT_EQ(Tx(*link), "10 40 05 45 16");
  for (const Exch& e : script) {
    SCOPED_TRACE(e.what);
    Exchange(e.answer);
    // The extra step after waiting lets the timeout fire: 50 + 1000 = 1050 ms since the send, more
    // than the 1000 ms allowed.
    if (e.then_wait_ms > 0) {
      EXPECT_EQ(Flags(fl_WaitSend), 0u);  // not before the timeout
      clock.advance_ms(e.then_wait_ms);
      Step();
    }
    EXPECT_EQ(Tx(*link), e.next);
    EXPECT_EQ(Flags(fl_WaitSend), fl_WaitSend);  // to be sent
    // A resend shows as a non-zero nsendrepeat; a newly formed frame resets it to 0.
    EXPECT_EQ(link->nsendrepeat > 0, e.repeat);
  }
  EXPECT_NE(dev.flASDU2 & fl_DeviceReady, 0u);
}

TEST_F(Ft12Work, MissingAnswerIsReportedOncePerTimedOutStep) {
  BringUp();
  // Capturing starts after BringUp, so messages from the bring-up are not counted.
  DebugCapture capture;
  Exchange("");
  // Only 50 ms have passed since the send.
  Step();  // within the timeout
  EXPECT_EQ(capture.Count(1, kNoConfirmation), 0);
  clock.advance_ms(1000);
  // 1050 ms have passed: the missing answer is reported once, at level 1.
  Step();
  EXPECT_EQ(capture.Count(1, kNoConfirmation), 1);
  // The resend is formed but not yet sent, so this step must not report again.
  Step();  // the repeat has not gone out yet
  EXPECT_EQ(capture.Count(1, kNoConfirmation), 1);
  // The resend goes out and is lost as well; its own timeout produces the second report.
  Exchange("");
  clock.advance_ms(1000);
  Step();
  EXPECT_EQ(capture.Count(1, kNoConfirmation), 2);
  // A valid answer ends the waiting, and no further report follows.
  Exchange("10 09 05 0E 16");
  Step();
  EXPECT_EQ(capture.Count(1, kNoConfirmation), 2);
}

TEST_F(Ft12Work, StationAnsweringWithSingleCharacters) {
  Step();
  Exchange("E5");  // ACK of the reset
  EXPECT_NE(Flags(fl_ResetDone), 0u);
  EXPECT_EQ(Tx(*link), "10 49 05 4E 16");

  // 0xE5 is not a valid answer to a status request, so the status request is formed again.
  Exchange("E5");  // no valid answer to a status request
  EXPECT_EQ(Flags(fl_LinkStatusDone), 0u);
  EXPECT_EQ(Tx(*link), "10 49 05 4E 16");  // asked again

  Exchange("10 0B 05 10 16");
  EXPECT_EQ(Tx(*link), "10 7B 05 80 16");

  Exchange("E5");  // class 2: no data
  EXPECT_FALSE(link->acd);
  EXPECT_FALSE(r_buf.Buf.has_value());
  // The next class 2 poll is formed and already marked as awaiting its answer.
  EXPECT_EQ(Flags(fl_WaitConfirm), fl_WaitConfirm);  // the next poll awaits its answer
  EXPECT_EQ(Tx(*link), "10 5B 05 60 16");

  Exchange("10 29 05 2E 16");
  // The ACD answer turns the next poll into class 1 with FCB 1.
  EXPECT_EQ(Tx(*link), "10 7A 05 7F 16");
  Exchange("E5");  // class 1: no data either
  EXPECT_EQ(Tx(*link), "10 5B 05 60 16");
}

TEST_F(Ft12Work, CorruptFrameNeverChangesTheLinkState) {
  Step();
  Exchange("10 00 05 05 16");
  ASSERT_EQ(Tx(*link), "10 49 05 4E 16");

  // Checksum 11 instead of 0x0B + 0x05 = 0x10.
  Exchange("10 0B 05 11 16");  // bad checksum
  link->SetReseiveKadr();      // even a careless caller cannot make it count
  Step();
  EXPECT_EQ(Flags(fl_LinkStatusDone), 0u);
  EXPECT_EQ(dev.flASDU2 & fl_DeviceReady, 0u);
  // The corrupt answer leaves WaitConfirm up. No resend is formed yet because the timeout has not
  // passed.
  EXPECT_EQ(Flags(fl_WaitConfirm | fl_WaitSend), fl_WaitConfirm);

  Exchange("10 0B 05 10 16");
  EXPECT_NE(dev.flASDU2 & fl_DeviceReady, 0u);
  // The first frame has a wrong end byte and the second a wrong checksum. Neither may set ACD or
  // yield an ASDU.
  Exchange("68 09 09 68 28 05 01 01 03 03 0C 0B 01 4D 15");  // ACD set, end byte wrong
  Exchange("68 09 09 68 28 05 01 01 03 03 0C 0B 01 4E 16");  // ACD set, checksum wrong
  EXPECT_FALSE(link->acd);
  EXPECT_FALSE(r_buf.Buf.has_value());
}

TEST_F(Ft12Work, AnswerFromAnotherStationIsNoAnswer) {
  Step();
  // A well-formed acknowledgement from address 6 does not complete the reset.
  Exchange("10 00 06 06 16");
  EXPECT_EQ(Flags(fl_ResetDone), 0u);
  EXPECT_EQ(Flags(fl_WaitConfirm), fl_WaitConfirm);
  Exchange("10 00 05 05 16");
  EXPECT_NE(Flags(fl_ResetDone), 0u);
  Exchange("10 0B 05 10 16");

  // The checksum 0x4E is valid for station 6, so only the address mismatch rejects the frame.
  Exchange("68 09 09 68 28 06 01 01 03 03 0C 0B 01 4E 16");  // station 6, ACD set
  EXPECT_FALSE(r_buf.Buf.has_value());
  EXPECT_FALSE(link->acd);
  EXPECT_EQ(Flags(fl_WaitConfirm), fl_WaitConfirm);
}

TEST_F(Ft12Work, EachGoodFrameIsHandledOnceAndRepeatsWaitForTheTimeout) {
  BringUp();
  Exchange("68 09 09 68 08 05 01 01 03 03 0C 0B 01 2D 16");
  TIEC_ASDU a;
  ASSERT_TRUE(r_buf.Get(a));
  // After a good user data answer the next class 2 poll carries FCB 0.
  const std::string poll = Tx(*link);
  ASSERT_EQ(poll, "10 5B 05 60 16");

  // No answer: the old frame is not taken for one.
  EXPECT_EQ(Exchange(""), poll);
  EXPECT_FALSE(r_buf.Buf.has_value());
  EXPECT_EQ(Flags(fl_WaitConfirm | fl_WaitSend), fl_WaitConfirm);
  EXPECT_EQ(link->nsendrepeat, 0);  // 50 ms after the send
  link->SetReseiveKadr();           // marking again does not bring the old frame back
  Step();
  EXPECT_FALSE(r_buf.Buf.has_value());
  EXPECT_EQ(Flags(fl_WaitConfirm | fl_WaitSend), fl_WaitConfirm);

  // 50 + 949 = 999 ms since the send: still within the timeout.
  clock.advance_ms(949);  // 999 ms after the send
  Step();
  EXPECT_EQ(Flags(fl_WaitSend), 0u);
  EXPECT_EQ(link->nsendrepeat, 0);
  // 1001 ms: the same poll is resent and nsendrepeat becomes 1.
  clock.advance_ms(2);
  Step();
  EXPECT_EQ(Flags(fl_WaitSend), fl_WaitSend);
  EXPECT_EQ(link->nsendrepeat, 1);
  EXPECT_EQ(Tx(*link), poll);  // the same frame, the same FCB

  Exchange("");
  clock.advance_ms(1000);
  Step();
  EXPECT_EQ(link->nsendrepeat, 2);
  Exchange("");
  clock.advance_ms(1000);
  Step();
  // nsendrepeat 3 exceeds Retries 2, so the link restarts instead of resending.
  EXPECT_EQ(link->nsendrepeat, 3);  // above Retries: restart, no more resend requests
  EXPECT_EQ(Flags(fl_WaitSend), 0u);

  // A late answer still ends the wait, and the next poll toggles the FCB.
  Exchange("10 09 05 0E 16");
  EXPECT_EQ(Tx(*link), "10 7B 05 80 16");
  EXPECT_EQ(link->nsendrepeat, 0);
}

TEST_F(Ft12Work, TimeoutBelongsToEachStation) {
  auto other = std::make_unique<TIEC101>();
  TIecDevice slow = Station(6);
  slow.LinkTimeOut = 5000;
  other->Start(&slow);
  // Each link takes its own ConfTimeout from its own device's LinkTimeOut.
  EXPECT_EQ(link->ConfTimeout, 1000);
  EXPECT_EQ(other->ConfTimeout, 5000);
  EXPECT_EQ(link->PollPeriod, 500);

  // SendTime is the moment the frame went out, and only when an answer is awaited.
  clock.advance_ms(7);
  // Function 4 awaits no answer, so sending it leaves SendTime at 0.
  link->FormKadr1(4, &dev);
  link->ClearWaitSend();
  EXPECT_EQ(link->SendTime, 0);
  // Function 11 awaits an answer, so SendTime takes the steady time of the send, 7 ms here.
  link->FormKadr1(11, &dev);
  link->ClearWaitSend();
  EXPECT_EQ(link->SendTime, clock.steady_ms());
  EXPECT_FALSE(link->isWaitSend());
}

// NTP stepping the wall clock of a board that booted with a wrong time neither stretches nor
// cuts the wait for a confirmation.
class Ft12WallStep : public Ft12Work, public ::testing::WithParamInterface<double> {};

TEST_P(Ft12WallStep, ConfirmationTimeoutKeepsItsLength) {
  BringUp();
  const std::string poll = Tx(*link);
  Exchange("");  // sent, no answer: 50 ms into the 1000 ms timeout
  // The parameter is added in days to the wall clock only. The steady time that drives the timeout
  // does not move.
  clock.set(clock.now() + GetParam());
  Step();
  EXPECT_EQ(Flags(fl_WaitConfirm | fl_WaitSend), fl_WaitConfirm);
  // 50 + 949 = 999 ms of steady time: no resend yet, whatever the wall clock did.
  clock.advance_ms(949);
  Step();
  EXPECT_EQ(Flags(fl_WaitSend), 0u);
  EXPECT_EQ(link->nsendrepeat, 0);
  clock.advance_ms(2);
  Step();
  EXPECT_EQ(Flags(fl_WaitSend), fl_WaitSend);
  EXPECT_EQ(link->nsendrepeat, 1);
  EXPECT_EQ(Tx(*link), poll);
}

// Days: an hour and ten minutes either way, and a boot a year off.
INSTANTIATE_TEST_SUITE_P(Steps, Ft12WallStep,
                         ::testing::Values(-1.0 / 24, -10.0 / 1440, 10.0 / 1440, 1.0 / 24, -400.0,
                                           400.0));

TEST_F(Ft12Work, QueuedAsduReplacesTheClass2PollButWaitsForClass1) {
  BringUp();
  // A queued interrogation waits in t_buf for a poll it can replace.
  t_buf.Put(Built(100, 6, {20}));
  Exchange("10 29 05 2E 16");  // ACD: class 1 first
  EXPECT_EQ(Tx(*link), "10 5A 05 5F 16");
  // The ACD answer makes class 1 go first, so the queued ASDU stays in t_buf.
  EXPECT_TRUE(t_buf.Buf.has_value());

  Exchange("10 09 05 0E 16");
  // Once class 1 is answered without ACD, the ASDU replaces the class 2 poll. It is sent as user
  // data with FCB 1 (0x73) and leaves the queue.
  EXPECT_EQ(Tx(*link), "68 09 09 68 73 05 64 01 06 05 00 00 14 FC 16");
  EXPECT_FALSE(t_buf.Buf.has_value());
  EXPECT_EQ(link->fcwind, 4);

  Exchange("10 00 05 05 16");  // confirmed
  // After the confirmation, polling resumes with class 2 and FCB 0.
  EXPECT_EQ(Tx(*link), "10 5B 05 60 16");
}

TEST_F(Ft12Work, FirstPollTakesAQueuedAsduBeforeTheLinkIsUp) {
  // With First_opros set, the queued ASDU goes out before any reset, with FCB 0 (0x53), and the
  // flag is cleared.
  dev.First_opros = true;
  t_buf.Put(Built(100, 6, {20}));
  Step();
  EXPECT_EQ(Tx(*link), "68 09 09 68 53 05 64 01 06 05 00 00 14 DC 16");
  EXPECT_FALSE(dev.First_opros);
  Exchange("E5");
  EXPECT_EQ(Flags(fl_ResetDone), 0u);  // an ACK of user data is no reset
  EXPECT_EQ(Tx(*link), "10 40 05 45 16");

  // A second queued ASDU is not taken while the link is still coming up; the status request is
  // formed instead.
  t_buf.Put(Built(100, 6, {20}));
  Exchange("E5");
  EXPECT_EQ(Tx(*link), "10 49 05 4E 16");  // only the first one
  EXPECT_TRUE(t_buf.Buf.has_value());
}

TEST_F(Ft12Work, CommandSelectThenExecute) {
  BringUp();
  // Qualifier 1 turns the select byte into 0x85.
  dev.tu_bit_QU = 1;
  // A type 0 command starts at its select stage, and its common address 3 and object 0x0B0C go
  // into the frame.
  link->SetCommand(3, 0x0B0C, 0, true);
  t_buf.Put(Built(45, 6, {45}));
  Exchange("10 09 05 0E 16");
  // Checksum: 0x53 + 05 + 0x2D + 01 + 06 + 03 + 0x0C + 0x0B + 0x85 = 0x12B, kept as 0x2B.
  EXPECT_EQ(Tx(*link), "68 09 09 68 53 05 2D 01 06 03 0C 0B 85 2B 16");
  TIEC101::CommandSlot s = link->GetCommand();
  EXPECT_FALSE(s.select_tu);
  EXPECT_TRUE(s.exec_tu);
  EXPECT_TRUE(s.Wait_otvet_select);

  dev.tu_bit_QU = 0;
  t_buf.Put(Built(45, 6, {45}));
  Exchange("10 00 05 05 16");
  // The acknowledged select is followed by the execute with FCB 1 and command byte 01, because the
  // qualifier was set back to 0.
  EXPECT_EQ(Tx(*link), "68 09 09 68 73 05 2D 01 06 03 0C 0B 01 C7 16");
  s = link->GetCommand();
  EXPECT_FALSE(s.select_tu);
  EXPECT_FALSE(s.exec_tu);
  // error_tu stays raised until the station confirms the execute.
  EXPECT_TRUE(dev.error_tu);

  // An execute ASDU with nothing left in the slot: the station is polled instead.
  t_buf.Put(Built(45, 6, {45}));
  Exchange("10 00 05 05 16");
  // The slot has neither stage left, so the command ASDU is not sent and a class 2 poll with FCB 0
  // is formed instead.
  EXPECT_EQ(Tx(*link), "10 5B 05 60 16");
}

// ---------------------------------------------------------------------------------------------

TEST(Ft12Command, SlotFilledByTypeAndStampedOnBothClocks) {
  orv::ManualClock clock{45000.25};
  orv::ScopedClock scoped{clock};
  // A fresh ManualClock's steady time reads 1234 ms after this advance.
  clock.advance_ms(1234);
  auto l = std::make_unique<TIEC101>();
  // A new link starts with an empty slot, shown by common address 0.
  EXPECT_EQ(l->GetCommand().Asdu_Adr_TU, 0);
  const struct {
    int32_t type;
    bool select, exec;
  } cases[] = {{0, true, false}, {1, false, true}, {2, true, false}, {3, false, true}};
  uint64_t generation = 0;
  for (const auto& c : cases) {
    // Clearing first means each SetCommand finds the slot free and fills it at once.
    l->ClearCommand();  // a free slot takes the command at once
    // The fourth argument is stored as tuCommand.
    EXPECT_EQ(l->SetCommand(7, 1001, c.type, c.type != 2), TIEC101::CommandEntry::Slot);
    const TIEC101::CommandSlot s = l->GetCommand();
    EXPECT_EQ(s.Asdu_Adr_TU, 7);
    EXPECT_EQ(s.Obj_addr_TU, 1001);
    EXPECT_EQ(s.Type_TU_45_46, c.type);
    // Types 0 and 2 start at the select stage; types 1 and 3 go straight to execute.
    EXPECT_EQ(s.select_tu, c.select) << c.type;
    EXPECT_EQ(s.exec_tu, c.exec) << c.type;
    EXPECT_EQ(s.tuCommand, c.type != 2);
    EXPECT_FALSE(s.Wait_otvet_select);
    // The slot is stamped with both the wall time and the steady time.
    EXPECT_EQ(s.dt_TU, clock.now());
    EXPECT_EQ(s.dt_TU_steady_ms, 1234);
    // Each fill raises Generation, so a later fill can be told apart from an earlier one.
    EXPECT_GT(s.Generation, generation);
    generation = s.Generation;
  }
  // A command written after the one the poll looked at is not cleared with it.
  EXPECT_FALSE(l->ClearCommand(generation - 1));
  EXPECT_EQ(l->GetCommand().Asdu_Adr_TU, 7);
  EXPECT_TRUE(l->ClearCommand(generation));
  EXPECT_EQ(l->GetCommand().Asdu_Adr_TU, 0);
  l->SetCommand(7, 1001, 0, true);
  generation = l->GetCommand().Generation;
  // Clearing without a generation empties the slot but keeps its Generation.
  l->ClearCommand();
  const TIEC101::CommandSlot s = l->GetCommand();
  EXPECT_EQ(s.Asdu_Adr_TU, 0);
  EXPECT_EQ(s.Obj_addr_TU, 0);
  EXPECT_FALSE(s.select_tu || s.exec_tu || s.Wait_otvet_select || s.Wait_otvet_exec);
  EXPECT_EQ(s.Generation, generation);
}

// Commands behind a busy slot wait in order; the queue is bounded, and a command that has
// waited longer than the timeout never takes the slot.
TEST(Ft12Command, QueueKeepsTheOrderRefusesOverflowAndDropsStaleCommands) {
  orv::ManualClock clock{45000.25};
  orv::ScopedClock scoped{clock};
  auto l = std::make_unique<TIEC101>();
  // The first command fills the free slot.
  ASSERT_EQ(l->SetCommand(1, 100, 0, true), TIEC101::CommandEntry::Slot);
  // Each queued command n has type n % 4, so even n starts at select and odd n at execute.
  for (int32_t n = 1; n <= static_cast<int32_t>(TIEC101::kMaxQueuedCommands); ++n) {
    ASSERT_EQ(l->SetCommand(1, 100 + n, n % 4, (n & 1) != 0), TIEC101::CommandEntry::Queued) << n;
  }
  // A full queue refuses the command; both the queue and the running command stay as they were.
  EXPECT_EQ(l->SetCommand(1, 999, 1, true), TIEC101::CommandEntry::Refused);
  EXPECT_EQ(l->QueuedCommands(), TIEC101::kMaxQueuedCommands);
  EXPECT_EQ(l->GetCommand().Obj_addr_TU, 100);  // the running command is left alone

  // Each end of a command lets the next one in, with its own select/execute flags.
  std::vector<TIEC101::PendingCommand> stale;
  // FinishCommand and ClearCommand alike admit the next queued command with a fresh generation and
  // its own stage flags.
  for (int32_t n = 1; n <= 8; ++n) {
    const TIEC101::CommandSlot before = l->GetCommand();
    if (n % 2 == 0) {
      l->FinishCommand(before.Generation, &stale);
    } else {
      EXPECT_TRUE(l->ClearCommand(before.Generation, &stale));
    }
    const TIEC101::CommandSlot s = l->GetCommand();
    EXPECT_EQ(s.Obj_addr_TU, 100 + n);
    EXPECT_EQ(s.Type_TU_45_46, n % 4);
    EXPECT_EQ(s.tuCommand, (n & 1) != 0);
    EXPECT_EQ(s.select_tu, n % 2 == 0) << n;
    EXPECT_EQ(s.exec_tu, n % 2 == 1) << n;
    EXPECT_FALSE(s.done || s.Wait_otvet_select || s.Wait_otvet_exec);
    EXPECT_GT(s.Generation, before.Generation);
  }
  // No time passed, so no queued command went stale.
  EXPECT_TRUE(stale.empty());

  // Commands 9..16 grow too old while 8 runs; 16 was written later and survives.
  clock.advance_ms(TIEC101::kCommandTimeoutMs + 1);
  // Command 200 is queued after the time step, so it is not stale.
  EXPECT_EQ(l->SetCommand(1, 200, 1, true), TIEC101::CommandEntry::Queued);
  EXPECT_TRUE(l->ClearCommand(l->GetCommand().Generation, &stale));
  ASSERT_EQ(stale.size(), 8u);
  // Stale commands are handed back in queue order: objects 109 to 116.
  for (size_t i = 0; i < stale.size(); ++i) EXPECT_EQ(stale[i].obj, 109 + static_cast<int>(i));
  EXPECT_EQ(l->GetCommand().Obj_addr_TU, 200);
  EXPECT_EQ(l->QueuedCommands(), 0u);

  // A finished command with nothing behind it stays in the slot until a new one replaces it.
  l->FinishCommand(l->GetCommand().Generation);
  EXPECT_TRUE(l->GetCommand().done);
  EXPECT_EQ(l->GetCommand().Obj_addr_TU, 200);
  // A done slot counts as free, so the next command takes it at once.
  EXPECT_EQ(l->SetCommand(1, 201, 0, true), TIEC101::CommandEntry::Slot);
  EXPECT_EQ(l->GetCommand().Obj_addr_TU, 201);
  EXPECT_FALSE(l->GetCommand().done);
}

// The write path fills the slot while the polling thread forms command frames from it.
TEST(Ft12Command, WriterThreadAndPollingThreadShareTheSlot) {
  EnsureCatalogue();
  auto l = std::make_unique<TIEC101>();
  TIecDevice d = Station(5);
  std::atomic<bool> stop{false};
  // The writer fills or queues commands without pause while the loop below forms frames from the
  // slot.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) l->SetCommand(3, 100 + (i % 50), i % 4, (i & 1) != 0);
  });
  TASDUBuf r, t;
  // The flags make the link look up, so each Work call forms a frame.
  l->fl101 = fl_Active | fl_ResetDone | fl_LinkStatusDone;
  for (int i = 0; i < 2000; ++i) {
    // Wait flags are cleared each round, so every Work call forms a new frame.
    l->fl101 &= ~(fl_WaitSend | fl_WaitConfirm);
    t.Put(Built(45, 6, {45}));
    l->Work(&d, r, t, false);
    const TIEC101::CommandSlot s = l->GetCommand();
    // Every copy of the slot must hold an object address from the writer's range 100..149.
    if (s.Asdu_Adr_TU != 0) {
      EXPECT_GE(s.Obj_addr_TU, 100);
      EXPECT_LT(s.Obj_addr_TU, 150);
    }
    // Periodic clearing lets queued commands keep moving into the slot.
    if (i % 100 == 0) l->ClearCommand();
  }
  stop = true;
  writer.join();
  // At least one frame was formed during the race.
  EXPECT_GT(l->TxLenkd, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(Ft12Trace, FrameTextsFollowTheMask) {
  auto l = std::make_unique<TIEC101>();
  TIecDevice d = Station(5);
  l->FormKadr1(0, &d);
  // Both strings are preset so the test can see which ones KadrToStr1 writes.
  std::string m1 = "keep", m2 = "x";
  // With mask 0, m1 is left alone and m2 is emptied.
  l->KadrToStr1(TXd, m1, m2);
  EXPECT_EQ(m1, "keep");
  EXPECT_EQ(m2, "");

  // Bit 0x100 enables the hex line for sent frames, prefixed "$TX:".
  l->DebugMask = 0x100;
  l->KadrToStr1(TXd, m1, m2);
  EXPECT_EQ(m1, "$TX:  10 40 05 45 16");
  EXPECT_EQ(m2, "");

  // Bit 0x10 adds the decoded control: 0x40 shows PRM=1 with FCV and FCB 0.
  l->DebugMask = 0x110;
  l->KadrToStr1(TXd, m1, m2);
  EXPECT_EQ(m2, "$TX: [ADDR=5,FCV=0,FCB=0,PRM=1]");

  l->ReceivePut(Hex("68 09 09 68 28 05 01 01 03 03 0C 0B 01 4D 16"));
  ASSERT_TRUE(l->ReceiveGetKadr(&d));
  // A received 0x68 frame is not decoded while bit 0x200 is off.
  l->KadrToStr1(RXd, m1, m2);
  EXPECT_EQ(m2, "");  // 0x68 frames need bit 0x200
  l->DebugMask = 0x210;
  l->KadrToStr1(RXd, m1, m2);
  EXPECT_EQ(m1, "#RX:  68 09 09 68 28 05 01 01 03 03 0C 0B 01 4D 16");
  // Control 0x28 decodes as ACD=1, DFC=0 and PRM=0.
  EXPECT_EQ(m2, "#RX: [ADDR=5,DFC=0,ACD=1,PRM=0]");

  ProtBuf copy{};
  int32_t len = 0;
  // GetKadr copies the received frame with its length; TXd copies the sent frame instead.
  l->GetKadr(RXd, copy, len);
  EXPECT_EQ(len, 15);
  EXPECT_EQ(copy[4], 0x28);
  l->GetKadr(TXd, copy, len);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(copy[1], 0x40);
}

TEST(Ft12Trace, ClockFrameGetsTheCurrentTimeAndAValidChecksum) {
  EnsureCatalogue();
  orv::ManualClock clock{orv::EncodeDateTime(2024, 3, 5, 10, 20, 30, 456)};
  orv::ScopedClock scoped{clock};
  // Both a narrow and a wide profile are checked, because the time bytes' offset depends on the
  // field sizes.
  for (const Profile p : {Profile{1, 1, 1, 2}, Profile{2, 2, 2, 3}}) {
    TIecDevice d = Station(5, p);
    auto l = std::make_unique<TIEC101>();
    // Type 103 with seven zero bytes reserves room for the time tag.
    ASSERT_TRUE(l->FormKadr2(Built(103, 6, Bytes(7, 0)), &d));
    // FillTime writes the current time over the seven bytes just before the checksum and end byte.
    l->FillTime(&d);
    TCP56Time2a tag{};
    DateTimeToCP56Time2a(tag, clock.now());
    // The checksum and end byte come last, so the tag starts at TxLenkd - 2 - 7.
    const int32_t data = l->TxLenkd - 2 - 7;
    EXPECT_EQ(Bytes(l->TxBuf.begin() + data, l->TxBuf.begin() + data + 7),
              Bytes(tag.begin(), tag.end()));
    auto rx = std::make_unique<TIEC101>();
    // A fresh link must accept the frame, which shows the checksum was updated to cover the new
    // time bytes.
    rx->ReceivePut(std::span<const uint8_t>(l->TxBuf.data(), static_cast<size_t>(l->TxLenkd)));
    EXPECT_TRUE(rx->ReceiveGetKadr(&d));
  }
}

}  // namespace
