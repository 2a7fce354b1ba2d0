// The polling start: stations onto lines, records and tags of each line, limits, the logs of
// the OPC UA and web steps, and the joined stop of the lines.

#include "service/Opros_start_stop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "engine/u_PJoint.h"
#include "platform/capped_log.h"
#include "platform/file_system.h"
#include "platform/temp_dir.h"
#include "service/Http_Request.h"
#include "service/Opros_Threads.h"
#include "service/Tag_Push.h"
#include "service/rpi_get_info.h"
#include "service_fixture.h"
#include "support/test_ports.h"

namespace {

struct Sig {
  std::string name;
  int32_t asdu = 0;
  int32_t ioa = 0;
  int32_t asdu_tu = 0;
  int32_t ioa_tu = 0;
  double raw_min = 0, raw_max = 0, eng_min = 0, eng_max = 0;
};

struct Station {
  std::string port;  // ComPort: serial device or host
  int32_t rtu_tcp = 0;
  int32_t port_tcp = 0;
  int32_t link = 1;
  std::vector<Sig> ts = {};
  std::vector<Sig> ti = {};
};

std::string ReadFile(const std::string& path) {
  std::string s;
  orv::read_file(path, s);
  return s;
}

// A port on 127.0.0.1 that nothing listens on, and that no other program is given meanwhile.
int ClosedPort() {
  return orv::test::held_port();
}

class ConsoleToFile {
 public:
  explicit ConsoleToFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    old_ = orv::set_console_fd(fd_);
  }
  ~ConsoleToFile() {
    orv::set_console_fd(old_);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  int old_ = 1;
};

class StartOprosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::svc_test::reset_service();
    Program_Path = dir_.file("Orvastel");
  }
  void TearDown() override {
    Stop_Web_Server(1000);
    orv::stop_and_join_lines(5000);
    orv::svc_test::reset_service();
  }

  void Configure(const std::vector<Station>& stations) {
    int32_t k = 0;
    for (const Station& s : stations) {
      T_KP& kp = Station_Table[++k];
      kp.NameKP = "KP" + std::to_string(k);
      kp.ASDU_Adr = s.link;
      kp.RTU_TCP = s.rtu_tcp;
      kp.PortTCP = s.port_tcp;
      kp.Popravka_Time = k;
      kp.PereschetTI = k % 2 == 1;
      kp.IecDeviceVV.ComPort = s.port;
      kp.IecDeviceVV.LinkAddress = s.link;
      kp.IecDeviceVV.BaudRate = 9600 + k;
      kp.IecDeviceVV.Parity = "E";
      kp.IecDeviceVV.RTU_TCP = 7;  // never copied
      kp.IecDeviceVV.PortTCP = 8;
      kp.IecDeviceVV.sz_InfObjAddress = 2;
      kp.Kol_TS = static_cast<int32_t>(s.ts.size());
      kp.Kol_TI = static_cast<int32_t>(s.ti.size());
      kp.TS_arr.assign(s.ts.size() + 20, T_TS{});
      kp.TI_arr.assign(s.ti.size() + 20, T_TI{});
      for (size_t n = 0; n < s.ts.size(); ++n) {
        T_TS& t = kp.TS_arr[n + 1];
        t.NameTS = s.ts[n].name;
        t.AdrASDU = s.ts[n].asdu;
        t.AdrIOA = s.ts[n].ioa;
        t.AdrASDU_TU = s.ts[n].asdu_tu;
        t.AdrIOA_TU = s.ts[n].ioa_tu;
      }
      for (size_t n = 0; n < s.ti.size(); ++n) {
        T_TI& t = kp.TI_arr[n + 1];
        t.NameTI = s.ti[n].name;
        t.AdrASDU = s.ti[n].asdu;
        t.AdrIOA = s.ti[n].ioa;
        t.Min_TM_Diap = s.ti[n].raw_min;
        t.Max_TM_Diap = s.ti[n].raw_max;
        t.Min_Eng_Diap = s.ti[n].eng_min;
        t.Max_Eng_Diap = s.ti[n].eng_max;
      }
    }
    Station_Count = k;
    Count_Signal_Totals();
  }

  orv::testing::TempDir dir_;
};

