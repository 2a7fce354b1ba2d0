/*
 * Checks the protocol type catalogue held by TTypeIdentList, the cause-of-transmission texts in
 * CotText, and the two frame readers DecodeTimeTag and ReadObjAddress. Each test gets a freshly
 * built catalogue from the fixture, so entries added by one test never reach another. The
 * catalogue is read by slot index, by numeric code and by NameTypeIdent. The tag tests pin the
 * valid field ranges and show that a refused tag leaves the caller's time untouched. The address
 * tests show that a failed read leaves the index where it was.
 */
#include "engine/u_TypeIdent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/date_time.h"

namespace {

using orv::EncodeDateTime;
using orv::TDateTime;

// Expected error text for a tag whose fields are each in range but form no calendar date; it is
// kept as raw bytes so the comparison is byte for byte.
const std::string kBadTag =
    " \xCF\xEB\xEE\xF5\xE0\xFF \xEC\xE5\xF2\xEA\xE0 \xE2\xF0\xE5\xEC\xE5\xED\xE8";

class TypeIdent : public ::testing::Test {
 protected:
  // Built anew for every test, so AddTypeIdent calls in one test leave the 59-row default for the
  // next.
  TTypeIdentList list_;
};

// code/objlen/timelen/name/dtype/qtype of every slot, as numbers.
TEST_F(TypeIdent, CatalogueRowsInOrder) {
  // The timelen column holds only 0, 3 or 7, the two tag lengths DecodeTimeTag reads below. There
  // are no rows for codes 22 to 29, and the Name column skips 52 to 58, which leaves exactly seven
  // names for the Add test to fill.
  const std::string expected =
      "0/1/0/0/1/0 1/1/0/1/1/1 2/1/3/2/1/1 3/1/0/3/2/2 4/1/3/4/2/2 5/2/0/5/6/3 "
      "6/2/3/6/6/3 7/5/0/7/4/4 8/5/3/8/4/4 9/3/0/9/13/6 10/3/3/10/13/6 11/3/0/11/14/8 "
      "12/3/3/12/14/8 13/5/0/13/15/7 14/5/3/14/15/3 15/5/0/15/9/5 16/5/3/16/9/5 17/3/3/17/16/0 "
      "18/4/3/18/16/3 19/4/3/19/16/3 20/5/0/20/5/4 21/2/0/21/13/0 30/1/7/22/1/1 31/1/7/23/2/2 "
      "32/2/7/24/6/3 33/5/7/25/4/4 34/3/7/26/13/6 35/3/7/27/14/8 36/5/7/28/15/7 37/5/7/29/9/5 "
      "38/3/7/30/16/0 39/4/7/31/16/3 40/4/7/32/16/3 45/1/0/33/17/0 46/1/0/34/18/0 47/1/0/35/19/0 "
      "48/3/0/36/13/9 49/3/0/37/14/9 50/5/0/38/15/9 51/4/0/39/4/0 70/1/0/40/7/0 100/1/0/41/7/0 "
      "101/1/0/42/7/0 102/0/0/43/0/0 103/7/0/44/12/0 104/2/0/45/8/0 105/1/0/46/7/0 106/2/0/47/8/0 "
      "110/3/0/48/8/3 111/3/0/49/8/3 112/5/0/50/15/3 113/1/0/51/7/0 136/1/7/59/3/0 139/1/0/60/7/0 "
      "144/3/7/61/14/3 145/5/7/62/15/3 150/2/7/63/14/0 151/1/7/64/7/0 152/4/7/65/15/0 ";
  // Slots are dense: indices 0 to 58 all hold entries, which the loop asserts before reading each
  // one.
  ASSERT_EQ(list_.Count(), 59);
  std::string got;
  for (int32_t i = 0; i < list_.Count(); ++i) {
    PTypeIdent t = list_.Slot(i);
    ASSERT_NE(t, nullptr);
    got += std::to_string(t->Code) + "/" + std::to_string(t->objlen) + "/" +
           std::to_string(t->timelen) + "/" + std::to_string(t->Name) + "/" +
           std::to_string(t->dtype) + "/" + std::to_string(t->qtype) + " ";
  }
  EXPECT_EQ(got, expected);
  // Slot is bounds-checked on both sides: one past the last slot and -1 both give null rather than
  // reading outside the table.
  EXPECT_EQ(list_.Slot(59), nullptr);
  EXPECT_EQ(list_.Slot(-1), nullptr);
}

TEST_F(TypeIdent, RowsThatDifferFromTheirKin) {
  // Each check picks a row whose value breaks the pattern of the rows around it. A table edit that
  // copies a neighbour's value then fails here under a readable name, not only in the numeric
  // string.
  EXPECT_EQ(list_.FindTypeIdent(M_ME_TC)->qtype, Q1);
  EXPECT_EQ(list_.FindTypeIdent(M_ME_NC)->qtype, Q8R);
  EXPECT_EQ(list_.FindTypeIdent(M_ME_TF)->qtype, Q8R);
  EXPECT_EQ(list_.FindTypeIdent(M_EP_TA)->qtype, Q0);
  EXPECT_EQ(list_.FindTypeIdent(M_EP_TD)->qtype, Q0);
  EXPECT_EQ(list_.FindTypeIdent(M_EP_TB)->qtype, Q1);
  EXPECT_EQ(list_.FindTypeIdent(P_ME_NA)->dtype, U2);
  EXPECT_EQ(list_.FindTypeIdent(P_ME_NB)->dtype, U2);
  EXPECT_EQ(list_.FindTypeIdent(C_BO_NA)->objlen, 4);
  EXPECT_EQ(list_.FindTypeIdent(M_BO_NA)->objlen, 5);
  EXPECT_EQ(list_.FindTypeIdent(M_EMPTY)->objlen, 1);
  // Slot 22 is the first row after the gap in codes: codes jump from 21 to 30, so slot index and
  // code stop matching here.
  EXPECT_EQ(list_.Slot(22)->Code, 30);
  EXPECT_EQ(list_.Slot(22)->Name, M_SP_TB);
}

TEST_F(TypeIdent, FindByCodeAndByName) {
  // The literal 0 picks the code overload; code 0 exists and carries the M_EMPTY name.
  PTypeIdent empty = list_.FindTypeIdent(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Name, M_EMPTY);
  // 22 and 120 fall in gaps of the code column, and 255 lies above the highest code. -1, 256 and
  // 257 must be refused rather than truncated to a byte: 257 would otherwise find code 1.
  for (int32_t code : {22, 120, 255, -1, 256, 1 + 256})
    EXPECT_EQ(list_.FindTypeIdent(code), nullptr) << code;
  // Names that have no catalogue row give null from the name overload.
  EXPECT_EQ(list_.FindTypeIdent(F_FR_NA), nullptr);
  EXPECT_EQ(list_.FindTypeIdent(F_DR_NA), nullptr);
  // Both overloads return the same stored entry, so comparing pointers proves they share storage.
  EXPECT_EQ(list_.FindTypeIdent(103), list_.FindTypeIdent(C_CS_NA));
  EXPECT_EQ(list_.FindTypeIdent(152)->Name, M_CB_TC);
  // A uint8_t promotes to int, so this goes through the code overload, not the name one; 136 is
  // the code of slot 59.
  const uint8_t code_byte = 136;  // a type octet from a frame
  EXPECT_EQ(list_.FindTypeIdent(code_byte)->Name, M_BO_TC);
}

TEST_F(TypeIdent, TextsAreWindows1251) {
  EXPECT_EQ(list_.FindTypeIdent(M_SP_NA)->Text,
            "(M_SP_NA) \xCE\xE4\xED\xEE\xFD\xEB\xE5\xEC\xE5\xED\xF2\xED\xE0\xFF "
            "\xE8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xFF \xD2\xD1");
  EXPECT_EQ(list_.FindTypeIdent(C_CD_NA)->Text,
            "(C_CD_NA) \xCA\xEE\xEC\xE0\xED\xE4\xE0 \xEF\xE5\xF0\xE4\xE0\xF7\xE8 "
            "\xE7\xE0\xE4\xE5\xF0\xE6\xEA\xE8");
  EXPECT_EQ(list_.FindTypeIdent(M_EMPTY)->Text,
            "(M_EMPTY) ERROR: \xE8\xE4\xE5\xED\xF2\xE8\xF4\xE8\xEA\xE0\xF2\xEE\xF0 "
            "\xF2\xE8\xEF\xE0=0 \xED\xE5 \xE8\xF1\xEF\xEE\xEB\xFC\xE7\xF3\xE5\xF2\xF1\xFF!");
  // Every slot is scanned, not only the three above, so one bad text anywhere in the table fails.
  for (int32_t i = 0; i < list_.Count(); ++i) {
    const std::string& text = list_.Slot(i)->Text;
    EXPECT_EQ(text.find('?'), std::string::npos) << i;  // nothing lost in conversion
    // rfind starting at position 0 can only match at the front, so this checks that each text
    // starts with the bracketed name.
    EXPECT_EQ(text.rfind("(", 0), 0u) << i;
  }
}

TEST_F(TypeIdent, CauseTexts) {
  // Fifty entries: indices 48 and 49 exist but are empty, as checked below.
  ASSERT_EQ(CotText.size(), 50u);
  EXPECT_EQ(CotText[0], "\xED\xE5 \xE8\xF1\xEF\xEE\xEB\xFC\xE7\xF3\xE5\xF2\xF1\xFF");
  EXPECT_EQ(CotText[20], "\xEE\xE1\xF9\xE8\xE9 \xEE\xEF\xF0\xEE\xF1");
  EXPECT_EQ(CotText[21], "\xEE\xEF\xF0\xEE\xF1 \xE3\xF0\xF3\xEF\xEF\xFB 1");
  EXPECT_EQ(CotText[36], "\xEE\xEF\xF0\xEE\xF1 \xE3\xF0\xF3\xEF\xEF\xFB 16");
  EXPECT_EQ(CotText[38],
            "\xE7\xE0\xEF\xF0\xEE\xF1 \xF1\xF7\xE5\xF2\xF7\xE8\xEA\xEE\xE2 "
            "\xE3\xF0\xF3\xEF\xEF\xFB 1");
  EXPECT_EQ(CotText[41],
            "\xE7\xE0\xEF\xF0\xEE\xF1 \xF1\xF7\xE5\xF2\xF7\xE8\xEA\xEE\xE2 "
            "\xE3\xF0\xF3\xEF\xEF\xFB 4");
  // Four cause codes share this one text; holding it in a variable keeps the bytes in one place.
  const std::string reserve = "\xF0\xE5\xE7\xE5\xF0\xE2";
  for (int i : {14, 19, 42, 43}) EXPECT_EQ(CotText[i], reserve) << i;
  EXPECT_EQ(CotText[47],
            "\xED\xE5\xE8\xE7\xE2\xE5\xF1\xF2\xED\xFB\xE9 \xE0\xE4\xF0\xE5\xF1 "
            "\xEE\xE1\xFA\xE5\xEA\xF2\xE0 \xE8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xE8");
  EXPECT_EQ(CotText[48], "");
  EXPECT_EQ(CotText[49], "");
  // Indices 0 to 47 all carry text, so only 48 and 49 are blank.
  for (int i = 0; i <= 47; ++i) EXPECT_FALSE(CotText[i].empty()) << i;
}

TEST_F(TypeIdent, AddRefusesDuplicatesAndAFullCatalogue) {
  // Every probe entry has the same lengths and types; only code and name vary, because those are
  // the two fields Add checks for clashes.
  auto entry = [](int32_t code, NameTypeIdent name) {
    return std::make_unique<TTypeIdent>(code, 1, 0, name, U1, Q0, "x");
  };
  EXPECT_FALSE(list_.AddTypeIdent(entry(1, F_FR_NA)));    // code taken
  EXPECT_FALSE(list_.AddTypeIdent(entry(120, M_SP_NA)));  // name taken
  EXPECT_FALSE(list_.AddTypeIdent(nullptr));
  EXPECT_EQ(list_.Count(), 59);

  const NameTypeIdent file_names[] = {F_FR_NA, F_SR_NA, F_SC_NA, F_LS_NA,
                                      F_AF_NA, F_SG_NA, F_DR_NA};
  // Codes 120 to 126 are free (120 was shown missing above), and each name fills one free name,
  // taking the count from 59 to 66.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(list_.AddTypeIdent(entry(120 + i, file_names[i]))) << i;
  EXPECT_EQ(list_.Count(), 66);
  EXPECT_EQ(list_.FindTypeIdent(120)->Name, F_FR_NA);
  EXPECT_EQ(list_.FindTypeIdent(F_DR_NA)->Code, 126);

  // All 66 slots used: even a fresh code is refused (every name is taken too).
  EXPECT_FALSE(list_.AddTypeIdent(entry(200, static_cast<NameTypeIdent>(66))));
  // The refusal stored nothing: the count is unchanged and code 200 is still unknown.
  EXPECT_EQ(list_.Count(), 66);
  EXPECT_EQ(list_.FindTypeIdent(200), nullptr);
}

TEST_F(TypeIdent, EntriesStayPutAndCatalogueCanBeGlobal) {
  // The pointer is taken before the add. Entries are handed over as unique_ptr, and growing the
  // catalogue must not move existing ones.
  PTypeIdent before = list_.FindTypeIdent(M_ME_NC);
  list_.AddTypeIdent(std::make_unique<TTypeIdent>(120, 1, 0, F_FR_NA, U1, Q0, "x"));
  EXPECT_EQ(list_.FindTypeIdent(M_ME_NC), before);

  // TypeIdentList is a global owning pointer; it gets a default catalogue here and is reset at the
  // end so later tests find it null.
  TypeIdentList = std::make_unique<TTypeIdentList>();
  EXPECT_EQ(TypeIdentList->FindTypeIdent(13)->Name, M_ME_NC);
  TypeIdentList.reset();
}

// ---- time tags ----

struct TagCase {
  const char* what;
  std::vector<uint8_t> bytes;
};

TEST_F(TypeIdent, SevenByteTagDecodes) {
  // Both tags encode 12:05:10.000 on 15 June 2020. The little-endian first two bytes 0x2710 =
  // 10000 ms give 10 s and 0 ms; then come 5 min, 12 h, day 15, month 6 and year byte 20, meaning
  // 2020.
  const TDateTime want = EncodeDateTime(2020, 6, 15, 12, 5, 10, 0);
  const std::vector<std::vector<uint8_t>> tags = {
      {0x10, 0x27, 0x05, 0x0C, 0x0F, 0x06, 0x14},
      {0x10, 0x27, 0x85, 0x8C, 0xEF, 0xF6, 0x94},  // invalid, summer, weekday, reserved bits
  };
  // The second tag must decode the same: 0x85 still yields minute 5, 0xEF day 15, 0xF6 month 6 and
  // 0x94 year 20, so the flag bits above each field are ignored.
  for (const auto& tag : tags) {
    // err starts non-empty to show that a good decode clears it.
    std::string err = "old";
    TDateTime dt = 0;
    DecodeTimeTag(err, tag, 0, 7, dt);
    EXPECT_EQ(err, "");
    EXPECT_EQ(dt, want);
  }
  // At an offset inside a longer buffer.
  const std::vector<uint8_t> buf = {0xAA, 0xBB, 0x5F, 0xEA, 0x3B, 0x17, 0x1F, 0x0C, 0x63};
  std::string err;
  TDateTime dt = 0;
  DecodeTimeTag(err, buf, 2, 7, dt);
  EXPECT_EQ(dt, EncodeDateTime(2099, 12, 31, 23, 59, 59, 999));
}

TEST_F(TypeIdent, OutOfRangeTagLeavesTheTimeWithoutText) {
  // Each case puts one field one step outside its range and keeps the others as in the valid 2020
  // tag. Year bytes 0x00 and 0x64 = 100 bracket the accepted 2001 to 2099, and 0xEA60 = 60000 ms
  // is one past the last millisecond of a minute.
  const TagCase cases[] = {
      {"year 2000", {0x10, 0x27, 0x05, 0x0C, 0x0F, 0x06, 0x00}},
      {"year 2100", {0x10, 0x27, 0x05, 0x0C, 0x0F, 0x06, 0x64}},
      {"month 0", {0x10, 0x27, 0x05, 0x0C, 0x0F, 0x00, 0x14}},
      {"month 13", {0x10, 0x27, 0x05, 0x0C, 0x0F, 0x0D, 0x14}},
      {"day 0", {0x10, 0x27, 0x05, 0x0C, 0x00, 0x06, 0x14}},
      {"hour 24", {0x10, 0x27, 0x05, 0x18, 0x0F, 0x06, 0x14}},
      {"minute 60", {0x10, 0x27, 0x3C, 0x0C, 0x0F, 0x06, 0x14}},
      {"ms word 60000", {0x60, 0xEA, 0x05, 0x0C, 0x0F, 0x06, 0x14}},
  };
  for (const TagCase& c : cases) {
    std::string err = "old";
    TDateTime dt = 42.5;
    DecodeTimeTag(err, c.bytes, 0, 7, dt);
    // A range refusal clears err and gives no text, unlike a date that does not exist; dt keeps
    // its sentinel 42.5.
    EXPECT_EQ(err, "") << c.what;
    EXPECT_EQ(dt, 42.5) << c.what;
  }
}

TEST_F(TypeIdent, NoCalendarDateGivesTheBadTagText) {
  // Every field is within range, but the day does not exist in that month; 0x15 = 21 gives 2021,
  // which is not a leap year.
  const TagCase cases[] = {
      {"31 April 2021", {0x10, 0x27, 0x05, 0x0C, 0x1F, 0x04, 0x15}},
      {"29 February 2021", {0x10, 0x27, 0x05, 0x0C, 0x1D, 0x02, 0x15}},
  };
  for (const TagCase& c : cases) {
    std::string err;
    TDateTime dt = 42.5;
    DecodeTimeTag(err, c.bytes, 0, 7, dt);
    // Here the bad-tag text is reported, while dt still keeps its old value.
    EXPECT_EQ(err, kBadTag) << c.what;
    EXPECT_EQ(dt, 42.5) << c.what;
  }
  std::string err;
  TDateTime dt = 0;
  // Day 29 of February with year byte 0x18 = 24: 2024 is a leap year, so the day that failed for
  // 2021 decodes here.
  DecodeTimeTag(err, std::vector<uint8_t>{0, 0, 0, 0, 0x1D, 0x02, 0x18}, 0, 7, dt);  // 2024 leap
  EXPECT_EQ(err, "");
  EXPECT_EQ(dt, EncodeDateTime(2024, 2, 29, 0, 0, 0, 0));
}

TEST_F(TypeIdent, ThreeByteTagGivesTheReceptionTime) {
  // A three-byte tag resolves against this manual clock, which ScopedClock installs for the test's
  // scope.
  orv::ManualClock clock(EncodeDateTime(2024, 3, 5, 10, 20, 30, 456));
  orv::ScopedClock scoped(clock);
  // All-zero and all-ones tags give the same result, so the bytes of a three-byte tag do not
  // affect the decoded time.
  for (const std::vector<uint8_t>& tag :
       {std::vector<uint8_t>{0, 0, 0}, std::vector<uint8_t>{0xFF, 0xFF, 0xFF}}) {
    std::string err = "old";
    TDateTime dt = 0;
    DecodeTimeTag(err, tag, 0, 3, dt);
    EXPECT_EQ(err, "");
    EXPECT_EQ(dt, EncodeDateTime(2024, 3, 5, 10, 20, 30, 456));
  }
  // A clock outside 2001..2099 is refused like a bad tag field.
  clock.set(EncodeDateTime(2100, 1, 1, 0, 0, 0, 0));
  TDateTime dt = 1.0;
  std::string err;
  DecodeTimeTag(err, std::vector<uint8_t>{0, 0, 0}, 0, 3, dt);
  // The year 2100 clock is refused and dt keeps 1.0.
  EXPECT_EQ(dt, 1.0);
  // A NaN clock time, which compares false with any bound, is refused the same way.
  clock.set(std::nan(""));
  DecodeTimeTag(err, std::vector<uint8_t>{0, 0, 0}, 0, 3, dt);
  EXPECT_EQ(dt, 1.0);
}

TEST_F(TypeIdent, TagThatDoesNotFitIsNotRead) {
  orv::ManualClock clock(EncodeDateTime(2024, 3, 5, 10, 20, 30, 456));
  orv::ScopedClock scoped(clock);
  const std::vector<uint8_t> tag = {0x10, 0x27, 0x05, 0x0C, 0x0F, 0x06, 0x14};
  struct Case {
    size_t size;
    int32_t index, len;
  };
  // The cases are: a buffer one byte short; a tag starting too late; a negative index; an index
  // whose sum with len would overflow int32; lengths 3 and 7 that run past the end; a length of 8,
  // longer than the buffer; a negative length; and an empty buffer.
  const Case cases[] = {{6, 0, 7}, {7, 1, 7}, {7, -1, 7}, {7, INT32_MAX, 7}, {2, 0, 3},
                        {7, 5, 3}, {7, 0, 8}, {7, 0, -1}, {0, 0, 7}};
  for (const Case& c : cases) {
    // Each case gets an exactly sized heap copy so ASan sees any read past the end.
    std::vector<uint8_t> data(tag.begin(), tag.begin() + static_cast<long>(c.size));
    data.shrink_to_fit();
    std::string err = "old";
    TDateTime dt = 42.5;
    DecodeTimeTag(err, data, c.index, c.len, dt);
    EXPECT_EQ(dt, 42.5) << c.size << " " << c.index << " " << c.len;
    // Each of these refusals also clears err, so a tag that does not fit is never reported as a
    // bad date.
    EXPECT_EQ(err, "");
  }
}

// ---- object addresses ----

TEST_F(TypeIdent, ReadObjAddressBySize) {
  const std::vector<uint8_t> data = {0x01, 0x02, 0x03, 0xFF};
  struct Case {
    uint32_t size;
    int32_t start, want, next;
  };
  // Addresses are little-endian. Size 3 from index 0 reads 01 02 03 as 0x030201 = 197121, and from
  // index 1 reads 02 03 FF as 0xFF0302. Sizes 0, 4 and 0xFFFFFFFF are refused with result 0. The
  // index advances by the size only on success.
  const Case cases[] = {
      {1, 0, 1, 1},          {2, 0, 0x0201, 2},
      {3, 0, 197121, 3},     {3, 1, 0xFF0302, 4},
      {0, 0, 0, 0},          {4, 0, 0, 0},
      {0xFFFFFFFF, 0, 0, 0}, {3, 2, 0, 2},  // needs bytes 2..4: does not fit
      {2, 3, 0, 3},          {1, 4, 0, 4},
      {1, -1, 0, -1},        {2, INT32_MAX, 0, INT32_MAX},
  };
  for (const Case& c : cases) {
    TIecDevice dev;
    // Only the device's address size is set; everything else keeps TIecDevice's defaults.
    dev.sz_InfObjAddress = c.size;
    int32_t index = c.start;
    EXPECT_EQ(ReadObjAddress(data, &dev, index), c.want) << c.size << "@" << c.start;
    EXPECT_EQ(index, c.next) << c.size << "@" << c.start;
  }
  int32_t index = 0;
  // A null device is refused the same way: result 0 and the index untouched.
  EXPECT_EQ(ReadObjAddress(data, nullptr, index), 0);
  EXPECT_EQ(index, 0);
}

}  // namespace
