// Arbitrary bytes from a station through the whole receive path of one station: gathering,
// cutting, the link step and the decoding of the received ASDUs into a line's tag list.
//
// Input layout:
//   byte 0: profile. bits 0-1 link address size (0, 1, 2, 0), bit 2 common address size - 1,
//           bit 3 cause size - 1, bits 4-5 object address size (1, 2, 3, 1)
//   bytes 1-2: link address (low, high; the high byte only with a two-byte link address)
//   byte 3: bits 0-1 command kind, bits 2-4 qualifier, bit 5 first poll, bits 6-7 retries
//   then reads, each: a byte c, an option byte o when c has bit 7, an argument byte when o
//   asks for an action, then c & 0x7F bytes read from the line.
//   o: bits 0-1 action: 1 an ASDU is queued for sending, 2 a command is written into the slot
//      and its ASDU queued (the argument says which); bit 2 the bytes are the body of a
//      user-data frame (control field onwards) and are framed with length and checksum, so
//      that the search reaches the decoding; bit 3 a second frame is cut after the step;
//      bits 4-7 time passing before the step, in 250 ms.
// Anything out of bounds, a formed frame that the same profile cannot cut back, or an ASDU
// whose data disagree with its length is a finding.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/BoxDebug.h"
#include "engine/u_IEC101ASDU.h"
#include "engine/u_IEC101_FixedFrame.h"
#include "engine/u_IecDevice.h"
#include "engine/u_TagList.h"
#include "engine/u_TypeIdent.h"
#include "platform/clock.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The process-wide tables as start-up makes them, a fixed clock, and a diagnostic hook that
// reads every text so that a dangling one shows.
void init_once() {
  static bool done = false;
  if (done) return;
  done = true;
  TypeIdentList = std::make_unique<TTypeIdentList>();
  TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
  TagCategoryList2 = std::make_unique<TTagCategoryList>(2);
  static orv::ManualClock clock;
  orv::set_clock(&clock);
  orv::set_debug_out_hook([](int32_t level, std::string_view text, double) {
    unsigned sum = static_cast<unsigned>(level);
    for (const char c : text) sum += static_cast<unsigned char>(c);
    check(sum != 0xFFFFFFFFu);
  });
}

orv::ManualClock& manual_clock() {
  return static_cast<orv::ManualClock&>(orv::clock());
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, size_ - pos_);
    std::span<const uint8_t> s(data_ + pos_, n);
    pos_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

TIecDevice make_station(Input& in) {
  TIecDevice d;
  d.SetParamDefault();
  d.Name = "KP";
  const uint8_t p = in.byte();
  static constexpr int32_t kLa[] = {0, 1, 2, 0};
  static constexpr uint32_t kIoa[] = {1, 2, 3, 1};
  d.sz_LinkAddress = kLa[p & 3];
  d.sz_ASDUAddress = 1 + ((p >> 2) & 1);
  d.sz_PrichinaPeredachi = 1 + ((p >> 3) & 1);
  d.sz_InfObjAddress = kIoa[(p >> 4) & 3];
  const uint8_t lo = in.byte();
  const uint8_t hi = in.byte();
  d.LinkAddress = d.sz_LinkAddress == 2 ? lo | (hi << 8) : lo;
  d.KPAddress2 = d.LinkAddress;
  const uint8_t o = in.byte();
  d.tek_type_tu_t = o & 3;
  d.tu_bit_QU = (o >> 2) & 7;
  d.First_opros = (o & 0x20) != 0;
  d.Retries = o >> 6;
  d.LinkTimeOut = 200;
  d.PollingCycle = 100;
  return d;
}

// A few hundred tags of every basic category at addresses that one-byte to three-byte object
// addresses reach, a repeated address, and tags of another common address and station.
void fill_tags(TTagSignalList& tags, const TIecDevice& d) {
  static constexpr TagCategName kBasic[] = {tcn_TS, tcn_TIT, tcn_TII, tcn_TU};
  auto add = [&](int32_t kp, int32_t ca, int32_t obj, int32_t n) {
    TTagSignal t;
    t.SetParam(kp, ca, obj, "t" + std::to_string(n), TagCategoryList1->GetPtc(kBasic[n % 4]), n);
    tags.AddTag(&t);
  };
  int32_t n = 0;
  for (int32_t obj = 0; obj < 300; ++obj) add(d.KPAddress2, d.LinkAddress, obj, n++);
  for (const int32_t obj : {0x0B0C, 0x1234, 0x0A0B0C, 0xFFFF, 0xFFFFFF}) {
    add(d.KPAddress2, d.LinkAddress, obj, n++);
  }
  add(d.KPAddress2, d.LinkAddress, 10, n++);      // same addresses as an earlier tag
  add(d.KPAddress2, d.LinkAddress + 1, 11, n++);  // another common address
  add(d.KPAddress2 + 1, d.LinkAddress, 12, n++);  // another station
}

