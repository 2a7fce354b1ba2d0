// Station editing on the tables: the dialog record both ways, add / change / copy / delete
// with their limits, every change saved through the shared writer and read back.

#include "configurator/station/station_editing.h"

#include <gtest/gtest.h>

#include <string>

#include "configurator/station/signal_grid.h"
#include "program_folder.h"
#include "service/Iec101_Cfg.h"

namespace {

using dravelin::StationForm;
using dravelin::test::read_bytes;

// Builds a filled dialog record for the station after the current last one. The TCP port is 2404 +
// link, and grids get one extra row for the header. Only station 1's first indication carries a
// command: address 500, type tu_type_texts()[3].
StationForm Form(const std::string& name, int link, int ts, int ti) {
  StationForm f;
  // Preparing for index Station_Count + 1 gives the defaults of a new station, which the fields
  // below then overwrite.
  dravelin::prepare_form(f, Station_Count + 1);
  f.name = name;
  f.comport = "127.0.0.1";
  f.use_tcp = true;
  f.tcp_port = 2404 + link;
  f.link_address = link;
  dravelin::resize_grid(f.ts, ts + 1, dravelin::kTsColumns);
  dravelin::resize_grid(f.ti, ti + 1, dravelin::kTiColumns);
  for (int i = 1; i <= ts; ++i) {
    const bool tu = i == 1 && link == 1;
    f.ts[i] = {"",
               "ТС" + std::to_string(i),
               std::to_string(link),
               std::to_string(i),
               "note",
               tu ? "1" : "0",
               tu ? "500" : "0",
               tu ? dravelin::tu_type_texts()[3] : ""};
  }
  for (int i = 1; i <= ti; ++i)
    f.ti[i] = {"",
               "ТИ" + std::to_string(i),
               std::to_string(link),
               std::to_string(200 + i),
               "",
               "0",
               "4095",
               "-1.5",
               "2.25"};
  return f;
}

class StationEditing : public dravelin::test::ProgramFolder {
 protected:
  // The saved pair read by the service's reader, then written again: the same bytes.
  void ExpectFilesReadBack() {
    const std::string cfg = read_bytes(file("iec101.cfg"));
    const std::string kp = read_bytes(file("iec101kp.cfg"));
    ASSERT_FALSE(cfg.empty());
    const int32_t count = Station_Count;
    Reset_Global_Tables();
    // The writer places its temporary file by Program_Path (see the failed-save test), so it must
    // point into the folder again after the reset.
    Program_Path = file("Dravelin");
    Read_Iec101_Cfg(file("iec101.cfg"), "");
    EXPECT_EQ(Station_Count, count);
    Write_Iec101_Cfg(file("iec101.cfg"), "");
    EXPECT_EQ(read_bytes(file("iec101.cfg")), cfg);
    EXPECT_EQ(read_bytes(file("iec101kp.cfg")), kp);
  }
};

TEST_F(StationEditing, AddChangeCopyDeleteSavedAndReadBack) {
  ASSERT_EQ(dravelin::add_station(Form("КП1", 1, 2, 1)), "");
  ASSERT_EQ(dravelin::add_station(Form("КП2", 2, 1, 0)), "");
  ASSERT_EQ(dravelin::add_station(Form("КП3", 3, 0, 2)), "");
  ASSERT_EQ(Station_Count, 3);
  const T_KP& k1 = Station_Table[1];
  EXPECT_EQ(k1.NameKP,
            "\xCA\xCF"
            "1");
  EXPECT_EQ(k1.Kol_TS, 2);
  EXPECT_EQ(k1.TS_arr[1].Type_TU, 3);
  EXPECT_EQ(k1.TS_arr[1].AdrIOA_TU, 500);
  EXPECT_EQ(k1.TS_arr[2].Type_TU, 0);
  EXPECT_EQ(k1.TI_arr[1].Max_Eng_Diap, 2.25);
  // Two signals give an array of 23 entries: the array carries 21 beyond the two in use.
  EXPECT_EQ(k1.TS_arr.size(), 2u + 21u);
  EXPECT_EQ(k1.RTU_TCP, 1);
  // use_tcp becomes RTU_TCP 1, and link 1 gives port 2404 + 1 = 2405.
  EXPECT_EQ(k1.PortTCP, 2405);
  ExpectFilesReadBack();

  // Change: the dialog shows the row, edits go back into it.
  StationForm f;
  dravelin::prepare_form(f, 2);
  EXPECT_EQ(f.name, "КП2");
  EXPECT_EQ(f.ts.size(), 2u);
  EXPECT_EQ(f.ts[1][7], "") << "a station without command addresses shows no command type";
  f.name = "КП2б";
  // With its name cleared, row 1 is dropped, and the form's only indication goes with it, so
  // Kol_TS becomes 0.
  f.ts[1][1] = "";  // a nameless row is skipped
  ASSERT_EQ(dravelin::change_station(2, f), "");
  EXPECT_EQ(Station_Table[2].Kol_TS, 0);
  ExpectFilesReadBack();

  // Copy: a name with "_copy_" and independent signal arrays.
  ASSERT_EQ(dravelin::copy_station(1, [] { return 198; }), "");
  ASSERT_EQ(Station_Count, 4);
  EXPECT_EQ(Station_Table[4].NameKP,
            "\xCA\xCF"
            "1_copy_198");
  EXPECT_EQ(Station_Table[4].Kol_TS, 2);
  // Writing into the copy leaves the original unchanged. The name is then put back so the
  // read-back compares unchanged files.
  Station_Table[4].TS_arr[1].NameTS = "X";
  EXPECT_EQ(Station_Table[1].TS_arr[1].NameTS,
            "\xD2\xD1"
            "1");
  Station_Table[4].TS_arr[1].NameTS = Station_Table[1].TS_arr[1].NameTS;
  ExpectFilesReadBack();

  // Delete the second of the first three: the last row takes its place.
  ASSERT_EQ(dravelin::delete_station(2), "");
  ASSERT_EQ(Station_Count, 3);
  EXPECT_EQ(Station_Table[2].NameKP,
            "\xCA\xCF"
            "1_copy_198");
  EXPECT_EQ(Station_Table[3].NameKP,
            "\xCA\xCF"
            "3");
  ExpectFilesReadBack();
  // Deleting the last only shortens the table.
  ASSERT_EQ(dravelin::delete_station(3), "");
  EXPECT_EQ(Station_Count, 2);
  EXPECT_EQ(Station_Table[2].NameKP,
            "\xCA\xCF"
            "1_copy_198");
  ExpectFilesReadBack();
}

// The add limit allows 32 stations: after 31, add_refusal still gives nothing, and after the 32nd
// it gives the station or IP wording, chosen by its flag.
TEST_F(StationEditing, AddStopsAt32CopyAt980) {
  for (int i = 1; i <= 31; ++i)
    ASSERT_EQ(dravelin::add_station(Form("S" + std::to_string(i), i, 0, 0)), "");
  EXPECT_EQ(dravelin::add_refusal(false), "");
  ASSERT_EQ(dravelin::add_station(Form("S32", 32, 0, 0)), "");
  EXPECT_EQ(dravelin::add_refusal(false), "Эта программа работает только с 32 КП.");
  EXPECT_EQ(dravelin::add_refusal(true), "Эта программа работает только с 32 IP адресами.");
  EXPECT_EQ(dravelin::add_station(Form("S33", 33, 0, 0)), "Эта программа работает только с 32 КП.");
  EXPECT_EQ(Station_Count, 32);

  // Copies go on to the table's size.
  for (int k = 33; k <= 979; ++k) Station_Table[k] = Station_Table[1];
  Station_Count = 979;
  ASSERT_EQ(dravelin::copy_station(1, [] { return 0; }), "");
  EXPECT_EQ(Station_Count, 980);
  EXPECT_EQ(dravelin::copy_refusal(), "Эта версия только на 980 контроллеров");
  EXPECT_EQ(dravelin::copy_station(1, [] { return 0; }), "Эта версия только на 980 контроллеров");
  EXPECT_EQ(Station_Count, 980);
  ExpectFilesReadBack();
}

TEST_F(StationEditing, FormsThatCannotBeStoredAreRefused) {
  ASSERT_EQ(dravelin::add_station(Form("A", 1, 1, 1)), "");
  struct Case {
    const char* what;
    void (*spoil)(StationForm&);
  };
  const Case cases[] = {
      {"comma in the station name", [](StationForm& f) { f.name = "a,b"; }},
      {"quote in the station name", [](StationForm& f) { f.name = "a\"b"; }},
      {"name outside Windows-1251", [](StationForm& f) { f.name = "站"; }},
      {"quote in a signal name", [](StationForm& f) { f.ts[1][1] = "x\"y"; }},
      {"semicolon in a signal name", [](StationForm& f) { f.ti[1][1] = "x;y"; }},
      {"signal name outside Windows-1251", [](StationForm& f) { f.ti[1][1] = "€≠"; }},
      {"TCP port 66000", [](StationForm& f) { f.tcp_port = 66000; }},
      {"more than 10000 signal records",
       [](StationForm& f) {
         dravelin::resize_grid(f.ts, 10002, dravelin::kTsColumns);
         for (size_t r = 1; r < f.ts.size(); ++r) f.ts[r][1] = "t" + std::to_string(r);
       }},
  };
  for (const Case& c : cases) {
    StationForm f = Form("B", 2, 1, 1);
    c.spoil(f);
    // Each spoiled form must be refused for station slot 2, while the unspoiled form below passes,
    // so every case fails only because of its spoil.
    EXPECT_NE(dravelin::form_problem(f, 2), "") << c.what;
  }
  EXPECT_EQ(dravelin::form_problem(Form("B", 2, 1, 1), 2), "");
  // "€" has a Windows-1251 code.
  StationForm euro = Form("B€", 2, 1, 1);
  EXPECT_EQ(dravelin::form_problem(euro, 2), "");

  // The records of the other stations count too: 9100 here and 979 elsewhere.
  StationForm big = Form("C", 3, 0, 0);
  dravelin::resize_grid(big.ts, 9101, dravelin::kTsColumns);
  for (size_t r = 1; r < big.ts.size(); ++r) big.ts[r][1] = "t";
  Station_Count = 980;
  for (int k = 2; k <= 980; ++k) Station_Table[k].Kol_TI = 1;
  EXPECT_NE(dravelin::form_problem(big, 1), "");
}

TEST_F(StationEditing, FailedSaveIsReportedAndChangesNothing) {
  ASSERT_EQ(dravelin::add_station(Form("A", 1, 1, 0)), "");
  const std::string cfg = read_bytes(file("iec101.cfg"));
  // The writer's temporary file cannot be created: the folder is gone under the name.
  Program_Path = file("missing/Dravelin");
  const std::string error = dravelin::add_station(Form("B", 2, 0, 0));
  EXPECT_NE(error.find("Ошибка записи конфигурации"), std::string::npos) << error;
  EXPECT_EQ(Station_Count, 1);
  // Copy and delete fail as well; the count, the stored name and the file keep their earlier
  // state.
  EXPECT_EQ(dravelin::copy_station(1, [] { return 5; }).empty(), false);
  EXPECT_EQ(Station_Count, 1);
  EXPECT_EQ(dravelin::delete_station(1).empty(), false);
  EXPECT_EQ(Station_Count, 1);
  EXPECT_EQ(Station_Table[1].NameKP, "A");
  EXPECT_EQ(read_bytes(file("iec101.cfg")), cfg);
}

TEST_F(StationEditing, PreparingAndFillingFollowTheDialogRules) {
  ASSERT_EQ(dravelin::add_station(Form("A", 1, 3, 0)), "");
  StationForm f;
  dravelin::prepare_form(f, 1);
  EXPECT_EQ(f.ts[1][7], dravelin::tu_type_texts()[3]);
  // The comment column comes back empty after the round trip through the table.
  EXPECT_EQ(f.ts[1][4], "") << "the comment is not stored";
  // A new station after it: fresh tables without command types, its own name.
  dravelin::prepare_form(f, 2);
  EXPECT_EQ(f.name, "IEC101_2");
  ASSERT_EQ(f.ts.size(), 20u);
  for (int r = 1; r < 20; ++r) EXPECT_EQ(f.ts[r][7], "") << r;
  EXPECT_EQ(f.ts[0][1], "Имя");

  // Non-numbers become 0 (9600 for the speed), an unknown command text type 0, few polls 10.
  f = Form("B", 2, 1, 1);
  f.speed = "fast";
  f.opros_na_ustr = 0;
  f.ts[1][2] = "x";
  f.ts[1][7] = "no such type";
  f.ti[1][5] = "1,5";
  T_KP kp;
  dravelin::fill_row(kp, 2, f);
  EXPECT_EQ(kp.IecDeviceVV.BaudRate, 9600);
  // A poll count of 0 is replaced by 10.
  EXPECT_EQ(kp.IecDeviceVV.opros_na_ustr, 10);
  EXPECT_EQ(kp.TS_arr[1].AdrASDU, 0);
  EXPECT_EQ(kp.TS_arr[1].Type_TU, 0);
  // NomerKP comes from the slot number passed to fill_row, not from the grid's text.
  EXPECT_EQ(kp.TS_arr[1].NomerKP, 2);
  EXPECT_EQ(kp.TI_arr[1].Min_TM_Diap, 0.0);
  EXPECT_EQ(kp.IecDeviceVV.sz_InfObjAddress, 2);

  // "По умолчанию".
  dravelin::form_defaults(f);
  EXPECT_EQ(f.comport, "/dev/ttyS0");
  EXPECT_EQ(f.link_address, 1);
  EXPECT_EQ(f.parity, "N");
}

}  // namespace
