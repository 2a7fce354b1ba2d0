#include "engine/Oprocdevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include "engine/Exchange_Trace.h"
#include "platform/clock.h"
#include "platform/cp1251.h"

using orv::ft12::answer_done;
using orv::ft12::byte_at;
using orv::ft12::ends_with_end_byte;
using orv::ft12::is_single_char;
using orv::ft12::kStartFixed;
using orv::ft12::kStartVar;

namespace {

constexpr int64_t kMsPerMinute = 60000;
// A last-request time that makes the request due at the next pass, whatever the uptime.
constexpr int64_t kDueAtOnce = INT64_MIN / 2;

// Periodic requests are timed on the monotonic clock: NTP stepping the wall clock of a board
// that booted with a wrong time must neither hold them back nor bunch them up.
bool PeriodElapsed(int64_t now_ms, int64_t last_ms, int32_t minutes) {
  return minutes > 0 && now_ms - last_ms > minutes * kMsPerMinute;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The texts of the trace (Windows-1251).
struct TraceTexts {
  std::string gi = orv::W(" Опрос КП ");
  std::string ci = orv::W(" Опрос счетчиков ");
  std::string read_addr = orv::W(" Опрос адреса ");
  std::string tu_error = orv::W(" Ошибка ТУ ");
  std::string tu_exec = orv::W(" Exec ТУ ");
  std::string tu_select = orv::W(" Иниц ТУ ");
  std::string tu_timeout = orv::W(" Таймаут ТУ ");
};

const TraceTexts& texts() {
  static const TraceTexts t;
  return t;
}

// The station has ended a general interrogation: its termination, or a refusal.
bool InterrogationEnded(const TIEC_ASDU& asdu) {
  if (asdu.ptid == nullptr || asdu.ptid->Name != C_IC_NA) return false;
  const int32_t cause = asdu.COT & 0x3F;
  return cause == 10 || (asdu.COT & 0x40) != 0 || cause >= 44;
}

std::atomic<orv::CommandDropLog> command_drop_log{nullptr};

}  // namespace

void orv::set_command_drop_log(CommandDropLog log) {
  command_drop_log.store(log);
}

// ---------------------------------------------------------------------------------------------
// TOpros_device: set-up and lifecycle

TOpros_device::TOpros_device() = default;

TOpros_device::~TOpros_device() {
  if (started_ && !joined_) {
    Terminate();
    ::pthread_join(thread_, nullptr);
    joined_ = true;
  }
  ClosePort();
}

bool TOpros_device::AddStation(const T_KP_thred& station) {
  if (setup_done_ || Kol_Devices_In_Thread() >= Max_Stations_Per_Line) return false;
  dev_Thread_.push_back(station);
  return true;
}

const T_KP_thred* TOpros_device::dev_Thread(int32_t k) const {
  if (k < 1 || k > Kol_Devices_In_Thread()) return nullptr;
  return &dev_Thread_[static_cast<size_t>(k)];
}

bool TOpros_device::StationAlarm(int32_t k) const {
  if (k < 0 || static_cast<size_t>(k) > stations_ || !Alarms_) return false;
  return Alarms_[static_cast<size_t>(k)].load();
}

int32_t TOpros_device::NullAnswers(int32_t k) const {
  if (k < 0 || static_cast<size_t>(k) > stations_ || !Kol_Null_otvets_) return 0;
  return Kol_Null_otvets_[static_cast<size_t>(k)].load();
}

TIEC101* TOpros_device::Link(int32_t k) const {
  if (k < 0 || static_cast<size_t>(k) >= iec101_.size()) return nullptr;
  return iec101_[static_cast<size_t>(k)].get();
}

void TOpros_device::Setup() {
  if (setup_done_) return;
  setup_done_ = true;
  stations_ = static_cast<size_t>(Kol_Devices_In_Thread());
  const size_t n = stations_ + 1;
  trace_path_ = Program_Dir() + "Thread" + std::to_string(Number_of_Thread) + ".txt";

  iec101_.clear();
  for (size_t k = 0; k < n; ++k) iec101_.push_back(std::make_unique<TIEC101>());
  r_asdu.assign(n, std::nullopt);
  t_asdu.assign(n, std::nullopt);
  r_asduBuf.assign(n, TASDUBuf());
  t_asduBuf.assign(n, TASDUBuf());
  Alarms_ = std::make_unique<std::atomic<bool>[]>(n);
  Kol_Null_otvets_ = std::make_unique<std::atomic<int32_t>[]>(n);
  for (size_t k = 0; k < n; ++k) {
    Alarms_[k].store(false);
    Kol_Null_otvets_[k].store(0);
  }
  Step_opros_102.assign(n, 0);
  date_time_Opros_asdu.assign(n, kDueAtOnce);
  date_time_Opros_counters_101.assign(n, kDueAtOnce);
  date_time_Opros_102.assign(n, kDueAtOnce);
  Good_CRC_101.assign(n, 0);
  CurrComm2.assign(n, 0);
  CurrCommStep2.assign(n, 0);
  CurrCommTimer2.assign(n, 0);
  seen_generation_.assign(n, 0);
  refresh_gi_.assign(n, 0);
  next_poll_.assign(n, 0);
  interrogating_.assign(n, 0);
  // A command for a station of an idle line goes out at once, not after the pause.
  for (size_t k = 1; k < n; ++k) iec101_[k]->OnCommand = [this] { wake_.Wake(); };

  IecDeviceList.Clear();
  IecDeviceTmp = TIecDevice();
  IecDeviceTmp.SetParamDefault();
  for (size_t k = 1; k < n; ++k) {
    const T_KP_thred& rec = dev_Thread_[k];
    const TIecDeviceVV& vv = rec.IecDeviceVV;
    IecDeviceTmp.Name = rec.NameKP;
    IecDeviceTmp.LinkAddress = vv.LinkAddress;
    IecDeviceTmp.LinkTimeOut = vv.LinkTimeOut;
    IecDeviceTmp.PollingCycle = vv.PollingCycle;
    IecDeviceTmp.Retries = vv.Retries;
    IecDeviceTmp.sz_InfObjAddress = static_cast<uint32_t>(std::max(vv.sz_InfObjAddress, 0));
    IecDeviceTmp.sz_LinkAddress = vv.sz_LinkAddress;
    IecDeviceTmp.sz_ASDUAddress = vv.sz_ASDUAddress;
    IecDeviceTmp.tu_bit_QU = vv.bit_QU;
    IecDeviceTmp.sz_PrichinaPeredachi = vv.sz_PrichinaPeredachi;
    IecDeviceTmp.opros_na_ustr = vv.opros_na_ustr;
    IecDeviceTmp.KPAddress2 = vv.LinkAddress;
    IecDeviceTmp.ConfirmationTimeout = vv.ConfirmationTimeout;
    IecDeviceTmp.TerminationTimeout = vv.TerminationTimeout;
    IecDeviceTmp.Interval_opros_100 = std::max(vv.Interval_opros_100, 1);
    IecDeviceTmp.Interval_opros_counters_101 = vv.Interval_opros_counters_101;
    IecDeviceTmp.Interval_opros_address_102 = vv.Interval_opros_address_102;
    IecDeviceTmp.First_opros = true;
    IecDeviceList.AddDev(&IecDeviceTmp);
  }

  // First due times from the record's own periods: a general interrogation at once (one
  // minute after the start for a period of 0), counters after 11 s, reads after 16 s.
  const int64_t now = orv::SteadyMs();
  for (size_t k = 1; k < n; ++k) {
    const TIecDeviceVV& vv = dev_Thread_[k].IecDeviceVV;
    date_time_Opros_asdu[k] = now - vv.Interval_opros_100 * kMsPerMinute + 10;
    date_time_Opros_counters_101[k] = now - vv.Interval_opros_counters_101 * kMsPerMinute + 11000;
    date_time_Opros_102[k] = now - vv.Interval_opros_address_102 * kMsPerMinute + 16000;
  }
}

bool TOpros_device::Start() {
  if (started_) return false;
  Setup();
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, kStackSize);
  const int rc = ::pthread_create(&thread_, &attr, &TOpros_device::ThreadMain, this);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  started_ = true;
  return true;
}

