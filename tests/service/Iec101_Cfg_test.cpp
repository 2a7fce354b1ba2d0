/*
 * Tests the reader and writer of two configuration files: a station file of comma-separated
 * keyword lines (KP, TS, TIT, TI, PER, TIM, POPR and server settings) and the link file
 * "iec101kp.cfg", which holds one value per line. The CfgTest fixture gives every test empty
 * global tables and its own temporary directory, and every file in a test lives there. Read
 * results are checked through the globals, often compared as a whole through dump_tables. Failures
 * are checked through the file, line and field of orv::EConfigError, and softer findings through
 * the warnings of TIec101_Read_Notes.
 */
#include "service/Iec101_Cfg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/errors.h"

namespace {

namespace fs = std::filesystem;

// Reference fixtures live under the directory given at build time by ORV_TEST_DATA_DIR, and the
// writers' output is compared with them byte for byte.
const std::string kData = std::string(ORV_TEST_DATA_DIR) + "/config/";

// Reads in binary mode, so CR bytes reach the comparison untranslated. A file that cannot be
// opened gives an empty text, because inserting an empty stream buffer copies nothing.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes in binary mode and truncates, so "\r\n" endings and short contents replace whatever the
// file held before, exactly as given.
void write_bytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Every field that the configuration files carry, as one comparable text.
std::string dump_tables() {
  std::ostringstream o;
  // With 17 significant digits, two doubles that differ only in their last bit print differently,
  // so a value that loses precision in a round trip shows up as a changed dump.
  o.precision(17);
  // The server settings are dumped as well, because the station file carries them too.
  o << "count " << Station_Count << "\n";
  o << "opc " << OPC_UA_use << OPC_UA_writable << OPC_UA_by_pwd << OPC_UA_Control_podkl << " "
    << OPC_UA_Port << " " << OPC_UA_Timeout_of_control << " [" << OPC_UA_username << "] ["
    << OPC_UA_password << "]\n";
  // The tables are used from index 1 to the count, both for stations and for signals, so index 0
  // never takes part in a comparison.
  for (int i = 1; i <= Station_Count; ++i) {
    const T_KP& kp = Station_Table[i];
    const TIecDeviceVV& d = kp.IecDeviceVV;
    o << "KP " << kp.ASDU_Adr << " [" << kp.NameKP << "] [" << kp.IP << "] " << kp.PereschetTI
      << kp.Time_To_OPC << " " << kp.Popravka_Time << " ts " << kp.Kol_TS << " ti " << kp.Kol_TI
      << " rtu " << kp.RTU_TCP << " " << kp.PortTCP << "\n";
    // Every link field is dumped as it stands, including ones the reader changes, such as
    // sz_PrichinaPeredachi and opros_na_ustr, which turn 0 into 1 and 10.
    o << " link [" << d.ComPort << "] " << d.BaudRate << " [" << d.Parity << "] [" << d.Name << "] "
      << d.LinkTimeOut << " " << d.Retries << " " << d.PollingCycle << " " << d.LinkAddress << " "
      << d.ConfirmationTimeout << " " << d.TerminationTimeout << " " << d.sz_LinkAddress << " "
      << d.sz_InfObjAddress << " " << d.sz_PrichinaPeredachi << " " << d.sz_ASDUAddress << " "
      << d.opros_na_ustr << " " << d.bit_QU << " " << d.Virtual_com << " " << d.Interval_opros_100
      << " " << d.Interval_opros_counters_101 << " " << d.Interval_opros_address_102 << "\n";
    for (int j = 1; j <= kp.Kol_TS; ++j) {
      const T_TS& s = kp.TS_arr[j];
      o << " TS [" << s.NameTS << "] " << s.AdrASDU << " " << s.AdrIOA << " " << s.AdrASDU_TU << " "
        << s.AdrIOA_TU << " " << s.Type_TU << "\n";
    }
    for (int j = 1; j <= kp.Kol_TI; ++j) {
      const T_TI& t = kp.TI_arr[j];
      o << " TI [" << t.NameTI << "] " << t.AdrASDU << " " << t.AdrIOA << " " << t.Min_Eng_Diap
        << " " << t.Max_Eng_Diap << " " << t.Min_TM_Diap << " " << t.Max_TM_Diap << "\n";
    }
  }
  return o.str();
}

// Isolates each test: the globals are reset on both sides, and all files go to a fresh directory
// that is removed afterwards.
class CfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before anything else, so values left by an earlier test cannot reach this
    // one.
    Reset_Global_Tables();
    // mkdtemp replaces the XXXXXX in the buffer in place. If it fails, the ASSERT ends SetUp and
    // the test body is not run.
    char tmpl[] = "/tmp/orv-cfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    // Program_Path points into the temporary directory, so any path the code under test derives
    // from it stays inside the test's own files.
    Program_Path = dir_ + "Orvastel";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing, even when a test has left a directory
    // where a file is expected.
    fs::remove_all(dir_, ec);
    Reset_Global_Tables();
  }

  std::string cfg_path() const { return dir_ + "iec101.cfg"; }
  std::string kp_path() const { return dir_ + "iec101kp.cfg"; }

  // Writes only the station file, so whatever link file the test prepared, or its absence, takes
  // part in the read unchanged.
  void read_text(const std::string& cfg) {
    write_bytes(cfg_path(), cfg);
    Read_Iec101_Cfg(cfg_path(), "");
  }

  // The configuration error of reading the texts (the kp text only when not empty).
  orv::EConfigError read_error(const std::string& cfg, const std::string& kp = "") {
    write_bytes(cfg_path(), cfg);
    // An empty kp text writes nothing, so tests that pass none rely on the link file being absent
    // or left over from an earlier step.
    if (!kp.empty()) write_bytes(kp_path(), kp);
    try {
      Read_Iec101_Cfg(cfg_path(), "");
    } catch (const orv::EConfigError& e) {
      return e;
    }
    ADD_FAILURE() << "no configuration error";
    return orv::EConfigError("", 0, "", "");
  }

  // One station with one indication and one measured value, every text writable.
  void fill_one_station() {
    // The arrays are sized 21 (indexes 0..20): one entry for the single signal plus 20 spare, the
    // same slack the reader leaves. CountsOutsideTheirArraysAreRefused relies on this size.
    Station_Count = 1;
    T_KP& kp = Station_Table[1];
    kp.ASDU_Adr = 3;
    kp.NameKP = "KP3";
    kp.IP = "10.0.0.3";
    kp.Kol_TS = 1;
    kp.TS_arr.resize(21);
    kp.TS_arr[1].NameTS = "ts";
    kp.Kol_TI = 1;
    kp.TI_arr.resize(21);
    kp.TI_arr[1].NameTI = "ti";
    kp.IecDeviceVV.ComPort = "/dev/ttyS0";
  }

  std::string dir_;
};

// These empty subclasses exist only to group the tests under separate suite names.
class CfgRead : public CfgTest {};
class CfgKp : public CfgTest {};
class CfgWrite : public CfgTest {};

// ---------------------------------------------------------------------------------------------
// Round trip

