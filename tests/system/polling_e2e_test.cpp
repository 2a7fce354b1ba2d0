// The real polling thread against the station simulator, over a pty and over TCP.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "engine/u_TagList.h"
#include "engine/u_TypeIdent.h"
#include "platform/clock.h"
#include "platform/temp_dir.h"
#include "support/station_record.h"
#include "support/test_ports.h"
#include "tests/system/first_request.h"
#include "tools/sim/ft12_secondary.h"
#include "tools/sim/line_server.h"
#include "tools/sim/station_model.h"

namespace orv::sim {
// Readable test names.
void PrintTo(Transport t, std::ostream* os) {
  *os << (t == Transport::kPty ? "Pty" : "Tcp");
}
}  // namespace orv::sim

namespace {

using orv::sim::Bytes;
using orv::sim::LineServer;
using orv::sim::PointType;
using orv::sim::StationConfig;
using orv::sim::Transport;

using Clock = std::chrono::steady_clock;

// Field sizes of a line's stations: link address, common address, cause, object address.
struct Profile {
  const char* name;
  int la;
  int ca;
  int cot;
  int ioa;
};
constexpr Profile kDefaultProfile{"Default", 1, 1, 1, 2};
void PrintTo(const Profile& p, std::ostream* os) {
  *os << p.name;
}
const Profile kProfiles[] = {
    kDefaultProfile, {"NoLinkAddress", 0, 1, 1, 2}, {"TwoByteLinkAddress", 2, 1, 1, 2}};

// Polls cond until it holds or timeout_ms passes. Every condition waited for here must come, so
// the bound is never under 30 s: only a hang runs into it, however loaded the machine.
bool WaitUntil(const std::function<bool()>& cond, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 30000));
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

orv::sim::Point MakePoint(PointType type, uint32_t ioa, double value, uint8_t quality = 0,
                          bool time_tag = false) {
  orv::sim::Point p;
  p.type = type;
  p.ioa = ioa;
  p.value = value;
  p.quality = quality;
  p.time_tag = time_tag;
  return p;
}

// The station used by most scenarios: what its interrogation sends and the tags for it.
StationConfig TestStation(int addr) {
  StationConfig c;
  c.link_address = addr;
  c.points = {
      MakePoint(PointType::kSingle, 1, 1),         MakePoint(PointType::kSingle, 2, 0, 0, true),
      MakePoint(PointType::kDouble, 101, 2),       MakePoint(PointType::kScaled, 150, 1234, 0x80),
      MakePoint(PointType::kNormalized, 160, 0.5), MakePoint(PointType::kFloat, 201, 12.5)};
  for (uint32_t ioa : {500u, 501u, 502u, 503u}) {
    orv::sim::CommandPoint cp;
    cp.ioa = ioa;
    cp.require_select = ioa == 500 || ioa == 502;  // the select types
    cp.linked_ioa = 1;
    c.commands.push_back(cp);
  }
  return c;
}

T_KP_thred Record(int addr, int opros = 10, const Profile& p = kDefaultProfile) {
  T_KP_thred r = orv::test::station_record(addr, opros, 115200, "N", 200, 15);
  r.IecDeviceVV.sz_LinkAddress = p.la;
  r.IecDeviceVV.sz_ASDUAddress = p.ca;
  r.IecDeviceVV.sz_PrichinaPeredachi = p.cot;
  r.IecDeviceVV.sz_InfObjAddress = p.ioa;
  return r;
}

struct Arm {
  bool found = false;
  int32_t i = 0;
  int32_t q = 0;
  double f = 0;
  orv::TDateTime dt = 0;
};

int FrameFunction(const orv::sim::FrameRecord& f) {
  return f.control & 0x0F;
}

// Quiet stations of a TCP line are polled often, so that many polls come in a short while.
void ShortIdlePause(TOpros_device& line) {
  line.TcpTiming.IdlePause = 20;
}

