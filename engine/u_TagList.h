#pragma once
// Run-time picture of the signals of one line: tag categories, the last received value of
// each tag and the tag list that the ASDU decoder writes and the value push and the web
// pages read.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/u_TypeIdent.h"
#include "platform/date_time.h"

using TByteVal = std::array<uint8_t, 8>;

// Category names. 0..3: basic list, 10..19: detailed list. tcn_Bool..tcn_Error are in no
// list; their ordinals are free.
enum TagCategName : uint8_t {
  tcn_TS = 0,
  tcn_TIT = 1,
  tcn_TII = 2,
  tcn_TU = 3,
  dcn_SingleTS1 = 10,
  dcn_DoubleTS = 11,
  dcn_TITnorm = 12,
  dcn_TITscale1 = 13,
  dcn_TITfloat = 14,
  dcn_TII = 15,
  dcn_Diskr7 = 16,
  dcn_TS8a = 17,
  dcn_TS32 = 18,
  dcn_TS16IZM = 19,
  tcn_Bool = 20,
  tcn_Byte,
  tcn_ShortInt,
  tcn_Int,
  tcn_SingleFloat,
  tcn_DoubleFloat,
  tcn_UnsigShortInt,
  tcn_UnsigInt,
  tcn_Char,
  tcn_Error
};

class TTagCategory {
 public:
  TTagCategory(int32_t valuelen, TagCategName tcName, std::string text)
      : tcName(tcName), valuelen(valuelen), FDescr(std::move(text)) {}

  TagCategName tcName;
  int32_t valuelen;    // raw value bytes kept in TValue::bv
  std::string FDescr;  // Windows-1251
  std::string Text;    // never assigned
};

// Non-owning; points into a TTagCategoryList, which lives to the end of the process.
using PTagCategory = const TTagCategory*;

class TTagCategoryList {
 public:
  // Variant 1: the four basic categories; any other value: the ten detailed ones.
  explicit TTagCategoryList(int32_t variant);
  TTagCategoryList(const TTagCategoryList&) = delete;
  TTagCategoryList& operator=(const TTagCategoryList&) = delete;

  // First slot with that name; null when none.
  PTagCategory GetPtc(TagCategName tcName) const;

  std::vector<TTagCategory> List;
  int32_t Count = 0;
};

// The basic (variant 1) and detailed (variant 2) lists, created by the service start-up
// before any polling thread runs, then only read. ChangeTS and ChangeVal take the detailed
// categories from TagCategoryList2; while it is null no detailed category is found.
extern std::unique_ptr<TTagCategoryList> TagCategoryList1;
extern std::unique_ptr<TTagCategoryList> TagCategoryList2;

// The last received value of a tag.
class TValue {
 public:
  TValue() = default;
  // Takes ptid, ptc, Quality and, when ptid is set, its objlen bytes of bv from val (null:
  // as the default constructor).
  explicit TValue(const TValue* val);
  TValue(const TValue&) = delete;
  TValue& operator=(const TValue&) = delete;

  // Quality 255 and dt 0 mean "keep the stored one".
  void SetParam(PTypeIdent ptid, uint8_t bt, uint8_t Quality, orv::TDateTime dt);
  // bv[i] := data[position + i] for ptid's objlen bytes; nothing at all is stored when ptid
  // is null or the bytes do not fit in data.
  void SetParam(PTypeIdent ptid, std::span<const uint8_t> data, uint8_t position, uint8_t Quality,
                orv::TDateTime dt);
  // Quality is stored only when prQual; dt2 0 keeps the stored time.
  void SetParam1(uint8_t bt, uint8_t Quality, bool prQual, orv::TDateTime dt2, TQualityType qtype,
                 PTagCategory pdc);
  // As above with pdc's valuelen bytes from data[position]; nothing at all is stored when
  // they do not fit in data. A null pdc copies no bytes.
  void SetParam1(std::span<const uint8_t> data, int32_t position, uint8_t Quality, bool prQual,
                 TQualityType qtype, PTagCategory pdc, orv::TDateTime dt);

  std::string ToStringValue() const;
  std::string ToStringQuality() const;
  // Same time and the same objlen bytes of this value's type (only the times without a type).
  bool Equival(const TValue& val) const;

  PTagCategory ptc = nullptr;  // basic category, from the configuration
  PTagCategory pdc = nullptr;  // detailed category, set by decoding
  PTypeIdent ptid = nullptr;   // type of the last stored object
  TByteVal bv{};               // raw value bytes, received order
  uint8_t Quality = 255;
  // The SU bit of the time tag that gave dt, 0 or 1; -1: dt is the reception time.
  int8_t TagSU = -1;
  orv::TDateTime dt = 0;  // 0: none
  TQualityType qtype = Q0;
  TByteVal bout1{};
  bool prQualit = false;
};

// One signal of a line.
class TTagSignal {
 public:
  TTagSignal() = default;
  // A copy of ptg's identity and value (TValue(const TValue*)), prNew set.
  explicit TTagSignal(const TTagSignal* ptg);
  TTagSignal(const TTagSignal&) = delete;
  TTagSignal& operator=(const TTagSignal&) = delete;

  void SetParam(const TTagSignal* ptg);
  void SetParam(int32_t KPAddress2, int32_t AsduAddress2, int32_t Address, const std::string& Name,
                PTagCategory ptc, int32_t AIndArm);