class CfgRoundTrip : public CfgTest, public ::testing::WithParamInterface<const char*> {};

// Each parameter reads one fixture, checks pinned values, writes both files and compares them with
// the LF fixtures, reads them back into a matching dump, and writes again to get identical bytes.
TEST_P(CfgRoundTrip, TablesSurviveWriteAndRead) {
  const std::string variant = GetParam();  // "lf" or "crlf"
  // The link file goes to its fixed name next to the station file, while the station file is read
  // under another name, "source.cfg".
  write_bytes(kp_path(),
              read_bytes(kData + (variant == "lf" ? "roundtrip_kp.cfg" : "roundtrip_kp_crlf.cfg")));
  const std::string src = dir_ + "source.cfg";
  write_bytes(src, read_bytes(kData + "roundtrip_" + variant + ".cfg"));
  Read_Iec101_Cfg(src, "");

  // What the fixture says, pinned by bytes.
  ASSERT_EQ(Station_Count, 2);
  const T_KP& k1 = Station_Table[1];
  // The literal is split so the hex escape \xB9 cannot absorb the following digit "1" as part of
  // the same escape.
  EXPECT_EQ(k1.NameKP,
            "\xCF\xEE\xE4\xF1\xF2\xE0\xED\xF6\xE8\xFF \xB9"
            "1");
  EXPECT_EQ(k1.IP, "192.168.0.10");
  EXPECT_EQ(k1.ASDU_Adr, 5);
  EXPECT_TRUE(k1.PereschetTI);
  EXPECT_FALSE(k1.Time_To_OPC);
  EXPECT_EQ(k1.Popravka_Time, 3);
  ASSERT_EQ(k1.Kol_TS, 2);
  // The array must hold at least count + 1 entries, because signals start at index 1.
  EXPECT_GE(k1.TS_arr.size(), 3u);
  EXPECT_EQ(
      k1.TS_arr[1].NameTS,
      "\xC2\xFB\xEA\xEB\xFE\xF7\xE0\xF2\xE5\xEB\xFC Q1, \xEF\xEE\xEB\xEE\xE6\xE5\xED\xE8\xE5");
  EXPECT_EQ(k1.TS_arr[1].AdrIOA_TU, 2101);
  EXPECT_EQ(k1.TS_arr[1].Type_TU, 2);
  ASSERT_EQ(k1.Kol_TI, 2);
  // Exact double comparison: the fixture's decimal texts must parse to the very same doubles as
  // these literals.
  EXPECT_EQ(k1.TI_arr[1].Min_Eng_Diap, 0.1);
  EXPECT_EQ(k1.TI_arr[1].Max_Eng_Diap, 32767.0);
  EXPECT_EQ(k1.TI_arr[1].Min_TM_Diap, -1.5);
  EXPECT_EQ(k1.TI_arr[1].Max_TM_Diap, 1E20);
  const T_KP& k2 = Station_Table[2];
  EXPECT_EQ(k2.NameKP, "\xCA\xCF-2 \xD1\xE5\xE2\xE5\xF0\xED\xE0\xFF");
  EXPECT_EQ(k2.TS_arr[1].AdrASDU, 99);  // differs from the station address: kept as read
  EXPECT_EQ(k2.TI_arr[1].NameTI, "");
  EXPECT_EQ(OPC_UA_password,
            "\xCF\xE0\xF0\xEE\xEB\xFC\xB9"
            "1");
  EXPECT_EQ(OPC_UA_username, "\xEE\xEF\xE5\xF0\xE0\xF2\xEE\xF0");
  EXPECT_EQ(OPC_UA_Port, 4840);
  EXPECT_TRUE(OPC_UA_use && OPC_UA_writable && OPC_UA_by_pwd && !OPC_UA_Control_podkl);
  // Link parameters in the grouped order.
  EXPECT_EQ(k1.IecDeviceVV.ComPort, "/dev/ttyS0");
  EXPECT_EQ(k2.IecDeviceVV.Name, "\xD1\xE2\xFF\xE7\xFC \xCA\xCF-2");
  EXPECT_EQ(k2.IecDeviceVV.BaudRate, 19200);
  EXPECT_EQ(k2.IecDeviceVV.sz_ASDUAddress, 2);
  EXPECT_EQ(k1.IecDeviceVV.bit_QU, 0);
  EXPECT_EQ(k2.IecDeviceVV.bit_QU, 33);  // stored as read
  EXPECT_EQ(k2.IecDeviceVV.sz_PrichinaPeredachi, 2);
  EXPECT_EQ(k2.IecDeviceVV.opros_na_ustr, 25);
  EXPECT_EQ(k2.RTU_TCP, 1);
  EXPECT_EQ(k2.PortTCP, 2404);
  EXPECT_FALSE(k2.IecDeviceVV.Virtual_com);
  EXPECT_TRUE(k1.IecDeviceVV.Virtual_com);
  EXPECT_EQ(k1.IecDeviceVV.Interval_opros_100, 15);
  EXPECT_EQ(k2.IecDeviceVV.Interval_opros_address_102, 5);

  const std::string tables = dump_tables();
  // The writer takes the station file's path and puts the link file next to it, under kp_path.
  Write_Iec101_Cfg(cfg_path(), "");
  // The writer's form is the LF fixture, whatever line ends were read.
  EXPECT_EQ(read_bytes(cfg_path()), read_bytes(kData + "roundtrip_lf.cfg"));
  EXPECT_EQ(read_bytes(kp_path()), read_bytes(kData + "roundtrip_kp.cfg"));

  // Program_Path is set again after the reset, as SetUp does, before the second read.
  Reset_Global_Tables();
  Program_Path = dir_ + "Orvastel";
  Read_Iec101_Cfg(cfg_path(), "");
  EXPECT_EQ(dump_tables(), tables);

  // A second write of the tables read back from the writer's own output must give the same bytes,
  // so writing is stable over repeated round trips.
  const std::string first_cfg = read_bytes(cfg_path());
  const std::string first_kp = read_bytes(kp_path());
  Write_Iec101_Cfg(cfg_path(), "");
  EXPECT_EQ(read_bytes(cfg_path()), first_cfg);
  EXPECT_EQ(read_bytes(kp_path()), first_kp);
}

// Runs the round trip once for the LF fixture and once for the CRLF fixture, both under the
// CfgRead prefix.
INSTANTIATE_TEST_SUITE_P(CfgRead, CfgRoundTrip, ::testing::Values("lf", "crlf"));

