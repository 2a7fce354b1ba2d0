#include "engine/Oprocdevice.h"
#include "support/station_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "engine/LibTime.h"
#include "engine/u_TagList.h"
#include "engine/u_TypeIdent.h"
#include "platform/clock.h"
#include "platform/date_time.h"
#include "platform/temp_dir.h"

namespace {

using Bytes = std::string;

Bytes B(std::initializer_list<int> v) {
  Bytes s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

uint8_t At(const Bytes& s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

// Same length, '#' standing for any digit.
bool Matches(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

Bytes Fixed(int control, int addr) {
  return B({0x10, control, addr, (control + addr) & 0xFF, 0x16});
}

// 68 L L 68 C A asdu CS 16 for a one-byte link address.
Bytes Var(int control, int addr, const Bytes& asdu) {
  Bytes body = B({control, addr}) + asdu;
  int cs = 0;
  for (char c : body) cs += static_cast<uint8_t>(c);
  const int L = static_cast<int>(body.size());
  return B({0x68, L, L, 0x68}) + body + B({cs & 0xFF, 0x16});
}

// Default profile ASDU: type, VSQ, COT, CA (1 byte), then objects.
Bytes Asdu(int type, int vsq, int cot, int ca, const Bytes& objects) {
  return B({type, vsq, cot, ca}) + objects;
}

// A controlled station good enough to bring the link up, answer interrogations and confirm
// commands (default profile: link address, CA and COT one byte, IOA two bytes).
struct MiniStation {
  int addr = 5;
  bool silent = false;
  bool answer_e5 = false;
  int command_cot = 7;            // 7 positive, 71 negative, 0 no confirmation
  bool gi_termination = true;     // an interrogation ends with its termination
  std::vector<Bytes> gi_objects;  // ASDUs sent after the GI confirmation
  std::deque<Bytes> class1;       // queued ASDUs
  std::vector<Bytes> received;    // user data received (ASDU part)

  Bytes Ack() const {
    if (answer_e5 && class1.empty()) return B({0xE5});
    return Fixed(class1.empty() ? 0x00 : 0x20, addr);
  }

  Bytes Answer(const Bytes& req) {
    if (silent || req.empty()) return {};
    int control = 0;
    int a = -1;
    Bytes asdu;
    if (At(req, 0) == 0x10 && req.size() >= 5) {
      control = At(req, 1);
      a = At(req, 2);
    } else if (At(req, 0) == 0x68 && req.size() >= 8) {
      control = At(req, 4);
      a = At(req, 5);
      asdu = req.substr(6, req.size() - 8);
    }
    if (a != addr) return {};
    switch (control & 0x0F) {
      case 0:
        return Ack();
      case 9:
        return Fixed(class1.empty() ? 0x0B : 0x2B, addr);
      case 3: {
        received.push_back(asdu);
        const int type = At(asdu, 0);
        if (type == 100) {
          Bytes conf = asdu;
          conf[2] = 7;
          class1.push_back(conf);
          for (const Bytes& o : gi_objects) class1.push_back(o);
          Bytes term = asdu;
          term[2] = 10;
          if (gi_termination) class1.push_back(term);
        } else if ((type == 45 || type == 46) && command_cot != 0) {
          Bytes conf = asdu;
          conf[2] = static_cast<char>(command_cot);
          class1.push_back(conf);
        }
        return Ack();
      }
      case 10:
      case 11:
        if (!class1.empty() && (control & 0x0F) == 10) {
          Bytes next = class1.front();
          class1.pop_front();
          return Var(class1.empty() ? 0x08 : 0x28, addr, next);
        }
        if (!class1.empty()) return Fixed(0x29, addr);
        return answer_e5 ? B({0xE5}) : Fixed(0x09, addr);
      default:
        return {};
    }
  }

  // Type identifiers of the user data received, in order.
  std::vector<int> Types() const {
    std::vector<int> t;
    for (const Bytes& a : received) t.push_back(At(a, 0));
    return t;
  }
  int Count(int type) const {
    int n = 0;
    for (const Bytes& a : received) n += At(a, 0) == type ? 1 : 0;
    return n;
  }
};

// The real polling logic over a scripted line: frames go to the stations, answers come back
// at the next read. Each read costs 20 ms of (fake) line time.
class ScriptedLine : public TOpros_device {
 public:
  ~ScriptedLine() override {
    Terminate();
    WaitFor(10000);
  }
  bool OpenPort() override { return true; }
  bool ConfigPort() override { return true; }
  void SendBytes(const std::string& data) override {
    std::lock_guard lock(mutex);
    sent.push_back(data);
    pieces.clear();
    if (override_answer) {
      pieces = *override_answer;
      return;
    }
    for (MiniStation* s : stations) {
      Bytes a = s->Answer(data);
      if (spoil && !a.empty()) a = spoil(a);
      for (size_t p = 0; p<a.size(); p += split> 0 ? split : a.size()) {
        pieces.push_back(a.substr(p, split > 0 ? split : a.size()));
      }
    }
  }
  void ReceiveBytes() override {
    orv::SleepMs(20);
    std::lock_guard lock(mutex);
    ++reads;
    sr.clear();
    if (!pieces.empty()) {
      sr = pieces.front();
      pieces.pop_front();
    }
  }

  void Pass(int times = 1) {
    for (int n = 0; n < times; ++n) {
      for (int32_t k = 1; k <= Kol_Devices_In_Thread(); ++k) PollStation(k);
    }
  }
  // Frames sent to the station at link address a whose control byte has function code fc.
  int Sent(int fc, int a) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const Bytes& f : sent) {
      if (At(f, 0) == 0x10 && (At(f, 1) & 0x0F) == fc && At(f, 2) == a) ++n;
      if (At(f, 0) == 0x68 && (At(f, 4) & 0x0F) == fc && At(f, 5) == a) ++n;
    }
    return n;
  }
  size_t SentCount() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  Bytes LastSent() {
    std::lock_guard lock(mutex);
    return sent.empty() ? Bytes() : sent.back();
  }

  std::mutex mutex;
  std::vector<MiniStation*> stations;
  std::vector<Bytes> sent;
  std::deque<Bytes> pieces;
  std::optional<std::deque<Bytes>> override_answer;
  std::function<Bytes(const Bytes&)> spoil;  // a hostile station: every answer passes here
  size_t split = 0;
  int reads = 0;
};

T_KP_thred StationRecord(int addr, int opros = 10, int gi_minutes = 15) {
  return orv::test::station_record(addr, opros, 9600, "E", 1000, gi_minutes);
}

void AddTag(TTagSignalList& list, int kp, int ioa, const std::string& name, TagCategName cat) {
  TTagSignal t;
  t.SetParam(kp, kp, ioa, name, TagCategoryList1->GetPtc(cat), 0);
  ASSERT_TRUE(list.AddTag(&t));
}

struct ArmValue {
  int32_t i = 0;
  int32_t q = 0;
  double f = 0;
  orv::TDateTime dt = 0;
};

ArmValue ReadTag(TTagSignalList& list, int kp, int ioa) {
  std::lock_guard lock(list.Lock());
  PTagSignal ptg = nullptr;
  ArmValue v;
  if (list.FindTag(kp, kp, ioa, ptg) >= 0) ptg->GetArmValue(v.i, v.q, v.f, v.dt);
  return v;
}

// MiniStations answering on a pty that a link names, as an adapter behind a path that stays the
// same: Plug() makes a new pty and points the link at it, Unplug() closes it as pulling the
// adapter does to the terminal the line holds. The stations keep their state across both.
class PtyBus {
 public:
  PtyBus(std::string link, std::vector<MiniStation*> stations)
      : link_(std::move(link)), stations_(std::move(stations)) {}
  ~PtyBus() { Unplug(); }

  void Plug() {
    Unplug();
    char name[256] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave_, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
    const std::string next = link_ + ".next";
    std::remove(next.c_str());
    ASSERT_EQ(::symlink(name, next.c_str()), 0);
    ASSERT_EQ(std::rename(next.c_str(), link_.c_str()), 0);
    {
      std::lock_guard lock(mutex_);
      frames_.clear();
    }
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  // The path goes with the device, as a board's device node does: a link left behind could
  // name a terminal number that another program has just been given.
  void Unplug() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&master_, &slave_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    std::remove(link_.c_str());
  }

  // Frames to link address a since the last Plug(), each with whether it was answered.
  std::vector<std::pair<Bytes, bool>> FramesTo(int a) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Bytes, bool>> out;
    for (const auto& f : frames_) {
      const int to = At(f.first, 0) == 0x10 ? At(f.first, 2) : At(f.first, 5);
      if (to == a) out.push_back(f);
    }
    return out;
  }

 private:
  void Run() {
    Bytes in;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      in.append(buf, static_cast<size_t>(n));
      for (;;) {
        while (!in.empty() && At(in, 0) != 0x10 && At(in, 0) != 0x68) in.erase(0, 1);
        size_t len = 0;
        if (in.size() >= 5 && At(in, 0) == 0x10) len = 5;
        if (in.size() >= 4 && At(in, 0) == 0x68 && in.size() >= At(in, 1) + 6u)
          len = At(in, 1) + 6u;
        if (len == 0) break;
        const Bytes frame = in.substr(0, len);
        in.erase(0, len);
        Bytes answer;
        for (MiniStation* s : stations_) answer += s->Answer(frame);
        {
          std::lock_guard lock(mutex_);
          frames_.emplace_back(frame, !answer.empty());
        }
        if (!answer.empty()) {
          EXPECT_EQ(::write(master_, answer.data(), answer.size()),
                    static_cast<ssize_t>(answer.size()));
        }
      }
    }
  }

  std::string link_;
  std::vector<MiniStation*> stations_;  // used by the bus thread only while it runs
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<Bytes, bool>> frames_;
};

