// The sample configuration that installation lays out must read as it says.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/cp1251.h"
#include "platform/file_system.h"
#include "platform/temp_dir.h"
#include "platform/text_file.h"
#include "service/Cnf_Ini.h"
#include "service/Iec101_Cfg.h"

namespace {

// The samples and the docs folder are found two levels above ORV_TEST_DATA_DIR.
const std::string kSamples = std::string(ORV_TEST_DATA_DIR) + "/../../config/samples/";
const std::string kDocs = std::string(ORV_TEST_DATA_DIR) + "/../../docs/";
// "ПС Северная" in Windows-1251.
const std::string kStationName = "\xCF\xD1 \xD1\xE5\xE2\xE5\xF0\xED\xE0\xFF";

class ConfigSamples : public ::testing::Test {
 protected:
  // Each test starts with reset globals and with Program_Path in its own temporary folder. The
  // three samples are read into text_, and a sample that cannot be read stops the test.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    Reset_Global_Tables();
    Program_Path = dir_.file("Orvastel");
    for (const char* name : {"iec101.cfg", "iec101kp.cfg", "cnf.ini"}) {
      ASSERT_TRUE(orv::read_file(kSamples + name, text_[name])) << name;
    }
  }
  void TearDown() override { Reset_Global_Tables(); }

  // Removed after the test together with every file copied into it.
  orv::testing::TempDir dir_;
  std::map<std::string, std::string> text_;
};

TEST_F(ConfigSamples, OneTcpStationWithSignalsAndOpcUa) {
  // Copies go into the temporary folder, so reading never touches the samples themselves.
  orv::write_file_atomic(dir_.file("iec101.cfg"), text_["iec101.cfg"]);
  orv::write_file_atomic(dir_.file("iec101kp.cfg"), text_["iec101kp.cfg"]);
  Read_Iec101_Cfg(dir_.file("iec101.cfg"), "");

  // The station tables start at index 1, so Station_Table[1] is the first station.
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
  // Lines starting ';KP,' and the like belong to the disabled station, and dropping the first
  // character enables them; other comment lines stay as they are.
  for (const std::string& line : orv::split_text_lines(text_["iec101.cfg"])) {
    bool disabled = false;
    for (const char* kw : {";KP,", ";PER,", ";TIM,", ";POPR,", ";TS,", ";TIT,"})
      disabled = disabled || line.rfind(kw, 0) == 0;
    cfg += (disabled ? line.substr(1) : line) + "\n";
  }
  orv::write_file_atomic(dir_.file("iec101.cfg"), cfg);
  // Link parameters come in the fixed order Read_Iec101_Cfg reads: the first block for the TCP
  // station, the second for the serial one on /dev/ttyS1, then further values.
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

  // Both stations now load, and the serial one takes RTU_TCP 0 and its port from the link file.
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

// The operator's page on the configuration files ends with the sample and its serial station
// enabled: its three files, as printed there, read as the page describes them.
TEST_F(ConfigSamples, DocumentedExampleReadsAsDescribed) {
  std::string doc;
  ASSERT_TRUE(orv::read_file(kDocs + "configuration.md", doc));
  // Code blocks after the '## Example' heading are taken in order: each starts after a fence line
  // and ends before the next fence.
  const size_t example = doc.find("\n## Example");
  ASSERT_NE(example, std::string::npos);
  std::vector<std::string> blocks;
  for (size_t at = doc.find("\n```\n", example); at != std::string::npos;
       at = doc.find("\n```\n", at + 1)) {
    const size_t end = doc.find("\n```", at + 5);
    ASSERT_NE(end, std::string::npos);
    // at + 5 skips the LF, the three backticks and the LF; end + 1 keeps the block's last LF.
    blocks.push_back(doc.substr(at + 5, end + 1 - (at + 5)));
    // Moving past the closing fence stops it from being taken as the next opening one.
    at = end + 3;
  }
  // The three blocks are iec101.cfg, iec101kp.cfg and cnf.ini, in that order.
  ASSERT_EQ(blocks.size(), 3u);
  // The page is UTF-8; the files are Windows-1251. The link file's notes after "#" are not
  // part of it.
  orv::write_file_atomic(dir_.file("iec101.cfg"), orv::cp1251_from_utf8(blocks[0]));
  std::string kp;
  std::istringstream kp_lines(blocks[1]);
  for (std::string line; std::getline(kp_lines, line);) {
    // Blanks left before ' #' are cut too, so each line holds its value alone.
    line = line.substr(0, line.find(" #"));
    kp += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
  }
  orv::write_file_atomic(dir_.file("iec101kp.cfg"), orv::cp1251_from_utf8(kp));
  // cnf.ini is written as it stands, with no conversion.
  orv::write_file_atomic(dir_.file("cnf.ini"), blocks[2]);

  // The same stations as the sample with the serial one enabled.
  std::string sample;
  // Rebuilds the sample without its '; ' comments, lone ';' lines, ';kol' lines and blank lines,
  // and uncomments the rest for comparison with the page.
  for (const std::string& line : orv::split_text_lines(text_["iec101.cfg"])) {
    if (line.empty() || line == ";" || line.rfind("; ", 0) == 0 || line.rfind(";kol", 0) == 0)
      continue;
    sample += (line[0] == ';' ? line.substr(1) : line) + "\n";
  }
  EXPECT_EQ(orv::cp1251_from_utf8(blocks[0]), sample);

  Read_Iec101_Cfg(dir_.file("iec101.cfg"), "");
  ASSERT_EQ(Station_Count, 2);
  const T_KP& tcp = Station_Table[1];
  EXPECT_EQ(tcp.NameKP, kStationName);
  EXPECT_EQ(tcp.RTU_TCP, 1);
  EXPECT_EQ(tcp.PortTCP, 32100);
  EXPECT_EQ(tcp.IecDeviceVV.ComPort, "192.168.1.10");
  EXPECT_EQ(tcp.Kol_TS, 3);
  const T_KP& serial = Station_Table[2];
  // The name is converted so that it compares with the Windows-1251 text held in the table.
  EXPECT_EQ(serial.NameKP, orv::cp1251_from_utf8("ТП-12"));
  EXPECT_EQ(serial.IecDeviceVV.Name, serial.NameKP);
  EXPECT_EQ(serial.RTU_TCP, 0);
  EXPECT_EQ(serial.IecDeviceVV.ComPort, "/dev/ttyS1");
  EXPECT_EQ(serial.IecDeviceVV.BaudRate, 9600);
  EXPECT_EQ(serial.IecDeviceVV.Parity, "E");
  EXPECT_EQ(serial.IecDeviceVV.LinkAddress, 2);
  EXPECT_EQ(serial.IecDeviceVV.sz_InfObjAddress, 2);
  EXPECT_EQ(serial.IecDeviceVV.Interval_opros_100, 10);
  ASSERT_EQ(serial.Kol_TI, 1);
  EXPECT_EQ(serial.TI_arr[1].Min_Eng_Diap, -50.0);
  EXPECT_FALSE(serial.PereschetTI);
  const TCnfIni cnf = Read_Cnf_Ini_Settings(dir_.file("cnf.ini"));
  EXPECT_TRUE(cnf.UseWebServer);
  EXPECT_EQ(cnf.Port_WebServ, 8080);
  // The page's password reads back exactly as printed.
  EXPECT_EQ(cnf.pwd, "your-own-password");
}

}  // namespace
