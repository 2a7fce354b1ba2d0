#include "service/Tag_Push.h"

#include "service/Eng_Value.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "engine/u_PJoint.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/date_time.h"
#include "service/Log_Burst.h"
#include "service/Opros_Threads.h"
#include "service/Service_Log.h"
#include "service/U_OPC_UA.h"
#include "service/create_opc_ua_s.h"

namespace {

constexpr int32_t kIV = 0x80, kNT = 0x40, kSB = 0x20, kBL = 0x10;
// More exchanges than this without an answer: the device has failed.
constexpr int32_t kFailedAfterNullAnswers = TOpros_device::kSilentPassesBeforeBad;

std::array<int32_t, Max_Arm_Signals> arm_rows{};
// Counts the changes of arm_rows: a plan made before a change is stale.
std::atomic<uint64_t> arm_rows_generation{0};

// What one station contributes to a step.
struct StationStep {
  int32_t thread = 0;
  int32_t alarm_row = 0;
  bool connected = false;
  bool failed = false;
  bool time_to_opc = false;
  bool pereschet = false;
  double popravka_days = 0.0;
};

// One signal of a step.
struct SignalStep {
  double value;
  double signal_time;  // the time tag as received, or the reception time
  int32_t row;
  int32_t ivalue;
  int16_t k;
  uint8_t iec;
  int8_t summer;  // the tag's SU bit; -1: signal_time is the reception time
  bool indication;
};

// Where one tag of a polling thread's list goes; worked out once per configuration, so that a
// step neither looks the signal record up again nor walks the rows out of order.
struct PlanEntry {
  const TTagSignal* tag;
  int32_t arm;  // the signal record
  int32_t row;
  int16_t k;  // station
  bool indication;
};
static_assert(Max_Devices <= INT16_MAX);

// What a plan was made from; any difference makes it stale.
struct PlanKey {
  const TArmSignals* arm = nullptr;
  int32_t arm_count = -1;
  uint64_t rows_generation = 0;
  std::vector<int32_t> station_threads;       // by station
  std::vector<const TOpros_device*> devices;  // by thread
  std::vector<uint64_t> list_revisions;       // by thread
  bool operator==(const PlanKey&) const = default;
};

// What the library last got for a row.
struct Pushed {
  uint8_t state = 0;  // bits 0-1: 0 nothing, 1 good value, 2 bad quality; above: SU + 1
  uint64_t value_bits = 0;
  uint64_t time_bits = 0;
};

// Pushed by row, the state apart from the two words: 17 bytes a row instead of 24.
class PushedRows {
 public:
  Pushed get(size_t row) const { return {state_[row], bits_[row].value, bits_[row].time}; }
  void set(size_t row, const Pushed& p) {
    state_[row] = p.state;
    bits_[row] = {p.value_bits, p.time_bits};
  }
  void prefetch(size_t row) const {
    __builtin_prefetch(&state_[row]);
    __builtin_prefetch(&bits_[row]);
  }
  void forget() {
    state_.fill(0);
    bits_.fill({});
  }

 private:
  struct Bits {
    uint64_t value = 0;
    uint64_t time = 0;
  };
  std::array<uint8_t, Max_Tags + 1> state_{};
  std::array<Bits, Max_Tags + 1> bits_{};
};

class PushState {
 public:
  std::mutex step_mutex;  // steps never overlap
  std::vector<StationStep> stations;
  std::vector<SignalStep> signals;
  std::vector<PlanEntry> plan;  // by row, then in list order
  PlanKey plan_key;
  PlanKey key;  // this step's, reused
  std::unique_ptr<PushedRows> pushed = std::make_unique<PushedRows>();
  uint64_t generation = 0;
  orv::Push_Hooks hooks;