// Catalogue, category lists and a fake clock at a known time; globals restored afterwards.
class OprosPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
    if (!TagCategoryList1) TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
    if (!TagCategoryList2) TagCategoryList2 = std::make_unique<TTagCategoryList>(2);
    saved_trace_ = Save_Obmen_v_File.load();
    saved_timeout_ = Timeout_Merc230.load();
    saved_path_ = Program_Path;
    Save_Obmen_v_File = false;
    Timeout_Merc230 = 10;
    Program_Path = dir_.path() + "/Orvastel";
  }
  void TearDown() override {
    Save_Obmen_v_File = saved_trace_;
    Timeout_Merc230 = saved_timeout_;
    Program_Path = saved_path_;
  }

  // Stations added and set up; not started.
  std::unique_ptr<ScriptedLine> MakeLine(std::vector<MiniStation*> stations,
                                         std::vector<T_KP_thred> records) {
    auto line = std::make_unique<ScriptedLine>();
    line->Number_of_Thread = 7;
    line->stations = std::move(stations);
    for (const T_KP_thred& r : records) EXPECT_TRUE(line->AddStation(r));
    return line;
  }

  // One station at link address 5 whose link is up after three passes.
  std::unique_ptr<ScriptedLine> LinkedLine(MiniStation& st) {
    auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
    line->Setup();
    line->Pass(3);
    EXPECT_FALSE(line->StationAlarm(1));
    EXPECT_NE(line->IecDeviceList.GetDev(0)->flASDU2 & fl_DeviceReady, 0u);
    return line;
  }

  // One station at link address 5 whose link is up; nothing received on record.
  std::unique_ptr<ScriptedLine> ReadyLine(MiniStation& st) {
    auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
    line->Setup();
    line->Pass(3);
    st.received.clear();
    return line;
  }

  std::string TraceText() {
    std::ifstream in(dir_.file("Thread7.txt"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  orv::ManualClock clock_{orv::EncodeDateTime(2024, 3, 5, 14, 7, 9, 123)};
  orv::ScopedClock scoped_{clock_};
  orv::testing::TempDir dir_;

 private:
  bool saved_trace_ = false;
  int32_t saved_timeout_ = 10;
  std::string saved_path_;
};

// ---------------------------------------------------------------------------------------------
// Pure parts of the transport

TEST(OprosSerialSettings, SpeedConstants) {
  const std::map<int32_t, speed_t> table = {
      {50, B50},           {134, B134},         {300, B300},       {1200, B1200},
      {4800, B4800},       {9600, B9600},       {19200, B19200},   {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400}, {921600, B921600},
      {1000000, B1000000}, {4000000, B4000000}, {0, B0},           {-9600, B0},
      {14400, B0},         {12345, B0},         {4000001, B0}};
  for (const auto& [baud, expected] : table) {
    EXPECT_EQ(orv::speed_to_termios(baud), expected) << baud;
    const termios t = orv::build_serial_termios(baud, 'N', 0, 10);
    EXPECT_EQ(cfgetospeed(&t), expected) << baud;
    EXPECT_EQ(cfgetispeed(&t), expected) << baud;
  }
}

TEST(OprosSerialSettings, ParityStopBitsAndRawMode) {
  struct Case {
    char letter;
    tcflag_t set;
    tcflag_t clear;
  };
  const Case cases[] = {{'E', PARENB, PARODD | CMSPAR},     {'e', PARENB, PARODD | CMSPAR},
                        {'O', PARENB | PARODD, CMSPAR},     {'o', PARENB | PARODD, CMSPAR},
                        {'M', PARENB | CMSPAR | PARODD, 0}, {'m', PARENB | CMSPAR | PARODD, 0},
                        {'S', PARENB | CMSPAR, PARODD},     {'s', PARENB | CMSPAR, PARODD},
                        {'N', 0, PARENB | PARODD | CMSPAR}, {'X', 0, PARENB | PARODD | CMSPAR},
                        {'\0', 0, PARENB | PARODD | CMSPAR}};
  for (const Case& c : cases) {
    const termios t = orv::build_serial_termios(9600, c.letter, 0, 10);
    EXPECT_EQ(t.c_cflag & c.set, c.set) << c.letter;
    EXPECT_EQ(t.c_cflag & c.clear, 0u) << c.letter;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | HUPCL), static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
  }
  EXPECT_EQ(orv::build_serial_termios(9600, 'N', 0, 10).c_cflag & CSTOPB, 0u);
  EXPECT_EQ(orv::build_serial_termios(9600, 'N', 1, 10).c_cflag & CSTOPB,
            static_cast<tcflag_t>(CSTOPB));
  EXPECT_EQ(orv::build_serial_termios(9600, 'N', 2, 10).c_cflag & CSTOPB,
            static_cast<tcflag_t>(CSTOPB));
}

TEST(OprosSerialSettings, VtimeFollowsTheAnswerTimeoutAndIsClamped) {
  const std::pair<int64_t, int> table[] = {{10, 12},
                                           {0, 12},
                                           {-1000, 12},
                                           {100, 12},
                                           {199, 12},
                                           {200, 6},
                                           {299, 6},
                                           {1000, 14},
                                           {25099, 254},
                                           {25100, 255},
                                           {25200, 255},
                                           {100000, 255},
                                           {int64_t{1} << 40, 255}};
  for (const auto& [timeout, vtime] : table) {
    EXPECT_EQ(orv::vtime_for(timeout), vtime) << timeout;
    EXPECT_EQ(orv::build_serial_termios(9600, 'E', 0, timeout).c_cc[VTIME], vtime) << timeout;
  }
}

TEST(OprosWaits, PostWriteAndReadWaits) {
  struct W {
    size_t n;
    int32_t baud;
    int64_t ms;
  };
  const W writes[] = {{5, 9600, 6}, {5, 1200, 41}, {5, 4800, 11}, {5, 19200, 1}, {255, 115200, 1},
                      {0, 9600, 1}, {5, 0, 161},   {5, -1, 161},  {5, 300, 161}, {1, 50, 193}};
  for (const W& w : writes) {
    EXPECT_EQ(orv::post_write_wait_ms(w.n, w.baud), w.ms) << w.n << " @ " << w.baud;
  }
  struct R {
    int64_t tm;
    int32_t baud;
    int64_t ms;
  };
  const R reads[] = {{10, 9600, 20},  {10, 4800, 30}, {10, 19200, 15}, {10, 38400, 12},  // 2.5 -> 2
                     {10, 57600, 12},  // 1.67 -> 2
                     {0, 64000, 2},    // 1.5 -> 2
                     {0, 192000, 0},   // 0.5 -> 0
                     {0, 115200, 1},  {10, 0, 330},   {10, -300, 330}, {200, 1200, 280}};
  for (const R& r : reads) {
    EXPECT_EQ(orv::read_wait_ms(r.tm, r.baud), r.ms) << r.tm << " @ " << r.baud;
  }
}

TEST(OprosFrame, IsFrameCompleteFollowsTheLinkAddressSize) {
  const struct {
    Bytes s;
    int32_t la;
    bool expected;
  } table[] = {
      {B({0x10, 0x0B, 0x0B, 0x16}), 0, true},  // no link address: four bytes
      {B({0x10, 0x0B, 0x0B}), 0, false},
      {B({0x10, 0x0B, 0x0B, 0x16}), 1, false},
      {B({0x10, 0x0B, 0x05, 0x10}), 1, false},
      {B({0x10, 0x0B, 0x05, 0x00, 0x10, 0x16}), 2, true},
      {B({0x10, 0x0B, 0x05, 0x10, 0x16}), 2, false},  // the last byte is not the end yet
      {B({0x68, 0x03, 0x03, 0x68, 0x08, 0x01, 0x02, 0x0B, 0x16}), 0, true},
      {B({0x68, 0x03, 0x03, 0x68}), 0, false},
  };
  for (const auto& c : table) {
    EXPECT_EQ(IsFrameComplete(c.s, c.la), c.expected) << HexDump(c.s) << " la " << c.la;
  }
}

TEST(OprosFrame, IsFrameComplete) {
  const Bytes var11 = B({0x68, 0x09, 0x09, 0x68}) + Bytes(11, '\x01');
  const std::pair<Bytes, bool> table[] = {
      {B({0x10, 0x5B, 0x01, 0x5C, 0x16}), true},
      {B({0x10, 0x5B, 0x01, 0x5C}), false},
      {B({0x10, 0x5B, 0x01, 0x02, 0x5C, 0x16}), true},  // a fixed frame of any length
      {B({0x10, 0, 0, 0, 0}), true},
      {var11, true},
      {var11.substr(0, 14), false},
      {var11 + B({0x16}), false},
      {B({0x68, 0x09, 0x08, 0x68}) + Bytes(11, '\x01'), false},
      {B({0x68, 0x09, 0x09, 0x69}) + Bytes(11, '\x01'), false},
      {B({0xE5}), false},
      {B({0x16, 0x16, 0x16, 0x16, 0x16}), false},
      {Bytes(), false}};
  for (const auto& [s, expected] : table) EXPECT_EQ(IsFrameComplete(s), expected) << HexDump(s);
}

TEST(OprosFrame, HexDump) {
  EXPECT_EQ(HexDump(B({0x10, 0x5B})), "10 5B ");
  EXPECT_EQ(HexDump(B({0x00, 0xFF, 0xa0})), "00 FF A0 ");
  EXPECT_EQ(HexDump(""), "");
  EXPECT_EQ(TOpros_device::HexDump(B({0xE5})), "E5 ");
}

TEST(OprosStations, LineTakesAtMostSixtyStations) {
  TOpros_device line;
  EXPECT_EQ(line.Kol_Devices_In_Thread(), 0);
  for (int k = 1; k <= Max_Stations_Per_Line; ++k) ASSERT_TRUE(line.AddStation(StationRecord(k)));
  EXPECT_FALSE(line.AddStation(StationRecord(61)));
  EXPECT_EQ(line.Kol_Devices_In_Thread(), Max_Stations_Per_Line);
  EXPECT_EQ(line.dev_Thread(60)->IecDeviceVV.LinkAddress, 60);
  EXPECT_EQ(line.dev_Thread(0), nullptr);
  EXPECT_EQ(line.dev_Thread(61), nullptr);

  // Nothing to read before the set-up; afterwards one entry per station plus entry 0.
  EXPECT_EQ(line.Link(1), nullptr);
  EXPECT_FALSE(line.StationAlarm(1));
  line.Setup();
  EXPECT_FALSE(line.AddStation(StationRecord(1)));
  EXPECT_NE(line.Link(60), nullptr);
  EXPECT_EQ(line.Link(61), nullptr);
  EXPECT_EQ(line.Link(-1), nullptr);
  EXPECT_EQ(line.NullAnswers(61), 0);
  EXPECT_EQ(line.IecDeviceList.CountDevice(), 60);
  EXPECT_EQ(line.r_asduBuf.size(), 61u);
}

TEST(OprosStations, DeviceEntriesFromTheRecords) {
  TOpros_device line;
  T_KP_thred r = StationRecord(7, 0, 0);
  r.IecDeviceVV.bit_QU = 3;
  r.IecDeviceVV.Interval_opros_counters_101 = 4;
  ASSERT_TRUE(line.AddStation(r));
  line.Setup();
  const PIecDevice d = line.IecDeviceList.GetDev(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Name, "KP7");
  EXPECT_EQ(d->LinkAddress, 7);
  EXPECT_EQ(d->KPAddress2, 7);
  EXPECT_EQ(d->tu_bit_QU, 3);
  EXPECT_EQ(d->Interval_opros_100, 1);  // at least a minute
  EXPECT_EQ(d->Interval_opros_counters_101, 4);
  EXPECT_TRUE(d->First_opros);
}

// ---------------------------------------------------------------------------------------------
// Serial port

TEST_F(OprosPoll, SerialPortMustBeATerminal) {
  const std::string file = dir_.file("not-a-tty");
  { std::ofstream(file) << "x"; }
  TOpros_device line;
  line.Port = file;
  ASSERT_TRUE(line.AddStation(StationRecord(5)));
  line.Setup();
  const int64_t t0 = orv::SteadyMs();
  EXPECT_FALSE(line.OpenPort());
  EXPECT_GE(orv::SteadyMs() - t0, 1000);
  EXPECT_FALSE(line.ComPortIsOpen);
  line.Tekush_Nomer = 1;
  line.SendBytes(B({0x10, 0x40, 0x05, 0x45, 0x16}));
  EXPECT_NE(line.FLastError, 0);
  EXPECT_NE(line.FLastErrorDesc, "OK");
  line.ReceiveBytes();
  EXPECT_TRUE(line.sr.empty());
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "x");  // never written

  line.Port = dir_.file("missing");
  EXPECT_FALSE(line.OpenPort());
}

