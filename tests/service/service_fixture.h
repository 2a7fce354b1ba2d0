#pragma once
// Shared by the service suites and the push benchmark: the fake OPC UA library's recording, a
// plant of stations, lines, signal records and tags built as the start procedure builds them,
// and the reset of every table the service modules touch. No test framework in here.

#include <dlfcn.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "engine/u_PJoint.h"
#include "engine/u_TagList.h"
#include "engine/u_TypeIdent.h"
#include "service/OPC_UA_Thread.h"
#include "service/Opros_Threads.h"
#include "service/Tag_Push.h"
#include "service/U_OPC_UA.h"
#include "service/create_opc_ua_s.h"
#include "tag_value.h"

#ifdef ORV_FAKE_FEXLOR4_DIR
#include "fake_fexlor4.h"
#endif

namespace orv::svc_test {

#ifdef ORV_FAKE_FEXLOR4_DIR
inline const std::string kFakeDir = ORV_FAKE_FEXLOR4_DIR;
inline const std::string kPartialDir = ORV_FAKE_FEXLOR4_PARTIAL_DIR;

// The fake library's recording, reached through a handle of our own on the same file.
class FakeLib {
 public:
  explicit FakeLib(const std::string& dir = kFakeDir) {
    h_ = ::dlopen((dir + kOPC_UA_Library_Name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h_ == nullptr) return;
    reset_ = sym<fake_fexlor4_reset_t>("fake_fexlor4_reset");
    size_ = sym<fake_fexlor4_log_size_t>("fake_fexlor4_log_size");
    entry_ = sym<fake_fexlor4_log_entry_t>("fake_fexlor4_log_entry");
    setters_ = sym<fake_fexlor4_log_setters_t>("fake_fexlor4_log_setters");
    calls_ = sym<fake_fexlor4_setter_calls_t>("fake_fexlor4_setter_calls");
    last_ = sym<fake_fexlor4_last_t>("fake_fexlor4_last");
    mode_ = sym<fake_fexlor4_serve_mode_t>("fake_fexlor4_serve_mode");
    state_ = sym<fake_fexlor4_server_state_t>("fake_fexlor4_server_state");
    write_ = sym<fake_fexlor4_client_write_t>("fake_fexlor4_client_write");
    write_status_ = sym<fake_fexlor4_write_status_t>("fake_fexlor4_write_status");
  }
  ~FakeLib() {
    if (h_ != nullptr) ::dlclose(h_);
  }
  FakeLib(const FakeLib&) = delete;
  FakeLib& operator=(const FakeLib&) = delete;

  bool ok() const { return h_ != nullptr && reset_ && size_ && entry_ && write_ && write_status_; }
  void reset() { reset_(); }
  std::vector<FakeFexlor4Call> log() const {
    std::vector<FakeFexlor4Call> v(static_cast<size_t>(size_()));
    for (size_t i = 0; i < v.size(); ++i) entry_(static_cast<int32_t>(i), &v[i]);
    return v;
  }
  std::vector<FakeFexlor4Call> log_of(std::string_view fn) const {
    std::vector<FakeFexlor4Call> v;
    for (const FakeFexlor4Call& c : log())
      if (fn == c.fn) v.push_back(c);
    return v;
  }
  std::optional<FakeFexlor4Call> last(int32_t index) const {
    FakeFexlor4Call c{};
    if (!last_(index, &c)) return std::nullopt;
    return c;
  }
  int64_t setter_calls() const { return calls_(); }
  void log_setters(bool on) { setters_(on); }
  // 0 block until stopped, 1 return at once, 2 ignore stops.
  void serve_mode(int32_t mode) { mode_(mode); }
  int32_t server_state() const { return state_(); }
  // The bounds below only catch a hang: every wait ends as soon as its condition holds.
  bool wait_server_state(int32_t state, int timeout_ms = 30000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (state_() != state) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  int32_t client_write(int32_t index, int32_t v, double d = 0.0, bool b = false,
                       int32_t timeout_ms = 30000) {
    return write_(index, v, d, b, timeout_ms);
  }
  // The status the write callback gave the last client_write.
  uint32_t write_status() const { return write_status_(); }

 private:
  template <typename F>
  F sym(const char* name) {
    return reinterpret_cast<F>(::dlsym(h_, name));
  }
  void* h_ = nullptr;
  fake_fexlor4_reset_t reset_ = nullptr;
  fake_fexlor4_log_size_t size_ = nullptr;
  fake_fexlor4_log_entry_t entry_ = nullptr;
  fake_fexlor4_log_setters_t setters_ = nullptr;
  fake_fexlor4_setter_calls_t calls_ = nullptr;
  fake_fexlor4_last_t last_ = nullptr;
  fake_fexlor4_serve_mode_t mode_ = nullptr;
  fake_fexlor4_server_state_t state_ = nullptr;
  fake_fexlor4_client_write_t write_ = nullptr;
  fake_fexlor4_write_status_t write_status_ = nullptr;
};
#endif  // ORV_FAKE_FEXLOR4_DIR

// A line whose exchanges all go unanswered; never started, driven by PollStation.
class SilentLine : public TOpros_device {
 public:
  bool OpenPort() override { return true; }
  bool ConfigPort() override { return true; }
  void SendBytes(const std::string&) override {}
  void ReceiveBytes() override { sr.clear(); }
};

// Back to a blank process: OPC UA server and binding, lines, tables, records, rows, push.
inline void reset_service() {
  Stop_OPC_UA_Server(30000);
  Unload_OPC_UA_Library();
  OPC_UA_Started = false;
  for (auto& line : Opros_Threads) line.reset();
  Reset_Global_Tables();
  if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
  if (!TagCategoryList1) TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
  if (!TagCategoryList2) TagCategoryList2 = std::make_unique<TTagCategoryList>(2);
  ArmSignals = std::make_unique<TArmSignals>();
  Clear_Arm_Rows();
  Lifebit_Index = 0;
  OPC_UA_Groups.clear();
  orv::reset_push_state();
}

// One configured signal as the plant placed it.
struct PlacedSignal {
  int32_t line = 0;
  int32_t tag_index = -1;  // in the line's tag list; -1 when it has no tag
  int32_t rec_index = -1;
};

struct StationSpec {
  int32_t line = 1;
  int32_t n_ts = 0;
  int32_t n_ti = 0;
  int32_t ts_type_var = 0;  // Type_Var of every indication
  int32_t ts_type_tu = 0;   // Type_TU of every indication
  bool pereschet = false;
  bool time_to_opc = false;
  int32_t popravka = 0;
  // Raw and engineering ranges of every measured value (none when raw_max <= raw_min).
  double raw_min = 0, raw_max = 0, eng_min = 0, eng_max = 0;
};

// Stations, lines, records and tags in the order the start procedure makes them. Station k
// has link address and CA k, indication n the object address n (command address 1000 + n),
// measured value n the object address 500 + n.
class Plant {
 public:
  // Adds station Station_Count + 1; returns its number.
  int32_t add_station(const StationSpec& spec) {
    const int32_t k = ++stations_;
    T_KP& kp = Station_Table[k];
    kp.NameKP = "KP" + std::to_string(k);
    kp.ASDU_Adr = k;
    kp.Kol_TS = spec.n_ts;
    kp.Kol_TI = spec.n_ti;
    kp.PereschetTI = spec.pereschet;
    kp.Time_To_OPC = spec.time_to_opc;
    kp.Popravka_Time = spec.popravka;
    kp.IecDeviceVV.LinkAddress = k;
    kp.TS_arr.assign(static_cast<size_t>(spec.n_ts) + 1, T_TS{});
    kp.TI_arr.assign(static_cast<size_t>(spec.n_ti) + 1, T_TI{});
    auto& line = lines_[spec.line];
    if (!line) line = std::make_unique<SilentLine>();
    line->Number_of_Thread = spec.line;
    T_KP_thred rec;
    rec.NameKP = kp.NameKP;
    rec.ASDU_Adr = k;
    rec.Kol_TS = spec.n_ts;
    rec.Kol_TI = spec.n_ti;
    rec.IecDeviceVV.LinkAddress = k;
    rec.IecDeviceVV.sz_LinkAddress = 1;
    rec.IecDeviceVV.sz_ASDUAddress = 2;
    rec.IecDeviceVV.sz_PrichinaPeredachi = 1;
    rec.IecDeviceVV.sz_InfObjAddress = 2;
    rec.IecDeviceVV.opros_na_ustr = 10;
    rec.IecDeviceVV.LinkTimeOut = 100;
    line->AddStation(rec);
    kp.Nomer_Thread_ = spec.line;
    kp.NomerPC_in_Thread = line->Kol_Devices_In_Thread();
    kp.NomerPC = k;
    for (int32_t n = 1; n <= spec.n_ts; ++n) {
      T_TS& ts = kp.TS_arr[n];
      ts.NomerKP = k;
      ts.NameTS = "TS" + std::to_string(n);
      ts.AdrASDU = k;
      ts.AdrIOA = n;
      ts.AdrASDU_TU = k;
      ts.AdrIOA_TU = 1000 + n;
      ts.Type_Var = spec.ts_type_var;
      ts.Type_TU = spec.ts_type_tu;
      placed_[{k, stTS, n}] = add_signal(spec.line, k, stTS, ts.NameTS, n, nullptr);
    }
    for (int32_t n = 1; n <= spec.n_ti; ++n) {
      T_TI& ti = kp.TI_arr[n];
      ti.NomerKP = k;
      ti.NameTI = "TI" + std::to_string(n);
      ti.AdrASDU = k;
      ti.AdrIOA = 500 + n;
      PTTitBound bound;
      if (spec.raw_max > spec.raw_min) {
        bound = std::make_unique<TTitBound>(true, spec.raw_min, spec.raw_max, spec.eng_min,
                                            spec.eng_max, 0, 0, 0, 0);
      }
      placed_[{k, stTIT, n}] =
          add_signal(spec.line, k, stTIT, ti.NameTI, 500 + n, std::move(bound));
    }
    return k;
  }

  // Station count, totals, lines set up and handed over (not started).
  void finish() {
    Station_Count = stations_;
    Count_Signal_Totals();
    int32_t count = 0;
    for (auto& [n, line] : lines_) {
      line->Setup();
      count = std::max(count, n);
      Opros_Threads[static_cast<size_t>(n)] = std::move(line);
    }
    lines_.clear();
    Thread_Count = count;
  }

  // Leaves a signal's tag out of its line (as a refused AddTag would): call before add_station
  // of that station.
  void skip_tag(int32_t k, SignalType kind, int32_t n) { skipped_.push_back({k, kind, n}); }

  PlacedSignal placed(int32_t k, SignalType kind, int32_t n) const {
    const auto it = placed_.find({k, kind, n});
    return it == placed_.end() ? PlacedSignal{} : it->second;
  }

 private:
  using Key = std::tuple<int32_t, SignalType, int32_t>;

  PlacedSignal add_signal(int32_t line_no, int32_t k, SignalType kind, const std::string& name,
                          int32_t ioa, PTTitBound bound) {
    PlacedSignal p;
    p.line = line_no;
    const int32_t n = kind == stTS ? ioa : ioa - 500;
    PArmRec rec = ArmSignals->AddRec(1000 + k, kind, name, 8272);
    p.rec_index = ArmSignals->Count() - 1;
    rec->SetParam(1, "", k, ioa, kind == stTS ? k : 0, kind == stTS ? 1000 + n : 0,
                  std::move(bound), k);
    for (const Key& s : skipped_)
      if (s == Key{k, kind, n}) return p;
    TTagSignal tag;
    tag.SetParam(k, k, ioa, name, TagCategoryList1->GetPtc(kind == stTS ? tcn_TS : tcn_TIT),
                 p.rec_index);
    TTagSignalList& list = lines_[line_no]->TagSignalList2;
    if (list.AddTag(&tag)) p.tag_index = list.Count() - 1;
    return p;
  }

  int32_t stations_ = 0;
  std::map<int32_t, std::unique_ptr<SilentLine>> lines_;
  std::map<Key, PlacedSignal> placed_;
  std::vector<Key> skipped_;
};

// Stores a received value in the tag, as the decoder leaves it.
inline void set_value(const PlacedSignal& p, TagCategName detailed, std::vector<uint8_t> bytes,
                      uint8_t quality, orv::TDateTime dt, int8_t summer = 0) {
  orv::test::store_tag_value(p.line, p.tag_index, detailed, bytes, quality, dt, summer);
}

// 980 stations on 40 lines (round robin) with 10000 signals, the capacity of the signal
// records: 6 indications and 4 measured values each, one more indication at the first 200.
inline void build_full_plant(Plant& plant) {
  for (int32_t k = 1; k <= Max_Devices; ++k) {
    StationSpec s;
    s.line = (k - 1) % Max_Lines + 1;
    s.n_ts = k <= 200 ? 7 : 6;
    s.n_ti = 4;
    plant.add_station(s);
  }
  plant.finish();
}

}  // namespace orv::svc_test