TEST_F(StartOprosTest, StationsGroupIntoLines) {
  struct Line {
    std::string port;
    int32_t rtu_tcp;
    std::string host;
    int32_t port_thread;
    std::vector<int32_t> stations;  // station numbers in line order
  };
  struct Case {
    std::string name;
    std::vector<Station> stations;
    std::vector<Line> lines;
  };
  const std::vector<Case> cases = {
      {"serial ports",
       {{"/dev/ttyS1"}, {"/dev/ttyS1"}, {"/dev/ttyS2"}},
       {{"/dev/ttyS1", 0, "", 0, {1, 2}}, {"/dev/ttyS2", 0, "", 0, {3}}}},
      {"TCP same host and port",
       {{"10.0.0.1", 1, 2404}, {"10.0.0.1", 1, 2404}},
       {{"10.0.0.1", 1, "10.0.0.1", 2404, {1, 2}}}},
      {"TCP same host, other ports",
       {{"10.0.0.1", 1, 2404}, {"10.0.0.1", 1, 2405}, {"10.0.0.1", 1, 2404}},
       {{"10.0.0.1", 1, "10.0.0.1", 2404, {1, 3}}, {"10.0.0.1", 1, "10.0.0.1", 2405, {2}}}},
      {"the last matching line counts",
       {{"h", 1, 1}, {"h", 1, 2}, {"h", 0, 0}},
       {{"h", 1, "h", 1, {1}}, {"h", 1, "h", 2, {2, 3}}}},
      {"TCP station without host", {{"", 1, 5000}}, {{"", 1, "", 0, {1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orv::svc_test::reset_service();
    Program_Path = dir_.file("Orvastel");
    Configure(c.stations);
    orv::start_opros({.start_threads = false});
    ASSERT_EQ(Thread_Count.load(), static_cast<int32_t>(c.lines.size()));
    for (size_t j = 1; j <= c.lines.size(); ++j) {
      const Line& want = c.lines[j - 1];
      const TOpros_device* t = Opros_Thread(static_cast<int32_t>(j));
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->Number_of_Thread, static_cast<int32_t>(j));
      EXPECT_EQ(t->Port, want.port);
      EXPECT_EQ(t->RTU_TCP_Thread, want.rtu_tcp);
      EXPECT_EQ(t->Host_Thread, want.host);
      EXPECT_EQ(t->Port_Thread, want.port_thread);
      ASSERT_EQ(t->Kol_Devices_In_Thread(), static_cast<int32_t>(want.stations.size()));
      for (size_t p = 1; p <= want.stations.size(); ++p) {
        const int32_t k = want.stations[p - 1];
        const T_KP_thred* rec = t->dev_Thread(static_cast<int32_t>(p));
        EXPECT_EQ(rec->NomerPC, k);
        EXPECT_EQ(rec->NomerPC_in_Thread, static_cast<int32_t>(p));
        EXPECT_EQ(rec->NameKP, "KP" + std::to_string(k));
        EXPECT_EQ(rec->IecDeviceVV.BaudRate, 9600 + k);
        EXPECT_EQ(rec->IecDeviceVV.ComPort, c.stations[k - 1].port);
        EXPECT_EQ(rec->Popravka_Time, k);
        EXPECT_EQ(rec->PereschetTI, k % 2 == 1);
        EXPECT_EQ(rec->IecDeviceVV.RTU_TCP, 0);
        EXPECT_EQ(Station_Table[k].Nomer_Thread_, static_cast<int32_t>(j));
        EXPECT_EQ(Station_Table[k].NomerPC_in_Thread, static_cast<int32_t>(p));
      }
    }
  }
}

#ifdef ORV_FAKE_FEXLOR4_DIR
// Records, tags, bounds and the tag rows of two lines, as the OPC UA numbering sees them.
TEST_F(StartOprosTest, RecordsTagsBoundsAndRowsOfEachLine) {
  std::filesystem::create_symlink(orv::svc_test::kFakeDir + kOPC_UA_Library_Name,
                                  dir_.file(kOPC_UA_Library_Name));
  OPC_UA_use = true;
  Configure({
      {"/dev/ttyS1",
       0,
       0,
       5,
       {{"\"Q1\"", 5, 1, 5, 501}, {"Q2", 5, 2}},
       {{"I1", 5, 201, 0, 0, 0, 4095, 0, 100}}},
      {"/dev/ttyS1",
       0,
       0,
       6,
       {{"Q3", 6, 3, 6, 503}},
       {{"I2", 6, 202}, {"I3", 6, 203, 0, 0, 1, 2, 3, 4}}},
      {"/dev/ttyS2", 0, 0, 7, {}, {{"I4", 7, 204, 0, 0, -10, 10, 0, 1}}},
  });
  orv::start_opros({.start_threads = false});
  ASSERT_EQ(Thread_Count.load(), 2);

  // Rows: station 1: 1 (none), TS 2..3, TI 4, Connected 5; station 2: 6, TS 7, TI 8..9,
  // Connected 10; station 3: 11, TI 12, Connected 13.
  struct Want {
    int32_t line, station, in_line;
    SignalType st;
    std::string name;
    int32_t asdu, ioa, asdu_tu, ioa_tu, link;
    bool bound;
    double raw_min, raw_max, eng_min, eng_max;
    int32_t row;
  };
  const Want want[] = {
      {1, 1, 1, stTS, "Q1", 5, 1, 5, 501, 5, false, 0, 0, 0, 0, 2},
      {1, 1, 1, stTS, "Q2", 5, 2, 0, 0, 5, false, 0, 0, 0, 0, 3},
      {1, 1, 1, stTIT, "I1", 5, 201, 0, 0, 5, true, 0, 4095, 0, 100, 4},
      {1, 2, 2, stTS, "Q3", 6, 3, 6, 503, 6, false, 0, 0, 0, 0, 7},
      {1, 2, 2, stTIT, "I2", 6, 202, 0, 0, 6, true, 0, 0, 0, 0, 8},
      {1, 2, 2, stTIT, "I3", 6, 203, 0, 0, 6, true, 1, 2, 3, 4, 9},
      {2, 3, 1, stTIT, "I4", 7, 204, 0, 0, 7, true, -10, 10, 0, 1, 12},
  };
  ASSERT_EQ(ArmSignals->Count(), 7);
  std::vector<int32_t> tag_seen(3, 0);
  std::vector<int32_t> bound_seen(3, 0);
  for (int32_t r = 0; r < 7; ++r) {
    const Want& w = want[r];
    SCOPED_TRACE(w.name);
    const TArmRec* rec = ArmSignals->GetRec(r);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->sstID(), 1000 + w.station);
    EXPECT_EQ(rec->st(), w.st);
    EXPECT_EQ(rec->DispName(), w.name);
    EXPECT_EQ(rec->fl.Flags(), 8272 | (1 << bfl_CifAbsent) | (1 << bfl_KpAbsent));
    EXPECT_EQ(rec->kpID(), 1);
    EXPECT_EQ(rec->SigASDUAddr(), w.asdu);
    EXPECT_EQ(rec->SigObjAddr(), w.ioa);
    EXPECT_EQ(rec->CtrlASDUAddr(), w.asdu_tu);
    EXPECT_EQ(rec->CtrlObjAddr(), w.ioa_tu);
    EXPECT_EQ(rec->KPAddr(), w.link);
    ASSERT_EQ(rec->TitBound() != nullptr, w.bound);
    TOpros_device* line = Opros_Thread(w.line);
    if (w.bound) {
      EXPECT_EQ(rec->TitBound()->RawMin, w.raw_min);
      EXPECT_EQ(rec->TitBound()->RawMax, w.raw_max);
      EXPECT_EQ(rec->TitBound()->EngMin, w.eng_min);
      EXPECT_EQ(rec->TitBound()->EngMax, w.eng_max);
      const int32_t b = ++bound_seen[w.line];
      ASSERT_LT(static_cast<size_t>(b), line->ListTitBound2.size());
      EXPECT_EQ(line->ListTitBound2[b], rec->TitBound());
    }
    const TTagSignal* tag = line->TagSignalList2.GetTag(tag_seen[w.line]++);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->FKPAddress, w.link);
    EXPECT_EQ(tag->FAsduAddress, w.asdu);
    EXPECT_EQ(tag->FObjAddress, w.ioa);
    EXPECT_EQ(tag->Name, w.name);
    EXPECT_EQ(tag->FIndArm, r);
    EXPECT_EQ(tag->Value.ptc, TagCategoryList1->GetPtc(w.st == stTS ? tcn_TS : tcn_TIT));
    EXPECT_EQ(Arm_Row(r), w.row);
    const TIndent& row = Tag_Table[w.row];
    EXPECT_EQ(row.Nomer_Th, w.line);
    if (w.st == stTS) {
      EXPECT_EQ(row.NomerKP_in_Thread, w.in_line);
      EXPECT_EQ(row.Asdu_Adr_TU, w.asdu_tu);
      EXPECT_EQ(row.Obj_addr_TU, w.ioa_tu);
    }
  }
  EXPECT_EQ(Opros_Thread(1)->nTitBound2, 3);
  EXPECT_EQ(Opros_Thread(2)->nTitBound2, 1);
  EXPECT_EQ(Opros_Thread(1)->TagSignalList2.Count(), 6);
  EXPECT_EQ(Opros_Thread(2)->TagSignalList2.Count(), 1);
  EXPECT_EQ(Tag_Table[100].Quality, 5);
  EXPECT_TRUE(OPC_UA_Started.load());
}
#endif

TEST_F(StartOprosTest, ExtraLinesAndStationsAreRefusedAndForeignCommonAddressesWarned) {
  std::vector<Station> stations;
  for (int i = 1; i <= 41; ++i) stations.push_back({"/dev/ttyX" + std::to_string(i)});
  // Stations 42..100 fill line 1 to 60; station 101 is one too many.
  for (int i = 1; i <= 59; ++i) stations.push_back({"/dev/ttyX1", 0, 0, 2, {{"S", 2, 1}}});
  stations.push_back({"/dev/ttyX1", 0, 0, 3, {{"R", 3, 1}}});
  // Station 102: one signal with a foreign common address, one with its own.
  stations.push_back({"/dev/ttyX2", 0, 0, 4, {{"F", 9, 1}, {"G", 4, 2}}, {{"H", 8, 3}}});
  Configure(stations);
  const std::string console = dir_.file("console.txt");
  {
    ConsoleToFile cap(console);
    orv::start_opros({.start_threads = false});
  }
  EXPECT_EQ(Thread_Count.load(), 40);
  EXPECT_EQ(Opros_Thread(1)->Kol_Devices_In_Thread(), 60);
  EXPECT_EQ(Opros_Thread(2)->Kol_Devices_In_Thread(), 2);
  for (int32_t k : {41, 101}) {
    EXPECT_EQ(Station_Table[k].Nomer_Thread_, 0) << k;
    EXPECT_EQ(Station_Table[k].NomerPC_in_Thread, 0) << k;
    for (int32_t r = 0; r < ArmSignals->Count(); ++r)
      EXPECT_NE(ArmSignals->GetRec(r)->sstID(), 1000 + k);
  }
  EXPECT_EQ(ArmSignals->Count(), 59 + 3);
  const std::string text = ReadFile(console);
  EXPECT_NE(text.find(R"(ERR station 41 "KP41" refused: more than 40 lines)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(ERR station 101 "KP101" refused: line 1 already has 60 stations)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("WRN station 102 \"KP102\": signal \"F\" has AdrASDU 9, not the link "
                      "address 4"),
            std::string::npos);
  EXPECT_NE(text.find("signal \"H\" has AdrASDU 8"), std::string::npos);
  EXPECT_EQ(text.find("signal \"G\""), std::string::npos);
  // One line each: two refusals, two warnings.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

TEST_F(StartOprosTest, OpcUaLogLineAndWebServerStep) {
  struct Case {
    std::string name;
    bool save_before;  // Save_Obmen_v_File as the start-up read it
    std::string cnf;   // "" = no cnf.ini
    bool occupy;       // the web port is taken
    bool log104;
    bool web_error;
    bool running;
  };
  const std::vector<Case> cases = {
      {"no cnf.ini", false, "", false, false, false, false},
      {"start OPC_UA logged, web off", true,
       "[UseWebServer]\nUseWebServer=0\n[Save_Obmen_v_File]\nSave_Obmen_v_File=0\n", false, true,
       false, false},
      {"web on", false, "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=PORT\n",
       false, false, false, true},
      {"port in use", false, "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=PORT\n",
       true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.file("log_104.txt"));
    std::filesystem::remove(dir_.file("log_iec104.txt"));
    std::filesystem::remove(dir_.file("cnf.ini"));
    Save_Obmen_v_File = c.save_before;
    int blocker = -1;
    int port = ClosedPort();
    if (c.occupy) {
      blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      socklen_t len = sizeof a;
      ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(blocker, 1), 0);
      ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    if (!c.cnf.empty()) {
      std::string text = c.cnf;
      const size_t at = text.find("PORT");
      if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
      std::ofstream(dir_.file("cnf.ini")) << text;
    }
    Configure({});
    orv::start_opros({.start_threads = false});
    EXPECT_EQ(ReadFile(dir_.file("log_104.txt")), c.log104 ? "start OPC_UA\n" : "");
    const std::string web_log = ReadFile(dir_.file("log_iec104.txt"));
    if (c.web_error) {
      EXPECT_TRUE(web_log.starts_with("Web Serv Error ")) << web_log;
      EXPECT_EQ(std::count(web_log.begin(), web_log.end(), '\n'), 1);
    } else {
      EXPECT_EQ(web_log, "");
    }
    EXPECT_EQ(Web_Server_Port() != 0, c.running);
    if (c.running) {
      EXPECT_EQ(Web_Server_Port(), port);
    }
    // The step's settings come from cnf.ini again.
    EXPECT_FALSE(Save_Obmen_v_File.load());
    Stop_Web_Server(1000);
    if (blocker >= 0) ::close(blocker);
  }
}

TEST_F(StartOprosTest, StartedLinesStopAndJoinWithinTheBound) {
  const int port = ClosedPort();
  Configure({{"127.0.0.1", 1, port, 1, {{"A", 1, 1}}},
             {"127.0.0.1", 1, port, 2, {{"B", 2, 1}}},
             {"127.0.0.1", 1, ClosedPort(), 3, {}, {{"C", 3, 1}}}});
  orv::start_opros({});
  ASSERT_EQ(Thread_Count.load(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(orv::stop_and_join_lines(30000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(Thread_Count.load(), 0);
  for (const auto& slot : Opros_Threads) EXPECT_EQ(slot, nullptr);
}

TEST_F(StartOprosTest, StopOprosAndThreadCommandTable) {
  Configure({{"/dev/ttyS1"}, {"/dev/ttyS2"}});
  orv::start_opros({.start_threads = false});
  TOpros_device* first = Opros_Thread(1);
  Stop_Opros();
  EXPECT_EQ(Thread_Count.load(), 0);
  EXPECT_TRUE(first->Terminated());
  EXPECT_TRUE(Opros_Threads[2]->Terminated());

  Store_Thread_Command(3, 60, 17, true);
  Store_Thread_Command(0, 1, 5, true);
  Store_Thread_Command(3, 61, 5, true);
  Store_Thread_Command(41, 1, 5, true);
  EXPECT_TRUE(orv::thread_command(3, 60).Flag);
  EXPECT_EQ(orv::thread_command(3, 60).Value, 17);
  EXPECT_FALSE(orv::thread_command(3, 59).Flag);
  EXPECT_EQ(orv::thread_command(41, 1).Value, 0);
}

TEST_F(StartOprosTest, AppendLineToFileCreatesAppendsAndSwallowsFailures) {
  Append_Line_To_File("one", "x.txt");
  Append_Line_To_File("two \xC0", "x.txt");
  EXPECT_EQ(ReadFile(dir_.file("x.txt")), "one\ntwo \xC0\n");
  // A full log makes way for a new one; one previous generation is kept.
  const std::string full(orv::kLogCapBytes, 'f');
  std::ofstream(dir_.file("x.txt"), std::ios::binary | std::ios::trunc) << full;
  Append_Line_To_File("three", "x.txt");
  EXPECT_EQ(ReadFile(dir_.file("x.txt")), "three\n");
  EXPECT_EQ(ReadFile(dir_.file("x.txt.1")), full);
  Program_Path = dir_.file("missing/Orvastel");
  EXPECT_NO_THROW(Append_Line_To_File("lost", "x.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
}

}  // namespace