TEST_F(OprosPoll, SerialPtyIsConfiguredPerStationAndTraced) {
  Save_Obmen_v_File = true;
  int master = -1;
  int slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  TOpros_device line;
  line.Number_of_Thread = 7;
  line.Port = name;
  T_KP_thred a = StationRecord(5);
  a.IecDeviceVV.BaudRate = 9600;
  a.IecDeviceVV.Parity = "Even";
  T_KP_thred b = StationRecord(6);
  b.IecDeviceVV.BaudRate = 19200;
  b.IecDeviceVV.Parity = "";
  ASSERT_TRUE(line.AddStation(a));
  ASSERT_TRUE(line.AddStation(b));
  line.Setup();

  line.Tekush_Nomer = 1;
  ASSERT_TRUE(line.OpenPort());
  EXPECT_TRUE(line.ComPortIsOpen);
  ASSERT_TRUE(line.ConfigPort());
  EXPECT_EQ(line.Tekush_Config_string_ComPort, "baud=9600parity=Evendata=8stop=1");
  termios t{};
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));  // (a pty keeps no parity)
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_cc[VTIME], 12);
  EXPECT_EQ(t.c_cc[VMIN], 0);

  // The second station has other settings: applied when it is polled.
  line.Tekush_Nomer = 2;
  ASSERT_TRUE(line.ConfigPort());
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));

  // Unchanged settings are not applied again.
  cfsetospeed(&t, B1200);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  ASSERT_TRUE(line.ConfigPort());
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1200));

  // A frame goes out whole; an answer ending in 0x16 ends the read at once. VTIME at its longest
  // here: a further read would wait 25.5 s, far beyond what load makes of one that returns.
  t.c_cc[VTIME] = 255;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  const Bytes req = B({0x10, 0x49, 0x06, 0x4F, 0x16});
  line.SendBytes(req);
  EXPECT_EQ(line.FLastErrorDesc, "OK");
  char buf[64];
  ASSERT_EQ(read(master, buf, sizeof buf), 5);
  EXPECT_EQ(Bytes(buf, 5), req);
  const Bytes ans = Fixed(0x0B, 6);
  ASSERT_EQ(write(master, ans.data(), ans.size()), 5);
  const auto t0 = std::chrono::steady_clock::now();
  line.ReceiveBytes();
  EXPECT_EQ(line.sr, ans);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(line.sr_Kol_Data_Receive, 5);

  const std::string trace = TraceText();
  const size_t handle = trace.find(" ComHandle ");
  ASSERT_NE(handle, std::string::npos);
  ASSERT_GE(handle, 8u);
  EXPECT_TRUE(Matches(trace.substr(handle - 8, 8), "##:##:##"));
  EXPECT_NE(trace[handle + 11], '-');
  EXPECT_NE(trace.find(" -> 10 49 06 4F 16 \n"), std::string::npos);
  EXPECT_NE(trace.find(" Start read \n"), std::string::npos);
  EXPECT_NE(trace.find(" BytesRead 5\n"), std::string::npos);
  EXPECT_NE(trace.find(" <- 10 0B 06 11 16 \n"), std::string::npos);

  close(slave);
  close(master);
}

TEST_F(OprosPoll, SerialOpenFlushesBytesLeftOnTheLine) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  // A late answer to an earlier master waits in the line.
  const Bytes stale = Fixed(0x08, 5);
  ASSERT_EQ(write(master, stale.data(), stale.size()), 5);

  TOpros_device line;
  line.Port = name;
  line.SerialSilenceOverride = 1;
  ASSERT_TRUE(line.AddStation(StationRecord(5)));
  line.Setup();
  line.Tekush_Nomer = 1;
  ASSERT_TRUE(line.OpenPort());
  ASSERT_TRUE(line.ConfigPort());
  line.ReceiveBytes();
  EXPECT_EQ(HexDump(line.sr), "");

  const Bytes ans = Fixed(0x0B, 5);
  ASSERT_EQ(write(master, ans.data(), ans.size()), 5);
  line.ReceiveBytes();
  EXPECT_EQ(line.sr, ans);
  close(slave);
  close(master);
}

// A pty stands in for an adapter: closing its master side is what unplugging does to the
// terminal the line holds. The port is named through a link, as by a path that stays the same.
TEST_F(OprosPoll, SerialDeviceLostIsClosedLoggedOnceAndOpenedAgain) {
  struct Case {
    const char* name;
    bool found_by_send;
    const char* why;
  };
  for (const Case& c :
       {Case{"write", true, "Input/output error"}, Case{"read", false, "hang-up"}}) {
    SCOPED_TRACE(c.name);
    const std::string link = dir_.file("ttyLINE");
    auto open_pty = [&](int& master) {
      int slave = -1;
      char name[256] = {};
      EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
      ::close(slave);  // the line's own handle keeps the terminal
      std::remove(link.c_str());
      EXPECT_EQ(::symlink(name, link.c_str()), 0);
    };
    int master = -1;
    open_pty(master);

    std::vector<std::pair<bool, std::string>> logged;
    TOpros_device line;
    line.Number_of_Thread = 7;
    line.Port = link;
    line.SerialSilenceOverride = 1;
    line.OperatorLog = [&](bool warning, const std::string& text) {
      logged.emplace_back(warning, text);
    };
    ASSERT_TRUE(line.AddStation(StationRecord(5)));
    line.Setup();
    line.Tekush_Nomer = 1;
    ASSERT_TRUE(line.OpenPort());
    ASSERT_TRUE(line.ConfigPort());
    const Bytes req = B({0x10, 0x49, 0x05, 0x4E, 0x16});
    line.SendBytes(req);
    // Silence on a live line is no loss.
    line.ReceiveBytes();
    EXPECT_TRUE(line.sr.empty());
    EXPECT_TRUE(line.ComPortIsOpen);
    EXPECT_TRUE(logged.empty());

    const int held = line.ComFile;
    // Unplugged: the device and its path go (a link left behind could name a terminal number
    // that another program has just been given).
    ::close(master);
    std::remove(link.c_str());
    if (c.found_by_send)
      line.SendBytes(req);
    else
      line.ReceiveBytes();
    EXPECT_FALSE(line.ComPortIsOpen);
    EXPECT_EQ(line.ComFile, -1);
    EXPECT_EQ(::fcntl(held, F_GETFD), -1);  // the old terminal is let go
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].first);
    EXPECT_EQ(logged[0].second, "line 7: serial port " + link + " lost (" + c.why +
                                    "): closed, trying to open it again before each pass");

    // Gone for several passes: each attempt waits as for a port that cannot be opened, and
    // nothing more is logged.
    for (int pass = 0; pass < 2; ++pass) {
      const int64_t t0 = orv::SteadyMs();
      EXPECT_FALSE(line.OpenPort());
      EXPECT_GE(orv::SteadyMs() - t0, 1000);
      line.SendBytes(req);
      line.ReceiveBytes();
    }
    EXPECT_EQ(logged.size(), 1u);

    // Back under the same path: opened again, one line once it takes a frame.
    open_pty(master);
    ASSERT_TRUE(line.OpenPort());
    ASSERT_TRUE(line.ConfigPort());
    EXPECT_EQ(logged.size(), 1u);
    line.SendBytes(req);
    char buf[64];
    ASSERT_EQ(read(master, buf, sizeof buf), 5);
    EXPECT_EQ(Bytes(buf, 5), req);
    line.SendBytes(req);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_FALSE(logged[1].first);
    EXPECT_EQ(logged[1].second, "line 7: serial port " + link + " open again");
    ::close(master);
  }
}

