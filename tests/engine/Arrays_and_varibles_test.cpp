/*
 * Checks the engine's process-wide tables and settings: their sizes, their start values, that one
 * reset call restores all of them, the row and capacity checks that guard indexes into them, and
 * that the two table locks let a writer and a reader run at once. Each fixture test resets the
 * tables before and after it, so no test sees another's writes. The last test needs no fixture
 * because it only checks a type and a default-built struct.
 */
#include "engine/Arrays_and_varibles.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace {

// Resetting in both SetUp and TearDown matters because the tables are globals shared by every test
// in the process: on entry it clears changes left by other tests, and on exit it leaves none
// behind.
class GlobalTables : public ::testing::Test {
 protected:
  void SetUp() override { Reset_Global_Tables(); }
  void TearDown() override { Reset_Global_Tables(); }
};

TEST_F(GlobalTables, ShapesAndCapacities) {
  EXPECT_EQ(Tag_Table.size(), 20001u);  // row 0 exists but holds no signal
  EXPECT_EQ(TagValue.size(), 20001u);
  EXPECT_EQ(Station_Table.size(), 981u);  // 1-based, row 0 unused
  EXPECT_EQ(Max_Devices, 980);
  EXPECT_EQ(Max_Tags, 20000);
  EXPECT_EQ(Max_Lines, 40);
  EXPECT_EQ(Max_Stations_Per_Line, 60);
  EXPECT_EQ(Max_Arm_Signals, 10000);
  // The static_assert fails the build, not the run, if the value table stops holding doubles.
  static_assert(std::is_same_v<decltype(TagValue)::value_type, double>);
}

TEST_F(GlobalTables, ProcessStartValues) {
  EXPECT_EQ(Station_Count, 0);
  EXPECT_EQ(Thread_Count, 0);
  EXPECT_EQ(Program_Path, "/etc/orvald/Orvastel");
  EXPECT_EQ(Program_Dir(), "/etc/orvald/");
  EXPECT_DOUBLE_EQ(One_Hour, 1.0 / 24.0);
  EXPECT_FALSE(Save_Obmen_v_File);
  EXPECT_FALSE(UseWebServer);
  EXPECT_EQ(Port_WebServ, 80);
  EXPECT_EQ(Timeout_Merc230, 10);
  EXPECT_EQ(pwd, "");
  EXPECT_FALSE(OPC_UA_use);
  EXPECT_FALSE(OPC_UA_writable);
  EXPECT_FALSE(OPC_UA_by_pwd);
  EXPECT_EQ(OPC_UA_Port, 0);
  EXPECT_EQ(OPC_UA_username, "");
  EXPECT_EQ(OPC_UA_password, "");
  EXPECT_FALSE(OPC_UA_Control_podkl);
  EXPECT_EQ(OPC_UA_Timeout_of_control, 0);
  EXPECT_EQ(Total_TS, 0);
  EXPECT_EQ(Total_TI, 0);
  // Rows 0, 1 and Max_Tags cover the unused row, the first used row and the last one, so a table
  // that was one row short would fail at Max_Tags.
  for (int row : {0, 1, Max_Tags}) {
    EXPECT_EQ(TagValue[row], 0.0);
    EXPECT_EQ(Tag_Table[row].Quality, 0);
    EXPECT_FALSE(Tag_Table[row].in_work);
    EXPECT_EQ(Tag_Table[row].Name, "");
  }
  for (int row : {1, Max_Devices}) {
    EXPECT_EQ(Station_Table[row].NameKP, "");
    EXPECT_TRUE(Station_Table[row].TS_arr.empty());
    EXPECT_TRUE(Station_Table[row].TI_arr.empty());
    EXPECT_EQ(Station_Table[row].IecDeviceVV.ComPort, "");
  }
}