void* TOpros_device::ThreadMain(void* self) {
  auto* t = static_cast<TOpros_device*>(self);
  try {
    t->Execute();
  } catch (...) {
    // The thread ends quietly; its owner sees Finished().
  }
  {
    std::lock_guard lock(t->done_mutex_);
    t->finished_.store(true);
  }
  t->done_cv_.notify_all();
  return nullptr;
}

bool TOpros_device::WaitFor(int64_t timeout_ms) {
  if (!started_ || joined_) return true;
  {
    std::unique_lock lock(done_mutex_);
    if (!done_cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)),
                           [this] { return finished_.load(); })) {
      return false;
    }
  }
  ::pthread_join(thread_, nullptr);
  joined_ = true;
  return true;
}

namespace {

orv::Line_Pause& line_pause() {
  static orv::Line_Pause p;
  return p;
}

}  // namespace

void orv::set_line_pause(Line_Pause pause) {
  line_pause() = std::move(pause);
}

void TOpros_device::Pause(int64_t ms) const {
  while (ms > 0 && !Terminated()) {
    const int64_t step = std::min(ms, orv::kStopCheckMs);
    orv::SleepMs(step);
    ms -= step;
  }
}

// ---------------------------------------------------------------------------------------------
// Thread body

void TOpros_device::Execute() {
  orv::SleepMs(10);
  Setup();
  const bool tcp = RTU_TCP_Thread == 1;
  if (tcp) Tcp().Connect();
  ComPortIsOpen = false;
  try {
    while (!Terminated()) {
      orv::SleepMs(1);
      if (line_pause().paused && line_pause().paused()) {
        if (tcp_) tcp_->Disconnect();
        if (!line_paused_) {
          line_paused_ = true;
          HandOver();
        }
        Pause(line_pause().step_ms);
        continue;
      }
      if (line_paused_) {
        line_paused_ = false;
        // The connection was dropped on purpose: made again at once, as at the start, not
        // after the reconnect rule's wait for a lost one.
        if (tcp) Tcp().Connect();
      }
      try {
        Tekush_Nomer = 1;
        OpenPort();
        ConfigPort();
      } catch (...) {
      }
      if (tcp) {
        PollDueStations();
        continue;
      }
      for (int32_t k = 1; k <= static_cast<int32_t>(stations_) && !Terminated(); ++k) {
        PollStation(k);
      }
    }
  } catch (...) {
  }
  ClosePort();
  if (tcp_) tcp_->Disconnect();
}

bool TOpros_device::PollDueStations() {
  bool polled = false;
  int64_t next = INT64_MAX;
  for (int32_t k = 1; k <= static_cast<int32_t>(stations_) && !Terminated(); ++k) {
    const int64_t due = next_poll_[static_cast<size_t>(k)];
    if (due > orv::SteadyMs() && !CommandActive(k)) {
      next = std::min(next, due);
      continue;
    }
    PollStation(k);
    polled = true;
  }
  // Every station is quiet: sleep until the first is due, or a command comes.
  if (!polled && next != INT64_MAX) wake_.WaitWake(next - orv::SteadyMs());
  return polled;
}