// Three stations on a real serial line whose device is pulled: the turn that finds it gone
// makes every station of the line silent at once (not connected, values Bad, a pending command
// dropped) without waiting for each one's silent passes. Back with the device, each station is
// interrogated first and its values read Good once the interrogation has brought them.
TEST_F(OprosPoll, SerialDeviceLostSilencesEveryStationAtOnce) {
  const std::vector<int> addrs = {5, 6, 7};
  std::vector<MiniStation> st(addrs.size());
  std::vector<MiniStation*> on_bus;
  TOpros_device line;
  for (size_t j = 0; j < addrs.size(); ++j) {
    st[j].addr = addrs[j];
    st[j].gi_objects = {Asdu(1, 1, 20, addrs[j], B({0x01, 0x00, 0x01}))};
    on_bus.push_back(&st[j]);
    ASSERT_TRUE(line.AddStation(StationRecord(addrs[j], 10, 60)));
    AddTag(line.TagSignalList2, addrs[j], 1, "ts" + std::to_string(addrs[j]), tcn_TS);
  }
  PtyBus bus(dir_.file("ttyLINE"), on_bus);
  ASSERT_NO_FATAL_FAILURE(bus.Plug());
  std::vector<std::pair<bool, std::string>> logged;
  line.Number_of_Thread = 7;
  line.Port = dir_.file("ttyLINE");
  line.SerialSilenceOverride = 20;  // only a missing answer waits for it
  line.OperatorLog = [&](bool warning, const std::string& text) {
    logged.emplace_back(warning, text);
  };
  line.Setup();
  auto pass = [&] {
    for (int32_t k = 1; k <= line.Kol_Devices_In_Thread(); ++k) line.PollStation(k);
  };
  auto all_good = [&] {
    for (size_t j = 0; j < addrs.size(); ++j) {
      const ArmValue v = ReadTag(line.TagSignalList2, addrs[j], 1);
      if (v.q != 0 || v.i != 1 || line.StationAlarm(static_cast<int32_t>(j + 1))) return false;
    }
    return true;
  };
  for (int n = 0; n < 20 && !all_good(); ++n) pass();
  ASSERT_TRUE(all_good());
  ASSERT_TRUE(logged.empty());
  ASSERT_EQ(line.Link(3)->SetCommand(7, 501, 1, true), TIEC101::CommandEntry::Slot);

  bus.Unplug();
  line.PollStation(1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].first);
  EXPECT_NE(logged[0].second.find(" lost ("), std::string::npos) << logged[0].second;
  for (size_t j = 0; j < addrs.size(); ++j) {
    SCOPED_TRACE("station " + std::to_string(j + 1));
    const auto k = static_cast<int32_t>(j + 1);
    EXPECT_TRUE(line.StationAlarm(k));
    const ArmValue v = ReadTag(line.TagSignalList2, addrs[j], 1);
    EXPECT_EQ(v.q & TTagSignal::kStaleQuality, TTagSignal::kStaleQuality);
  }
  // Stations 2 and 3 were not even asked: the silence is the device's.
  EXPECT_EQ(line.NullAnswers(2), 0);
  EXPECT_EQ(line.NullAnswers(3), 0);
  EXPECT_EQ(line.Link(3)->GetCommand().Asdu_Adr_TU, 0);

  // Gone for a few passes: nothing more logged.
  pass();
  pass();
  EXPECT_EQ(logged.size(), 1u);

  ASSERT_NO_FATAL_FAILURE(bus.Plug());
  for (int n = 0; n < 20 && !all_good(); ++n) pass();
  EXPECT_TRUE(all_good());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_FALSE(logged[1].first);
  EXPECT_EQ(logged[1].second, "line 7: serial port " + dir_.file("ttyLINE") + " open again");
  for (int a : addrs) {
    SCOPED_TRACE("address " + std::to_string(a));
    // The first user data after the return is the interrogation.
    const auto frames = bus.FramesTo(a);
    size_t j = 0;
    while (j < frames.size() && At(frames[j].first, 0) != 0x68) ++j;
    ASSERT_LT(j, frames.size());
    EXPECT_EQ(At(frames[j].first, 6), 100);
  }
}

// A port that cannot be opened, from the start: one warning naming its path and the reason,
// however many attempts fail, every station of the line not connected from the first attempt
// on, and one line once the port takes frames.
TEST_F(OprosPoll, SerialPortThatCannotBeOpenedIsLoggedOnceAndItsStationsAreSilent) {
  const struct {
    const char* name;
    bool regular_file;
    const char* why;
  } cases[] = {{"missing", false, "No such file or directory"},
               {"not a terminal", true, "not a terminal"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(std::string("tty-") + (c.regular_file ? "file" : "none"));
    if (c.regular_file) std::ofstream(path) << "x";
    MiniStation a, b;
    a.addr = 5;
    b.addr = 6;
    std::vector<std::pair<bool, std::string>> logged;
    TOpros_device line;
    line.Number_of_Thread = 7;
    line.Port = path;
    line.SerialSilenceOverride = 20;
    line.OperatorLog = [&](bool warning, const std::string& text) {
      logged.emplace_back(warning, text);
    };
    ASSERT_TRUE(line.AddStation(StationRecord(5)));
    ASSERT_TRUE(line.AddStation(StationRecord(6)));
    line.Setup();

    EXPECT_FALSE(line.OpenPort());
    EXPECT_TRUE(line.StationAlarm(1));
    EXPECT_TRUE(line.StationAlarm(2));
    for (int n = 0; n < 3; ++n) {
      line.PollStation(1);
      line.PollStation(2);
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].first);
    EXPECT_EQ(logged[0].second, "line 7: serial port " + path + " cannot be opened (" + c.why +
                                    "): trying to open it again before each pass");

    std::remove(path.c_str());
    PtyBus bus(path, {&a, &b});
    ASSERT_NO_FATAL_FAILURE(bus.Plug());
    for (int n = 0; n < 20 && (line.StationAlarm(1) || line.StationAlarm(2)); ++n) {
      line.PollStation(1);
      line.PollStation(2);
    }
    EXPECT_FALSE(line.StationAlarm(1));
    EXPECT_FALSE(line.StationAlarm(2));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_FALSE(logged[1].first);
    EXPECT_EQ(logged[1].second, "line 7: serial port " + path + " open");
  }
}

TEST_F(OprosPoll, TraceFileIsCappedWithOnePreviousGeneration) {
  Save_Obmen_v_File = true;
  TOpros_device line;
  line.Number_of_Thread = 7;
  line.TraceCapBytes = 100;
  EXPECT_EQ(TOpros_device::kTraceCapBytes, 16 * 1024 * 1024);
  const std::string line30(29, 'a');  // 30 bytes with its line end
  for (int n = 0; n < 10; ++n) line.Trace(std::to_string(n) + line30.substr(1));
  const std::string current = TraceText();
  std::ifstream in(dir_.file("Thread7.txt.1"), std::ios::binary);
  const std::string previous((std::istreambuf_iterator<char>(in)), {});
  // Three lines fit into 100 bytes; the tenth begins a new file.
  EXPECT_EQ(current.size(), 30u);
  EXPECT_EQ(current.substr(0, 1), "9");
  EXPECT_EQ(previous.size(), 90u);
  EXPECT_EQ(previous.substr(0, 1), "6");
  EXPECT_FALSE(std::ifstream(dir_.file("Thread7.txt.2")).good());
}

// ---------------------------------------------------------------------------------------------
// Polling logic over a scripted line, with a fake clock