  void forget() { pushed->forget(); }
};

PushState& state() {
  static PushState s;
  return s;
}

// Per station: the link state of its polling thread, and the fields the signals need.
void collect_stations(PushState& s, int32_t n) {
  s.stations.assign(static_cast<size_t>(n) + 1, StationStep{});
  std::lock_guard lock(Station_Table_Lock);
  for (int32_t k = 1; k <= n; ++k) {
    T_KP& kp = Station_Table[k];
    StationStep& st = s.stations[k];
    st.thread = kp.Nomer_Thread_;
    st.alarm_row = kp.Nom_OPC_Alarm;
    st.time_to_opc = kp.Time_To_OPC;
    st.pereschet = kp.PereschetTI;
    st.popravka_days = kp.Popravka_Time * One_Hour;
    const TOpros_device* dev = Opros_Thread(kp.Nomer_Thread_);
    const int32_t p = kp.NomerPC_in_Thread;
    // No polling thread for the station: no link.
    if (dev != nullptr && p >= 1 && p <= dev->Kol_Devices_In_Thread()) {
      st.connected = !dev->StationAlarm(p);
      st.failed = dev->NullAnswers(p) > kFailedAfterNullAnswers;
    }
    kp.Connected = st.connected;
  }
}

void make_key(const PushState& s, int32_t threads, PlanKey& key) {
  key.arm = ArmSignals.get();
  key.arm_count = key.arm != nullptr ? key.arm->Count() : -1;
  key.rows_generation = arm_rows_generation.load();
  key.station_threads.resize(s.stations.size());
  for (size_t k = 0; k < s.stations.size(); ++k) key.station_threads[k] = s.stations[k].thread;
  key.devices.assign(static_cast<size_t>(threads) + 1, nullptr);
  key.list_revisions.assign(static_cast<size_t>(threads) + 1, 0);
  for (int32_t t = 1; t <= threads; ++t) key.devices[t] = Opros_Thread(t);
}

// Every signal of a station of its thread that has a row; called with every list locked.
void make_plan(PushState& s, int32_t n, int32_t threads) {
  s.plan.clear();
  const TArmSignals* arm = ArmSignals.get();
  if (arm == nullptr) return;
  for (int32_t t = 1; t <= threads; ++t) {
    const TOpros_device* dev = s.key.devices[t];
    if (dev == nullptr) continue;
    const TTagSignalList& list = dev->TagSignalList2;
    const int32_t count = list.Count();
    for (int32_t i = 0; i < count; ++i) {
      const TTagSignal* tag = list.GetTag(i);
      if (tag == nullptr) continue;
      const TArmRec* rec = arm->GetRec(tag->FIndArm);
      if (rec == nullptr) continue;
      const int32_t k = rec->sstID() - 1000;
      if (k < 1 || k > n) continue;
      if (s.stations[k].thread != t) continue;
      const SignalType kind = rec->st();
      if (kind != stTS && kind != stTIT) continue;
      const int32_t row = Arm_Row(tag->FIndArm);
      if (!orv::tag_row_valid(row)) continue;
      s.plan.push_back({tag, tag->FIndArm, row, static_cast<int16_t>(k), kind == stTS});
    }
  }
  // Walk order kept among signals of one row: the last one wins, as it always did.
  std::stable_sort(s.plan.begin(), s.plan.end(),
                   [](const PlanEntry& a, const PlanEntry& b) { return a.row < b.row; });
  s.plan.shrink_to_fit();  // kept until the next start: no room for growth
  // A step keeps at most one signal per plan entry: room for exactly that, made before the walk.
  std::vector<SignalStep>().swap(s.signals);
  s.signals.reserve(s.plan.size());
  s.plan_key = s.key;
}

// What the library is to hold for a signal.
Pushed pushed_of(const SignalStep& sig) {
  Pushed p;
  p.state = orv::iec_to_ua_quality(sig.iec) == FEXLOR4_QUALITY_GOOD ? 1 : 2;
  p.state |= static_cast<uint8_t>((sig.summer + 1) << 2);
  p.value_bits = std::bit_cast<uint64_t>(sig.value);
  p.time_bits = std::bit_cast<uint64_t>(sig.signal_time);
  return p;
}

bool same(const Pushed& a, const Pushed& b) {
  return a.state == b.state && a.value_bits == b.value_bits && a.time_bits == b.time_bits;
}

// The row's time: the signal's time tag corrected by the station's offset, its reception time
// (the gateway's own clock, never corrected), or the step's time.
orv::TDateTime row_time(const PushState& s, const SignalStep& sig, orv::TDateTime now) {
  const StationStep& st = s.stations[static_cast<size_t>(sig.k)];
  if (!st.time_to_opc) return now;
  const orv::TDateTime t = sig.signal_time + (sig.summer >= 0 ? st.popravka_days : 0.0);
  if (s.hooks.time_tag_window &&
      !(sig.signal_time > 0.0 && t > now - 3 * One_Hour && t < now + 3 * One_Hour))
    return now;
  return t;
}

void change_line(const PushState& s, int32_t r, double value, int32_t quality, double time) {
  s.hooks.change_line(
      std::to_string(r) + "," + orv::FloatToStr(value) + "," + std::to_string(quality) + "," +
      orv::FormatDateTime("dd.mm.yyyy hh:nn:ss.zzz", time) + "," + Tag_Table[r].Name + "\r\n");
}

// Tags a walk asks for ahead of the one it reads.
constexpr size_t kPrefetchAhead = 32;

// One walk in row order under every list's lock and the tag table's: each signal of a station
// of its own thread goes to its row; the signals the library does not hold yet are kept for
// it (s.signals). Then every station's "Connected" row.
void update_rows(PushState& s, int32_t n, orv::TDateTime now) {
  s.signals.clear();
  const int32_t threads = std::min(Thread_Count.load(), Max_Lines);
  make_key(s, threads, s.key);
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(static_cast<size_t>(threads));
  for (int32_t t = 1; t <= threads; ++t) {
    if (s.key.devices[t] != nullptr) locks.emplace_back(s.key.devices[t]->TagSignalList2.Lock());
  }
  for (int32_t t = 1; t <= threads; ++t) {
    if (s.key.devices[t] != nullptr)
      s.key.list_revisions[t] = s.key.devices[t]->TagSignalList2.Revision();
  }
  if (!(s.key == s.plan_key)) make_plan(s, n, threads);
  const auto& pushed = *s.pushed;
  const bool lines = static_cast<bool>(s.hooks.change_line);
  std::lock_guard table(Tag_Table_Lock);
  for (size_t j = 0; j < s.plan.size(); ++j) {
    const PlanEntry& e = s.plan[j];
    // The tags lie apart in memory: ask for the values (and rows) a few steps ahead while
    // this one is read.
    if (j + kPrefetchAhead < s.plan.size()) {
      const PlanEntry& next = s.plan[j + kPrefetchAhead];
      const auto* ahead = reinterpret_cast<const char*>(next.tag);
      constexpr size_t kFirst = offsetof(TTagSignal, Value) + offsetof(TValue, pdc);
      constexpr size_t kLast = offsetof(TTagSignal, Value) + offsetof(TValue, dt) + sizeof(double);
      __builtin_prefetch(ahead + kFirst);
      __builtin_prefetch(ahead + kLast - 1);
      __builtin_prefetch(&Tag_Table[next.row].Quality, 1);
      pushed.prefetch(static_cast<size_t>(next.row));
    }
    const StationStep& st = s.stations[static_cast<size_t>(e.k)];
    int32_t ivalue = 0;
    int32_t quality = 0;
    double fvalue = 0.0;
    orv::TDateTime dt = 0.0;
    e.tag->GetArmValue(ivalue, quality, fvalue, dt);
    SignalStep sig;
    sig.row = e.row;
    sig.k = e.k;
    sig.indication = e.indication;
    sig.ivalue = sig.indication ? ivalue : 0;
    sig.value = ivalue;
    if (!sig.indication) {
      const TArmRec* rec = st.pereschet ? ArmSignals->GetRec(e.arm) : nullptr;
      sig.value = rec != nullptr ? orv::engineering_value(*rec, true, fvalue) : fvalue;
    }
    sig.iec =
        static_cast<uint8_t>(orv::effective_iec_quality(quality, e.tag->Value.pdc, st.failed));
    sig.signal_time = dt;
    sig.summer = e.tag->Value.TagSU;

    TIndent& row = Tag_Table[sig.row];
    const int32_t row_quality = orv::iec_to_row_quality(sig.iec);
    const orv::TDateTime time = row_time(s, sig, now);
    if (lines && (TagValue[sig.row] != sig.value || row.Quality != row_quality))
      change_line(s, sig.row, sig.value, row_quality, time);
    TagValue[sig.row] = sig.value;
    row.in_work = true;
    row.Quality = row_quality;
    row.Stamp_DateTime = time;
    if (!same(pushed.get(static_cast<size_t>(sig.row)), pushed_of(sig))) s.signals.push_back(sig);
  }
  for (size_t k = 1; k < s.stations.size(); ++k) {
    const StationStep& st = s.stations[k];
    if (!orv::tag_row_valid(st.alarm_row)) continue;
    TIndent& row = Tag_Table[st.alarm_row];
    if (lines && (TagValue[st.alarm_row] != Bool_To_Int(st.connected) || row.Quality != 192))
      change_line(s, st.alarm_row, Bool_To_Int(st.connected), 192, now);
    row.Quality = 192;
    row.in_work = true;
    TagValue[st.alarm_row] = Bool_To_Int(st.connected);
  }
}

void push_to_library(PushState& s, orv::TDateTime now) {
  if (!OPC_UA_use || !OPC_UA_Started) return;
  OPC_UA_Call_Guard guard;
  if (!guard.loaded() || !OPC_UA_Started) return;
  const TOPC_UA_Functions& f = OPC_UA_Functions;
  orv::Ua_Time_Batch times(now);
  const int64_t ua_now = times.checked(now);
  auto& pushed = *s.pushed;
  for (const SignalStep& sig : s.signals) {
    // Checked again: of two signals of one row, the second may equal what the first gave.
    const Pushed next = pushed_of(sig);
    if (same(pushed.get(static_cast<size_t>(sig.row)), next)) continue;
    pushed.set(static_cast<size_t>(sig.row), next);
    const orv::TDateTime t = row_time(s, sig, now);
    const int64_t ua_time = t == now ? ua_now : times.checked(t, sig.summer);
    if ((next.state & 3) == 1) {
      f.Set_new_val_to_perem(sig.indication ? FEXLOR4_TYPE_BOOLEAN : FEXLOR4_TYPE_DOUBLE, sig.row,
                             sig.ivalue, sig.value, FEXLOR4_QUALITY_GOOD, ua_time, ua_time);
    } else {
      f.Set_new_quality_to_perem(sig.row, FEXLOR4_QUALITY_BAD, ua_time, ua_now);
    }
  }
  for (size_t k = 1; k < s.stations.size(); ++k) {
    const StationStep& st = s.stations[k];
    if (!orv::tag_row_valid(st.alarm_row)) continue;
    const int32_t c = Bool_To_Int(st.connected);
    f.Set_new_val_to_perem(FEXLOR4_TYPE_BOOLEAN, st.alarm_row, c, c, FEXLOR4_QUALITY_GOOD, ua_now,
                           ua_now);
  }
  const int32_t lifebit = Lifebit_Index.load();
  if (orv::tag_row_valid(lifebit)) {
    orv::DateTimeParts parts;
    const int32_t second = orv::TryDecodeDateTime(now, parts) ? parts.second : 0;
    f.Set_new_val_to_perem(FEXLOR4_TYPE_INT32, lifebit, second, second, FEXLOR4_QUALITY_GOOD,
                           ua_now, ua_now);
  }
}

}  // namespace

