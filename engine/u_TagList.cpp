/*
 * Turns the bytes of received telemetry objects into tag values, and keeps the tags in a list
 * searchable by station, ASDU and object address. ChangeTS and ChangeVal pick a detailed category
 * from the object's type identifier. They copy the value and quality bytes into the tag's TValue,
 * and DecodeArmValue turns those bytes into an integer, a float and a quality word. TTagSignalList
 * keeps owned tags in a vector plus a hash index from the address triple to the lowest matching
 * slot. Every change takes a new revision number from one process-wide counter, and any change
 * that can move or rekey slots rebuilds the index.
 */
#include "engine/u_TagList.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>

#include "platform/convert.h"
#include "platform/cp1251.h"

// Category lookups below go only to TagCategoryList2, through detailed(). While it is unset, every
// detailed category is nullptr and no category-based value is stored.
std::unique_ptr<TTagCategoryList> TagCategoryList1;
std::unique_ptr<TTagCategoryList> TagCategoryList2;

namespace {

// True when len bytes from pos lie inside data.
bool fits(std::span<const uint8_t> data, int64_t pos, int64_t len) {
  // The sum is done in int64, so int32 positions and lengths cannot overflow. Example: size 5, pos
  // 3, len 2 gives 5 <= 5, which fits; len 3 does not fit.
  return pos >= 0 && len >= 0 && pos + len <= static_cast<int64_t>(data.size());
}

// Number of object bytes of a type kept in bv.
int32_t obj_bytes(PTypeIdent ptid) {
  // A missing type or a negative length gives 0, so nothing is copied. Longer objects are clamped
  // to 8 bytes.
  if (ptid == nullptr || ptid->objlen < 0) return 0;
  return ptid->objlen > 8 ? 8 : ptid->objlen;
}

// nullptr when the detailed table is missing or lacks that name. Callers then skip the
// category-based store.
PTagCategory detailed(TagCategName name) {
  return TagCategoryList2 ? TagCategoryList2->GetPtc(name) : nullptr;
}

// Little-endian signed 16-bit value. Example: bv[0]=0x38, bv[1]=0xFF gives 0xFF38, which is -200.
int32_t int16_le(const TByteVal& bv) {
  return static_cast<int16_t>(static_cast<uint16_t>(bv[0] | (bv[1] << 8)));
}

// Counters: bit 31 is the sign, the low 31 bits the magnitude.
int32_t sign_magnitude32(const TByteVal& bv) {
  // Example: bytes 05 00 00 80 give magnitude 5 with the sign bit set, so the result is -5.
  const int32_t v = ((bv[3] & 0x7F) << 24) | (bv[2] << 16) | (bv[1] << 8) | bv[0];
  return (bv[3] & 0x80) ? -v : v;
}

float float_le(const TByteVal& bv) {
  const uint32_t u = static_cast<uint32_t>(bv[0]) | (static_cast<uint32_t>(bv[1]) << 8) |
                     (static_cast<uint32_t>(bv[2]) << 16) | (static_cast<uint32_t>(bv[3]) << 24);
  // Bytes are assembled little-endian before the bit copy, so the result does not depend on host
  // byte order.
  return std::bit_cast<float>(u);
}

struct QualityItem {
  const char* name;
  uint8_t mask;
};

// Each item's field is the masked bits shifted down to the mask's lowest set bit. Nonzero fields
// print "name=v, " and zero fields print only ",". Example with kMe and b=0x88: " (,AV=1, ,,,IV=1,
// )". A multi-bit mask such as ZP (6) with b=4 prints ZP=2.
std::string quality_items(uint8_t b, std::span<const QualityItem> items) {
  std::string s = " (";
  for (const QualityItem& it : items) {
    const int v = (b & it.mask) >> std::countr_zero(it.mask);
    if (v != 0) {
      s += it.name;
      s += "=";
      s += std::to_string(v);
      s += ", ";
    } else {
      s += ",";
    }
  }
  return s + ")";
}

}  // namespace

// ---- TTagCategoryList ----

