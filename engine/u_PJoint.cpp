/*
 * Reads and holds the configuration of stations and signals. ReadKpList fills a TKpList of station
 * entries from a comma-separated file, TArmSignals holds signal records with their addresses,
 * flags and optional TTitBound ranges, and TSstList holds groups by a 1-based index. Records are
 * built once and then found by linear search on id, name, code or control address; ToString and
 * ToStringFile turn them back into fixed-width listing lines or file lines. Errors of the station
 * file go through CountError with one shared counter.
 */
#include "engine/u_PJoint.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "engine/LibFile.h"
#include "engine/m_ErrArm.h"
#include "platform/convert.h"
#include "platform/cp1251.h"
#include "platform/file_system.h"
#include "platform/text_file.h"

// Compares the whole string, case-sensitive, from the top of the table and returns the first hit;
// any other text, an empty one included, gives stErr. PBTPU and CHAN both give stSystem.
SignalType StrToSignalType(std::string_view s) {
  // Tried in this order; "TI" is an older spelling of "TIT".
  static constexpr std::array<std::pair<std::string_view, SignalType>, 22> kKeywords{{
      {"TS", stTS},
      {"TIT", stTIT},
      {"PER", stPER},
      {"TIM", stTIM},
      {"POPR", stPOPR},
      {"TI", stTIT},
      {"TSRU", stTSRU},
      {"SST", stSST},
      {"SS", stSS},
      {"KP", stKP},
      {"VER", stVER},
      {"PBTPU", stSystem},
      {"CHAN", stSystem},
      {"OPC_UA_use", stOPC_UA_use},
      {"OPC_UA_writable", stOPC_UA_writable},
      {"OPC_UA_by_pwd", stOPC_UA_by_pwd},
      {"OPC_UA_Port", stOPC_UA_Port},
      {"OPC_UA_username", stOPC_UA_username},
      {"OPC_UA_password", stOPC_UA_password},
      {"OPC_UA_Control_podkl", stOPC_UA_Control_podkl},
      {"Timeoutm230", stTimeout230},
      {"OPC_UA_Timeout_of_control", stOPC_UA_Timeout_of_control},
  }};
  for (const auto& [text, st] : kKeywords)
    if (s == text) return st;
  return stErr;
}

// Only these seven types have a text; stTSRU is written as RU, and every other type gives the five
// question marks.
std::string SignalTypeToStr(SignalType st) {
  switch (st) {
    case stSST:
      return "SST";
    case stSS:
      return "SS";
    case stKP:
      return "KP";
    case stTS:
      return "TS";
    case stTIT:
      return "TIT";
    case stTSRU:
      return "RU";
    case stVER:
      return "VER";
    default:
      return "?????";
  }
}

std::unique_ptr<TKpList> KpList;
std::unique_ptr<TArmSignals> ArmSignals;

namespace orv {
namespace {

// Counted by CountError; read by nobody but tests.
int32_t g_kp_list_errors = 0;

// Option word of the group checks; never changed.
constexpr int32_t kSstOptions = 0;

// A first snprintf only measures, and the second writes into a buffer one byte longer for the
// terminator, which the resize cuts off. A failing or empty format gives an empty string.
template <class... Args>
std::string format_c(const char* fmt, Args... args) {
  // Only "%d"/"%f"-style formats: the C locale is never changed, so "." is the separator.
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), fmt, args...);
  s.resize(static_cast<size_t>(n));
  return s;
}

// Strips leading and trailing bytes up to 0x20, so control characters go as well as blanks; an
// all-blank string gives an empty view.
std::string_view trim_blanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

// The global error list is used when it exists, else a temporary local one, so messages can be
// made before start-up creates it. An empty s selects the message without a parameter.
std::string err_text(TErrCode code, std::string_view s = {}) {
  if (ErrLstArm) return s.empty() ? ErrLstArm->GetMess(code) : ErrLstArm->GetMess(code, s);
  const TErrLstArm local;
  return s.empty() ? local.GetMess(code) : local.GetMess(code, s);
}

bool has_bit(int32_t word, int32_t bit) {
  return (static_cast<uint32_t>(word) & BitMask(bit)) != 0;
}

