#pragma once
// One polling thread per line: the passes of exchanges with each station of the line, the
// interrogation timers and the command slot handshake. The serial port and the exchange trace
// are methods of the same class; a TCP line's transport is an orv::TcpLineTransport it owns.
// On a TCP line a station whose last answer brought nothing is polled again only after the
// line's idle pause; a command written for it wakes the thread. A new TCP connection leaves
// the stations' links as they were: the peer need not have restarted (a bridge, our own
// reconnect rule), and a reset makes many stations drop the events they buffered. A station
// that wants a reset stays silent until its link is reset after the silent passes; values shown
// Bad meanwhile wait for the interrogation either way.
//
// Threads: everything here belongs to the polling thread, except
//  - Alarms and Kol_Null_otvets (atomics, read by the value push: StationAlarm, NullAnswers),
//  - the command slot of each station's link object (mutex inside TIEC101: Link(k)),
//  - TagSignalList2 (its own Lock()).
// The start procedure fills the object (AddStation, Port, TCP settings, TagSignalList2,
// KpList2) before Start(); the thread reads those once. The owner destroys the object after
// Terminate() and WaitFor().

#include <pthread.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "engine/u_IEC101ASDU.h"
#include "engine/u_IEC101_FixedFrame.h"
#include "engine/u_IecDevice.h"
#include "engine/u_LineTransport.h"
#include "engine/u_PJoint.h"
#include "engine/u_TagList.h"
#include "platform/date_time.h"

// The polling thread's copy of one station row.
struct T_KP_thred {
  std::string NameKP;
  std::string IP;
  int32_t Port = 0;
  int32_t Nom_OPC_Alarm = 0;
  int32_t ASDU_Adr = 0;
  int32_t Kol_TI = 0;
  int32_t Kol_TS = 0;
  int32_t Nom_OPC_1st = 0;
  int32_t Nom_OPC_TS = 0;
  int32_t Nom_OPC_TI = 0;
  bool PereschetTI = false;
  bool Time_To_OPC = false;
  int32_t Popravka_Time = 0;
  bool Connected = false;
  TIecDeviceVV IecDeviceVV;
  int32_t Nomer_Thread_ = 0;
  int32_t NomerPC_in_Thread = 0;
  int32_t NomerPC = 0;
};

namespace orv {

// Receives one line for each command a polling thread drops without carrying it out (too old,
// or its station lost its link).
// Set by the command routine; any thread may call it.
using CommandDropLog = void (*)(const std::string& text);
void set_command_drop_log(CommandDropLog log);

// The desktop build's standby station: while `paused` says so, every polling thread drops its
// TCP connection and waits in steps of step_ms. When a pause begins, each station of the line
// loses its link (Alarms) and its values are in doubt, its link reset: after the pause nothing
// this thread held from before counts as Good until the station sends it anew. Set only while
// no polling thread runs.
struct Line_Pause {
  std::function<bool()> paused;
  int64_t step_ms = 30000;
};
void set_line_pause(Line_Pause pause);

}  // namespace orv

class TOpros_device {
 public:
  // Settings of the serial port request (Linux).
  struct TSerialRequest {
    int32_t Length = 28;
    int32_t Speed = 0;
    int32_t ByteSize = 8;
    char Parity = 'N';
    int32_t StopCode = 0;  // 0 = one stop bit
    uint8_t XonChar = 17;
    uint8_t XoffChar = 19;
    uint32_t Flags = 0;
  };
  static constexpr uint32_t kFlagBinary = 0x1;
  static constexpr uint32_t kFlagParityCheck = 0x2;
  static constexpr uint32_t kFlagSoftFlow = 0x4;
  static constexpr uint32_t kFlagHardFlow = 0x8;

  using TcpTimes = orv::TcpTimes;

  static constexpr int64_t kCommandTimeoutMs = TIEC101::kCommandTimeoutMs;
  // Passes in a row without an answer: after more than kSilentPassesBeforeBad the station's
  // values are shown Bad, after more than kSilentPassesBeforeReset its link is reset.
  static constexpr int32_t kSilentPassesBeforeBad = 6;
  static constexpr int32_t kSilentPassesBeforeReset = 10;
  // Longest pass of a serial station while the interrogation owed for its values in doubt is
  // under way.
  static constexpr int32_t kDoubtInterrogationExchanges = 100;
  static constexpr int32_t kStackSize = 4 * 1024 * 1024;

  TOpros_device();
  // Stops and joins a running thread. A class that overrides the transport must do that in
  // its own destructor (Terminate, WaitFor): the thread calls the overrides.
  virtual ~TOpros_device();
  TOpros_device(const TOpros_device&) = delete;
  TOpros_device& operator=(const TOpros_device&) = delete;