void TOpros_device::PollStation(int32_t k) {
  try {
    Tekush_Nomer = k;
    OpenPort();
    ConfigPort();
    if (Terminated()) return;
    PollDevice(IecDeviceList.GetDev(k - 1));
    if (RTU_TCP_Thread != 1) orv::SleepMs(1);
  } catch (...) {
    // One station's failure does not stop the line.
  }
}

void TOpros_device::SetCurrComm(uint8_t value) {
  const int32_t k = Tekush_Nomer;
  if (k < 1 || static_cast<size_t>(k) > stations_) return;
  CurrComm2[static_cast<size_t>(k)] = value;
  CurrCommStep2[static_cast<size_t>(k)] = 0;
}

// ---------------------------------------------------------------------------------------------
// One pass over a station

void TOpros_device::PollDevice(PIecDevice pdev) {
  const int32_t k = Tekush_Nomer;
  if (pdev == nullptr || k < 1 || static_cast<size_t>(k) > stations_) return;
  const auto ks = static_cast<size_t>(k);
  TIEC101& link = *iec101_[ks];
  if (TraceOn()) Trace(TraceF() + " Start polling dev " + pdev->Name);

  int32_t i = 0;
  bool first = true;
  bool early_stop = false;
  bool class2 = false;
  bool due_gi = false, due_ci = false, due_rd = false;
  bool doubt_gi = false;  // this pass queued the interrogation owed for values in doubt
  link.fl101 |= fl_Active;
  std::string txs;
  const bool tcp = RTU_TCP_Thread == 1;
  bool quiet = false;

  for (;;) {
    ++i;
    if (link.isWaitSend() || first) {
      const int32_t len = std::clamp(link.TxLenkd, int32_t{0}, PROT_BUF_SIZE);
      txs.assign(reinterpret_cast<const char*>(link.TxBuf.data()), static_cast<size_t>(len));
    }
    if (txs.size() == 5 && (byte_at(txs, 1) == 0x7B || byte_at(txs, 1) == 0x5B) &&
        (byte_at(txs, 2) == 200 || byte_at(txs, 2) == 201)) {
      class2 = true;
    }
    if (!txs.empty()) SendBytes(txs);
    link.ClearWaitSend();
    sr.clear();
    if (!txs.empty()) {
      ReceiveBytes();
      CompleteAnswer(pdev->sz_LinkAddress);
    }
    if (TraceOn()) Trace(TraceF() + " sr= " + HexDump(sr));

    link.ReceivePut(as_bytes(sr));
    bool good = link.ReceiveGetKadr(pdev);
    if (sr.size() < 4 && !is_single_char(sr)) good = false;

    // Answer accounting: only a frame that passed every check and came from this station is
    // an answer. Noise, half frames, bad checksums and other stations' frames count as none.
    if (!good && !txs.empty()) {
      const int32_t silent = std::min(Kol_Null_otvets_[ks].load(), INT32_MAX - 1) + 1;
      Kol_Null_otvets_[ks].store(silent);
      // The link still repeats a frame already sent, with its frame count bit unchanged.
      const bool reset = silent > kSilentPassesBeforeReset;
      StationSilent(k, pdev, !reset && silent > kSilentPassesBeforeBad);
      if (reset) LinkReset(k, pdev);
    } else {
      Kol_Null_otvets_[ks].store(0);
      Alarms_[ks].store(first && txs.empty());
    }

    // A station at link address 200/201 ends its pass at a short answer to a class 2 poll.
    if (!first && class2 && (sr.size() == 5 || (sr.size() == 6 && pdev->sz_LinkAddress == 2))) {
      early_stop = true;
    }

    first = false;
    Good_CRC_101[ks] = good ? 1 : 0;
    if (good) {
      link.SetReseiveKadr();
      if (TraceOn()) Trace(TraceF() + " Good CRC " + HexDump(sr));
    }
    link.last_good_crc = good;

    const bool owed = refresh_gi_[ks] != 0;
    ScheduleRequests(k, pdev, i, due_gi, due_ci, due_rd);
    if (owed && refresh_gi_[ks] == 0) doubt_gi = true;
    HandleCommandSlot(k, pdev);

    link.Work(pdev, r_asduBuf[ks], t_asduBuf[ks], pdev->First_opros);

    if (r_asduBuf[ks].Get(r_asdu[ks])) {
      if (good && r_asdu[ks]) {
        try {
          r_asdu[ks]->ReceiveRaspak(pdev, Number_of_Thread, TagSignalList2);
        } catch (...) {
          // A bad ASDU is dropped.
        }
        // A value the interrogation did not bring stays in doubt.
        if (InterrogationEnded(*r_asdu[ks])) interrogating_[ks] = 0;
      }
      early_stop = false;
    }

    if (!good && TraceOn()) Trace(TraceF() + " Error - " + HexDump(sr));

    if ((pdev->flASDU2 & fl_DeviceReady) != 0) {
      RunCommandSequence(k, pdev, due_gi);
    } else {
      SetCommandState(1);
    }
    if (pdev->opros_na_ustr < 1) pdev->opros_na_ustr = 10;

    // A class poll of a ready link answered with neither user data nor ACD.
    quiet = good && (pdev->flASDU2 & fl_DeviceReady) != 0 && txs.size() >= 4 &&
            byte_at(txs, 0) == kStartFixed &&
            ((byte_at(txs, 1) & 0x0F) == 10 || (byte_at(txs, 1) & 0x0F) == 11) &&
            (is_single_char(sr) || (byte_at(sr, 0) == kStartFixed && (byte_at(sr, 1) & 0x20) == 0));
    if (quiet && StationBusy(k, pdev, due_gi || due_ci)) quiet = false;

    // A serial station whose values are in doubt keeps its turn until the interrogation owed
    // for them has ended: events it queued ahead of the answer would otherwise hold them Bad
    // for another cycle of the line.
    const bool settling =
        !tcp && doubt_gi && interrogating_[ks] != 0 && i < kDoubtInterrogationExchanges;
    if (Terminated() || (i >= pdev->opros_na_ustr && !settling) || early_stop || Alarms_[ks].load())
      break;
    if (tcp && quiet) break;
  }
  if (tcp) next_poll_[ks] = quiet ? orv::SteadyMs() + TcpTiming.IdlePause : 0;
  if (TraceOn()) Trace(TraceF() + " Stop polling dev " + pdev->Name);
}