TEST_F(OprosPoll, FirstPassesBringTheLinkUpAndInterrogate) {
  MiniStation st;
  st.gi_objects = {
      Asdu(1, 1, 20, 5, B({0x01, 0x00, 0x01})),               // single point IOA 1: on
      Asdu(11, 1, 20, 5, B({0x64, 0x00, 0x39, 0x30, 0x80})),  // scaled IOA 100, invalid
      Asdu(30, 1, 20, 5, B({0x02, 0x00, 0x00, 0x10, 0x27, 0x05, 0x0D, 0x03, 0x03, 0x18}))};
  auto line = MakeLine({&st}, {StationRecord(5, 10, 15)});
  AddTag(line->TagSignalList2, 5, 1, "ts1", tcn_TS);
  AddTag(line->TagSignalList2, 5, 100, "ti100", tcn_TIT);
  AddTag(line->TagSignalList2, 5, 2, "ts2", tcn_TS);
  line->Setup();

  // The first pass has no frame to send: the station counts as lost.
  line->Pass();
  EXPECT_EQ(line->SentCount(), 0u);
  EXPECT_TRUE(line->StationAlarm(1));
  EXPECT_EQ(line->NullAnswers(1), 0);

  line->Pass();
  ASSERT_GE(line->sent.size(), 3u);
  EXPECT_EQ(line->sent[0], B({0x10, 0x40, 0x05, 0x45, 0x16}));  // reset of remote link
  EXPECT_EQ(line->sent[1], B({0x10, 0x49, 0x05, 0x4E, 0x16}));  // status of link
  EXPECT_EQ(At(line->sent[2], 0), 0x68);                        // the interrogation
  EXPECT_EQ(At(line->sent[2], 6), 100);
  EXPECT_EQ(line->sent.size(), 10u);  // opros_na_ustr exchanges
  EXPECT_FALSE(line->StationAlarm(1));
  EXPECT_EQ(st.Count(100), 1);

  line->Pass();
  const ArmValue ts1 = ReadTag(line->TagSignalList2, 5, 1);
  EXPECT_EQ(ts1.i, 1);
  EXPECT_EQ(ts1.q, 0);
  const ArmValue ti = ReadTag(line->TagSignalList2, 5, 100);
  EXPECT_DOUBLE_EQ(ti.f, 12345);
  EXPECT_EQ(ti.q, 0x80);
  const ArmValue ts2 = ReadTag(line->TagSignalList2, 5, 2);
  EXPECT_EQ(ts2.i, 0);
  EXPECT_EQ(orv::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", ts2.dt), "2024-03-03 13:05:10.000");
}

TEST_F(OprosPoll, PassLengthFollowsTheStationSetting) {
  MiniStation st;
  auto line = MakeLine({&st}, {StationRecord(5, 4, 15)});
  line->Setup();
  line->Pass(2);
  const size_t after_two = line->SentCount();
  line->Pass();
  EXPECT_EQ(line->SentCount() - after_two, 4u);

  MiniStation st2;
  st2.addr = 6;
  auto line2 = MakeLine({&st2}, {StationRecord(6, 0, 15)});
  line2->Setup();
  line2->Pass(2);
  const size_t before = line2->SentCount();
  line2->Pass();
  EXPECT_EQ(line2->SentCount() - before, 10u);  // 0 is taken as 10
  EXPECT_EQ(line2->IecDeviceList.GetDev(0)->opros_na_ustr, 10);
}

TEST_F(OprosPoll, PeriodZeroInterrogatesEveryMinute) {
  MiniStation st;
  auto line = MakeLine({&st}, {StationRecord(5, 10, 0)});
  line->Setup();
  line->Pass(2);
  // Each pass costs about 10 x 20 ms of line time; run to 59 s.
  while (orv::SteadyMs() < 59000) line->Pass();
  EXPECT_EQ(st.Count(100), 0);
  while (orv::SteadyMs() < 61000) line->Pass();
  EXPECT_EQ(st.Count(100), 1);
  while (orv::SteadyMs() < 119000) line->Pass();
  EXPECT_EQ(st.Count(100), 1);
  while (orv::SteadyMs() < 122000) line->Pass();
  EXPECT_EQ(st.Count(100), 2);
}

TEST_F(OprosPoll, PeriodicInterrogationAndTheFortiethExchange) {
  MiniStation st;
  auto line = MakeLine({&st}, {StationRecord(5, 45, 15)});
  line->Setup();
  line->Pass(2);  // link up, interrogation at once, and again at the 40th exchange
  EXPECT_EQ(st.Count(100), 2);
  line->Pass();
  EXPECT_EQ(st.Count(100), 3);  // every pass of 45 has a 40th exchange

  MiniStation st2;
  auto quiet = MakeLine({&st2}, {StationRecord(5, 10, 15)});
  quiet->Setup();
  quiet->Pass(2);
  EXPECT_EQ(st2.Count(100), 1);
  const int64_t t0 = orv::SteadyMs();
  while (orv::SteadyMs() - t0 < 14 * 60000) quiet->Pass();
  EXPECT_EQ(st2.Count(100), 1);
  while (orv::SteadyMs() - t0 < 15 * 60000 + 1000) quiet->Pass();
  EXPECT_EQ(st2.Count(100), 2);
}

TEST_F(OprosPoll, CounterInterrogationAndPacedReads) {
  MiniStation st;
  T_KP_thred rec = StationRecord(5, 10, 60);
  rec.IecDeviceVV.Interval_opros_counters_101 = 1;
  rec.IecDeviceVV.Interval_opros_address_102 = 5;
  auto line = MakeLine({&st}, {rec});
  AddTag(line->TagSignalList2, 5, 11, "a", tcn_TS);
  AddTag(line->TagSignalList2, 9, 12, "other station", tcn_TS);
  AddTag(line->TagSignalList2, 5, 13, "b", tcn_TS);
  AddTag(line->TagSignalList2, 5, 14, "c", tcn_TS);
  line->Setup();
  line->Pass(2);
  EXPECT_EQ(st.Count(101), 0);
  while (orv::SteadyMs() < 10500) line->Pass();
  EXPECT_EQ(st.Count(101), 0);
  EXPECT_EQ(st.Count(102), 0);
  while (orv::SteadyMs() < 12000) line->Pass();
  EXPECT_EQ(st.Count(101), 1);
  EXPECT_EQ(st.Count(102), 0);
  while (orv::SteadyMs() < 30000) line->Pass();
  // Marked after 16 s; one read every seventh eligible exchange, in list order.
  std::vector<int> reads;
  for (const Bytes& a : st.received)
    if (At(a, 0) == 102) reads.push_back(At(a, 4) | At(a, 5) << 8);
  EXPECT_EQ(reads, (std::vector<int>{11, 13, 14}));
  for (const Bytes& a : st.received) {
    if (At(a, 0) == 102) {
      EXPECT_EQ(At(a, 2), 5);  // cause: request
    }
  }
  while (orv::SteadyMs() < 5 * 60000 + 10000) line->Pass();
  EXPECT_EQ(st.Count(102), 3);
  while (orv::SteadyMs() < 5 * 60000 + 30000) line->Pass();
  EXPECT_EQ(st.Count(102), 6);
}

// A board without a battery-backed clock boots with a wrong time and NTP steps it later, back
// or forward: the interrogations, counter interrogations and reads keep their periods.
TEST_F(OprosPoll, PeriodicRequestsKeepTheirPeriodsWhenTheWallClockSteps) {
  MiniStation st;
  T_KP_thred rec = StationRecord(5, 10, 1);
  rec.IecDeviceVV.Interval_opros_counters_101 = 2;
  rec.IecDeviceVV.Interval_opros_address_102 = 2;
  auto line = MakeLine({&st}, {rec});
  AddTag(line->TagSignalList2, 5, 11, "a", tcn_TS);
  line->Setup();

  // Monotonic time of each request, per type identification.
  std::map<int, std::vector<int64_t>> sent_at;
  const auto run_to = [&](int64_t ms) {
    while (orv::SteadyMs() < ms) {
      line->Pass();
      for (const int ti : {100, 101, 102}) {
        while (std::cmp_less(sent_at[ti].size(), st.Count(ti))) {
          sent_at[ti].push_back(orv::SteadyMs());
        }
      }
    }
  };
  run_to(150000);
  clock_.set(clock_.now() - 1.0 / 24);  // an hour back
  run_to(330000);
  clock_.set(clock_.now() - 10.0 / 1440);  // ten minutes back
  run_to(450000);
  clock_.set(clock_.now() + 1.0 / 24);  // an hour forward
  run_to(570000);
  clock_.set(clock_.now() + 400.0);  // a boot more than a year off, set right
  run_to(700000);

  const std::map<int, int64_t> period = {{100, 60000}, {101, 120000}, {102, 120000}};
  const std::map<int, size_t> expected = {{100, 12}, {101, 6}, {102, 6}};
  for (const auto& [ti, times] : sent_at) {
    SCOPED_TRACE(ti);
    EXPECT_EQ(times.size(), expected.at(ti));
    for (size_t j = 1; j < times.size(); ++j) {
      const int64_t gap = times[j] - times[j - 1];
      // Seen at the end of the pass that sent it: within a pass of the period.
      EXPECT_GE(gap, period.at(ti) - 1000) << "request " << j;
      EXPECT_LE(gap, period.at(ti) + 1000) << "request " << j;
    }
  }
}

// Command byte and type of each command the station received.
std::vector<std::pair<int, int>> Commands(const MiniStation& st) {
  std::vector<std::pair<int, int>> c;
  for (const Bytes& a : st.received)
    if (At(a, 0) == 45 || At(a, 0) == 46) c.emplace_back(At(a, 0), At(a, 6));
  return c;
}

TEST_F(OprosPoll, CommandsSelectThenExecuteAndDirect) {
  struct Case {
    int type;
    bool on;
    std::vector<std::pair<int, int>> expected;
  };
  const Case cases[] = {
      {0, true, {{45, 0x81}, {45, 0x01}}},                             // single, select first
      {0, false, {{45, 0x80}, {45, 0x00}}}, {1, true, {{45, 0x01}}},   // single, direct
      {2, true, {{46, 0x82}, {46, 0x02}}},                             // double, select first
      {2, false, {{46, 0x81}, {46, 0x01}}}, {3, false, {{46, 0x01}}},  // double, direct
  };
  for (const Case& c : cases) {
    MiniStation st;
    auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
    line->Setup();
    line->Pass(3);
    st.received.clear();
    line->Link(1)->SetCommand(5, 300, c.type, c.on);
    line->Pass(2);
    EXPECT_EQ(Commands(st), c.expected) << "type " << c.type;
    for (const Bytes& a : st.received) {
      if (At(a, 0) != 45 && At(a, 0) != 46) continue;
      EXPECT_EQ(At(a, 2), 6);                    // activation
      EXPECT_EQ(At(a, 4) | At(a, 5) << 8, 300);  // object address from the slot
    }
    // The slot stays until its timeout; nothing is sent twice.
    line->Pass(2);
    EXPECT_EQ(Commands(st), c.expected) << "type " << c.type;
    EXPECT_EQ(line->Link(1)->GetCommand().Asdu_Adr_TU, 5);
  }
}

TEST_F(OprosPoll, UnconfirmedSelectLeadsToNoExecuteAndTimesOut) {
  Save_Obmen_v_File = true;
  for (int cot : {0, 71}) {
    MiniStation st;
    st.command_cot = cot;
    auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
    line->Setup();
    line->Pass(3);
    st.received.clear();
    const int64_t written = orv::SteadyMs();
    line->Link(1)->SetCommand(5, 300, 0, true);
    while (orv::SteadyMs() - written < 19800) line->Pass();
    EXPECT_EQ(Commands(st), (std::vector<std::pair<int, int>>{{45, 0x81}})) << cot;
    EXPECT_EQ(line->Link(1)->GetCommand().Asdu_Adr_TU, 5);
    while (orv::SteadyMs() - written < 20500) line->Pass();
    EXPECT_EQ(line->Link(1)->GetCommand().Asdu_Adr_TU, 0) << cot;
    EXPECT_EQ(Commands(st).size(), 1u);
  }
  // " Таймаут ТУ 5,300"
  EXPECT_NE(TraceText().find("\x20\xD2\xE0\xE9\xEC\xE0\xF3\xF2\x20\xD2\xD3\x20"
                             "5,300"),
            std::string::npos);
}

TEST_F(OprosPoll, CommandTimeoutCountsTheWholeAge) {
  MiniStation st;
  st.command_cot = 0;
  auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
  line->Setup();
  line->Pass(3);
  line->Link(1)->SetCommand(5, 300, 0, true);
  clock_.advance_ms(65000);  // 1 min 5 s: the seconds field alone would say 5 s
  line->Pass();
  EXPECT_EQ(line->Link(1)->GetCommand().Asdu_Adr_TU, 0);
  EXPECT_TRUE(Commands(st).empty());
}

TEST_F(OprosPoll, RefusedCommandSendsNothing) {
  Save_Obmen_v_File = true;
  MiniStation st;
  auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
  line->Setup();
  line->Pass(3);
  st.received.clear();
  // The select goes out and is not confirmed; then the handshake says it may go on, with an
  // error on record.
  st.command_cot = 0;
  line->Link(1)->SetCommand(5, 301, 0, true);
  line->Pass();
  ASSERT_EQ(Commands(st), (std::vector<std::pair<int, int>>{{45, 0x81}}));
  line->IecDeviceList.GetDev(0)->select_get = true;
  line->IecDeviceList.GetDev(0)->error_tu = true;
  line->Pass(3);
  EXPECT_EQ(Commands(st).size(), 1u);
  EXPECT_EQ(line->Link(1)->GetCommand().Asdu_Adr_TU, 0);
  // " Ошибка ТУ 5,301", and no " Exec ТУ "
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("\x20\xCE\xF8\xE8\xE1\xEA\xE0\x20\xD2\xD3\x20"
                       "5,301"),
            std::string::npos);
  EXPECT_EQ(trace.find(" Exec \xD2\xD3 "), std::string::npos);
}