TTagCategoryList::TTagCategoryList(int32_t variant) {
  // Variant 1 builds the four coarse categories; any other variant builds the ten detailed ones
  // that the decoders use. GetPtc hands out pointers into List, so List must not grow after
  // construction.
  if (variant == 1) {
    List.emplace_back(1, tcn_TS, orv::W("ТС"));
    List.emplace_back(4, tcn_TIT, orv::W("ТИТ"));
    List.emplace_back(4, tcn_TII, orv::W("ТИИ"));
    List.emplace_back(1, tcn_TU, orv::W("Телеуправление"));
  } else {
    List.emplace_back(1, dcn_SingleTS1, orv::W("ТС (1 бит)"));
    List.emplace_back(1, dcn_DoubleTS, orv::W("ТС (2 бит)"));
    List.emplace_back(2, dcn_TITnorm, orv::W("ТИТ нормализованное"));
    List.emplace_back(2, dcn_TITscale1, orv::W("ТИТ масштабированное"));
    List.emplace_back(4, dcn_TITfloat, orv::W("ТИТ с плав.точкой"));
    List.emplace_back(4, dcn_TII, orv::W("ТИИ"));
    List.emplace_back(1, dcn_Diskr7, orv::W("Дискретная(-64..63)"));
    List.emplace_back(1, dcn_TS8a, orv::W("8 ТС (байт)"));
    // Only the first byte of these objects is kept.
    List.emplace_back(1, dcn_TS32, orv::W("32 ТС (4 байта)"));
    List.emplace_back(1, dcn_TS16IZM, orv::W("16 ТС с изм.(4 байта)"));
  }
  Count = static_cast<int32_t>(List.size());
}

// Linear search; the first entry with the name wins.
PTagCategory TTagCategoryList::GetPtc(TagCategName tcName) const {
  for (const TTagCategory& c : List) {
    if (c.tcName == tcName) return &c;
  }
  return nullptr;
}

// ---- TValue ----

TValue::TValue(const TValue* val) {
  // A null source leaves the defaults. Only type, category, quality and obj_bytes(ptid) value
  // bytes are copied; dt, pdc, qtype and TagSU keep their default member values.
  if (val == nullptr) return;
  ptid = val->ptid;
  ptc = val->ptc;
  Quality = val->Quality;
  const int32_t n = obj_bytes(ptid);
  for (int32_t i = 0; i < n; ++i) bv[i] = val->bv[i];
}

// Quality 255 keeps the current quality, and dt 0 keeps the current time. Only bv[0] is written,
// and the other bytes stay as they were.
void TValue::SetParam(PTypeIdent ptid, uint8_t bt, uint8_t Quality, orv::TDateTime dt) {
  this->ptid = ptid;
  if (Quality != 255) this->Quality = Quality;
  bv[0] = bt;
  if (dt != 0) this->dt = dt;
}

void TValue::SetParam(PTypeIdent ptid, std::span<const uint8_t> data, uint8_t position,
                      uint8_t Quality, orv::TDateTime dt) {
  // Nothing changes when the type is missing or the object runs past data. Example: 10 bytes,
  // position 8, 4-byte object does not fit.
  if (ptid == nullptr) return;
  const int32_t n = obj_bytes(ptid);
  if (!fits(data, position, n)) return;
  this->ptid = ptid;
  if (Quality != 255) this->Quality = Quality;
  for (int32_t i = 0; i < n; ++i) bv[i] = data[position + i];
  if (dt != 0) this->dt = dt;
}

// Quality is replaced only when prQual is set, which also sets prQualit; prQualit is never cleared
// here.
void TValue::SetParam1(uint8_t bt, uint8_t Quality, bool prQual, orv::TDateTime dt2,
                       TQualityType qtype, PTagCategory pdc) {
  this->qtype = qtype;
  this->pdc = pdc;
  if (prQual) {
    prQualit = true;
    this->Quality = Quality;
  }
  bv[0] = bt;
  if (dt2 != 0) dt = dt2;
}

void TValue::SetParam1(std::span<const uint8_t> data, int32_t position, uint8_t Quality,
                       bool prQual, TQualityType qtype, PTagCategory pdc, orv::TDateTime dt) {
  // With a null category no bytes are copied, but qtype and pdc are still overwritten. A range
  // that does not fit returns before any field changes.
  int32_t n = 0;
  if (pdc != nullptr) {
    n = pdc->valuelen < 0 ? 0 : (pdc->valuelen > 8 ? 8 : pdc->valuelen);
    if (!fits(data, position, n)) return;
  }
  this->qtype = qtype;
  this->pdc = pdc;
  if (prQual) {
    prQualit = true;
    this->Quality = Quality;
  }
  for (int32_t i = 0; i < n; ++i) bv[i] = data[position + i];
  if (dt != 0) this->dt = dt;
}