void TOpros_device::LinkReset(int32_t k, PIecDevice pdev) {
  const auto ks = static_cast<size_t>(k);
  SetCommandState(1);
  CurrComm2[ks] = 0;
  pdev->flASDU2 = 0;
  iec101_[ks]->fl101 = fl_Active;

  DropCommands(k, pdev);
  // A station flushes its events when its link is reset.
  ValuesInDoubt(k, pdev);
}

void TOpros_device::StationSilent(int32_t k, PIecDevice pdev, bool values_in_doubt) {
  const auto ks = static_cast<size_t>(k);
  Alarms_[ks].store(true);
  // The station has lost its link: a command under way would go out late, if at all.
  DropCommands(k, pdev);
  if (values_in_doubt && refresh_gi_[ks] == 0) ValuesInDoubt(k, pdev);
}

void TOpros_device::HandOver() {
  // Another master polls the stations now: what this thread holds ages from here on, and the
  // stations' links belong to the other master. So no link until a station answers this
  // thread again, which starts each link afresh and interrogates first; each value stays Bad
  // until the station sends it anew.
  for (int32_t k = 1; k <= static_cast<int32_t>(stations_); ++k) {
    Tekush_Nomer = k;
    Alarms_[static_cast<size_t>(k)].store(true);
    if (const PIecDevice pdev = IecDeviceList.GetDev(k - 1)) LinkReset(k, pdev);
  }
}

void TOpros_device::ValuesInDoubt(int32_t k, PIecDevice pdev) {
  const auto ks = static_cast<size_t>(k);
  // The station may have restarted or lost events meanwhile: what we hold may be out of date
  // until the station sends it again.
  MarkStale(pdev, true);
  refresh_gi_[ks] = 1;
  interrogating_[ks] = 0;
  // A request queued before the silence would go out ahead of the interrogation. Counters and
  // read values are asked for right after it, or they would stay in doubt until their next
  // period.
  t_asduBuf[ks].Buf.reset();
  iec101_[ks]->urgent_asdu = false;
  if (pdev->Interval_opros_counters_101 > 0) date_time_Opros_counters_101[ks] = kDueAtOnce;
  if (pdev->Interval_opros_address_102 > 0) date_time_Opros_102[ks] = kDueAtOnce;
}

bool TOpros_device::StationBusy(int32_t k, PIecDevice pdev, bool due) const {
  const auto ks = static_cast<size_t>(k);
  // An interrogation whose station never ends it holds the line only so long.
  constexpr int64_t kInterrogationBusyMs = 10000;
  return due || refresh_gi_[ks] != 0 || t_asduBuf[ks].Buf.has_value() || CommandActive(k) ||
         (interrogating_[ks] != 0 && orv::SteadyMs() - interrogating_[ks] < kInterrogationBusyMs) ||
         ReadsPending(pdev);
}

bool TOpros_device::ReadsPending(PIecDevice pdev) const {
  if (pdev->Interval_opros_address_102 <= 0 || must_opros_102.empty()) return false;
  std::lock_guard lock(TagSignalList2.Lock());
  const int32_t count =
      std::min(TagSignalList2.Count(), static_cast<int32_t>(must_opros_102.size()));
  for (int32_t j = 0; j < count; ++j) {
    const PTagSignal tag = TagSignalList2.GetTag(j);
    if (tag != nullptr && tag->FKPAddress == pdev->KPAddress2 &&
        must_opros_102[static_cast<size_t>(j)] != 0)
      return true;
  }
  return false;
}

void TOpros_device::DropCommands(int32_t k, PIecDevice pdev) {
  // Sent after the link returns, a command would act on a state the operator no longer sees.
  std::vector<TIEC101::PendingCommand> dropped;
  iec101_[static_cast<size_t>(k)]->DropCommands(&dropped);
  if (dropped.empty()) return;
  pdev->select_get = false;
  DropQueuedCommandAsdu(k);
  for (const auto& c : dropped) LogCommandDrop(pdev, c.asdu, c.obj, "link to the station lost");
}

void TOpros_device::MarkStale(PIecDevice pdev, bool stale) {
  std::lock_guard lock(TagSignalList2.Lock());
  const int32_t count = TagSignalList2.Count();
  for (int32_t j = 0; j < count; ++j) {
    const PTagSignal tag = TagSignalList2.GetTag(j);
    if (tag != nullptr && tag->FKPAddress == pdev->KPAddress2) tag->Stale = stale;
  }
}

