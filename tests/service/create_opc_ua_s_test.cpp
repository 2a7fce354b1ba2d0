/*
 * Tests for the OPC UA side of the service, run against a fake library that records each call and
 * plays the server: name transliteration, numbering of rows and registering of groups and
 * variables, start and stop of the server thread, and routing of client writes into the command
 * slots of stations. The fixture resets the global service state and points Program_Path at the
 * fake library. Each test fills a plant, calls Build_OPC_UA_Space and waits for the fake's server
 * state 1 before it reads the call log or the global tables. TearDown stops the server.
 */
#include "service/create_opc_ua_s.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "service/OPC_UA_Thread.h"
#include "service/Tag_Push.h"
#include "service/U_OPC_UA.h"
#include "service_fixture.h"

namespace {

using orv::svc_test::FakeLib;
using orv::svc_test::Plant;
using orv::svc_test::StationSpec;

// One console line: "YYYY-MM-DD hh:mm:ss LVL text" and CR LF.
bool is_console_line(const std::string& line, const std::string& level, const std::string& text) {
  // Each 'd' marks a position that must hold a digit; every other character of the pattern must
  // match exactly.
  const std::string pattern = "dddd-dd-dd dd:dd:dd ";
  // Only the first 20 characters are taken from the line itself, so this compares everything after
  // the time stamp. A line shorter than the pattern yields an expected string longer than the
  // line, so it returns false here, and the loop below never indexes past the end.
  if (line != line.substr(0, pattern.size()) + level + " " + text + "\r\n") return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    // At a 'd' position any digit passes; elsewhere the separator must match.
    if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Node names

TEST(OpcUaTranslit, NamesBecomeLatinIdentifiers) {
  struct Case {
    std::string in;
    bool keep_dots;
    std::string out;
  };
  // By these cases a leading digit becomes 'n' and '.' becomes '_' unless keep_dots is set: "1KP"
  // gives "nKP" and "K1.2" gives "K1_2".
  const Case cases[] = {
      {"2-\xE9 \xCA\xCF.1", false, "n_i_KP_1"},  // 2-й КП.1
      {"2-\xE9 \xCA\xCF.1", true, "n_i_KP.1"},
      {"1KP", false, "nKP"},
      {"K1.2", false, "K1_2"},
      // А..Я with Ё after Е, then а..я with ё.
      {"\xC0\xC1\xC2\xC3\xC4\xC5\xA8\xC6\xC7\xC8\xC9\xCA\xCB\xCC\xCD\xCE\xCF\xD0\xD1\xD2\xD3\xD4"
       "\xD5\xD6\xD7\xD8\xD9\xDA\xDB\xDC\xDD\xDE\xDF",
       false, "ABVGDEEGZIIKLMNOPRSTYFHCCSSIIIEUA"},
      {"\xE0\xE1\xE2\xE3\xE4\xE5\xB8\xE6\xE7\xE8\xE9\xEA\xEB\xEC\xED\xEE\xEF\xF0\xF1\xF2\xF3\xF4"
       "\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF",
       false, "abvgdeegziiklmnoprstyfhccssiiieua"},
      // The 27 punctuation characters; _ [ ] { } ~ stay.
      {" !\"#$%&'()*+,-./:;<=>?@\\^`|", false, std::string(27, '_')},
      {"_[]{}~", false, "_[]{}~"},
      // Bytes outside both alphabets and ASCII punctuation stay.
      {"\xAB\x80\xB9\x01", false, "\xAB\x80\xB9\x01"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    const std::string got = Translit_Name(c.in, c.keep_dots);
    EXPECT_EQ(got, c.out) << c.in;
    // Every byte maps to exactly one byte, so the output length always equals the input length,
    // the empty case included.
    EXPECT_EQ(got.size(), c.in.size());
  }
}

// ---------------------------------------------------------------------------------------------
// Address space against the fake library

class OpcUaSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service state is reset before the fake's log, so no call left over from an earlier test
    // is recorded.
    orv::svc_test::reset_service();
    ASSERT_TRUE(fake_.ok());
    fake_.reset();
    // The library is looked up from Program_Path. NothingWhenOffOrNotLoadable swaps in a folder
    // where loading fails.
    Program_Path = orv::svc_test::kFakeDir + "Orvastel";
    OPC_UA_use = true;
    OPC_UA_Port = 4840;
  }
  void TearDown() override {
    // This stop must succeed even when the test has already stopped the server, or when no server
    // was ever started.
    EXPECT_TRUE(Stop_OPC_UA_Server(30000));
    orv::svc_test::reset_service();
  }

  // Function names of the recorded calls, in order.
  std::vector<std::string> call_names() const {
    std::vector<std::string> v;
    for (const FakeFexlor4Call& c : fake_.log()) v.emplace_back(c.fn);
    return v;
  }

  FakeLib fake_;
  Plant plant_;
};

// One Add_new_perem call: the name bytes, then a[1]..a[5] in the order of the fields.
struct PeremCall {
  std::string name;
  int32_t index, type, group, read, write;
  bool operator==(const PeremCall&) const = default;
};

std::vector<PeremCall> perem_calls(const FakeLib& fake) {
  std::vector<PeremCall> v;
  for (const FakeFexlor4Call& c : fake.log_of("Add_new_perem")) {
    // a[0] carries the name length, which must equal the number of bytes the fake recorded.
    EXPECT_EQ(c.a[0], c.len);
    v.push_back(
        {std::string(c.bytes, static_cast<size_t>(c.len)), c.a[1], c.a[2], c.a[3], c.a[4], c.a[5]});
  }
  return v;
}

TEST_F(OpcUaSpace, TwoStationsAreNumberedRegisteredAndServed) {
  StationSpec s1;
  s1.n_ts = 3;
  s1.n_ti = 2;
  s1.ts_type_tu = 2;
  plant_.add_station(s1);
  plant_.add_station(StationSpec{});
  plant_.finish();
  Station_Table[1].NameKP = "2-\xE9 \xCA\xCF.1";
  Station_Table[1].TS_arr[2].Type_Var = 1;
  Station_Table[1].TS_arr[3].Type_Var = 2;
  OPC_UA_writable = true;
  OPC_UA_by_pwd = true;
  OPC_UA_username = "user";
  OPC_UA_password = "secret";

  Build_OPC_UA_Space();
  ASSERT_TRUE(fake_.wait_server_state(1));
  EXPECT_TRUE(OPC_UA_Started);

  const T_KP& k1 = Station_Table[1];
  const T_KP& k2 = Station_Table[2];
  // Worked numbering: station 1 takes row 1, its 3 indications rows 2..4, its 2 measured values
  // rows 5..6 and "Connected" row 7. Station 2 has no signals, so its TS, TI and alarm rows all
  // equal 9. Lifebit lands on row 11.
  EXPECT_EQ(std::vector<int>({k1.Nom_OPC_1st, k1.Nom_OPC_TS, k1.Nom_OPC_TI, k1.Nom_OPC_Alarm}),
            std::vector<int>({1, 2, 5, 7}));
  EXPECT_EQ(std::vector<int>({k2.Nom_OPC_1st, k2.Nom_OPC_TS, k2.Nom_OPC_TI, k2.Nom_OPC_Alarm}),
            std::vector<int>({8, 9, 9, 9}));
  EXPECT_EQ(Lifebit_Index, 11);

  ASSERT_EQ(OPC_UA_Groups.size(), 6u);
  EXPECT_EQ(OPC_UA_Groups[1].Name, "n_i_KP_1");
  EXPECT_EQ(OPC_UA_Groups[1].index1, 80001);
  EXPECT_EQ(OPC_UA_Groups[2].Name, "KP2");
  EXPECT_EQ(OPC_UA_Groups[2].index1, 80002);
  EXPECT_EQ(OPC_UA_Groups[3].Name, "lifebit");
  EXPECT_EQ(OPC_UA_Groups[3].index1, 80003);

  const std::vector<FakeFexlor4Call> sizes = fake_.log_of("create_din_arrays");
  ASSERT_EQ(sizes.size(), 1u);
  // Both sizes are written as sums of the plant's parts, so a change to the counts shows which
  // term moved.
  EXPECT_EQ(sizes[0].a[0], 3 + 2 + 5 * 2 + 3);
  EXPECT_EQ(sizes[0].a[1], 2 + 4);

  std::vector<std::pair<int, std::string>> groups;
  for (const FakeFexlor4Call& c : fake_.log_of("add_new_group")) {
    EXPECT_EQ(c.a[0], c.len);
    groups.emplace_back(c.a[1], std::string(c.bytes, static_cast<size_t>(c.len)));
  }
  EXPECT_EQ(groups, (std::vector<std::pair<int, std::string>>{
                        {80001, "n_i_KP_1"}, {80002, "KP2"}, {80003, "lifebit"}}));

  // Variable types follow Type_Var: 0 gives 0, while 1 and 2 give 5. Only the indications are
  // writable, because OPC_UA_writable is set and their command addresses are configured.
  EXPECT_EQ(perem_calls(fake_), (std::vector<PeremCall>{
                                    {"TS1", 2, 0, 80001, 1, 1},
                                    {"TS2", 3, 5, 80001, 1, 1},
                                    {"TS3", 4, 5, 80001, 1, 1},
                                    {"TI1", 5, 10, 80001, 1, 0},
                                    {"TI2", 6, 10, 80001, 1, 0},
                                    {"Connected", 7, 0, 80001, 1, 0},
                                    {"Connected", 9, 0, 80002, 1, 0},
                                    {"lifebit", 11, 5, 80003, 1, 0},
                                }));

  // Sizing first, then the groups, the variables and the server call.
  std::vector<std::string> names = call_names();
  // std::unique collapses only neighbouring repeats, so a call kind that came back after another
  // kind would appear twice and fail the order check.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"create_din_arrays", "add_new_group", "Add_new_perem",
                                             "UA_ServerNetworkLayerTCP_dll"}));

  const std::vector<FakeFexlor4Call> serve = fake_.log_of("UA_ServerNetworkLayerTCP_dll");
  ASSERT_EQ(serve.size(), 1u);
  // Port 4840, then 1 for password login, then the lengths of "user" (4) and "secret" (6), then
  // both strings joined without a separator.
  EXPECT_EQ(serve[0].a[0], 4840);
  EXPECT_EQ(serve[0].a[1], 1);
  EXPECT_EQ(serve[0].a[2], 4);
  EXPECT_EQ(serve[0].a[3], 6);
  EXPECT_EQ(std::string(serve[0].bytes, static_cast<size_t>(serve[0].len)), "usersecret");
  EXPECT_EQ(serve[0].t1, 1);  // a write callback was given

  // Command fields of the indication rows; the measured values carry their thread only.
  struct RowFields {
    int vt, th, asdu, obj, type, kp, tag;
    bool operator==(const RowFields&) const = default;
  };
  auto fields = [](int r) {
    const TIndent& t = Tag_Table[r];
    return RowFields{t.vtDataType_OPC_UA, t.Nomer_Th,          t.Asdu_Adr_TU,     t.Obj_addr_TU,
                     t.Type_tu_1,         t.NomerKP_in_Thread, t.Nomer_Tag_OPC_UA};
  };
  // Rows 2..4 carry the station's command addresses, 1001..1003. Nomer_Tag_OPC_UA counts variables
  // from 0 in registration order, and TI rows 5 and 6 continue it as 3 and 4.
  EXPECT_EQ(fields(2), (RowFields{11, 1, 1, 1001, 2, 1, 0}));
  EXPECT_EQ(fields(3), (RowFields{3, 1, 1, 1002, 2, 1, 1}));
  EXPECT_EQ(fields(4), (RowFields{11, 1, 1, 1003, 2, 1, 2}));
  EXPECT_EQ(fields(5), (RowFields{0, 1, 0, 0, 0, 0, 3}));
  EXPECT_EQ(fields(6), (RowFields{0, 1, 0, 0, 0, 0, 4}));
  for (int r : {2, 3, 4}) EXPECT_TRUE(Is_OPC_UA_Command_Row(r)) << r;
  // The list covers the row with no variable, the measured values, the alarm rows, station 2,
  // lifebit and a row beyond the table.
  for (int r : {0, 1, 5, 6, 7, 8, 9, 11, 20001}) EXPECT_FALSE(Is_OPC_UA_Command_Row(r)) << r;

  // Each signal record got the row of its configured position.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Arm_Row(plant_.placed(1, stTS, n).rec_index), 1 + n);
  for (int n = 1; n <= 2; ++n) EXPECT_EQ(Arm_Row(plant_.placed(1, stTIT, n).rec_index), 4 + n);

  // The stop ends the server call; the thread then unloads the library.
  ASSERT_TRUE(Stop_OPC_UA_Server(30000));
  EXPECT_FALSE(OPC_UA_Started);
  EXPECT_EQ(OPC_UA_Handle, nullptr);
  // Fake state 2 means the blocking server call has returned, after setrunning_bool asked it to
  // stop with argument 0.
  EXPECT_EQ(fake_.server_state(), 2);
  EXPECT_FALSE(OPC_UA_Thread_Active());
  const std::vector<FakeFexlor4Call> stops = fake_.log_of("setrunning_bool");
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops[0].a[0], 0);
}