  // ---- Filled by the start procedure before Start() ------------------------------------
  // Appends the next station (number Kol_Devices_In_Thread() + 1). False, nothing added,
  // once the line has Max_Stations_Per_Line stations or after Start().
  bool AddStation(const T_KP_thred& station);
  int32_t Kol_Devices_In_Thread() const { return static_cast<int32_t>(dev_Thread_.size()) - 1; }
  // Station record k (1-based); null outside 1..Kol_Devices_In_Thread().
  const T_KP_thred* dev_Thread(int32_t k) const;

  std::string Port;              // serial device of the line
  int32_t Number_of_Thread = 0;  // line number from 1
  int32_t RTU_TCP_Thread = 0;    // 1 = the line runs over TCP
  std::string Host_Thread;       // TCP peer
  int32_t Port_Thread = 0;
  int32_t Port_TCP_Thread = 0;  // used by the start procedure to group stations
  int32_t Kol_SET4TM_temp = 0;
  int32_t Kol_params_SET4TM_temp = 0;
  TTagSignalList TagSignalList2;  // the line's tags; read by others under its Lock()
  TKpList KpList2;
  std::vector<const TTitBound*> ListTitBound2;  // not owned
  int32_t nTitBound2 = 0;
  TcpTimes TcpTiming;
  // VTIME (tenths of a second) of the serial line; 0 = from Timeout_Merc230. Lets a test
  // keep a silent line short.
  cc_t SerialSilenceOverride = 0;
  // Where the line's own lines for the operator go (its serial device lost and back); none
  // when empty.
  orv::LineLog OperatorLog;

  // ---- Lifecycle --------------------------------------------------------------------------
  // Builds the per-station objects (Setup) and starts the thread with a 4 MiB stack. False
  // when it was started before or the thread cannot be created.
  bool Start();
  // Asks the thread to end after the current exchange.
  void Terminate() { wake_.Stop(); }
  bool Terminated() const { return wake_.Stopped(); }
  // Joins the thread; false when it has not ended within timeout_ms (real time).
  bool WaitFor(int64_t timeout_ms);
  bool Finished() const { return finished_.load(); }

  // ---- Read and written by other threads --------------------------------------------------
  // Valid once Start() (or Setup()) has returned, while the object lives.
  // The last exchange with station k got no answer; false outside the line.
  bool StationAlarm(int32_t k) const;
  // Passes in a row without an answer; 0 outside the line.
  int32_t NullAnswers(int32_t k) const;
  // Link object of station k (its command slot is the command routine's); null outside.
  TIEC101* Link(int32_t k) const;

  // ---- Thread body, also driven directly by tests -----------------------------------------
  // Creates the per-station objects, the device list and the first due times. Start() calls
  // it; idempotent.
  void Setup();
  // The thread body.
  void Execute();
  // One station's turn: Tekush_Nomer := k, open and configure the port, one pass.
  void PollStation(int32_t k);
  // One pass of exchanges with the station Tekush_Nomer.
  void PollDevice(PIecDevice pdev);
  // Starts a command sequence for station Tekush_Nomer.
  void SetCurrComm(uint8_t value);

  // ---- Transport (overridable so tests can stand in a scripted line) ----------------------
  virtual bool OpenPort();
  virtual bool ConfigPort();
  virtual void SendBytes(const std::string& data);
  virtual void ReceiveBytes();

  void SetSerialRequest(int32_t speed, int32_t byte_size, char parity, int32_t stop_code,
                        bool soft_flow, bool hard_flow);
  void ApplySerialRequest();
  void RequestToTermios();
  void SetSerialError(ssize_t result, int err);
  static std::string SerialErrorText(int code) { return orv::serial_error_text(code); }
  static std::string HexDump(std::string_view s) { return ::HexDump(s); }

  // Trace line into "Thread<N>.txt" while Save_Obmen_v_File is on. A file that would grow
  // past TraceCapBytes is renamed to "Thread<N>.txt.1" (replacing the one before) and a new
  // one begun; the traces of all lines together stay under orv::kTraceTotalCapBytes.
  void Trace(std::string_view line) const;
  static constexpr int64_t kTraceCapBytes = 16 * 1024 * 1024;
  int64_t TraceCapBytes = kTraceCapBytes;
  bool TraceOn() const;
  // Time prefixes of the trace: F "dd-mm-yyyy hh:nn:ss.zzz", T "hh:nn:ss".
  static std::string TraceF();
  static std::string TraceT();

  // ---- Line transport state (polling thread) -----------------------------------------------
  int ComFile = -1;
  int32_t Tekush_Nomer = 0;
  int Fhandle = -1;
  int32_t FLastError = 0;
  std::string FLastErrorDesc = "OK";
  TSerialRequest SerialRequest;
  termios SerialTermios{};
  bool ComPortIsOpen = false;
  std::string Tekush_Config_string_ComPort;
  std::string sr;  // the answer of the current exchange
  std::vector<uint8_t> sr_data;
  int32_t sr_Kol_Data_Receive = 0;
  orv::TDateTime Date_TimeLastOprosGood = 0.0;