// Lines of the command-drop log, from any polling thread.
struct DropLog {
  static DropLog& Get() {
    static DropLog d;
    return d;
  }
  static void Add(const std::string& text) {
    std::lock_guard lock(Get().mutex);
    Get().lines.push_back(text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class PollingE2EBase {
 protected:
  void Prepare() {
    if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
    if (!TagCategoryList1) TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
    if (!TagCategoryList2) TagCategoryList2 = std::make_unique<TTagCategoryList>(2);
    saved_timeout_ = Timeout_Merc230.load();
    saved_path_ = Program_Path;
    saved_trace_ = Save_Obmen_v_File.load();
    Timeout_Merc230 = 10;
    Program_Path = dir_.path() + "/Orvastel";
    Save_Obmen_v_File = true;  // the trace is shown when a scenario fails
    {
      std::lock_guard lock(DropLog::Get().mutex);
      DropLog::Get().lines.clear();
    }
    orv::set_command_drop_log(&DropLog::Add);
  }

  void Finish() {
    if (line_) {
      line_->Terminate();
      EXPECT_TRUE(line_->WaitFor(30000));
    }
    if (server_) server_->stop();
    if (::testing::Test::HasFailure()) {
      std::ifstream in(dir_.file("Thread1.txt"), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.size() > 6000) text = text.substr(text.size() - 6000);
      std::cerr << "---- trace tail ----\n" << text << "\n";
      for (const std::string& line : DropLog::Get().Lines()) std::cerr << line << "\n";
    }
    line_.reset();
    orv::set_command_drop_log(nullptr);
    Timeout_Merc230 = saved_timeout_;
    Program_Path = saved_path_;
    Save_Obmen_v_File = saved_trace_;
  }

  LineServer& StartServer(Transport t, const std::vector<StationConfig>& stations, int port = 0) {
    orv::sim::LineOptions o;
    o.transport = t;
    o.port = port;
    o.link_address_size = profile_.la;
    server_ = std::make_unique<LineServer>(o);
    for (StationConfig c : stations) {
      c.sizes = {profile_.ca, profile_.cot, profile_.ioa};
      EXPECT_TRUE(server_->add_station(c));
    }
    server_->start();
    return *server_;
  }

  // The line with its stations and tags; fast silence keeps silent exchanges short.
  void StartLine(Transport t, const std::vector<T_KP_thred>& records, bool fast_silence = true,
                 const std::string& pty = "", int port = 0,
                 const std::function<void(TOpros_device&)>& tweak = {}) {
    line_ = std::make_unique<TOpros_device>();
    line_->Number_of_Thread = 1;
    if (t == Transport::kPty) {
      line_->Port = pty.empty() ? server_->pty_path() : pty;
    } else {
      line_->RTU_TCP_Thread = 1;
      line_->Host_Thread = "127.0.0.1";
      line_->Port_Thread = port != 0 ? port : server_->tcp_port();
    }
    if (fast_silence) {
      line_->SerialSilenceOverride = 2;
      line_->TcpTiming.ReadTimeout = 200;
    }
    if (tweak) tweak(*line_);
    for (const T_KP_thred& r : records) {
      ASSERT_TRUE(line_->AddStation(r));
      const int a = r.IecDeviceVV.LinkAddress;
      for (int ioa : {1, 2, 101}) AddTag(a, ioa, tcn_TS);
      for (int ioa : {150, 160, 201}) AddTag(a, ioa, tcn_TIT);
    }
    ASSERT_TRUE(line_->Start());
  }

  // Writes a command to the station at link `link` (common address = link address) until the
  // station has seen `frames` frames of it. An exchange that misses its answer time (a busy
  // machine) makes the line drop the command under way, as it must; an operator writes it
  // again, and so does this.
  bool CommandReachesStation(int link, int address, int ioa, int type, bool on, size_t frames) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const size_t drops = DropLog::Get().Lines().size();
      server_->clear_logs();
      line_->Link(link)->SetCommand(address, ioa, type, on);
      const bool ended = WaitUntil(
          [&] {
            return server_->commands().size() >= frames || DropLog::Get().Lines().size() > drops;
          },
          30000);
      if (server_->commands().size() >= frames) return true;
      if (!ended) return false;
    }
    return false;
  }

  void AddTag(int kp, int ioa, TagCategName cat) {
    TTagSignal t;
    t.SetParam(kp, kp, ioa, "tag" + std::to_string(kp) + "_" + std::to_string(ioa),
               TagCategoryList1->GetPtc(cat), 0);
    line_->TagSignalList2.AddTag(&t);
  }

  Arm Tag(int kp, int ioa) const {
    Arm v;
    std::lock_guard lock(line_->TagSignalList2.Lock());
    PTagSignal ptg = nullptr;
    if (line_->TagSignalList2.FindTag(kp, kp, ioa, ptg) >= 0 && ptg->Value.pdc != nullptr) {
      v.found = true;
      ptg->GetArmValue(v.i, v.q, v.f, v.dt);
    }
    return v;
  }

  // Interrogation answered: every tag of the station has a value.
  bool Interrogated(int kp) const {
    return Tag(kp, 1).found && Tag(kp, 101).found && Tag(kp, 150).found && Tag(kp, 160).found &&
           Tag(kp, 201).found;
  }

  int CountFrames(int fc, int addr) const {
    int n = 0;
    const int a = profile_.la == 0 ? 0 : addr;  // frames without a link address read as 0
    for (const auto& f : server_->frames()) n += FrameFunction(f) == fc && f.address == a;
    return n;
  }

  // Station record in the line's profile.
  T_KP_thred Rec(int addr, int opros = 10) const { return Record(addr, opros, profile_); }

  Profile profile_ = kDefaultProfile;

  std::unique_ptr<LineServer> server_;
  std::unique_ptr<TOpros_device> line_;
  orv::testing::TempDir dir_;

 private:
  int32_t saved_timeout_ = 10;
  std::string saved_path_;
  bool saved_trace_ = false;
};

// Every scenario over both transports, in the default profile and in two others.
class PollingE2E : public PollingE2EBase,
                   public ::testing::TestWithParam<std::tuple<Transport, Profile>> {
 protected:
  void SetUp() override {
    profile_ = std::get<1>(GetParam());
    Prepare();
  }
  void TearDown() override { Finish(); }
  Transport T() const { return std::get<0>(GetParam()); }
};

std::string ParamName(const ::testing::TestParamInfo<std::tuple<Transport, Profile>>& info) {
  return std::string(std::get<0>(info.param) == Transport::kPty ? "Pty" : "Tcp") + "_" +
         std::get<1>(info.param).name;
}

// ---------------------------------------------------------------------------------------------

TEST_P(PollingE2E, LinkBringUpAndInterrogation) {
  const double started = orv::Now();
  StartServer(T(), {TestStation(5)});
  StartLine(T(), {Rec(5)}, /*fast_silence=*/false);
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  EXPECT_FALSE(line_->StationAlarm(1));
  EXPECT_EQ(line_->NullAnswers(1), 0);

  // Reset of remote link, status of link, then the interrogation.
  const auto frames = server_->frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(FrameFunction(frames[0]), 0);
  EXPECT_FALSE(frames[0].variable);
  EXPECT_EQ(FrameFunction(frames[1]), 9);
  EXPECT_TRUE(frames[2].variable);
  ASSERT_FALSE(frames[2].user_data.empty());
  EXPECT_EQ(frames[2].user_data[0], 100);

  const Arm sp = Tag(5, 1);
  EXPECT_EQ(sp.i, 1);
  EXPECT_EQ(sp.q, 0);
  // No time tag in an interrogation answer: the time it was received.
  EXPECT_GE(sp.dt, started);
  EXPECT_LE(sp.dt, orv::Now());
  const Arm dp = Tag(5, 101);
  EXPECT_EQ(dp.i, 1);  // DCS 2: on
  EXPECT_EQ(dp.q, 0);
  const Arm sc = Tag(5, 150);
  EXPECT_DOUBLE_EQ(sc.f, 1234);
  EXPECT_EQ(sc.q, 0x80);  // invalid, as the station said
  EXPECT_DOUBLE_EQ(Tag(5, 160).f, 16384);
  const Arm fl = Tag(5, 201);
  EXPECT_DOUBLE_EQ(fl.f, 12.5);
  EXPECT_EQ(fl.q, 0);
  EXPECT_EQ(Tag(5, 2).i, 0);
}

TEST_P(PollingE2E, SpontaneousChangeArrivesThroughAcd) {
  StartServer(T(), {TestStation(5)});
  StartLine(T(), {Rec(5)});
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  const int class1_before = CountFrames(10, 5);
  ASSERT_TRUE(server_->set_point(5, 2, 1, 0, true));
  const orv::TDateTime when = orv::Now();
  ASSERT_TRUE(WaitUntil([&] { return Tag(5, 2).i == 1; }, 5000));
  EXPECT_GT(CountFrames(10, 5), class1_before);  // fetched as class 1 data
  const Arm v = Tag(5, 2);
  EXPECT_EQ(v.q, 0);
  EXPECT_LT(std::fabs(v.dt - when) * 86400.0, 5.0);  // the station's own time tag
}

TEST_P(PollingE2E, CommandsSelectExecuteAndDirect) {
  StartServer(T(), {TestStation(5)});
  StartLine(T(), {Rec(5)});
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  struct Case {
    int type;
    uint32_t ioa;
    bool on;
    int type_id;
    int value;
  };
  const Case cases[] = {
      {0, 500, true, 45, 1}, {1, 501, false, 45, 0}, {2, 502, true, 46, 2}, {3, 503, false, 46, 1}};
  for (const Case& c : cases) {
    const size_t expected = c.type == 0 || c.type == 2 ? 2 : 1;
    ASSERT_TRUE(CommandReachesStation(1, 5, static_cast<int>(c.ioa), c.type, c.on, expected))
        << "type " << c.type;
    // Give a stray second execute the time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto log = server_->commands();
    ASSERT_EQ(log.size(), expected) << "type " << c.type;
    if (expected == 2) {
      EXPECT_TRUE(log[0].select);
      EXPECT_TRUE(log[0].positive);
    }
    const auto& exec = log.back();
    EXPECT_FALSE(exec.select);
    EXPECT_TRUE(exec.positive) << "type " << c.type;
    EXPECT_EQ(exec.type_id, c.type_id);
    EXPECT_EQ(exec.value, c.value);
    EXPECT_EQ(exec.ioa, c.ioa);
    EXPECT_EQ(exec.common_address, 5);
    EXPECT_EQ(exec.cause, 6);
    // Confirmed and terminated: the indication follows the command.
    ASSERT_TRUE(WaitUntil([&] { return Tag(5, 1).i == (c.on ? 1 : 0); }, 5000));
    // Both confirmation and termination were fetched.
    EXPECT_TRUE(WaitUntil([&] { return server_->queued(5, 1) == 0; }, 3000));
  }
}

TEST_P(PollingE2E, RefusedSelectLeadsToNoExecute) {
  StartServer(T(), {TestStation(5)});
  StartLine(T(), {Rec(5)}, true, "", 0, ShortIdlePause);
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  server_->set_command_negative(5, 500, true);
  ASSERT_TRUE(CommandReachesStation(1, 5, 500, 0, true, 1));
  // Keep polling for a while: the refusal must not be followed by an execute.
  const int polls = CountFrames(11, 5) + CountFrames(10, 5);
  ASSERT_TRUE(
      WaitUntil([&] { return CountFrames(11, 5) + CountFrames(10, 5) > polls + 20; }, 5000));
  const auto log = server_->commands();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].select);
  EXPECT_FALSE(log[0].positive);
  EXPECT_EQ(line_->Link(1)->GetCommand().Asdu_Adr_TU, 5);  // until its timeout
  EXPECT_EQ(Tag(5, 1).i, 1);
}

