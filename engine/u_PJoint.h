#pragma once
// Station and signal records: the station entries of a station list and their file reader,
// the configured signal records with their flag words and ranges, and small text routines.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/LibFlag.h"
#include "engine/LibTo.h"

// Keywords of configuration lines and kinds of signal records.
enum SignalType : int32_t {
  stSST = 0,
  stSS = 1,
  stKP = 2,
  stTS = 3,
  stTIT = 4,
  stPER = 5,
  stTIM = 6,
  stPOPR = 7,
  stTSRU = 8,
  stSystem = 9,
  stVER = 10,
  stErr = 11,
  stOPC_UA_use = 12,
  stOPC_UA_writable = 13,
  stOPC_UA_by_pwd = 14,
  stOPC_UA_Port = 15,
  stOPC_UA_username = 16,
  stOPC_UA_password = 17,
  stOPC_UA_Control_podkl = 18,
  stOPC_UA_Timeout_of_control = 19,
  stTimeout230 = 20
};

// Exact, case-sensitive keyword match; stErr for an unknown text.
SignalType StrToSignalType(std::string_view s);
// Display keyword of a record kind; "?????" for kinds that records never have.
std::string SignalTypeToStr(SignalType st);

// ---------------------------------------------------------------------------------------------
// Station entries

// Address kind of a station entry.
enum KpTypeAddr : uint8_t { kpta_CPPS = 0, kpta_KP = 1, kpta_UDP = 2, kpta_Empty = 3 };

// "IEC", "IECk", "UDP"; "????" for any other value.
std::string KpTypeAddrToStr(KpTypeAddr kpta);

class TKpEthernet {
 public:
  TKpEthernet(int32_t AID, int32_t AsstID, KpTypeAddr Akpta, std::string_view ANameKp,
              std::string_view AIPAddress, int32_t APort);

  // "%2d (%3d) " of ID and sstID, the kind, Name in 24 columns, IPAddress in 16, Port.
  std::string ToString() const;
  // "KP,<ID>,<sstID>,<kind>,<Name>,<IPAddress>" (no port).
  std::string ToStringFile() const;

  int32_t ID;     // station number, the key of the list
  int32_t sstID;  // group the station belongs to
  KpTypeAddr kpta;
  std::string Name;
  std::string IPAddress;
  int32_t Port;
  bool prPresent = false;
};

using PKpEthernet = TKpEthernet*;

// Up to MAX_KPLIST station entries, used from the front; the list owns them.
class TKpList {
 public:
  static constexpr int32_t MAX_KPLIST = 60;

  TKpList() = default;
  TKpList(const TKpList&) = delete;
  TKpList& operator=(const TKpList&) = delete;

  // "" when stored; on a full list the entry is dropped and the text of code 1001 returned.
  std::string Add(std::unique_ptr<TKpEthernet> kp);

  // First entry from slot 0 up with that number, group or name (exact); nullptr when none.
  PKpEthernet FindKP_KpID(int32_t KpID) const;
  PKpEthernet FindKP_sstID(int32_t sstID) const;
  PKpEthernet FindKP_KpName(std::string_view AName) const;
  // nullptr outside 0..Count()-1.
  PKpEthernet GetIndKP(int32_t ind) const;
  PKpEthernet FirstKp() const;
  // The entry after pkp0; nullptr for the last entry or a pointer not in the list.
  PKpEthernet NextKp(const TKpEthernet* pkp0) const;

  int32_t Count() const { return FCount; }

 private:
  std::array<std::unique_ptr<TKpEthernet>, MAX_KPLIST> List;
  int32_t FCount = 0;
};

// Fills KpList (created when missing) from a station-list file. Accepts stations whose
// address kind is one of kind1..kind3. Errors are counted, not returned; a number field
// that is not a decimal integer raises orv::EConvertError.
void ReadKpList(const std::string& FileName, KpTypeAddr kind1, KpTypeAddr kind2, KpTypeAddr kind3);
// The same into a given list.
void ReadKpList(TKpList& list, const std::string& FileName, KpTypeAddr kind1, KpTypeAddr kind2,
                KpTypeAddr kind3);

// ---------------------------------------------------------------------------------------------
// Ranges of a measured value

class TTitBound {
 public:
  // All eight 0.
  TTitBound() = default;
  // The eight values are taken only when prcontrol is true.
  TTitBound(bool prcontrol, double ARawMin, double ARawMax, double AEngMin, double AEngMax,
            double APredMin, double APredMax, double AAvarMin, double AAvarMax);

  void SetValue(double ARawMin, double ARawMax, double AEngMin, double AEngMax, double APredMin,
                double APredMax, double AAvarMin, double AAvarMax);
  void SetRawDiap(double AMin, double AMax);
  void SetEngDiap(double AMin, double AMax);

