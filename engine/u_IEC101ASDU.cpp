/*
 * Builds the ASDUs a polling thread sends to a station and decodes the ASDUs it receives into the
 * line's tags. Each builder fills a caller's optional with a one-element ASDU; TASDUBuf holds at
 * most one ASDU between its Put and Get. ReceiveRaspak checks that the ASDU's declared layout
 * matches its bytes, takes the tag list's lock and hands each element to RaspakInformObject. That
 * method either updates tags through ChangeTS and ChangeVal or moves the global command step. That
 * step, set up by SetCommandState, goes from 2 to 3 only when the confirmation of the current
 * command state arrives.
 */
#include "engine/u_IEC101ASDU.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "engine/BoxDebug.h"
#include "engine/LibTime.h"
#include "engine/u_TagList.h"
#include "platform/clock.h"
#include "platform/cp1251.h"

// These globals hold one command state and step for the whole process. The decoder below only ever
// moves the step from 2 to 3.
std::atomic<uint8_t> CommandState{0};
std::atomic<uint8_t> CommandStep{0};
std::atomic<int32_t> ReceivedDelay{0};

void SetCommandState(uint8_t n) {
  // Starting a state always restarts its step at 0, so a confirmation only counts after the caller
  // has moved the step to 2.
  CommandState = n;
  CommandStep = 0;
}

// ---------------------------------------------------------------------------------------------
// TIEC_ASDU

TIEC_ASDU::TIEC_ASDU(int32_t KPAddr2, int32_t LinkAddress, int32_t TypeIdent, int32_t SeqNumb,
                     int32_t COT, int32_t lenData, int32_t /*asduaddr*/, int32_t objaddr)
    : SeqNumb(SeqNumb),
      COT(COT),
      KpAddress1(KPAddr2),
      LinkAddress(LinkAddress),
      lenData(std::max(lenData, 0)),
      Data1(static_cast<size_t>(std::max(lenData, 0)), 0),
      ptid(TypeIdentList ? TypeIdentList->FindTypeIdent(TypeIdent) : nullptr),
      SQ((SeqNumb & 0x80) != 0 ? 1 : 0),
      nelem(SeqNumb & ~0x80),
      BlockAddress(objaddr) {}

// The delegated constructor splits SeqNumb: 0x83 gives SQ 1 and nelem 3, and a negative lenData
// becomes 0. Bytes of data past lenData are dropped; a shorter data leaves the rest of Data1 zero.
TIEC_ASDU::TIEC_ASDU(int32_t KPAddr2, int32_t LinkAddress, int32_t TypeIdent, int32_t SeqNumb,
                     int32_t COT, int32_t lenData, int32_t asduaddr, int32_t objaddr,
                     const TACOMDATA& data)
    : TIEC_ASDU(KPAddr2, LinkAddress, TypeIdent, SeqNumb, COT, lenData, asduaddr, objaddr) {
  const size_t n = std::min(Data1.size(), data.size());
  std::copy_n(data.begin(), n, Data1.begin());
}

std::string TIEC_ASDU::ToString() const {
  // An ASDU whose type was not in TypeIdentList prints as an empty string.
  if (ptid == nullptr) return {};
  std::string s = "TypeIdent=(" + std::to_string(ptid->Code) + ")" + ptid->Text +
                  ", SQ=" + std::to_string(SQ) + " nelem=" + std::to_string(nelem);
  s += " COT=" + std::to_string(COT);
  // A cause is named only if it is under 50 and inside CotText; COT 71, for example, prints as
  // eleven question marks.
  if (COT >= 0 && static_cast<size_t>(COT) < CotText.size() && COT < 50)
    s += "(" + CotText[static_cast<size_t>(COT)] + ")";
  else
    s.append("(").append(11, '?').append(")");
  return s;
}

// ---------------------------------------------------------------------------------------------
// TASDUBuf

int32_t TASDUBuf::NextIndex(int32_t i) {
  // The result is never above 1, so iput and iget only record that the one slot was used.
  return std::min(i + 1, 1);
}

bool TASDUBuf::Put(const TIEC_ASDU& asdu) {
  // Put replaces any ASDU still held and never fails.
  iput = NextIndex(0);
  Buf = asdu;
  return true;
}

bool TASDUBuf::Put(TIEC_ASDU&& asdu) {
  iput = NextIndex(0);
  Buf = std::move(asdu);
  return true;
}

bool TASDUBuf::Get(TIEC_ASDU& asdu) {
  if (!Buf) return false;
  iget = NextIndex(0);
  // asdu2 keeps a copy of what was taken; Get2 below takes it without that copy. After either call
  // the slot is empty and the next Get returns false.
  asdu2 = *Buf;
  asdu = std::move(*Buf);
  Buf.reset();
  return true;
}

