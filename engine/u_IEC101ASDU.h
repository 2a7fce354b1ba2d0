#pragma once
// The application data unit, the one-slot box between the poll and the link layer, the
// builders of what the master sends, and the decoding of received ASDUs into tag signals.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/u_IecDevice.h"
#include "engine/u_TypeIdent.h"
#include "platform/date_time.h"

class TTagSignalList;

// Data argument of the filling constructor; element i is data byte i + 1 (counted from 1).
using TACOMDATA = std::array<uint8_t, 7>;

// One ASDU. Received: Data1 holds everything after the common address. Built: Data1 holds
// the element data only, without an object address.
class TIEC_ASDU {
 public:
  TIEC_ASDU() = default;
  // asduaddr is not stored: a built ASDU goes out with the station's common address.
  // A negative lenData gives an empty Data1 (lenData 0).
  TIEC_ASDU(int32_t KPAddr2, int32_t LinkAddress, int32_t TypeIdent, int32_t SeqNumb, int32_t COT,
            int32_t lenData, int32_t asduaddr, int32_t objaddr);
  // The same, then Data1[0..lenData-1] := data[0..lenData-1] (at most 7 bytes are copied).
  TIEC_ASDU(int32_t KPAddr2, int32_t LinkAddress, int32_t TypeIdent, int32_t SeqNumb, int32_t COT,
            int32_t lenData, int32_t asduaddr, int32_t objaddr, const TACOMDATA& data);

  // Empty when the type is unknown to the catalogue.
  std::string ToString() const;

  // Decodes the whole ASDU into the signals of the line's tag list. Holds the list's lock
  // for the whole ASDU. Number_of_Thread2 is not used.
  void ReceiveRaspak(PIecDevice pdev, int32_t Number_of_Thread2, TTagSignalList& TagSignalList3);
  // Decodes the element ielem (from 0) that starts at Data1[idata]. The caller holds the
  // list's lock.
  void RaspakInformObject(int32_t ielem, int32_t idata, PIecDevice pdev, int32_t Number_of_Thread2,
                          TTagSignalList& TagSignalList3);

  int32_t SeqNumb = 0;      // VSQ
  int32_t COT = 0;          // first octet of the cause, with its test and negative bits
  int32_t KpAddress1 = 0;   // received: link address of the frame; built: KPAddress2
  int32_t LinkAddress = 0;  // received: common address; built: the station's LinkAddress
  int32_t lenData = 0;
  std::vector<uint8_t> Data1;
  PTypeIdent ptid = nullptr;  // null when the catalogue lacks the code
  int32_t SQ = 0;
  int32_t nelem = 0;
  int32_t BlockAddress = 0;
  orv::TDateTime BlockDate = 0.0;
  // Received: the time a sequence's elements are stamped with (its usable common tag).
  TSourceTime BlockTime;
  // Received: when ReceiveRaspak took the ASDU; what a value without a usable tag gets.
  orv::TDateTime ReceivedAt = 0.0;
};

// One-slot box holding ASDUs by value. Belongs to one polling thread.
class TASDUBuf {
 public:
  TASDUBuf() = default;

  // Replaces whatever the slot held; always true.
  bool Put(const TIEC_ASDU& asdu);
  bool Put(TIEC_ASDU&& asdu);
  // False (asdu unchanged) when empty; otherwise takes the ASDU out of the slot and keeps a
  // copy in asdu2.
  bool Get(TIEC_ASDU& asdu);
  bool Get(std::optional<TIEC_ASDU>& asdu);
  // Like Get, without touching asdu2.
  bool Get2(TIEC_ASDU& asdu);

  std::optional<TIEC_ASDU> Buf;
  int32_t iput = 0;
  int32_t iget = 0;
  TIEC_ASDU asdu2;  // the ASDU taken by the last Get

 private:
  static int32_t NextIndex(int32_t i);
};

// The command sequence in progress and its step, and the delay reported by a station:
// one set for the process, shared by every polling thread.
extern std::atomic<uint8_t> CommandState;
extern std::atomic<uint8_t> CommandStep;
extern std::atomic<int32_t> ReceivedDelay;

// CommandState := n, CommandStep := 0.
void SetCommandState(uint8_t n);

// Builders. Each replaces the send variable t_asdu with the new ASDU addressed to pdev. The
// ASDU argument (the poll passes its last received one) is not used and may be null.
// t_asdu is left empty when pdev is null or the catalogue lacks the type.
void CreateAsduTuSelect(const TIEC_ASDU* asdu, PIecDevice pdev, std::optional<TIEC_ASDU>& t_asdu);
void CreateAsduTuExec(const TIEC_ASDU* asdu, PIecDevice pdev, std::optional<TIEC_ASDU>& t_asdu);
void CreateAsduInterrogation(const TIEC_ASDU* asdu, PIecDevice pdev,
                             std::optional<TIEC_ASDU>& t_asdu);
void CreateAsduCounterInterrogation(const TIEC_ASDU* asdu, PIecDevice pdev,
                                    std::optional<TIEC_ASDU>& t_asdu);
void CreateAsduRead(const TIEC_ASDU* asdu, PIecDevice pdev, std::optional<TIEC_ASDU>& t_asdu,
                    int32_t asduaddr, int32_t objaddr);
// n: 2 delay acquisition, 3 delay acquisition (spontaneous cause), 4 clock synchronisation.
// Any other n leaves t_asdu empty.
void CreateAsduCommand(uint8_t n, PIecDevice pdev, std::optional<TIEC_ASDU>& t_asdu);