TEST_P(PollingE2E, DroppedAnswerIsRecoveredByTheRepeat) {
  StartServer(T(), {TestStation(5)});
  StartLine(T(), {Rec(5)});
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  const int resets = CountFrames(0, 5);
  server_->drop_answer(1);
  ASSERT_TRUE(server_->set_point(5, 2, 1, 0, true));
  ASSERT_TRUE(WaitUntil([&] { return Tag(5, 2).i == 1; }, 5000));
  const auto stats = server_->stats();
  EXPECT_EQ(stats.answers_dropped, 1u);
  EXPECT_GE(stats.answers_repeated, 1u);  // the same frame (same FCB) went out again
  EXPECT_EQ(CountFrames(0, 5), resets);   // no link reset for one lost answer
  EXPECT_TRUE(WaitUntil([&] { return !line_->StationAlarm(1); }, 3000));
}

TEST_P(PollingE2E, SilentStationAlarmsResetsItsLinkAndComesBack) {
  StartServer(T(), {TestStation(5)});
  StartLine(T(), {Rec(5)});
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  server_->set_silent(true);
  ASSERT_TRUE(WaitUntil([&] { return line_->StationAlarm(1); }, 3000));
  ASSERT_TRUE(WaitUntil([&] { return line_->NullAnswers(1) >= 12; }, 15000));
  EXPECT_TRUE(line_->StationAlarm(1));
  // The frames seen while silent: repeats until the 11th silent pass, then resets.
  const auto frames = server_->frames();
  int silent_seen = 0;
  bool reset_seen = false;
  for (const auto& f : frames) {
    if (f.served || f.answer.size() > 0) continue;
    ++silent_seen;
    if (FrameFunction(f) == 0) {
      reset_seen = true;
      EXPECT_GE(silent_seen, 12);
      break;
    }
  }
  EXPECT_TRUE(reset_seen);

  server_->set_silent(false);
  ASSERT_TRUE(
      WaitUntil([&] { return !line_->StationAlarm(1) && line_->NullAnswers(1) == 0; }, 5000));
  ASSERT_TRUE(server_->set_point(5, 2, 1, 0, true));
  EXPECT_TRUE(WaitUntil([&] { return Tag(5, 2).i == 1; }, 5000));
}