bool TOpros_device::CommandActive(int32_t k) const {
  const TIEC101::CommandSlot slot = iec101_[static_cast<size_t>(k)]->GetCommand();
  return slot.Asdu_Adr_TU != 0 && !slot.done;
}

void TOpros_device::ScheduleRequests(int32_t k, PIecDevice pdev, int32_t i, bool& due_gi,
                                     bool& due_ci, bool& due_rd) {
  const auto ks = static_cast<size_t>(k);
  const int64_t now = orv::SteadyMs();
  if (PeriodElapsed(now, date_time_Opros_asdu[ks], pdev->Interval_opros_100)) due_gi = true;
  if (PeriodElapsed(now, date_time_Opros_counters_101[ks], pdev->Interval_opros_counters_101)) {
    due_ci = true;
  }
  if (PeriodElapsed(now, date_time_Opros_102[ks], pdev->Interval_opros_address_102)) {
    due_rd = true;
  }

  if (due_rd) {
    std::lock_guard lock(TagSignalList2.Lock());
    const int32_t count = TagSignalList2.Count();
    if (must_opros_102.size() < static_cast<size_t>(count) + 1) {
      must_opros_102.resize(static_cast<size_t>(count) + 1, 0);
    }
    for (int32_t j = 0; j < count; ++j) {
      const PTagSignal tag = TagSignalList2.GetTag(j);
      if (tag != nullptr && tag->FKPAddress == pdev->KPAddress2) {
        must_opros_102[static_cast<size_t>(j)] = 1;
      }
    }
    due_rd = false;
    date_time_Opros_102[ks] = now;
  }

  // The interrogation owed for values in doubt goes out before anything else: at the
  // station's first answer when its link is still up, else once the link is up again. No
  // command can be under way then: the silence dropped them, and a new one waits for it.
  const bool owed = refresh_gi_[ks] != 0;
  if (owed) due_gi = true;
  const bool ready = (pdev->flASDU2 & fl_DeviceReady) != 0;
  if (Good_CRC_101[ks] == 0 || (i <= 1 && !(owed && ready))) return;
  // One request at a time, and none between a command's select and its execute: the due
  // flags wait for a later exchange.
  if (t_asduBuf[ks].Buf.has_value() || (CommandActive(k) && !owed)) return;
  bool queued = false;
  if (i == 40 || due_gi) {
    CreateAsduInterrogation(nullptr, pdev, t_asdu[ks]);
    if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
    iec101_[ks]->urgent_asdu = owed && t_asdu[ks].has_value();
    due_gi = false;
    refresh_gi_[ks] = 0;
    interrogating_[ks] = orv::SteadyMs();
    if (TraceOn()) Trace(TraceT() + texts().gi);
    date_time_Opros_asdu[ks] = now;
    queued = true;
  } else if (due_ci) {
    CreateAsduCounterInterrogation(nullptr, pdev, t_asdu[ks]);
    if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
    due_ci = false;
    if (TraceOn()) Trace(TraceT() + texts().ci);
    date_time_Opros_counters_101[ks] = now;
    queued = true;
  } else if (pdev->Interval_opros_address_102 > 0 && !must_opros_102.empty()) {
    int32_t asdu_addr = 0;
    int32_t obj_addr = 0;
    int32_t found = -1;
    {
      std::lock_guard lock(TagSignalList2.Lock());
      const int32_t count =
          std::min(TagSignalList2.Count(), static_cast<int32_t>(must_opros_102.size()));
      for (int32_t j = 0; j < count && found < 0; ++j) {
        const PTagSignal tag = TagSignalList2.GetTag(j);
        if (tag != nullptr && tag->FKPAddress == pdev->KPAddress2 &&
            must_opros_102[static_cast<size_t>(j)] != 0) {
          found = j;
          asdu_addr = tag->FAsduAddress;
          obj_addr = tag->FObjAddress;
        }
      }
    }
    if (found >= 0) {
      if (Step_opros_102[ks] < 6) {
        ++Step_opros_102[ks];
      } else {
        pdev->Adddres_obj_102 = obj_addr;
        CreateAsduRead(nullptr, pdev, t_asdu[ks], asdu_addr, obj_addr);
        if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
        if (TraceOn()) {
          Trace(TraceT() + texts().read_addr + std::to_string(asdu_addr) + "," +
                std::to_string(obj_addr));
        }
        must_opros_102[static_cast<size_t>(found)] = 0;
        Step_opros_102[ks] = 0;
        queued = true;
      }
    }
  }
  if (queued) CurrCommStep2[ks] = 2;
}