TEST_F(OpcUaSpace, OnlyIndicationsWithACommandAreWritable) {
  StationSpec s;
  s.n_ts = 4;
  s.n_ti = 1;
  plant_.add_station(s);
  plant_.finish();
  // A zero ASDU address or a zero object address, or both, leaves an indication without a command.
  // Of the four indications, only TS1 keeps both addresses.
  Station_Table[1].TS_arr[2].AdrASDU_TU = 0;
  Station_Table[1].TS_arr[3].AdrIOA_TU = 0;
  Station_Table[1].TS_arr[4].AdrASDU_TU = 0;
  Station_Table[1].TS_arr[4].AdrIOA_TU = 0;
  OPC_UA_writable = true;
  Build_OPC_UA_Space();
  ASSERT_TRUE(fake_.wait_server_state(1));
  std::vector<int> writable;
  for (const PeremCall& p : perem_calls(fake_)) writable.push_back(p.write);
  EXPECT_EQ(writable,
            (std::vector<int>{1, 0, 0, 0, 0, 0, 0}));  // TS1..TS4, TI1, Connected, lifebit
  for (int r = 2; r <= 5; ++r) EXPECT_EQ(Is_OPC_UA_Command_Row(r), r == 2) << r;

  // A write that reaches the callback anyway is refused and sends nothing.
  const uint64_t generation = Opros_Thread(1)->Link(1)->GetCommand().Generation;
  testing::internal::CaptureStdout();
  // client_write returns 0 even for a refused write. The refusal shows only in the console line
  // and in the unchanged generation.
  ASSERT_EQ(fake_.client_write(3, 1), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(is_console_line(out, "ERR", "OPC UA write to variable 3 refused")) << out;
  EXPECT_EQ(Opros_Thread(1)->Link(1)->GetCommand().Generation, generation);
}

TEST_F(OpcUaSpace, NothingWhenOffOrNotLoadable) {
  StationSpec s;
  s.n_ts = 2;
  plant_.add_station(s);
  plant_.finish();

  OPC_UA_use = false;
  Build_OPC_UA_Space();
  EXPECT_EQ(OPC_UA_Handle, nullptr);
  EXPECT_FALSE(OPC_UA_Started);
  EXPECT_FALSE(OPC_UA_Thread_Active());
  EXPECT_EQ(Station_Table[1].Nom_OPC_TS, 0);
  // With OPC_UA_use off, nothing is numbered and the library is never called.
  EXPECT_EQ(fake_.log().size(), 0u);

  OPC_UA_use = true;
  Program_Path = orv::svc_test::kPartialDir + "Orvastel";
  testing::internal::CaptureStdout();
  // The library cannot be loaded from this folder. The build then clears OPC_UA_use, and its
  // console output is captured to keep it out of the test log.
  Build_OPC_UA_Space();
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(OPC_UA_use);
  EXPECT_EQ(OPC_UA_Handle, nullptr);
  EXPECT_FALSE(OPC_UA_Started);
  EXPECT_FALSE(OPC_UA_Thread_Active());
  EXPECT_EQ(Station_Table[1].Nom_OPC_TS, 0);
}

TEST_F(OpcUaSpace, RowsAboveTheTableAreSkippedWithOneErrorLine) {
  // Configured counts only: the numbering needs no signal records.
  Station_Count = 2;
  // Signal arrays are indexed from 1, so 15000 signals need 15001 entries.
  Station_Table[1].Kol_TS = 15000;
  Station_Table[1].TS_arr.assign(15001, T_TS{});
  Station_Table[2].Kol_TI = 6000;
  Station_Table[2].TI_arr.assign(6001, T_TI{});
  // Called after the counts change and before the build, which then numbers by configured counts
  // alone.
  Count_Signal_Totals();

  testing::internal::CaptureStdout();
  Build_OPC_UA_Space();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(fake_.wait_server_state(1));

  // Station 2: measured values 15004..21003, "Connected" 21004, "lifebit" 21006.
  EXPECT_EQ(Station_Table[2].Nom_OPC_TI, 15004);
  EXPECT_EQ(Station_Table[2].Nom_OPC_Alarm, 21004);
  size_t err_lines = 0;
  // Counting " ERR " occurrences checks that the 1005 skipped rows produce one line, not one per
  // row.
  for (size_t p = out.find(" ERR "); p != std::string::npos; p = out.find(" ERR ", p + 1))
    ++err_lines;
  EXPECT_EQ(err_lines, 1u) << out;
  // The skipped rows are TI 20001..21003 (1003), "Connected" 21004 and lifebit 21006, which makes
  // 1005.
  EXPECT_NE(out.find("1005 variables above row 20000 skipped"), std::string::npos) << out;

  const std::vector<PeremCall> perems = perem_calls(fake_);
  ASSERT_FALSE(perems.empty());
  EXPECT_EQ(perems.back().index, 20000);
  // The kept variables are 15000 indications, station 1's "Connected", and measured values
  // 15004..20000 (4997 rows).
  EXPECT_EQ(perems.size(), 15000u + 1u + (20000u - 15004u + 1u));
  for (const PeremCall& p : perems) ASSERT_LE(p.index, Max_Tags);
}

// ---------------------------------------------------------------------------------------------
// Server thread

TEST_F(OpcUaSpace, StartedIsSetBeforeTheThreadAndClearedWhenTheServerEnds) {
  StationSpec s;
  s.n_ts = 1;
  plant_.add_station(s);
  plant_.finish();
  // A server call that returns at once races with the start: the flag must end up clear.
  for (int round = 0; round < 20; ++round) {
    fake_.reset();
    // In serve mode 1 the server call returns at once, racing the start. Twenty rounds give the
    // race chances to go the wrong way.
    fake_.serve_mode(1);
    OPC_UA_use = true;
    Build_OPC_UA_Space();
    ASSERT_TRUE(fake_.wait_server_state(2));
    // The thread unloads the library after clearing the flag; the stop is not asked here.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      {
        // The guard lives only inside this block, so it is released before the sleep and the
        // thread can unload the library meanwhile.
        OPC_UA_Call_Guard guard;
        if (!guard.loaded()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(OPC_UA_Started) << round;
    // A stop after the server has ended by itself must still report success and clear the handle.
    ASSERT_TRUE(Stop_OPC_UA_Server(30000));
    EXPECT_EQ(OPC_UA_Handle, nullptr) << round;
  }
}

TEST_F(OpcUaSpace, StopIsBoundedAndRetried) {
  StationSpec s;
  s.n_ts = 1;
  plant_.add_station(s);
  plant_.finish();
  fake_.serve_mode(2);  // deaf to setrunning_bool
  Build_OPC_UA_Space();
  ASSERT_TRUE(fake_.wait_server_state(1));

  const auto t0 = std::chrono::steady_clock::now();
  // The server ignores the stop request, so the stop gives up after its 300 ms bound. It still
  // clears OPC_UA_Started but leaves the thread alive.
  EXPECT_FALSE(Stop_OPC_UA_Server(300));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(30));  // only a hang: the bound itself is the 300 ms
  EXPECT_FALSE(OPC_UA_Started);
  EXPECT_TRUE(OPC_UA_Thread_Active());
  // At least two stop requests prove the request is repeated while waiting.
  EXPECT_GE(fake_.log_of("setrunning_bool").size(), 2u);

  // A second build while that server lives is refused.
  testing::internal::CaptureStdout();
  Build_OPC_UA_Space();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" ERR OPC UA address space not built"), std::string::npos) << out;
  // The refused build must not size the arrays again, so the fake still records a single
  // create_din_arrays call.
  EXPECT_EQ(fake_.log_of("create_din_arrays").size(), 1u);

  // With the server made responsive again, the next stop ends the thread, and TearDown's stop then
  // finds nothing left to stop.
  fake_.serve_mode(0);
  EXPECT_TRUE(Stop_OPC_UA_Server(30000));
  EXPECT_FALSE(OPC_UA_Thread_Active());
  EXPECT_EQ(OPC_UA_Handle, nullptr);
}