// A station that answers, but never with a frame that passes every check, loses its link as a
// silent one does, and gets it back when its answers are good again.
TEST_P(PollingE2E, HostileStationLosesItsLinkLikeASilentOne) {
  StartServer(T(), {TestStation(5)});
  StartLine(T(), {Rec(5)});
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  using orv::sim::AnswerFault;
  const struct {
    const char* what;
    AnswerFault fault;
  } faults[] = {{"every checksum wrong", AnswerFault::kBadChecksum},
                {"half frames", AnswerFault::kHalfFrames},
                {"another link address", AnswerFault::kWrongLinkAddress}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    if (f.fault == AnswerFault::kWrongLinkAddress && profile_.la == 0) continue;
    const uint64_t spoiled = server_->stats().answers_corrupted;
    server_->set_answer_fault(f.fault);
    // More than 6 passes without an answer: the value push turns the values bad.
    ASSERT_TRUE(
        WaitUntil([&] { return line_->StationAlarm(1) && line_->NullAnswers(1) > 6; }, 30000));
    EXPECT_GT(server_->stats().answers_corrupted, spoiled + 6);
    server_->set_answer_fault(AnswerFault::kNone);
    ASSERT_TRUE(
        WaitUntil([&] { return !line_->StationAlarm(1) && line_->NullAnswers(1) == 0; }, 15000));
  }
  ASSERT_TRUE(server_->set_point(5, 2, 1, 0, true));
  EXPECT_TRUE(WaitUntil([&] { return Tag(5, 2).i == 1; }, 8000));
}

TEST_P(PollingE2E, TwoStationsOnOneLine) {
  if (profile_.la == 0) GTEST_SKIP() << "a line without link addresses has one station";
  StationConfig b = TestStation(6);
  b.points[0].value = 0;  // station 6 reports IOA 1 off
  StartServer(T(), {TestStation(5), b});
  StartLine(T(), {Rec(5, 4), Rec(6, 4)});
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5) && Interrogated(6); }, 10000));
  EXPECT_EQ(Tag(5, 1).i, 1);
  EXPECT_EQ(Tag(6, 1).i, 0);
  // With the short silence a loaded machine can make one answer late; the alarm must clear.
  EXPECT_TRUE(WaitUntil([&] { return !line_->StationAlarm(1) && !line_->StationAlarm(2); }, 30000));
  ASSERT_TRUE(CommandReachesStation(2, 6, 501, 1, true, 1));
  const auto log = server_->commands();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].link_address, 6);
  EXPECT_TRUE(WaitUntil([&] { return Tag(6, 1).i == 1; }, 5000));
  EXPECT_EQ(Tag(5, 1).i, 1);
}

TEST_P(PollingE2E, SingleCharacterAnswers) {
  StationConfig c = TestStation(5);
  c.link.single_char_ack = true;
  c.link.single_char_nodata = true;
  StartServer(T(), {c});
  StartLine(T(), {Rec(5)}, true, "", 0, ShortIdlePause);
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  // Several passes of E5 answers to class 2 polls keep the station connected.
  const int polls = CountFrames(11, 5);
  ASSERT_TRUE(WaitUntil([&] { return CountFrames(11, 5) > polls + 20; }, 5000));
  // A late answer on a loaded machine may raise the alarm for a pass; the E5s must clear it.
  EXPECT_TRUE(WaitUntil([&] { return !line_->StationAlarm(1); }, 30000));
  bool e5 = false;
  for (const auto& f : server_->frames()) e5 = e5 || (f.answer.size() == 1 && f.answer[0] == 0xE5);
  EXPECT_TRUE(e5);
  ASSERT_TRUE(CommandReachesStation(1, 5, 501, 1, false, 1));
  EXPECT_TRUE(WaitUntil([&] { return Tag(5, 1).i == 0; }, 5000));
}