bool TASDUBuf::Get(std::optional<TIEC_ASDU>& asdu) {
  if (!Buf) return false;
  TIEC_ASDU taken;
  Get(taken);
  asdu = std::move(taken);
  return true;
}

bool TASDUBuf::Get2(TIEC_ASDU& asdu) {
  if (!Buf) return false;
  iget = NextIndex(0);
  asdu = std::move(*Buf);
  Buf.reset();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Builders

namespace {

// Replaces t_asdu with a one-element ASDU of the given type for pdev. A station or a type
// that is not there leaves t_asdu empty.
void build(PIecDevice pdev, std::optional<TIEC_ASDU>& t_asdu, NameTypeIdent name, int32_t cot,
           const TACOMDATA& data, int32_t asduaddr = 0, int32_t objaddr = 0) {
  // The optional is reset first, so a failed lookup never leaves an earlier request in place.
  t_asdu.reset();
  const PTypeIdent entry = TypeIdentList ? TypeIdentList->FindTypeIdent(name) : nullptr;
  if (pdev == nullptr || entry == nullptr) return;
  t_asdu.emplace(pdev->KPAddress2, pdev->LinkAddress, entry->Code, 1, cot, entry->objlen, asduaddr,
                 objaddr, data);
}

void build_tu(PIecDevice pdev, std::optional<TIEC_ASDU>& t_asdu) {
  // Types 2 and 3 of tek_type_tu_t select a C_DC_NA command with 46 as its first data byte; any
  // other type, or no station, selects C_SC_NA with 45. With no station, build leaves the optional
  // empty.
  const bool dbl = pdev != nullptr && (pdev->tek_type_tu_t == 2 || pdev->tek_type_tu_t == 3);
  TACOMDATA data{};
  data[0] = dbl ? 46 : 45;
  build(pdev, t_asdu, dbl ? C_DC_NA : C_SC_NA, 6, data);
}

}  // namespace

void CreateAsduTuSelect(const TIEC_ASDU* /*asdu*/, PIecDevice pdev,
                        std::optional<TIEC_ASDU>& t_asdu) {
  build_tu(pdev, t_asdu);
}

void CreateAsduTuExec(const TIEC_ASDU* /*asdu*/, PIecDevice pdev,
                      std::optional<TIEC_ASDU>& t_asdu) {
  build_tu(pdev, t_asdu);
}

void CreateAsduInterrogation(const TIEC_ASDU* /*asdu*/, PIecDevice pdev,
                             std::optional<TIEC_ASDU>& t_asdu) {
  TACOMDATA data{};
  data[0] = 20;  // station interrogation
  build(pdev, t_asdu, C_IC_NA, 6, data);
}

void CreateAsduCounterInterrogation(const TIEC_ASDU* /*asdu*/, PIecDevice pdev,
                                    std::optional<TIEC_ASDU>& t_asdu) {
  TACOMDATA data{};
  data[0] = 5;  // general counter interrogation
  build(pdev, t_asdu, C_CI_NA, 6, data);
}

void CreateAsduRead(const TIEC_ASDU* /*asdu*/, PIecDevice pdev, std::optional<TIEC_ASDU>& t_asdu,
                    int32_t asduaddr, int32_t objaddr) {
  // Cause 5 (request): what slaves expect for a read.
  build(pdev, t_asdu, C_RD_NA, 5, TACOMDATA{}, asduaddr, objaddr);
}

void CreateAsduCommand(uint8_t n, PIecDevice pdev, std::optional<TIEC_ASDU>& t_asdu) {
  // n follows the CommandState numbering the decoder checks: 2 expects the C_CD_NA confirmation
  // and 4 the C_CS_NA one. Any other n leaves the optional empty.
  switch (n) {
    case 2:
      build(pdev, t_asdu, C_CD_NA, 6, TACOMDATA{});
      break;
    case 3:
      build(pdev, t_asdu, C_CD_NA, 3, TACOMDATA{});
      break;
    case 4: {
      TCP56Time2a tag{};
      // The clock is read when the ASDU is built, not when it goes out.
      DateTimeToCP56Time2a(tag, orv::Now());
      build(pdev, t_asdu, C_CS_NA, 6, tag);
      break;
    }
    default:
      t_asdu.reset();
      DebugOut(1, orv::W("CreateAsduCommand(). Неизвестная команда=") + std::to_string(n), 0);
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

// Bytes of an information object address as ReadObjAddress reads them.
int32_t address_bytes(const TIecDevice* pdev) {
  const uint32_t sz = pdev->sz_InfObjAddress;
  // A size outside 1..3 counts as an address of no bytes.
  return sz >= 1 && sz <= 3 ? static_cast<int32_t>(sz) : 0;
}

bool fits(const std::vector<uint8_t>& data, int64_t index, int64_t len) {
  return index >= 0 && len >= 0 && index + len <= static_cast<int64_t>(data.size());
}

}  // namespace

void TIEC_ASDU::ReceiveRaspak(PIecDevice pdev, int32_t Number_of_Thread2,
                              TTagSignalList& TagSignalList3) {
  if (ptid == nullptr || pdev == nullptr) return;

  // Command confirmations: a double command is confirmed like a single one.
  if (ptid->Code == 45 || ptid->Code == 46) {
    // Positive (7) and negative (71) confirmations both count in tu_answers. This happens before
    // the layout check, so even a confirmation with a malformed body is counted.
    if (COT == 7 || COT == 71) ++pdev->tu_answers;
    if (COT == 7) {
      pdev->error_tu = false;
      pdev->select_get = true;
      pdev->exec_get = true;
    } else if (COT == 71) {
      pdev->error_tu = true;
    }
  }

  int32_t idata = 0;
  // These fields are cleared first, so an ASDU rejected below leaves nothing from the one before.
  BlockAddress = 0;
  BlockDate = 0;
  BlockTime = {};
  ReceivedAt = 0;

  // The whole layout must match the bytes actually held before anything is read.
  if (lenData < 0 || static_cast<size_t>(lenData) != Data1.size()) return;
  const int64_t sz = pdev->sz_InfObjAddress;
  int64_t expected = 0;
  int64_t step = 0;
  // SQ 1 has one address, then nelem values, then one time tag. With sz 2, objlen 3, timelen 7 and
  // nelem 5, lenData must be 2+5*3+7=24. With SQ 0, each element carries its own address and tag.
  // With sz 3, objlen 1, no tag and nelem 4, step is 4 and lenData must be 16.
  if (SQ == 1) {
    expected = int64_t{lenData} - sz - ptid->timelen;
    step = ptid->objlen;
  } else {
    expected = lenData;
    step = int64_t{ptid->objlen} + sz + ptid->timelen;
  }
  if (nelem < 0 || step * nelem != expected) return;

  // Readers on other threads see the values of one ASDU all at once.
  ReceivedAt = orv::Now();
  // The lock stays held until the function returns, including the early return on a bad time tag.
  std::lock_guard<std::mutex> lock(TagSignalList3.Lock());

  if (SQ == 1) {
    BlockAddress = ReadObjAddress(Data1, pdev, idata);
    if (ptid->timelen > 0) {
      std::string err;
      DecodeTimeTag(err, Data1, lenData - ptid->timelen, ptid->timelen, BlockDate);
      // A block time tag that fails to decode drops every element of the ASDU.
      if (!err.empty()) return;
      BlockTime = SourceTime(Data1, lenData - ptid->timelen, ptid->timelen, ReceivedAt);
    }
  }

  for (int32_t ielem = 0; ielem < nelem; ++ielem) {
    RaspakInformObject(ielem, idata, pdev, Number_of_Thread2, TagSignalList3);
    idata += static_cast<int32_t>(step);
  }
}

void TIEC_ASDU::RaspakInformObject(int32_t ielem, int32_t idata, PIecDevice pdev,
                                   int32_t /*Number_of_Thread2*/, TTagSignalList& TagSignalList3) {
  if (ptid == nullptr || pdev == nullptr) return;
  const NameTypeIdent name = ptid->Name;
  const int32_t objlen = ptid->objlen;
  const int32_t timelen = ptid->timelen;

  // The element must lie inside Data1 whoever calls.
  const int64_t need = SQ == 0 ? int64_t{address_bytes(pdev)} + objlen + timelen : int64_t{objlen};
  // An element that would reach past Data1 is skipped without a log line.
  if (!fits(Data1, idata, need)) return;

  bool missing = false;
  std::string note;
  int32_t addr = 0;
  if (SQ == 0) addr = ReadObjAddress(Data1, pdev, idata);

  // Without a usable tag a value is stamped with the time it came; never an older one's tag.
  TSourceTime time;
  // ReceivedAt is 0 when this method is called without ReceiveRaspak; the current time then stands
  // in for it.
  time.dt = ReceivedAt != 0 ? ReceivedAt : orv::Now();
  if (timelen > 0) {
    if (SQ == 1) {
      // An SQ 1 element takes the block time only if that time was decoded. An SQ 0 element reads
      // its own tag just after its value, falling back on the arrival time.
      if (BlockTime.dt != 0) time = BlockTime;
    } else {
      time = SourceTime(Data1, idata + objlen, timelen, time.dt);
    }
  }

  const int32_t kp = pdev->KPAddress2;
  const int32_t ca = pdev->LinkAddress;  // the ASDU's own common address is not consulted

  auto one_value = [&](bool as_point) {
    // With SQ 1, addresses run on from the block address: block 100, element 2 gives 102.
    if (SQ == 1) addr = BlockAddress + ielem;
    PTagSignal ptg = nullptr;
    if (TagSignalList3.FindTag(kp, ca, addr, ptg) < 0) {
      missing = true;
      return;
    }
    if (as_point)
      ptg->ChangeTS(ptid, Data1, idata, 0, 0, time.dt, time.summer);
    else
      ptg->ChangeVal(ptid, Data1, idata, time.dt, time.summer);
  };

  auto bits = [&](int32_t nbits, PTypeIdent entry) {
    // Each element covers nbits addresses. With M_PS_NA, block 200 and element 1, the bits go to
    // 216..231. With SQ 0 they start at the element's own address.
    if (SQ == 1) addr = BlockAddress + nbits * ielem;
    for (int32_t bit = 0; bit < nbits; ++bit) {
      PTagSignal ptg = nullptr;
      if (TagSignalList3.FindTag(kp, ca, addr + bit, ptg) < 0) {
        missing = true;
        // A bit without a tag does not stop the others; one line is logged for the element at the
        // end.
        continue;
      }
      ptg->ChangeTS(entry, Data1, idata, bit, 0, time.dt, time.summer);
    }
  };

  switch (name) {
    case M_SP_NA:
    case M_SP_TA:
    case M_DP_NA:
    case M_DP_TA:
    case M_SP_TB:
    case M_DP_TB:
      one_value(true);
      break;
    case M_ST_NA:
    case M_ST_TA:
    case M_ME_NA:
    case M_ME_TA:
    case M_ME_NB:
    case M_ME_TB:
    case M_ME_NC:
    case M_ME_TC:
    case M_ME_ND:
    case M_ST_TB:
    case M_BO_TB:
    case M_ME_TD:
    case M_ME_TE:
    case M_ME_TF:
    case M_IT_NA:
    case M_IT_TA:
    case M_IT_TB:
      one_value(false);
      break;
    case M_BO_NA:
      bits(32, ptid);
      break;
    case M_BO_TA: {
      // The same 32 bits as M_BO_NA, with a time tag; the bits are cut as M_BO_NA's.
      const PTypeIdent bo = TypeIdentList ? TypeIdentList->FindTypeIdent(M_BO_NA) : nullptr;
      // If M_BO_NA is not in the list, the bits are cut with this type's own entry.
      bits(32, bo != nullptr ? bo : ptid);
      break;
    }
    case M_PS_NA:
      bits(16, ptid);
      break;
    case M_BO_TC:
      bits(8, ptid);
      break;
    case M_EI_NA:
      if (CommandState == 1 && CommandStep == 2) CommandStep = 3;
      break;
    case C_IC_NA:
      // The log line is written whatever the command state.
      if (CommandState == 5 && CommandStep == 2) CommandStep = 3;
      DebugOut(32, orv::W("КП сообщает о завершении Команды опроса"), 0);
      break;
    case C_CS_NA:
      // Only a positive confirmation (COT 7) in state 4, step 2, counts. The delay is the current
      // time minus the station's time, in ms: a station clock 0.25 s behind logs about 250.
      if (CommandState == 4 && COT == 7 && CommandStep == 2) {
        CommandStep = 3;
        orv::TDateTime kp_time = 0;
        CP56Time2aToDateTime(Data1.data() + idata, static_cast<size_t>(objlen), kp_time);
        const auto ms = static_cast<int64_t>(
            std::llround((orv::Now() - kp_time) * static_cast<double>(orv::kMsPerDay)));
        DebugOut(32,
                 orv::W("Есть синхронизация КП. Задержка составила ") + std::to_string(ms) + " ms",
                 0);
      }
      break;
    case C_CD_NA:
      if (CommandState == 2 && COT == 7 && CommandStep == 2) {
        CommandStep = 3;
        // The first data byte is taken as the delay, so it lies in 0..255.
        ReceivedDelay = Data1[static_cast<size_t>(idata)];
        DebugOut(
            32, orv::W("Получена задержка от КП = ") + std::to_string(ReceivedDelay.load()) + " ms",
            0);
      } else {
        // This covers a C_CD_NA with the wrong cause as well as one arriving outside state 2, step
        // 2.
        note = orv::W("Кадр задержки не ждали. Игнорируем");
      }
      break;
    default:
      DebugOut(1, orv::W("Нет обработки принятого кадра с типом=") + std::to_string(ptid->Code), 0);
      break;
  }

  // For bit types, addr is still the element's first address, not the bit that had no tag.
  if (missing)
    DebugOut(1,
             orv::W("Нет адреса ") + std::to_string(addr) +
                 orv::W(" для бработки принятого кадра с типом=") + std::to_string(ptid->Code),
             0);
  if (!note.empty()) DebugOut(1, note, 0);
}