TEST_F(OpcUaSpace, LongCredentialsAreCutAndAnonymousLoginFollowsTheSetting) {
  plant_.add_station(StationSpec{});
  plant_.finish();
  OPC_UA_by_pwd = false;
  OPC_UA_username = std::string(120, 'u');
  OPC_UA_password = std::string(150, 'p');
  Build_OPC_UA_Space();
  ASSERT_TRUE(fake_.wait_server_state(1));
  const std::vector<FakeFexlor4Call> serve = fake_.log_of("UA_ServerNetworkLayerTCP_dll");
  ASSERT_EQ(serve.size(), 1u);
  // a[1] is 0 because OPC_UA_by_pwd is off. Each credential is cut to 99 bytes: 120 'u' and 150
  // 'p' become 99 each.
  EXPECT_EQ(serve[0].a[1], 0);
  EXPECT_EQ(serve[0].a[2], 99);
  EXPECT_EQ(serve[0].a[3], 99);
  EXPECT_EQ(serve[0].len, 128);  // the fake keeps at most 128 of the 198 bytes
  EXPECT_EQ(std::string(serve[0].bytes, 128), std::string(99, 'u') + std::string(29, 'p'));
}

// ---------------------------------------------------------------------------------------------
// Client writes become commands

class OpcUaWrite : public OpcUaSpace {
 protected:
  void SetUp() override {
    // The base SetUp resets the state first, so the three stations below are built on a clean
    // service.
    OpcUaSpace::SetUp();
    StationSpec s1;  // line 1, station 1: Boolean indications, single command with select
    s1.n_ts = 2;
    s1.n_ti = 1;
    StationSpec s2;  // line 1, station 2: Int32 indications, direct double command
    s2.n_ts = 2;
    s2.n_ti = 1;
    s2.ts_type_var = 1;
    s2.ts_type_tu = 3;
    StationSpec s3;  // line 2, station 1: Boolean, direct single command
    s3.line = 2;
    s3.n_ts = 1;
    s3.ts_type_tu = 1;
    plant_.add_station(s1);
    plant_.add_station(s2);
    plant_.add_station(s3);
    plant_.finish();
    OPC_UA_writable = true;
  }