std::string TValue::ToStringValue() const {
  if (ptid == nullptr) return {};
  switch (ptid->dtype) {
    case TS1:
    case TS2:
    case TS8:
    case TS32:
    case BS8:
      return std::to_string(bv[0]);
    case I32:
      return std::to_string(sign_magnitude32(bv));
    case I16:
      return std::to_string(int16_le(bv));
    case F16:
      return orv::FloatToStr(int16_le(bv));
    case F4:
      return orv::FloatToStr(float_le(bv));
    default:
      return "???";
  }
}

std::string TValue::ToStringQuality() const {
  if (ptid == nullptr) return {};
  static constexpr QualityItem kTs[] = {{"GN", 4},  {"IN", 8},  {"BL", 16},
                                        {"SB", 32}, {"NT", 64}, {"IV", 128}};
  static constexpr QualityItem kTii[] = {{"SQ", 31}, {"CY", 32}, {"CA", 64}, {"IV", 128}};
  static constexpr QualityItem kMe[] = {{"OV", 1},  {"AV", 8},  {"BL", 16},
                                        {"SB", 32}, {"NT", 64}, {"IV", 128}};
  static constexpr QualityItem kMeF[] = {{"OV", 1},  {"ZP", 6},  {"AV", 8},  {"BL", 16},
                                         {"SB", 32}, {"NT", 64}, {"IV", 128}};
  // For Q8I and Q8R the quality byte is the last stored object byte rather than the Quality field.
  uint8_t b = Quality;
  if (ptid->qtype == Q8I || ptid->qtype == Q8R) {
    // Quality descriptor is the last byte of the object.
    const int32_t n = obj_bytes(ptid);
    if (n > 0) b = bv[n - 1];
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Two uppercase hex digits, e.g. 0x88 gives "88".
  std::string s{kHex[b >> 4], kHex[b & 0x0F]};
  switch (ptid->qtype) {
    case Q0:
      return s + " ()";
    case QTS1:
    case QTS2:
      return s + quality_items(b, kTs);
    case Q1:
      return s;
    case Q8TII:
      return s + quality_items(b, kTii);
    case Q8I:
    case Q8R:
      return s + quality_items(b, kMe);
    case Q8F:
      return s + quality_items(b, kMeF);
    case Q1COM:
    case Q1S:
      return s + orv::W(" ?? нет обработки ??");
  }
  // Reached only for quality types outside the listed cases.
  return s;
}

// Compares the timestamp and this value's obj_bytes(ptid) bytes. Quality, type and category are
// ignored.
bool TValue::Equival(const TValue& val) const {
  if (dt != val.dt) return false;
  const int32_t n = obj_bytes(ptid);
  for (int32_t i = 0; i < n; ++i) {
    if (bv[i] != val.bv[i]) return false;
  }
  return true;
}

// ---- TTagSignal ----

TTagSignal::TTagSignal(const TTagSignal* ptg) : Value(ptg ? &ptg->Value : nullptr) {
  SetParam(ptg);
  prNew = true;
}

void TTagSignal::SetParam(const TTagSignal* ptg) {
  if (ptg == nullptr) return;
  SetParam(ptg->FKPAddress, ptg->FAsduAddress, ptg->Address, ptg->Name, ptg->Value.ptc,
           ptg->FIndArm);
}

// Address is stored both as Address and as FObjAddress.
void TTagSignal::SetParam(int32_t KPAddress2, int32_t AsduAddress2, int32_t Address,
                          const std::string& Name, PTagCategory ptc, int32_t AIndArm) {
  FKPAddress = KPAddress2;
  FAsduAddress = AsduAddress2;
  this->Name = Name;
  this->Address = Address;
  FObjAddress = Address;
  Value.ptc = ptc;
  FIndArm = AIndArm;
}

// Double-point types use a 2-bit mask. For M_BO_NA and M_PS_NA, bit picks one bit from the bytes
// at pos: bit 11 reads byte pos+1, shift 3. M_BO_TC reads only bits 0..7 of byte pos, and higher
// bits give 0. Otherwise the value is the low bits and the quality is the rest: 0x81 single-point
// gives value 1 with quality 0x80, and 0x42 double-point gives value 2 with quality 0x40.
void TTagSignal::ChangeTS(PTypeIdent ptid, std::span<const uint8_t> data, int32_t pos, int32_t bit,
                          uint8_t quality, orv::TDateTime time, int8_t summer) {
  if (ptid == nullptr || !fits(data, pos, 1)) return;
  const NameTypeIdent name = ptid->Name;
  const bool dbl = name == M_DP_NA || name == M_DP_TA || name == M_DP_TB;
  const uint8_t mask = dbl ? 3 : 1;

  uint8_t value = 0;
  uint8_t qbyte = 0;
  bool prQual = true;
  PTagCategory cat = nullptr;
  switch (name) {
    case M_BO_NA:
    case M_PS_NA: {
      if (bit < 0 || !fits(data, static_cast<int64_t>(pos) + bit / 8, 1)) return;
      const uint8_t b = data[pos + bit / 8];
      value = (b >> (bit % 8)) & mask;
      qbyte = quality;
      // Each bit is published as a single point.
      cat = detailed(dcn_SingleTS1);
      break;
    }
    case M_BO_TC:
      if (bit < 0) return;
      value = bit < 8 ? (data[pos] >> bit) & mask : 0;
      qbyte = quality;  // the element carries no quality of its own
      cat = detailed(dcn_TS8a);
      break;
    default: {
      const uint8_t b = data[pos];
      value = b & mask;
      qbyte = b & static_cast<uint8_t>(~mask);
      if (name == M_SP_NA || name == M_SP_TA || name == M_SP_TB) {
        cat = detailed(dcn_SingleTS1);
      } else if (dbl) {
        cat = detailed(dcn_DoubleTS);
      }
      break;
    }
  }
  // The detailed store runs only when the category exists. The coarse SetParam always runs, so
  // ToStringValue sees the same value.
  if (cat != nullptr) Value.SetParam1(value, qbyte, prQual, time, ptid->qtype, cat);
  Value.SetParam(ptid, value, qbyte, time);
  if (time != 0) Value.TagSU = summer;
  // Clearing Stale stops GetArmValue from adding kStaleQuality.
  Stale = false;
  DebOutTab();
}

// Returns error text, or "" on success. "" is also returned when the detailed table lacks the
// category, and then nothing is stored.
std::string TTagSignal::ChangeVal(PTypeIdent ptid, std::span<const uint8_t> data, int32_t pos,
                                  orv::TDateTime time, int8_t summer) {
  if (ptid == nullptr) return orv::W("ChangeVal(). Нет распаковки байта качества для кода:");
  TagCategName cat_name = tcn_Error;
  int32_t qpos = -1;  // offset of the quality byte; -1: none
  bool prQual = true;
  switch (ptid->Name) {
    case M_ST_NA:
    case M_ST_TA:
    case M_ST_TB:
      cat_name = dcn_Diskr7;
      qpos = 1;
      break;
    case M_BO_NA:
    case M_BO_TA:
    case M_BO_TB:
      cat_name = dcn_TS32;
      qpos = 4;
      break;
    case M_ME_NA:
    case M_ME_TA:
    case M_ME_TD:
      cat_name = dcn_TITnorm;
      qpos = 2;
      break;
    case M_ME_NB:
    case M_ME_TB:
    case M_ME_TE:
      cat_name = dcn_TITscale1;
      qpos = 2;
      break;
    case M_ME_NC:
    case M_ME_TC:
    case M_ME_TF:
      cat_name = dcn_TITfloat;
      qpos = 4;
      break;
    case M_IT_NA:
    case M_IT_TA:
    case M_IT_TB:
      cat_name = dcn_TII;
      qpos = 4;
      break;
    case M_PS_NA:
      cat_name = dcn_TS16IZM;
      qpos = 4;
      break;
    case M_ME_ND:
      cat_name = dcn_TITnorm;
      break;
    case M_BO_TC:
      cat_name = dcn_TS8a;
      break;
    default:
      return orv::W("ChangeVal(). Нет распаковки байта качества для кода:") + ptid->Text;
  }
  const PTagCategory cat = detailed(cat_name);
  if (cat == nullptr) return {};
  // The element must hold both the category value and the quality byte. For a float measurement
  // the quality sits at offset 4, so at least five bytes from pos are needed.
  const int64_t need = std::max<int64_t>(cat->valuelen, qpos + 1);
  if (!fits(data, pos, need)) {
    return orv::W("ChangeVal(). Элемент не помещается в кадр, код:") + ptid->Text;
  }
  // Types without a quality byte (M_ME_ND, M_BO_TC) store quality 0.
  const uint8_t qbyte = qpos >= 0 ? data[pos + qpos] : 0;
  Value.SetParam1(data, pos, qbyte, prQual, ptid->qtype, cat, time);
  if (time != 0) Value.TagSU = summer;
  Stale = false;
  return {};
}

void TTagSignal::GetArmValue(int32_t& iValue, int32_t& Quality, double& fValue,
                             orv::TDateTime& dtStamp) const {
  DecodeArmValue(iValue, Quality, fValue, dtStamp);
  if (Stale) Quality |= kStaleQuality;
}

// All outputs but dtStamp are reset first; without a category dtStamp is left as the caller passed
// it.
void TTagSignal::DecodeArmValue(int32_t& iValue, int32_t& Quality, double& fValue,
                                orv::TDateTime& dtStamp) const {
  iValue = 0;
  fValue = 0.0;
  Quality = Value.Quality;
  const PTagCategory pdc = Value.pdc;
  if (pdc == nullptr) return;
  dtStamp = Value.dt;
  const TByteVal& bv = Value.bv;
  switch (pdc->tcName) {
    case dcn_SingleTS1:
    case dcn_TS8a:
      iValue = bv[0] & 1;
      break;
    case dcn_DoubleTS:
      // States 0 and 3 are the indeterminate positions: derived quality.
      switch (bv[0] & 3) {
        case 0:
          Quality = 0x40;
          break;
        case 2:
          iValue = 1;
          break;
        case 3:
          Quality = 0x80;
          break;
        default:
          break;
      }
      break;
    case dcn_TITnorm:
      fValue = int16_le(bv);
      break;
    case dcn_TITscale1: {
      static constexpr double kScale[] = {1.0, 0.1, 0.01, 0.001};
      // Quality bits 1-2 choose the divisor. Example: Quality 0x04 gives index 2, so raw 1234
      // becomes 12.34.
      fValue = int16_le(bv) * kScale[(Value.Quality & 6) >> 1];
      break;
    }
    case dcn_TITfloat:
      fValue = float_le(bv);
      break;
    case dcn_TII:
      iValue = sign_magnitude32(bv);
      fValue = iValue;
      break;
    case dcn_Diskr7: {
      int32_t v = bv[0] & 0x7F;
      // 7-bit two's complement. Example: 0x45 gives 69-128 = -59, and 0x3F gives 63.
      if (v & 0x40) v -= 128;
      iValue = v;
      fValue = v;
      break;
    }
    default:
      break;
  }
}

// ---- TTagSignalList ----

size_t TTagSignalList::AddressKeyHash::operator()(const AddressKey& k) const noexcept {
  // Packs station high, ASDU low, and the object multiplied by an odd constant. Equal keys hash
  // equal.
  uint64_t h = (static_cast<uint64_t>(static_cast<uint32_t>(k.kp)) << 32) ^
               static_cast<uint32_t>(k.asdu) ^
               (static_cast<uint64_t>(static_cast<uint32_t>(k.obj)) * 0x9E3779B97F4A7C15ull);
  // splitmix64 finaliser
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return static_cast<size_t>(h ^ (h >> 31));
}

// try_emplace keeps the first slot per key, so later duplicates are reachable only through the
// linear FindTag overloads. Needed after any change that moves or rekeys slots.
void TTagSignalList::RebuildIndex() {
  Index_.clear();
  Index_.reserve(List.size());
  for (size_t i = 0; i < List.size(); ++i) {
    Index_.try_emplace(KeyOf(*List[i]), static_cast<int32_t>(i));  // keeps the lowest
  }
}

// One counter shared by all lists, so each change gets a number never used before. An equal
// revision means no change since it was read.
void TTagSignalList::Revised() {
  static std::atomic<uint64_t> last{0};
  Revision_ = last.fetch_add(1) + 1;
}

void TTagSignalList::Clear() {
  Revised();
  List.clear();
  Index_.clear();
}

PTagSignal TTagSignalList::GetTag(int32_t ind) const {
  if (ind < 0 || ind >= Count()) return nullptr;
  return List[ind].get();
}

// Constant-time lookup that yields the lowest slot with that triple. When none matches, the result
// is -1 and ptg is left untouched.
int32_t TTagSignalList::FindTag(int32_t KPAddress, int32_t AsduAddress, int32_t ObjAddress,
                                PTagSignal& ptg) const {
  const auto it = Index_.find(AddressKey{KPAddress, AsduAddress, ObjAddress});
  if (it == Index_.end()) return -1;
  ptg = List[static_cast<size_t>(it->second)].get();
  return it->second;
}

// Linear scan; the first slot wins, and ptg is untouched when none matches.
int32_t TTagSignalList::FindTag(int32_t Address, const std::string& Name, PTagSignal& ptg) const {
  for (size_t i = 0; i < List.size(); ++i) {
    TTagSignal* t = List[i].get();
    if (t->Address == Address && t->Name == Name) {
      ptg = t;
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

int32_t TTagSignalList::FindTag(int32_t Address, PTagSignal& ptg) const {
  for (size_t i = 0; i < List.size(); ++i) {
    TTagSignal* t = List[i].get();
    if (t->Address == Address) {
      ptg = t;
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

// Hands out one flagged tag per call, scanning from slot 0 and clearing its flag. Call it
// repeatedly until it returns false.
bool TTagSignalList::GetChangedTag(PTagSignal& ptg) {
  for (const auto& t : List) {
    if (t->prNew) {
      t->prNew = false;
      ptg = t.get();
      return true;
    }
  }
  return false;
}

std::string TTagSignalList::CheckAdd(const TTagSignal* ptg) const {
  std::string result;
  // An empty name sets the text but scanning goes on. A null tag returns at once.
  if (ptg == nullptr || ptg->Name.empty()) {
    result = orv::W("Не задано имя тега");
    if (ptg == nullptr) return result;
  }
  for (size_t i = 0; i < List.size(); ++i) {
    // The slot recorded as LastAdded is left out of the duplicate comparison.
    if (static_cast<int32_t>(i) == LastAdded) continue;
    const TTagSignal& t = *List[i];
    if (t.Address == ptg->Address && t.Name == ptg->Name && t.FAsduAddress == ptg->FAsduAddress &&
        t.FKPAddress == ptg->FKPAddress) {
      result = orv::W("Повтор имени или адреса тега");
    }
  }
  return result;
}

bool TTagSignalList::AddTag(const TTagSignal* ptg) {
  if (!CheckAdd(ptg).empty()) return false;
  // Stores a copy, so the caller keeps ownership of ptg.
  List.push_back(std::make_unique<TTagSignal>(ptg));
  Revised();
  LastAdded = Count() - 1;
  // The new slot is the highest: an earlier slot with the same addresses stays first.
  Index_.try_emplace(KeyOf(*List.back()), LastAdded);
  return true;
}

void TTagSignalList::Change(int32_t ind, const TTagSignal* ptg) {
  if (ind < 0 || ind >= Count() || ptg == nullptr) return;
  // Only addresses, name, category and arm index change; the Value stays. The index is rebuilt
  // only if the key moved.
  const AddressKey before = KeyOf(*List[ind]);
  List[ind]->SetParam(ptg);
  Revised();
  if (KeyOf(*List[ind]) != before) RebuildIndex();
}

bool TTagSignalList::Delete(int32_t ind) {
  if (List.empty() || ind < 0 || ind >= Count()) return false;
  // Erasing shifts later slots down, which makes every later index entry stale.
  List.erase(List.begin() + ind);
  Revised();
  RebuildIndex();
  return true;
}

void TTagSignalList::Swap(int32_t i, int32_t j) {
  if (i < 0 || i >= Count() || j < 0 || j >= Count()) return;
  // Builds copies instead of exchanging pointers. Each copy carries only part of its Value and is
  // flagged new, so both tags show up in GetChangedTag.
  auto copy_of_j = std::make_unique<TTagSignal>(List[j].get());
  auto copy_of_i = std::make_unique<TTagSignal>(List[i].get());
  List[i] = std::move(copy_of_j);
  List[j] = std::move(copy_of_i);
  Revised();
  if (KeyOf(*List[i]) != KeyOf(*List[j])) RebuildIndex();
}