TEST_P(PollingE2E, OtherThreadsWriteCommandsAndReadTagsWhilePolling) {
  StartServer(T(), {TestStation(5)});
  StartLine(T(), {Rec(5)});
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  std::atomic<bool> stop{false};
  std::thread commander([&] {
    int n = 0;
    while (!stop.load()) {
      line_->Link(1)->SetCommand(5, 501, 1, (n++ % 2) == 0);
      (void)line_->Link(1)->GetCommand();
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      {
        std::lock_guard lock(line_->TagSignalList2.Lock());
        for (int32_t j = 0; j < line_->TagSignalList2.Count(); ++j) {
          int32_t i = 0;
          int32_t q = 0;
          double f = 0;
          orv::TDateTime dt = 0;
          line_->TagSignalList2.GetTag(j)->GetArmValue(i, q, f, dt);
        }
      }
      (void)line_->StationAlarm(1);
      (void)line_->NullAnswers(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool got = server_->wait_commands(5, 30000);
  stop = true;
  commander.join();
  reader.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(line_->Finished());
}

// A line peer of our own that answers properly through the simulator's link and station
// classes, but spoils the answers it is told to.
class SpoilingPeer {
 public:
  // Returns the bytes to send for a request, given the proper answer.
  using Spoiler = std::function<std::vector<Bytes>(int request, const Bytes& proper)>;

  SpoilingPeer(Transport t, const StationConfig& cfg, const Profile& p, Spoiler spoil)
      : tcp_(t == Transport::kTcp),
        la_size_(p.la),
        link_(cfg.link_address, p.la),
        model_(ModelOptions(cfg, p)),
        cutter_(p.la),
        spoil_(std::move(spoil)) {
    for (const auto& p : cfg.points) model_.add_point(p);
    if (tcp_) {
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int one = 1;
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listen_fd_, 2) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
      }
    } else {
      int s = -1;
      char name[128] = {};
      if (::openpty(&fd_, &s, name, nullptr, nullptr) == 0) {
        termios t{};
        ::tcgetattr(s, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(s, TCSANOW, &t);
        slave_ = s;
        path_ = name;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
      }
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SpoilingPeer() {
    stop_ = true;
    thread_.join();
    for (int fd : {fd_, slave_, listen_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  const std::string& path() const { return path_; }
  int port() const { return port_; }
  // Pause between the pieces of one answer; set before the first request.
  std::atomic<int> gap_ms{0};
  int requests() const { return requests_.load(); }

 private:
  static orv::sim::StationOptions ModelOptions(const StationConfig& cfg, const Profile& p) {
    orv::sim::StationOptions o;
    o.common_address = cfg.link_address;
    o.sizes = {p.ca, p.cot, p.ioa};
    return o;
  }

  void Run() {
    uint8_t buf[4096];
    while (!stop_) {
      if (tcp_ && fd_ < 0) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      cutter_.push(buf, static_cast<size_t>(n));
      orv::sim::Frame f;
      for (;;) {
        const auto c = cutter_.next(f);
        if (c == orv::sim::FrameCutter::Cut::kNone) break;
        if (c == orv::sim::FrameCutter::Cut::kBad ||
            (la_size_ > 0 && f.address != link_.link_address())) {
          continue;
        }
        const auto answer = link_.handle(f, [&](const Bytes& asdu) {
          orv::sim::ModelOutput out;
          model_.handle_asdu(asdu, out);
          for (auto& q : out.asdus) link_.queue(q.data_class, q.asdu);
        });
        bool later = false;
        for (const Bytes& b : spoil_(++requests_, answer.bytes)) {
          if (later && gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
          Write(b);
          later = true;
        }
      }
    }
  }

  // Best effort: what the reader does not take is dropped.
  void Write(const Bytes& b) {
    size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(100);
    while (done < b.size() && Clock::now() < deadline) {
      const ssize_t n =
          tcp_ ? ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT)
               : ::write(fd_, b.data() + done, b.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  bool tcp_;
  int la_size_;
  int fd_ = -1;
  int slave_ = -1;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string path_;
  orv::sim::Ft12Secondary link_;
  orv::sim::StationModel model_;
  orv::sim::FrameCutter cutter_;
  Spoiler spoil_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST_P(PollingE2E, BadInputNeverStopsThePolling) {
  // After the link is up, every other answer is spoiled in a different way, then all is
  // well again.
  const int la = profile_.la;
  const auto spoil = [la](int request, const Bytes& proper) -> std::vector<Bytes> {
    if (request < 4 || request > 16 || request % 2 == 0 || proper.empty()) return {proper};
    Bytes b = proper;
    switch (request) {
      case 5:  // noise instead of the answer
        return {Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
      case 7:  // truncated
        b.resize(b.size() / 2 + 1);
        return {b};
      case 9:  // another station's address (none to spoil without link addresses)
        if (la > 0 && b.size() >= 5 && (b[0] == 0x10 || b[0] == 0x68)) {
          const size_t from = b[0] == 0x10 ? 1 : 4;
          b[from + 1] = 77;
          uint8_t cs = 0;
          for (size_t i = from; i + 2 < b.size(); ++i) cs = static_cast<uint8_t>(cs + b[i]);
          b[b.size() - 2] = cs;
        }
        return {b};
      case 11:  // a flood of bytes
        return {Bytes(20000, 0x68)};
      case 13:  // bad checksum
        b[b.size() - 2] ^= 0x5A;
        return {b};
      case 15:  // noise in front of the answer
        return {Bytes{0x16, 0x16, 0xAA}, b};
      default:
        return {b};
    }
  };
  SpoilingPeer peer(T(), TestStation(5), profile_, spoil);
  StartLine(T(), {Rec(5)}, true, peer.path(), peer.port());
  ASSERT_TRUE(WaitUntil([&] { return peer.requests() > 16; }, 15000));
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 15000));
  const int before = peer.requests();
  EXPECT_TRUE(WaitUntil([&] { return peer.requests() > before + 10; }, 5000));
  EXPECT_TRUE(WaitUntil([&] { return !line_->StationAlarm(1); }, 5000));
  EXPECT_FALSE(line_->Finished());
  EXPECT_EQ(Tag(5, 1).i, 1);
  // The spoiled answers were seen as such.
  std::ifstream in(dir_.file("Thread1.txt"), std::ios::binary);
  const std::string trace((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(trace.find(la == 0 ? " Error - " : " Error - 68 "), std::string::npos);
  EXPECT_NE(trace.find(" sr= \n"), std::string::npos);  // noise: no answer
  line_->Terminate();
  EXPECT_TRUE(line_->WaitFor(30000));
  line_.reset();
}

// Every answer comes in two pieces 100 ms apart (a bridge that forwards as bytes arrive): the
// pieces are joined, the station keeps its link, its values arrive.
TEST_P(PollingE2E, AnswersInPiecesAreJoined) {
  const auto halves = [](int, const Bytes& proper) -> std::vector<Bytes> {
    if (proper.size() < 2) return {proper};
    const auto mid = proper.begin() + static_cast<std::ptrdiff_t>(proper.size() / 2);
    return {Bytes(proper.begin(), mid), Bytes(mid, proper.end())};
  };
  SpoilingPeer peer(T(), TestStation(5), profile_, halves);
  peer.gap_ms = 100;
  StartLine(T(), {Rec(5)}, false, peer.path(), peer.port());
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 15000));
  const int before = peer.requests();
  ASSERT_TRUE(WaitUntil([&] { return peer.requests() > before + 10; }, 10000));
  EXPECT_FALSE(line_->StationAlarm(1));
  EXPECT_EQ(line_->NullAnswers(1), 0);
  EXPECT_EQ(Tag(5, 1).i, 1);
}

INSTANTIATE_TEST_SUITE_P(, PollingE2E,
                         ::testing::Combine(::testing::Values(Transport::kPty, Transport::kTcp),
                                            ::testing::ValuesIn(kProfiles)),
                         ParamName);

// ---------------------------------------------------------------------------------------------
// Commands and values around link trouble, in the default profile over both transports.

class PollingE2ELink : public PollingE2EBase, public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { Prepare(); }
  void TearDown() override { Finish(); }

  // The silent station keeps silent until a reset of its link has gone out (more than
  // `resets` seen; with -1 only until its link is seen lost), then answers again; returns once
  // 20 more polls have been answered.
  void ResumeAfterLinkReset(int resets) {
    ASSERT_TRUE(WaitUntil(
        [&] { return resets < 0 ? line_->StationAlarm(1) : CountFrames(0, 5) > resets; }, 15000));
    server_->set_silent(false);
    ASSERT_TRUE(WaitUntil([&] { return !line_->StationAlarm(1); }, 8000));
    const int polls = CountFrames(11, 5) + CountFrames(10, 5);
    ASSERT_TRUE(
        WaitUntil([&] { return CountFrames(11, 5) + CountFrames(10, 5) > polls + 20; }, 8000));
  }

  // Frames to station 5 from the one with sequence number `from` on.
  std::vector<orv::sim::FrameRecord> FramesFrom(uint64_t from) const {
    std::vector<orv::sim::FrameRecord> out;
    for (const auto& f : server_->frames())
      if (f.seq >= from && f.address == 5) out.push_back(f);
    return out;
  }
};

// Every answer of the station carries ACD: a command still goes out at once, select and
// execute, each followed by a class 1 request.
TEST_P(PollingE2ELink, CommandGoesOutWhileClass1DataNeverRunsOut) {
  StationConfig c = TestStation(5);
  c.endless_class1 = true;
  StartServer(GetParam(), {c});
  StartLine(GetParam(), {Rec(5)});
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  server_->clear_logs();
  line_->Link(1)->SetCommand(5, 500, 0, false);
  ASSERT_TRUE(server_->wait_commands(2, 30000));
  const auto log = server_->commands();
  EXPECT_TRUE(log[0].select);
  EXPECT_FALSE(log[1].select);
  EXPECT_TRUE(log[1].positive);
  ASSERT_TRUE(WaitUntil([&] { return Tag(5, 1).i == 0; }, 5000));
  const auto frames = FramesFrom(0);
  int commands = 0;
  for (size_t j = 0; j + 1 < frames.size(); ++j) {
    if (!frames[j].variable || frames[j].user_data.empty() || frames[j].user_data[0] != 45)
      continue;
    ++commands;
    EXPECT_EQ(FrameFunction(frames[j + 1]), 10);  // class 1 read right after
  }
  EXPECT_EQ(commands, 2);
  EXPECT_TRUE(DropLog::Get().Lines().empty());
}

// A command written while the station does not answer (before its link is seen as lost) is
// dropped with its link, and never sent when the link returns.
TEST_P(PollingE2ELink, CommandWrittenDuringAFaultIsDroppedWithTheLink) {
  StartServer(GetParam(), {TestStation(5)});
  StartLine(GetParam(), {Rec(5)});
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  server_->clear_logs();
  const int resets = CountFrames(0, 5);
  server_->set_silent(true);
  line_->Link(1)->SetCommand(5, 500, 0, true);
  ResumeAfterLinkReset(resets);
  // Well after the link is back: polls, an interrogation, but no command.
  EXPECT_TRUE(server_->commands().empty());
  EXPECT_EQ(line_->Link(1)->GetCommand().Asdu_Adr_TU, 0);
  EXPECT_EQ(DropLog::Get().Lines(),
            std::vector<std::string>{"Command 5,500 for KP5 dropped: link to the station lost"});
}

// A select taken by the station, whose answers are then lost for a moment, or until the link
// is reset: its execute never follows, though the station still holds the select's
// confirmation.
TEST_P(PollingE2ELink, SelectWhoseAnswersAreLostGetsNoExecute) {
  StartServer(GetParam(), {TestStation(5)});
  StartLine(GetParam(), {Rec(5)});
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5); }, 8000));
  for (const bool until_reset : {false, true}) {
    SCOPED_TRACE(until_reset ? "until the link is reset" : "for a moment");
    {
      std::lock_guard lock(DropLog::Get().mutex);
      DropLog::Get().lines.clear();
    }
    server_->clear_logs();
    server_->set_silent_after_command();
    const int resets = until_reset ? CountFrames(0, 5) : -1;
    line_->Link(1)->SetCommand(5, 500, 0, false);
    ASSERT_TRUE(server_->wait_commands(1, 30000));
    ResumeAfterLinkReset(resets);
    const auto log = server_->commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].select);
    EXPECT_EQ(Tag(5, 1).i, 1);
    EXPECT_EQ(DropLog::Get().Lines(),
              std::vector<std::string>{"Command 5,500 for KP5 dropped: link to the station lost"});
  }
}

// The station flushes its events when its link is reset: a change made during the outage
// is lost with them. Once the link is back an interrogation goes out before any class 2 poll,
// and until it has brought them the values held from before read as invalid.
TEST_P(PollingE2ELink, LinkReturnBringsFreshValuesBeforeAnyOldOneCountsAgain) {
  StationConfig c = TestStation(5);
  c.link.flush_on_reset = true;
  StartServer(GetParam(), {c});
  StartLine(GetParam(), {Rec(5)});
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5) && Tag(5, 2).i == 0; }, 8000));
  const int resets = CountFrames(0, 5);
  server_->set_silent(true);
  ASSERT_TRUE(WaitUntil([&] { return CountFrames(0, 5) > resets; }, 15000));
  ASSERT_TRUE(server_->set_point(5, 2, 1, 0, true));  // queued, then flushed by the reset
  const uint64_t back_from = server_->frames().back().seq + 1;
  server_->set_silent(false);
  // Sampled until the new value is in: never the old value as a good one.
  bool stale_good = false;
  const bool fresh = WaitUntil(
      [&] {
        const Arm v = Tag(5, 2);
        if (v.q == 0 && v.i == 0 && !line_->StationAlarm(1) && line_->NullAnswers(1) == 0)
          stale_good = true;
        return v.q == 0 && v.i == 1;
      },
      8000);
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(stale_good);
  ASSERT_TRUE(WaitUntil([&] { return Tag(5, 101).q == 0 && Tag(5, 201).q == 0; }, 5000));
  // Reset, status, then the interrogation: no class 2 poll before it.
  const auto frames = FramesFrom(back_from);
  bool gi = false;
  for (const auto& f : frames) {
    if (f.answer.empty()) continue;  // still unanswered
    if (f.variable) {
      ASSERT_FALSE(f.user_data.empty());
      EXPECT_EQ(f.user_data[0], 100);
      gi = true;
      break;
    }
    EXPECT_NE(FrameFunction(f), 11);
  }
  EXPECT_TRUE(gi);
}