// Every global is moved off its start value, edge rows and growable vectors included, so a reset
// that cleared only some fields would show up in one of the checks below.
TEST_F(GlobalTables, ResetUndoesEveryKindOfChange) {
  Tag_Table[Max_Tags].Quality = 192;
  Tag_Table[7].Name = "x";
  Tag_Table[7].Nomer_Th = 3;
  TagValue[0] = 1.5;
  TagValue[Max_Tags] = 2.5;
  T_KP& kp = Station_Table[Max_Devices];
  kp.NameKP = "KP";
  kp.Kol_TS = 1;
  // The vectors are given contents so the reset has to empty them, not just clear the station
  // name.
  kp.TS_arr.resize(21);
  kp.TS_arr[1].NameTS = "ts";
  kp.TI_arr.resize(21);
  kp.IecDeviceVV.LinkAddress = 5;
  kp.Connected = true;
  Station_Count = 980;
  Thread_Count = 40;
  Program_Path = "/tmp/x/Orvastel";
  One_Hour = 0;
  Save_Obmen_v_File = true;
  UseWebServer = true;
  Port_WebServ = 8101;
  Timeout_Merc230 = 200;
  pwd = "secret";
  // The chained assignment sets all four flags to true in one line.
  OPC_UA_use = OPC_UA_writable = OPC_UA_by_pwd = OPC_UA_Control_podkl = true;
  OPC_UA_Port = 16670;
  OPC_UA_Timeout_of_control = 16670;
  OPC_UA_username = "u";
  OPC_UA_password = "p";
  Total_TS = 12;
  Total_TI = 13;

  Reset_Global_Tables();

  EXPECT_EQ(Tag_Table[Max_Tags].Quality, 0);
  EXPECT_EQ(Tag_Table[7].Name, "");
  EXPECT_EQ(Tag_Table[7].Nomer_Th, 0);
  EXPECT_EQ(TagValue[0], 0.0);
  EXPECT_EQ(TagValue[Max_Tags], 0.0);
  EXPECT_EQ(Station_Table[Max_Devices].NameKP, "");
  EXPECT_EQ(Station_Table[Max_Devices].Kol_TS, 0);
  EXPECT_TRUE(Station_Table[Max_Devices].TS_arr.empty());
  EXPECT_TRUE(Station_Table[Max_Devices].TI_arr.empty());
  EXPECT_EQ(Station_Table[Max_Devices].IecDeviceVV.LinkAddress, 0);
  EXPECT_FALSE(Station_Table[Max_Devices].Connected);
  EXPECT_EQ(Station_Count, 0);
  EXPECT_EQ(Thread_Count, 0);
  EXPECT_EQ(Program_Path, "/etc/orvald/Orvastel");
  EXPECT_DOUBLE_EQ(One_Hour, 1.0 / 24.0);
  EXPECT_FALSE(Save_Obmen_v_File);
  EXPECT_FALSE(UseWebServer);
  EXPECT_EQ(Port_WebServ, 80);
  EXPECT_EQ(Timeout_Merc230, 10);
  EXPECT_EQ(pwd, "");
  EXPECT_FALSE(OPC_UA_use || OPC_UA_writable || OPC_UA_by_pwd || OPC_UA_Control_podkl);
  EXPECT_EQ(OPC_UA_Port, 0);
  EXPECT_EQ(OPC_UA_Timeout_of_control, 0);
  EXPECT_EQ(OPC_UA_username, "");
  EXPECT_EQ(OPC_UA_password, "");
  EXPECT_EQ(Total_TS, 0);
  EXPECT_EQ(Total_TI, 0);
}

// Program_Dir keeps everything up to and including the last slash: "/tmp/run.1/Orvastel" gives
// "/tmp/run.1/", so the dot in the folder name does not cut it short, and "/Orvastel" gives "/".
TEST_F(GlobalTables, ProgramDirFollowsTheProgramPath) {
  Program_Path = "/tmp/run.1/Orvastel";
  EXPECT_EQ(Program_Dir(), "/tmp/run.1/");
  EXPECT_EQ(Program_Dir() + "iec101.cfg", "/tmp/run.1/iec101.cfg");
  Program_Path = "/Orvastel";
  EXPECT_EQ(Program_Dir(), "/");
}