  // Below the lower bound gives the lower bound, else above the upper gives the upper.
  double LimitPredupr(double Value) const;
  double LimitAvar(double Value) const;
  double LimitEng(double Value) const;
  // One PercentStep percent of the raw range.
  double CalcStepRaw(int32_t PercentStep) const;
  // Middle of the warning range (else of the engineering range), on the raw scale when the
  // raw range is set; prRaw, or an empty engineering range, gives the raw middle instead.
  double NormValue(bool prRaw) const;
  // " %f/%f/%f/%f/%f/%f" of EngMin, EngMax, PredMin, PredMax, AvarMin, AvarMax.
  std::string toTxtString() const;

  double RawMin = 0, RawMax = 0;    // raw range, as received
  double EngMin = 0, EngMax = 0;    // engineering range
  double PredMin = 0, PredMax = 0;  // warning range
  double AvarMin = 0, AvarMax = 0;  // alarm range
};

// A signal record owns its ranges.
using PTTitBound = std::unique_ptr<TTitBound>;

// ---------------------------------------------------------------------------------------------
// Signal records

enum TOnOffTU : int32_t { TU_Off, TU_On, TU_Err };

// Bit numbers of a signal record's flag word.
enum TBitFlagArm : int32_t {
  bfl_ArmNew = 0,
  bfl_TxtAdd = 1,
  bfl_MstAdd = 2,
  bfl_CsvAdd = 3,
  bfl_CifAdd = 4,
  bfl_Invers = 5,
  bfl_PrDisp = 6,
  bfl_PrRZA = 7,
  bfl_PrRaw = 8,
  bfl_RepAddr = 9,
  bfl_RepCtrAddr = 10,
  bfl_RepName = 11,
  bfl_RepCCS = 12,
  bfl_TxtAbsent = 13,
  bfl_CifAbsent = 14,
  bfl_KpAbsent = 15
};

class TFlagArm : public TFLAG {
 public:
  using TFLAG::TFLAG;
  // TFLAG::Operation on that bit.
  bool Op(TFlagOperation OpName, TBitFlagArm Bitnum) { return Operation(OpName, Bitnum); }
};

// One configured signal. Written on the start-up thread before the readers start.
class TArmRec {
 public:
  // The flag word gets `flags` plus bfl_TxtAbsent, bfl_KpAbsent and bfl_CifAbsent.
  TArmRec(int32_t sstID, SignalType st, std::string_view ADispName, int32_t flags);
  TArmRec(const TArmRec&) = delete;
  TArmRec& operator=(const TArmRec&) = delete;

  // Takes ownership of the ranges (nullptr: none).
  void SetParam(int32_t kpID, std::string_view ACCS, int32_t ASigASDUAddr, int32_t ASigObjAddr,
                int32_t ACtrlASDUAddr, int32_t ACtrlObjAddr, PTTitBound ApTitBound, int32_t KPAddr);

  // 1 when bfl_PrRaw is set.
  int32_t GetPrRaw() const;
  // Raw to engineering value; the value itself without ranges or with an empty raw range.
  double RawToEng(double valueRaw) const;
  // Engineering to raw value truncated toward zero and held to the int32 range; 0 without
  // ranges, with an empty engineering range or for NaN.
  int32_t EngToRaw(double valueF) const;
  void SetManualSt() { Fst = stTSRU; }

  // tip 0: names, addresses and marks; otherwise the ranges.
  std::string ToString(int32_t tip) const;
  // CSV line of the record; APrTU false writes the command addresses of an indication as 0.
  std::string ToStringFile(bool APrTU) const;
  std::string ToStringFileSost() const;

  int32_t sstID() const { return FsstID; }
  int32_t kpID() const { return FKpID; }
  const std::string& DispName() const { return FDispName; }
  SignalType st() const { return Fst; }
  const std::string& KKS() const { return FKKS; }
  int32_t KPAddr() const { return FKPAddr; }
  int32_t SigASDUAddr() const { return FSigASDUAddr; }
  int32_t SigObjAddr() const { return FSigObjAddr; }
  int32_t CtrlASDUAddr() const { return FCtrlASDUAddr; }
  int32_t CtrlObjAddr() const { return FCtrlObjAddr; }
  // The ranges; nullptr when the signal has none.
  const TTitBound* TitBound() const { return pTitBound1.get(); }
  // Both command addresses set.
  bool prTU() const { return FCtrlASDUAddr != 0 && FCtrlObjAddr != 0; }
  // Neither a complete signal address nor a plant code.
  bool Hand() const { return (FSigASDUAddr == 0 || FSigObjAddr == 0) && FKKS.empty(); }

  TFlagArm fl;  // flag word

 private:
  int32_t FsstID;
  int32_t FKpID = 0;
  std::string FDispName;
  SignalType Fst;
  std::string FKKS;
  int32_t FKPAddr = 0;
  int32_t FSigASDUAddr = 0;
  int32_t FSigObjAddr = 0;
  int32_t FCtrlASDUAddr = 0;
  int32_t FCtrlObjAddr = 0;
  PTTitBound pTitBound1;
};