// The tag list of the station, as the start procedure made it. Adding checks every earlier
// tag, so the lists of the last few hundred station addresses are kept from run to run, and
// only their values are put back as they were created.
TTagSignalList& tags_for(const TIecDevice& d) {
  static std::map<int32_t, std::unique_ptr<TTagSignalList>> cache;
  std::unique_ptr<TTagSignalList>& tags = cache[d.LinkAddress];
  if (!tags) {
    if (cache.size() > 256) {
      cache.clear();
      return tags_for(d);
    }
    tags = std::make_unique<TTagSignalList>();
    fill_tags(*tags, d);
    return *tags;
  }
  for (int32_t i = 0; i < tags->Count(); ++i) {
    TValue& v = tags->GetTag(i)->Value;
    v.pdc = nullptr;
    v.ptid = nullptr;
    v.bv = {};
    v.Quality = 255;
    v.dt = 0;
    v.qtype = Q0;
    v.bout1 = {};
    v.prQualit = false;
    tags->GetTag(i)->prNew = true;
  }
  return *tags;
}

void queue_asdu(uint8_t a, TIecDevice& d, TASDUBuf& t_buf) {
  std::optional<TIEC_ASDU> t;
  switch (a & 7) {
    case 0:
      CreateAsduTuSelect(nullptr, &d, t);
      break;
    case 1:
      CreateAsduTuExec(nullptr, &d, t);
      break;
    case 2:
      CreateAsduInterrogation(nullptr, &d, t);
      break;
    case 3:
      CreateAsduCounterInterrogation(nullptr, &d, t);
      break;
    case 4:
      d.Adddres_obj_102 = a * 257;
      CreateAsduRead(nullptr, &d, t, d.LinkAddress, d.Adddres_obj_102);
      break;
    default:
      CreateAsduCommand(static_cast<uint8_t>(a >> 3), &d, t);
      break;
  }
  if (t) t_buf.Put(std::move(*t));
}

// A frame that the master formed is whole and cut back by a receiver of the same profile.
void check_sent(const TIEC101& link, const TIecDevice& d) {
  const int32_t n = link.TxLenkd;
  check(n >= 4 && n <= 261);
  check(link.TxBuf[static_cast<size_t>(n - 1)] == 0x16);
  check(link.TxBuf[0] == 0x10 || link.TxBuf[0] == 0x68);
  if (link.TxBuf[0] == 0x68) check(link.TxBuf[1] + 6 == n && link.TxBuf[2] == link.TxBuf[1]);
  auto rx = std::make_unique<TIEC101>();
  rx->ReceivePut(std::span<const uint8_t>(link.TxBuf.data(), static_cast<size_t>(n)));
  TIecDevice same = d;
  check(rx->ReceiveGetKadr(&same));
  check(rx->RxLenkd2 == n && rx->RxLenkd1 == 0);
}

void check_bounds(const TIEC101& link) {
  check(link.RxLenkd1 >= 0 && link.RxLenkd1 <= PROT_BUF_SIZE);
  check(link.RxLenkd2 >= 0 && link.RxLenkd2 <= TIEC101::kMaxGather);
  check(link.TxLenkd >= 0 && link.TxLenkd <= 261);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_once();
  manual_clock().set(45000.5);
  Input in(data, size);
  TIecDevice dev = make_station(in);
  TTagSignalList& tags = tags_for(dev);

  auto link = std::make_unique<TIEC101>();
  TASDUBuf r_buf, t_buf;
  link->Start(&dev);
  link->fl101 |= fl_Active;

  // One link step, then what the polling thread does with its outcome.
  auto step = [&] {
    link->Work(&dev, r_buf, t_buf, dev.First_opros);
    check_bounds(*link);
    if (link->isWaitSend()) {
      check_sent(*link, dev);
      link->ClearWaitSend();
    }
    TIEC_ASDU a;
    if (r_buf.Get(a)) {
      check(a.lenData >= 0 && static_cast<size_t>(a.lenData) == a.Data1.size());
      a.ReceiveRaspak(&dev, 1, tags);
    }
  };
  auto cut = [&] {
    const bool good = link->ReceiveGetKadr(&dev);
    check_bounds(*link);
    if (good) link->SetReseiveKadr();
    link->last_good_crc = good;
  };

  step();
  std::vector<uint8_t> framed;
  while (!in.empty()) {
    const uint8_t c = in.byte();
    const uint8_t o = (c & 0x80) != 0 ? in.byte() : 0;
    const int action = o & 3;
    const uint8_t arg = action == 1 || action == 2 ? in.byte() : 0;
    std::span<const uint8_t> read = in.take(c & 0x7F);
    if ((o & 4) != 0) {
      const auto L = static_cast<uint8_t>(read.size());
      framed.assign({0x68, L, L, 0x68});
      uint8_t cs = 0;
      for (const uint8_t b : read) {
        framed.push_back(b);
        cs = static_cast<uint8_t>(cs + b);
      }
      framed.push_back(cs);
      framed.push_back(0x16);
      read = framed;
    }
    manual_clock().advance_ms(50 + 250 * (o >> 4));
    link->ReceivePut(read);
    check_bounds(*link);
    cut();
    if (action == 1) queue_asdu(arg, dev, t_buf);
    if (action == 2) {
      link->SetCommand(1 + (arg & 3), arg >> 2, arg & 3, (arg & 0x80) != 0);
      queue_asdu(arg & 1, dev, t_buf);  // select or execute
    }
    step();
    if ((o & 8) != 0) {
      cut();
      step();
    }
  }

  // Every stored value can be read back.
  std::lock_guard lock(tags.Lock());
  for (int32_t i = 0; i < tags.Count(); ++i) {
    int32_t iv = 0, q = 0;
    double fv = 0;
    orv::TDateTime dt = 0;
    tags.GetTag(i)->GetArmValue(iv, q, fv, dt);
    check(q >= 0 && q <= 255);
  }
  return 0;
}
