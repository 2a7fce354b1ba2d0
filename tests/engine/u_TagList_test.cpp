/*
 * Exercises the tag catalogue end to end, from category tables and the TValue record through the
 * TTagSignal decoders ChangeTS and ChangeVal, the GetArmValue reader and TTagSignalList. The
 * fixture builds the process-wide type catalogue and both category lists before each test, because
 * T() and MakeTag read those globals and the tests compare the pointers they hand out. Data takes
 * one path throughout: a type identifier, a byte buffer and a position go into ChangeTS or
 * ChangeVal, which fill Value (ptid, pdc, bv, Quality, dt), and GetArmValue then derives the
 * integer, float, quality and time outputs. List tests check FindTag against a brute-force scan
 * after each structural change, including a long random sequence, and one test shares a tag
 * between two threads under the list's mutex.
 */
#include "engine/u_TagList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// "ChangeVal(). Нет распаковки байта качества для кода:"
const std::string kNoUnpack =
    "ChangeVal(). \xCD\xE5\xF2 \xF0\xE0\xF1\xEF\xE0\xEA\xEE\xE2\xEA\xE8 \xE1\xE0\xE9\xF2\xE0 "
    "\xEA\xE0\xF7\xE5\xF1\xF2\xE2\xE0 \xE4\xEB\xFF \xEA\xEE\xE4\xE0:";
// "Повтор имени или адреса тега"
const std::string kRepeat =
    "\xCF\xEE\xE2\xF2\xEE\xF0 \xE8\xEC\xE5\xED\xE8 \xE8\xEB\xE8 \xE0\xE4\xF0\xE5\xF1\xE0 "
    "\xF2\xE5\xE3\xE0";
// "Не задано имя тега"
const std::string kNoName = "\xCD\xE5 \xE7\xE0\xE4\xE0\xED\xEE \xE8\xEC\xFF \xF2\xE5\xE3\xE0";

// The process-wide catalogue and category lists, created once as start-up does.
class TagListTest : public testing::Test {
 protected:
  // Each global is created only while still null, so all tests in the process share one catalogue;
  // list 1 is the four-slot basic table and list 2 the ten-slot detailed one, as the category test
  // checks.
  void SetUp() override {
    if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
    if (!TagCategoryList1) TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
    if (!TagCategoryList2) TagCategoryList2 = std::make_unique<TTagCategoryList>(2);
  }
  // Tests compare the returned pointers directly with tag.Value.ptid, so a name must yield the
  // same catalogue entry on every lookup.
  static PTypeIdent T(NameTypeIdent n) { return TypeIdentList->FindTypeIdent(n); }

  // The outputs start at sentinel values so a test can tell which of them GetArmValue wrote and
  // which it left alone.
  struct Arm {
    int32_t iValue = -7;
    int32_t Quality = -7;
    double fValue = -7.5;
    orv::TDateTime dt = -1;
  };
  static Arm Read(const TTagSignal& tag) {
    Arm a;
    tag.GetArmValue(a.iValue, a.Quality, a.fValue, a.dt);
    return a;
  }
  // The tag gets the basic TS category and arm index 5; list methods receive .get() and store
  // their own copy, so the unique_ptr may be dropped right after the call.
  static std::unique_ptr<TTagSignal> MakeTag(int32_t kp, int32_t asdu, int32_t addr,
                                             const std::string& name) {
    auto t = std::make_unique<TTagSignal>();
    t->SetParam(kp, asdu, addr, name, TagCategoryList1->GetPtc(tcn_TS), 5);
    return t;
  }
};

// ---- categories ----

TEST_F(TagListTest, CategoryListsHoldTheirTablesInSlotOrder) {
  TTagCategoryList basic(1);
  // Variant 1 builds the basic table: slots TS, TIT, TII, TU with value lengths 1, 4, 4, 1 and
  // empty Text.
  ASSERT_EQ(basic.Count, 4);
  const TagCategName bnames[] = {tcn_TS, tcn_TIT, tcn_TII, tcn_TU};
  const int32_t blens[] = {1, 4, 4, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(basic.List[i].tcName, bnames[i]);
    EXPECT_EQ(basic.List[i].valuelen, blens[i]);
    EXPECT_TRUE(basic.List[i].Text.empty());
  }
  // "Телеуправление"
  PTagCategory tu = basic.GetPtc(tcn_TU);
  ASSERT_NE(tu, nullptr);
  EXPECT_EQ(tu->FDescr, "\xD2\xE5\xEB\xE5\xF3\xEF\xF0\xE0\xE2\xEB\xE5\xED\xE8\xE5");
  EXPECT_EQ(basic.GetPtc(tcn_TS)->FDescr, "\xD2\xD1");
  // GetPtc returns null for a name the table does not hold, here a detailed name asked of the
  // basic table.
  EXPECT_EQ(basic.GetPtc(dcn_TII), nullptr);

  // Each of these variants other than 1 builds the same ten-slot detailed table.
  for (int variant : {2, 0, 7}) {
    TTagCategoryList det(variant);
    ASSERT_EQ(det.Count, 10);
    const TagCategName dnames[] = {dcn_SingleTS1, dcn_DoubleTS, dcn_TITnorm, dcn_TITscale1,
                                   dcn_TITfloat,  dcn_TII,      dcn_Diskr7,  dcn_TS8a,
                                   dcn_TS32,      dcn_TS16IZM};
    const int32_t dlens[] = {1, 1, 2, 2, 4, 4, 1, 1, 1, 1};
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(det.List[i].tcName, dnames[i]);
      EXPECT_EQ(det.List[i].valuelen, dlens[i]) << i;
      // GetPtc hands back the address of the slot inside List, not a copy, which is why category
      // pointers can be compared across the tests.
      EXPECT_EQ(det.GetPtc(dnames[i]), &det.List[i]);
    }
    // A basic name is equally absent from the detailed table.
    EXPECT_EQ(det.GetPtc(tcn_TS), nullptr);
    // "ТС (1 бит)", "16 ТС с изм.(4 байта)"
    EXPECT_EQ(det.List[0].FDescr, "\xD2\xD1 (1 \xE1\xE8\xF2)");
    EXPECT_EQ(det.List[9].FDescr, "16 \xD2\xD1 \xF1 \xE8\xE7\xEC.(4 \xE1\xE0\xE9\xF2\xE0)");
  }
}

