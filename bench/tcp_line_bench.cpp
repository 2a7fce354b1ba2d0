// The real polling thread against the station simulator over TCP on loopback.
//
// TcpLine25Stations/<period>: one line of 25 stations whose four measured values change every
// <period> ms (100: 1000 changes a second offered, 10: more than the line takes; 0: nothing
// changes, a quiet line; -1: class 1 data never runs out); the figures are the ASDUs taken in
// per second once every station is interrogated, the exchanges per second, and the polling
// thread's CPU time: in % of one core and per exchange.
// CommandLatency: two lines of 20 stations, four values per station changing every second;
// 20 select-before-execute commands written to the slot one after the other, to stations
// across both lines; the figures are the median and worst time from the write to the select
// and to the execute reaching the station.
// FullSize/40: 40 lines of 24 or 25 stations (980), four values per station changing every
// second; the figures are the time until every station's interrogation is answered (goal:
// within 30 s) and the oldest value held afterwards (goal: none older than 2 s).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_probe.h"
#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "engine/u_TagList.h"
#include "engine/u_TypeIdent.h"
#include "tests/support/station_record.h"
#include "tools/sim/line_server.h"
#include "tools/sim/station_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using orv::sim::LineServer;

constexpr uint32_t kFirstMeasured = 201;
constexpr uint32_t kMeasured = 4;