INSTANTIATE_TEST_SUITE_P(, PollingE2ELink, ::testing::Values(Transport::kPty, Transport::kTcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return std::string(info.param == Transport::kPty ? "Pty" : "Tcp");
                         });

// ---------------------------------------------------------------------------------------------
// The link alone against the simulator's station, which checks the frame count bit as a real
// one does: a frame with the bit of the frame before is a repeat and gets the answer before.

TEST(LinkAgainstSimulator, CommandBetweenResetAndStatusKeepsTheFrameCount) {
  if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
  TIecDevice dev;
  dev.SetParamDefault();
  dev.LinkAddress = 5;
  dev.KPAddress2 = 5;
  dev.sz_LinkAddress = 1;
  dev.sz_ASDUAddress = 1;
  dev.sz_PrichinaPeredachi = 1;
  dev.sz_InfObjAddress = 2;
  dev.LinkTimeOut = 1000;
  dev.First_opros = true;  // not yet interrogated: an ASDU goes out before the status request
  auto link = std::make_unique<TIEC101>();
  link->Start(&dev);
  link->fl101 |= fl_Active;
  TASDUBuf r_buf, t_buf;

  orv::sim::StationOptions so;
  so.common_address = 5;
  orv::sim::StationModel model(so);
  orv::sim::CommandPoint cp;
  cp.ioa = 500;
  cp.require_select = true;
  model.add_command(cp);
  orv::sim::Ft12Secondary station(5, 1);
  orv::sim::FrameCutter cutter(1);

  // The formed frame goes to the station, its answer comes back and is cut; before_step runs
  // where the polling thread queues its ASDUs. Returns the station's answer.
  auto exchange = [&](const std::function<void()>& before_step) {
    cutter.push(link->TxBuf.data(), static_cast<size_t>(link->TxLenkd));
    link->ClearWaitSend();
    orv::sim::Frame f;
    EXPECT_EQ(cutter.next(f), orv::sim::FrameCutter::Cut::kFrame);
    const auto answer = station.handle(f, [&](const Bytes& asdu) {
      orv::sim::ModelOutput out;
      model.handle_asdu(asdu, out);
      for (auto& q : out.asdus) station.queue(q.data_class, q.asdu);
    });
    link->ReceivePut(std::span<const uint8_t>(answer.bytes));
    const bool good = link->ReceiveGetKadr(&dev);
    if (good) link->SetReseiveKadr();
    link->last_good_crc = good;
    if (before_step) before_step();
    link->Work(&dev, r_buf, t_buf, dev.First_opros);
    return answer;
  };
  auto control = [&] { return link->TxBuf[0] == 0x10 ? link->TxBuf[1] : link->TxBuf[4]; };

  link->Work(&dev, r_buf, t_buf, dev.First_opros);
  ASSERT_EQ(control(), 0x40);  // reset of remote link
  exchange([&] {
    // The select of a pending command is queued at the reset's answer.
    link->SetCommand(5, 500, 0, true);
    dev.tek_type_tu_t = 0;
    std::optional<TIEC_ASDU> t;
    CreateAsduTuSelect(nullptr, &dev, t);
    ASSERT_TRUE(t.has_value());
    t_buf.Put(*t);
  });
  ASSERT_EQ(link->TxBuf[0], 0x68);
  EXPECT_EQ(control(), 0x73);  // the select: FCV, FCB 1
  EXPECT_FALSE(exchange({}).repeated);
  EXPECT_EQ(control(), 0x49);  // status of link
  EXPECT_FALSE(exchange({}).repeated);
  ASSERT_NE(dev.flASDU2 & fl_DeviceReady, 0u);
  EXPECT_EQ(control(), 0x5A);  // class 1 (the confirmation waits), FCB toggled to 0
  const auto answer = exchange({});
  EXPECT_FALSE(answer.repeated);
  TIEC_ASDU conf;
  ASSERT_TRUE(r_buf.Get(conf));  // the select's confirmation, not a repeated acknowledgement
  ASSERT_NE(conf.ptid, nullptr);
  EXPECT_EQ(conf.ptid->Code, 45);
  EXPECT_EQ(conf.COT, 7);
}