  // Stations within a line are numbered from 1 to Kol_Devices_In_Thread.
  void clear_slots() const {
    for (int line = 1; line <= Thread_Count; ++line) {
      const TOpros_device* dev = Opros_Thread(line);
      for (int k = 1; k <= dev->Kol_Devices_In_Thread(); ++k) dev->Link(k)->ClearCommand();
    }
  }

  // Generation of every command slot: (line, station in line) -> generation.
  std::map<std::pair<int, int>, uint64_t> generations() const {
    std::map<std::pair<int, int>, uint64_t> g;
    for (int line = 1; line <= Thread_Count; ++line) {
      const TOpros_device* dev = Opros_Thread(line);
      for (int k = 1; k <= dev->Kol_Devices_In_Thread(); ++k)
        g[{line, k}] = dev->Link(k)->GetCommand().Generation;
    }
    return g;
  }
};

TEST_F(OpcUaWrite, WritesRouteToTheStationsCommandSlot) {
  Build_OPC_UA_Space();
  ASSERT_TRUE(fake_.wait_server_state(1));
  const int ts1 = Station_Table[1].Nom_OPC_TS;        // 2
  const int ti1 = Station_Table[1].Nom_OPC_TI;        // 4
  const int alarm1 = Station_Table[1].Nom_OPC_Alarm;  // 5
  const int ts2 = Station_Table[2].Nom_OPC_TS;        // 7
  const int ts3 = Station_Table[3].Nom_OPC_TS;        // 12
  ASSERT_EQ(std::vector<int>({ts1, ti1, alarm1, ts2, ts3}), std::vector<int>({2, 4, 5, 7, 12}));

  struct Expect {
    int line = 0;  // 0: no command
    int station = 0;
    int asdu = 0, obj = 0, type = 0;
    bool on = false, select = false, exec = false;
  };
  struct Case {
    int row;
    int v;
    Expect e;
  };
  // For a double command, 2 means on and 1 means off, while 0 and 3 give no command.
  // Select-before-execute stations get select_tu, and direct ones get exec_tu.
  const Case cases[] = {
      {ts1, 1, {1, 1, 1, 1001, 0, true, true, false}},
      {ts1, 0, {1, 1, 1, 1001, 0, false, true, false}},
      {ts1, -1, {1, 1, 1, 1001, 0, false, true, false}},
      {ts1 + 1, 7, {1, 1, 1, 1002, 0, true, true, false}},
      {ts2, 2, {1, 2, 2, 1001, 3, true, false, true}},
      {ts2, 1, {1, 2, 2, 1001, 3, false, false, true}},
      {ts2, 0, {}},
      {ts2, 3, {}},
      {ts3, 1, {2, 1, 3, 1001, 1, true, false, true}},
      {ti1, 1, {}},                   // measured value
      {alarm1, 1, {}},                // "Connected"
      {Lifebit_Index.load(), 1, {}},  // "lifebit"
      {1, 1, {}},                     // number without a variable
      {0, 1, {}},
      {-3, 1, {}},
      {Max_Tags + 1, 1, {}},
      {1 << 30, 1, {}},
  };
  for (const Case& c : cases) {
    clear_slots();  // each write finds its station's slot free
    const auto before = generations();
    fake_.reset();
    fake_.serve_mode(0);
    testing::internal::CaptureStdout();
    // Each case writes the same value as int32 v, double v + 0.5 and Boolean v != 0. This lets the
    // test see which reading decides on and off.
    ASSERT_EQ(fake_.client_write(c.row, c.v, c.v + 0.5, c.v != 0), 0) << c.row;
    const std::string out = testing::internal::GetCapturedStdout();
    const auto after = generations();
    std::vector<std::pair<int, int>> changed;
    for (const auto& [key, gen] : after)
      if (before.at(key) != gen) changed.push_back(key);
    const std::vector<FakeFexlor4Call> log = fake_.log();
    // A double point's 0 or 3 is no command: nothing to refuse. Rows without a command are.
    const bool no_command_value = c.row == ts2;
    EXPECT_EQ(fake_.write_status(),
              c.e.line != 0 || no_command_value ? FEXLOR4_STATUS_GOOD : FEXLOR4_STATUS_NOT_WRITABLE)
        << "row " << c.row << " v " << c.v;
    if (c.e.line == 0) {
      EXPECT_TRUE(changed.empty()) << "row " << c.row << " v " << c.v;
      continue;
    }
    EXPECT_TRUE(out.empty()) << out;
    ASSERT_EQ(changed, (std::vector<std::pair<int, int>>{{c.e.line, c.e.station}}))
        << "row " << c.row << " v " << c.v;
    const TIEC101::CommandSlot slot = Opros_Thread(c.e.line)->Link(c.e.station)->GetCommand();
    EXPECT_EQ(slot.Asdu_Adr_TU, c.e.asdu) << c.row;
    EXPECT_EQ(slot.Obj_addr_TU, c.e.obj) << c.row;
    EXPECT_EQ(slot.Type_TU_45_46, c.e.type) << c.row;
    EXPECT_EQ(slot.tuCommand, c.e.on) << c.row << " " << c.v;
    EXPECT_EQ(slot.select_tu, c.e.select) << c.row;
    EXPECT_EQ(slot.exec_tu, c.e.exec) << c.row;
    // The written value is read as int32, double and Boolean, in this order.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_STREQ(log[0].fn, "get_int32_valwrite_by_index");
    EXPECT_STREQ(log[1].fn, "get_double_valwrite_by_index");
    EXPECT_STREQ(log[2].fn, "get_bool_valwrite_by_index");
    for (const FakeFexlor4Call& call : log) EXPECT_EQ(call.a[0], c.row);
  }
}

