/*
 * Tests the IEC 60870-5-101 application data unit model: TIEC_ASDU construction and its text, the
 * one-slot TASDUBuf box, the builders that fill a caller's std::optional with outgoing commands
 * for a TIecDevice, and ReceiveRaspak, which decodes a received ASDU into a TTagSignalList. Every
 * fixture first makes sure the global catalogues exist, because the constructor looks the type
 * code up in TypeIdentList. Decoding tests add tags for station kKp, decode, then read back
 * through Value or GetArmValue; a tag counts as untouched while it keeps quality 255, null
 * category and type, and zero time. Time-dependent cases pin the clock with ManualClock and
 * ScopedClock. Tests that move the globals CommandState, CommandStep or ReceivedDelay set them
 * back at the end.
 */
#include "engine/u_IEC101ASDU.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/BoxDebug.h"
#include "engine/u_TagList.h"
#include "engine/u_TypeIdent.h"
#include "platform/clock.h"
#include "platform/date_time.h"
#include "support/scoped_tz.h"

namespace {

// Creates each global catalogue only if it is absent, so repeated SetUp calls keep the first
// instances. They are never released here and carry over from test to test.
void EnsureCatalogues() {
  if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
  if (!TagCategoryList1) TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
  if (!TagCategoryList2) TagCategoryList2 = std::make_unique<TTagCategoryList>(2);
}

// Narrows each int to a byte so data can be written as plain brace lists. Values above 255 would
// wrap.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// A received ASDU as the link layer makes it: Data1 holds everything after the common address.
TIEC_ASDU Received(int32_t code, int32_t vsq, int32_t cot, int32_t common_address,
                   const std::vector<uint8_t>& data) {
  // The station address is fixed at 7, matching kKp, and the common address goes into LinkAddress.
  // lenData starts equal to the byte count; tests that want the two to differ change lenData
  // afterwards.
  TIEC_ASDU a(7, common_address, code, vsq, cot, static_cast<int32_t>(data.size()), 0, 0);
  a.Data1 = data;
  return a;
}

// Base fixture: it only ensures the catalogues, so TIEC_ASDU can resolve ptid.
class AsduModel : public ::testing::Test {
 protected:
  void SetUp() override { EnsureCatalogues(); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The ASDU object and its text

TEST_F(AsduModel, ConstructorSplitsTheVariableStructureQualifier) {
  // The low seven bits of the qualifier give nelem and bit 0x80 gives SQ, while SeqNumb keeps the
  // whole byte. For example, 0x85 gives SQ=1, nelem=5, and 0xFF gives SQ=1, nelem=127.
  struct Case {
    int32_t vsq, sq, nelem;
  } cases[] = {{0x85, 1, 5}, {0x05, 0, 5}, {0x80, 1, 0}, {0x01, 0, 1}, {0xFF, 1, 127}};
  for (const Case& c : cases) {
    TIEC_ASDU a(3, 4, 9, c.vsq, 3, 0, 0, 0);
    EXPECT_EQ(a.SeqNumb, c.vsq);
    EXPECT_EQ(a.SQ, c.sq) << c.vsq;
    EXPECT_EQ(a.nelem, c.nelem) << c.vsq;
  }
}

TEST_F(AsduModel, ConstructorFillsFieldsAndLooksUpTheType) {
  // Type 36 resolves to the M_ME_TF catalogue entry. A lenData of 5 makes Data1 five zero bytes,
  // and BlockDate starts at zero.
  TIEC_ASDU a(3, 4, 36, 0x02, 20, 5, 99, 1234);
  EXPECT_EQ(a.KpAddress1, 3);
  EXPECT_EQ(a.LinkAddress, 4);
  EXPECT_EQ(a.COT, 20);
  EXPECT_EQ(a.lenData, 5);
  EXPECT_EQ(a.Data1, std::vector<uint8_t>(5, 0));
  EXPECT_EQ(a.BlockAddress, 1234);
  EXPECT_EQ(a.BlockDate, 0.0);
  ASSERT_NE(a.ptid, nullptr);
  EXPECT_EQ(a.ptid->Name, M_ME_TF);

  // Code 22 has no catalogue entry, so ptid stays null; any user of ptid has to check it.
  TIEC_ASDU unknown(3, 4, 22, 1, 3, 0, 0, 0);
  EXPECT_EQ(unknown.ptid, nullptr);

  // A negative length is clamped to zero, leaving Data1 empty.
  TIEC_ASDU negative(3, 4, 9, 1, 3, -4, 0, 0);
  EXPECT_EQ(negative.lenData, 0);
  EXPECT_TRUE(negative.Data1.empty());
}

// Data1 always has lenData bytes; the first min(lenData, source size) come from the source. With
// seven source bytes, lenData 3 keeps three, and lenData 9 gives all seven plus two zeros.
TEST_F(AsduModel, DataConstructorCopiesOnlyLenDataBytes) {
  const TACOMDATA data{1, 2, 3, 4, 5, 6, 7};
  TIEC_ASDU three(1, 1, 103, 1, 6, 3, 0, 0, data);
  EXPECT_EQ(three.Data1, Bytes({1, 2, 3}));
  TIEC_ASDU all(1, 1, 103, 1, 6, 7, 0, 0, data);
  EXPECT_EQ(all.Data1, Bytes({1, 2, 3, 4, 5, 6, 7}));
  TIEC_ASDU longer(1, 1, 103, 1, 6, 9, 0, 0, data);  // the rest stays zero
  EXPECT_EQ(longer.Data1, Bytes({1, 2, 3, 4, 5, 6, 7, 0, 0}));
}

// The text is "TypeIdent=(code)" followed by the catalogue name, SQ, nelem, and the COT with its
// description in parentheses. Type 100 with qualifier 1 and COT 20 gives SQ=0 nelem=1.
TEST_F(AsduModel, ToStringNamesTypeStructureAndCause) {
  TIEC_ASDU gi(1, 1, 100, 1, 20, 1, 0, 0);
  const std::string s = gi.ToString();
  const std::string head =
      "TypeIdent=(100)" + TypeIdentList->FindTypeIdent(100)->Text + ", SQ=0 nelem=1 COT=20(";
  EXPECT_EQ(s.substr(0, head.size()), head);
  // "общий опрос" in Windows-1251
  EXPECT_EQ(s.substr(head.size()), "\xEE\xE1\xF9\xE8\xE9 \xEE\xEF\xF0\xEE\xF1)");

  // Causes without a description show eleven question marks; 71, 50 and -1 do. Cause 49 shows
  // empty parentheses, so a blank description is told apart from a missing one.
  const std::string unknown_cause = "(" + std::string(11, '?') + ")";
  auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(ends_with(TIEC_ASDU(1, 1, 45, 0x81, 71, 1, 0, 0).ToString(),
                        ", SQ=1 nelem=1 COT=71" + unknown_cause));
  EXPECT_TRUE(ends_with(TIEC_ASDU(1, 1, 1, 1, 49, 0, 0, 0).ToString(), " COT=49()"));  // empty text
  EXPECT_TRUE(ends_with(TIEC_ASDU(1, 1, 1, 1, 50, 0, 0, 0).ToString(), " COT=50" + unknown_cause));
  EXPECT_TRUE(ends_with(TIEC_ASDU(1, 1, 1, 1, -1, 0, 0, 0).ToString(), " COT=-1" + unknown_cause));
  // An unknown type code yields an empty string rather than a partial text.
  EXPECT_EQ(TIEC_ASDU(1, 1, 22, 1, 3, 0, 0, 0).ToString(), "");
}

// ---------------------------------------------------------------------------------------------
// The box

TEST_F(AsduModel, BoxKeepsOnlyTheLastPutAndEmptiesOnGet) {
  // A fresh box reports zero for iput and iget, and Get fails on it.
  TASDUBuf box;
  EXPECT_EQ(box.iput, 0);
  EXPECT_EQ(box.iget, 0);

  TIEC_ASDU out(9, 9, 1, 1, 3, 0, 0, 0);
  // A failing Get leaves the output object exactly as it was.
  EXPECT_FALSE(box.Get(out));
  EXPECT_EQ(out.KpAddress1, 9);  // untouched
  EXPECT_EQ(box.iget, 0);

  EXPECT_TRUE(box.Put(TIEC_ASDU(1, 1, 1, 1, 3, 0, 0, 0)));
  const TIEC_ASDU b(2, 2, 9, 1, 3, 0, 0, 0);
  // After two Puts iput is 1, not 2. The second Put replaces the first instead of queuing behind
  // it.
  EXPECT_TRUE(box.Put(b));
  EXPECT_EQ(box.iput, 1);

  // Get hands out the newest ASDU and keeps a copy in asdu2. A second Get fails until the next
  // Put.
  ASSERT_TRUE(box.Get(out));
  EXPECT_EQ(out.KpAddress1, 2);
  EXPECT_EQ(box.asdu2.KpAddress1, 2);
  EXPECT_EQ(box.iget, 1);
  EXPECT_FALSE(box.Get(out));
  EXPECT_EQ(out.KpAddress1, 2);

  // The optional overload stays empty on failure. On success it is filled and asdu2 is updated as
  // well.
  std::optional<TIEC_ASDU> opt;
  EXPECT_FALSE(box.Get(opt));
  EXPECT_FALSE(opt.has_value());
  box.Put(TIEC_ASDU(3, 3, 9, 1, 3, 0, 0, 0));
  ASSERT_TRUE(box.Get(opt));
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ(opt->KpAddress1, 3);
  EXPECT_EQ(box.asdu2.KpAddress1, 3);
}

// Get2 delivers like Get but leaves asdu2 holding the ASDU from the last Get, here the one with
// address 1. It too fails once the box is empty.
TEST_F(AsduModel, BoxGet2LeavesAsdu2) {
  TASDUBuf box;
  box.Put(TIEC_ASDU(1, 1, 1, 1, 3, 0, 0, 0));
  TIEC_ASDU out;
  ASSERT_TRUE(box.Get(out));
  box.Put(TIEC_ASDU(2, 2, 1, 1, 3, 0, 0, 0));
  ASSERT_TRUE(box.Get2(out));
  EXPECT_EQ(out.KpAddress1, 2);
  EXPECT_EQ(box.asdu2.KpAddress1, 1);
  EXPECT_FALSE(box.Get2(out));
}

// ---------------------------------------------------------------------------------------------
// Builders

namespace {

// Builder fixture: station and common address both 7, with two-byte object addresses. t_asdu is
// the send variable that the builders fill or clear.
class AsduBuild : public AsduModel {
 protected:
  void SetUp() override {
    AsduModel::SetUp();
    dev.LinkAddress = 7;
    dev.KPAddress2 = 7;
    dev.sz_InfObjAddress = 2;
  }
  TIecDevice dev;
  std::optional<TIEC_ASDU> t_asdu;
};

}  // namespace

// General interrogation is type 100 with cause 6, one element and the single qualifier byte 20.
// Both addresses come from the device, and the first argument, the last received ASDU, may be
// null.
TEST_F(AsduBuild, Interrogation) {
  CreateAsduInterrogation(nullptr, &dev, t_asdu);
  ASSERT_TRUE(t_asdu);
  ASSERT_NE(t_asdu->ptid, nullptr);
  EXPECT_EQ(t_asdu->ptid->Code, 100);
  EXPECT_EQ(t_asdu->SeqNumb, 1);
  EXPECT_EQ(t_asdu->SQ, 0);
  EXPECT_EQ(t_asdu->nelem, 1);
  EXPECT_EQ(t_asdu->COT, 6);
  EXPECT_EQ(t_asdu->KpAddress1, 7);
  EXPECT_EQ(t_asdu->LinkAddress, 7);
  EXPECT_EQ(t_asdu->lenData, 1);
  EXPECT_EQ(t_asdu->Data1, Bytes({20}));
  EXPECT_EQ(t_asdu->BlockAddress, 0);
}

// Although a received ASDU with address 1 is passed, counter interrogation takes the station and
// common addresses from the device (3 and 300). Its single data byte is 5.
TEST_F(AsduBuild, AddressesComeFromTheStation) {
  dev.KPAddress2 = 3;
  dev.LinkAddress = 300;
  TIEC_ASDU last_received(1, 1, 1, 1, 3, 0, 0, 0);
  CreateAsduCounterInterrogation(&last_received, &dev, t_asdu);
  ASSERT_TRUE(t_asdu);
  EXPECT_EQ(t_asdu->ptid->Code, 101);
  EXPECT_EQ(t_asdu->COT, 6);
  EXPECT_EQ(t_asdu->KpAddress1, 3);
  EXPECT_EQ(t_asdu->LinkAddress, 300);
  EXPECT_EQ(t_asdu->Data1, Bytes({5}));
}

// tek_type_tu_t values 2 and 3 choose type 46, and the other tried values 0, 1 and 4 choose 45.
// Select and execute build the same type, with one data byte equal to the type code.
TEST_F(AsduBuild, CommandTypeFollowsTheStationsCommandKind) {
  struct Case {
    int32_t kind, code;
  } cases[] = {{0, 45}, {1, 45}, {2, 46}, {3, 46}, {4, 45}};
  for (const Case& c : cases) {
    dev.tek_type_tu_t = c.kind;
    CreateAsduTuSelect(nullptr, &dev, t_asdu);
    ASSERT_TRUE(t_asdu);
    EXPECT_EQ(t_asdu->ptid->Code, c.code) << c.kind;
    EXPECT_EQ(t_asdu->COT, 6);
    EXPECT_EQ(t_asdu->Data1, Bytes({c.code})) << c.kind;
    t_asdu.reset();
    CreateAsduTuExec(nullptr, &dev, t_asdu);
    ASSERT_TRUE(t_asdu);
    EXPECT_EQ(t_asdu->ptid->Code, c.code) << c.kind;
    EXPECT_EQ(t_asdu->Data1, Bytes({c.code})) << c.kind;
  }
}

// Read uses cause 5 and carries no data bytes. The object address 1001 ends up in BlockAddress.
TEST_F(AsduBuild, ReadGoesWithCauseRequestAndKeepsTheObjectAddress) {
  CreateAsduRead(nullptr, &dev, t_asdu, 5, 1001);
  ASSERT_TRUE(t_asdu);
  EXPECT_EQ(t_asdu->ptid->Code, 102);
  EXPECT_EQ(t_asdu->COT, 5);
  EXPECT_EQ(t_asdu->lenData, 0);
  EXPECT_TRUE(t_asdu->Data1.empty());
  EXPECT_EQ(t_asdu->BlockAddress, 1001);
  EXPECT_EQ(t_asdu->LinkAddress, 7);  // not the asduaddr argument
}

// Commands 2 and 3 both build type 106 with two zero data bytes. They differ only in cause: 6 for
// 2, 3 for 3.
TEST_F(AsduBuild, DelayAcquisitionCommands) {
  CreateAsduCommand(2, &dev, t_asdu);
  ASSERT_TRUE(t_asdu);
  EXPECT_EQ(t_asdu->ptid->Code, 106);
  EXPECT_EQ(t_asdu->COT, 6);
  EXPECT_EQ(t_asdu->Data1, Bytes({0, 0}));

  CreateAsduCommand(3, &dev, t_asdu);
  ASSERT_TRUE(t_asdu);
  EXPECT_EQ(t_asdu->ptid->Code, 106);
  EXPECT_EQ(t_asdu->COT, 3);
  EXPECT_EQ(t_asdu->Data1, Bytes({0, 0}));
}

// The time is read from the pinned clock at the call. It is packed as milliseconds within the
// minute (low byte first), then minute, hour, day, month and two-digit year.
TEST_F(AsduBuild, ClockSynchronisationCarriesTheTimeOfTheCall) {
  orv::ManualClock clock(orv::EncodeDateTime(2021, 3, 4, 5, 6, 7, 89));
  orv::ScopedClock scoped(clock);
  CreateAsduCommand(4, &dev, t_asdu);
  ASSERT_TRUE(t_asdu);
  EXPECT_EQ(t_asdu->ptid->Code, 103);
  EXPECT_EQ(t_asdu->COT, 6);
  EXPECT_EQ(t_asdu->lenData, 7);
  // 7089 ms = 0x1BB1, minute 6, hour 5, day 4, month 3, year 21
  EXPECT_EQ(t_asdu->Data1, Bytes({0xB1, 0x1B, 6, 5, 4, 3, 21}));
}

// The tried numbers 0, 1, 5, 7 and 255 clear t_asdu. The loop refills it first, so each case shows
// clearing rather than just leaving it empty.
TEST_F(AsduBuild, UnknownCommandLeavesTheSendVariableEmpty) {
  CreateAsduInterrogation(nullptr, &dev, t_asdu);
  ASSERT_TRUE(t_asdu);
  for (int n : {0, 1, 5, 7, 255}) {
    CreateAsduInterrogation(nullptr, &dev, t_asdu);
    CreateAsduCommand(static_cast<uint8_t>(n), &dev, t_asdu);
    EXPECT_FALSE(t_asdu.has_value()) << n;
  }
}

// A builder replaces the previous content entirely: none of the seven clock bytes from command 4
// remain.
TEST_F(AsduBuild, EachBuilderReplacesWhatTheVariableHeld) {
  CreateAsduCommand(4, &dev, t_asdu);
  CreateAsduInterrogation(nullptr, &dev, t_asdu);
  ASSERT_TRUE(t_asdu);
  EXPECT_EQ(t_asdu->ptid->Code, 100);
  EXPECT_EQ(t_asdu->Data1, Bytes({20}));
}

// With a null device each tried builder clears t_asdu, even right after it had been filled.
TEST_F(AsduBuild, NoStationBuildsNothing) {
  CreateAsduInterrogation(nullptr, &dev, t_asdu);
  CreateAsduInterrogation(nullptr, nullptr, t_asdu);
  EXPECT_FALSE(t_asdu.has_value());
  CreateAsduTuSelect(nullptr, nullptr, t_asdu);
  EXPECT_FALSE(t_asdu.has_value());
  CreateAsduCommand(4, nullptr, t_asdu);
  EXPECT_FALSE(t_asdu.has_value());
}

// SetCommandState stores the state and zeroes CommandStep. The state is set back to 0 so later
// tests start idle.
TEST_F(AsduBuild, SetCommandStateResetsTheStep) {
  CommandStep = 3;
  SetCommandState(4);
  EXPECT_EQ(CommandState.load(), 4);
  EXPECT_EQ(CommandStep.load(), 0);
  SetCommandState(0);
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

// Received stamps 7 as the station address, so kKp has to stay 7 for decoded ASDUs to match the
// device.
constexpr int32_t kKp = 7;
constexpr int32_t kCa = 7;

class AsduDecode : public AsduModel {
 protected:
  void SetUp() override {
    AsduModel::SetUp();
    dev.KPAddress2 = kKp;
    dev.LinkAddress = kCa;
    dev.sz_InfObjAddress = 2;
  }

  // Adds one tag per address in [first, last] at station kKp and common address ca, skipping
  // except. Names carry both the common address and the object address, so each is unique and
  // AddTag should accept it.
  void AddTags(int32_t first, int32_t last, int32_t except = -1, int32_t ca = kCa) {
    for (int32_t a = first; a <= last; ++a) {
      if (a == except) continue;
      TTagSignal t;
      t.SetParam(kKp, ca, a, "T" + std::to_string(ca) + "_" + std::to_string(a), nullptr, 0);
      ASSERT_TRUE(tags.AddTag(&t));
    }
  }

  // FindTag returns a negative value when no tag matches, in which case null is returned.
  TTagSignal* Tag(int32_t addr, int32_t ca = kCa) {
    PTagSignal p = nullptr;
    return tags.FindTag(kKp, ca, addr, p) >= 0 ? p : nullptr;
  }

  // Never written by decoding: quality as created, no detailed category, no type.
  bool Untouched(int32_t addr, int32_t ca = kCa) {
    TTagSignal* t = Tag(addr, ca);
    return t != nullptr && t->Value.Quality == 255 && t->Value.pdc == nullptr &&
           t->Value.ptid == nullptr && t->Value.dt == 0.0;
  }

  // Decodes a copy, so a test can reuse the same built ASDU.
  void Decode(TIEC_ASDU a) { a.ReceiveRaspak(&dev, 1, tags); }

  TIecDevice dev;
  TTagSignalList tags;
};

}  // namespace

// Type 11 with qualifier 3 means three separate elements of 2+2+1 bytes, 15 in all. The raw value
// bytes land in bv in wire order and the quality byte in Quality: tag 10 gets 0x39, 0x30 and
// quality 0.
TEST_F(AsduDecode, ScaledValuesNotInSequence) {
  AddTags(10, 12);
  // three elements: address (2 bytes) + value (2) + quality (1)
  const auto data =
      Bytes({10, 0, 0x39, 0x30, 0x00, 11, 0, 0x01, 0x00, 0x10, 12, 0, 0xFF, 0x7F, 0x80});
  Decode(Received(11, 3, 3, kCa, data));
  ASSERT_NE(Tag(10)->Value.pdc, nullptr);
  EXPECT_EQ(Tag(10)->Value.pdc->tcName, dcn_TITscale1);
  EXPECT_EQ(Tag(10)->Value.bv[0], 0x39);
  EXPECT_EQ(Tag(10)->Value.bv[1], 0x30);
  EXPECT_EQ(Tag(10)->Value.Quality, 0x00);
  EXPECT_EQ(Tag(11)->Value.bv[0], 0x01);
  EXPECT_EQ(Tag(11)->Value.Quality, 0x10);
  EXPECT_EQ(Tag(12)->Value.bv[1], 0x7F);
  EXPECT_EQ(Tag(12)->Value.Quality, 0x80);
}

// lenData must equal the byte count and also the type's size. Without SQ that size is
// nelem*(address+object+time); with SQ it is address+nelem*object+time. Any mismatch drops the
// whole ASDU, so all three tags stay untouched.
TEST_F(AsduDecode, LengthThatDoesNotFitTheTypeDropsTheAsdu) {
  AddTags(10, 12);
  const auto full = Bytes({10, 0, 1, 2, 3, 11, 0, 4, 5, 6, 12, 0, 7, 8, 9});
  struct Case {
    const char* what;
    int32_t vsq;
    int32_t lenData;
    size_t bytes;
  } cases[] = {
      {"one byte short", 3, 14, 14},
      {"one byte long", 2, 11, 11},
      {"lenData above the bytes held", 3, 15, 14},
      {"lenData below the bytes held", 3, 14, 15},
      {"more elements than bytes", 4, 15, 15},
      {"sequence of the same bytes", 0x83, 15, 15},  // 2 + 3*3 = 11, not 15
      {"negative lenData", 3, -1, 0},
  };
  // Each case cuts the same 15 bytes and then overrides lenData, so the two can disagree.
  for (const Case& c : cases) {
    TIEC_ASDU a =
        Received(11, c.vsq, 3, kCa, std::vector<uint8_t>(full.begin(), full.begin() + c.bytes));
    a.lenData = c.lenData;
    Decode(a);
    for (int32_t addr = 10; addr <= 12; ++addr)
      EXPECT_TRUE(Untouched(addr)) << c.what << " " << addr;
  }
}

// Four single points in sequence from base 100: each element takes the next address, so 99 and 104
// stay untouched. Bit 0 of each byte is the value and bit 0x80 the quality, so 0x81 gives value 1
// and quality 0x80.
TEST_F(AsduDecode, SinglePointSequenceFromBaseAddress) {
  const double now = orv::EncodeDateTime(2023, 7, 8, 9, 10, 11, 12);
  orv::ManualClock clock(now);
  orv::ScopedClock scoped(clock);
  AddTags(99, 104);
  Decode(Received(1, 0x84, 3, kCa, Bytes({0x64, 0x00, 0x01, 0x00, 0x81, 0x01})));
  EXPECT_TRUE(Untouched(99));
  EXPECT_TRUE(Untouched(104));
  const uint8_t values[] = {1, 0, 1, 1};
  const uint8_t qualities[] = {0, 0, 0x80, 0};
  for (int i = 0; i < 4; ++i) {
    TTagSignal* t = Tag(100 + i);
    EXPECT_EQ(t->Value.bv[0], values[i]) << i;
    EXPECT_EQ(t->Value.Quality, qualities[i]) << i;
    EXPECT_EQ(t->Value.dt, now) << i;  // no tag: the reception time
    ASSERT_NE(t->Value.pdc, nullptr);
    EXPECT_EQ(t->Value.pdc->tcName, dcn_SingleTS1);
  }
}

// Type 36 elements are address, four-byte float, quality and a seven-byte time tag, and the
// float's high byte 0x3F lands in bv[3]. Setting the month byte to 13 keeps the value and its
// category but stamps the reception time.
TEST_F(AsduDecode, SevenByteTimeTagOfAnElement) {
  const double now = orv::EncodeDateTime(2023, 7, 8, 9, 10, 11, 12);
  orv::ManualClock clock(now);
  orv::ScopedClock scoped(clock);
  AddTags(50, 50);
  // address 50, float 1.0f, quality 0, tag 2020-06-15 12:05:10.000
  const auto valid =
      Bytes({50, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x10, 0x27, 0x05, 0x0C, 0x0F, 0x06, 0x14});
  Decode(Received(36, 1, 3, kCa, valid));
  EXPECT_EQ(Tag(50)->Value.dt, orv::EncodeDateTime(2020, 6, 15, 12, 5, 10, 0));
  EXPECT_EQ(Tag(50)->Value.bv[3], 0x3F);

  AddTags(51, 51);
  auto month13 = valid;
  month13[0] = 51;
  month13[12] = 13;
  Decode(Received(36, 1, 3, kCa, month13));
  EXPECT_EQ(Tag(51)->Value.dt, now);      // a refused tag: the reception time
  EXPECT_EQ(Tag(51)->Value.bv[3], 0x3F);  // the value itself is stored
  ASSERT_NE(Tag(51)->Value.pdc, nullptr);
}

// With SQ, one time tag follows all elements and stamps each one: 2 + 2*5 + 7 = 19 bytes, with
// day, month and year at indexes 16, 17 and 18. An out-of-range month falls back to the reception
// time. A date that passes the range checks but is no real calendar day drops the whole sequence.
TEST_F(AsduDecode, CommonTimeTagOfASequence) {
  const double now = orv::EncodeDateTime(2023, 7, 8, 9, 10, 11, 12);
  orv::ManualClock clock(now);
  orv::ScopedClock scoped(clock);
  AddTags(60, 61);
  // base 60, two floats with quality, one tag for both
  auto data = Bytes(
      {60, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0x40, 0, 0x10, 0x27, 0x05, 0x0C, 0x0F, 0x06, 0x14});
  Decode(Received(36, 0x82, 3, kCa, data));
  const double when = orv::EncodeDateTime(2020, 6, 15, 12, 5, 10, 0);
  EXPECT_EQ(Tag(60)->Value.dt, when);
  EXPECT_EQ(Tag(61)->Value.dt, when);
  EXPECT_EQ(Tag(61)->Value.bv[3], 0x40);

  // a tag out of range: the values go in with the reception time
  AddTags(70, 71);
  data[0] = 70;
  data[17] = 13;  // month
  Decode(Received(36, 0x82, 3, kCa, data));
  EXPECT_EQ(Tag(70)->Value.dt, now);
  EXPECT_EQ(Tag(71)->Value.bv[3], 0x40);

  // a tag that is no calendar date (31 April 2021): nothing stored
  AddTags(80, 81);
  data[0] = 80;
  data[16] = 31;  // day
  data[17] = 4;
  data[18] = 21;
  Decode(Received(36, 0x82, 3, kCa, data));
  EXPECT_TRUE(Untouched(80));
  EXPECT_TRUE(Untouched(81));
}

// A three-byte tag carries no date, so its bytes are ignored and the time is the clock's, compared
// to within a millisecond.
TEST_F(AsduDecode, ThreeByteTimeTagGivesTheReceptionTime) {
  const double now = orv::EncodeDateTime(2022, 1, 2, 3, 4, 5, 6);
  orv::ManualClock clock(now);
  orv::ScopedClock scoped(clock);
  AddTags(5, 5);
  Decode(Received(2, 1, 3, kCa, Bytes({5, 0, 0x01, 0xAA, 0xBB, 0xCC})));
  EXPECT_EQ(Tag(5)->Value.bv[0], 1);
  EXPECT_NEAR(Tag(5)->Value.dt, now, 1.0 / orv::kMsPerDay);
}

// Type 7 spreads an element's 32 bits over 32 consecutive addresses, least significant bit of the
// first byte first. So 0x0F sets 200 to 203 and 0xF0 in the second byte sets 212 to 215. Address
// 205 has no tag and is skipped, leaving 31 typed tags, while the neighbours 199 and 232 stay
// untouched.
TEST_F(AsduDecode, BitStringElementWithOneSignalMissing) {
  AddTags(199, 232, 205);
  const uint8_t bits[4] = {0x0F, 0xF0, 0x55, 0xAA};
  Decode(Received(7, 1, 3, kCa, Bytes({200, 0, bits[0], bits[1], bits[2], bits[3], 0x00})));
  EXPECT_TRUE(Untouched(199));
  EXPECT_TRUE(Untouched(232));
  EXPECT_EQ(Tag(205), nullptr);
  int changed = 0;
  for (int bit = 0; bit < 32; ++bit) {
    if (bit == 5) continue;
    TTagSignal* t = Tag(200 + bit);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Value.bv[0], (bits[bit / 8] >> (bit % 8)) & 1) << bit;
    EXPECT_EQ(t->Value.Quality, 0) << bit;
    if (t->Value.ptid != nullptr) ++changed;
  }
  EXPECT_EQ(changed, 31);
}

// In a sequence each bit-string element starts 32 addresses after the previous one. From base 300
// (0x2C, 0x01), the second element covers 332 to 363; 0x01 in its first byte and 0x80 in its
// fourth set only 332 and 363.
TEST_F(AsduDecode, BitStringSequenceStepsBy32) {
  AddTags(300, 364);
  Decode(Received(7, 0x82, 3, kCa,
                  Bytes({0x2C, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x01, 0x00, 0x00, 0x80, 0})));
  for (int a = 300; a <= 331; ++a) EXPECT_EQ(Tag(a)->Value.bv[0], 1) << a;
  for (int a = 332; a <= 363; ++a) {
    EXPECT_EQ(Tag(a)->Value.Quality, 0) << a;
    EXPECT_EQ(Tag(a)->Value.bv[0], (a == 332 || a == 363) ? 1 : 0) << a;
  }
  EXPECT_TRUE(Untouched(364));
}

// A type 20 element has two status bytes, two change-detection bytes and a quality byte. Only the
// 16 status bits become values, and a sequence steps by 16. From base 0x0190 = 400, bytes 0x01,
// 0x80 set 400 and 415, and the second element's 0x02, 0x40 set 417 and 430.
TEST_F(AsduDecode, PackedSinglePointsSequenceStepsBy16) {
  AddTags(400, 432);
  // status bits, change bits, quality
  Decode(Received(20, 0x82, 3, kCa,
                  Bytes({0x90, 0x01, 0x01, 0x80, 0xFF, 0xFF, 0, 0x02, 0x40, 0xFF, 0xFF, 0})));
  for (int a = 400; a <= 431; ++a) {
    const bool one = a == 400 || a == 415 || a == 417 || a == 430;
    EXPECT_EQ(Tag(a)->Value.bv[0], one ? 1 : 0) << a;
    EXPECT_EQ(Tag(a)->Value.Quality, 0) << a;
  }
  EXPECT_TRUE(Untouched(432));
}

// Type 136 elements are one byte each and step by 8, and the shared tag stamps all 16 signals.
// 0x81 sets 500 and 507, and 0x02 sets 509.
TEST_F(AsduDecode, EightBitIndicationSequenceStepsBy8) {
  AddTags(500, 516);
  // base 500, two one-byte elements, common time tag
  Decode(Received(136, 0x82, 3, kCa,
                  Bytes({0xF4, 0x01, 0x81, 0x02, 0x10, 0x27, 0x05, 0x0C, 0x0F, 0x06, 0x14})));
  for (int a = 500; a <= 515; ++a) {
    const bool one = a == 500 || a == 507 || a == 509;
    EXPECT_EQ(Tag(a)->Value.bv[0], one ? 1 : 0) << a;
    EXPECT_EQ(Tag(a)->Value.dt, orv::EncodeDateTime(2020, 6, 15, 12, 5, 10, 0)) << a;
    int32_t iv = 0, q = -1;
    double fv = 0;
    orv::TDateTime dt = 0;
    Tag(a)->GetArmValue(iv, q, fv, dt);
    EXPECT_EQ(q, 0) << a;  // published as good, not with the initial 255
  }
  EXPECT_TRUE(Untouched(516));
}

// Type 8 splits the bits like type 7 and ignores its three-byte tag: 0x02 in the first byte sets
// 601, and 0x80 in the fourth sets 631.
TEST_F(AsduDecode, BitStringWithThreeByteTagSplitsLikeTheUntimedOne) {
  AddTags(600, 632);
  Decode(Received(8, 1, 3, kCa, Bytes({0x58, 0x02, 0x02, 0x00, 0x00, 0x80, 0x00, 1, 2, 3})));
  for (int a = 600; a <= 631; ++a) {
    EXPECT_EQ(Tag(a)->Value.bv[0], (a == 601 || a == 631) ? 1 : 0) << a;
    EXPECT_EQ(Tag(a)->Value.Quality, 0) << a;
    EXPECT_NE(Tag(a)->Value.dt, 0.0) << a;  // reception time
  }
  EXPECT_TRUE(Untouched(632));
}

// Type 33 is stored as one value at the element's address, not split into bits, so 701 stays
// untouched.
TEST_F(AsduDecode, BitStringWithSevenByteTagIsOneValue) {
  AddTags(700, 701);
  Decode(Received(
      33, 1, 3, kCa,
      Bytes({0xBC, 0x02, 0x01, 0x02, 0x03, 0x04, 0x00, 0x10, 0x27, 0x05, 0x0C, 0x0F, 0x06, 0x14})));
  ASSERT_NE(Tag(700)->Value.pdc, nullptr);
  EXPECT_EQ(Tag(700)->Value.bv[0], 0x01);
  EXPECT_TRUE(Untouched(701));
}

namespace {

// The three device flags that command confirmations change, in the order the table below uses.
struct Handshake {
  bool select_get, error_tu, exec_get;
};

}  // namespace

// For types 45 and 46, cause 7 sets select_get and exec_get and clears error_tu, cause 71 sets
// only error_tu, and cause 10 leaves all three flags as they were. Type 47 with cause 7 changes
// nothing. No confirmation writes the tag at the object address.
TEST_F(AsduDecode, CommandConfirmationsSetTheHandshake) {
  struct Case {
    int32_t code, cot;
    Handshake before, after;
  } cases[] = {
      {45, 7, {false, true, false}, {true, false, true}},
      {45, 71, {false, false, false}, {false, true, false}},
      {45, 10, {false, true, true}, {false, true, true}},
      {45, 10, {true, false, false}, {true, false, false}},
      {46, 7, {false, true, false}, {true, false, true}},
      {46, 71, {false, false, false}, {false, true, false}},
      {46, 10, {false, true, true}, {false, true, true}},
      {47, 7, {false, true, false}, {false, true, false}},
  };
  AddTags(0, 0);
  AddTags(3, 3);
  for (const Case& c : cases) {
    dev.select_get = c.before.select_get;
    dev.error_tu = c.before.error_tu;
    dev.exec_get = c.before.exec_get;
    Decode(Received(c.code, 1, c.cot, kCa, Bytes({3, 0, 0x81})));
    EXPECT_EQ(dev.select_get, c.after.select_get) << c.code << "/" << c.cot;
    EXPECT_EQ(dev.error_tu, c.after.error_tu) << c.code << "/" << c.cot;
    EXPECT_EQ(dev.exec_get, c.after.exec_get) << c.code << "/" << c.cot;
  }
  EXPECT_TRUE(Untouched(3));
}

// Type 100 with cause 10 at object address 0 leaves tag 0 untouched, so the qualifier byte is
// never stored as a value.
TEST_F(AsduDecode, InterrogationTerminationChangesNoSignal) {
  AddTags(0, 0);
  AddTags(20, 20);
  Decode(Received(100, 1, 10, kCa, Bytes({0, 0, 20})));
  EXPECT_TRUE(Untouched(0));
  EXPECT_TRUE(Untouched(20));
}

// Tags are looked up with the device's common address. An ASDU sent to 99 therefore updates tag 30
// at kCa and leaves the tag at 99 alone.
TEST_F(AsduDecode, CommonAddressOfTheAsduIsNotConsulted) {
  AddTags(30, 30);
  AddTags(30, 30, -1, 99);
  Decode(Received(9, 1, 3, 99, Bytes({30, 0, 0x34, 0x12, 0x00})));
  ASSERT_NE(Tag(30)->Value.pdc, nullptr);
  EXPECT_EQ(Tag(30)->Value.bv[0], 0x34);
  EXPECT_EQ(Tag(30)->Value.bv[1], 0x12);
  EXPECT_TRUE(Untouched(30, 99));
}

// If the device's station address differs from the ASDU's, the ASDU is ignored.
TEST_F(AsduDecode, StationAddressMustMatch) {
  AddTags(40, 40);
  dev.KPAddress2 = kKp + 1;
  Decode(Received(9, 1, 3, kCa, Bytes({40, 0, 0x34, 0x12, 0x00})));
  EXPECT_TRUE(Untouched(40));
}

// ReceiveRaspak does nothing for an unknown type or a null device, and RaspakInformObject with a
// null device writes nothing either.
TEST_F(AsduDecode, UnknownTypeOrNoStationDecodesNothing) {
  AddTags(1, 1);
  TIEC_ASDU a = Received(22, 1, 3, kCa, Bytes({1, 0, 0x01}));
  EXPECT_EQ(a.ptid, nullptr);
  a.ReceiveRaspak(&dev, 1, tags);
  TIEC_ASDU b = Received(1, 1, 3, kCa, Bytes({1, 0, 0x01}));
  b.ReceiveRaspak(nullptr, 1, tags);
  b.RaspakInformObject(0, 0, nullptr, 1, tags);
  EXPECT_TRUE(Untouched(1));
}

// sz_InfObjAddress sets the address width, read low byte first. With 3, the bytes 01 02 03 give
// 0x030201; with 1, a single byte gives 9.
TEST_F(AsduDecode, ObjectAddressSizesOneAndThree) {
  AddTags(0x030201, 0x030201);
  AddTags(9, 9);
  dev.sz_InfObjAddress = 3;
  Decode(Received(1, 1, 3, kCa, Bytes({0x01, 0x02, 0x03, 0x01})));
  EXPECT_EQ(Tag(0x030201)->Value.bv[0], 1);
  dev.sz_InfObjAddress = 1;
  Decode(Received(1, 1, 3, kCa, Bytes({9, 0x01})));
  EXPECT_EQ(Tag(9)->Value.bv[0], 1);
}

// The element decoder is called with the list's mutex held. None of the three calls finds a whole
// element in the seven bytes, which lack the type's time tag, so tag 1 stays untouched.
TEST_F(AsduDecode, ElementDecoderRefusesAnElementOutsideTheData) {
  AddTags(1, 1);
  TIEC_ASDU a = Received(36, 1, 3, kCa, Bytes({1, 0, 0, 0, 0x80, 0x3F, 0}));  // no time tag
  std::lock_guard<std::mutex> lock(tags.Lock());
  a.RaspakInformObject(0, 0, &dev, 1, tags);
  a.RaspakInformObject(0, 5, &dev, 1, tags);
  a.RaspakInformObject(0, -3, &dev, 1, tags);
  EXPECT_TRUE(Untouched(1));
}

// A confirmation advances CommandStep from 2 to 3 only when CommandState matches its type and
// cause: state 1 with 70/4, 5 with 100/10, 4 with 103/7, 2 with 106/7. At step 0, or with any
// other state, the step stays put. Only the 106 confirmation also stores its delay, 0x2A = 42, in
// ReceivedDelay.
TEST_F(AsduDecode, CommandSequenceStepsOnlyFromStepTwo) {
  struct Case {
    int32_t code, cot;
    uint8_t state;
    std::vector<uint8_t> data;
  } cases[] = {
      {70, 4, 1, Bytes({0, 0, 0})},
      {100, 10, 5, Bytes({0, 0, 20})},
      {103, 7, 4, Bytes({0, 0, 0xB1, 0x1B, 6, 5, 4, 3, 21})},
      {106, 7, 2, Bytes({0, 0, 0x2A, 0x00})},
  };
  orv::ManualClock clock(orv::EncodeDateTime(2021, 3, 4, 5, 6, 8, 0));
  orv::ScopedClock scoped(clock);
  for (const Case& c : cases) {
    // ReceivedDelay is global, so it is cleared for each case.
    ReceivedDelay = 0;
    SetCommandState(c.state);
    Decode(Received(c.code, 1, c.cot, kCa, c.data));
    EXPECT_EQ(CommandStep.load(), 0) << c.code;  // nothing in the engine sets step 2
    EXPECT_EQ(ReceivedDelay.load(), 0) << c.code;

    CommandStep = 2;
    Decode(Received(c.code, 1, c.cot, kCa, c.data));
    EXPECT_EQ(CommandStep.load(), 3) << c.code;
    EXPECT_EQ(ReceivedDelay.load(), c.code == 106 ? 42 : 0) << c.code;

    // another sequence in progress: no step
    SetCommandState(static_cast<uint8_t>(c.state + 10));
    CommandStep = 2;
    Decode(Received(c.code, 1, c.cot, kCa, c.data));
    EXPECT_EQ(CommandStep.load(), 2) << c.code;
  }
  // the confirmations need cause 7
  SetCommandState(2);
  CommandStep = 2;
  Decode(Received(106, 1, 3, kCa, Bytes({0, 0, 0x2A, 0x00})));
  EXPECT_EQ(CommandStep.load(), 2);
  SetCommandState(0);
  ReceivedDelay = 0;
}

namespace {

// Used as Expect.dt to mean "compare with the pinned clock to within a millisecond" instead of
// exactly.
constexpr double kReceptionTime = 0;  // no usable tag: the time of the call

// One tag's expected reading through GetArmValue: integer value, float value, quality and time.
struct Expect {
  int32_t addr;
  int32_t iValue;
  double fValue;
  int32_t quality;
  double dt;
};

// One ASDU to decode, the count of tags among 0 to 500 it should write, and the readings expected
// for some of them.
struct DecodeCase {
  const char* what;
  int32_t code, vsq, cot, common_address;
  std::vector<uint8_t> data;
  int32_t changed;  // tags written
  std::vector<Expect> expect;
};

// CP56Time2a of 15.06.2020 12:05:10.000: 10000 ms, minute 5, hour 12, day 15, month 6, year 20.
const std::vector<uint8_t> kCp56 = {0x10, 0x27, 0x05, 0x0C, 0x0F, 0x06, 0x14};

// Appends b to a copy of a; used to put a time tag after element bytes.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Each ASDU decoded into a fresh list of tags 0..500 of the station, and read back as the value
// push reads it.
TEST_F(AsduDecode, DecodingTable) {
  const double now = orv::EncodeDateTime(2023, 7, 8, 9, 10, 11, 12);
  const double tag_time = orv::EncodeDateTime(2020, 6, 15, 12, 5, 10, 0);
  orv::ManualClock clock(now);
  orv::ScopedClock scoped(clock);
  std::vector<uint8_t> bad_month = kCp56;
  bad_month[5] = 13;
  // Worked readings: double point 0x02 gives 1, and 0x33 gives 0 with quality 0x80. Normalised raw
  // 0x4000 reads 16384. Scaled 12345 with quality bit 0x04 reads 123.45. Totals use sign and
  // magnitude, so 0x80000001 reads -1 and 0x80000000 reads 0. Step position 0x41 reads -63 as a
  // seven-bit signed number. Address 0x270F is outside 0 to 500, so only tag 25 counts.
  const DecodeCase cases[] = {
      {"single points, sequence from base 100",
       1,
       0x84,
       3,
       kCa,
       Bytes({0x64, 0x00, 0x01, 0x00, 0x81, 0x01}),
       4,
       {{100, 1, 0, 0x00, 0}, {101, 0, 0, 0x00, 0}, {102, 1, 0, 0x80, 0}, {103, 1, 0, 0x00, 0}}},
      {"double points: on, and indeterminate with its quality",
       3,
       2,
       3,
       kCa,
       Bytes({110, 0, 0x02, 111, 0, 0x33}),
       2,
       {{110, 1, 0, 0x00, 0}, {111, 0, 0, 0x80, 0}}},
      {"bit string: 32 signals from the element's address",
       7,
       1,
       3,
       kCa,
       Bytes({200, 0, 0x0F, 0xF0, 0x55, 0xAA, 0x00}),
       32,
       {{200, 1, 0, 0, 0},
        {203, 1, 0, 0, 0},
        {204, 0, 0, 0, 0},
        {211, 0, 0, 0, 0},
        {212, 1, 0, 0, 0},
        {216, 1, 0, 0, 0},
        {217, 0, 0, 0, 0},
        {224, 0, 0, 0, 0},
        {231, 1, 0, 0, 0}}},
      {"packed single points, sequence: 16 status bits per element",
       20,
       0x82,
       3,
       kCa,
       Bytes({0x90, 0x01, 0x01, 0x80, 0xFF, 0xFF, 0x00, 0x02, 0x40, 0xFF, 0xFF, 0x00}),
       32,
       {{400, 1, 0, 0, 0},
        {401, 0, 0, 0, 0},
        {415, 1, 0, 0, 0},
        {416, 0, 0, 0, 0},
        {417, 1, 0, 0, 0},
        {430, 1, 0, 0, 0},
        {431, 0, 0, 0, 0}}},
      {"normalised value, raw, with its quality",
       9,
       1,
       3,
       kCa,
       Bytes({10, 0, 0x00, 0x40, 0x10}),
       1,
       {{10, 0, 16384, 0x10, 0}}},
      {"scaled values, exponent from the quality bits",
       11,
       2,
       3,
       kCa,
       Bytes({11, 0, 0x39, 0x30, 0x04, 12, 0, 0x39, 0x30, 0x00}),
       2,
       {{11, 0, 123.45, 0x04, 0}, {12, 0, 12345, 0x00, 0}}},
      {"short float with its quality",
       13,
       1,
       3,
       kCa,
       Bytes({13, 0, 0x00, 0x00, 0xC0, 0x3F, 0x81}),
       1,
       {{13, 0, 1.5, 0x81, 0}}},
      {"integrated totals in sign and magnitude",
       15,
       3,
       37,
       kCa,
       Bytes({14,   0,    0x01, 0x00, 0x00, 0x80, 0x05, 15,   0,    0xFF, 0xFF,
              0xFF, 0x7F, 0x00, 16,   0,    0x00, 0x00, 0x00, 0x80, 0x80}),
       3,
       {{14, -1, -1, 0x05, 0}, {15, 2147483647, 2147483647, 0x00, 0}, {16, 0, 0, 0x80, 0}}},
      {"float with a valid seven-byte tag",
       36,
       1,
       3,
       kCa,
       Cat(Bytes({17, 0, 0x00, 0x00, 0x00, 0x40, 0x00}), kCp56),
       1,
       {{17, 0, 2.0, 0x00, tag_time}}},
      {"float with month 13 in its tag: value with the reception time",
       36,
       1,
       3,
       kCa,
       Cat(Bytes({18, 0, 0x00, 0x00, 0x00, 0x40, 0x00}), bad_month),
       1,
       {{18, 0, 2.0, 0x00, 0}}},
      {"single points in a sequence with one seven-byte tag",
       30,
       0x82,
       3,
       kCa,
       Cat(Bytes({19, 0, 0x01, 0x00}), kCp56),
       2,
       {{19, 1, 0, 0, tag_time}, {20, 0, 0, 0, tag_time}}},
      {"three-byte tag gives the reception time",
       2,
       1,
       3,
       kCa,
       Bytes({21, 0, 0x01, 0xAA, 0xBB, 0xCC}),
       1,
       {{21, 1, 0, 0, kReceptionTime}}},
      {"scaled value with a three-byte tag",
       12,
       1,
       3,
       kCa,
       Bytes({22, 0, 0x39, 0x30, 0x00, 0x01, 0x02, 0x03}),
       1,
       {{22, 0, 12345, 0, kReceptionTime}}},
      {"foreign common address updates the station's tag",
       11,
       1,
       3,
       99,
       Bytes({23, 0, 0xD2, 0x04, 0x00}),
       1,
       {{23, 0, 1234, 0, 0}}},
      {"step position", 5, 1, 3, kCa, Bytes({24, 0, 0x41, 0x00}), 1, {{24, -63, -63, 0, 0}}},
      {"an element without a tag leaves the others",
       11,
       2,
       3,
       kCa,
       Bytes({0x0F, 0x27, 1, 0, 0, 25, 0, 0x05, 0x00, 0x00}),
       1,
       {{25, 0, 5, 0, 0}}},
      {"interrogation termination changes nothing", 100, 1, 10, kCa, Bytes({0, 0, 20}), 0, {}},
  };
  // Each case starts from a cleared list holding tags 0 to 500, so the changed count covers
  // everything the ASDU could reach.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    tags.Clear();
    AddTags(0, 500);
    Decode(Received(c.code, c.vsq, c.cot, c.common_address, c.data));
    int changed = 0;
    for (int32_t a = 0; a <= 500; ++a) changed += Untouched(a) ? 0 : 1;
    EXPECT_EQ(changed, c.changed);
    for (const Expect& e : c.expect) {
      SCOPED_TRACE(testing::Message() << "address " << e.addr);
      TTagSignal* t = Tag(e.addr);
      ASSERT_NE(t, nullptr);
      // Starting every output at -7 shows that GetArmValue sets each of them.
      int32_t iv = -7, q = -7;
      double fv = -7;
      orv::TDateTime dt = -7;
      t->GetArmValue(iv, q, fv, dt);
      EXPECT_EQ(iv, e.iValue);
      EXPECT_NEAR(fv, e.fValue, 1e-9);
      EXPECT_EQ(q, e.quality);
      if (e.dt == kReceptionTime) {
        EXPECT_NEAR(dt, now, 1.0 / orv::kMsPerDay);
      } else {
        EXPECT_EQ(dt, e.dt);
      }
    }
  }
}

// A value whose element brings no usable time tag is stamped with its reception time, even when
// the point's last value had a tag; a usable tag keeps its SU bit, which settles the instant of a
// local time shown twice. Read back as the push converts it, in a zone with summer time.
TEST_F(AsduDecode, SourceTimeOfEachKindOfTag) {
  // The Berlin zone makes the repeated hour of 25 October 2026 exist; its two UTC readings lie
  // 3600000 ms apart. A usable tag's SU bit is kept in TagSU and picks between them. Any value
  // without a usable tag gets TagSU -1 and the clock's time.
  orv::test::ScopedTz zone("Europe/Berlin");
  const double now = orv::EncodeDateTime(2026, 12, 14, 2, 30, 0, 0);
  orv::ManualClock clock(now);
  orv::ScopedClock scoped(clock);
  // 2026-10-25 02:30:15.250, Sunday: 00:30:15.250Z in summer time, 01:30:15.250Z in standard.
  const std::vector<uint8_t> summer = {0x92, 0x3B, 0x1E, 0x82, 0xF9, 0x0A, 0x1A};
  std::vector<uint8_t> standard = summer;
  // In CP56Time2a, bit 0x80 of the hour byte is SU and bit 0x80 of the minute byte is IV. standard
  // clears the first, invalid sets the second, and year2000 zeroes the year byte.
  standard[3] = 0x02;
  std::vector<uint8_t> invalid = summer;
  invalid[2] |= 0x80;
  std::vector<uint8_t> year2000 = kCp56;
  year2000[6] = 0;
  const std::vector<uint8_t> float1 = {0x00, 0x00, 0x80, 0x3F, 0x00};
  const double repeated = orv::EncodeDateTime(2026, 10, 25, 2, 30, 15, 250);
  constexpr int64_t kSummerMs = 1792888215250, kStandardMs = 1792891815250;
  const int64_t now_ms = orv::LocalDateTimeToUnixMs(now);
  struct Case {
    const char* what;
    int32_t code, vsq;
    std::vector<uint8_t> data;  // object address 40 (first element)
    double dt;
    int8_t su;
    int64_t unix_ms;
  };
  const Case cases[] = {
      {"no tag", 13, 1, Cat({40, 0}, float1), now, -1, now_ms},
      {"three-byte tag", 14, 1, Cat(Cat({40, 0}, float1), {1, 2, 3}), now, -1, now_ms},
      {"tag refused (year 2000)", 36, 1, Cat(Cat({40, 0}, float1), year2000), now, -1, now_ms},
      {"tag flagged invalid", 36, 1, Cat(Cat({40, 0}, float1), invalid), now, -1, now_ms},
      {"sequence tag flagged invalid", 36, 0x81, Cat(Cat({40, 0}, float1), invalid), now, -1,
       now_ms},
      {"bit string, no tag", 7, 1, {9, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, now, -1, now_ms},
      {"usable tag", 36, 1, Cat(Cat({40, 0}, float1), kCp56),
       orv::EncodeDateTime(2020, 6, 15, 12, 5, 10, 0), 0, 1592215510000},
      {"repeated hour, SU set", 36, 1, Cat(Cat({40, 0}, float1), summer), repeated, 1, kSummerMs},
      {"repeated hour, SU clear", 36, 1, Cat(Cat({40, 0}, float1), standard), repeated, 0,
       kStandardMs},
      {"single point, repeated hour, SU clear", 30, 1, Cat({40, 0, 0x01}, standard), repeated, 0,
       kStandardMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tags.Clear();
    // A summer-flagged value goes in first, so each case shows that the second ASDU resets TagSU
    // to -1 when its own tag is not usable.
    AddTags(40, 40);
    // The point's last value came with a tag of its own: an hour-old one, flagged summer time.
    Decode(Received(36, 1, 3, kCa, Cat(Cat({40, 0}, float1), summer)));
    ASSERT_EQ(Tag(40)->Value.TagSU, 1);
    Decode(Received(c.code, c.vsq, 3, kCa, c.data));
    const TValue& v = Tag(40)->Value;
    EXPECT_EQ(v.dt, c.dt);
    EXPECT_EQ(v.TagSU, c.su);
    // With a known SU, the flagged conversion fixes the instant; with -1, the plain local
    // conversion is used.
    const int64_t ms = v.TagSU >= 0 ? [&] {
      int64_t m = 0;
      EXPECT_TRUE(orv::SummerFlaggedLocalToUnixMs(v.dt, v.TagSU > 0, m));
      return m;
    }()
                                    : orv::LocalDateTimeToUnixMs(v.dt);
    EXPECT_EQ(ms, c.unix_ms);
  }
}

namespace {

// Captures what goes to the diagnostic sink while it lives.
class DebugCapture {
 public:
  // Installs a hook that records the level and text of each diagnostic line; the destructor
  // installs an empty hook. Each constructor replaces the hook, so only one capture works at a
  // time.
  DebugCapture() {
    orv::set_debug_out_hook([this](int32_t level, std::string_view text, double) {
      // The hook may run on another thread, so appending and reading share one mutex.
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(text)});
    });
  }
  ~DebugCapture() { orv::set_debug_out_hook({}); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  // Texts of the given level, in order.
  std::vector<std::string> Texts(int32_t level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, t] : lines_) {
      if (l == level) out.push_back(t);
    }
    return out;
  }

  size_t Size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int32_t, std::string>> lines_;
};

// "Нет адреса " + address + " для бработки принятого кадра с типом=" + type code
std::string NoAddress(int32_t addr, int32_t code) {
  return "\xCD\xE5\xF2 \xE0\xE4\xF0\xE5\xF1\xE0 " + std::to_string(addr) +
         " \xE4\xEB\xFF \xE1\xF0\xE0\xE1\xEE\xF2\xEA\xE8 \xEF\xF0\xE8\xED\xFF\xF2\xEE\xE3\xEE "
         "\xEA\xE0\xE4\xF0\xE0 \xF1 \xF2\xE8\xEF\xEE\xEC=" +
         std::to_string(code);
}

// "Нет обработки принятого кадра с типом=" + type code
std::string NoHandling(int32_t code) {
  return "\xCD\xE5\xF2 \xEE\xE1\xF0\xE0\xE1\xEE\xF2\xEA\xE8 \xEF\xF0\xE8\xED\xFF\xF2\xEE\xE3\xEE "
         "\xEA\xE0\xE4\xF0\xE0 \xF1 \xF2\xE8\xEF\xEE\xEC=" +
         std::to_string(code);
}

}  // namespace

// A missing tag is reported at level 1 once per element, naming the element's own address. For a
// bit string that is the element base, not the missing bit's address (200, or 232 for the second
// element of a sequence). Single points from base 40 report 40 and 42, because 41 exists.
TEST_F(AsduDecode, MissingSignalIsReportedOncePerElementWithItsOwnAddress) {
  AddTags(200, 231, 205);
  AddTags(210, 210, -1, kCa + 1);  // another common address does not count
  AddTags(41, 41);
  struct Case {
    const char* what;
    int32_t code, vsq;
    std::vector<uint8_t> data;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"all there", 11, 1, Bytes({41, 0, 1, 0, 0}), {}},
      {"bit string with one bit missing names the element's address",
       7,
       1,
       Bytes({200, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}),
       {NoAddress(200, 7)}},
      {"bit strings, two elements each missing bits",
       7,
       2,
       Bytes({200, 0, 0, 0, 0, 0, 0x00, 0x2C, 0x01, 0, 0, 0, 0, 0x00}),
       {NoAddress(200, 7), NoAddress(300, 7)}},
      {"bit string sequence: the second element's base",
       7,
       0x82,
       Bytes({200, 0, 0, 0, 0, 0, 0x00, 0, 0, 0, 0, 0x00}),
       {NoAddress(200, 7), NoAddress(232, 7)}},
      {"scaled values, first and last missing",
       11,
       3,
       Bytes({40, 0, 1, 0, 0, 41, 0, 2, 0, 0, 0x34, 0x12, 3, 0, 0}),
       {NoAddress(40, 11), NoAddress(0x1234, 11)}},
      {"single point sequence: each element its address",
       1,
       0x83,
       Bytes({0x28, 0x00, 0, 0, 0}),
       {NoAddress(40, 1), NoAddress(42, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DebugCapture capture;
    Decode(Received(c.code, c.vsq, 3, kCa, c.data));
    EXPECT_EQ(capture.Texts(1), c.texts);
    EXPECT_EQ(capture.Size(), c.texts.size());  // and nothing at other levels
  }
}

// Confirmations of types 45 and 46 and each M_EP_TA event produce one level-1 message per element
// saying the type has no handling, and no tag is written.
TEST_F(AsduDecode, TypesWithoutHandlingAreReportedPerElement) {
  AddTags(0, 20);
  const PTypeIdent ep = TypeIdentList->FindTypeIdent(M_EP_TA);
  ASSERT_NE(ep, nullptr);
  // Builds two separate elements at addresses 1 and 2, each followed by zero bytes of the type's
  // object and time length, so the size check passes.
  std::vector<uint8_t> two_events;
  for (int e = 0; e < 2; ++e) {
    two_events.insert(two_events.end(), {static_cast<uint8_t>(e + 1), 0});
    two_events.resize(two_events.size() + static_cast<size_t>(ep->objlen + ep->timelen), 0);
  }
  struct Case {
    const char* what;
    int32_t code, vsq, cot;
    std::vector<uint8_t> data;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"single command confirmation", 45, 1, 7, Bytes({3, 0, 0x81}), {NoHandling(45)}},
      {"double command confirmation", 46, 1, 71, Bytes({3, 0, 0x82}), {NoHandling(46)}},
      {"two protection events",
       ep->Code,
       2,
       3,
       two_events,
       {NoHandling(ep->Code), NoHandling(ep->Code)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DebugCapture capture;
    Decode(Received(c.code, c.vsq, c.cot, kCa, c.data));
    EXPECT_EQ(capture.Texts(1), c.texts);
  }
  for (int32_t a = 0; a <= 20; ++a) EXPECT_TRUE(Untouched(a)) << a;
}

// A reader thread holds the list's mutex while comparing the first and last of 100 tags. Every
// element of an ASDU carries the same value, so any difference means the reader saw an ASDU half
// applied. The zero count therefore requires ReceiveRaspak to hold the lock across all elements.
TEST_F(AsduDecode, ValuesOfOneAsduAreSeenTogether) {
  constexpr int kCount = 100;
  AddTags(1, kCount);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::lock_guard<std::mutex> lock(tags.Lock());
      PTagSignal first = tags.GetTag(0);
      PTagSignal last = tags.GetTag(kCount - 1);
      if (first->Value.bv[0] != last->Value.bv[0]) ++mismatches;
      ++reads;
    }
  });
  // one sequence of kCount scaled values, all equal to v
  for (int i = 0; i < 1000 || (reads < 100 && i < 100000); ++i) {
    std::vector<uint8_t> data = {1, 0};
    for (int e = 0; e < kCount; ++e) data.insert(data.end(), {static_cast<uint8_t>(i), 0, 0});
    // 0x80 | 100 gives a sequence of 100 scaled values from address 1, each equal to the low byte
    // of i.
    Decode(Received(11, 0x80 | kCount, 3, kCa, data));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Fuzzes ReceiveRaspak with a fixed seed over every catalogue type, address widths 0 to 4, random
// SQ and counts 0 to 5. Causes are random, with 7 forced about one time in eight, and some runs
// get an odd lenData or a command state at step 2. The checks are that nothing crashes and that
// more than 20 of tags 0 to 40 get written.
TEST_F(AsduDecode, ArbitraryBytesNeverCrash) {
  AddTags(0, 40);
  std::mt19937 rng(12345);
  auto byte = [&rng] { return static_cast<uint8_t>(rng() & 0xFF); };
  std::vector<int32_t> codes;
  for (int32_t i = 0; i < TypeIdentList->Count(); ++i)
    codes.push_back(TypeIdentList->Slot(i)->Code);
  for (int iter = 0; iter < 20000; ++iter) {
    dev.sz_InfObjAddress = rng() % 5;
    const int32_t code = codes[rng() % codes.size()];
    const PTypeIdent t = TypeIdentList->FindTypeIdent(code);
    const int32_t sq = static_cast<int32_t>(rng() & 0x80);
    const int32_t count = static_cast<int32_t>(rng() % 6);
    // Half the time the length fits the type, so the elements themselves get decoded.
    const int64_t sz = dev.sz_InfObjAddress;
    // Mirrors the decoder's size rule: with SQ, one address and one time tag plus count objects;
    // without SQ, count times a full element.
    const int64_t fitting = sq ? sz + t->timelen + int64_t{count} * t->objlen
                               : int64_t{count} * (sz + t->objlen + t->timelen);
    const size_t n = rng() % 2 ? static_cast<size_t>(fitting) : rng() % 40;
    std::vector<uint8_t> data(n);
    // Bytes stay below 48 so that addresses often fall on the configured tags 0 to 40.
    for (auto& b : data) b = byte() % 48;  // small addresses hit the configured tags
    TIEC_ASDU a = Received(code, sq | count, byte() % 8 == 0 ? 7 : byte(), kCa, data);
    // lenData from -2 to 41 covers negative and mismatched lengths.
    if (rng() % 8 == 0) a.lenData = static_cast<int32_t>(rng() % 44) - 2;
    if (rng() % 16 == 0) {
      SetCommandState(static_cast<uint8_t>(rng() % 6));
      CommandStep = 2;
    }
    a.ReceiveRaspak(&dev, 1, tags);
  }
  SetCommandState(0);
  ReceivedDelay = 0;
  int written = 0;
  for (int32_t a = 0; a <= 40; ++a) written += Untouched(a) ? 0 : 1;
  EXPECT_GT(written, 20);  // the elements were really decoded
}
