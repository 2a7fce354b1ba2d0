// The redundancy link without sockets: framing, value and command lines, reserv.ini, the
// numbering of the tag rows, and the standby's passes over a scripted connection and clock.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "configurator/reserv/reserv_protocol.h"
#include "configurator/reserv/reserv_settings.h"
#include "configurator/reserv/standby_link.h"
#include "engine/Arrays_and_varibles.h"
#include "platform/cp1251.h"
#include "platform/date_time.h"
#include "program_folder.h"

namespace {

using dravelin::LineBuffer;
using dravelin::ValueLine;
using orv::W;

// Times are day counts, so one second is 1/86400 of a day; the cases below shift times by
// fractions of it, e.g. 0.250 * kSecond for 250 ms.
constexpr double kSecond = 1.0 / 86400.0;

// A line ends at "\n" with a "\r" before it dropped, a trailing piece waits in the buffer for the
// next append, and an empty line is still delivered as "".
TEST(ReservLines, FramingKeepsSplitLinesAndDropsEndlessOnes) {
  LineBuffer b;
  std::vector<std::string> lines;
  EXPECT_TRUE(b.append("r\r\nc", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"r"}));
  EXPECT_TRUE(b.append("\r\nt?12,", lines));
  EXPECT_TRUE(b.append("1\r\n\r\n5,1,192,x,n\n", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"r", "c", "t?12,1", "", "5,1,192,x,n"}));

  LineBuffer endless;
  lines.clear();
  // kMaxLineBytes - 1 bytes without an end still fit; one more byte reaches the limit, so append
  // returns false and delivers no line.
  EXPECT_TRUE(endless.append(std::string(dravelin::kMaxLineBytes - 1, 'x'), lines));
  EXPECT_FALSE(endless.append("x", lines));
  EXPECT_TRUE(lines.empty());
}

