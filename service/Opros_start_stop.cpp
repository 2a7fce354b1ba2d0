/*
 * Distributes the station table over polling-thread slots, one per line matched by port, giving
 * each thread its station records and, through Setup_Thread_Tags (which takes the station from
 * Current_KP), its signal tags. start_opros then starts the threads, runs the optional hook,
 * builds the OPC UA space and runs the web server step, in that order. The web server step reads
 * cnf.ini and either starts a retrying server or waits for the file, with web_settings_now
 * consulted on each retry. stop_and_join_lines terminates every thread and frees those that end in
 * time.
 */
#include "service/Opros_start_stop.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "engine/LibTo.h"
#include "engine/u_PJoint.h"
#include "engine/u_TagList.h"
#include "platform/capped_log.h"
#include "platform/file_system.h"
#include "service/Cnf_Ini.h"
#include "service/Http_Request.h"
#include "service/Opros_Threads.h"
#include "service/Service_Log.h"
#include "service/Tag_Push.h"
#include "service/create_opc_ua_s.h"
#include "service/rpi_get_info.h"
#include "service/u_daemon_core.h"

int32_t Current_KP = 0;

namespace {

constexpr int32_t kSignalFlags = 8272;  // bfl_CifAdd, bfl_PrDisp, bfl_TxtAbsent
// A station's signal records share sstID station + 1000, so station 3 gets 1003.
constexpr int32_t kGroupBase = 1000;
// Per-thread cap on measured-value ranges; past it, a record is made without one.
constexpr int32_t kMaxTitBounds = 7000;

std::mutex command_mutex;
// Indexed [thread][station in line]; row and column 0 are never written, and every read or write
// holds command_mutex.
std::array<std::array<orv::Thread_Command_Entry, Max_Stations_Per_Line + 1>, Max_Lines + 1>
    command_table;

std::string station_label(int32_t k, const T_KP& kp) {
  return "station " + std::to_string(k) + " \"" + kp.NameKP + "\"";
}

// The row's line and position are written together under Station_Table_Lock; 0 and 0 record a
// refused station.
void set_station_thread(int32_t k, int32_t thread, int32_t in_thread) {
  std::lock_guard lock(Station_Table_Lock);
  Station_Table[k].Nomer_Thread_ = thread;
  Station_Table[k].NomerPC_in_Thread = in_thread;
}

void warn_common_address(int32_t k, const T_KP& kp, const std::string& name, int32_t adr_asdu,
                         int32_t link_address) {
  // Equal addresses stay silent, so only a signal whose AdrASDU differs from the link address
  // warns.
  if (adr_asdu == link_address) return;
  orv::log_wrn(station_label(k, kp) + ": signal \"" + name + "\" has AdrASDU " +
               std::to_string(adr_asdu) + ", not the link address " + std::to_string(link_address) +
               "; it is looked up with the link address");
}

// A line's own lines: a fault as a warning, its end as a line of its own in "log_service.txt"
// (the console shows it as information).
void line_log(bool warning, const std::string& text) {
  if (warning) {
    orv::log_wrn(text);
    return;
  }
  Log_WriteLn(LOG_INFO, text);
  orv::service_log_line(text);
}

// The line of station kp: the last thread with the same port (and TCP port for a TCP
// station); 0 when none.
int32_t find_line(const T_KP& kp) {
  // Each match overwrites found, so when two lines match, the higher number wins; the clamp keeps
  // a stray Thread_Count from indexing past the array.
  int32_t found = 0;
  const int32_t count = std::clamp(Thread_Count.load(), 0, Max_Lines);
  for (int32_t j = 1; j <= count; ++j) {
    const TOpros_device* t = Opros_Threads[static_cast<size_t>(j)].get();
    if (t != nullptr && orv::same_line(t->Port, t->Port_TCP_Thread, kp)) found = j;
  }
  return found;
}

// "cnf.ini" as the web server's retries read it, so that a mended file needs no restart of the
// worker: missing or unreadable, wait for it; the web server off, stop trying; else its port
// and password (no request is served before the server listens).
orv::Web_Retry_Step web_settings_now(const std::string& path) {
  // The text is read only to tell a missing or unreadable file from a present one;
  // Read_Cnf_Ini_Settings parses the file again from the path.
  std::string text;
  if (!orv::read_file(path, text)) return {orv::Web_Retry_Step::Kind::Wait, 0};
  TCnfIni settings = Read_Cnf_Ini_Settings(path);
  if (!settings.UseWebServer) return {orv::Web_Retry_Step::Kind::Stop, 0};
  // The globals change only when the server is on, so Wait or Stop leaves the last settings in
  // place.
  UseWebServer = true;
  Port_WebServ = settings.Port_WebServ;
  pwd = std::move(settings.pwd);
  return {orv::Web_Retry_Step::Kind::Listen, settings.Port_WebServ};
}

void start_web_server_step() {
  try {
    const std::string path = Cnf_Ini_Path();
    const TCnfIni settings = Read_Cnf_Ini_Settings(path);
    UseWebServer = settings.UseWebServer;
    Port_WebServ = settings.Port_WebServ;
    Save_Obmen_v_File = settings.Save_Obmen_v_File;
    // The lambda copies path, so it does not depend on this function's frame.
    auto source = [path] { return web_settings_now(path); };
    if (!UseWebServer) {
      // Missing or unreadable, the file is watched for: one put back switches the server on.
      std::string text;
      if (!orv::read_file(path, text)) Wait_For_Web_Server(source);
      return;
    }
    std::string error;
    // The web server is the remote way back in: it keeps trying.
    if (!Start_Web_Server_Retrying(Port_WebServ, error, source)) throw std::runtime_error(error);
  } catch (const std::exception& e) {
    // Any failure of the step, in parsing or in starting, ends here as one line in log_iec104.txt,
    // and the step returns.
    Append_Line_To_File(std::string("Web Serv Error ") + e.what(), "log_iec104.txt");
  } catch (...) {
    Append_Line_To_File("Web Serv Error", "log_iec104.txt");
  }
}

}  // namespace

