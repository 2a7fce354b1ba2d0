#pragma once
// Primary (controlling) side of the FT1.2 link in unbalanced transmission: forms the next
// frame for one station, gathers and cuts received frames, keeps the station's link state
// (reset, status, ready) and turns received user data into ASDUs.
//
// Everything but the command slot belongs to the station's polling thread. The command slot
// is written by other threads (the OPC UA write path) and is guarded by its own mutex.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/LibTo.h"
#include "engine/u_IEC101ASDU.h"
#include "engine/u_IecDevice.h"
#include "platform/date_time.h"

// Direction of a frame.
enum RXdTXd : uint8_t { RXd, TXd };
enum TypeCommand : uint8_t { tc_Empty, tc_Connect, tc_Clock, tc_Opros };

// Bits of TIEC101::fl101.
constexpr uint32_t fl_Active = 0x0001;
constexpr uint32_t fl_Stop = 0x0004;
constexpr uint32_t fl_KadrReceived = 0x0008;
constexpr uint32_t fl_WaitSend = 0x0010;
constexpr uint32_t fl_WaitConfirm = 0x0020;
constexpr uint32_t fl_InKadr = 0x0100;
constexpr uint32_t fl_ResetDone = 0x1000;
constexpr uint32_t fl_LinkStatusDone = 0x2000;
// Bit of TIecDevice::flASDU2: the link is initialised and the station answers data polls.
constexpr uint32_t fl_DeviceReady = 0x4000;

// Low eight bits of the sum of the bytes at positions a..b (counted from 1). 0 when b < a;
// positions outside buf are not read.
uint8_t KadrCheckSum(std::span<const uint8_t> buf, int32_t a, int32_t b);
// A single or double command (C_SC_NA, C_DC_NA).
bool IsCommandAsdu(const TIEC_ASDU& asdu);

class TIEC101 {
 public:
  // One entry of the frame table: function code sent, answer codes that match (255 = none).
  struct TFrameEntry {
    int32_t fc = 0;
    int32_t ans1 = 255;
    int32_t ans2 = 255;
  };

  // The telecontrol command of the station. Asdu_Adr_TU 0 = empty.
  struct CommandSlot {
    int32_t Asdu_Adr_TU = 0;
    int32_t Obj_addr_TU = 0;
    int32_t Type_TU_45_46 = 0;  // 0 single+select, 1 single, 2 double+select, 3 double
    bool select_tu = false;
    bool exec_tu = false;
    bool Wait_otvet_select = false;
    bool Wait_otvet_exec = false;
    bool tuCommand = false;  // true = ON
    orv::TDateTime dt_TU = 0.0;
    int64_t dt_TU_steady_ms = 0;  // orv::SteadyMs() when the command was written
    uint64_t Generation = 0;      // counts commands entering the slot: tells a new one from an old
    // TIecDevice::tu_answers when the last select or execute frame was formed: a change means
    // the station has answered it.
    uint32_t answers_at_send = 0;
    bool done = false;  // confirmed or refused; stays until its timeout or the next command
  };

  // A command waiting in front of the slot.
  struct PendingCommand {
    int32_t asdu = 0;
    int32_t obj = 0;
    int32_t type = 0;
    bool on = false;
    orv::TDateTime dt = 0.0;
    int64_t steady_ms = 0;
  };
  enum class CommandEntry : uint8_t { Slot, Queued, Refused };
  static constexpr size_t kMaxQueuedCommands = 16;
  // A command older than this (since it was written) is never sent.
  static constexpr int64_t kCommandTimeoutMs = 20000;

  // Single-character answer: positive, ACD = 0 (ACK, or "no data" to a class poll).
  static constexpr uint8_t kSingleChar = 0xE5;
  // Counts above this discard everything received.
  static constexpr int32_t kMaxGather = 512;

  TIEC101();
  TIEC101(const TIEC101&) = delete;
  TIEC101& operator=(const TIEC101&) = delete;

  // ConfTimeout and PollPeriod from the station's milliseconds.
  void Start(PIecDevice pdev);
  void Stop();
  // The polling thread marks the frame that ReceiveGetKadr has just cut as this exchange's
  // answer; Work then handles it once. Call it for every good frame, 0xE5 included.
  void SetReseiveKadr();
  bool isWaitSend() const { return (fl101 & fl_WaitSend) != 0; }
  // The polling thread calls it right after sending TxBuf: the answer is awaited from now.
  void ClearWaitSend();

  void ReceivePut(std::span<const uint8_t> BufRead);
  void ReceivePut(const ProtBuf& BufRead, int32_t lenRead);
  // Cuts one frame from RxBuf1 into RxBuf2. True for a frame that passed every check and
  // comes from pdev's link address. Garbled bytes are skipped up to the next start byte.
  bool ReceiveGetKadr(PIecDevice pdev);
  // One link step.
  void Work(PIecDevice pdev, TASDUBuf& r_asduBuf, TASDUBuf& t_asduBuf, bool First_opros2);

  void FormKadr1(int32_t fc_send, PIecDevice pdev);
  // False, nothing formed, when the ASDU's type is unknown or the frame would exceed 255.
  bool FormKadr2(const TIEC_ASDU& asdu, PIecDevice pdev);
  // Command frame of a single or double command; advances the command slot. False, nothing
  // formed, when neither select nor exec is set or the type is unknown.
  bool FormKadrtu(const TIEC_ASDU& asdu, PIecDevice pdev, int32_t tu_asdu_addr, int32_t tu_obj_addr,
                  bool select, bool exec, bool On_off);