TEST_F(OpcUaWrite, RefusedWritesReadNothingAndLogAnError) {
  Build_OPC_UA_Space();
  ASSERT_TRUE(fake_.wait_server_state(1));
  // A measured value, row 0 and a row beyond the table are each refused before any value is read.
  for (int row : {Station_Table[1].Nom_OPC_TI, 0, Max_Tags + 1}) {
    fake_.reset();
    testing::internal::CaptureStdout();
    ASSERT_EQ(fake_.client_write(row, 1), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(
        is_console_line(out, "ERR", "OPC UA write to variable " + std::to_string(row) + " refused"))
        << out;
    EXPECT_NE(out.find(" " + std::to_string(row) + " refused"), std::string::npos) << out;
    EXPECT_EQ(fake_.write_status(), FEXLOR4_STATUS_NOT_WRITABLE) << row;
    EXPECT_TRUE(fake_.log().empty()) << row;
  }
}

TEST_F(OpcUaWrite, NothingWhenNotWritable) {
  // With writing off, no variable is registered writable, and a write that still arrives changes
  // no slot.
  OPC_UA_writable = false;
  Build_OPC_UA_Space();
  ASSERT_TRUE(fake_.wait_server_state(1));
  for (const PeremCall& p : perem_calls(fake_)) EXPECT_EQ(p.write, 0) << p.index;
  const auto before = generations();
  testing::internal::CaptureStdout();
  ASSERT_EQ(fake_.client_write(Station_Table[1].Nom_OPC_TS, 1), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(generations(), before);
}

TEST_F(OpcUaWrite, CommandsOfAStationQueueInOrderAndNeedItsLink) {
  Build_OPC_UA_Space();
  ASSERT_TRUE(fake_.wait_server_state(1));
  const int ts1 = Station_Table[1].Nom_OPC_TS;
  TIEC101* link = Opros_Thread(1)->Link(1);

  // Written while the first still runs: queued behind it, nothing lost, nothing logged.
  testing::internal::CaptureStdout();
  ASSERT_EQ(fake_.client_write(ts1, 1), 0);
  EXPECT_EQ(fake_.write_status(), FEXLOR4_STATUS_GOOD);
  ASSERT_EQ(fake_.client_write(ts1 + 1, 0), 0);
  EXPECT_EQ(fake_.write_status(), FEXLOR4_STATUS_GOOD);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(link->GetCommand().Obj_addr_TU, 1001);
  ASSERT_EQ(link->QueuedCommands(), 1u);
  // Clearing by the current generation finishes the running command. The queued one (object 1002,
  // off) then takes the slot.
  link->ClearCommand(link->GetCommand().Generation);
  EXPECT_EQ(link->GetCommand().Obj_addr_TU, 1002);
  EXPECT_FALSE(link->GetCommand().tuCommand);

  // A full queue refuses the next command with one line.
  while (link->QueuedCommands() < TIEC101::kMaxQueuedCommands) Send_TU_Command(ts1, true);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Send_TU_Command(ts1, true));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(
      is_console_line(out, "WRN", "Command 1,1001 for KP1 refused: 16 commands already wait"))
      << out;
  EXPECT_EQ(link->QueuedCommands(), TIEC101::kMaxQueuedCommands);
  // A client's write then is answered Bad: its command cannot be taken.
  testing::internal::CaptureStdout();
  ASSERT_EQ(fake_.client_write(ts1, 1), 0);
  testing::internal::GetCapturedStdout();
  // Once the queue is full, the client's write is answered Resource unavailable and the queue
  // length does not change.
  EXPECT_EQ(fake_.write_status(), FEXLOR4_STATUS_RESOURCE_UNAVAILABLE);
  EXPECT_EQ(link->QueuedCommands(), TIEC101::kMaxQueuedCommands);

  // Station 2 of line 1 stops answering: its command is dropped at once, never kept, and the
  // client is told that the station cannot be reached.
  TOpros_device* line = Opros_Thread(1);
  // Polling station 2, which has no peer, sets its alarm. Commands for it are then dropped rather
  // than queued.
  line->PollStation(2);
  ASSERT_TRUE(line->StationAlarm(2));
  const auto before = generations();
  testing::internal::CaptureStdout();
  ASSERT_EQ(fake_.client_write(Station_Table[2].Nom_OPC_TS, 2), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fake_.write_status(), FEXLOR4_STATUS_NO_COMMUNICATION);
  EXPECT_TRUE(is_console_line(out, "WRN", "Command 2,1001 for KP2 dropped: no link to the station"))
      << out;
  EXPECT_EQ(generations(), before);
  EXPECT_EQ(line->Link(2)->QueuedCommands(), 0u);
}

TEST_F(OpcUaWrite, RoutingOfOtherTypesAndTheCommandSlotWriter) {
  // A row typed neither 11 nor 3 (built by hand: the builder makes none).
  TIndent& row = Tag_Table[100];
  row.vtDataType_OPC_UA = 0;
  row.Nomer_Th = 1;
  row.NomerKP_in_Thread = 2;
  row.Asdu_Adr_TU = 9;
  row.Obj_addr_TU = 77;
  row.Type_tu_1 = 2;
  TIEC101* link = Opros_Thread(1)->Link(2);
  // For a row of type 0, any non-zero value except 2 is on, so 1 and -1 are on while 0 and 2 are
  // off. Each write raises the generation by exactly 1.
  for (auto [v, on] : {std::pair{1, true}, {-1, true}, {0, false}, {2, false}}) {
    link->ClearCommand();
    const uint64_t gen = link->GetCommand().Generation;
    Route_OPC_UA_Write(100, v, 0.0, false);
    const TIEC101::CommandSlot slot = link->GetCommand();
    EXPECT_EQ(slot.Generation, gen + 1) << v;
    EXPECT_EQ(slot.tuCommand, on) << v;
    EXPECT_EQ(slot.Asdu_Adr_TU, 9);
    EXPECT_EQ(slot.Obj_addr_TU, 77);
    EXPECT_TRUE(slot.select_tu);  // type 2: select first
    EXPECT_FALSE(slot.exec_tu);
  }

  // No thread, no such thread, no such station, row 0 or outside: nothing anywhere.
  const auto before = generations();
  Tag_Table[101] = row;
  Tag_Table[101].Nomer_Th = 0;
  Tag_Table[102] = row;
  Tag_Table[102].Nomer_Th = 9;
  Tag_Table[103] = row;
  Tag_Table[103].NomerKP_in_Thread = 61;
  Tag_Table[104] = row;
  Tag_Table[104].NomerKP_in_Thread = 0;
  Tag_Table[0] = row;
  // Link(0) lies outside the stations that generations() scans, so its slot is checked on its own.
  const uint64_t unused_slot = Opros_Thread(1)->Link(0)->GetCommand().Generation;
  for (int r : {101, 102, 103, 104, 0, -1, Max_Tags + 1}) Send_TU_Command(r, true);
  EXPECT_EQ(generations(), before);
  EXPECT_EQ(Opros_Thread(1)->Link(0)->GetCommand().Generation, unused_slot);
}

}  // namespace