void Append_Line_To_File(const std::string& Line, const std::string& FileName) {
  try {
    orv::append_capped_line(Program_Dir() + FileName, Line);
  } catch (...) {
    // A log line that cannot be written is lost.
  }
}

void Setup_Thread_Tags(int32_t ThreadNo, const std::string& /*Text*/, bool /*Flag*/) {
  // Out-of-range thread numbers, empty slots and invalid station rows add nothing and report
  // nothing.
  if (ThreadNo < 1 || ThreadNo > Max_Lines) return;
  TOpros_device* t = Opros_Threads[static_cast<size_t>(ThreadNo)].get();
  const int32_t s = Current_KP;
  if (t == nullptr || !orv::station_row_valid(s)) return;
  if (!ArmSignals) ArmSignals = std::make_unique<TArmSignals>();
  const T_KP& kp = Station_Table[s];
  const int32_t sst_id = s + kGroupBase;
  const int32_t a = kp.IecDeviceVV.LinkAddress;
  const PTagCategory ts_category = TagCategoryList1 ? TagCategoryList1->GetPtc(tcn_TS) : nullptr;
  const PTagCategory ti_category = TagCategoryList1 ? TagCategoryList1->GetPtc(tcn_TIT) : nullptr;

  // Element 0 of TS_arr is unused, so at most size - 1 signals are read: Kol_TS 10 with 6 elements
  // reads 5, and an empty array gives -1 and no pass.
  const int32_t n_ts = std::min<int64_t>(kp.Kol_TS, static_cast<int64_t>(kp.TS_arr.size()) - 1);
  for (int32_t n = 1; n <= n_ts; ++n) {
    const T_TS& ts = kp.TS_arr[static_cast<size_t>(n)];
    const std::string name = DelQuotes(ts.NameTS);
    // When AddRec returns nullptr, the signal gets no tag and no warning.
    PArmRec rec = ArmSignals->AddRec(sst_id, stTS, name, kSignalFlags);
    if (rec == nullptr) continue;
    rec->SetParam(1, "", ts.AdrASDU, ts.AdrIOA, ts.AdrASDU_TU, ts.AdrIOA_TU, nullptr, a);
    TTagSignal tag;
    // Count() - 1 is the index of the record just added, which ties the tag to its record.
    tag.SetParam(a, ts.AdrASDU, ts.AdrIOA, name, ts_category, ArmSignals->Count() - 1);
    t->TagSignalList2.AddTag(&tag);
    warn_common_address(s, kp, name, ts.AdrASDU, a);
  }

  const int32_t n_ti = std::min<int64_t>(kp.Kol_TI, static_cast<int64_t>(kp.TI_arr.size()) - 1);
  for (int32_t n = 1; n <= n_ti; ++n) {
    const T_TI& ti = kp.TI_arr[static_cast<size_t>(n)];
    const std::string name = DelQuotes(ti.NameTI);
    PArmRec rec = ArmSignals->AddRec(sst_id, stTIT, name, kSignalFlags);
    if (rec == nullptr) continue;
    PTTitBound bound;
    // The first bound makes nTitBound2 1 and the list at least 2 long, with the pointer at index
    // 1; index 0 stays unused.
    if (t->nTitBound2 < kMaxTitBounds) {
      ++t->nTitBound2;
      bound = std::make_unique<TTitBound>(true, ti.Min_TM_Diap, ti.Max_TM_Diap, ti.Min_Eng_Diap,
                                          ti.Max_Eng_Diap, 0, 0, 0, 0);
      if (t->ListTitBound2.size() < static_cast<size_t>(t->nTitBound2) + 1)
        t->ListTitBound2.resize(static_cast<size_t>(t->nTitBound2) + 1, nullptr);
      t->ListTitBound2[static_cast<size_t>(t->nTitBound2)] = bound.get();
    }
    // The record takes ownership of the range, and ListTitBound2 keeps only the raw pointer; past
    // 7000, bound is null and the record gets none.
    rec->SetParam(1, "", ti.AdrASDU, ti.AdrIOA, 0, 0, std::move(bound), a);
    TTagSignal tag;
    tag.SetParam(a, ti.AdrASDU, ti.AdrIOA, name, ti_category, ArmSignals->Count() - 1);
    t->TagSignalList2.AddTag(&tag);
    warn_common_address(s, kp, name, ti.AdrASDU, a);
  }
}