TEST_F(OprosPoll, NewCommandStartsWithACleanHandshake) {
  MiniStation st;
  st.command_cot = 71;  // every command refused
  auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
  line->Setup();
  line->Pass(3);
  st.received.clear();
  line->Link(1)->SetCommand(5, 302, 1, true);
  line->Pass(2);
  ASSERT_EQ(Commands(st).size(), 1u);
  EXPECT_TRUE(line->IecDeviceList.GetDev(0)->error_tu);  // refused and left so
  // The next command is not blocked by the old refusal.
  st.command_cot = 7;
  line->Link(1)->SetCommand(5, 303, 1, false);
  line->Pass(2);
  EXPECT_EQ(Commands(st), (std::vector<std::pair<int, int>>{{45, 0x01}, {45, 0x00}}));
}

// Type, command byte and object address of each command the station received.
std::vector<std::tuple<int, int, int>> CommandsWithAddress(const MiniStation& st) {
  std::vector<std::tuple<int, int, int>> c;
  for (const Bytes& a : st.received)
    if (At(a, 0) == 45 || At(a, 0) == 46)
      c.emplace_back(At(a, 0), At(a, 6), At(a, 4) | At(a, 5) << 8);
  return c;
}

TEST_F(OprosPoll, CommandsWrittenTogetherGoOutInTheirOrderEachWithItsSteps) {
  using Sent = std::vector<std::tuple<int, int, int>>;
  struct Case {
    int type;
    int command_cot;  // how the station answers every command
    Sent expected;
  };
  const Case cases[] = {
      {0,
       7,
       {{45, 0x81, 300},
        {45, 0x01, 300},
        {45, 0x80, 301},
        {45, 0x00, 301},
        {45, 0x81, 302},
        {45, 0x01, 302}}},
      {3, 7, {{46, 0x02, 300}, {46, 0x01, 301}, {46, 0x02, 302}}},
      // A refused select ends its command: the next one still goes out.
      {2, 71, {{46, 0x82, 300}, {46, 0x81, 301}, {46, 0x82, 302}}},
  };
  for (const Case& c : cases) {
    MiniStation st;
    st.command_cot = c.command_cot;
    auto line = ReadyLine(st);
    for (int n = 0; n < 3; ++n) line->Link(1)->SetCommand(5, 300 + n, c.type, n != 1);
    line->Pass(6);
    EXPECT_EQ(CommandsWithAddress(st), c.expected) << "type " << c.type << " cot " << c.command_cot;
    EXPECT_EQ(line->Link(1)->QueuedCommands(), 0u);
  }
}

std::vector<std::string>& DropLines() {
  static std::vector<std::string> lines;
  return lines;
}

TEST_F(OprosPoll, CommandsOlderThanTheTimeoutAreDroppedNotSent) {
  DropLines().clear();
  orv::set_command_drop_log([](const std::string& text) { DropLines().push_back(text); });
  MiniStation st;
  st.command_cot = 0;  // the select is never confirmed
  auto line = ReadyLine(st);
  line->Link(1)->SetCommand(5, 300, 0, true);
  line->Link(1)->SetCommand(5, 301, 1, true);  // waits behind it
  line->Pass(2);
  clock_.advance_ms(TOpros_device::kCommandTimeoutMs + 500);
  line->Link(1)->SetCommand(5, 302, 1, false);  // written late: still young
  st.command_cot = 7;
  line->Pass(3);
  EXPECT_EQ(CommandsWithAddress(st),
            (std::vector<std::tuple<int, int, int>>{{45, 0x81, 300}, {45, 0x00, 302}}));
  EXPECT_EQ(DropLines(),
            (std::vector<std::string>{"Command 5,300 for KP5 dropped: not carried out in time",
                                      "Command 5,301 for KP5 dropped: older than 20 s"}));
  orv::set_command_drop_log(nullptr);
}

TEST_F(OprosPoll, CommandsAreDroppedWhenTheStationLosesItsLink) {
  DropLines().clear();
  orv::set_command_drop_log([](const std::string& text) { DropLines().push_back(text); });
  MiniStation st;
  auto line = ReadyLine(st);
  st.silent = true;
  line->Link(1)->SetCommand(5, 300, 0, true);
  line->Link(1)->SetCommand(5, 301, 1, true);
  line->Pass();
  EXPECT_EQ(line->Link(1)->GetCommand().Asdu_Adr_TU, 0);
  EXPECT_EQ(line->Link(1)->QueuedCommands(), 0u);
  st.silent = false;
  line->Pass(3);
  EXPECT_TRUE(CommandsWithAddress(st).empty());
  EXPECT_EQ(DropLines(),
            (std::vector<std::string>{"Command 5,300 for KP5 dropped: link to the station lost",
                                      "Command 5,301 for KP5 dropped: link to the station lost"}));
  orv::set_command_drop_log(nullptr);
}

TEST_F(OprosPoll, NothingGoesBetweenASelectAndItsExecute) {
  MiniStation st;
  st.command_cot = 0;  // the confirmation is held back
  // 45 exchanges a pass: the 40th of every pass asks for an interrogation.
  auto line = MakeLine({&st}, {StationRecord(5, 45, 60)});
  line->Setup();
  line->Pass(2);
  st.received.clear();
  line->Link(1)->SetCommand(5, 300, 0, true);
  line->Pass();
  ASSERT_EQ(CommandsWithAddress(st), (std::vector<std::tuple<int, int, int>>{{45, 0x81, 300}}));
  Bytes conf = st.received[0];
  conf[2] = 7;
  st.class1.push_back(conf);
  st.command_cot = 7;
  line->Pass(2);
  // The execute follows its select; the interrogations wait until the command has ended.
  const std::vector<int> types = st.Types();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 45);
  EXPECT_EQ(types[1], 45);
  EXPECT_EQ(At(st.received[1], 6), 0x01);  // the execute
  EXPECT_EQ(types[2], 100);
}

TEST_F(OprosPoll, CommandThatEndedIsNotTracedAsTimedOut) {
  Save_Obmen_v_File = true;
  MiniStation st;
  auto line = ReadyLine(st);
  line->Link(1)->SetCommand(5, 301, 1, true);
  line->Pass(2);
  ASSERT_EQ(CommandsWithAddress(st), (std::vector<std::tuple<int, int, int>>{{45, 0x01, 301}}));
  ASSERT_TRUE(line->Link(1)->GetCommand().done);
  clock_.advance_ms(TOpros_device::kCommandTimeoutMs + 500);
  line->Pass();
  EXPECT_EQ(line->Link(1)->GetCommand().Asdu_Adr_TU, 0);
  // No " Таймаут ТУ 5,301"
  EXPECT_EQ(TraceText().find("\x20\xD2\xE0\xE9\xEC\xE0\xF3\xF2\x20\xD2\xD3\x20"
                             "5,301"),
            std::string::npos);
}

TEST_F(OprosPoll, SilentStationRaisesTheAlarmAndResetsItsLink) {
  MiniStation st;
  auto line = LinkedLine(st);
  const PIecDevice dev = line->IecDeviceList.GetDev(0);

  st.silent = true;
  for (int pass = 1; pass <= 10; ++pass) {
    const size_t before = line->SentCount();
    line->Pass();
    EXPECT_EQ(line->SentCount() - before, 1u) << pass;  // one exchange per silent pass
    EXPECT_TRUE(line->StationAlarm(1));
    EXPECT_EQ(line->NullAnswers(1), pass);
    EXPECT_NE(dev->flASDU2 & fl_DeviceReady, 0u) << pass;
    EXPECT_NE(line->LastSent(), B({0x10, 0x40, 0x05, 0x45, 0x16}));
  }
  line->Pass();  // the 11th: link reset
  EXPECT_EQ(line->NullAnswers(1), 11);
  EXPECT_EQ(dev->flASDU2, 0u);
  line->Pass();
  EXPECT_EQ(line->LastSent(), B({0x10, 0x40, 0x05, 0x45, 0x16}));

  st.silent = false;
  line->Pass(2);
  EXPECT_FALSE(line->StationAlarm(1));
  EXPECT_EQ(line->NullAnswers(1), 0);
  EXPECT_NE(dev->flASDU2 & fl_DeviceReady, 0u);
}