  // ---- Per station, index 1..Kol_Devices_In_Thread() (polling thread) ---------------------
  TIecDevice IecDeviceTmp;
  TIecDeviceList IecDeviceList;
  std::vector<uint8_t> must_opros_102;  // one flag per tag of TagSignalList2
  std::vector<std::optional<TIEC_ASDU>> r_asdu, t_asdu;
  std::vector<TASDUBuf> r_asduBuf, t_asduBuf;
  std::vector<int32_t> Step_opros_102;
  // SteadyMs() of the last general interrogation, counter interrogation and read pass.
  std::vector<int64_t> date_time_Opros_asdu, date_time_Opros_counters_101, date_time_Opros_102;
  std::vector<uint8_t> Good_CRC_101;
  std::vector<uint8_t> CurrComm2, CurrCommStep2;
  std::vector<int64_t> CurrCommTimer2;  // steady ms when the sequence step 1 began

 private:
  static void* ThreadMain(void* self);
  // Per-pass work split out of PollDevice.
  void CompleteAnswer(int32_t link_address_size);
  void ScheduleRequests(int32_t k, PIecDevice pdev, int32_t i, bool& due_gi, bool& due_ci,
                        bool& due_rd);
  void HandleCommandSlot(int32_t k, PIecDevice pdev);
  void ClearCommandSlot(int32_t k, PIecDevice pdev, uint64_t generation);
  void DropQueuedCommandAsdu(int32_t k);
  // One line through the command-drop log (set_command_drop_log) per dropped command.
  void LogCommandDrop(PIecDevice pdev, int32_t asdu, int32_t obj, std::string_view why) const;
  void LogStaleCommands(PIecDevice pdev, const std::vector<TIEC101::PendingCommand>& stale) const;
  void RunCommandSequence(int32_t k, PIecDevice pdev, bool& due_gi);
  void LinkReset(int32_t k, PIecDevice pdev);
  // The station got no answer: not connected, its commands dropped and, when
  // values_in_doubt, its values in doubt (unless they are already).
  void StationSilent(int32_t k, PIecDevice pdev, bool values_in_doubt);
  // The line pause has begun: every station's link is down and reset, its values in doubt.
  void HandOver();
  // The station's values are in doubt (shown Bad for its silence, or its link reset): each
  // stays Bad until the station sends it anew, and an interrogation is the first request it
  // gets when it answers.
  void ValuesInDoubt(int32_t k, PIecDevice pdev);
  // Drops the station's commands that have not ended, one log line each.
  void DropCommands(int32_t k, PIecDevice pdev);
  // Sets or clears the stale mark of every tag of the station.
  void MarkStale(PIecDevice pdev, bool stale);
  // The station's command slot holds a command that has not ended.
  bool CommandActive(int32_t k) const;
  void ClosePort();
  // The serial device is gone for `why`: the port is closed (OpenPort tries it again), the
  // loss logged once and every station of the line made silent.
  void SerialDeviceLost(const std::string& why);
  // The line's device is lost or its port cannot be opened: every station counts as without a
  // link at once (not connected, commands dropped, values in doubt until it answers again).
  void AllStationsSilent();
  void SerialSend(const std::string& data);
  void SerialReceive();
  void TcpSend(const std::string& data);
  void TcpReceive();
  // TCP line: the station has something to send or something under way, so its next
  // exchange follows at once; else it waits for the idle pause.
  bool StationBusy(int32_t k, PIecDevice pdev, bool due) const;
  bool ReadsPending(PIecDevice pdev) const;
  // TCP line: polls the stations that are due; false when none was.
  bool PollDueStations();
  // The TCP transport, made at first use from Host_Thread, Port_Thread and TcpTiming.
  orv::TcpLineTransport& Tcp();
  int32_t current_link_address_size() const;
  int32_t current_baud() const;
  // Waits ms in short slices so that a stop request is seen.
  void Pause(int64_t ms) const;

  std::vector<T_KP_thred> dev_Thread_{1};  // entry 0 unused
  std::vector<std::unique_ptr<TIEC101>> iec101_;
  std::unique_ptr<std::atomic<bool>[]> Alarms_;
  std::unique_ptr<std::atomic<int32_t>[]> Kol_Null_otvets_;
  std::vector<uint64_t> seen_generation_;
  std::vector<uint8_t> refresh_gi_;  // an interrogation is owed since the values were in doubt
  size_t stations_ = 0;              // per-station arrays hold stations_ + 1 entries
  bool setup_done_ = false;
  bool line_paused_ = false;  // the pause of a standby station is under way
  std::string trace_path_;

  std::vector<int64_t> next_poll_;      // TCP line: steady ms when the station is due again
  std::vector<int64_t> interrogating_;  // steady ms when an interrogation went out, 0 = none

  orv::LineWake wake_;
  std::unique_ptr<orv::TcpLineTransport> tcp_;
  orv::SerialDeviceLog serial_log_;
  std::atomic<bool> finished_{false};
  bool started_ = false;
  bool joined_ = false;
  pthread_t thread_{};
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
};