void Push_Tag_Values(uint8_t /*unused*/) {
  // Both builds run the step every round: the summaries of held-back log lines go out with it.
  orv::flush_log_bursts();
  PushState& s = state();
  std::lock_guard step(s.step_mutex);
  if (s.hooks.paused && s.hooks.paused()) return;
  const orv::TDateTime now = orv::Now();
  const int32_t n = std::clamp(Station_Count.load(), 0, Max_Devices);
  // A freshly loaded library holds nothing yet.
  const uint64_t generation = OPC_UA_Load_Generation();
  if (generation != s.generation) {
    s.forget();
    s.generation = generation;
  }
  collect_stations(s, n);
  update_rows(s, n, now);
  push_to_library(s, now);
}

namespace {

// Commands that go nowhere come as fast as writes do: per kind, a burst's first line, then a
// count a minute. Never destroyed: polling threads may still drop commands at exit.
orv::Log_Burst& command_burst(bool refused) {
  auto summary = [refused](const orv::Log_Burst::Held& h) {
    orv::log_wrn(std::to_string(h.lines) + " more commands for " +
                 orv::burst_sources_text(h, "stations") + (refused ? " refused" : " dropped") +
                 " in the last minute");
  };
  static orv::Log_Burst* const dropped = new orv::Log_Burst(summary);
  static orv::Log_Burst* const refused_ = new orv::Log_Burst(summary);
  return refused ? *refused_ : *dropped;
}

void command_warning(bool refused, const std::string& station, const std::string& text) {
  if (command_burst(refused).admit(station, orv::Log_Burst::Clock::now())) orv::log_wrn(text);
}

// The polling threads' drops: "Command <asdu>,<obj> for <station> dropped: <why>".
void engine_command_drop(const std::string& text) {
  const size_t name_at = text.find(" for ");
  const size_t name_end = text.rfind(" dropped: ");
  const bool parsed =
      name_at != std::string::npos && name_end != std::string::npos && name_end >= name_at + 5;
  command_warning(false, parsed ? text.substr(name_at + 5, name_end - name_at - 5) : text, text);
}

}  // namespace

