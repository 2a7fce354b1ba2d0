#include "service/Tag_Push.h"

#include "service/Eng_Value.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "engine/u_PJoint.h"
#include "platform/clock.h"
#include "platform/date_time.h"
#include "service/Opros_Threads.h"
#include "service/Service_Log.h"
#include "service/U_OPC_UA.h"
#include "service/create_opc_ua_s.h"

namespace {

constexpr int32_t kIV = 0x80, kNT = 0x40, kSB = 0x20, kBL = 0x10;
// More exchanges than this without an answer: the device has failed.
constexpr int32_t kFailedAfterNullAnswers = 6;

std::array<int32_t, Max_Arm_Signals> arm_rows{};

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
  int32_t row;
  bool indication;
  int32_t ivalue;
  double value;
  int32_t iec;
  double signal_time;  // the time tag as received
  double row_time;
};

// What the library last got for a row.
struct Pushed {
  uint8_t state = 0;  // 0 nothing, 1 good value, 2 bad quality
  uint64_t value_bits = 0;
  uint64_t time_bits = 0;
};

class PushState {
 public:
  std::mutex step_mutex;  // steps never overlap
  std::vector<StationStep> stations;
  std::vector<SignalStep> signals;
  std::unique_ptr<std::array<Pushed, Max_Tags + 1>> pushed =
      std::make_unique<std::array<Pushed, Max_Tags + 1>>();
  uint64_t generation = 0;

  void forget() { pushed->fill(Pushed{}); }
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

// One walk over each thread's tag list; each signal goes to its own station's row.
void collect_signals(PushState& s, int32_t n, orv::TDateTime now) {
  s.signals.clear();
  const TArmSignals* arm = ArmSignals.get();
  if (arm == nullptr) return;
  const int32_t threads = std::min(Thread_Count.load(), Max_Lines);
  for (int32_t t = 1; t <= threads; ++t) {
    const TOpros_device* dev = Opros_Thread(t);
    if (dev == nullptr) continue;
    const TTagSignalList& list = dev->TagSignalList2;
    std::lock_guard lock(list.Lock());
    const int32_t count = list.Count();
    for (int32_t i = 0; i < count; ++i) {
      const TTagSignal* tag = list.GetTag(i);
      if (tag == nullptr) continue;
      const TArmRec* rec = arm->GetRec(tag->FIndArm);
      if (rec == nullptr) continue;
      const int32_t k = rec->sstID() - 1000;
      if (k < 1 || k > n) continue;
      const StationStep& st = s.stations[k];
      if (st.thread != t) continue;
      const SignalType kind = rec->st();
      if (kind != stTS && kind != stTIT) continue;
      const int32_t row = Arm_Row(tag->FIndArm);
      if (!orv::tag_row_valid(row)) continue;

      int32_t ivalue = 0;
      int32_t quality = 0;
      double fvalue = 0.0;
      orv::TDateTime dt = 0.0;
      tag->GetArmValue(ivalue, quality, fvalue, dt);
      SignalStep sig;
      sig.row = row;
      sig.indication = kind == stTS;
      sig.ivalue = sig.indication ? ivalue : 0;
      sig.value = sig.indication ? ivalue : orv::engineering_value(*rec, st.pereschet, fvalue);
      sig.iec = orv::effective_iec_quality(quality, tag->Value.pdc, st.failed);
      sig.signal_time = dt;
      sig.row_time = st.time_to_opc ? dt + st.popravka_days : now;
      s.signals.push_back(sig);
    }
  }
}

void write_rows(const PushState& s) {
  std::lock_guard lock(Tag_Table_Lock);
  for (const SignalStep& sig : s.signals) {
    TIndent& row = Tag_Table[sig.row];
    TagValue[sig.row] = sig.value;
    row.in_work = true;
    row.Quality = orv::iec_to_row_quality(sig.iec);
    row.Stamp_DateTime = sig.row_time;
  }
  for (size_t k = 1; k < s.stations.size(); ++k) {
    const StationStep& st = s.stations[k];
    if (!orv::tag_row_valid(st.alarm_row)) continue;
    TIndent& row = Tag_Table[st.alarm_row];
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
  const uint64_t generation = OPC_UA_Load_Generation();
  if (generation != s.generation) {
    s.forget();
    s.generation = generation;
  }
  orv::Ua_Time_Batch times(now);
  const int64_t ua_now = times.checked(now);
  auto& pushed = *s.pushed;
  for (const SignalStep& sig : s.signals) {
    const uint32_t ua_quality = orv::iec_to_ua_quality(sig.iec);
    Pushed next;
    next.state = ua_quality == FEXLOR4_QUALITY_GOOD ? 1 : 2;
    next.value_bits = std::bit_cast<uint64_t>(sig.value);
    next.time_bits = std::bit_cast<uint64_t>(sig.signal_time);
    Pushed& last = pushed[sig.row];
    if (last.state == next.state && last.value_bits == next.value_bits &&
        last.time_bits == next.time_bits) {
      continue;
    }
    last = next;
    const int64_t ua_time = sig.row_time == now ? ua_now : times.checked(sig.row_time);
    if (next.state == 1) {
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
  PushState& s = state();
  std::lock_guard step(s.step_mutex);
  const orv::TDateTime now = orv::Now();
  const int32_t n = std::clamp(Station_Count.load(), 0, Max_Devices);
  collect_stations(s, n);
  collect_signals(s, n, now);
  write_rows(s);
  push_to_library(s, now);
}

bool Send_TU_Command(int32_t Row, bool Value) {
  static const bool drop_log_set = (orv::set_command_drop_log(&orv::log_wrn), true);
  (void)drop_log_set;
  if (!orv::tag_row_valid(Row)) return false;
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
  if (thread == 0) return false;
  const TOpros_device* dev = Opros_Thread(thread);
  if (dev == nullptr || station < 1 || station > dev->Kol_Devices_In_Thread()) return false;
  TIEC101* link = dev->Link(station);
  if (link == nullptr) return false;
  const T_KP_thred* rec = dev->dev_Thread(station);
  const std::string what = "Command " + std::to_string(asdu) + "," + std::to_string(obj) + " for " +
                           (rec != nullptr ? rec->NameKP : std::string()) + " ";
  // Sent late, a command would act on a state the operator no longer sees.
  if (dev->StationAlarm(station)) {
    orv::log_wrn(what + "dropped: no link to the station");
    return false;
  }
  if (link->SetCommand(asdu, obj, type, Value) == TIEC101::CommandEntry::Refused) {
    orv::log_wrn(what + "refused: " + std::to_string(TIEC101::kMaxQueuedCommands) +
                 " commands already wait");
    return false;
  }
  return true;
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
}

int32_t Arm_Row(int32_t rec_index) {
  if (rec_index < 0 || rec_index >= Max_Arm_Signals) return 0;
  return arm_rows[static_cast<size_t>(rec_index)];
}

void Clear_Arm_Rows() {
  arm_rows.fill(0);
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

}  // namespace orv