// ---- TValue ----

TEST_F(TagListTest, ValueStartsEmptyAndCopiesOnlyTypeCategoryQualityAndObjectBytes) {
  TValue v;
  // Quality 255 marks a value that holds nothing yet; the later tests use 255 with time 0 as the
  // sign that no call stored anything.
  EXPECT_EQ(v.Quality, 255);
  EXPECT_EQ(v.ptid, nullptr);
  EXPECT_EQ(v.pdc, nullptr);
  EXPECT_EQ(v.dt, 0);

  v.ptid = T(M_ME_NB);  // objlen 3
  v.ptc = TagCategoryList1->GetPtc(tcn_TIT);
  v.pdc = TagCategoryList2->GetPtc(dcn_TITscale1);
  v.Quality = 0x10;
  v.dt = 45000.5;
  v.qtype = Q8F;
  v.bv = {1, 2, 3, 4, 5, 6, 7, 8};
  // Copying from a pointer keeps ptid, ptc, Quality and only objlen bytes of bv (3 here, so bytes
  // 4 to 8 become 0), while pdc, dt and qtype go back to their defaults.
  TValue c(&v);
  EXPECT_EQ(c.ptid, v.ptid);
  EXPECT_EQ(c.ptc, v.ptc);
  EXPECT_EQ(c.Quality, 0x10);
  EXPECT_EQ(c.pdc, nullptr);
  EXPECT_EQ(c.dt, 0);
  EXPECT_EQ(c.qtype, Q0);
  EXPECT_EQ(c.bv, (TByteVal{1, 2, 3, 0, 0, 0, 0, 0}));

  // A null source gives a default value.
  TValue none(nullptr);
  EXPECT_EQ(none.Quality, 255);
}