// Zero as blanks and "0"; other values as at least `digits` upper-case hex digits.
std::string addr_hex(int32_t v, int digits) {
  // With 4 digits, 0 gives three blanks and a 0, and 26 gives 001A; the value is printed as
  // unsigned, so -1 gives FFFFFFFF.
  if (v == 0) return std::string(static_cast<size_t>(digits - 1), ' ') + "0";
  return format_c("%0*X", digits, static_cast<unsigned>(static_cast<uint32_t>(v)));
}

}  // namespace

int32_t& kp_list_error_counter() {
  return g_kp_list_errors;
}

}  // namespace orv

// ---------------------------------------------------------------------------------------------
// Station entries

std::string KpTypeAddrToStr(KpTypeAddr kpta) {
  switch (kpta) {
    case kpta_CPPS:
      return "IEC";
    case kpta_KP:
      return "IECk";
    case kpta_UDP:
      return "UDP";
    default:
      return "????";
  }
}

TKpEthernet::TKpEthernet(int32_t AID, int32_t AsstID, KpTypeAddr Akpta, std::string_view ANameKp,
                         std::string_view AIPAddress, int32_t APort)
    : ID(AID), sstID(AsstID), kpta(Akpta), Name(ANameKp), IPAddress(AIPAddress), Port(APort) {}

// Fixed-width line: id and group in columns of 2 and 3, the name cut or padded to 24 and the
// address to 16, then the port.
std::string TKpEthernet::ToString() const {
  return orv::format_c("%2d (%3d) ", ID, sstID) + KpTypeAddrToStr(kpta) + PadOrCut(Name, 24) +
         PadOrCut(IPAddress, 16) + std::to_string(Port);
}

// Keyword, id, group, kind as its number, name and address; no port field is written.
std::string TKpEthernet::ToStringFile() const {
  return "KP" + orv::format_c(",%d,%d,%d,", ID, sstID, static_cast<int>(kpta)) + Name + "," +
         IPAddress;
}

// The list takes ownership only on success; when the list is full the error text is returned and
// the entry is dropped. An empty result means added.
std::string TKpList::Add(std::unique_ptr<TKpEthernet> kp) {
  if (FCount >= MAX_KPLIST) return orv::err_text(err_OverMaxKpList);  // kp is freed here
  List[static_cast<size_t>(FCount)] = std::move(kp);
  ++FCount;
  return {};
}

PKpEthernet TKpList::FindKP_KpID(int32_t KpID) const {
  for (int32_t i = 0; i < FCount; ++i)
    if (List[static_cast<size_t>(i)]->ID == KpID) return List[static_cast<size_t>(i)].get();
  return nullptr;
}

PKpEthernet TKpList::FindKP_sstID(int32_t sstID) const {
  for (int32_t i = 0; i < FCount; ++i)
    if (List[static_cast<size_t>(i)]->sstID == sstID) return List[static_cast<size_t>(i)].get();
  return nullptr;
}

PKpEthernet TKpList::FindKP_KpName(std::string_view AName) const {
  for (int32_t i = 0; i < FCount; ++i)
    if (List[static_cast<size_t>(i)]->Name == AName) return List[static_cast<size_t>(i)].get();
  return nullptr;
}

PKpEthernet TKpList::GetIndKP(int32_t ind) const {
  if (ind < 0 || ind >= FCount) return nullptr;
  return List[static_cast<size_t>(ind)].get();
}

PKpEthernet TKpList::FirstKp() const {
  return GetIndKP(0);
}

// Finds pkp0 by pointer, not by id, and returns the entry after it; null for a null pointer, the
// last entry or an entry not in the list. Each call is a linear search, so walking the whole list
// this way takes quadratic time.
PKpEthernet TKpList::NextKp(const TKpEthernet* pkp0) const {
  if (pkp0 == nullptr) return nullptr;
  for (int32_t i = 0; i + 1 < FCount; ++i)
    if (List[static_cast<size_t>(i)].get() == pkp0) return List[static_cast<size_t>(i + 1)].get();
  return nullptr;
}

