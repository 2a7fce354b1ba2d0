// The sample configuration that installation lays out must read as it says.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "engine/Arrays_and_varibles.h"
#include "platform/file_system.h"
#include "platform/temp_dir.h"
#include "platform/text_file.h"
#include "service/Cnf_Ini.h"
#include "service/Iec101_Cfg.h"

namespace {

const std::string kSamples = std::string(ORV_TEST_DATA_DIR) + "/../../config/samples/";
// "ПС Северная" in Windows-1251.
const std::string kStationName = "\xCF\xD1 \xD1\xE5\xE2\xE5\xF0\xED\xE0\xFF";

class ConfigSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    Reset_Global_Tables();
    Program_Path = dir_.file("Orvastel");
    for (const char* name : {"iec101.cfg", "iec101kp.cfg", "cnf.ini"}) {
      ASSERT_TRUE(orv::read_file(kSamples + name, text_[name])) << name;
    }
  }
  void TearDown() override { Reset_Global_Tables(); }

  orv::testing::TempDir dir_;
  std::map<std::string, std::string> text_;
};

TEST_F(ConfigSamples, OneTcpStationWithSignalsAndOpcUa) {
  orv::write_file_atomic(dir_.file("iec101.cfg"), text_["iec101.cfg"]);
  orv::write_file_atomic(dir_.file("iec101kp.cfg"), text_["iec101kp.cfg"]);
  Read_Iec101_Cfg(dir_.file("iec101.cfg"), "");

  ASSERT_EQ(Station_Count, 1);
  const T_KP& kp = Station_Table[1];
  EXPECT_EQ(kp.NameKP, kStationName);
  EXPECT_EQ(kp.IecDeviceVV.Name, kStationName);
  EXPECT_EQ(kp.RTU_TCP, 1);
  EXPECT_EQ(kp.PortTCP, 32100);
  EXPECT_EQ(kp.IecDeviceVV.ComPort, "192.168.1.10");
  EXPECT_EQ(kp.IecDeviceVV.LinkAddress, 1);
  EXPECT_EQ(kp.IecDeviceVV.sz_InfObjAddress, 2);
  EXPECT_EQ(kp.IecDeviceVV.Interval_opros_100, 10);
  ASSERT_EQ(kp.Kol_TS, 3);
  ASSERT_EQ(kp.Kol_TI, 2);
  EXPECT_EQ(kp.TS_arr[1].AdrIOA_TU, 1);
  EXPECT_EQ(kp.TS_arr[3].AdrIOA, 101);
  EXPECT_EQ(kp.TI_arr[2].Max_Eng_Diap, 12000.0);
  EXPECT_TRUE(OPC_UA_use);
  EXPECT_FALSE(OPC_UA_writable);
  EXPECT_EQ(OPC_UA_Port, 4840);
}

// The serial station's comment says how to enable it: its lines uncommented and its link
// parameters in iec101kp.cfg.
TEST_F(ConfigSamples, DisabledSerialStationReadsOnceEnabled) {
  std::string cfg;
  for (const std::string& line : orv::split_text_lines(text_["iec101.cfg"])) {
    bool disabled = false;
    for (const char* kw : {";KP,", ";PER,", ";TIM,", ";POPR,", ";TS,", ";TIT,"})
      disabled = disabled || line.rfind(kw, 0) == 0;
    cfg += (disabled ? line.substr(1) : line) + "\n";
  }
  orv::write_file_atomic(dir_.file("iec101.cfg"), cfg);
  const std::string kp =
      "2\n"
      "192.168.1.10\n9600\nN\nst1\n1000\n3\n1000\n1\n3000\n3000\n5000\n1\n2\n1\n"
      "/dev/ttyS1\n9600\nE\nst2\n1000\n3\n1000\n2\n3000\n3000\n5000\n1\n2\n1\n"
      "0\n0\n"
      "1\n10\n1\n10\n"
      "1\n32100\n0\n0\n0\n0\n"
      "10\n0\n0\n10\n0\n0\n";
  orv::write_file_atomic(dir_.file("iec101kp.cfg"), kp);
  Read_Iec101_Cfg(dir_.file("iec101.cfg"), "");

  ASSERT_EQ(Station_Count, 2);
  const T_KP& serial = Station_Table[2];
  EXPECT_EQ(serial.RTU_TCP, 0);
  EXPECT_EQ(serial.IecDeviceVV.ComPort, "/dev/ttyS1");
  EXPECT_EQ(serial.Kol_TS, 1);
  EXPECT_EQ(serial.Kol_TI, 1);
  EXPECT_EQ(serial.TI_arr[1].Min_Eng_Diap, -50.0);
}

TEST_F(ConfigSamples, CnfIniServesTheWebPagesOn8080) {
  orv::write_file_atomic(dir_.file("cnf.ini"), text_["cnf.ini"]);
  const TCnfIni s = Read_Cnf_Ini_Settings(dir_.file("cnf.ini"));
  EXPECT_TRUE(s.UseWebServer);
  EXPECT_EQ(s.Port_WebServ, 8080);
  EXPECT_EQ(s.Timeout_Merc230, 10);
  EXPECT_FALSE(s.Save_Obmen_v_File);
  // No published default: configuration transfer stays refused until the operator sets one.
  EXPECT_EQ(s.pwd, "");
}

}  // namespace