void TOpros_device::HandleCommandSlot(int32_t k, PIecDevice pdev) {
  const auto ks = static_cast<size_t>(k);
  TIEC101& link = *iec101_[ks];
  TIEC101::CommandSlot slot = link.GetCommand();
  auto addr_of = [](const TIEC101::CommandSlot& c) {
    return std::to_string(c.Asdu_Adr_TU) + "," + std::to_string(c.Obj_addr_TU);
  };

  // Timeout first, so that a command older than it never goes out: its whole age since it
  // was written.
  if (slot.Asdu_Adr_TU != 0 && orv::SteadyMs() - slot.dt_TU_steady_ms > kCommandTimeoutMs) {
    // A command that has ended only leaves the slot.
    if (!slot.done && TraceOn()) Trace(TraceT() + texts().tu_timeout + addr_of(slot));
    if (!slot.done && !slot.Wait_otvet_exec) {
      LogCommandDrop(pdev, slot.Asdu_Adr_TU, slot.Obj_addr_TU, "not carried out in time");
    }
    ClearCommandSlot(k, pdev, slot.Generation);
    slot = link.GetCommand();
  }

  // The station has answered the last step sent: a confirmed or refused execute, or a refused
  // select, ends the command and lets the next queued one in.
  if (slot.Asdu_Adr_TU != 0 && !slot.done && slot.Generation == seen_generation_[ks] &&
      pdev->tu_answers != slot.answers_at_send &&
      (slot.Wait_otvet_exec || (slot.Wait_otvet_select && !pdev->select_get))) {
    if (pdev->error_tu && TraceOn()) Trace(TraceT() + texts().tu_error + addr_of(slot));
    std::vector<TIEC101::PendingCommand> stale;
    link.FinishCommand(slot.Generation, &stale);
    DropQueuedCommandAsdu(k);
    LogStaleCommands(pdev, stale);
    slot = link.GetCommand();
  }

  // A new command starts with a clean handshake: flags left by an earlier one must not
  // decide this one.
  if (slot.Generation != seen_generation_[ks]) {
    seen_generation_[ks] = slot.Generation;
    pdev->select_get = false;
    pdev->error_tu = false;
    pdev->exec_get = false;
  }
  if (slot.done) return;
  // The interrogation owed for values in doubt goes first.
  if (refresh_gi_[ks] != 0 || link.urgent_asdu) return;
  const bool good = Good_CRC_101[ks] != 0;
  const bool addressed = slot.Asdu_Adr_TU != 0 && slot.Obj_addr_TU != 0;
  const std::string addr = addr_of(slot);

  // Execute step (direct types need no select).
  if (slot.Type_TU_45_46 == 1 || slot.Type_TU_45_46 == 3) pdev->select_get = true;
  if (good && addressed && !slot.select_tu && slot.exec_tu && pdev->select_get) {
    pdev->tek_type_tu_t = slot.Type_TU_45_46;
    if (pdev->error_tu) {
      if (TraceOn()) Trace(TraceT() + texts().tu_error + addr);
      // Nothing goes out for a refused command, not even one already queued.
      ClearCommandSlot(k, pdev, slot.Generation);
    } else {
      if (TraceOn()) Trace(TraceT() + texts().tu_exec + addr);
      CreateAsduTuExec(nullptr, pdev, t_asdu[ks]);
      if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
    }
  }

  // Select step.
  if (good && addressed && slot.select_tu) {
    pdev->tek_type_tu_t = slot.Type_TU_45_46;
    pdev->select_get = false;
    CreateAsduTuSelect(nullptr, pdev, t_asdu[ks]);
    if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
    if (TraceOn()) Trace(TraceT() + texts().tu_select + addr);
  }
}

void TOpros_device::ClearCommandSlot(int32_t k, PIecDevice pdev, uint64_t generation) {
  TIEC101& link = *iec101_[static_cast<size_t>(k)];
  // A command written meanwhile is a new one and stays.
  std::vector<TIEC101::PendingCommand> stale;
  link.ClearCommand(generation, &stale);
  pdev->select_get = false;
  DropQueuedCommandAsdu(k);
  LogStaleCommands(pdev, stale);
}

void TOpros_device::DropQueuedCommandAsdu(int32_t k) {
  // A command ASDU still waiting in the box belongs to the command that just left the slot.
  auto& queued = t_asduBuf[static_cast<size_t>(k)].Buf;
  if (queued && IsCommandAsdu(*queued)) queued.reset();
}

void TOpros_device::LogStaleCommands(PIecDevice pdev,
                                     const std::vector<TIEC101::PendingCommand>& stale) const {
  for (const auto& c : stale) {
    LogCommandDrop(pdev, c.asdu, c.obj,
                   "older than " + std::to_string(kCommandTimeoutMs / 1000) + " s");
  }
}

void TOpros_device::LogCommandDrop(PIecDevice pdev, int32_t asdu, int32_t obj,
                                   std::string_view why) const {
  const orv::CommandDropLog log = command_drop_log.load();
  if (log == nullptr) return;
  log("Command " + std::to_string(asdu) + "," + std::to_string(obj) + " for " + pdev->Name +
      " dropped: " + std::string(why));
}