TEST(ReservLines, ValueLinesBothWays) {
  const orv::TDateTime t = orv::EncodeDateTime(2025, 3, 5, 14, 7, 31, 250);
  // The last argument decides whether milliseconds are written: with it ".250" follows the
  // seconds, without it the time is cut to whole seconds.
  EXPECT_EQ(dravelin::value_line(4, 12.7, 192, t, W("КП1.U"), true),
            W("4,12.7,192,05.03.2025 14:07:31.250,КП1.U\r\n"));
  EXPECT_EQ(dravelin::value_line(10, 1, 0, t, "K.Connected", false),
            "10,1,0,05.03.2025 14:07:31,K.Connected\r\n");

  const orv::TDateTime now = orv::EncodeDateTime(2026, 1, 2, 3, 4, 5, 0);
  // Each case is traced through parse_value_line with `now` as the fallback time. A time given
  // only to the second is 250 ms before t. Everything after the fourth comma is the name, commas
  // included. Unparsable numbers give 0, an unreadable or impossible date (31 February) gives
  // `now`, and a line of three fields leaves the name empty. Row 20001 is still parsed here.
  struct Case {
    const char* line;
    int row;
    double value;
    int quality;
    orv::TDateTime time;
    const char* name;
  } cases[] = {
      {"4,12.7,192,05.03.2025 14:07:31.250,KP1.U", 4, 12.7, 192, t, "KP1.U"},
      {"4,12.7,192,05.03.2025 14:07:31,KP1.U", 4, 12.7, 192, t - 0.250 * kSecond, "KP1.U"},
      {"7,-3E-5,0,5.3.2025 9:00:00,KP,with,commas", 7, -3e-5, 0,
       orv::EncodeDateTime(2025, 3, 5, 9, 0, 0, 0), "KP,with,commas"},
      {"x,y,z,yesterday,N", 0, 0, 0, now, "N"},
      {"3,1,192,31.02.2025 10:00:00,N", 3, 1, 192, now, "N"},
      {"3,1,192", 3, 1, 192, now, ""},
      {"20001,1,192,05.03.2025 14:07:31,", 20001, 1, 192, t - 0.250 * kSecond, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ValueLine v = dravelin::parse_value_line(c.line, now);
    EXPECT_EQ(v.row, c.row);
    EXPECT_DOUBLE_EQ(v.value, c.value);
    EXPECT_EQ(v.quality, c.quality);
    // The tolerance of 0.0001 s absorbs rounding of day fractions.
    EXPECT_NEAR(v.time, c.time, 0.0001 * kSecond);
    EXPECT_EQ(v.name, c.name);
  }
}

// A command is "t", any one character, a row above 0, a comma and 0 or 1. Anything else is
// refused: a missing or zero row, a value of 2, a row that is not a number, "r" in place of "t",
// or no comma.
TEST(ReservLines, CommandLines) {
  struct Case {
    const char* line;
    int row;  // 0: refused
    bool on;
  } cases[] = {
      {"t?12,1", 12, true}, {"tu12,0", 12, false}, {"t 7,1", 7, true},   {"t?1,", 0, false},
      {"t?,1", 0, false},   {"t?0,1", 0, false},   {"t?12,2", 0, false}, {"t?x,1", 0, false},
      {"r?12,1", 0, false}, {"t12", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto cmd = dravelin::parse_command_line(c.line);
    EXPECT_EQ(cmd.has_value(), c.row != 0);
    if (cmd) {
      EXPECT_EQ(cmd->row, c.row);
      EXPECT_EQ(cmd->on, c.on);
    }
  }
}

class ReservFiles : public dravelin::test::ProgramFolder {};

// With no reserv.ini in the folder, the defaults come back. Writing gives the exact text below,
// keys in a fixed order, and reading that text back gives the written values.
TEST_F(ReservFiles, SettingsFileDefaultsAndRoundTrip) {
  const dravelin::ReservSettings d = dravelin::Read_Reserv_Ini(Program_Dir());
  EXPECT_FALSE(d.Use_Reserv);
  EXPECT_EQ(d.IP_adr_Osn_komp, "127.0.0.1");
  EXPECT_EQ(d.IP_adr_Reserv_komp, "192.168.42.5");
  EXPECT_EQ(d.IP_Port_Osn_komp, 4000);
  EXPECT_EQ(d.Timeout_razriv_svyazi, 30);
  EXPECT_EQ(d.Timeout_reaktivacii, 30);
  dravelin::ReservSettings s;
  s.Use_Reserv = true;
  s.Role_reserv = 1;
  s.IP_adr_Osn_komp = "10.0.0.1";
  s.IP_adr_Reserv_komp = "10.0.0.2";
  s.IP_Port_Osn_komp = 4100;
  s.Timeout_razriv_svyazi = 5;
  s.Timeout_reaktivacii = 7;
  dravelin::Write_Reserv_Ini(Program_Dir(), s);
  EXPECT_EQ(dravelin::test::read_bytes(file("reserv.ini")),
            "[reserv]\nUse_Reserv=1\nRole_reserv=1\nIP_adr_Osn_komp=10.0.0.1\n"
            "IP_adr_Reserv_komp=10.0.0.2\nIP_Port_Osn_komp=4100\nTimeout_razriv_svyazi=5\n"
            "Timeout_reaktivacii=7\n");
  const dravelin::ReservSettings r = dravelin::Read_Reserv_Ini(Program_Dir());
  EXPECT_TRUE(r.Use_Reserv);
  EXPECT_EQ(r.Role_reserv, 1);
  EXPECT_EQ(r.IP_Port_Osn_komp, 4100);
  EXPECT_EQ(r.Timeout_reaktivacii, 7);
}

// Index 0 of each signal array stays unused, so the arrays hold count + 1. Each indication gets
// command ASDU k and IOA 500 + i. The max lets stations be added in any order.
void AddStation(int k, const std::string& name, int ts, int ti) {
  T_KP& kp = Station_Table[k];
  kp.NameKP = name;
  kp.Kol_TS = ts;
  kp.Kol_TI = ti;
  kp.TS_arr.assign(static_cast<size_t>(ts) + 1, T_TS{});
  kp.TI_arr.assign(static_cast<size_t>(ti) + 1, T_TI{});
  for (int i = 1; i <= ts; ++i) {
    kp.TS_arr[i].NameTS = "S" + std::to_string(i);
    kp.TS_arr[i].AdrASDU_TU = k;
    kp.TS_arr[i].AdrIOA_TU = 500 + i;
  }
  for (int i = 1; i <= ti; ++i) kp.TI_arr[i].NameTI = "U" + std::to_string(i);
  kp.Nomer_Thread_ = 1;
  kp.NomerPC_in_Thread = k;
  Station_Count = std::max(Station_Count.load(), k);
}

// Each station takes a blank row, its indications, its measured values and a Connected row: A
// fills 1 to 5 and Б fills 6 to 10. The build returns 11 for these ten rows, and only named rows
// are in work.
TEST_F(ReservFiles, NumberingOfTwoStations) {
  AddStation(1, "A", 2, 1);
  AddStation(2, W("Б"), 2, 1);
  EXPECT_EQ(dravelin::Build_Reserv_Tag_Table(), 11);
  const std::string names[] = {"", "A.S1",    "A.S2",    "A.U1",    "A.Connected",
                               "", W("Б.S1"), W("Б.S2"), W("Б.U1"), W("Б.Connected")};
  for (int r = 1; r <= 10; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(Tag_Table[r].Name, names[r - 1]);
    EXPECT_EQ(Tag_Table[r].in_work, !names[r - 1].empty());
  }
  // Indications and the Connected row share one data type, and the measured value has another.
  EXPECT_EQ(Tag_Table[3].vtDataType, 11);
  EXPECT_EQ(Tag_Table[4].vtDataType, 5);
  EXPECT_EQ(Tag_Table[10].vtDataType, 11);
  // Row 8 is Б.S2, so its command address is 500 + 2, and it carries the thread numbers set for
  // station 2.
  EXPECT_EQ(Tag_Table[8].Obj_addr_TU, 502);
  EXPECT_EQ(Tag_Table[8].NomerKP_in_Thread, 2);
  EXPECT_EQ(Tag_Table[8].Nomer_Th, 1);
  // S and U rows are numbered from 0 across stations, skipping blank and Connected rows: A.S1 0 …
  // Б.S1 3, Б.S2 4, Б.U1 5.
  EXPECT_EQ(Tag_Table[9].Nomer_Tag, 5);  // the sixth signal
  // These are the station's first row, first indication, first measured value and Connected row.
  const int expected[2][4] = {{1, 2, 4, 5}, {6, 7, 9, 10}};
  for (int k = 1; k <= 2; ++k) {
    const T_KP& kp = Station_Table[k];
    EXPECT_EQ((std::vector<int>{kp.Nom_OPC_1st, kp.Nom_OPC_TS, kp.Nom_OPC_TI, kp.Nom_OPC_Alarm}),
              (std::vector<int>(expected[k - 1], expected[k - 1] + 4)));
  }

  // More rows than the table holds: nothing numbered.
  Reset_Global_Tables();
  // A blank row, 19999 indications and Connected make 20001 rows, so the build returns 0 and
  // leaves row 2 unnamed.
  AddStation(1, "A", 19999, 0);
  EXPECT_EQ(dravelin::Build_Reserv_Tag_Table(), 0);
  EXPECT_EQ(Tag_Table[2].Name, "");
}

// A scripted main: what each read hands over, whether connecting works; a clock moved by the
// test and by every wait.
class ScriptedMain : public dravelin::StandbyConnection {
 public:
  // The clock is a day count moved only by the test, empty reads and sleeps, so the link's
  // timeouts pass without real waiting.
  double now = 46000.0;
  // This decides what connect gives, and connects counts every attempt.
  bool reachable = true;
  bool is_connected = false;
  // Each read pops one queued piece, which may hold part of a line or several lines.
  std::deque<std::string> reads;
  std::vector<std::string> sent;
  int connects = 0;

  bool connected() const override { return is_connected; }
  bool connect(int64_t) override {
    ++connects;
    is_connected = reachable;
    return is_connected;
  }
  void disconnect() override { is_connected = false; }
  void send(const std::string& b) override { sent.push_back(b); }
  std::string read(int64_t timeout_ms) override {
    if (reads.empty()) {
      // An empty queue uses up the whole timeout, converted from milliseconds to days.
      now += timeout_ms * kSecond / 1000;
      return "";
    }
    std::string r = reads.front();
    reads.pop_front();
    return r;
  }
  void sleep(int64_t ms) override { now += ms * kSecond / 1000; }
};

TEST(StandbyPasses, DumpFirstThenPollTakeOverAndHandBack) {
  ScriptedMain m;
  dravelin::StandbyLink link(m, 30, 5);
  link.now = [&] { return m.now; };
  std::vector<ValueLine> values;
  std::vector<bool> states;
  std::vector<std::string> trace;
  link.on_value = [&](const ValueLine& v) { values.push_back(v); };
  link.on_state = [&](bool w) { states.push_back(w); };
  link.trace = [&](const std::string& t) { trace.push_back(t); };

  // Start makes the first connection and traces it once.
  link.start();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0], W(" первое соединение с основным "));
  // The dump arrives in pieces; bad rows and nameless lines never reach the table but still
  // count as the main's.
  m.reads = {"2,1,192,05.03.2025 14:07:31,A.S1\r\n3,0,1", "92,05.03.2025 14:07:31,A.S2\r\n",
             "0,1,192,05.03.2025 14:07:31,x\r\n20001,1,192,05.03.2025 14:07:31,x\r\n"
             "6,1,192,05.03.2025 14:07:31,\r\n"};
  // The first pass asks for the dump before anything is read.
  link.pass();
  EXPECT_EQ(m.sent, (std::vector<std::string>{"r\r\n"}));
  link.pass();
  link.pass();
  // Only A.S1 and A.S2 reach on_value: the split "3,0,1" + "92,…" joins into one line with quality
  // 192, while rows 0, 20001 and the nameless row 6 are dropped.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].row, 3);
  EXPECT_EQ(values[1].name, "A.S2");
  EXPECT_EQ(states, (std::vector<bool>{true}));
  EXPECT_TRUE(link.works());
  // "r" again until a pass begins with the main counted as working; no poll meanwhile.
  EXPECT_EQ(m.sent, (std::vector<std::string>{"r\r\n", "r\r\n"}));

  // Nothing for 6 s: "c" goes out; "c->" keeps the main working.
  link.pass();
  m.reads = {"c->\r\n"};
  link.pass();
  EXPECT_EQ(m.sent.back(), "c\r\n");
  EXPECT_TRUE(link.works());

  // The main goes away: working until Timeout_razriv_svyazi after the last good line, then
  // one failed reconnection per pass.
  m.is_connected = false;
  m.reachable = false;
  const double last = link.last_good();
  // With nothing to read, each pass moves the clock by its wait. The main must stay working until
  // 30 s, the constructor's first timeout, past the last good line.
  while (m.now <= last + 30 * kSecond) {
    link.pass();
    ASSERT_TRUE(link.works() || m.now > last + 30 * kSecond);
  }
  // The pass after the timeout reports false once and traces the reconnection attempt.
  link.pass();
  EXPECT_FALSE(link.works());
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
  EXPECT_EQ(trace.back(), W(" Попытка соединиться с основным "));

  // It returns: the reconnection counts as working; a dump is asked for again (the rows lost
  // the main's values meanwhile), then it is polled.
  m.reachable = true;
  // The reconnection alone counts as working, and the trace shows the constructor's second
  // timeout.
  link.pass();
  EXPECT_TRUE(link.works());
  EXPECT_EQ(states, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(trace.back(), W(" соединился с основным Timeout=5"));
  const size_t before_return = m.sent.size();
  m.reads = {"2,0,192,05.03.2025 14:09:00,A.S1\r\n"};
  // The first request after the return is "r" alone, with no "c" before it.
  link.pass();
  EXPECT_EQ(std::vector<std::string>(m.sent.begin() + static_cast<std::ptrdiff_t>(before_return),
                                     m.sent.end()),
            (std::vector<std::string>{"r\r\n"}));
  EXPECT_EQ(values.back().value, 0);
  link.pass();
  m.reads = {"c->\r\n"};
  // Once the dump pass is over, a further quiet pass polls with "c" again.
  link.pass();
  EXPECT_EQ(m.sent.back(), "c\r\n");
}

TEST(StandbyPasses, UnreachableFromTheStart) {
  ScriptedMain m;
  m.reachable = false;
  dravelin::StandbyLink link(m, 30, 5);
  link.now = [&] { return m.now; };
  std::vector<bool> states;
  link.on_state = [&](bool w) { states.push_back(w); };
  link.start();
  // Start and three passes make four failed attempts. No state is reported, since the main was
  // never counted as working.
  for (int i = 0; i < 3; ++i) link.pass();
  EXPECT_FALSE(link.works());
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(m.connects, 4);
  m.reachable = true;
  link.pass();
  EXPECT_TRUE(link.works());
  EXPECT_EQ(states, (std::vector<bool>{true}));
  // The pass after the connection sends "r" and nothing else.
  link.pass();
  EXPECT_EQ(m.sent, (std::vector<std::string>{"r\r\n"})) << "a dump is asked for first";
}

}  // namespace