void init_tables() {
  if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
  if (!TagCategoryList1) TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
  if (!TagCategoryList2) TagCategoryList2 = std::make_unique<TTagCategoryList>(2);
  Save_Obmen_v_File = false;
  Timeout_Merc230 = 10;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One TCP line: the simulator's stations first..first+count-1 and the polling thread for them.
struct Line {
  Line(int first, int count, bool endless_class1 = false) {
    orv::sim::LineOptions o;
    o.transport = orv::sim::Transport::kTcp;
    server = std::make_unique<LineServer>(o);
    for (int la = first; la < first + count; ++la) {
      orv::sim::StationConfig cfg = orv::sim::demo_station_config(la);
      cfg.endless_class1 = endless_class1;
      server->add_station(cfg);
      stations.push_back(la);
    }
    server->start();
    poll = std::make_unique<TOpros_device>();
    poll->Number_of_Thread = 1;
    poll->RTU_TCP_Thread = 1;
    poll->Host_Thread = "127.0.0.1";
    poll->Port_Thread = server->tcp_port();
    const PTagCategory ts = TagCategoryList1->GetPtc(tcn_TS);
    const PTagCategory tit = TagCategoryList1->GetPtc(tcn_TIT);
    for (int la : stations) {
      poll->AddStation(orv::test::station_record(la, 10, 115200, "N", 200, 15));
      TTagSignal t;
      t.SetParam(la, la, 1, "TS", ts, 0);  // only an interrogation brings it
      poll->TagSignalList2.AddTag(&t);
      for (uint32_t k = 0; k < kMeasured; ++k) {
        t.SetParam(la, la, static_cast<int32_t>(kFirstMeasured + k), "TI", tit, 0);
        poll->TagSignalList2.AddTag(&t);
      }
    }
  }
  ~Line() {
    poll->Terminate();
    poll->WaitFor(20000);
    poll.reset();
    server->stop();
  }

  // Stations whose indication has no value yet.
  int NotInterrogated() const {
    int n = 0;
    std::lock_guard lock(poll->TagSignalList2.Lock());
    for (int la : stations) {
      PTagSignal t = nullptr;
      if (poll->TagSignalList2.FindTag(la, la, 1, t) < 0 || t->Value.pdc == nullptr) ++n;
    }
    return n;
  }
  bool Interrogated() const { return NotInterrogated() == 0; }

  // The oldest tick any measured value shows (the simulator writes the tick as the value).
  double OldestTick() const {
    double oldest = 1e300;
    std::lock_guard lock(poll->TagSignalList2.Lock());
    for (int la : stations) {
      for (uint32_t k = 0; k < kMeasured; ++k) {
        PTagSignal t = nullptr;
        if (poll->TagSignalList2.FindTag(la, la, static_cast<int32_t>(kFirstMeasured + k), t) < 0)
          continue;
        int32_t i = 0, q = 0;
        double f = 0;
        orv::TDateTime dt = 0;
        t->GetArmValue(i, q, f, dt);
        oldest = std::min(oldest, t->Value.pdc == nullptr ? -1.0 : f);
      }
    }
    return oldest;
  }

  std::unique_ptr<LineServer> server;
  std::unique_ptr<TOpros_device> poll;
  std::vector<int> stations;
};

// Sets every measured value of every line to the tick number, every period_ms.
class Changer {
 public:
  Changer(std::vector<std::unique_ptr<Line>>& lines, int period_ms)
      : lines_(lines), period_ms_(period_ms), thread_([this] { Run(); }) {}
  ~Changer() {
    stop_ = true;
    thread_.join();
  }
  int64_t Tick() const { return tick_.load(); }
  Clock::time_point TickTime(int64_t tick) const {
    return start_ + std::chrono::milliseconds(tick * period_ms_);
  }

 private:
  void Run() {
    auto next = start_;
    while (!stop_) {
      const int64_t tick = tick_.load() + 1;
      for (auto& line : lines_) {
        for (int la : line->stations) {
          for (uint32_t k = 0; k < kMeasured; ++k)
            line->server->set_point(la, kFirstMeasured + k, static_cast<double>(tick), 0, true);
        }
      }
      tick_.store(tick);
      next += std::chrono::milliseconds(period_ms_);
      std::this_thread::sleep_until(next);
    }
  }

  std::vector<std::unique_ptr<Line>>& lines_;
  int period_ms_;
  const Clock::time_point start_ = Clock::now();
  std::atomic<int64_t> tick_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void StartAll(std::vector<std::unique_ptr<Line>>& lines) {
  for (auto& l : lines) l->poll->Start();
}

bool WaitInterrogated(std::vector<std::unique_ptr<Line>>& lines, double limit_s) {
  const auto t0 = Clock::now();
  while (seconds_since(t0) < limit_s) {
    if (std::all_of(lines.begin(), lines.end(), [](const auto& l) { return l->Interrogated(); }))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The threads of this process.
std::set<std::string> Tasks() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    out.insert(e.path().filename().string());
  return out;
}

// utime + stime of the given threads of this process, in seconds.
double CpuSeconds(const std::set<std::string>& tids) {
  double seconds = 0;
  for (const std::string& tid : tids)
    seconds += orv::bench::cpu_seconds("/proc/self/task/" + tid + "/stat");
  return seconds;
}

void BM_TcpLine25Stations(benchmark::State& state) {
  init_tables();
  const int period = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::unique_ptr<Line>> lines;
    lines.push_back(std::make_unique<Line>(1, 25, period < 0));
    std::unique_ptr<Changer> changer;
    if (period > 0) changer = std::make_unique<Changer>(lines, period);
    // The threads that appear with the start are the polling thread's.
    const std::set<std::string> before_start = Tasks();
    StartAll(lines);
    std::set<std::string> polling;
    for (const std::string& t : Tasks())
      if (before_start.count(t) == 0) polling.insert(t);
    if (!WaitInterrogated(lines, 60)) {
      state.SkipWithError("interrogations not answered in 60 s");
      return;
    }
    const orv::sim::LineStats before = lines[0]->server->stats();
    const double cpu0 = CpuSeconds(polling);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double s = seconds_since(t0);
    const double cpu = CpuSeconds(polling) - cpu0;
    const orv::sim::LineStats after = lines[0]->server->stats();
    const auto exchanges = static_cast<double>(after.frames_received - before.frames_received);
    state.SetIterationTime(s);
    state.counters["asdus_per_s"] = static_cast<double>(after.asdus_sent - before.asdus_sent) / s;
    state.counters["exchanges_per_s"] = exchanges / s;
    state.counters["cpu_pct"] = 100.0 * cpu / s;
    state.counters["cpu_us_per_exchange"] = exchanges > 0 ? 1e6 * cpu / exchanges : 0;
  }
}
BENCHMARK(BM_TcpLine25Stations)
    ->Arg(100)
    ->Arg(10)
    ->Arg(0)
    ->Arg(-1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Waits until the line's simulator has recorded n commands.
bool WaitCommands(const LineServer& server, size_t n) {
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < limit) {
    if (server.commands().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Milliseconds from t0 to the command frames (select, then execute) the station received.
std::vector<double> CommandFrameTimes(const LineServer& server, Clock::time_point t0) {
  const double origin = std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count();
  std::vector<double> out;
  for (const auto& f : server.frames()) {
    if (f.variable && !f.user_data.empty() && f.user_data[0] == orv::sim::kC_SC_NA)
      out.push_back(static_cast<double>(f.steady_ms) - origin);
  }
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_CommandLatency(benchmark::State& state) {
  init_tables();
  for (auto _ : state) {
    std::vector<std::unique_ptr<Line>> lines;
    lines.push_back(std::make_unique<Line>(1, 20));
    lines.push_back(std::make_unique<Line>(1, 20));
    Changer changer(lines, 1000);
    StartAll(lines);
    if (!WaitInterrogated(lines, 60)) {
      state.SkipWithError("interrogations not answered in 60 s");
      return;
    }
    std::vector<double> to_select, to_execute;
    for (int n = 0; n < 20; ++n) {
      Line& line = *lines[static_cast<size_t>(n % 2)];
      const int k = 1 + (n * 7) % 20;  // station number within the line
      const int la = line.stations[static_cast<size_t>(k - 1)];
      line.server->clear_logs();
      const auto t0 = Clock::now();
      line.poll->Link(k)->SetCommand(la, 1, 0, n % 2 == 0);
      if (!WaitCommands(*line.server, 2) || CommandFrameTimes(*line.server, t0).size() < 2) {
        state.SkipWithError("a command did not reach its station in 30 s");
        return;
      }
      const std::vector<double> at = CommandFrameTimes(*line.server, t0);
      to_select.push_back(at[0]);
      to_execute.push_back(at[1]);
      // Ended (confirmed) before the next one.
      const auto limit = Clock::now() + std::chrono::seconds(30);
      while (!line.poll->Link(k)->GetCommand().done && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(Median(to_execute) / 1000.0);
    state.counters["select_median_ms"] = Median(to_select);
    state.counters["select_worst_ms"] = *std::max_element(to_select.begin(), to_select.end());
    state.counters["execute_median_ms"] = Median(to_execute);
    state.counters["execute_worst_ms"] = *std::max_element(to_execute.begin(), to_execute.end());
  }
}
BENCHMARK(BM_CommandLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FullSize(benchmark::State& state) {
  init_tables();
  for (auto _ : state) {
    std::vector<std::unique_ptr<Line>> lines;
    // Link addresses are one byte: each line numbers its stations from 1.
    for (int n = 0; n < state.range(0); ++n) lines.push_back(std::make_unique<Line>(1, 25 - n % 2));
    Changer changer(lines, 1000);
    const auto t0 = Clock::now();
    StartAll(lines);
    const bool all = WaitInterrogated(lines, 120);
    const double interrogated_s = seconds_since(t0);
    if (!all) {
      int missing = 0;
      for (auto& l : lines) missing += l->NotInterrogated();
      static std::string error;
      error = std::to_string(missing) + " interrogations not answered in 120 s";
      state.SkipWithError(error.c_str());
      return;
    }
    // Ten samples over ten seconds: the oldest value held, from the tick it shows.
    double worst_age_ms = 0;
    uint64_t before = 0;
    for (auto& l : lines) before += l->server->stats().asdus_sent;
    const auto s0 = Clock::now();
    for (int sample = 0; sample < 10; ++sample) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto now = Clock::now();
      const int64_t tick = changer.Tick();
      for (auto& l : lines) {
        const double oldest = l->OldestTick();
        // A value is as old as the change that replaced it: the tick after the one it shows.
        const int64_t replaced = static_cast<int64_t>(std::floor(oldest)) + 1;
        if (replaced > tick) continue;  // still the newest
        const double age =
            std::chrono::duration<double, std::milli>(now - changer.TickTime(replaced)).count();
        worst_age_ms = std::max(worst_age_ms, age);
      }
    }
    uint64_t after = 0;
    for (auto& l : lines) after += l->server->stats().asdus_sent;
    state.SetIterationTime(interrogated_s);
    state.counters["all_interrogated_s"] = interrogated_s;
    state.counters["oldest_value_ms"] = worst_age_ms;
    state.counters["asdus_per_s"] = static_cast<double>(after - before) / seconds_since(s0);
  }
}
BENCHMARK(BM_FullSize)->Arg(40)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