using PArmRec = TArmRec*;

// Up to MAX_ARM_LIST signal records. Clear only resets the count: records stay until they are
// replaced by a later AddRec in their slot, so a record below Count never moves.
class TArmSignals {
 public:
  static constexpr int32_t MAX_ARM_LIST = 10000;

  TArmSignals();
  TArmSignals(const TArmSignals&) = delete;
  TArmSignals& operator=(const TArmSignals&) = delete;

  void Clear() { SetCount(0); }
  // A new record in slot Count. A full list ends the process (FatalHalt).
  PArmRec AddRec(int32_t sstID, SignalType st, std::string_view DispName, int32_t flags);
  // nullptr outside 0..Count()-1.
  PArmRec GetRec(int32_t ind) const;
  // First record with all three equal; nullptr when none.
  PArmRec FindRec(int32_t sstID, SignalType st, std::string_view DispName) const;
  // First record with that plant code; ind := its index (unchanged when none).
  PArmRec FindRec(std::string_view CCS, int32_t& ind) const;
  // First record with both command addresses.
  PArmRec FindRec(int32_t CtrAsduAddress, int32_t CtrObjAddress) const;
  bool isPresent(int32_t sstID, int32_t kpID) const;
  // Exchanges two slots below Count; other indexes are ignored.
  void SwapRec(int32_t i, int32_t j);

  int32_t Count() const { return FCount.load(std::memory_order_acquire); }
  // Held to 0..MAX_ARM_LIST; a slot that never held a record reads as nullptr.
  void SetCount(int32_t v);

 private:
  // Allocated once; slots never move.
  std::vector<std::unique_ptr<TArmRec>> List;
  // Readers on other threads see a record complete once Count covers it.
  std::atomic<int32_t> FCount{0};
};

// The process-wide lists, created at start-up.
extern std::unique_ptr<TKpList> KpList;
extern std::unique_ptr<TArmSignals> ArmSignals;

// ---------------------------------------------------------------------------------------------
// Small routines

// "" unless st is stTS; then "TU" or "-".
std::string TOnOffTUToStr(SignalType st, bool prTU);
// "a1,a2,o1,o2,o3" (decimal bytes): asdu := a1*256+a2, obj := o1*65536+o2*256+o3; both 0 with
// fewer than five fields. A non-numeric field raises orv::EConvertError.
void StrToAddrBytes(std::string_view s, int32_t& asdu, int32_t& obj);
// "first,second" in hexadecimal; both 0 with fewer than two fields, a bad field stays 0.
void StrToAddrHex(std::string_view s, int32_t& first, int32_t& second);
// 1 for 0, else 0.
int32_t IntIsZero(int32_t i);

namespace orv {
// Error counter of the station-list reading (tests reset it).
int32_t& kp_list_error_counter();
}  // namespace orv

// ---------------------------------------------------------------------------------------------
// Per-group state

enum TBitFlagSst : int32_t {
  bflssErrTypeEl = 0,
  bflssNoFileTxt = 1,
  bflssNoFileCif = 2,
  bflssNoKPP1 = 3,
  bflssRepCCS = 4,
  bflssRepAddr = 5,
  bflssRepCtrAddr = 6,
  bflssRepName = 7,
  bflssSelImitKp = 8,
  bflssPrTU = 9,
  bflssReceiveTsTit = 10,
  bflssChanged = 11,
  bflssNewTs = 12,
  bflssNewTit = 13
};

class TFlagSst : public TFLAG {
 public:
  using TFLAG::TFLAG;
  bool Op(TFlagOperation OpName, TBitFlagSst Bitnum) { return Operation(OpName, Bitnum); }
  // A fault mark is set (a repeated plant code counts only with option bit 3).
  bool IsError() const;
};

class TSst {
 public:
  TSst(int32_t number, std::string_view name);
  // "SST,<number>,<name>".
  std::string ToString() const;

  int32_t Number;
  std::string Name;
  TFlagSst fl;
  std::unique_ptr<TCrcCheck> Crc;
};

// Up to 150 groups, numbered 1..Count().
class TSstList {
 public:
  static constexpr int32_t MAX_SST = 150;

  // False when the list is full.
  bool Add(std::unique_ptr<TSst> sst);
  // Index 1..Count() of the first group with that number; 0 when none.
  int32_t FindSstIndex(int32_t number) const;
  // nullptr outside 1..Count().
  TSst* Get(int32_t index) const;
  // "???" when none.
  std::string SstNameById(int32_t number) const;
  // 0 when none.
  int32_t SstIdByName(std::string_view name) const;
  // Marks the first reception of the group's signals; always false.
  bool SstMarkReceived(int32_t number);
  int32_t Count() const { return FCount; }

 private:
  std::array<std::unique_ptr<TSst>, MAX_SST + 1> List;  // slot 0 unused
  int32_t FCount = 0;
};