  // Single and double points (quality from the element's own byte) and one bit of a bit
  // string (M_BO_NA, M_PS_NA, M_BO_TC: the quality argument; an M_BO_TC element carries no
  // quality of its own). pos is the element's first data byte in data. Nothing is stored
  // when the byte does not fit. time 0 keeps the stored time; with a time, summer goes to the
  // value's TagSU.
  void ChangeTS(PTypeIdent ptid, std::span<const uint8_t> data, int32_t pos, int32_t bit,
                uint8_t quality, orv::TDateTime time, int8_t summer = -1);
  // Every other monitored type. Empty on success, else an error text (nothing stored).
  std::string ChangeVal(PTypeIdent ptid, std::span<const uint8_t> data, int32_t pos,
                        orv::TDateTime time, int8_t summer = -1);
  // Decodes the stored value by its detailed category. Reads only. dtStamp is left as it was
  // while the value has no detailed category.
  // A stale value reads with the invalid bit (0x80) set.
  void GetArmValue(int32_t& iValue, int32_t& Quality, double& fValue,
                   orv::TDateTime& dtStamp) const;
  void DebOutTab() {}
  static constexpr int32_t kStaleQuality = 0x80;

  // Ordered by size: one tag per signal, up to 10000 of them.
  std::string Name;
  std::string FName;
  TValue Value;
  int32_t Address = 0;
  int32_t FKPAddress = 0;
  int32_t FAsduAddress = 0;
  int32_t FObjAddress = 0;
  int32_t FIndArm = 0;
  bool prNew = true;
  bool FPrNew = false;
  bool FprReceive = false;
  // Held from before a link loss: the station may have lost its events meanwhile, so the value
  // counts as invalid until it is received again. Written by the polling thread under the
  // list's lock.
  bool Stale = false;

 private:
  void DecodeArmValue(int32_t& iValue, int32_t& Quality, double& fValue,
                      orv::TDateTime& dtStamp) const;
};

// Slot of a TTagSignalList; stays valid while the list grows.
using PTagSignal = TTagSignal*;

// The tags of one line.
//
// Locking: the methods take no lock; the owner of the list uses Lock(). The polling thread
// holds it while it writes values (around the decoding of a whole ASDU, ChangeTS/ChangeVal);
// the value push and the web threads hold it while they walk the list reading with
// GetArmValue. The list is filled (AddTag) by the start procedure before the polling thread
// runs; any later change to the list itself (Clear, Delete, Swap, Change, GetChangedTag) is
// made under the lock.
//
// The three-address FindTag runs once per received object and goes through an index kept by
// AddTag, Clear, Delete, Swap and Change. So the address fields of a tag in the list
// (FKPAddress, FAsduAddress, FObjAddress) change only through Change(): writing them through
// a slot pointer (GetTag, FindTag) leaves the index stale. Values and names may be written
// through the slot as before.
class TTagSignalList {
 public:
  TTagSignalList() { Revised(); }
  TTagSignalList(const TTagSignalList&) = delete;
  TTagSignalList& operator=(const TTagSignalList&) = delete;

  std::mutex& Lock() const { return Mutex_; }

  int32_t Count() const { return static_cast<int32_t>(List.size()); }
  // Changes with every call that adds, replaces, removes or rewrites slots (not with value
  // updates), so that a reader can keep what it worked out from the slots until the next one.
  // Unique in the process: no two lists, and no list and a later one, share a value.
  uint64_t Revision() const { return Revision_; }
  int32_t FCount() const { return Count(); }
  void Clear();
  // Null when ind is outside 0..Count-1.
  PTagSignal GetTag(int32_t ind) const;

  // Lowest index matching, ptg := its slot; -1 and ptg unchanged when none. Constant time.
  int32_t FindTag(int32_t KPAddress, int32_t AsduAddress, int32_t ObjAddress,
                  PTagSignal& ptg) const;
  int32_t FindTag(int32_t Address, const std::string& Name, PTagSignal& ptg) const;
  int32_t FindTag(int32_t Address, PTagSignal& ptg) const;

  // First tag with prNew set: handed out and prNew cleared.
  bool GetChangedTag(PTagSignal& ptg);

  // Empty when ptg may be added, else the reason.
  std::string CheckAdd(const TTagSignal* ptg) const;
  // Appends a copy of ptg when CheckAdd accepts it; the caller keeps its own tag.
  bool AddTag(const TTagSignal* ptg);

  void Change(int32_t ind, const TTagSignal* ptg);
  bool Delete(int32_t ind);
  // Slot i gets a fresh copy of entry j and slot j of entry i.
  void Swap(int32_t i, int32_t j);

 private:
  struct AddressKey {
    int32_t kp, asdu, obj;
    bool operator==(const AddressKey&) const = default;
  };
  struct AddressKeyHash {
    size_t operator()(const AddressKey& k) const noexcept;
  };
  static AddressKey KeyOf(const TTagSignal& t) {
    return {t.FKPAddress, t.FAsduAddress, t.FObjAddress};
  }
  // After a change that moves or rewrites slots: the index from the slots again.
  void RebuildIndex();

  std::vector<std::unique_ptr<TTagSignal>> List;
  // Three addresses -> lowest slot index holding them.
  std::unordered_map<AddressKey, int32_t, AddressKeyHash> Index_;
  int32_t LastAdded = 0;  // skipped by CheckAdd
  void Revised();
  uint64_t Revision_ = 0;
  mutable std::mutex Mutex_;
};