TEST_F(TagListTest, ValueSetParamKeepsQuality255AndTimeZero) {
  TValue v;
  // The single-byte form puts the state into bv[0] and stores the given quality and time.
  v.SetParam(T(M_SP_NA), 1, 0x80, 100.0);
  EXPECT_EQ(v.Quality, 0x80);
  EXPECT_EQ(v.dt, 100.0);
  // Quality 255 and time 0 are both read as "not given", so the previous 0x80 and 100.0 remain.
  v.SetParam(T(M_DP_NA), 2, 255, 0);
  EXPECT_EQ(v.ptid, T(M_DP_NA));
  EXPECT_EQ(v.bv[0], 2);
  EXPECT_EQ(v.Quality, 0x80);
  EXPECT_EQ(v.dt, 100.0);

  const Bytes data = {9, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The byte form copies objlen bytes starting at pos: 1 + 5 = 6 fits the six-byte buffer.
  v.SetParam(T(M_IT_NA), data, 1, 0x20, 0);  // objlen 5: bytes 1..5
  EXPECT_EQ(v.bv, (TByteVal{0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0}));
  EXPECT_EQ(v.Quality, 0x20);
  // Position 2 would need seven bytes, so the whole call is refused and bv, Quality and dt keep
  // their values.
  v.SetParam(T(M_IT_NA), data, 2, 0x40, 7.0);  // one byte short
  EXPECT_EQ(v.bv[0], 0x11);
  EXPECT_EQ(v.Quality, 0x20);
  EXPECT_EQ(v.dt, 100.0);
}

TEST_F(TagListTest, ValueSetParam1CopiesCategoryLengthAndStoresQualityOnlyWhenAsked) {
  TValue v;
  const Bytes data = {0xAA, 0xBB, 0xCC, 0xDD};
  // Length comes from the category: dcn_TITnorm has valuelen 2, so bytes 1 and 2 (0xBB, 0xCC) are
  // copied; with the flag false, Quality stays 255 while qtype is still stored.
  v.SetParam1(data, 1, 0x33, false, Q8I, TagCategoryList2->GetPtc(dcn_TITnorm), 0);
  EXPECT_EQ(v.bv, (TByteVal{0xBB, 0xCC, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(v.Quality, 255);
  EXPECT_FALSE(v.prQualit);
  EXPECT_EQ(v.qtype, Q8I);

  // Without a category pdc becomes null and no bytes move, yet quality and time are still stored
  // because the flag is set.
  v.SetParam1(data, 0, 0x33, true, Q8R, nullptr, 5.0);  // no category: no bytes
  EXPECT_EQ(v.bv[0], 0xBB);
  EXPECT_EQ(v.pdc, nullptr);
  EXPECT_EQ(v.Quality, 0x33);
  EXPECT_TRUE(v.prQualit);
  EXPECT_EQ(v.dt, 5.0);

  // Four bytes from position 1 do not fit: nothing changes.
  v.SetParam1(data, 1, 0x01, true, Q1, TagCategoryList2->GetPtc(dcn_TII), 9.0);
  EXPECT_EQ(v.pdc, nullptr);
  EXPECT_EQ(v.Quality, 0x33);
  EXPECT_EQ(v.dt, 5.0);
}

TEST_F(TagListTest, ValueTextsAndEquivalence) {
  TValue v;
  // With no type both texts are empty.
  EXPECT_EQ(v.ToStringValue(), "");
  EXPECT_EQ(v.ToStringQuality(), "");

  struct Case {
    NameTypeIdent type;
    TByteVal bv;
    uint8_t quality;
    const char* value;
    const char* quality_text;
  };
  // Value texts follow the type's encoding: a single point shows the raw byte (0x81 gives 129), a
  // counter is sign and magnitude (0x80000001 gives -1), M_ME_NB is 0x3039 = 12345 and M_ME_NC is
  // the float 0x3FC00000 = 1.5; M_EP_TA has no value text. The quality text starts with two hex
  // digits; for M_ME_NA they are 81 though Quality is 0, matching the byte after the value in bv.
  const Case cases[] = {
      {M_SP_NA, {0x81}, 0x84, "129", "84 (GN=1, ,,,,IV=1, )"},
      {M_IT_NA, {0x01, 0, 0, 0x80, 0x25}, 0x25, "-1", "25 (SQ=5, CY=1, ,,)"},
      {M_ME_NA, {0x00, 0x80, 0x81}, 0, "-32768", "81 (OV=1, ,,,,IV=1, )"},
      {M_ME_NB, {0x39, 0x30, 0}, 0x06, "12345", "06 (,ZP=3, ,,,,,)"},
      {M_ME_NC, {0x00, 0x00, 0xC0, 0x3F, 0x00}, 0, "1.5", "00 (,,,,,,)"},
      {M_ST_NA, {0x05, 0}, 0x01, "5", "01"},
      {M_EP_TA, {0x05}, 0xAB, "???", "AB ()"},
  };
  for (const Case& c : cases) {
    v.ptid = T(c.type);
    v.bv = c.bv;
    v.Quality = c.quality;
    EXPECT_EQ(v.ToStringValue(), c.value) << v.ptid->Code;
    EXPECT_EQ(v.ToStringQuality(), c.quality_text) << v.ptid->Code;
  }
  v.ptid = T(M_BO_NA);  // Q1COM: " ?? нет обработки ??"
  v.Quality = 0x10;
  EXPECT_EQ(v.ToStringQuality(), "10 ?? \xED\xE5\xF2 \xEE\xE1\xF0\xE0\xE1\xEE\xF2\xEA\xE8 ??");

  // Equival compares a's objlen bytes of bv (3 for M_ME_NB, so the differing fourth byte is
  // ignored) together with dt.
  TValue a, b;
  a.ptid = T(M_ME_NB);  // objlen 3
  a.bv = {1, 2, 3, 4};
  b.bv = {1, 2, 3, 9};
  a.dt = b.dt = 2.0;
  EXPECT_TRUE(a.Equival(b));
  b.bv[2] = 0;
  EXPECT_FALSE(a.Equival(b));
  b.dt = 3.0;
  // With a null type no bytes are compared: once the times agree the values count as equal even
  // though bv[2] differs.
  a.ptid = nullptr;
  EXPECT_FALSE(a.Equival(b));
  a.dt = 3.0;
  EXPECT_TRUE(a.Equival(b));
}

// ---- ChangeTS ----

struct TsCase {
  // Each row gives the input type, buffer, position, bit index and quality argument, then the
  // expected stored bv[0], stored Quality and detailed category, and the iValue and quality
  // GetArmValue returns.
  NameTypeIdent type;
  Bytes data;
  int32_t pos, bit;
  uint8_t quality_arg;
  uint8_t stored_bv0;
  uint8_t stored_quality;
  TagCategName pdc;
  int32_t iValue;
  int32_t quality_out;
};

TEST_F(TagListTest, ChangeTSStoresBitQualityAndDetailedCategory) {
  // A single point keeps bit 0 as state and the upper bits as quality (0x81 gives 1 and 0x80); a
  // double point keeps two bits, reading state 2 as 1 and others as 0, while states 0 and 3 read
  // back with quality 0x40 and 0x80 in place of the stored one (0x23 stores 0x20, reads 0x80). Bit
  // strings count bits from pos, little end first: bit 11 is bit 3 of byte 1.
  const TsCase cases[] = {
      {M_SP_NA, {0x81}, 0, 0, 0, 1, 0x80, dcn_SingleTS1, 1, 0x80},
      {M_SP_TB, {0x7, 0x30}, 1, 0, 0, 0, 0x30, dcn_SingleTS1, 0, 0x30},
      {M_DP_NA, {0x02}, 0, 0, 0, 2, 0x00, dcn_DoubleTS, 1, 0x00},
      {M_DP_TA, {0x11}, 0, 0, 0, 1, 0x10, dcn_DoubleTS, 0, 0x10},
      {M_DP_TB, {0x00}, 0, 0, 0, 0, 0x00, dcn_DoubleTS, 0, 0x40},
      {M_DP_NA, {0x23}, 0, 0, 0, 3, 0x20, dcn_DoubleTS, 0, 0x80},
      // Bits of bit strings are single points with the caller's quality.
      {M_BO_NA, {0x00, 0x08, 0x00, 0x00, 0x00}, 0, 11, 0, 1, 0x00, dcn_SingleTS1, 1, 0x00},
      {M_BO_NA, {0xFF, 0xF7, 0xFF, 0xFF, 0x00}, 0, 11, 0, 0, 0x00, dcn_SingleTS1, 0, 0x00},
      {M_BO_NA, {0xEE, 0x00, 0x00, 0x00, 0x80, 0x00}, 1, 31, 0x04, 1, 0x04, dcn_SingleTS1, 1, 0x04},
      {M_PS_NA, {0x00, 0x80, 0x00, 0x00, 0x00}, 0, 15, 0, 1, 0x00, dcn_SingleTS1, 1, 0x00},
      // M_BO_TC carries no quality: its bits take the caller's, as the other bit strings.
      {M_BO_TC, {0x20}, 0, 5, 0, 1, 0x00, dcn_TS8a, 1, 0x00},
      {M_BO_TC, {0xDF}, 0, 5, 0, 0, 0x00, dcn_TS8a, 0, 0x00},
  };
  for (const TsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << T(c.type)->Code << " bit " << c.bit);
    TTagSignal tag;
    // ChangeTS always records one bit, so the float output is 0 in every row.
    tag.ChangeTS(T(c.type), c.data, c.pos, c.bit, c.quality_arg, 44000.25);
    EXPECT_EQ(tag.Value.ptid, T(c.type));
    EXPECT_EQ(tag.Value.bv[0], c.stored_bv0);
    EXPECT_EQ(tag.Value.Quality, c.stored_quality);
    ASSERT_NE(tag.Value.pdc, nullptr);
    EXPECT_EQ(tag.Value.pdc, TagCategoryList2->GetPtc(c.pdc));
    EXPECT_EQ(tag.Value.qtype, T(c.type)->qtype);
    const Arm a = Read(tag);
    EXPECT_EQ(a.iValue, c.iValue);
    EXPECT_EQ(a.Quality, c.quality_out);
    EXPECT_EQ(a.fValue, 0.0);
    EXPECT_EQ(a.dt, 44000.25);
  }
}

TEST_F(TagListTest, ChangeTSBitOfStringTakesTheElementQualityAndKeepsAMissingTime) {
  TTagSignal tag;
  const Bytes sp = {0x80};
  // The single point with quality 0x80 leaves the tag marked invalid before the bit-string update.
  tag.ChangeTS(T(M_SP_NA), sp, 0, 0, 0, 10.0);
  const Bytes bo = {0x01};
  tag.ChangeTS(T(M_BO_TC), bo, 0, 0, 0, 0);
  EXPECT_EQ(tag.Value.Quality, 0);  // good data make an invalid bit good again
  EXPECT_EQ(tag.Value.dt, 10.0);    // time 0 keeps the stored one
  EXPECT_EQ(Read(tag).iValue, 1);
}

// The derived double-point quality is computed on each read, so repeated reads agree and the
// stored quality and bytes stay as received.
TEST_F(TagListTest, DoublePointDerivedQualityIsGivenAtOnceAndReadingChangesNothing) {
  TTagSignal tag;
  const Bytes data = {0x03};
  tag.ChangeTS(T(M_DP_NA), data, 0, 0, 0, 1.0);
  const uint8_t stored = tag.Value.Quality;
  const TByteVal bv = tag.Value.bv;
  for (int call = 0; call < 2; ++call) {
    const Arm a = Read(tag);
    EXPECT_EQ(a.iValue, 0);
    EXPECT_EQ(a.Quality, 0x80) << "call " << call;
  }
  EXPECT_EQ(tag.Value.Quality, stored);
  EXPECT_EQ(tag.Value.bv, bv);

  // A good state afterwards gives the received quality again.
  const Bytes good = {0x02};
  // State 2 reads as 1 with the received quality 0, so no derived mark survives from the earlier
  // state 3.
  tag.ChangeTS(T(M_DP_NA), good, 0, 0, 0, 2.0);
  const Arm a = Read(tag);
  EXPECT_EQ(a.iValue, 1);
  EXPECT_EQ(a.Quality, 0);
}

TEST_F(TagListTest, ChangeTSNeverReadsPastTheBuffer) {
  struct Case {
    NameTypeIdent type;
    size_t size;
    int32_t pos, bit;
  };
  // Each row needs a byte past the buffer: an empty buffer, pos equal to or below the size, bit 16
  // of a two-byte buffer, bit 31 from pos 2 of five bytes, a negative bit.
  const Case cases[] = {
      {M_SP_NA, 0, 0, 0},  {M_SP_NA, 3, 3, 0}, {M_DP_NA, 3, -1, 0}, {M_BO_NA, 2, 0, 16},
      {M_BO_NA, 5, 2, 31}, {M_PS_NA, 1, 0, 8}, {M_BO_NA, 5, 0, -1}, {M_BO_TC, 2, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << T(c.type)->Code << " pos " << c.pos);
    // Heap buffer of the exact size so that the sanitizer sees any stray read.
    const Bytes data(c.size, 0xFF);
    TTagSignal tag;
    // Every refused call leaves the tag default: no type, no category, quality 255, time 0.
    tag.ChangeTS(T(c.type), data, c.pos, c.bit, 0, 3.0);
    EXPECT_EQ(tag.Value.ptid, nullptr);
    EXPECT_EQ(tag.Value.pdc, nullptr);
    EXPECT_EQ(tag.Value.Quality, 255);
    EXPECT_EQ(tag.Value.dt, 0);
  }
  TTagSignal tag;
  // A null type is refused the same way.
  tag.ChangeTS(nullptr, Bytes{1}, 0, 0, 0, 1.0);
  EXPECT_EQ(tag.Value.dt, 0);
}

// ---- ChangeVal and GetArmValue ----

struct ValCase {
  // Each row gives the type, buffer, expected detailed category, stored quality and the iValue and
  // fValue read back.
  NameTypeIdent type;
  Bytes data;
  TagCategName pdc;
  uint8_t quality;
  int32_t iValue;
  double fValue;
};

TEST_F(TagListTest, ChangeValDecodesEveryCategory) {
  // Worked scaled cases: 0x3039 = 12345 with quality 0x04 takes exponent 2, giving 123.45; 0x86
  // takes 3 with raw 0xCFC7 = -12345, giving -12.345. Counters give the same number as integer and
  // float; step position 0x41 is 65 - 128 = -63 in seven bits.
  const ValCase cases[] = {
      // Scaled: exponent from quality bits 1-2.
      {M_ME_NB, {0x39, 0x30, 0x04}, dcn_TITscale1, 0x04, 0, 123.45},
      {M_ME_TB, {0x39, 0x30, 0x00}, dcn_TITscale1, 0x00, 0, 12345},
      {M_ME_TE, {0x39, 0x30, 0x02}, dcn_TITscale1, 0x02, 0, 1234.5},
      {M_ME_NB, {0xC7, 0xCF, 0x86}, dcn_TITscale1, 0x86, 0, -12.345},
      // Normalised: raw signed 16 bits.
      {M_ME_NA, {0x00, 0x80, 0x10}, dcn_TITnorm, 0x10, 0, -32768},
      {M_ME_TD, {0xFF, 0x7F, 0x00}, dcn_TITnorm, 0x00, 0, 32767},
      {M_ME_ND, {0xFE, 0xFF}, dcn_TITnorm, 0x00, 0, -2},
      // Short float.
      {M_ME_NC, {0x00, 0x00, 0xC0, 0x3F, 0x01}, dcn_TITfloat, 0x01, 0, 1.5},
      {M_ME_TF, {0x00, 0x00, 0x20, 0xC1, 0x80}, dcn_TITfloat, 0x80, 0, -10.0},
      // Counters: sign and magnitude.
      {M_IT_NA, {0x01, 0x00, 0x00, 0x80, 0x00}, dcn_TII, 0x00, -1, -1},
      {M_IT_TA, {0xFF, 0xFF, 0xFF, 0x7F, 0x21}, dcn_TII, 0x21, 2147483647, 2147483647},
      {M_IT_TB, {0xFF, 0xFF, 0xFF, 0xFF, 0x00}, dcn_TII, 0x00, -2147483647, -2147483647},
      {M_IT_NA, {0x00, 0x00, 0x00, 0x80, 0x00}, dcn_TII, 0x00, 0, 0},
      // Step position: 7-bit two's complement, bit 7 ignored.
      {M_ST_NA, {0x41, 0x00}, dcn_Diskr7, 0x00, -63, -63},
      {M_ST_TA, {0xC1, 0x10}, dcn_Diskr7, 0x10, -63, -63},
      {M_ST_TB, {0x3F, 0x00}, dcn_Diskr7, 0x00, 63, 63},
      {M_ST_NA, {0x40, 0x00}, dcn_Diskr7, 0x00, -64, -64},
      // Bit strings through ChangeVal: first byte kept, no decoded value.
      {M_BO_TB, {0x05, 0x06, 0x07, 0x08, 0x10}, dcn_TS32, 0x10, 0, 0},
      {M_PS_NA, {0x05, 0x06, 0x07, 0x08, 0x20}, dcn_TS16IZM, 0x20, 0, 0},
      {M_BO_TC, {0x03}, dcn_TS8a, 0x00, 1, 0},
  };
  for (const ValCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << T(c.type)->Code);
    TTagSignal tag;
    // An empty string means the value was decoded and stored; any other result is a message and
    // stores nothing.
    EXPECT_EQ(tag.ChangeVal(T(c.type), c.data, 0, 44100.5), "");
    EXPECT_EQ(tag.Value.pdc, TagCategoryList2->GetPtc(c.pdc));
    EXPECT_EQ(tag.Value.Quality, c.quality);
    const Arm a = Read(tag);
    EXPECT_EQ(a.iValue, c.iValue);
    EXPECT_NEAR(a.fValue, c.fValue, 1e-9);
    EXPECT_EQ(a.Quality, c.quality);
    EXPECT_EQ(a.dt, 44100.5);
    // Only the category's bytes are kept.
    const int32_t n = tag.Value.pdc->valuelen;
    for (int32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(tag.Value.bv[i], i < n ? c.data[i] : 0) << i;
    }
  }
}

TEST_F(TagListTest, ChangeValReadsAtThePositionAndKeepsTimeWhenNoneGiven) {
  TTagSignal tag;
  const Bytes data = {0xEE, 0xEE, 0x39, 0x30, 0x04, 0xEE};
  // The value starts at position 2, skipping the filler bytes.
  EXPECT_EQ(tag.ChangeVal(T(M_ME_NB), data, 2, 7.0), "");
  // Time 0 keeps the 7.0 stored by the first call.
  EXPECT_EQ(tag.ChangeVal(T(M_ME_NB), data, 2, 0), "");
  const Arm a = Read(tag);
  EXPECT_NEAR(a.fValue, 123.45, 1e-9);
  EXPECT_EQ(a.dt, 7.0);
}

TEST_F(TagListTest, ChangeValWithoutUnpackingGivesTheTextAndStoresNothing) {
  for (NameTypeIdent type : {M_SP_NA, M_DP_TB, M_EP_TA, C_SC_NA}) {
    TTagSignal tag;
    const Bytes data = {0x81, 0x00, 0x00, 0x00, 0x00};
    // For a type ChangeVal does not decode, the result is kNoUnpack followed by the type's Text
    // and the tag stays untouched.
    EXPECT_EQ(tag.ChangeVal(T(type), data, 0, 9.0), kNoUnpack + T(type)->Text);
    EXPECT_EQ(tag.Value.ptid, nullptr);
    EXPECT_EQ(tag.Value.pdc, nullptr);
    EXPECT_EQ(tag.Value.Quality, 255);
    EXPECT_EQ(tag.Value.dt, 0);
    EXPECT_EQ(tag.Value.bv, TByteVal{});
  }
  TTagSignal tag;
  // A null type gives kNoUnpack alone.
  EXPECT_EQ(tag.ChangeVal(nullptr, Bytes{1, 2, 3}, 0, 9.0), kNoUnpack);
}

TEST_F(TagListTest, ChangeValOnAShortBufferStoresNothing) {
  struct Case {
    NameTypeIdent type;
    size_t size;
    int32_t pos;
  };
  // Each buffer ends before the value or its quality byte: a counter at position 3 needs eight
  // bytes, M_BO_TB from position 1 needs six, and a negative position is refused.
  const Case cases[] = {
      {M_ME_NC, 4, 0},  // quality byte at +4 missing
      {M_IT_NA, 7, 3}, {M_ME_NB, 3, 1},  {M_ST_NA, 1, 0}, {M_ME_ND, 1, 0},
      {M_BO_TC, 0, 0}, {M_ME_NA, 5, -1}, {M_BO_TB, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << T(c.type)->Code << " pos " << c.pos);
    const Bytes data(c.size, 0x7F);
    TTagSignal tag;
    // A non-empty result with nothing stored, checked down to the bytes.
    EXPECT_NE(tag.ChangeVal(T(c.type), data, c.pos, 9.0), "");
    EXPECT_EQ(tag.Value.pdc, nullptr);
    EXPECT_EQ(tag.Value.Quality, 255);
    EXPECT_EQ(tag.Value.dt, 0);
    EXPECT_EQ(tag.Value.bv, TByteVal{});
  }
}

TEST_F(TagListTest, GetArmValueWithoutDetailedCategoryLeavesTheTimeAlone) {
  TTagSignal tag;
  tag.Value.bv = {0x39, 0x30, 0, 0};
  tag.Value.dt = 123.0;
  Arm a;
  a.dt = 555.0;
  // With pdc null nothing is decoded: both numbers come back 0, quality is the stored 255 and the
  // time output keeps the caller's 555.0.
  tag.GetArmValue(a.iValue, a.Quality, a.fValue, a.dt);
  EXPECT_EQ(a.iValue, 0);
  EXPECT_EQ(a.fValue, 0.0);
  EXPECT_EQ(a.Quality, 255);
  EXPECT_EQ(a.dt, 555.0);
}

// ---- tags and the list ----

TEST_F(TagListTest, TagCopiesIdentityAndValueButStartsNew) {
  auto src = MakeTag(3, 4, 1001, "T1");
  src->prNew = false;
  const Bytes data = {0x81};
  src->ChangeTS(T(M_SP_NA), data, 0, 0, 0, 8.0);
  // The copy takes identity and Value through the TValue copy, so pdc is dropped, and prNew is set
  // again even though the source cleared it.
  TTagSignal copy(src.get());
  EXPECT_EQ(copy.Name, "T1");
  EXPECT_EQ(copy.Address, 1001);
  EXPECT_EQ(copy.FObjAddress, 1001);
  EXPECT_EQ(copy.FKPAddress, 3);
  EXPECT_EQ(copy.FAsduAddress, 4);
  EXPECT_EQ(copy.FIndArm, 5);
  EXPECT_EQ(copy.Value.ptc, TagCategoryList1->GetPtc(tcn_TS));
  EXPECT_TRUE(copy.prNew);
  EXPECT_EQ(copy.Value.ptid, T(M_SP_NA));
  EXPECT_EQ(copy.Value.Quality, 0x80);
  EXPECT_EQ(copy.Value.pdc, nullptr);
}

TEST_F(TagListTest, AddTagAcceptsTwoIdenticalTagsAndRefusesTheThird) {
  TTagSignalList list;
  auto t = MakeTag(1, 1, 100, "A");
  // Adding the same tag twice in a row passes because the duplicate check skips the entry added
  // last; the third attempt meets slot 0 and gets kRepeat.
  EXPECT_EQ(list.CheckAdd(t.get()), "");
  EXPECT_TRUE(list.AddTag(t.get()));
  EXPECT_TRUE(list.AddTag(t.get()));  // the last-added entry is not compared
  EXPECT_EQ(list.CheckAdd(t.get()), kRepeat);
  EXPECT_FALSE(list.AddTag(t.get()));
  EXPECT_EQ(list.Count(), 2);

  // All four must match.
  for (auto& other : {MakeTag(2, 1, 100, "A"), MakeTag(1, 2, 100, "A"), MakeTag(1, 1, 101, "A"),
                      MakeTag(1, 1, 100, "B")}) {
    // A repeat needs KP, ASDU, object address and name all equal; changing any one gives an
    // accepted tag.
    EXPECT_EQ(list.CheckAdd(other.get()), "");
  }

  auto unnamed = MakeTag(1, 1, 7, "");
  // An empty name is refused with kNoName before any duplicate check, and a null tag is refused
  // outright.
  EXPECT_EQ(list.CheckAdd(unnamed.get()), kNoName);
  EXPECT_FALSE(list.AddTag(unnamed.get()));
  EXPECT_FALSE(list.AddTag(nullptr));
  EXPECT_EQ(list.Count(), 2);

  // The list holds copies: the caller's tag stays its own.
  t->Name = "changed";
  EXPECT_EQ(list.GetTag(0)->Name, "A");
  EXPECT_NE(list.GetTag(0), t.get());
}

TEST_F(TagListTest, LastAddedIndexBelongsToEachList) {
  // Three adds to a leave its last-added index at 2; an add to b must not reset it, or slot 0 of a
  // would be skipped.
  TTagSignalList a, b;
  auto t0 = MakeTag(1, 1, 10, "X");
  auto t1 = MakeTag(1, 1, 11, "Y");
  auto t2 = MakeTag(1, 1, 12, "Z");
  ASSERT_TRUE(a.AddTag(t0.get()));
  ASSERT_TRUE(a.AddTag(t1.get()));
  ASSERT_TRUE(a.AddTag(t2.get()));
  auto other = MakeTag(9, 9, 99, "Q");
  ASSERT_TRUE(b.AddTag(other.get()));
  // Adding to b must not make a skip its entry 0.
  EXPECT_EQ(a.CheckAdd(t0.get()), kRepeat);
  EXPECT_FALSE(a.AddTag(t0.get()));
}

TEST_F(TagListTest, FindTagReturnsTheLowestMatchingIndex) {
  TTagSignalList list;
  auto a = MakeTag(1, 2, 300, "first");
  auto b = MakeTag(1, 2, 300, "second");
  auto c = MakeTag(1, 3, 300, "first");
  ASSERT_TRUE(list.AddTag(c.get()));
  ASSERT_TRUE(list.AddTag(a.get()));
  ASSERT_TRUE(list.AddTag(b.get()));

  PTagSignal ptg = nullptr;
  // The three-address lookup returns index 1, the lowest match, and sets ptg to that slot.
  EXPECT_EQ(list.FindTag(1, 2, 300, ptg), 1);
  EXPECT_EQ(ptg, list.GetTag(1));
  // The address-and-name overload skips slot 1, whose name differs, and the address-only overload
  // returns slot 0 whatever its other fields.
  EXPECT_EQ(list.FindTag(300, std::string("second"), ptg), 2);
  EXPECT_EQ(ptg, list.GetTag(2));
  EXPECT_EQ(list.FindTag(300, ptg), 0);
  EXPECT_EQ(ptg, list.GetTag(0));

  PTagSignal untouched = list.GetTag(2);
  ptg = untouched;
  // On a miss every overload returns -1 and leaves ptg as it was.
  EXPECT_EQ(list.FindTag(2, 2, 300, ptg), -1);
  EXPECT_EQ(list.FindTag(1, 2, 301, ptg), -1);
  EXPECT_EQ(list.FindTag(300, std::string("third"), ptg), -1);
  EXPECT_EQ(list.FindTag(301, ptg), -1);
  EXPECT_EQ(ptg, untouched);
}

// Brute-force three-address lookup: the lowest slot holding the addresses, -1 when none.
int32_t ScanFor(const TTagSignalList& list, int32_t kp, int32_t asdu, int32_t obj) {
  // Plain linear scan, so it serves as the reference for FindTag in every state the list reaches.
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TTagSignal* t = list.GetTag(i);
    if (t->FKPAddress == kp && t->FAsduAddress == asdu && t->FObjAddress == obj) return i;
  }
  return -1;
}

// Every address of a small space looked up through FindTag and by scanning.
void ExpectLookupsMatchScan(const TTagSignalList& list, const std::string& step) {
  // Covers 2 × 2 × 8 = 32 address triples after each change.
  for (int32_t kp = 1; kp <= 2; ++kp) {
    for (int32_t asdu = 1; asdu <= 2; ++asdu) {
      for (int32_t obj = 0; obj < 8; ++obj) {
        PTagSignal ptg = nullptr;
        const int32_t want = ScanFor(list, kp, asdu, obj);
        ASSERT_EQ(list.FindTag(kp, asdu, obj, ptg), want)
            << step << ": " << kp << "/" << asdu << "/" << obj;
        // A miss must also give a null ptg, since ptg starts null on each lookup.
        ASSERT_EQ(ptg, want < 0 ? nullptr : list.GetTag(want)) << step;
      }
    }
  }
}

TEST_F(TagListTest, FindTagFindsTheLowestSlotAfterEveryStructuralChange) {
  TTagSignalList list;
  auto add = [&](int32_t kp, int32_t asdu, int32_t obj, const std::string& name) {
    auto t = MakeTag(kp, asdu, obj, name);
    ASSERT_TRUE(list.AddTag(t.get()));
  };
  // Slots: 0 (1,1,5) "a", 1 (1,1,5) "b", 2 (1,2,5) "c", 3 (1,1,5) "d", 4 (2,1,6) "e".
  add(1, 1, 5, "a");
  add(1, 1, 5, "b");
  add(1, 2, 5, "c");
  add(1, 1, 5, "d");
  add(2, 1, 6, "e");
  auto renamed = MakeTag(2, 1, 6, "x");
  auto moved = MakeTag(1, 2, 7, "y");
  struct Step {
    const char* what;
    std::function<void()> change;
    int32_t found_115;  // FindTag(1, 1, 5)
    int32_t found_125;  // FindTag(1, 2, 5)
    int32_t found_216;  // FindTag(2, 1, 6)
    int32_t found_127;  // FindTag(1, 2, 7)
  };
  // Trace of the third step: after the delete the slots hold b, c, d, e; swapping 0 and 3 gives e,
  // c, d, b, so (1,1,5) is first found at 2 rather than 3 and (2,1,6) moves to 0.
  const Step steps[] = {
      {"as added", [] {}, 0, 2, 4, -1},
      {"delete the first of three", [&] { list.Delete(0); }, 0, 1, 3, -1},
      {"swap a duplicate to the end", [&] { list.Swap(0, 3); }, 2, 1, 0, -1},
      {"swap back", [&] { list.Swap(2, 1); }, 1, 2, 0, -1},
      {"swap two slots of the same addresses", [&] { list.Swap(1, 3); }, 1, 2, 0, -1},
      {"change keeping the addresses", [&] { list.Change(0, renamed.get()); }, 1, 2, 0, -1},
      {"change the lowest away", [&] { list.Change(1, moved.get()); }, 3, 2, 0, 1},
      {"change outside the list", [&] { list.Change(9, moved.get()); }, 3, 2, 0, 1},
      {"delete outside the list", [&] { list.Delete(9); }, 3, 2, 0, 1},
      {"delete the only (2,1,6)", [&] { list.Delete(0); }, 2, 1, -1, 0},
      {"clear", [&] { list.Clear(); }, -1, -1, -1, -1},
      {"add after clear", [&] { add(1, 1, 5, "z"); }, 0, -1, -1, -1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    // Each change is applied to the shared list before the four lookups, so the expected columns
    // describe the state after this and all earlier steps.
    st.change();
    PTagSignal p = nullptr;
    EXPECT_EQ(list.FindTag(1, 1, 5, p), st.found_115);
    EXPECT_EQ(list.FindTag(1, 2, 5, p), st.found_125);
    EXPECT_EQ(list.FindTag(2, 1, 6, p), st.found_216);
    EXPECT_EQ(list.FindTag(1, 2, 7, p), st.found_127);
    ExpectLookupsMatchScan(list, st.what);
  }
}

TEST_F(TagListTest, FindTagAgreesWithAScanOverRandomChanges) {
  // Fixed seed, so a failing operation number repeats on every run.
  std::mt19937 rng(20240607);
  auto pick = [&rng](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
  TTagSignalList list;
  for (int op = 0; op < 3000; ++op) {
    const int32_t n = list.Count();
    // Roughly 45% adds, 15% deletes, 20% swaps, 19% changes and 1% clears.
    const int32_t kind = pick(100);
    std::string what;
    if (kind < 45) {
      // Few names, so some adds are refused as repeats.
      auto t = MakeTag(1 + pick(2), 1 + pick(2), pick(8), "n" + std::to_string(pick(6)));
      list.AddTag(t.get());
      what = "add";
    } else if (kind < 60) {
      // The index runs from -1 to n, so out-of-range deletes are exercised as well.
      list.Delete(pick(n + 2) - 1);
      what = "delete";
    } else if (kind < 80) {
      list.Swap(pick(n + 1), pick(n + 1));
      what = "swap";
    } else if (kind < 99) {
      auto t = MakeTag(1 + pick(2), 1 + pick(2), pick(8), "c");
      list.Change(pick(n + 2) - 1, t.get());
      what = "change";
    } else {
      list.Clear();
      what = "clear";
    }
    ExpectLookupsMatchScan(list, "op " + std::to_string(op) + " " + what);
    // An ASSERT inside the helper returns only from the helper, so the loop stops here once one
    // has failed.
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST_F(TagListTest, SlotsKeepTheirAddressWhileTheListGrows) {
  TTagSignalList list;
  auto first = MakeTag(1, 1, 0, "t0");
  ASSERT_TRUE(list.AddTag(first.get()));
  // This pointer is kept across 1999 more adds; FindTag must still return it, so growing the list
  // does not move stored tags.
  PTagSignal held = list.GetTag(0);
  for (int i = 1; i < 2000; ++i) {
    auto t = MakeTag(1, 1, i, "t" + std::to_string(i));
    ASSERT_TRUE(list.AddTag(t.get()));
  }
  PTagSignal found = nullptr;
  EXPECT_EQ(list.FindTag(1, 1, 0, found), 0);
  EXPECT_EQ(found, held);
  EXPECT_EQ(list.FindTag(1, 1, 1999, found), 1999);
}

TEST_F(TagListTest, IndexedOperationsIgnoreIndicesOutsideTheList) {
  TTagSignalList list;
  EXPECT_EQ(list.GetTag(0), nullptr);
  EXPECT_FALSE(list.Delete(0));
  for (int i = 0; i < 4; ++i) {
    auto t = MakeTag(1, 1, 10 + i, "n" + std::to_string(i));
    ASSERT_TRUE(list.AddTag(t.get()));
  }
  EXPECT_EQ(list.Count(), 4);
  // Count and FCount must agree.
  EXPECT_EQ(list.FCount(), 4);
  EXPECT_EQ(list.GetTag(-1), nullptr);
  EXPECT_EQ(list.GetTag(4), nullptr);
  EXPECT_FALSE(list.Delete(-1));
  EXPECT_FALSE(list.Delete(4));

  auto repl = MakeTag(7, 8, 99, "r");
  // Indices 4 and -1 are outside the list and must be ignored; only the change at 1 takes effect.
  list.Change(4, repl.get());
  list.Change(-1, repl.get());
  list.Change(1, repl.get());
  EXPECT_EQ(list.GetTag(1)->Name, "r");
  EXPECT_EQ(list.GetTag(1)->FKPAddress, 7);
  EXPECT_EQ(list.GetTag(1)->FObjAddress, 99);

  // Deleting slot 0 shifts the rest down by one.
  EXPECT_TRUE(list.Delete(0));
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetTag(0)->Name, "r");
  EXPECT_EQ(list.GetTag(2)->Name, "n3");

  list.GetTag(0)->prNew = false;
  list.Swap(0, 2);
  EXPECT_EQ(list.GetTag(0)->Name, "n3");
  EXPECT_EQ(list.GetTag(2)->Name, "r");
  // Swapping stores fresh copies, so the tag that had prNew cleared has it set again.
  EXPECT_TRUE(list.GetTag(2)->prNew);  // fresh copies
  list.Swap(0, 3);                     // outside: nothing
  EXPECT_EQ(list.GetTag(0)->Name, "n3");

  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(TagListTest, GetChangedTagHandsOutEachNewTagOnce) {
  TTagSignalList list;
  for (int i = 0; i < 3; ++i) {
    auto t = MakeTag(1, 1, i, "c" + std::to_string(i));
    ASSERT_TRUE(list.AddTag(t.get()));
  }
  list.GetTag(1)->prNew = false;
  PTagSignal ptg = nullptr;
  // Slot 1 had its flag cleared, so the calls give slot 0, then slot 2, then false; a tag once
  // handed out is not handed out again.
  ASSERT_TRUE(list.GetChangedTag(ptg));
  EXPECT_EQ(ptg, list.GetTag(0));
  ASSERT_TRUE(list.GetChangedTag(ptg));
  EXPECT_EQ(ptg, list.GetTag(2));
  EXPECT_FALSE(list.GetChangedTag(ptg));
  // On false ptg keeps the last tag returned.
  EXPECT_EQ(ptg, list.GetTag(2));
}

// The decoder writes under the list's lock while the value push reads under it.
TEST_F(TagListTest, WriterAndReaderShareTheListUnderItsLock) {
  TTagSignalList list;
  auto t = MakeTag(1, 1, 500, "counter");
  ASSERT_TRUE(list.AddTag(t.get()));
  constexpr int kRounds = 5000;

  std::thread writer([&] {
    PTagSignal ptg = nullptr;
    for (int i = 1; i <= kRounds; ++i) {
      // The counter i goes into the first two bytes, low byte first; the final 5000 is 0x1388,
      // sent as 0x88 0x13.
      const Bytes data = {static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8), 0, 0, 0};
      std::lock_guard<std::mutex> lock(list.Lock());
      // Lookup and update run under one hold of the lock, so the reader never sees the value half
      // changed.
      if (list.FindTag(1, 1, 500, ptg) >= 0) ptg->ChangeVal(T(M_IT_NA), data, 0, 1.0 + i);
    }
  });
  int32_t last = 0;
  bool ordered = true;
  for (int i = 0; i < kRounds; ++i) {
    int32_t iv = 0, q = 0;
    double fv = 0;
    orv::TDateTime dt = 0;
    {
      std::lock_guard<std::mutex> lock(list.Lock());
      list.GetTag(0)->GetArmValue(iv, q, fv, dt);
    }
    // Under the lock each read must see a count that never falls, a float equal to it, and the
    // time the writer paired with it.
    if (iv < last || fv != iv || (iv > 0 && dt != 1.0 + iv)) ordered = false;
    last = iv;
  }
  writer.join();
  EXPECT_TRUE(ordered);
  int32_t iv = 0, q = 0;
  double fv = 0;
  orv::TDateTime dt = 0;
  // After join no other thread touches the list, so this read needs no lock.
  list.GetTag(0)->GetArmValue(iv, q, fv, dt);
  EXPECT_EQ(iv, kRounds);
}

}  // namespace