TEST_F(GlobalTables, RowChecks) {
  struct Case {
    int64_t row;
    bool station, tag;
  };
  // The cases sit on each side of both bounds. Station rows are valid from 1 to 980 and tag rows
  // from 1 to 20000, so 981 is a valid tag row but not a station row. The values -1 and 1<<40
  // check that negative and very large 64-bit rows are refused.
  const Case cases[] = {
      {-1, false, false}, {0, false, false},    {1, true, true},       {980, true, true},
      {981, false, true}, {20000, false, true}, {20001, false, false}, {1LL << 40, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orv::station_row_valid(c.row), c.station) << c.row;
    EXPECT_EQ(orv::tag_row_valid(c.row), c.tag) << c.row;
    // For each row the throwing checks must agree exactly with the bool checks.
    if (c.station)
      EXPECT_NO_THROW(orv::check_station_row(c.row));
    else
      EXPECT_THROW(orv::check_station_row(c.row), std::out_of_range);
    if (c.tag)
      EXPECT_NO_THROW(orv::check_tag_row(c.row));
    else
      EXPECT_THROW(orv::check_tag_row(c.row), std::out_of_range);
  }

  // station_row_in_use narrows the valid range further to 1..Station_Count: with 3 stations, row 3
  // is in use, while row 4 is valid but not in use.
  Station_Count = 3;
  EXPECT_FALSE(orv::station_row_in_use(0));
  EXPECT_TRUE(orv::station_row_in_use(3));
  EXPECT_FALSE(orv::station_row_in_use(4));
}

TEST_F(GlobalTables, CapacityErrorsNameTheCapacity) {
  // A count equal to the maximum is allowed. One more, 981 against 980, throws out_of_range, and
  // its text names the capacity and both numbers.
  EXPECT_NO_THROW(orv::check_capacity("Max_Devices", Max_Devices, Max_Devices));
  try {
    orv::check_capacity("Max_Devices", Max_Devices + 1, Max_Devices);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "Max_Devices exceeded: 981 > 980");
  }
  try {
    // The row checks use the same naming: a bad tag row mentions Max_Tags and a bad station row
    // mentions Max_Devices.
    orv::check_tag_row(20001);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("Max_Tags"), std::string::npos) << e.what();
  }
  try {
    orv::check_station_row(0);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("Max_Devices"), std::string::npos) << e.what();
  }
}

// The writer changes rows 1..50 of both tag tables within one hold of the lock. The reader,
// holding the same lock, must find every row at a single step, which would fail if either side
// skipped the lock.
TEST_F(GlobalTables, LocksGuardConcurrentWritersAndReaders) {
  // A value-push writer and a web reader walk the tag table under its lock; the station
  // flag under the station lock; the run-time flags are atomics.
  std::thread writer([] {
    for (int step = 1; step <= 200; ++step) {
      {
        std::lock_guard lock(Tag_Table_Lock);
        for (int row = 1; row <= 50; ++row) {
          TagValue[row] = step;
          Tag_Table[row].Quality = step;
        }
      }
      {
        std::lock_guard lock(Station_Table_Lock);
        Station_Table[1].Connected = step % 2 == 0;
      }
      Save_Obmen_v_File = step % 2 == 0;
    }
  });
  std::thread reader([] {
    for (int i = 0; i < 200; ++i) {
      std::lock_guard lock(Tag_Table_Lock);
      const double first = TagValue[1];
      for (int row = 1; row <= 50; ++row) {
        ASSERT_EQ(TagValue[row], first);  // one step seen whole
        ASSERT_EQ(Tag_Table[row].Quality, static_cast<int>(first));
      }
    }
    bool connected;
    {
      std::lock_guard lock(Station_Table_Lock);
      connected = Station_Table[1].Connected;
    }
    (void)connected;
    (void)Save_Obmen_v_File.load();
  });
  writer.join();
  reader.join();
  // After the join, the writer's last step, 200, must be in every row; row 50 is the last row
  // written in each step.
  EXPECT_EQ(TagValue[50], 200.0);
}

TEST(GlobalTablesTypes, CallbackShape) {
  using Expected = int32_t (*)(int32_t, int32_t, double, int32_t, double, uint16_t, uint16_t,
                               uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
  // The callback type must be this exact function-pointer signature or convert to it, so any
  // change to its parameter list fails the build.
  static_assert(std::is_convertible_v<TCallbackNewValuePlg, Expected> ||
                std::is_same_v<TCallbackNewValuePlg, Expected>);
  // A default-built TE_fix starts unfixed with a value of 0.
  TE_fix f;
  EXPECT_FALSE(f.Fixed);
  EXPECT_EQ(f.Value, 0.0);
}

}  // namespace