// ---------------------------------------------------------------------------------------------

class PollingE2ETcp : public PollingE2EBase, public ::testing::Test {
 protected:
  void SetUp() override { Prepare(); }
  void TearDown() override { Finish(); }
};

TEST_F(PollingE2ETcp, PeerRestartIsReconnected) {
  // The station comes back on the same port: nobody else may take it meanwhile.
  const int port = orv::test::held_port();
  StartServer(Transport::kTcp, {TestStation(5)}, port);
  // Short reconnect times: read 200 ms, connect 1 s, 100 ms while not connected, a
  // reconnect 500 ms after the last good send, 100 ms between dropping and reconnecting.
  StartLine(Transport::kTcp, {Record(5)}, true, "", 0, [](TOpros_device& l) {
    l.TcpTiming = {200, 1000, 100, 500, 100};
  });
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5) && !line_->StationAlarm(1); }, 8000));

  server_->stop();
  ASSERT_TRUE(WaitUntil([&] { return line_->StationAlarm(1); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a failed reconnect or two
  StationConfig c = TestStation(5);
  c.points[0].value = 0;  // IOA 1 is off after the restart
  StartServer(Transport::kTcp, {c}, port);
  ASSERT_TRUE(WaitUntil([&] { return server_->stats().connections >= 1; }, 8000));
  ASSERT_TRUE(WaitUntil([&] { return !line_->StationAlarm(1); }, 8000));
  // The restarted station knows nothing of the old link; an interrogation later, or a
  // spontaneous change now, brings its values.
  ASSERT_TRUE(server_->set_point(5, 2, 1, 0, true));
  EXPECT_TRUE(WaitUntil([&] { return Tag(5, 2).i == 1; }, 5000));
}

// The station's peer restarts with other states while its values are shown Bad (more than
// six passes without an answer), once before its link is reset and once after. On the new
// connection the interrogation is the station's first request after its first answer (behind
// the link's reset and status only), no value held from before counts as good again, the new
// states come with the interrogation, and a point the station no longer sends stays invalid.
TEST_F(PollingE2ETcp, RestartedStationIsInterrogatedFirstAndHeldValuesStayBad) {
  const struct {
    const char* what;
    int silent_passes;  // at least, when the station is back
  } cases[] = {{"values shown bad", TOpros_device::kSilentPassesBeforeBad + 1},
               {"link reset", TOpros_device::kSilentPassesBeforeReset + 2}};
  const int port = orv::test::held_port();
  StartServer(Transport::kTcp, {TestStation(5)}, port);
  // Short times: read 200 ms, connect 1 s, 300 ms per exchange while not connected, and a
  // reconnect attempt at each of them.
  StartLine(Transport::kTcp, {Record(5)}, true, "", 0, [](TOpros_device& l) {
    l.TcpTiming = {200, 1000, 300, 100, 50};
  });
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5) && !line_->StationAlarm(1); }, 8000));
  ASSERT_EQ(Tag(5, 2).q, 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int held = Tag(5, 1).i;
    server_->stop();
    ASSERT_TRUE(WaitUntil([&] { return line_->NullAnswers(1) >= c.silent_passes; }, 30000));
    StationConfig restarted = TestStation(5);
    restarted.points[0].value = 1 - held;
    restarted.points.erase(restarted.points.begin() + 1);  // IOA 2 is sent no more
    StartServer(Transport::kTcp, {restarted}, port);

    // Sampled until the new state is in: the held one is never shown good meanwhile.
    bool held_shown_good = false;
    const bool fresh = WaitUntil(
        [&] {
          const Arm v = Tag(5, 1);
          if (v.q == 0 && v.i == held &&
              line_->NullAnswers(1) <= TOpros_device::kSilentPassesBeforeBad)
            held_shown_good = true;
          return v.q == 0 && v.i != held;
        },
        30000);
    EXPECT_TRUE(fresh);
    EXPECT_FALSE(held_shown_good);
    // The interrogation has brought everything it brings; IOA 2 was not among it.
    ASSERT_TRUE(WaitUntil([&] { return Tag(5, 101).q == 0 && Tag(5, 201).q == 0; }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return server_->queued(5, 1) == 0; }, 30000));
    EXPECT_EQ(Tag(5, 2).q & TTagSignal::kStaleQuality, TTagSignal::kStaleQuality);

    const auto frames = server_->frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_FALSE(frames[0].answer.empty());  // the station's first answer
    const size_t j = orv::test::first_request_after_answer(frames);
    ASSERT_LT(j, frames.size());
    EXPECT_TRUE(frames[j].variable);
    ASSERT_FALSE(frames[j].user_data.empty());
    EXPECT_EQ(frames[j].user_data[0], 100);
    RecordProperty(std::string(c.silent_passes > 10 ? "reset" : "kept") + "_gi_after_ms",
                   std::to_string(frames[j].steady_ms - frames[0].steady_ms));
  }
}

