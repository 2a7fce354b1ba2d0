// Texts of the main window's grids: the layout per station and the standby view's qualities.

#include "configurator/value_grids.h"

#include <gtest/gtest.h>

#include "platform/cp1251.h"
#include "platform/date_time.h"
#include "program_folder.h"

namespace {

using dravelin::Grid;

// Station 1 has two indications and no measured values; station 2 has one measured value and no
// indications.
class ValueGrids : public dravelin::test::ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    T_KP& a = Station_Table[1];
    a.Kol_TS = 2;
    a.TS_arr.assign(3, T_TS{});
    a.TS_arr[1].NameTS = orv::W("Выкл");
    a.TS_arr[1].AdrASDU = 5;
    a.TS_arr[1].AdrIOA = 17;
    a.TS_arr[2].NameTS = "B";
    a.Kol_TI = 0;
    Station_Table[2].Kol_TI = 1;
    Station_Table[2].TI_arr.assign(2, T_TI{});
    Station_Table[2].TI_arr[1].NameTI = "U";
    Station_Count = 2;
  }
};

TEST_F(ValueGrids, LayoutPerStation) {
  Grid ts, ti;
  dravelin::layout_value_grids(1, ts, ti);
  // The layout gives 1 header + 1 link row + 2 signals + 1 empty row = 5 rows.
  ASSERT_EQ(ts.size(), 5u) << "header, link row, 2 signals, one empty row";
  EXPECT_EQ(ts[0][5], "Время");
  EXPECT_EQ(ts[1][1], "Связь с устройством");
  EXPECT_EQ(ts[2][1], "Выкл");
  // The address cell joins AdrASDU 5 and AdrIOA 17 with a comma.
  EXPECT_EQ(ts[2][2], "5,17");
  EXPECT_EQ(ts[4][1], "");
  ASSERT_EQ(ti.size(), 2u) << "no measured values: header and one empty row";
  EXPECT_EQ(ti[0][3], "Значение (физ.)");

  dravelin::layout_value_grids(2, ts, ti);
  EXPECT_EQ(ts.size(), 3u);
  ASSERT_EQ(ti.size(), 3u);
  EXPECT_EQ(ti[1][1], "U");

  // No such station (an empty list): headers only.
  for (int k : {0, 3, -1}) {
    dravelin::layout_value_grids(k, ts, ti);
    EXPECT_EQ(ts.size(), 1u) << k;
    EXPECT_EQ(ti.size(), 1u) << k;
  }
}

TEST_F(ValueGrids, StandbyViewQualityNamesAndTimes) {
  // Nom_OPC_TS 2 ties the first indication to tag row 2, so tag rows 2 and 3 feed grid rows 2 and
  // 3.
  Station_Table[1].Nom_OPC_TS = 2;
  const struct {
    int32_t quality;
    const char* shown;
  } cases[] = {{0, "QUALITY_BAD"},       {192, "QUALITY_GOOD"},   {20, "_LAST_KNOWN"},
               {216, "_LOCAL_OVERRIDE"}, {28, "_OUT_OF_SERVICE"}, {7, "before"}};
  const double t = orv::EncodeDateTime(2025, 3, 5, 14, 7, 31, 250);
  for (const auto& c : cases) {
    Grid ts, ti;
    dravelin::layout_value_grids(1, ts, ti);
    // Seeding the quality cell shows whether the refresh wrote it at all.
    ts[2][4] = "before";
    for (int row : {2, 3}) {
      Tag_Table[row].Quality = c.quality;
      Tag_Table[row].Stamp_DateTime = t;
      TagValue[row] = 1;
    }
    // Only row 2 was sent by the main since it took over.
    dravelin::refresh_standby_grids(1, ts, ti, [](int32_t row) { return row == 2; });
    EXPECT_EQ(ts[2][4], c.shown) << c.quality;
    EXPECT_EQ(ts[2][3], "1");
    EXPECT_EQ(ts[2][5], "05.03.2025 14:07:31.250");
    // Row 3 holds a value the main never sent: its cells stay empty.
    EXPECT_EQ(ts[3][3], "");
    EXPECT_EQ(ts[3][4], "");
    EXPECT_EQ(ts[3][5], "");
  }
}

}  // namespace