// Each measured value j stores v as Min_TM_Diap, -v as Max_TM_Diap, v/2 as Min_Eng_Diap and 2v as
// Max_Eng_Diap. The line ends with the telemetry pair, so v = 0.1 gives ",0.1,-0.1\n" and v = 1E20
// gives ",1E20,-1E20\n".
TEST_F(CfgWrite, RealsRoundTripExactly) {
  const double values[] = {0.1, -1.5, 1E20, 32767, 1.5E-6, -0.001, 123456.789, 1e15, 0};
  Station_Count = 1;
  T_KP& kp = Station_Table[1];
  kp.Kol_TI = static_cast<int32_t>(std::size(values));
  // count + 20, the same slack the reader gives its arrays.
  kp.TI_arr.resize(kp.Kol_TI + 20);
  for (int j = 1; j <= kp.Kol_TI; ++j) {
    const double v = values[j - 1];
    // In aggregate order the bounds after the addresses are Min_TM_Diap, Max_TM_Diap,
    // Min_Eng_Diap, Max_Eng_Diap, which the checks below confirm.
    kp.TI_arr[j] = T_TI{0, "", "t", 1, j, v, -v, v / 2, v * 2};
  }
  Write_Iec101_Cfg(cfg_path(), "");
  const std::string written = read_bytes(cfg_path());
  EXPECT_NE(written.find(",0.1,-0.1\n"), std::string::npos) << written;  // no 0.1000000000000001
  // The exponent is written with a capital E and with no padding digits.
  EXPECT_NE(written.find(",1E20,-1E20\n"), std::string::npos) << written;
  Reset_Global_Tables();
  Program_Path = dir_ + "Orvastel";
  Read_Iec101_Cfg(cfg_path(), "");
  ASSERT_EQ(Station_Table[1].Kol_TI, kp.Kol_TI);
  for (int j = 1; j <= kp.Kol_TI; ++j) {
    const double v = values[j - 1];
    const T_TI& t = Station_Table[1].TI_arr[j];
    EXPECT_EQ(t.Min_TM_Diap, v);
    EXPECT_EQ(t.Max_TM_Diap, -v);
    EXPECT_EQ(t.Min_Eng_Diap, v / 2);
    EXPECT_EQ(t.Max_Eng_Diap, v * 2);
  }
}

// ---------------------------------------------------------------------------------------------
// Reader

TEST_F(CfgRead, GoldenGrammar) {
  // Settings the file does not name keep their values.
  OPC_UA_by_pwd = true;
  OPC_UA_Control_podkl = true;
  OPC_UA_password = "old";
  const std::string src = dir_ + "grammar.cfg";
  write_bytes(src, read_bytes(kData + "grammar.cfg"));
  // The grammar fixture covers trimming, quoting, missing and empty fields, keyword case, comments
  // and the stop line in one file.
  Read_Iec101_Cfg(src, "");

  ASSERT_EQ(Station_Count, 2);  // nothing after the exact stop line
  const T_KP& k1 = Station_Table[1];
  EXPECT_EQ(k1.ASDU_Adr, 10);
  EXPECT_EQ(k1.NameKP, "\xD1\xF2\xE0\xED\xF6\xE8\xFF \xC0");  // trimmed
  EXPECT_EQ(k1.IP, "10.0.0.1");
  EXPECT_TRUE(k1.PereschetTI);
  EXPECT_TRUE(k1.Time_To_OPC);
  EXPECT_EQ(k1.Popravka_Time, 0);  // "x"

  ASSERT_EQ(k1.Kol_TS, 4);  // "ts" is no keyword
  // The array holds 4 + 20 = 24 entries: the signal count plus 20 spare.
  EXPECT_EQ(k1.TS_arr.size(), 24u);
  const T_TS& a = k1.TS_arr[1];
  EXPECT_EQ(a.NameTS, "\xC8\xEC\xFF, \xF1 \xE7\xE0\xEF\xFF\xF2\xEE\xE9");
  EXPECT_EQ(a.AdrASDU, 10);
  EXPECT_EQ(a.AdrIOA, 11);
  EXPECT_EQ(a.AdrASDU_TU, 10);
  EXPECT_EQ(a.AdrIOA_TU, 511);
  EXPECT_EQ(a.Type_TU, 1);
  EXPECT_EQ(a.Type_Var, 0);
  const T_TS& b = k1.TS_arr[2];  // fields 6.. missing
  EXPECT_EQ(b.NameTS, "\xED\xE5\xF2 \xE0\xE4\xF0\xE5\xF1\xEE\xE2");
  EXPECT_EQ(b.AdrASDU + b.AdrIOA + b.AdrASDU_TU + b.AdrIOA_TU + b.Type_TU, 0);
  EXPECT_EQ(k1.TS_arr[3].NameTS, "noquotes");
  // An empty field between two commas reads as 0 on a signal line, where an empty KP address is
  // refused (MalformedNumbersNameFileLineAndField).
  EXPECT_EQ(k1.TS_arr[3].AdrASDU, 0);  // empty field
  EXPECT_EQ(k1.TS_arr[3].AdrIOA, 12);
  EXPECT_EQ(k1.TS_arr[4].AdrASDU, 99);

  ASSERT_EQ(k1.Kol_TI, 4);
  const T_TI& ti = k1.TI_arr[1];  // "TI" reads like "TIT"
  EXPECT_EQ(ti.NameTI, "ti like tit");
  EXPECT_EQ(ti.AdrASDU, 10);
  EXPECT_EQ(ti.AdrIOA, 21);
  EXPECT_EQ(ti.Min_Eng_Diap, 1.0);
  EXPECT_EQ(ti.Max_Eng_Diap, 2.0);
  EXPECT_EQ(ti.Min_TM_Diap, 7.0);
  EXPECT_EQ(ti.Max_TM_Diap, 8.0);
  // A measured-value line that stops before the range fields leaves all four bounds at 0.
  const T_TI& eight = k1.TI_arr[2];
  EXPECT_EQ(eight.AdrIOA, 22);
  EXPECT_EQ(eight.Min_Eng_Diap, 0.0);
  EXPECT_EQ(eight.Max_Eng_Diap, 0.0);
  EXPECT_EQ(eight.Min_TM_Diap, 0.0);
  EXPECT_EQ(eight.Max_TM_Diap, 0.0);
  // Here the engineering range is present and the telemetry range missing, so only the latter
  // stays 0.
  const T_TI& ten = k1.TI_arr[3];
  EXPECT_EQ(ten.Min_Eng_Diap, -5.0);
  EXPECT_EQ(ten.Max_Eng_Diap, 5.0);
  EXPECT_EQ(ten.Min_TM_Diap, 0.0);
  EXPECT_EQ(ten.Max_TM_Diap, 0.0);
  EXPECT_EQ(k1.TI_arr[4].Min_Eng_Diap, 2.5);

  const T_KP& k2 = Station_Table[2];  // after " ;dll_plugun101", a comment
  EXPECT_EQ(k2.ASDU_Adr, 11);
  EXPECT_EQ(k2.NameKP, "Second");
  EXPECT_EQ(k2.IP, "");
  EXPECT_EQ(k2.Popravka_Time, 4);
  EXPECT_EQ(k2.Kol_TS + k2.Kol_TI, 0);

  EXPECT_FALSE(OPC_UA_use);  // "2" is not 1, and the line after the stop line is not read
  EXPECT_TRUE(OPC_UA_writable);
  // Unlike station lines, a server setting whose value is empty or not a number does not raise an
  // error, and the port and timeout both read 16670.
  EXPECT_EQ(OPC_UA_Port, 16670);                // empty
  EXPECT_EQ(OPC_UA_Timeout_of_control, 16670);  // "abc"
  EXPECT_EQ(OPC_UA_username, "\xEE\xEF\xE5\xF0\xE0\xF2\xEE\xF0");
  EXPECT_EQ(OPC_UA_password, "\xF1\xE5\xEA\xF0\xE5\xF2");
  EXPECT_TRUE(OPC_UA_by_pwd);
  EXPECT_TRUE(OPC_UA_Control_podkl);
  EXPECT_EQ(Timeout_Merc230, 10);  // "Timeoutm230" is ignored
}