  void KadrToStr1(RXdTXd rxtx, std::string& strMess1, std::string& strMess2) const;
  // Operator-message hook; keeps nothing.
  void KadrToManMessages(RXdTXd rxtx, const std::string& errmess, orv::TDateTime dt);
  // Puts the current time into a formed clock-synchronisation frame.
  void FillTime(PIecDevice pdev);
  void GetKadr(RXdTXd rxtx, ProtBuf& buf, int32_t& lenkd) const;

  void InitFrameTable();
  // Index 1..9 in fcw, 0 when the code is not there.
  int32_t FindFrameIndex(int32_t fc) const;
  bool IsExpectedAnswer(int32_t fc, int32_t answer) const;
  // Answer code and ACD of the frame in RxBuf2 (0xE5: 0, or 9 after a class poll).
  void DecodeControl(int32_t& answer, bool& acd_out) const;
  int32_t MakeControl(int32_t fc);
  // Answer matching on the good frame in RxBuf2; nothing when RxBuf2 holds none.
  void HandleReceivedKadr(PIecDevice pdev, TASDUBuf& r_asduBuf);
  // Decodes the good user-data frame in RxBuf2 into r_asduBuf.
  void KadrToAsdu(PIecDevice pdev, TASDUBuf& r_asduBuf);

  // RxBuf2 holds a frame that passed every check.
  bool RxFrameGood() const { return rx2_good_; }

  // Command slot, callable from any thread. Commands of one station go out one after the
  // other in the order written; each waits in a queue of kMaxQueuedCommands until the one
  // before it has ended.
  // Fills the slot (select first for types 0 and 2, direct execute for 1 and 3) when it is
  // empty or holds a command that has ended; else queues it; Refused when the queue is full.
  CommandEntry SetCommand(int32_t asdu, int32_t obj, int32_t type, bool on);
  // Called (on the writer's thread, outside the slot's lock) when a command has entered the
  // slot: wakes the polling thread of an idle line. Set before that thread starts.
  std::function<void()> OnCommand;
  CommandSlot GetCommand() const;
  size_t QueuedCommands() const;
  // Empties the slot and the queue.
  void ClearCommand();
  // Clears the slot only while it still holds the command of that generation (a command
  // written meanwhile stays); the next queued command takes it. Queued commands older than
  // kCommandTimeoutMs are dropped on the way and added to *stale. True when cleared.
  bool ClearCommand(uint64_t generation, std::vector<PendingCommand>* stale = nullptr);
  // The command of that generation has ended (confirmed or refused): the next queued one takes
  // the slot as ClearCommand does; with none queued it stays there, marked done.
  void FinishCommand(uint64_t generation, std::vector<PendingCommand>* stale = nullptr);
  // Empties the slot and the queue; the commands that had not ended are added to *dropped,
  // the one in the slot first.
  void DropCommands(std::vector<PendingCommand>* dropped);

  // Set by the polling thread: the ASDU waiting in its box goes out at the next exchange of a
  // ready link, ahead of class 1 requests. Cleared once it has gone.
  bool urgent_asdu = false;
  bool fcb = false;
  bool acd = false;
  bool last_good_crc = false;
  uint32_t fl101 = 0;
  TypeCommand tc_tek = tc_Empty;
  ProtBuf TxBuf{};
  int32_t TxLenkd = 0;
  ProtBuf RxBuf1{};
  ProtBuf RxBuf2{};
  int32_t RxLenkd1 = 0;
  int32_t RxLenkd2 = 0;
  std::array<TFrameEntry, 10> fcw{};  // entries 1..9
  int32_t fcwind = 0;
  int32_t retind = 0;
  int32_t nsendrepeat = 0;

  // Per station: each station has its own timeout, and polling threads never share them.
  // Milliseconds, measured on the monotonic clock: a wall clock that steps (NTP on a board
  // without a battery-backed clock) must not stretch or cut a timeout.
  int64_t ConfTimeout = 0;
  int64_t PollPeriod = 0;
  int64_t SendTime = 0;  // SteadyMs() when the awaited frame went out
  uint32_t DebugMask = 0;

 private:
  bool FormKadrtuSlot(const TIEC_ASDU& asdu, PIecDevice pdev, int32_t tu_asdu_addr,
                      int32_t tu_obj_addr, bool select, bool exec, bool On_off, CommandSlot& slot);
  // Removes the first n bytes of RxBuf1.
  void DropRx1(int32_t n);
  void DiscardRx2();

  bool rx2_good_ = false;     // RxBuf2 passed every check
  bool rx2_handled_ = false;  // the link step has handled it
  bool rx2_marked_ = false;   // SetReseiveKadr marked it as this exchange's answer

  CommandEntry EnterCommand(const PendingCommand& c);
  // Under slot_mutex_.
  void FillSlot(const PendingCommand& c);
  void PromoteQueued(std::vector<PendingCommand>* stale);

  mutable std::mutex slot_mutex_;
  CommandSlot slot_;
  // At most kMaxQueuedCommands, mostly none: a vector costs nothing while empty, a deque
  // would hold half a kilobyte at each of up to 980 stations.
  std::vector<PendingCommand> queue_;
};

// A gathering too long to be a frame must fit, or it would never be seen and discarded.
static_assert(PROT_BUF_SIZE > TIEC101::kMaxGather);
