#pragma once
// Catalogue of the ASDU type identifications, the cause-of-transmission texts and the
// decoders of time tags and information object addresses.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/u_IecDevice.h"
#include "platform/date_time.h"

// Type names; decoding dispatches on these, not on the code.
enum NameTypeIdent : uint8_t {
  M_EMPTY,
  M_SP_NA,
  M_SP_TA,
  M_DP_NA,
  M_DP_TA,
  M_ST_NA,
  M_ST_TA,
  M_BO_NA,
  M_BO_TA,
  M_ME_NA,
  M_ME_TA,
  M_ME_NB,
  M_ME_TB,
  M_ME_NC,
  M_ME_TC,
  M_IT_NA,
  M_IT_TA,
  M_EP_TA,
  M_EP_TB,
  M_EP_TC,
  M_PS_NA,
  M_ME_ND,
  M_SP_TB,
  M_DP_TB,
  M_ST_TB,
  M_BO_TB,
  M_ME_TD,
  M_ME_TE,
  M_ME_TF,
  M_IT_TB,
  M_EP_TD,
  M_EP_TE,
  M_EP_TF,
  C_SC_NA,
  C_DC_NA,
  C_RC_NA,
  C_SE_NA,
  C_SE_NB,
  C_SE_NC,
  C_BO_NA,
  M_EI_NA,
  C_IC_NA,
  C_CI_NA,
  C_RD_NA,
  C_CS_NA,
  C_TS_NA,
  C_RP_NA,
  C_CD_NA,
  P_ME_NA,
  P_ME_NB,
  P_ME_NC,
  P_AC_NA,
  F_FR_NA,
  F_SR_NA,
  F_SC_NA,
  F_LS_NA,
  F_AF_NA,
  F_SG_NA,
  F_DR_NA,
  M_BO_TC,
  M_ME_NE,
  M_ME_TI,
  M_ME_TJ,
  M_CB_TA,
  M_CB_TB,
  M_CB_TC
};

// Value format of an element.
enum TDataType : uint8_t {
  U0,
  TS1,
  TS2,
  TS8,
  TS32,
  TS16IZM,
  BS8,
  U1,
  U2,
  I32,
  U5,
  U6,
  U7,
  I16,
  F16,
  F4,
  RZ3,
  CSC,
  CDC,
  CRC,
  CI2
};

// Format of the quality part of an element.
enum TQualityType : uint8_t { Q0, QTS1, QTS2, Q1, Q1COM, Q8TII, Q8I, Q8R, Q8F, Q1S };

// One catalogue entry.
class TTypeIdent {
 public:
  TTypeIdent(int32_t Code, int32_t objlen, int32_t timelen, NameTypeIdent Name, TDataType dtype,
             TQualityType qtype, std::string Text)
      : Code(Code),
        objlen(objlen),
        timelen(timelen),
        dtype(dtype),
        qtype(qtype),
        Name(Name),
        Text(std::move(Text)) {}

  int32_t Code;
  int32_t objlen;   // element bytes without address and time tag (quality included)
  int32_t timelen;  // 0, 3 or 7
  TDataType dtype;
  TQualityType qtype;
  NameTypeIdent Name;
  std::string Text;  // Windows-1251
};

// Non-owning; entries live as long as their catalogue. Null: no such type.
using PTypeIdent = const TTypeIdent*;

class TTypeIdentList {
 public:
  static constexpr int32_t MAX_IDENTLEN = 66;

  // Fills the 59 entries and the global CotText.
  TTypeIdentList();
  TTypeIdentList(const TTypeIdentList&) = delete;
  TTypeIdentList& operator=(const TTypeIdentList&) = delete;

  PTypeIdent FindTypeIdent(int32_t Code) const;
  PTypeIdent FindTypeIdent(NameTypeIdent Name) const;

  // Refused (false, catalogue unchanged) when the code or the name is already there or all
  // slots are used.
  bool AddTypeIdent(std::unique_ptr<TTypeIdent> entry);

  int32_t Count() const { return Count_; }
  // Entry of a filled slot, null otherwise.
  PTypeIdent Slot(int32_t i) const;

 private:
  std::vector<std::unique_ptr<TTypeIdent>> List;
  int32_t Count_ = 0;
};

// The process catalogue: created at start-up before any polling thread, then only read.
extern std::unique_ptr<TTypeIdentList> TypeIdentList;
// Cause-of-transmission texts by cause value (50 entries, Windows-1251).
extern std::vector<std::string> CotText;

// Decodes the time tag of len bytes (7, or fewer: the reception time) at data[index].
// err := " Плохая метка времени" for a tag that is no calendar date. dt is written only for
// a valid tag; a tag that does not fit in data leaves dt unchanged and err empty.
void DecodeTimeTag(std::string& err, std::span<const uint8_t> data, int32_t index, int32_t len,
                   orv::TDateTime& dt);

// The time a received element is stamped with, and where it comes from.
struct TSourceTime {
  static constexpr int8_t kReceived = -1;
  orv::TDateTime dt = 0.0;
  // The tag's summer-time bit (SU), 0 or 1; kReceived: dt is the reception time.
  int8_t summer = kReceived;
};

// A 7-byte tag that DecodeTimeTag takes and whose invalid bit (IV) is clear gives its local time
// and SU bit. Anything else (no tag, a 3-byte tag, a tag refused or flagged invalid) gives the
// reception time `received`.
TSourceTime SourceTime(std::span<const uint8_t> data, int32_t index, int32_t len,
                       orv::TDateTime received);

// Little-endian information object address of pdev->sz_InfObjAddress (1..3) bytes at
// data[index]; index moves past it. 0 and index unchanged for any other size, a null
// device, or an address that does not fit in data.
int32_t ReadObjAddress(std::span<const uint8_t> data, const TIecDevice* pdev, int32_t& index);