// A station file that does not exist is not an error: the read returns without touching the
// tables.
TEST_F(CfgRead, MissingFileChangesNothing) {
  Station_Count = 3;
  Station_Table[1].NameKP = "kept";
  Read_Iec101_Cfg(dir_ + "none.cfg", "");
  EXPECT_EQ(Station_Count, 3);
  EXPECT_EQ(Station_Table[1].NameKP, "kept");
}

// The stop line must match exactly once a trailing CR is removed. The second text also shows that
// a last line without a line end is still read.
TEST_F(CfgRead, StopLineWithCrLfAndLastLineWithoutEnd) {
  read_text("KP,1,1,a,b\r\n;dll_plugun101\r\nKP,2,1,c,d\r\n");
  EXPECT_EQ(Station_Count, 1);
  read_text("KP,1,1,a,b\n;dll_plugun101 \nKP,2,1,c,d");  // not exact: a comment
  ASSERT_EQ(Station_Count, 2);
  EXPECT_EQ(Station_Table[2].IP, "d");
}

// A row reused from an earlier read starts clean; its link parameters stay with the row while
// "iec101kp.cfg" is missing.
TEST_F(CfgRead, RereadStartsRowsClean) {
  read_text(
      "KP,1,1,old,1.1.1.1\nPER,1\nTIM,1\nPOPR,5\nTS,1001,1,,\"s\",8272,1,1\n"
      "TIT,1001,1,,\"t\",8280,1,2,1,2\nKP,2,1,second,2.2.2.2\n");
  // These fields are set by hand to see which of them a second read clears: link values stay,
  // run-time state and signals do not.
  Station_Table[1].IecDeviceVV.ComPort = "/dev/ttyS3";
  Station_Table[1].RTU_TCP = 1;
  Station_Table[1].Connected = true;
  Station_Table[1].Nom_OPC_TS = 7;
  read_text("KP,9,1,new,9.9.9.9\n");
  ASSERT_EQ(Station_Count, 1);
  const T_KP& kp = Station_Table[1];
  EXPECT_EQ(kp.NameKP, "new");
  EXPECT_EQ(kp.ASDU_Adr, 9);
  EXPECT_FALSE(kp.PereschetTI);
  EXPECT_FALSE(kp.Time_To_OPC);
  EXPECT_EQ(kp.Popravka_Time, 0);
  EXPECT_EQ(kp.Kol_TS, 0);
  EXPECT_EQ(kp.Kol_TI, 0);
  EXPECT_TRUE(kp.TS_arr.empty());
  EXPECT_TRUE(kp.TI_arr.empty());
  EXPECT_FALSE(kp.Connected);
  EXPECT_EQ(kp.Nom_OPC_TS, 0);
  // With no link file present, the row keeps its earlier link parameters and RTU_TCP.
  EXPECT_EQ(kp.IecDeviceVV.ComPort, "/dev/ttyS3");
  EXPECT_EQ(kp.RTU_TCP, 1);
}