void TOpros_device::RunCommandSequence(int32_t k, PIecDevice pdev, bool& due_gi) {
  const auto ks = static_cast<size_t>(k);
  uint8_t& comm = CurrComm2[ks];
  uint8_t& step = CurrCommStep2[ks];
  if (comm == 0) return;
  if (step == 0) {
    step = 1;
    CurrCommTimer2[ks] = orv::SteadyMs();
  }
  if (step == 2 && orv::SteadyMs() - CurrCommTimer2[ks] > 3000) step = 4;
  auto put = [&] {
    if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
  };
  switch (comm) {
    case 1:
      if (step == 1)
        step = 2;
      else if (step == 3 || step == 4)
        SetCommandState(2);
      break;
    case 2:
      if (step == 1) {
        CreateAsduCommand(2, pdev, t_asdu[ks]);
        put();
        step = 2;
      } else if (step == 4) {
        SetCommandState(5);
      } else if (step == 3) {
        SetCommandState(4);
      }
      break;
    case 4:
      if (step == 1) {
        CreateAsduCommand(3, pdev, t_asdu[ks]);
        put();
        CreateAsduCommand(4, pdev, t_asdu[ks]);
        put();
        step = 2;
      } else if (step == 3 || step == 4) {
        SetCommandState(5);
      }
      break;
    case 5:
      if (step == 1) {
        CreateAsduInterrogation(nullptr, pdev, t_asdu[ks]);
        put();
        step = 2;
        due_gi = false;
        interrogating_[ks] = orv::SteadyMs();
      } else if (step == 3) {
        SetCommandState(0);
      } else if (step == 4) {
        SetCommandState(5);
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Line transport

// Reads the rest of a frame that came in pieces; at most five more reads.
void TOpros_device::CompleteAnswer(int32_t link_address_size) {
  if (sr.size() <= 1 || answer_done(sr, link_address_size)) return;
  if (byte_at(sr, 0) != kStartVar && byte_at(sr, 0) != kStartFixed) {
    sr.clear();
    return;
  }
  std::string joined = sr;
  ReceiveBytes();
  joined += sr;
  if (!answer_done(joined, link_address_size)) {
    ReceiveBytes();
    joined += sr;
    for (int n = 0; n < 3 && sr.size() > 1 && !ends_with_end_byte(sr); ++n) {
      ReceiveBytes();
      joined += sr;
    }
  }
  sr = std::move(joined);
}

// ---------------------------------------------------------------------------------------------
// Trace

bool TOpros_device::TraceOn() const {
  return Save_Obmen_v_File.load();
}

void TOpros_device::Trace(std::string_view line) const {
  if (!TraceOn()) return;
  const std::string path =
      trace_path_.empty() ? Program_Dir() + "Thread" + std::to_string(Number_of_Thread) + ".txt"
                          : trace_path_;
  orv::exchange_traces().append(path, line, static_cast<uint64_t>(TraceCapBytes));
}

std::string TOpros_device::TraceF() {
  return orv::TraceTimeF();
}

std::string TOpros_device::TraceT() {
  return orv::TraceTimeT();
}

// ---------------------------------------------------------------------------------------------
// Serial port

bool TOpros_device::OpenPort() {
  if (ComPortIsOpen || RTU_TCP_Thread == 1) return true;
  int fd = ::open(Port.c_str(), O_RDWR | O_NOCTTY | O_DSYNC | O_CLOEXEC, 0666);
  std::string why = fd < 0 ? SerialErrorText(errno) : std::string();
  // Only a terminal is a serial line; any other file is refused.
  if (fd >= 0 && ::isatty(fd) == 0) {
    ::close(fd);
    fd = -1;
    why = "not a terminal";
  }
  if (TraceOn()) Trace(TraceT() + " ComHandle " + std::to_string(fd));
  if (fd == 0) {
    ::close(fd);
    fd = -1;
    why = "no usable handle";
  }
  ComFile = fd;
  Fhandle = fd;
  if (fd < 0) {
    ComPortIsOpen = false;
    serial_log_.NotOpened(Number_of_Thread, Port, why, OperatorLog);
    AllStationsSilent();
    Pause(1000);
    return false;
  }
  // Bytes left on the line from before (a late answer to an earlier master) would spoil the
  // first answer.
  ::tcflush(fd, TCIOFLUSH);
  ComPortIsOpen = true;
  // A fresh handle has none of our settings yet.
  Tekush_Config_string_ComPort.clear();
  return true;
}

void TOpros_device::ClosePort() {
  if (ComPortIsOpen && ComFile >= 0) ::close(ComFile);
  ComPortIsOpen = false;
  ComFile = -1;
  Fhandle = -1;
}

bool TOpros_device::ConfigPort() {
  if (RTU_TCP_Thread == 1) return true;
  const T_KP_thred* rec = dev_Thread(Tekush_Nomer);
  if (rec == nullptr) return false;
  const TIecDeviceVV& vv = rec->IecDeviceVV;
  const std::string cfg =
      "baud=" + std::to_string(vv.BaudRate) + "parity=" + vv.Parity + "data=8stop=1";
  if (cfg == Tekush_Config_string_ComPort) return true;
  Tekush_Config_string_ComPort = cfg;
  try {
    SetSerialRequest(vv.BaudRate, 8, vv.Parity.empty() ? 'N' : vv.Parity[0], 0, false, false);
    return true;
  } catch (...) {
    return false;
  }
}

void TOpros_device::SetSerialRequest(int32_t speed, int32_t byte_size, char parity,
                                     int32_t stop_code, bool soft_flow, bool hard_flow) {
  SerialRequest = TSerialRequest{};
  SerialRequest.Speed = speed;
  SerialRequest.ByteSize = byte_size;
  SerialRequest.StopCode = stop_code;
  SerialRequest.Flags = kFlagBinary;
  switch (std::toupper(static_cast<unsigned char>(parity))) {
    case 'E':
    case 'O':
    case 'M':
    case 'S':
      SerialRequest.Parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity)));
      SerialRequest.Flags |= kFlagParityCheck;
      break;
    default:
      SerialRequest.Parity = 'N';
      break;
  }
  if (soft_flow) SerialRequest.Flags |= kFlagSoftFlow;
  if (hard_flow) SerialRequest.Flags |= kFlagHardFlow;
  ApplySerialRequest();
}

void TOpros_device::ApplySerialRequest() {
  RequestToTermios();
  if (Fhandle >= 0) ::tcsetattr(Fhandle, TCSANOW, &SerialTermios);  // errors are not reported
}

void TOpros_device::RequestToTermios() {
  SerialTermios = orv::build_serial_termios(SerialRequest.Speed, SerialRequest.Parity,
                                            SerialRequest.StopCode, Timeout_Merc230.load());
  if (SerialSilenceOverride > 0) SerialTermios.c_cc[VTIME] = SerialSilenceOverride;
}

void TOpros_device::SetSerialError(ssize_t result, int err) {
  FLastError = result == -1 ? err : 0;
  FLastErrorDesc = SerialErrorText(FLastError);
}

