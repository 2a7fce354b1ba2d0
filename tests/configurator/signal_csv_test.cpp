// Signal tables in ";"-separated files: field extraction, save and load, the input filter.

#include "configurator/station/signal_csv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dravelin::Get_Csv_Field;
using dravelin::Grid;

TEST(GetCsvField, Cases) {
  struct Case {
    std::string line;
    int n;
    std::string field;
  };
  const Case cases[] = {
      {"  a; b;c", 2, "b"},                     // leading blanks of each field dropped
      {"x;y", 3, "0"},                          // fewer separators than asked
      {"x;y", 2, "y"},                          // the rest after the last ";"
      {"x;y", 1, "x"},      {"a ;b", 1, "a "},  // blanks after a field stay
      {";;", 2, ""},                            // an empty field is empty, not "0"
      {"a;b;", 3, ""},      {"", 1, ""},       {"", 2, "0"}, {"1; 2 2 ;3", 2, "2 2 "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Get_Csv_Field(c.line, c.n), c.field) << c.line << " " << c.n;
}

TEST(CsvFileName, AppendsOnlyWithoutCsvInside) {
  EXPECT_EQ(dravelin::csv_file_name("/tmp/ts"), "/tmp/ts.csv");
  EXPECT_EQ(dravelin::csv_file_name("/tmp/ts.csv"), "/tmp/ts.csv");
  EXPECT_EQ(dravelin::csv_file_name("/tmp/a.csv.bak"), "/tmp/a.csv.bak");
}

Grid TsGrid() {
  Grid g;
  dravelin::resize_grid(g, 3, dravelin::kTsColumns);
  g[0] = dravelin::ts_header();
  g[1] = {"", "Выкл", "1", "10", "коммент", "1", "500", dravelin::tu_type_texts()[2]};
  g[2] = {"", "B", "1", "11", "", "", "", ""};
  return g;
}

TEST(CsvSave, Windows1251CellsEachFollowedBySemicolon) {
  std::string bytes, bad;
  ASSERT_TRUE(dravelin::csv_text(TsGrid(), bytes, bad));
  // "Имя" in Windows-1251, then the header cells; an indication line ends ";;".
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xC8\xEC\xFF;"));
  const std::string second = bytes.substr(bytes.find('\n') + 1);
  EXPECT_EQ(second.substr(0, 5), std::string("\xC2\xFB\xEA\xEB;"));
  EXPECT_NE(second.find(";500;"), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 13), "B;1;11;;;;;;\n");
}

TEST(CsvSave, RefusesCharactersOutsideWindows1251) {
  Grid g = TsGrid();
  g[2][1] = "名前";
  std::string bytes, bad;
  EXPECT_FALSE(dravelin::csv_text(g, bytes, bad));
  EXPECT_EQ(bad, "名前");
}

TEST(CsvLoad, RoundTripWithLineEndsAndShortLines) {
  for (const char* end : {"\n", "\r\n"}) {
    std::string bytes, bad;
    ASSERT_TRUE(dravelin::csv_text(TsGrid(), bytes, bad));
    std::string text;
    for (char c : bytes) text += c == '\n' ? std::string(end) : std::string(1, c);
    Grid g;
    dravelin::csv_load(text, dravelin::kTsColumns, g);
    ASSERT_EQ(g.size(), 3u) << "a final line break adds no row";
    EXPECT_EQ(g[1], TsGrid()[1]);
    EXPECT_EQ(g[2], TsGrid()[2]);
  }
  // Line 0 skipped; a line of 6 characters leaves its row; a longer one with three fields
  // fills columns 1..3 and "0" beyond them.
  Grid g;
  dravelin::resize_grid(g, 3, dravelin::kTsColumns);
  g[1][1] = "keep";
  g[0][1] = "head";
  dravelin::csv_load("x;y;z;\na;b;c;\nNm;10;20", dravelin::kTsColumns, g);
  EXPECT_EQ(g[0][1], "head");
  EXPECT_EQ(g[1][1], "keep");
  EXPECT_EQ(g[2], (std::vector<std::string>{"", "Nm", "10", "20", "0", "0", "0", "0"}));

  // An empty file leaves the header row alone.
  Grid empty = TsGrid();
  dravelin::csv_load("", dravelin::kTsColumns, empty);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], dravelin::ts_header());
}

TEST(CellFilter, IntegersFloatsAndMinus) {
  struct Case {
    std::string text;
    bool floating;
    bool accepted;
  };
  const Case cases[] = {{"", false, true},    {"12", false, true},  {"12a", false, false},
                        {"-", false, true},   {"-x", false, true},  {"1.5", false, false},
                        {"1.5", true, true},  {"1,5", true, false}, {"1e3", true, true},
                        {"abc", true, false}, {"7", true, true}};
  for (const Case& c : cases)
    EXPECT_EQ(dravelin::cell_text_accepted(c.text, c.floating), c.accepted) << c.text;
}

TEST(RowTools, InsertAndDeleteMoveWholeRows) {
  Grid g = TsGrid();
  dravelin::insert_row(g, 1, dravelin::kTsColumns);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[1], std::vector<std::string>(dravelin::kTsColumns));
  EXPECT_EQ(g[2][7], dravelin::tu_type_texts()[2]);
  dravelin::delete_row(g, 1);
  dravelin::delete_row(g, 1);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1][1], "B");
  dravelin::delete_row(g, 0);  // the header stays
  EXPECT_EQ(g[0][1], "Имя");
}

}  // namespace