// Fields are counted from 0 at the keyword. "TS,abc" fails in field 1, and "KP,1,one" in field 2.
// A field that has a known member is named by it, others by position. Integer fields refuse "1.5",
// and real fields refuse "1..2", "1e" and "nan".
TEST_F(CfgRead, MalformedNumbersNameFileLineAndField) {
  struct Case {
    std::string line;
    std::string field;
    std::string what;
  };
  const std::string head = "; header\nKP,5,1,a,b\n";  // the tested line is line 3
  const Case cases[] = {
      {"KP,x,1,a,b", "ASDU_Adr", "iec101.cfg:3: bad number in field ASDU_Adr: 'x'"},
      {"KP,,1,a,b", "ASDU_Adr", "iec101.cfg:3: bad number in field ASDU_Adr: ''"},
      {"KP,1,one,a,b", "field 2", "iec101.cfg:3: bad number in field 2: 'one'"},
      {"TS,1001,5,,\"a\",8272,5,x1", "AdrIOA", "iec101.cfg:3: bad number in field AdrIOA: 'x1'"},
      {"TS,abc,5,,\"a\",8272", "field 1", "iec101.cfg:3: bad number in field 1: 'abc'"},
      {"TS,1001,5,,\"a\"", "field 5", "iec101.cfg:3: bad number in field 5: ''"},
      {"TS,1001,5,,\"a\",8272,5,1,q", "AdrASDU_TU",
       "iec101.cfg:3: bad number in field AdrASDU_TU: 'q'"},
      {"TS,1001,5,,\"a\",8272,5,1,1,1,1.5", "Type_TU",
       "iec101.cfg:3: bad number in field Type_TU: '1.5'"},
      {"TIT,1001,5,,\"a\",8280,z", "AdrASDU", "iec101.cfg:3: bad number in field AdrASDU: 'z'"},
      {"TIT,1001,5,,\"a\",8280,5,1,1..2", "Min_Eng_Diap",
       "iec101.cfg:3: bad number in field Min_Eng_Diap: '1..2'"},
      {"TI,1001,5,,\"a\",8280,5,1,1,2,1,2,abc", "field 12",
       "iec101.cfg:3: bad number in field 12: 'abc'"},
      {"TIT,1001,5,,\"a\",8280,5,1,1,2,1,2,1,2,0,1e", "Max_TM_Diap",
       "iec101.cfg:3: bad number in field Max_TM_Diap: '1e'"},
      {"TIT,1001,5,,\"a\",8280,5,1,1,2,1,2,1,2,nan", "Min_TM_Diap",
       "iec101.cfg:3: bad number in field Min_TM_Diap: 'nan'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const orv::EConfigError e = read_error(head + c.line + "\nKP,6,1,c,d\n");
    EXPECT_EQ(e.file, "iec101.cfg");
    EXPECT_EQ(e.line, 3);
    EXPECT_EQ(e.field, c.field);
    EXPECT_EQ(std::string(e.what()), c.what);
    // Reading stops at the faulty line: the station before it stays counted, and neither the
    // faulty line nor anything after it is added.
    EXPECT_EQ(Station_Count, 1);  // nothing after the fault
    EXPECT_EQ(Station_Table[1].Kol_TS + Station_Table[1].Kol_TI, 0);
  }
}

// The field is 1001 characters long, but the message stays under 120 characters and shows the cut
// with "..." before the closing quote.
TEST_F(CfgRead, LongBadFieldIsCutInTheMessage) {
  const orv::EConfigError e = read_error("KP," + std::string(1000, '7') + "x,1,a,b\n");
  EXPECT_LT(std::string(e.what()).size(), 120u);
  EXPECT_NE(std::string(e.what()).find("...'"), std::string::npos);
}

TEST_F(CfgRead, StationLinesBeforeTheFirstKpAreRefused) {
  for (const std::string kw : {"TS", "TIT", "TI", "PER", "TIM", "POPR"}) {
    SCOPED_TRACE(kw);
    const orv::EConfigError e = read_error(";c\n" + kw + ",1001,5,,\"a\",8272,5,1\nKP,1,1,a,b\n");
    EXPECT_EQ(e.line, 2);
    EXPECT_EQ(e.field, kw);
    EXPECT_EQ(std::string(e.what()), "iec101.cfg:2: " + kw + " line before the first KP line");
    EXPECT_EQ(Station_Count, 0);
  }
  // Server lines need no station.
  read_text("OPC_UA_Port,4841\n");
  EXPECT_EQ(OPC_UA_Port, 4841);
}

TEST_F(CfgRead, CapacityOfStations) {
  std::string text;
  for (int i = 1; i <= Max_Devices; ++i) text += "KP," + std::to_string(i) + ",1,n,ip\n";
  read_text(text);
  EXPECT_EQ(Station_Count, Max_Devices);

  const orv::EConfigError e = read_error(text + "KP,981,1,n,ip\n");
  EXPECT_EQ(e.line, Max_Devices + 1);
  EXPECT_EQ(e.field, "station count");
  EXPECT_EQ(std::string(e.what()), "iec101.cfg:981: more than 980 stations");
  EXPECT_EQ(Station_Count, Max_Devices);
}

TEST_F(CfgRead, CapacityOfSignals) {
  std::string text = "KP,1,1,a,b\n";
  for (int i = 0; i < Max_Arm_Signals / 2; ++i) text += "TS,1001,1,,\"s\",8272,1,1\n";
  text += "KP,2,1,c,d\n";
  for (int i = 0; i < Max_Arm_Signals / 2; ++i) text += "TIT,1001,1,,\"t\",8280,1,1\n";
  read_text(text);
  EXPECT_EQ(Station_Table[1].Kol_TS + Station_Table[2].Kol_TI, Max_Arm_Signals);

  const orv::EConfigError e = read_error(text + "TI,1002,2,,\"t\",8280,1,1\n");
  EXPECT_EQ(e.line, Max_Arm_Signals + 3);
  EXPECT_EQ(e.field, "signal count");
  EXPECT_EQ(std::string(e.what()), "iec101.cfg:10003: more than 10000 signals");
  EXPECT_EQ(Station_Table[2].Kol_TI, Max_Arm_Signals / 2);
  // The refused line leaves the last station's count and its array size (5000 + 20) as they were.
  EXPECT_EQ(Station_Table[2].TI_arr.size(), static_cast<size_t>(Max_Arm_Signals / 2 + 20));
}

TEST_F(CfgRead, UnreadableFilesAreConfigErrors) {
  ASSERT_TRUE(fs::create_directory(cfg_path()));
  try {
    Read_Iec101_Cfg(cfg_path(), "");
    ADD_FAILURE() << "no error";
  } catch (const orv::EConfigError& e) {
    EXPECT_EQ(e.file, "iec101.cfg");
    EXPECT_EQ(e.line, 0);
    EXPECT_EQ(std::string(e.what()).rfind("iec101.cfg: cannot ", 0), 0u) << e.what();
  }
  fs::remove(cfg_path());

  // Here the station file reads fine, and the directory sits where the link file belongs, so the
  // error names "iec101kp.cfg".
  ASSERT_TRUE(fs::create_directory(kp_path()));
  const orv::EConfigError e = read_error("KP,1,1,a,b\n");
  EXPECT_EQ(e.file, "iec101kp.cfg");
  EXPECT_EQ(e.line, 0);
  EXPECT_EQ(std::string(e.what()).rfind("iec101kp.cfg: cannot read", 0), 0u) << e.what();
}

// ---------------------------------------------------------------------------------------------
// "iec101kp.cfg"

TEST_F(CfgKp, ShortFileReadsZerosAndTheTwoDefaults) {
  // A text line ends without its CR, also at the very end of the file.
  write_bytes(kp_path(), "1\r\n/dev/ttyS9\r");
  read_text("KP,4,1,a,b\n");
  EXPECT_EQ(Station_Table[1].IecDeviceVV.ComPort, "/dev/ttyS9");

  // Eleven lines: the count, then ComPort, BaudRate, Parity, Name, LinkTimeOut, Retries,
  // PollingCycle, LinkAddress and two more lines. Every line past the file's end reads as 0, apart
  // from the two defaults checked below.
  write_bytes(kp_path(), "1\n/dev/ttyUSB0\n9600\nN\nlink\n100\n2\n300\n4\n5\n6\n");
  read_text("KP,4,1,a,b\n");
  ASSERT_EQ(Station_Count, 1);
  const T_KP& kp = Station_Table[1];
  const TIecDeviceVV& d = kp.IecDeviceVV;
  EXPECT_EQ(d.ComPort, "/dev/ttyUSB0");
  EXPECT_EQ(d.BaudRate, 9600);
  EXPECT_EQ(d.Parity, "N");
  EXPECT_EQ(d.Name, "link");
  EXPECT_EQ(d.LinkTimeOut, 100);
  EXPECT_EQ(d.Retries, 2);
  EXPECT_EQ(d.PollingCycle, 300);
  EXPECT_EQ(d.LinkAddress, 4);
  EXPECT_EQ(d.ConfirmationTimeout, 6);  // the second of the two lines
  EXPECT_EQ(d.TerminationTimeout, 0);
  EXPECT_EQ(d.sz_ASDUAddress, 0);
  EXPECT_EQ(d.bit_QU, 0);
  EXPECT_EQ(d.sz_PrichinaPeredachi, 1);  // 0 -> 1
  EXPECT_EQ(d.opros_na_ustr, 10);        // 0 -> 10
  EXPECT_EQ(kp.RTU_TCP, 0);
  EXPECT_FALSE(d.Virtual_com);
  EXPECT_EQ(d.Interval_opros_address_102, 0);
}

TEST_F(CfgKp, BadIntegerNamesFileLineAndField) {
  std::string good = "1\ncom\n9600\nN\nlink";
  for (int i = 0; i < 10; ++i) good += "\n" + std::to_string(i + 1);
  good += "\n5\n1\n10\n0\n0\n0\n1\n2\n3\n";
  read_text("KP,1,1,a,b\n");
  write_bytes(kp_path(), good);
  Read_Iec101_Cfg(cfg_path(), "");
  EXPECT_EQ(Station_Table[1].IecDeviceVV.bit_QU, 5);

  struct Case {
    int line;
    std::string field;
  };
  const Case cases[] = {{1, "station count"}, {3, "BaudRate"},
                        {6, "LinkTimeOut"},   {11, "ConfirmationTimeout"},
                        {16, "bit_QU"},       {18, "opros_na_ustr"},
                        {21, "Virtual_com"},  {24, "Interval_opros_address_102"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::vector<std::string> lines;
    std::stringstream ss(good);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    // Each case makes one line "7x" and writes the file with CRLF endings, so line numbers are
    // counted the same with either line end.
    lines[c.line - 1] = "7x";
    std::string kp;
    for (const auto& l : lines) kp += l + "\r\n";
    const orv::EConfigError e = read_error("KP,1,1,a,b\n", kp);
    EXPECT_EQ(e.file, "iec101kp.cfg");
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.field, c.field);
    EXPECT_EQ(std::string(e.what()), "iec101kp.cfg:" + std::to_string(c.line) +
                                         ": bad number in field " + c.field + ": '7x'");
  }
  // An empty line where a number belongs is no number either.
  const orv::EConfigError e = read_error("KP,1,1,a,b\n", "1\ncom\n\n");
  EXPECT_EQ(e.line, 3);
}

TEST_F(CfgKp, CountOutOfRange) {
  for (const std::string n : {"981", "-1"}) {
    SCOPED_TRACE(n);
    const orv::EConfigError e = read_error("KP,1,1,a,b\n", n + "\n");
    EXPECT_EQ(e.file, "iec101kp.cfg");
    EXPECT_EQ(e.line, 1);
    EXPECT_EQ(e.field, "station count");
  }
}

TEST_F(CfgKp, CountShortensOrExtendsTheStations) {
  read_text("KP,1,1,a,b\nKP,2,1,c,d\nKP,3,1,e,f\nTS,1003,3,,\"s\",8272,3,1\n");
  ASSERT_EQ(Station_Count, 3);

  // A link count below the number of KP lines shortens Station_Count. The row after it stays in
  // the table but is no longer counted.
  write_bytes(kp_path(), "2\n");
  Read_Iec101_Cfg(cfg_path(), "");
  EXPECT_EQ(Station_Count, 2);
  EXPECT_EQ(Station_Table[3].NameKP, "e");  // still there, no longer counted

  // Rows beyond the KP lines: link parameters only, nothing left from the earlier read.
  write_bytes(cfg_path(), "KP,1,1,a,b\n");
  // Three blocks of 14 lines for a station file with one KP: rows 2 and 3 come into the count with
  // link values from the file and start empty otherwise.
  write_bytes(kp_path(),
              "3\nA\n1\nN\nna\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n"
              "B\n2\nN\nnb\n2\n2\n2\n2\n2\n2\n2\n2\n2\n2\n"
              "C\n3\nE\nnc\n3\n3\n3\n3\n3\n3\n3\n3\n3\n3\n");
  Read_Iec101_Cfg(cfg_path(), "");
  ASSERT_EQ(Station_Count, 3);
  EXPECT_EQ(Station_Table[1].NameKP, "a");
  EXPECT_EQ(Station_Table[3].NameKP, "");
  EXPECT_EQ(Station_Table[3].Kol_TS, 0);
  EXPECT_TRUE(Station_Table[3].TS_arr.empty());
  EXPECT_EQ(Station_Table[3].IecDeviceVV.ComPort, "C");
  EXPECT_EQ(Station_Table[3].IecDeviceVV.Parity, "E");
  EXPECT_EQ(Station_Table[2].IecDeviceVV.BaudRate, 2);
}

// ---------------------------------------------------------------------------------------------
// Writers

// ---------------------------------------------------------------------------------------------
// Writers

TEST_F(CfgWrite, ZeroStationsStillKeepTheServerSettings) {
  OPC_UA_use = true;
  OPC_UA_by_pwd = true;
  OPC_UA_Control_podkl = true;
  OPC_UA_Port = 4841;
  OPC_UA_password = "pw";
  OPC_UA_username = "user";
  OPC_UA_Timeout_of_control = 7;
  Timeout_Merc230 = 25;
  Write_Iec101_Cfg(cfg_path(), "");
  // Even with no station, the header ";kol,0" and every server setting are written in this fixed
  // order, with booleans as 0 or 1, and the link file holds only the count.
  EXPECT_EQ(read_bytes(cfg_path()),
            ";kol,0\nOPC_UA_use,1\nOPC_UA_writable,0\nOPC_UA_by_pwd,1\nOPC_UA_Control_podkl,1\n"
            "OPC_UA_Port,4841\nOPC_UA_password,pw\nOPC_UA_username,user\n"
            "OPC_UA_Timeout_of_control,7\nTimeoutm230,25\n");
  EXPECT_EQ(read_bytes(kp_path()), "0\n");

  const std::string before = dump_tables();
  Reset_Global_Tables();
  Program_Path = dir_ + "Orvastel";
  Read_Iec101_Cfg(cfg_path(), "");
  EXPECT_EQ(dump_tables(), before);
}

TEST_F(CfgWrite, BothFilesAreOwnerOnly) {
  fill_one_station();
  // The old file is 0644 before the write. Both files end up 0600, so the mode is set by the
  // writer and not kept from the file that was there.
  write_bytes(cfg_path(), "old");
  ::chmod(cfg_path().c_str(), 0644);
  Write_Iec101_Cfg(cfg_path(), "");
  for (const auto& p : {cfg_path(), kp_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
  }
}

TEST_F(CfgWrite, TextsThatWouldNotReadBackAreRefusedBeforeAnyFileIsTouched) {
  struct Case {
    const char* name;
    void (*change)();
    const char* message;  // part of what()
  };
  // Each case breaks one text or number in a valid station. Commas, quotes, CR and LF are refused
  // in texts that go into comma-separated lines, and CR and LF in link texts, which take whole
  // lines.
  const Case cases[] = {
      {"comma in NameKP", [] { Station_Table[1].NameKP = "a,b"; }, "station 1 'a,b': NameKP"},
      {"quote in NameKP", [] { Station_Table[1].NameKP = "a\"b"; }, "NameKP must not contain"},
      {"blank after NameKP", [] { Station_Table[1].NameKP = "KP "; }, "NameKP must not start"},
      {"line feed in NameKP", [] { Station_Table[1].NameKP = "a\nb"; }, "NameKP must not contain"},
      {"comma in IP", [] { Station_Table[1].IP = "1,2"; }, "station 1 'KP3': IP"},
      {"quote in NameTS", [] { Station_Table[1].TS_arr[1].NameTS = "x\"y"; },
       "station 1 'KP3', indication 1: NameTS"},
      {"CR in NameTI", [] { Station_Table[1].TI_arr[1].NameTI = "x\ry"; },
       "station 1 'KP3', measured value 1: NameTI"},
      {"NaN bound", [] { Station_Table[1].TI_arr[1].Min_TM_Diap = std::nan(""); },
       "Min_TM_Diap must be a finite number"},
      {"infinite bound",
       [] { Station_Table[1].TI_arr[1].Max_Eng_Diap = std::numeric_limits<double>::infinity(); },
       "Max_Eng_Diap must be a finite number"},
      {"largest double", [] { Station_Table[1].TI_arr[1].Max_TM_Diap = -1.7976931348623157e308; },
       "Max_TM_Diap is too large"},
      {"comma in password", [] { OPC_UA_password = "p,w"; }, "OPC_UA_password must not contain"},
      {"quote in user name", [] { OPC_UA_username = "\"u"; }, "OPC_UA_username must not contain"},
      {"LF in ComPort", [] { Station_Table[1].IecDeviceVV.ComPort = "a\n"; }, "ComPort"},
      {"CR in Parity", [] { Station_Table[1].IecDeviceVV.Parity = "\rN"; }, "Parity"},
      {"LF in link Name", [] { Station_Table[1].IecDeviceVV.Name = "a\nb"; }, "Name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tables and files are rebuilt for each case, so every refusal is tested on its own against
    // known old contents.
    Reset_Global_Tables();
    Program_Path = dir_ + "Orvastel";
    fill_one_station();
    c.change();
    write_bytes(cfg_path(), "old cfg");
    write_bytes(kp_path(), "old kp");
    try {
      Write_Iec101_Cfg(cfg_path(), "");
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // "p,w" is the refused password, and no message may contain it.
      EXPECT_EQ(std::string(e.what()).find("p,w"), std::string::npos);  // no secret shown
    }
    EXPECT_EQ(read_bytes(cfg_path()), "old cfg");
    EXPECT_EQ(read_bytes(kp_path()), "old kp");
    // Only the two old files remain in the directory, so a refused write leaves no temporary file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 2);
  }
}

TEST_F(CfgWrite, CountsOutsideTheirArraysAreRefused) {
  fill_one_station();
  // TS_arr has 21 entries, so a count of 21 would need index 21.
  Station_Table[1].Kol_TS = 21;  // TS_arr holds 0..20
  EXPECT_THROW(Write_Iec101_Cfg(cfg_path(), ""), std::out_of_range);
  Station_Table[1].Kol_TS = 0;
  Station_Table[1].Kol_TI = -1;
  // Write_Elem_Code checks counts the same way: a negative count is refused too.
  EXPECT_THROW(Write_Elem_Code(cfg_path()), std::out_of_range);
  Station_Table[1].Kol_TI = 0;
  Station_Count = Max_Devices + 1;
  EXPECT_THROW(Write_Iec101_Cfg(cfg_path(), ""), std::out_of_range);
  // None of the refused writes created either file, so the counts are checked before anything is
  // written.
  EXPECT_FALSE(fs::exists(cfg_path()));
  EXPECT_FALSE(fs::exists(kp_path()));
}

TEST_F(CfgWrite, FailedFirstFileLeavesTheLinkFileAlone) {
  fill_one_station();
  write_bytes(kp_path(), "old kp");
  // The station file cannot be created in a missing directory. The link file still holds its old
  // text, so a failed first file stops the write before the link file.
  EXPECT_THROW(Write_Iec101_Cfg(dir_ + "no-such-dir/iec101.cfg", ""), orv::EInOutError);
  EXPECT_EQ(read_bytes(kp_path()), "old kp");
}

TEST_F(CfgWrite, ElementCode) {
  fill_one_station();
  T_KP& kp = Station_Table[1];
  // Station 1 gets one indication and one measured value with known numbers. Station 2 is added
  // with an address and a name only.
  kp.TS_arr[1] = T_TS{0, "", "ts, 1", 3, 11, 4, 511, 0, 3};
  kp.TI_arr[1] = T_TI{0, "", "ti", 3, 21, 0, 100, -1.5, 1E20};
  Station_Count = 2;
  Station_Table[2].ASDU_Adr = 8;
  Station_Table[2].NameKP = "\xCA\xCF 8";
  Write_Elem_Code(cfg_path());
  // Stations get codes 1000 + index (1001, 1002), and each KP line is followed by an SST line for
  // it. A quoted name keeps its comma. The engineering pair (-1.5, 1E20) is written three times
  // before the telemetry pair (0, 100), and an empty IP leaves an empty last field.
  EXPECT_EQ(read_bytes(cfg_path()),
            ";kol,2\n"
            "KP,3,1001,1,KP3,10.0.0.3\n"
            "KP,8,1002,1,\xCA\xCF 8,\n"
            "SST,1001,KP3\n"
            "SST,1002,\xCA\xCF 8\n"
            "TS,1001,3,,\"ts, 1\",8272,3,11,4,511,0,0\n"
            "TIT,1001,3,,\"ti\",8280,3,21,-1.5,1E20,-1.5,1E20,-1.5,1E20,0,100\n");

  kp.NameKP = "a,b";
  // A refused name leaves the old file in place.
  write_bytes(cfg_path(), "old");
  EXPECT_THROW(Write_Elem_Code(cfg_path()), std::invalid_argument);
  EXPECT_EQ(read_bytes(cfg_path()), "old");
}

// Each call advances the index even past the end. A line that is not a number reads as 0, a line
// past the end reads as "" or 0, and index -2 gives "" and advances to -1.
TEST(CfgLines, NextLine) {
  const std::vector<std::string> lines = {"abc", "42", "x"};
  int32_t i = 0;
  EXPECT_EQ(Next_Line_Str(lines, i), "abc");
  EXPECT_EQ(Next_Line_Int(lines, i), 42);
  EXPECT_EQ(Next_Line_Int(lines, i), 0);  // not a number
  EXPECT_EQ(i, 3);
  EXPECT_EQ(Next_Line_Str(lines, i), "");
  EXPECT_EQ(Next_Line_Int(lines, i), 0);
  EXPECT_EQ(i, 5);
  i = -2;
  EXPECT_EQ(Next_Line_Str(lines, i), "");
  EXPECT_EQ(i, -1);
}

// ---------------------------------------------------------------------------------------------
// What a file edited on the board can get wrong

// "iec101kp.cfg" for stations given as {RTU_TCP, PortTCP}, every block whole.
std::string kp_of(const std::vector<std::pair<int, int>>& stations) {
  std::string s = std::to_string(stations.size()) + "\n";
  for (size_t i = 0; i < stations.size(); ++i)
    s += "127.0.0.1\n9600\nN\nn\n100\n3\n100\n" + std::to_string(i + 1) +
         "\n500\n500\n1000\n1\n2\n1\n";
  for (size_t i = 0; i < stations.size(); ++i) s += "0\n";
  for (size_t i = 0; i < stations.size(); ++i) s += "1\n10\n";
  for (const auto& [rtu, port] : stations)
    s += std::to_string(rtu) + "\n" + std::to_string(port) + "\n0\n";
  for (size_t i = 0; i < stations.size(); ++i) s += "15\n0\n0\n";
  return s;
}

// What can only be read wrongly is refused with file, line and cause; what a working board may
// rely on is read as ever and noted as one warning.
TEST_F(CfgRead, WhatCanOnlyBeReadWronglyIsRefusedTheRestIsWarnedOf) {
  struct Case {
    std::string name;
    std::string cfg;
    std::optional<std::string> kp;  // nullopt: no such file
    std::string refused;            // start of the error; "" = taken
    std::string warned;             // start of the one warning; "" = none
  };
  // Three station files share a prefix: one, two or three KP lines, each station named by a single
  // letter.
  const std::string one = "KP,1,1,A,h\n";
  const std::string two = one + "KP,2,1,B,h\n";
  const std::string three = two + "KP,3,1,C,h\n";
  const std::string kp2 = kp_of({{1, 2404}, {1, 2405}});
  const std::string kp1 = kp_of({{1, 2404}});
  // Builds an indication line for the given name, common address and object address, with every
  // optional field present.
  auto ts = [](const std::string& name, int ca, int ioa) {
    return "TS,1001,1,,\"" + name + "\",8272," + std::to_string(ca) + "," + std::to_string(ioa) +
           ",0,0,0,0\n";
  };
  const std::vector<Case> cases = {
      {"TCP port above 65535", one, kp_of({{1, 70000}}),
       "iec101kp.cfg:20: station 1: PortTCP out of range 1..65535: 70000", ""},
      {"TCP port 0", one, kp_of({{1, 0}}), "iec101kp.cfg:20: station 1: PortTCP out of range", ""},
      {"second station's TCP port", two, kp_of({{1, 2404}, {1, 65536}}),
       "iec101kp.cfg:40: station 2: PortTCP out of range", ""},
      {"a serial station's unused TCP port", one, kp_of({{0, 70000}}), "", ""},
      {"count above its blocks", three, "3" + kp2.substr(1),
       "iec101kp.cfg:1: the station count 3 needs 70 lines, the file has 47: blocks for 2 "
       "stations, the count does not match them",
       ""},
      {"count below its blocks", two, "1" + kp2.substr(1),
       "iec101kp.cfg:16: bad number in field bit_QU", ""},
      {"empty link file for stations", one, "", "iec101kp.cfg:1: the file is empty", ""},
      {"blank link file for stations", one, "\n\r\n", "iec101kp.cfg:1: the file is empty", ""},
      {"empty link file without stations", ";kol,0\n", "", "", ""},
      {"empty station file", "", std::nullopt,
       "iec101.cfg:1: no station, signal or setting line: the file is empty", ""},
      {"binary station file",
       std::string("\x7F"
                   "ELF\x02\x01\x01\0\0",
                   9),
       std::nullopt,
       "iec101.cfg:1: no station, signal or setting line: '\x7F"
       "ELF",
       ""},
      {"byte order mark before a keyword", "\xEF\xBB\xBF" + one + "PER,1\n", kp1,
       "iec101.cfg:1: the file starts with a UTF-8 byte order mark", ""},
      {"byte order mark before a comment", "\xEF\xBB\xBF;kol,1\n" + one, kp1, "",
       "iec101.cfg:1: the text reads as UTF-8"},
      {"names in UTF-8", one + ts("\xD0\x9F\xD0\xA1 \xD0\xA1", 1, 1), kp1, "",
       "iec101.cfg:2: the text reads as UTF-8"},
      {"names in Windows-1251", "KP,1,1,\xCF\xD1,h\n" + ts("\xCF\xD1 \xD1\xE5\xE2", 1, 1), kp1, "",
       ""},
      {"signals of a station on one address",
       one + ts("a", 1, 5) + ts("b", 1, 7) + "TIT,1001,1,,\"c\",8280,1,5\n" + ts("d", 1, 7), kp1,
       "",
       "iec101.cfg:4: station 1 'A': signal 'c' has the addresses of signal 'a' (line 2), common "
       "address 1 and object address 5: only the first gets values (2 signals in all"},
      {"one address on two stations, other common address, no address yet",
       one + ts("a", 1, 5) + ts("b", 2, 5) + ts("c", 1, 0) + ts("d", 1, 0) + "KP,2,1,B,h\n" +
           ts("e", 1, 5),
       kp2, "", ""},
      {"last line cut", one + "TIT,1001,1,,\"t\",8280,1,20", kp1, "",
       "iec101.cfg:2: the last line has no line end"},
      {"one line without a line end", "KP,1,1,A,h", kp1, "", ""},
      {"link file with a line past its blocks", one, kp1 + "note\n", "",
       "iec101kp.cfg:25: a line past the 24 lines that the station count 1 takes"},
      {"link file cut in its last block", one, kp1.substr(0, kp1.size() - 4), "",
       "iec101kp.cfg:1: the station count 1 needs 24 lines, the file has 22: the file is cut "
       "short; the missing values read as 0"},
      {"link file cut inside its last line", one, kp1.substr(0, kp1.size() - 1) + "5", "",
       "iec101kp.cfg:24: the last line has no line end"},
      {"name cut inside its quotes", one + "TS,1001,1,,\"cut, name\n", kp1,
       "iec101.cfg:2: the text in field 4 has no closing '\"': the line ends inside the quotes, "
       "so field 5 is missing",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from only its own files: the link file is removed first and written again
    // only when the case has one.
    write_bytes(cfg_path(), c.cfg);
    std::error_code ec;
    fs::remove(kp_path(), ec);
    if (c.kp) write_bytes(kp_path(), *c.kp);
    TIec101_Read_Notes notes;
    std::string refused;
    try {
      Read_Iec101_Cfg(cfg_path(), "", &notes);
    } catch (const orv::EConfigError& e) {
      refused = e.what();
    }
    // Only the start of the message is pinned, so the text that follows may change freely.
    EXPECT_TRUE(c.refused.empty() ? refused.empty() : refused.starts_with(c.refused)) << refused;
    if (!c.refused.empty()) continue;
    if (c.warned.empty()) {
      // The message after << is built only when the check fails, so front() is called only when a
      // warning exists.
      EXPECT_TRUE(notes.warnings.empty()) << notes.warnings.front().what();
    } else {
      ASSERT_EQ(notes.warnings.size(), 1u);
      EXPECT_TRUE(std::string(notes.warnings[0].what()).starts_with(c.warned))
          << notes.warnings[0].what();
    }
  }
}

// A warned file is read as it always was: the port of the second station stays its own.
TEST_F(CfgRead, WarnedFilesReadAsBefore) {
  // Three causes of warning: a line after the link blocks, two indications with the same
  // addresses, and a last line with no line end.
  write_bytes(kp_path(), kp_of({{1, 2404}, {1, 2405}}) + "note\n");
  TIec101_Read_Notes notes;
  read_text("KP,1,1,A,h\nTS,1001,1,,\"a\",8272,1,5\nTS,1001,1,,\"b\",8272,1,5\nKP,2,1,B,h");
  Read_Iec101_Cfg(cfg_path(), "", &notes);
  EXPECT_EQ(notes.warnings.size(), 3u);
  ASSERT_EQ(Station_Count, 2);
  EXPECT_EQ(Station_Table[1].Kol_TS, 2);
  EXPECT_EQ(Station_Table[1].TS_arr[2].NameTS, "b");
  // The second station's port is the one from its own block, even though the file carries an extra
  // line.
  EXPECT_EQ(Station_Table[2].PortTCP, 2405);
  EXPECT_EQ(Station_Table[2].IecDeviceVV.Interval_opros_100, 15);
}

}  // namespace