// A station silent long enough for its values to be shown Bad (more than six passes) comes
// back restarted, with another state and a point it no longer sends: the interrogation is the
// first request it gets, ahead of its class 1 data and of a command written at once, and each
// value stays Bad until the station sends it anew. Past ten passes the link is reset first. A
// shorter silence keeps the values and the polling as they were.
TEST_F(OprosPoll, StationBackFromASilenceThatShowedItsValuesBad) {
  const struct {
    int passes;
    bool doubt;
  } cases[] = {{3, false}, {6, false}, {7, true}, {10, true}, {11, true}, {14, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.passes) + " silent passes");
    MiniStation st;
    st.gi_objects = {Asdu(1, 1, 20, 5, B({0x01, 0x00, 0x01})),
                     Asdu(1, 1, 20, 5, B({0x02, 0x00, 0x01}))};
    T_KP_thred rec = StationRecord(5, 10, 60);
    rec.IecDeviceVV.Interval_opros_counters_101 = 60;
    rec.IecDeviceVV.Interval_opros_address_102 = 60;
    auto line = MakeLine({&st}, {rec});
    AddTag(line->TagSignalList2, 5, 1, "ts1", tcn_TS);
    AddTag(line->TagSignalList2, 5, 2, "ts2", tcn_TS);
    line->Setup();
    line->Pass(3);
    for (int ioa : {1, 2}) {
      ASSERT_EQ(ReadTag(line->TagSignalList2, 5, ioa).q, 0) << ioa;
      ASSERT_EQ(ReadTag(line->TagSignalList2, 5, ioa).i, 1) << ioa;
    }

    st.silent = true;
    line->Pass(c.passes);
    ASSERT_EQ(line->NullAnswers(1), c.passes);
    // Back with IOA 1 off, IOA 2 no longer sent, a spontaneous change waiting as class 1 data.
    st.gi_objects = {Asdu(1, 1, 20, 5, B({0x01, 0x00, 0x00}))};
    st.class1.push_back(Asdu(1, 1, 3, 5, B({0x03, 0x00, 0x01})));
    st.silent = false;
    const size_t back = line->SentCount();
    bool old_shown_good = false;
    bool commanded = false;
    // Runs as each frame goes out, so after every exchange: what the value push would show
    // (the station's values are Bad while more than six passes went unanswered).
    line->spoil = [&](const Bytes& answer) {
      const ArmValue v = ReadTag(line->TagSignalList2, 5, 1);
      if (v.q == 0 && v.i == 1 && line->NullAnswers(1) <= 6) old_shown_good = true;
      if (!commanded)
        commanded = line->Link(1)->SetCommand(5, 501, 1, true) == TIEC101::CommandEntry::Slot;
      return answer;
    };
    line->Pass(3);
    line->spoil = nullptr;
    EXPECT_FALSE(line->StationAlarm(1));
    EXPECT_EQ(old_shown_good, !c.doubt);

    std::vector<Bytes> frames;
    {
      std::lock_guard lock(line->mutex);
      frames.assign(line->sent.begin() + static_cast<std::ptrdiff_t>(back), line->sent.end());
    }
    auto first_of = [&](const std::function<bool(const Bytes&)>& is) {
      for (size_t j = 0; j < frames.size(); ++j)
        if (is(frames[j])) return j;
      return frames.size();
    };
    auto user_data = [](int type) {
      return [type](const Bytes& f) { return At(f, 0) == 0x68 && At(f, 6) == type; };
    };
    const size_t gi = first_of(user_data(100));
    const size_t command = first_of(user_data(45));
    const size_t counters = first_of(user_data(101));
    const size_t read = first_of(user_data(102));
    const size_t class_poll = first_of([](const Bytes& f) {
      return At(f, 0) == 0x10 && ((At(f, 1) & 0x0F) == 10 || (At(f, 1) & 0x0F) == 11);
    });
    EXPECT_LT(command, frames.size());
    const ArmValue ts1 = ReadTag(line->TagSignalList2, 5, 1);
    const ArmValue ts2 = ReadTag(line->TagSignalList2, 5, 2);
    if (c.doubt) {
      // Only the frame the station answered first, and the link's reset and status, before.
      ASSERT_LT(gi, frames.size());
      for (size_t j = 1; j < gi; ++j) {
        EXPECT_EQ(At(frames[j], 0), 0x10) << j;
        EXPECT_TRUE((At(frames[j], 1) & 0x0F) == 0 || (At(frames[j], 1) & 0x0F) == 9) << j;
      }
      EXPECT_TRUE(class_poll == 0 || class_poll > gi);
      EXPECT_GT(command, gi);
      EXPECT_GT(counters, gi);
      EXPECT_LT(counters, frames.size());
      EXPECT_GT(read, gi);
      EXPECT_LT(read, frames.size());
      EXPECT_EQ(st.Count(100), 2);  // the first one, and the one after the silence
      EXPECT_EQ(ts1.q, 0);
      EXPECT_EQ(ts1.i, 0);
      EXPECT_EQ(ts2.q & TTagSignal::kStaleQuality, TTagSignal::kStaleQuality);
    } else {
      EXPECT_EQ(gi, frames.size());
      EXPECT_EQ(counters, frames.size());
      EXPECT_EQ(read, frames.size());
      EXPECT_EQ(ts1.q, 0);
      EXPECT_EQ(ts1.i, 1);  // the new state comes with the next interrogation
      EXPECT_EQ(ts2.q, 0);
    }
  }
}

// Back from a silence that put its values in doubt, with more events queued than a pass has
// exchanges ahead of the interrogation's answer: the station keeps its turn until the
// interrogation has ended, so its values read Good after that one pass, not a cycle of the line
// later. A station that never ends the interrogation gives the line back after a bounded pass.
TEST_F(OprosPoll, StationInDoubtKeepsItsTurnUntilItsInterrogationEnds) {
  for (const bool terminates : {true, false}) {
    SCOPED_TRACE(terminates ? "interrogation ended" : "never ended");
    MiniStation st;
    st.gi_objects = {Asdu(1, 1, 20, 5, B({0x01, 0x00, 0x00}))};
    auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
    AddTag(line->TagSignalList2, 5, 1, "ts1", tcn_TS);
    line->Setup();
    line->Pass(3);
    ASSERT_EQ(ReadTag(line->TagSignalList2, 5, 1).q, 0);

    st.silent = true;
    line->Pass(TOpros_device::kSilentPassesBeforeBad + 1);
    ASSERT_NE(ReadTag(line->TagSignalList2, 5, 1).q & TTagSignal::kStaleQuality, 0);
    st.silent = false;
    st.gi_termination = terminates;
    for (int n = 0; n < 20; ++n)
      st.class1.push_back(Asdu(13, 1, 3, 5, B({0x09, 0x00, 0, 0, 0, 0, 0})));
    st.gi_objects = {Asdu(1, 1, 20, 5, B({0x01, 0x00, 0x01}))};
    const size_t before = line->SentCount();
    line->Pass();
    const size_t exchanges = line->SentCount() - before;
    EXPECT_FALSE(line->StationAlarm(1));
    // (a pass that long also brings the interrogation of its 40th exchange)
    EXPECT_EQ(st.Count(100), terminates ? 2 : 3);
    const ArmValue v = ReadTag(line->TagSignalList2, 5, 1);
    EXPECT_EQ(v.q, 0);
    EXPECT_EQ(v.i, 1);
    if (terminates) {
      EXPECT_LT(exchanges, static_cast<size_t>(TOpros_device::kDoubtInterrogationExchanges));
    } else {
      EXPECT_EQ(exchanges, static_cast<size_t>(TOpros_device::kDoubtInterrogationExchanges));
    }
    // The next pass has its configured length again.
    const size_t next = line->SentCount();
    line->Pass();
    EXPECT_EQ(line->SentCount() - next, 10u);
  }
}

