/*
 * Checks the fixed list of workstation error messages. A fresh TErrLstArm holds nine entries,
 * coded 1000 to 1008, whose texts match the pinned Windows-1251 bytes. GetMess prefixes a known
 * code with "code: " and falls back to the bare text of 1008 for any other code. Extra text is
 * appended after a carriage return. Add on a full list changes nothing, and the global ErrLstArm
 * starts empty, so whoever uses it must create and reset it.
 */
#include "engine/m_ErrArm.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Expected bytes are Windows-1251, pinned here independently of the converter.
const std::pair<int32_t, std::string> kTable[] = {
    {1000, "\xCF\xF3\xF1\xF2\xEE\xE5 \xF1\xEE\xEE\xE1\xF9\xE5\xED\xE8\xE5"},
    {1001, "\xCC\xE0\xEB\xE0 \xEA\xEE\xED\xF1\xF2\xE0\xED\xF2\xE0 MAX_KPLIST"},
    {1002, "\xCF\xF3\xF1\xF2 \xF1\xEF\xE8\xF1\xEE\xEA \xCA\xCF"},
    {1003, "\xCF\xF0\xE5\xE2\xF8\xE5\xED\xE0 \xEA\xEE\xED\xF1\xF2\xE0\xED\xF2\xE0 MAXTITARM"},
    {1004, "\xCE\xF8\xE8\xE1\xEA\xE0 \xEE\xF2\xEA\xF0\xFB\xF2\xE8\xFF \xF4\xE0\xE9\xEB\xE0"},
    {1005,
     "\xCF\xEE \xCA\xCF \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED\xEE \xF1\xE8\xE3\xED\xE0\xEB\xEE\xE2 "
     "\xE2 \xF4\xE0\xE9\xEB\xE5 ElemCode.000 \xE8\xEB\xE8 \xEF\xEB\xEE\xF5\xE8\xE5 #\xCF\xD1 "
     "\xE8\xEB\xE8 #\xCA\xCF"},
    {1006,
     "\xCF\xEE\xE2\xF2\xEE\xF0 #\xCA\xCF \xE2 \xF2\xE5\xEA\xF1\xF2\xEE\xE2\xEE\xEC "
     "\xF4\xE0\xE9\xEB\xE5 \xF2\xE8\xEF\xE0 KpList.dat"},
    {1007,
     "\xCF\xEE\xE2\xF2\xEE\xF0 \xE8\xEC\xE5\xED\xE8 \xCA\xCF \xE2 "
     "\xF2\xE5\xEA\xF1\xF2\xEE\xE2\xEE\xEC \xF4\xE0\xE9\xEB\xE5 \xF2\xE8\xEF\xE0 KpList.dat"},
    {1008,
     "\xCD\xE5\xE8\xE7\xE2\xE5\xF1\xF2\xED\xFB\xE9 \xEA\xEE\xE4 "
     "\xF1\xEE\xEE\xE1\xF9\xE5\xED\xE8\xFF"},
};

// Each row is compared with its number and ": " in front, so both a changed text and a changed
// prefix format show up. The enum checks tie three named codes to their numbers.
TEST(ErrArm, TableHoldsTheNineTextsByteForByte) {
  const TErrLstArm list;
  EXPECT_EQ(list.Count(), 9);
  for (const auto& [code, text] : kTable) {
    EXPECT_EQ(list.GetMess(static_cast<TErrCode>(code)), std::to_string(code) + ": " + text)
        << code;
  }
  EXPECT_EQ(err_Empty, 1000);
  EXPECT_EQ(err_RepNumKp_KpList, 1006);
  EXPECT_EQ(err_Error, 1008);
}

// Codes below the range, above it or negative all give entry 1008's text with no prefix. The
// err_ErrOpenFile check shows that a known code keeps its prefix.
TEST(ErrArm, UnknownCodeGivesTheLastTextWithoutCode) {
  const TErrLstArm list;
  const std::string unknown = kTable[8].second;
  EXPECT_EQ(list.GetMess(static_cast<TErrCode>(999)), unknown);
  EXPECT_EQ(list.GetMess(static_cast<TErrCode>(-1)), unknown);
  EXPECT_EQ(list.GetMess(err_ErrOpenFile),
            "1004: \xCE\xF8\xE8\xE1\xEA\xE0 \xEE\xF2\xEA\xF0\xFB\xF2\xE8\xFF \xF4\xE0\xE9\xEB\xE0");
}

// The extra text follows a single '\r'. This holds both after a prefixed known message and after
// the unprefixed fallback for code 5.
TEST(ErrArm, GetMessWithTextAddsCarriageReturn) {
  const TErrLstArm list;
  EXPECT_EQ(list.GetMess(err_RepNumKp_KpList, "KP 12"), "1006: " + kTable[6].second + "\rKP 12");
  EXPECT_EQ(list.GetMess(static_cast<TErrCode>(5), "x"), kTable[8].second + "\rx");
}

// Add on a list that already holds nine entries neither raises Count nor makes code 2000 known.
TEST(ErrArm, FullTableIgnoresFurtherRows) {
  TErrLstArm list;
  list.Add(static_cast<TErrCode>(2000), "extra");
  EXPECT_EQ(list.Count(), 9);
  EXPECT_EQ(list.GetMess(static_cast<TErrCode>(2000)), kTable[8].second);
}

// Relies on no earlier test leaving ErrLstArm set. It resets the pointer at the end, so later
// tests see it empty again.
TEST(ErrArm, GlobalTableIsCreatedByStartUp) {
  EXPECT_EQ(ErrLstArm, nullptr);
  ErrLstArm = std::make_unique<TErrLstArm>();
  EXPECT_EQ(ErrLstArm->GetMess(err_OverMaxKpList), "1001: " + kTable[1].second);
  ErrLstArm.reset();
}

}  // namespace