void Start_Opros() {
  orv::start_opros(orv::Opros_Start_Options{});
}

void Stop_Opros() {
  const int32_t count = std::clamp(Thread_Count.load(), 0, Max_Lines);
  for (int32_t j = 1; j <= count; ++j) {
    if (TOpros_device* t = Opros_Threads[static_cast<size_t>(j)].get()) t->Terminate();
  }
  Thread_Count = 0;
}

void Store_Thread_Command(int32_t ThreadNo, int32_t n, int32_t Value, bool Flag) {
  if (ThreadNo < 1 || ThreadNo > Max_Lines || n < 1 || n > Max_Stations_Per_Line) return;
  std::lock_guard lock(command_mutex);
  command_table[static_cast<size_t>(ThreadNo)][static_cast<size_t>(n)] = {Flag, Value};
}

namespace orv {

bool same_line(const std::string& port, int32_t tcp_port, const T_KP& kp) {
  // A serial station matches on port alone; a TCP station (RTU_TCP 1) must also match the TCP
  // port, and its ComPort holds the host.
  return port == kp.IecDeviceVV.ComPort && (kp.RTU_TCP != 1 || tcp_port == kp.PortTCP);
}

Thread_Command_Entry thread_command(int32_t ThreadNo, int32_t n) {
  if (ThreadNo < 1 || ThreadNo > Max_Lines || n < 1 || n > Max_Stations_Per_Line) return {};
  std::lock_guard lock(command_mutex);
  return command_table[static_cast<size_t>(ThreadNo)][static_cast<size_t>(n)];
}

T_KP_thred make_thread_record(const T_KP& kp, int32_t k, int32_t p) {
  T_KP_thred r;
  r.NameKP = kp.NameKP;
  r.ASDU_Adr = kp.ASDU_Adr;
  r.Kol_TI = kp.Kol_TI;
  r.Kol_TS = kp.Kol_TS;
  r.PereschetTI = kp.PereschetTI;
  r.Time_To_OPC = kp.Time_To_OPC;
  r.Popravka_Time = kp.Popravka_Time;
  r.Connected = kp.Connected;
  // The link parameters; the record's own TCP fields are not used by the line.
  r.IecDeviceVV = kp.IecDeviceVV;
  r.IecDeviceVV.RTU_TCP = 0;
  r.IecDeviceVV.PortTCP = 0;
  r.NomerPC = k;
  r.NomerPC_in_Thread = p;
  return r;
}

void start_web_server() {
  start_web_server_step();
}

void start_opros(const Opros_Start_Options& options) {
  // 1. Fresh records, qualities and lines.
  if (!ArmSignals) ArmSignals = std::make_unique<TArmSignals>();
  // Records and rows of an earlier start are dropped before new ones are added.
  ArmSignals->Clear();
  Clear_Arm_Rows();
  {
    std::lock_guard lock(Tag_Table_Lock);
    // Every tag row 1..Max_Tags is set to quality 5 under Tag_Table_Lock before any line is set
    // up.
    for (int32_t r = 1; r <= Max_Tags; ++r) Tag_Table[static_cast<size_t>(r)].Quality = 5;
  }
  // Lines are numbered from 1 again, so new slots replace those of an earlier start.
  Thread_Count = 0;

  // 2-4. Stations onto lines.
  const int32_t n = std::clamp(Station_Count.load(), 0, Max_Devices);
  for (int32_t k = 1; k <= n; ++k) {
    Current_KP = k;
    const T_KP& kp = Station_Table[static_cast<size_t>(k)];
    int32_t j = find_line(kp);
    if (j != 0) {
      TOpros_device& t = *Opros_Threads[static_cast<size_t>(j)];
      // The station's position in the line: a line holding 2 stations places the next at 3.
      const int32_t p = t.Kol_Devices_In_Thread() + 1;
      if (p > Max_Stations_Per_Line || !t.AddStation(make_thread_record(kp, k, p))) {
        set_station_thread(k, 0, 0);
        log_err(station_label(k, kp) + " refused: line " + std::to_string(j) + " already has " +
                std::to_string(Max_Stations_Per_Line) + " stations; it is not polled");
        continue;
      }
      t.Number_of_Thread = j;
      set_station_thread(k, j, p);
      Setup_Thread_Tags(j);
      continue;
    }
    if (Thread_Count.load() >= Max_Lines) {
      set_station_thread(k, 0, 0);
      log_err(station_label(k, kp) + " refused: more than " + std::to_string(Max_Lines) +
              " lines; it is not polled");
      continue;
    }
    // New lines take consecutive numbers, so slots 1..Thread_Count are all filled after this loop.
    j = Thread_Count.load() + 1;
    auto t = std::make_unique<TOpros_device>();
    t->Number_of_Thread = j;
    t->Port = kp.IecDeviceVV.ComPort;
    t->Port_TCP_Thread = kp.PortTCP;
    t->nTitBound2 = 0;
    t->AddStation(make_thread_record(kp, k, 1));
    // A TCP station's ComPort is its host; a serial station leaves Host_Thread and Port_Thread as
    // they are.
    if (kp.RTU_TCP == 1 && !kp.IecDeviceVV.ComPort.empty()) {
      t->Host_Thread = kp.IecDeviceVV.ComPort;
      t->Port_Thread = kp.PortTCP;
    }
    t->RTU_TCP_Thread = kp.RTU_TCP;
    t->OperatorLog = &line_log;
    // A slot of an earlier start is replaced here (its destructor joins that thread).
    Opros_Threads[static_cast<size_t>(j)] = std::move(t);
    // Thread_Count rises only after the slot is filled, so find_line never meets a count ahead of
    // its slots.
    Thread_Count = j;
    set_station_thread(k, j, 1);
    Setup_Thread_Tags(j);
  }

  // 5. Each thread reads its stations, settings and tags once when it begins.
  if (options.start_threads) {
    const int32_t count = Thread_Count.load();
    for (int32_t j = 1; j <= count; ++j) {
      if (!Opros_Threads[static_cast<size_t>(j)]->Start())
        log_err("line " + std::to_string(j) + ": the polling thread cannot be started");
    }
  }

  if (options.before_opc_ua) options.before_opc_ua();

  // 6. OPC UA: numbering, rows of the records, server thread (the builder sets
  // OPC_UA_Started when it starts the thread).
  Build_OPC_UA_Space();
  if (Save_Obmen_v_File) Append_Line_To_File("start OPC_UA", "log_104.txt");

  // 7. Web server.
  if (options.web_server) start_web_server_step();
}

// Every thread is told to end before any is waited for, so they stop in parallel and one timeout
// covers them all.
int32_t stop_and_join_lines(int64_t timeout_ms) {
  const int32_t count = std::clamp(Thread_Count.load(), 0, Max_Lines);
  for (int32_t j = 1; j <= count; ++j) {
    if (TOpros_device* t = Opros_Threads[static_cast<size_t>(j)].get()) t->Terminate();
  }
  Thread_Count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int32_t left = 0;
  // Every Max_Lines slot is visited, not only 1..Thread_Count, so threads left by Stop_Opros or an
  // earlier start are joined too; Terminate is repeated for them.
  for (int32_t j = 1; j <= Max_Lines; ++j) {
    std::unique_ptr<TOpros_device>& slot = Opros_Threads[static_cast<size_t>(j)];
    if (!slot) continue;
    slot->Terminate();
    // Each wait gets what is left of the shared deadline: with 1000 ms and a first join taking
    // 700, the second waits at most 300, and once the deadline has passed, 0.
    const int64_t remaining =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count());
    // The slot is freed only when WaitFor reports that the thread has ended.
    if (slot->WaitFor(remaining)) {
      slot.reset();
    } else {
      // Still inside an exchange: freeing it would pull its lists from under it.
      ++left;
      log_err("line " + std::to_string(j) + ": the polling thread did not end in time");
      (void)slot.release();
    }
  }
  return left;
}

}  // namespace orv