// The answer a station sent brought user data or ACD.
bool AnswerHasWork(const orv::sim::FrameRecord& f) {
  if (f.answer.size() < 2) return false;  // none, or a single 0xE5
  return f.answer[0] == 0x68 || (f.answer[1] & 0x20) != 0;
}

bool IsClassPoll(const orv::sim::FrameRecord& f) {
  return !f.variable && (FrameFunction(f) == 10 || FrameFunction(f) == 11);
}

TEST_F(PollingE2ETcp, QuietStationWaitsThePauseWhileOneWithDataIsReadAtOnce) {
  // Station 5 has nothing to send unless told; station 6's class 1 data never runs out.
  StationConfig busy = TestStation(6);
  busy.endless_class1 = true;
  StartServer(Transport::kTcp, {TestStation(5), busy});
  constexpr int64_t kPause = 100;
  StartLine(Transport::kTcp, {Record(5, 50), Record(6)}, true, "", 0,
            [](TOpros_device& l) { l.TcpTiming.IdlePause = kPause; });
  ASSERT_TRUE(WaitUntil([&] { return Interrogated(5) && Interrogated(6); }, 20000));

  // A change at the quiet station: its ACD and its data are read in the same pass.
  ASSERT_TRUE(server_->set_point(5, 201, 99.5, 0, true));
  ASSERT_TRUE(WaitUntil([&] { return Tag(5, 201).f == 99.5; }, 20000));

  // Enough quiet polls of station 5 in the simulator's log (it keeps the latest frames).
  std::vector<orv::sim::FrameRecord> frames;
  auto quiet_polls = [&] {
    frames = server_->frames();
    int n = 0;
    for (const auto& f : frames) n += f.address == 5 && IsClassPoll(f) && !AnswerHasWork(f);
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return quiet_polls() >= 5; }, 30000));

  int pauses = 0;
  int frames_to_6 = 0;
  const orv::sim::FrameRecord* last5 = nullptr;
  for (size_t j = 0; j < frames.size(); ++j) {
    const auto& f = frames[j];
    if (f.address == 6) {
      ++frames_to_6;
      continue;
    }
    if (f.address != 5) continue;
    if (last5 != nullptr && IsClassPoll(*last5) && !AnswerHasWork(*last5)) {
      // Polled again only after the pause (the log's clock counts whole milliseconds), and
      // meanwhile the busy station had at least a whole pass of ten exchanges.
      EXPECT_GE(f.steady_ms - last5->steady_ms, kPause - 1) << "frame " << f.seq;
      EXPECT_GE(frames_to_6, 10) << "frame " << f.seq;
      ++pauses;
    }
    if (AnswerHasWork(f) && j + 1 < frames.size()) {
      // Something to send: the next exchange goes to the same station at once.
      EXPECT_EQ(frames[j + 1].address, 5) << "frame " << f.seq;
    }
    last5 = &f;
    frames_to_6 = 0;
  }
  EXPECT_GE(pauses, 4);
}

}  // namespace