int32_t TOpros_device::current_link_address_size() const {
  const T_KP_thred* rec = dev_Thread(Tekush_Nomer);
  return rec != nullptr ? rec->IecDeviceVV.sz_LinkAddress : 1;
}

int32_t TOpros_device::current_baud() const {
  const T_KP_thred* rec = dev_Thread(Tekush_Nomer);
  return rec != nullptr ? rec->IecDeviceVV.BaudRate : 0;
}

orv::TcpLineTransport& TOpros_device::Tcp() {
  if (!tcp_) {
    tcp_ = std::make_unique<orv::TcpLineTransport>(Host_Thread, Port_Thread, wake_);
    tcp_->Timing = TcpTiming;
    tcp_->trace = [this](std::string_view line) { Trace(line); };
  }
  return *tcp_;
}

void TOpros_device::SendBytes(const std::string& data) {
  if (RTU_TCP_Thread == 1)
    TcpSend(data);
  else
    SerialSend(data);
  if (TraceOn()) Trace(TraceF() + " -> " + HexDump(data));
}

void TOpros_device::ReceiveBytes() {
  if (RTU_TCP_Thread == 1)
    TcpReceive();
  else
    SerialReceive();
  if (TraceOn()) Trace(TraceF() + " <- " + HexDump(sr));
}

void TOpros_device::SerialDeviceLost(const std::string& why) {
  ClosePort();
  serial_log_.Lost(Number_of_Thread, Port, why, OperatorLog);
  AllStationsSilent();
}

void TOpros_device::AllStationsSilent() {
  if (!setup_done_) return;
  // No station can answer without the device: waiting for each one's silent passes would show
  // its held values as Good for minutes on a long line.
  for (int32_t k = 1; k <= static_cast<int32_t>(stations_); ++k) {
    const PIecDevice pdev = IecDeviceList.GetDev(k - 1);
    if (pdev != nullptr) StationSilent(k, pdev, true);
  }
}

void TOpros_device::SerialSend(const std::string& data) {
  const ssize_t n = ::write(ComFile, data.data(), data.size());
  const int err = errno;
  SetSerialError(n, err);
  if (FLastErrorDesc != "OK" && TraceOn()) Trace(TraceT() + " Error = " + FLastErrorDesc);
  if (ComPortIsOpen) {
    const std::string gone = orv::serial_device_gone(ComFile, n, err);
    if (!gone.empty())
      SerialDeviceLost(gone);
    else if (n > 0)
      serial_log_.Worked(Number_of_Thread, Port, OperatorLog);
  }
  if (Tekush_Nomer > 0) orv::SleepMs(orv::post_write_wait_ms(data.size(), current_baud()));
}

void TOpros_device::SerialReceive() {
  if (TraceOn()) Trace(TraceF() + " Start read ");
  sr.clear();
  std::string got;
  if (ComPortIsOpen) {
    const int64_t tm = Timeout_Merc230.load();
    const int64_t w = Tekush_Nomer > 0 ? orv::read_wait_ms(tm, current_baud()) : 0;
    char buf[orv::kMaxSerialRead];
    auto read_once = [&]() -> uint32_t {
      const size_t room = orv::kMaxSerialRead - got.size();
      const ssize_t r = ::read(ComFile, buf, room);
      const std::string gone = orv::serial_device_gone(ComFile, r, errno);
      if (!gone.empty()) SerialDeviceLost(gone);
      return static_cast<uint32_t>(r);
    };
    uint32_t n = 0;
    do {
      if (got.size() >= orv::kMaxSerialRead) break;  // a flood without silence is cut here
      if (w > 0) orv::SleepMs(w);
      n = read_once();
      if (!ComPortIsOpen) break;
      if (n > 50000) {
        // A read error: wait a little longer and try once more.
        orv::SleepMs(w + tm);
        if (TraceOn())
          Trace(TraceT() + " Wait -> sleep ->" + std::to_string(n) +
                " ComFile=" + std::to_string(ComFile));
        n = read_once();
        if (n < 290 && TraceOn()) Trace(TraceT() + " BytesRead OK " + std::to_string(n));
      } else if (n > 0 && TraceOn()) {
        Trace(TraceT() + " BytesRead " + std::to_string(n));
      }
      if (n > 2000) {
        if (TraceOn()) Trace(TraceT() + " BytesRead " + std::to_string(n));
        if (n > 45000) {
          if (TraceOn()) Trace(TraceT() + " Bad DATA. sllep BytesRead=" + std::to_string(n));
          orv::SleepMs(5);
        }
      }
      if (n > 0 && n < 2000) got.append(buf, n);
      if (ends_with_end_byte(got) || is_single_char(got)) break;
    } while (n != 0 && n <= 310 && !Terminated());
  }
  if (got.size() < 2000) sr = got;
  sr_Kol_Data_Receive = static_cast<int32_t>(got.size());
  sr_data.assign(got.begin(), got.end());
}

// ---------------------------------------------------------------------------------------------
// TCP

void TOpros_device::TcpSend(const std::string& data) {
  const int64_t before = Tcp().LastGoodSend();
  Tcp().Send(data);
  if (Tcp().LastGoodSend() != before) Date_TimeLastOprosGood = orv::Now();
}

void TOpros_device::TcpReceive() {
  const int64_t before = Tcp().LastGoodSend();
  Tcp().Receive(sr, orv::link_address_bytes(current_link_address_size()));
  if (Tcp().LastGoodSend() != before) Date_TimeLastOprosGood = orv::Now();
}