// Creates the global list on first use; later calls append to the same list.
void ReadKpList(const std::string& FileName, KpTypeAddr kind1, KpTypeAddr kind2, KpTypeAddr kind3) {
  if (!KpList) KpList = std::make_unique<TKpList>();
  ReadKpList(*KpList, FileName, kind1, kind2, kind3);
}

void ReadKpList(TKpList& list, const std::string& FileName, KpTypeAddr kind1, KpTypeAddr kind2,
                KpTypeAddr kind3) {
  using orv::W;
  TSplitArray split(50, ',');
  std::string err;
  orv::TextFile f;
  // A missing file sets err, so no line is read and only the error report and the duplicate check
  // below run.
  if (!orv::file_exists(FileName)) {
    err = W("Нет файла ") + FileName;
  } else {
    OpenTextFile(f, FileName, 'r', err);
  }
  const std::string keyword = SignalTypeToStr(stKP);
  const std::string cpps_name = W("ЦППС");
  std::string cpps_addr;  // address of the control centre's own line
  std::string raw;
  while (err.empty() && f.is_open() && f.read_line(raw)) {
    const std::string line(orv::trim_blanks(raw));
    if (line.empty() || line[0] == ';') continue;
    split.SplitString(line);
    if (split.Count() < 1 || split.GetField(0) != keyword) continue;
    // A station line needs at least seven fields (keyword, id, group, kind, name, address, port);
    // a shorter one ends the reading, and the line is quoted in the error.
    if (split.Count() <= 6) {
      err = W("Мало параметров в строке:") + "\r" + line;
      break;
    }
    const int32_t kp_id = orv::StrToInt(split.GetField(1));
    const int32_t sst_id = orv::StrToInt(split.GetField(2));
    const int32_t kind = orv::StrToInt(split.GetField(3));
    const int32_t port = orv::StrToInt(split.GetField(6));
    if (kind < kpta_CPPS || kind > kpta_UDP) continue;
    if (kind != kind1 && kind != kind2 && kind != kind3) continue;
    const std::string name = split.GetField(4);
    // The address of the line named cpps_name is kept even when its id or group is below 1, and it
    // replaces the address field of each later entry of kind kpta_CPPS. An entry of that kind read
    // before that line gets an empty address and is skipped.
    if (name == cpps_name) cpps_addr = split.GetField(5);
    if (kp_id < 1 || sst_id < 1) continue;
    const std::string addr = kind == kpta_CPPS ? cpps_addr : split.GetField(5);
    if (addr.empty()) continue;
    // An entry whose id is already in the list, from this file or from an earlier call, is skipped
    // without a message.
    if (list.FindKP_KpID(kp_id) != nullptr) continue;
    err = list.Add(std::make_unique<TKpEthernet>(kp_id, sst_id, static_cast<KpTypeAddr>(kind), name,
                                                 addr, port));
  }
  f.close();
  int32_t& counter = orv::kp_list_error_counter();
  if (!err.empty()) CountError("Error in ReadKpList(" + FileName + ") ", err, counter, 10);

  const std::string caption = W("Чтение файла ") + FileName;
  // Checks every pair once, entries added before this call included; an entry whose id and name
  // both repeat gives two reports.
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TKpEthernet* a = list.GetIndKP(i);
    for (int32_t j = i + 1; j < list.Count(); ++j) {
      const TKpEthernet* b = list.GetIndKP(j);
      if (a->ID == b->ID)
        CountError(caption, orv::err_text(err_RepNumKp_KpList, a->Name), counter, 3);
      if (a->Name == b->Name)
        CountError(caption, orv::err_text(err_RepNameKp_KpList, a->Name), counter, 3);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Ranges

TTitBound::TTitBound(bool prcontrol, double ARawMin, double ARawMax, double AEngMin, double AEngMax,
                     double APredMin, double APredMax, double AAvarMin, double AAvarMax) {
  if (prcontrol)
    SetValue(ARawMin, ARawMax, AEngMin, AEngMax, APredMin, APredMax, AAvarMin, AAvarMax);
}

void TTitBound::SetValue(double ARawMin, double ARawMax, double AEngMin, double AEngMax,
                         double APredMin, double APredMax, double AAvarMin, double AAvarMax) {
  RawMin = ARawMin;
  RawMax = ARawMax;
  EngMin = AEngMin;
  EngMax = AEngMax;
  PredMin = APredMin;
  PredMax = APredMax;
  AvarMin = AAvarMin;
  AvarMax = AAvarMax;
}

void TTitBound::SetRawDiap(double AMin, double AMax) {
  RawMin = AMin;
  RawMax = AMax;
}

void TTitBound::SetEngDiap(double AMin, double AMax) {
  EngMin = AMin;
  EngMax = AMax;
}

namespace {
// Clamps v to lo..hi. lo is tested first, so with lo above hi a value below lo gives lo and any
// other value gives hi.
double limit_to(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}
}  // namespace

double TTitBound::LimitPredupr(double Value) const {
  return limit_to(Value, PredMin, PredMax);
}

double TTitBound::LimitAvar(double Value) const {
  return limit_to(Value, AvarMin, AvarMax);
}

double TTitBound::LimitEng(double Value) const {
  return limit_to(Value, EngMin, EngMax);
}

// With raw 0..1000 and 10 percent the step is 100; a reversed raw range gives a negative step.
double TTitBound::CalcStepRaw(int32_t PercentStep) const {
  return (RawMax - RawMin) / 100 * PercentStep;
}

// m is the middle of the warning range when that range is wider than zero, else the middle of the
// engineering range. For warning 10..30 and engineering 0..100 over raw 0..1000, m is 20 and the
// result is 200; with prRaw set it is the raw middle, 500. Without a positive raw range m is
// returned in engineering units.
double TTitBound::NormValue(bool prRaw) const {
  const double m = PredMax - PredMin > 0 ? PredMin + (PredMax - PredMin) * 0.5
                                         : EngMin + (EngMax - EngMin) * 0.5;
  if (!(RawMax - RawMin > 0)) return m;
  if (prRaw || EngMax == EngMin) return RawMin + (RawMax - RawMin) * 0.5;
  // Same mapping as the engineering-to-raw conversion.
  return RawMin + (m - EngMin) * (RawMax - RawMin) / (EngMax - EngMin);
}

// Engineering, warning and alarm bounds, each with the six decimals of %f; the raw range is left
// out.
std::string TTitBound::toTxtString() const {
  return orv::format_c(" %f/%f/%f/%f/%f/%f", EngMin, EngMax, PredMin, PredMax, AvarMin, AvarMax);
}

// ---------------------------------------------------------------------------------------------
// Signal records

TArmRec::TArmRec(int32_t sstID, SignalType st, std::string_view ADispName, int32_t flags)
    : fl(flags), FsstID(sstID), FDispName(ADispName), Fst(st) {
  // The three absence flags are set whatever the flags argument holds.
  fl.Op(FSet, bfl_TxtAbsent);
  fl.Op(FSet, bfl_KpAbsent);
  fl.Op(FSet, bfl_CifAbsent);
}

void TArmRec::SetParam(int32_t kpID, std::string_view ACCS, int32_t ASigASDUAddr,
                       int32_t ASigObjAddr, int32_t ACtrlASDUAddr, int32_t ACtrlObjAddr,
                       PTTitBound ApTitBound, int32_t KPAddr) {
  FKpID = kpID;
  FKKS = ACCS;
  FSigASDUAddr = ASigASDUAddr;
  FSigObjAddr = ASigObjAddr;
  FCtrlASDUAddr = ACtrlASDUAddr;
  FCtrlObjAddr = ACtrlObjAddr;
  // The record takes over the range object; a null one leaves it without ranges, so the
  // conversions below return their fallbacks.
  pTitBound1 = std::move(ApTitBound);
  FKPAddr = KPAddr;
}

int32_t TArmRec::GetPrRaw() const {
  return orv::has_bit(fl.Flags(), bfl_PrRaw) ? 1 : 0;
}

// Linear map from the raw range to the engineering range: raw 500 on 0..1000 with engineering
// 0..100 gives 50. Without ranges, or without a positive raw range, the raw value comes back
// unchanged.
double TArmRec::RawToEng(double valueRaw) const {
  if (!pTitBound1) return valueRaw;
  const TTitBound& b = *pTitBound1;
  if (!(b.RawMax - b.RawMin > 0)) return valueRaw;
  return b.EngMin + (valueRaw - b.RawMin) * ((b.EngMax - b.EngMin) / (b.RawMax - b.RawMin));
}

// Inverse map, cut to an integer by Trunc_To_Int32: 55.5 on 0..100 over raw 0..1000 gives 555. The
// result is 0 without ranges or without a positive engineering range.
int32_t TArmRec::EngToRaw(double valueF) const {
  if (!pTitBound1) return 0;
  const TTitBound& b = *pTitBound1;
  if (!(b.EngMax - b.EngMin > 0)) return 0;
  const double r = b.RawMin + (valueF - b.EngMin) * ((b.RawMax - b.RawMin) / (b.EngMax - b.EngMin));
  return orv::Trunc_To_Int32(r);
}

std::string TArmRec::ToString(int32_t tip) const {
  using orv::W;
  // tip 0 lists the addresses and flag marks; any other tip lists the ranges, or a fixed text when
  // the record has none.
  const int32_t w = fl.Flags();
  std::string s = PadOrCut(SignalTypeToStr(Fst), 3) + orv::format_c("(%3d)(%3d)", FsstID, FKpID) +
                  PadOrCut(FDispName, 24);
  if (tip == 0) {
    s += PadOrCut(FKKS, 20);
    s += orv::addr_hex(FSigASDUAddr, 4) + " " + orv::addr_hex(FSigObjAddr, 6) + " " +
         orv::addr_hex(FCtrlASDUAddr, 4) + " " + orv::addr_hex(FCtrlObjAddr, 6) + " ";
    if (orv::has_bit(w, bfl_TxtAdd))
      s += "txt";
    else if (orv::has_bit(w, bfl_MstAdd))
      s += "MST";
    else if (orv::has_bit(w, bfl_CsvAdd))
      s += "Csv";
    else if (orv::has_bit(w, bfl_CifAdd))
      s += "Cif";
    else
      s += "???";
    // Each flag has one column that holds a dot or a blank when the flag is clear, so the columns
    // line up from line to line.
    s += orv::has_bit(w, bfl_CifAbsent) ? "c" : ".";
    s += orv::has_bit(w, bfl_KpAbsent) ? W("К") : ".";
    s += orv::has_bit(w, bfl_TxtAbsent) ? "x" : ".";
    s += orv::has_bit(w, bfl_RepCCS) ? "#" : " ";
    s += orv::has_bit(w, bfl_RepName) ? "N" : " ";
    s += orv::has_bit(w, bfl_RepAddr) ? "A" : " ";
    s += orv::has_bit(w, bfl_RepCtrAddr) ? "U" : " ";
    if (orv::has_bit(w, bfl_Invers))
      s += W(" И ");
    else if (orv::has_bit(w, bfl_PrRaw))
      s += " R ";
    else
      s += " . ";
    static const char* const kDispMarks[4] = {"??", "Д ", " Р", "ДР"};
    const int mark = (orv::has_bit(w, bfl_PrDisp) ? 1 : 0) + (orv::has_bit(w, bfl_PrRZA) ? 2 : 0);
    s += W(kDispMarks[mark]);
  } else if (pTitBound1) {
    const TTitBound& b = *pTitBound1;
    s += orv::format_c("%2d%8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f", GetPrRaw(), b.AvarMin,
                       b.PredMin, b.PredMax, b.AvarMax, b.EngMin, b.EngMax, b.RawMin, b.RawMax);
  } else {
    s += W("диапазоны не заданы ");
  }
  return s;
}

// TS adds the control addresses, written as 0 unless APrTU is set. TIT with ranges adds the eight
// bounds, engineering first and raw last, each at width 10 with 4 decimals. Other types end after
// the signal address.
std::string TArmRec::ToStringFile(bool APrTU) const {
  std::string s = SignalTypeToStr(Fst) + orv::format_c(",%d,%d,", FsstID, FKpID) + FKKS + ",\"" +
                  FDispName + "\"" +
                  orv::format_c(",%d,%d,%d", fl.Flags(), FSigASDUAddr, FSigObjAddr);
  if (Fst == stTS) {
    s += orv::format_c(",%d,%d", APrTU ? FCtrlASDUAddr : 0, APrTU ? FCtrlObjAddr : 0);
  } else if (Fst == stTIT && pTitBound1) {
    const TTitBound& b = *pTitBound1;
    for (double v :
         {b.EngMin, b.EngMax, b.PredMin, b.PredMax, b.AvarMin, b.AvarMax, b.RawMin, b.RawMax})
      s += orv::format_c(",%10.4f", v);
  }
  return s;
}

// The start value is 1 for TS and 0.0 for TIT; other types have nothing after the last comma.
std::string TArmRec::ToStringFileSost() const {
  std::string s = SignalTypeToStr(Fst) + orv::format_c(",%d,\"", FsstID) + FDispName + "\",";
  if (Fst == stTS)
    s += "1";
  else if (Fst == stTIT)
    s += "0.0";
  return s;
}

TArmSignals::TArmSignals() : List(MAX_ARM_LIST) {
  Clear();
}

void TArmSignals::SetCount(int32_t v) {
  // The count stays within 0..MAX_ARM_LIST, so -5 stores 0; records above the new count stay in
  // their slots.
  FCount.store(std::clamp(v, 0, MAX_ARM_LIST), std::memory_order_release);
}

PArmRec TArmSignals::AddRec(int32_t sstID, SignalType st, std::string_view DispName,
                            int32_t flags) {
  // Halts the process when every slot is used. The record is built in its slot before the count
  // that includes it is stored with release order, and a slot left above the count by SetCount is
  // replaced.
  const int32_t n = Count();
  if (n > MAX_ARM_LIST - 1) FatalHalt(orv::W("мала константа MAX_ARM_LIST"));
  auto& slot = List[static_cast<size_t>(n)];
  slot = std::make_unique<TArmRec>(sstID, st, DispName, flags);
  PArmRec rec = slot.get();
  FCount.store(n + 1, std::memory_order_release);
  return rec;
}

PArmRec TArmSignals::GetRec(int32_t ind) const {
  if (ind < 0 || ind >= Count()) return nullptr;
  return List[static_cast<size_t>(ind)].get();
}

PArmRec TArmSignals::FindRec(int32_t sstID, SignalType st, std::string_view DispName) const {
  for (int32_t i = 0; i < Count(); ++i) {
    PArmRec r = GetRec(i);
    if (r != nullptr && r->sstID() == sstID && r->st() == st && r->DispName() == DispName) return r;
  }
  return nullptr;
}

// ind is set only on a hit and is otherwise left as it was.
PArmRec TArmSignals::FindRec(std::string_view CCS, int32_t& ind) const {
  for (int32_t i = 0; i < Count(); ++i) {
    PArmRec r = GetRec(i);
    if (r != nullptr && r->KKS() == CCS) {
      ind = i;
      return r;
    }
  }
  return nullptr;
}

PArmRec TArmSignals::FindRec(int32_t CtrAsduAddress, int32_t CtrObjAddress) const {
  for (int32_t i = 0; i < Count(); ++i) {
    PArmRec r = GetRec(i);
    if (r != nullptr && r->CtrlObjAddr() == CtrObjAddress && r->CtrlASDUAddr() == CtrAsduAddress)
      return r;
  }
  return nullptr;
}

bool TArmSignals::isPresent(int32_t sstID, int32_t kpID) const {
  for (int32_t i = 0; i < Count(); ++i) {
    PArmRec r = GetRec(i);
    if (r != nullptr && r->sstID() == sstID && r->kpID() == kpID) return true;
  }
  return false;
}

// Swaps the owners of two slots, so pointers to the records stay valid and only their indexes
// change; an index outside the count makes the call do nothing.
void TArmSignals::SwapRec(int32_t i, int32_t j) {
  const int32_t n = Count();
  if (i < 0 || i >= n || j < 0 || j >= n) return;
  std::swap(List[static_cast<size_t>(i)], List[static_cast<size_t>(j)]);
}

// ---------------------------------------------------------------------------------------------
// Small routines

std::string TOnOffTUToStr(SignalType st, bool prTU) {
  if (st != stTS) return {};
  return prTU ? "TU" : "-";
}

// Five comma-separated bytes, high first: two for the ASDU address and three for the object
// address. For example, 1,2,3,4,5 gives ASDU 258 and object 197637; with fewer than five fields
// both stay 0.
void StrToAddrBytes(std::string_view s, int32_t& asdu, int32_t& obj) {
  asdu = 0;
  obj = 0;
  TSplitArray split(10, ',');
  split.SplitString(s);
  if (split.Count() < 5) return;
  uint32_t f[5];
  for (int i = 0; i < 5; ++i) f[i] = static_cast<uint32_t>(StrToIntZero(split.GetField(i)));
  // Wraps like the 32-bit arithmetic of the stored files' writers, without overflow.
  asdu = static_cast<int32_t>(f[0] * 256u + f[1]);
  obj = static_cast<int32_t>(f[2] * 65536u + f[3] * 256u + f[4]);
}

// Both values are reset to 0 first, so with fewer than two fields they stay 0.
void StrToAddrHex(std::string_view s, int32_t& first, int32_t& second) {
  first = 0;
  second = 0;
  TSplitArray split(10, ',');
  split.SplitString(s);
  if (split.Count() < 2) return;
  HexStrToInt(split.GetField(0), first);
  HexStrToInt(split.GetField(1), second);
}

int32_t IntIsZero(int32_t i) {
  return i == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Per-group state

bool TFlagSst::IsError() const {
  // An error is any of the five listed bits, or the repeated-code bit when bit 3 of kSstOptions is
  // set.
  const int32_t w = Flags();
  for (TBitFlagSst b : {bflssNoKPP1, bflssErrTypeEl, bflssRepAddr, bflssRepCtrAddr, bflssRepName})
    if (orv::has_bit(w, b)) return true;
  return orv::has_bit(w, bflssRepCCS) && (orv::kSstOptions & 8) != 0;
}

TSst::TSst(int32_t number, std::string_view name)
    : Number(number), Name(name), Crc(std::make_unique<TCrcCheck>()) {
  fl.Op(FSet, bflssNoFileTxt);
  fl.Op(FSet, bflssNoFileCif);
  fl.Op(FSet, bflssNoKPP1);
  fl.Op(FSet, bflssChanged);
}

std::string TSst::ToString() const {
  return "SST" + orv::format_c(",%d,", Number) + Name;
}

// Groups are stored from index 1. The count is raised first and the group goes into the slot of
// the new count, so slot 0 stays empty and index 0 can mean not found. Add returns false once
// MAX_SST groups are held.
bool TSstList::Add(std::unique_ptr<TSst> sst) {
  if (FCount >= MAX_SST) return false;
  ++FCount;
  List[static_cast<size_t>(FCount)] = std::move(sst);
  return true;
}

int32_t TSstList::FindSstIndex(int32_t number) const {
  for (int32_t i = 1; i <= FCount; ++i)
    if (List[static_cast<size_t>(i)] && List[static_cast<size_t>(i)]->Number == number) return i;
  return 0;
}

TSst* TSstList::Get(int32_t index) const {
  if (index < 1 || index > FCount) return nullptr;
  return List[static_cast<size_t>(index)].get();
}

std::string TSstList::SstNameById(int32_t number) const {
  const TSst* s = Get(FindSstIndex(number));
  return s != nullptr ? s->Name : "???";
}

int32_t TSstList::SstIdByName(std::string_view name) const {
  for (int32_t i = 1; i <= FCount; ++i)
    if (List[static_cast<size_t>(i)] && List[static_cast<size_t>(i)]->Name == name)
      return List[static_cast<size_t>(i)]->Number;
  return 0;
}

// Sets the received and changed bits when the group exists and fl.Op with FNo on the received bit
// returns true; an unknown number does nothing, and the result is false in every case.
bool TSstList::SstMarkReceived(int32_t number) {
  TSst* s = Get(FindSstIndex(number));
  if (s != nullptr && s->fl.Op(FNo, bflssReceiveTsTit)) {
    s->fl.Op(FSet, bflssReceiveTsTit);
    s->fl.Op(FSet, bflssChanged);
  }
  return false;
}