bool Send_TU_Command(int32_t Row, bool Value) {
  return orv::send_tu_command(Row, Value) == orv::Command_Result::Taken;
}

orv::Command_Result orv::send_tu_command(int32_t Row, bool Value) {
  static const bool drop_log_set = (orv::set_command_drop_log(&engine_command_drop), true);
  (void)drop_log_set;
  if (!orv::tag_row_valid(Row)) return Command_Result::No_Station;
  int32_t thread = 0, station = 0, asdu = 0, obj = 0, type = 0;
  {
    std::lock_guard lock(Tag_Table_Lock);
    const TIndent& row = Tag_Table[Row];
    thread = row.Nomer_Th;
    station = row.NomerKP_in_Thread;
    asdu = row.Asdu_Adr_TU;
    obj = row.Obj_addr_TU;
    type = row.Type_tu_1;
  }
  if (thread == 0) return Command_Result::No_Station;
  const TOpros_device* dev = Opros_Thread(thread);
  if (dev == nullptr || station < 1 || station > dev->Kol_Devices_In_Thread()) {
    return Command_Result::No_Station;
  }
  TIEC101* link = dev->Link(station);
  if (link == nullptr) return Command_Result::No_Station;
  const T_KP_thred* rec = dev->dev_Thread(station);
  const std::string name = rec != nullptr ? rec->NameKP : std::string();
  const std::string what =
      "Command " + std::to_string(asdu) + "," + std::to_string(obj) + " for " + name + " ";
  // Sent late, a command would act on a state the operator no longer sees.
  if (dev->StationAlarm(station)) {
    command_warning(false, name, what + "dropped: no link to the station");
    return Command_Result::No_Link;
  }
  if (link->SetCommand(asdu, obj, type, Value) == TIEC101::CommandEntry::Refused) {
    command_warning(true, name,
                    what + "refused: " + std::to_string(TIEC101::kMaxQueuedCommands) +
                        " commands already wait");
    return Command_Result::Queue_Full;
  }
  return Command_Result::Taken;
}