// Bytes that are no good frame from the polled station keep nothing alive: the station loses
// its link as a silent one does.
TEST_F(OprosPoll, HostileAnswersCountAsNoAnswer) {
  const struct {
    const char* what;
    std::function<Bytes(const Bytes&)> spoil;
  } cases[] = {
      {"every checksum wrong",
       [](const Bytes& a) {
         Bytes b = a;
         if (b.size() >= 5) b[b.size() - 2] = static_cast<char>(At(b, b.size() - 2) ^ 0xFF);
         return b;
       }},
      {"half frames", [](const Bytes& a) { return a.substr(0, a.size() / 2); }},
      {"frames of another link address",
       [](const Bytes& a) {
         if (a.size() == 5) return Fixed(At(a, 1), 6);
         if (a.size() > 8) return Var(At(a, 4), 6, a.substr(6, a.size() - 8));
         return a;
       }},
      {"noise",
       [](const Bytes&) {
         return B({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MiniStation st;
    auto line = LinkedLine(st);
    const PIecDevice dev = line->IecDeviceList.GetDev(0);
    line->spoil = c.spoil;
    for (int pass = 1; pass <= 11; ++pass) {
      const size_t before = line->SentCount();
      line->Pass();
      EXPECT_EQ(line->SentCount() - before, 1u) << pass;
      EXPECT_TRUE(line->StationAlarm(1)) << pass;
      EXPECT_EQ(line->NullAnswers(1), pass);
    }
    EXPECT_EQ(dev->flASDU2, 0u);  // link reset after the 11th
    line->Pass();
    EXPECT_EQ(line->LastSent(), B({0x10, 0x40, 0x05, 0x45, 0x16}));

    line->spoil = nullptr;
    line->Pass(2);
    EXPECT_FALSE(line->StationAlarm(1));
    EXPECT_EQ(line->NullAnswers(1), 0);
  }
}

TEST_F(OprosPoll, ProfileWithoutLinkAddressReadsEachAnswerOnce) {
  MiniStation st;
  T_KP_thred r = StationRecord(5, 10, 60);
  r.IecDeviceVV.sz_LinkAddress = 0;
  auto line = MakeLine({&st}, {r});
  line->override_answer = std::deque<Bytes>{B({0x10, 0x00, 0x00, 0x16})};  // ACK, no address
  line->Setup();
  line->Pass(3);
  ASSERT_GE(line->SentCount(), 2u);
  EXPECT_EQ(line->LastSent(), B({0x10, 0x49, 0x49, 0x16}));  // reset acknowledged: status
  EXPECT_FALSE(line->StationAlarm(1));
  EXPECT_EQ(static_cast<size_t>(line->reads), line->SentCount());
}

TEST_F(OprosPoll, TwoStationsOneSilent) {
  MiniStation a;
  MiniStation b;
  b.addr = 6;
  b.silent = true;
  auto line = MakeLine({&a, &b}, {StationRecord(5, 4, 60), StationRecord(6, 4, 60)});
  line->Setup();
  line->Pass(2);
  for (int pass = 0; pass < 12; ++pass) {
    const int before_a = line->Sent(11, 5) + line->Sent(10, 5) + line->Sent(3, 5);
    const int before_b = line->Sent(0, 6) + line->Sent(9, 6);
    line->Pass();
    EXPECT_EQ(line->Sent(11, 5) + line->Sent(10, 5) + line->Sent(3, 5) - before_a, 4);
    EXPECT_EQ(line->Sent(0, 6) + line->Sent(9, 6) - before_b, 1);
    EXPECT_FALSE(line->StationAlarm(1));
    EXPECT_TRUE(line->StationAlarm(2));
  }
}

TEST_F(OprosPoll, StationAt201EndsItsPassAtAShortClass2Answer) {
  MiniStation st;
  st.addr = 201;
  auto line = MakeLine({&st}, {StationRecord(201, 10, 60)});
  line->Setup();
  line->Pass(4);
  const size_t before = line->SentCount();
  line->Pass();
  EXPECT_EQ(line->SentCount() - before, 2u);  // the poll that is repeated, then the first answer
}

TEST_F(OprosPoll, SingleCharacterAnswersKeepTheLinkUp) {
  MiniStation st;
  st.answer_e5 = true;
  auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
  line->Setup();
  line->Pass(4);
  EXPECT_FALSE(line->StationAlarm(1));
  EXPECT_NE(line->IecDeviceList.GetDev(0)->flASDU2 & fl_DeviceReady, 0u);
  EXPECT_EQ(st.Count(100), 1);
  line->Link(1)->SetCommand(5, 300, 1, true);
  line->Pass();
  EXPECT_EQ(Commands(st), (std::vector<std::pair<int, int>>{{45, 0x01}}));
}

TEST_F(OprosPoll, AnswersInPiecesAreJoined) {
  MiniStation st;
  st.gi_objects = {Asdu(1, 1, 20, 5, B({0x01, 0x00, 0x01})),
                   Asdu(11, 1, 20, 5, B({0x64, 0x00, 0x39, 0x30, 0x00}))};
  auto line = MakeLine({&st}, {StationRecord(5, 10, 15)});
  AddTag(line->TagSignalList2, 5, 1, "ts1", tcn_TS);
  AddTag(line->TagSignalList2, 5, 100, "ti100", tcn_TIT);
  line->split = 3;  // every answer arrives three bytes at a time
  line->Setup();
  line->Pass(3);
  EXPECT_FALSE(line->StationAlarm(1));
  EXPECT_EQ(ReadTag(line->TagSignalList2, 5, 1).i, 1);
  EXPECT_DOUBLE_EQ(ReadTag(line->TagSignalList2, 5, 100).f, 12345);
}

TEST_F(OprosPoll, BadInputNeverStopsThePolling) {
  MiniStation st;
  auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
  line->Setup();
  line->Pass(3);
  const std::vector<std::deque<Bytes>> garbage = {
      {B({0x01, 0x02, 0x03, 0x04, 0x05, 0x06})},  // noise
      {B({0x68, 0x20, 0x20})},                    // truncated
      {B({0x68, 0x20, 0x20, 0x68, 0x08, 0x05}), B({0x01}), B({0x02}), B({0x03, 0x04}),
       B({0x05, 0x06}), B({0x07, 0x08})},                           // never completes
      {Fixed(0x08, 9)},                                             // another station
      {Var(0x08, 9, Asdu(1, 1, 3, 9, B({0x01, 0x00, 0x01})))},      // another station's data
      {B({0x10, 0x08, 0x05, 0x00, 0x16})},                          // bad checksum
      {B({0x68, 0x03, 0x03, 0x68, 0x08, 0x05, 0x01, 0x0E, 0x16})},  // too short an ASDU
      {Var(0x08, 5, Asdu(1, 0x7F, 3, 5, B({0x01})))},               // lies about its length
      {Bytes(5000, '\x68')},                                        // flood
      {Bytes(3000, '\x10')},
      {B({0xE5, 0xE5, 0xE5})},
      {Bytes()}};
  for (const auto& g : garbage) {
    line->override_answer = g;
    line->Pass(2);
  }
  line->override_answer.reset();
  line->Pass(14);  // back through a link reset if it came to one
  EXPECT_FALSE(line->StationAlarm(1));
  EXPECT_NE(line->IecDeviceList.GetDev(0)->flASDU2 & fl_DeviceReady, 0u);
}

TEST_F(OprosPoll, TraceLinesWhileSwitchedOn) {
  MiniStation st;
  auto line = MakeLine({&st}, {StationRecord(5, 10, 15)});
  line->Setup();
  line->Pass();
  EXPECT_TRUE(TraceText().empty());
  Save_Obmen_v_File = true;
  line->Pass();
  const std::string trace = TraceText();
  EXPECT_EQ(trace.rfind("05-03-2024 14:07:09.", 0), 0u) << trace.substr(0, 80);
  EXPECT_NE(trace.find(" Start polling dev KP5\n"), std::string::npos);
  EXPECT_NE(trace.find(" Stop polling dev KP5\n"), std::string::npos);
  EXPECT_NE(trace.find(" sr= 10 00 05 05 16 \n"), std::string::npos);
  EXPECT_NE(trace.find(" Good CRC 10 00 05 05 16 \n"), std::string::npos);
  const size_t start = trace.find(" Start polling dev KP5\n");
  ASSERT_GE(start, 23u);
  EXPECT_TRUE(Matches(trace.substr(start - 23, 23), "05-03-2024 14:07:09.###"));
  // " Опрос КП " after a T prefix
  const size_t gi = trace.find(" \xCE\xEF\xF0\xEE\xF1 \xCA\xCF \n");
  ASSERT_NE(gi, std::string::npos);
  ASSERT_GE(gi, 9u);
  EXPECT_TRUE(Matches(trace.substr(gi - 9, 9), "\n14:07:##"));
}

// A standby's line pause: when it begins, the station loses its link and its values count as
// invalid; when it ends, the link starts afresh and the interrogation is the first request,
// so no value held from before the pause reads Good until the station sends it anew.
TEST_F(OprosPoll, LinePauseLeavesNothingGoodUntilTheStationAnswersAgain) {
  MiniStation st;
  st.gi_objects = {Asdu(1, 1, 20, 5, B({0x01, 0x00, 0x01}))};
  auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
  AddTag(line->TagSignalList2, 5, 1, "ts1", tcn_TS);
  std::atomic<bool> paused{false};
  std::atomic<bool> armed{false};
  std::atomic<bool> old_shown_good{false};
  // Runs at each frame the thread sends: what the value push would read then.
  line->spoil = [&](const Bytes& answer) {
    const ArmValue v = ReadTag(line->TagSignalList2, 5, 1);
    if (armed && v.q == 0 && v.i == 1) old_shown_good = true;
    return answer;
  };
  orv::set_line_pause({[&] { return paused.load(); }, 20});
  // Real time for the thread: leave the fake clock.
  orv::set_clock(nullptr);
  auto wait = [](const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  ASSERT_TRUE(line->Start());
  EXPECT_TRUE(wait([&] {
    const ArmValue v = ReadTag(line->TagSignalList2, 5, 1);
    return v.q == 0 && v.i == 1 && !line->StationAlarm(1);
  }));

  paused = true;
  EXPECT_TRUE(wait([&] {
    return line->StationAlarm(1) &&
           (ReadTag(line->TagSignalList2, 5, 1).q & TTagSignal::kStaleQuality) != 0;
  }));
  const size_t at_pause = line->SentCount();
  {
    // Meanwhile the other master saw the point go off.
    std::lock_guard lock(line->mutex);
    st.gi_objects = {Asdu(1, 1, 20, 5, B({0x01, 0x00, 0x00}))};
  }
  armed = true;
  EXPECT_EQ(line->SentCount(), at_pause) << "nothing goes out while paused";
  paused = false;
  EXPECT_TRUE(wait([&] {
    const ArmValue v = ReadTag(line->TagSignalList2, 5, 1);
    return v.q == 0 && v.i == 0 && !line->StationAlarm(1);
  }));
  line->Terminate();
  EXPECT_TRUE(line->WaitFor(30000));
  orv::set_line_pause({});
  orv::set_clock(&clock_);
  EXPECT_FALSE(old_shown_good);

  // After the pause: the frame the link held (sent first at every pass), then the link's
  // status and reset, then the interrogation.
  std::vector<Bytes> frames;
  {
    std::lock_guard lock(line->mutex);
    frames.assign(line->sent.begin() + static_cast<std::ptrdiff_t>(at_pause), line->sent.end());
    EXPECT_EQ(st.Count(100), 2);
  }
  ASSERT_FALSE(frames.empty());
  size_t gi = 0;
  while (gi < frames.size() && !(At(frames[gi], 0) == 0x68 && At(frames[gi], 6) == 100)) ++gi;
  ASSERT_LT(gi, frames.size());
  bool reset = false;
  for (size_t j = 1; j < gi; ++j) {
    EXPECT_EQ(At(frames[j], 0), 0x10) << j;
    const int fc = At(frames[j], 1) & 0x0F;
    EXPECT_TRUE(fc == 0 || fc == 9) << j << " fc " << fc;
    reset = reset || fc == 0;
  }
  EXPECT_TRUE(reset) << "the link is reset before the interrogation";
}

TEST_F(OprosPoll, ThreadRunsAndStopsOnRequest) {
  MiniStation st;
  auto line = MakeLine({&st}, {StationRecord(5, 10, 60)});
  // Real time for the thread: leave the fake clock.
  orv::set_clock(nullptr);
  ASSERT_TRUE(line->Start());
  EXPECT_FALSE(line->Start());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(line->mutex);
      if (st.Count(100) > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(line->StationAlarm(1));
  line->Terminate();
  EXPECT_TRUE(line->WaitFor(30000));
  EXPECT_TRUE(line->Finished());
  orv::set_clock(&clock_);
}

}  // namespace