void Count_Signal_Totals() {
  int32_t ts = 0, ti = 0;
  const int32_t n = std::clamp(Station_Count.load(), 0, Max_Devices);
  for (int32_t k = 1; k <= n; ++k) {
    ts += Station_Table[k].Kol_TS;
    ti += Station_Table[k].Kol_TI;
  }
  Total_TS = ts;
  Total_TI = ti;
}

int32_t Bool_To_Int(bool b) {
  return b ? 1 : 0;
}

void Assign_Arm_Row(int32_t rec_index, int32_t row) {
  if (rec_index < 0 || rec_index >= Max_Arm_Signals) return;
  arm_rows[static_cast<size_t>(rec_index)] = orv::tag_row_valid(row) ? row : 0;
  arm_rows_generation.fetch_add(1);
}

int32_t Arm_Row(int32_t rec_index) {
  if (rec_index < 0 || rec_index >= Max_Arm_Signals) return 0;
  return arm_rows[static_cast<size_t>(rec_index)];
}

void Clear_Arm_Rows() {
  arm_rows.fill(0);
  arm_rows_generation.fetch_add(1);
}

void Assign_Arm_Rows_From_Records() {
  Clear_Arm_Rows();
  const TArmSignals* arm = ArmSignals.get();
  if (arm == nullptr) return;
  const int32_t n = std::clamp(Station_Count.load(), 0, Max_Devices);
  std::vector<int32_t> ts_seen(static_cast<size_t>(n) + 1, 0);
  std::vector<int32_t> ti_seen(static_cast<size_t>(n) + 1, 0);
  const int32_t count = std::min(arm->Count(), Max_Arm_Signals);
  for (int32_t r = 0; r < count; ++r) {
    const TArmRec* rec = arm->GetRec(r);
    if (rec == nullptr) continue;
    const int32_t k = rec->sstID() - 1000;
    if (k < 1 || k > n) continue;
    const T_KP& kp = Station_Table[k];
    int32_t row = 0;
    if (rec->st() == stTS) {
      const int32_t nth = ++ts_seen[k];
      if (nth <= kp.Kol_TS) row = kp.Nom_OPC_TS + nth - 1;
    } else if (rec->st() == stTIT) {
      const int32_t nth = ++ti_seen[k];
      if (nth <= kp.Kol_TI) row = kp.Nom_OPC_TI + nth - 1;
    }
    Assign_Arm_Row(r, row);
  }
}

namespace orv {

int32_t effective_iec_quality(int32_t iec, const TTagCategory* pdc, bool device_failed) {
  if (device_failed) return kIV;
  int32_t q = iec & 0xFF;
  if (pdc != nullptr) {
    if (pdc->tcName == dcn_TII) q &= kIV;
    if (pdc->tcName == dcn_TITscale1) q &= ~0x06;
  }
  return q;
}

int32_t iec_to_row_quality(int32_t iec) {
  if (iec & kIV) return 0;
  if (iec & kNT) return 20;
  if (iec & kSB) return 216;
  if (iec & kBL) return 28;
  return 192;
}

uint32_t iec_to_ua_quality(int32_t iec) {
  return iec == 0 ? FEXLOR4_QUALITY_GOOD : FEXLOR4_QUALITY_BAD;
}

void reset_push_state() {
  PushState& s = state();
  std::lock_guard step(s.step_mutex);
  s.forget();
}

void set_push_hooks(Push_Hooks hooks) {
  PushState& s = state();
  std::lock_guard step(s.step_mutex);
  s.hooks = std::move(hooks);
}

}  // namespace orv
