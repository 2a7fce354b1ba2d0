// Full size against the station simulator, in separate processes: the built Orvastel binary
// (worker and OPC UA server) polls 980 stations on 40 TCP lines that this process simulates
// (24 or 25 stations a line, 2-byte link and common addresses, 9 signals a station of which
// the 4 measured values change every second to the number of the second). Reports:
//  - all_interrogated_s: from the start until every station has ended its interrogation;
//  - worker_cpu_pct: the worker's CPU time (utime + stime) over 60 s, in % of one core;
//  - exchanges_per_s: frames the stations received in that time;
//  - value_age_p50_ms / p99_ms: the age of the measured values in the table, read from the
//    web page ten times, at ten points of the second (a value is as old as the change that replaced
//    it);
//  - select_* / execute_*: from an OPC UA write of an indication (20 stations) to the select
//    and to the execute reaching the station, median and worst (commands_not_carried_out
//    counts those that did not reach it within 10 s).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_probe.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tests/platform/temp_dir.h"
#include "tests/service/daemon_process.h"
#include "tests/support/test_ports.h"
#include "tools/sim/line_server.h"
#include "tools/sim/station_model.h"

#if defined(ORVASTEL_BINARY) && defined(FEXLOR4_LIBRARY_PATH) && defined(ORV_UA_CLIENT_DIR)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;
using orv::bench::cpu_seconds;
using orv::bench::http_get;
using orv::bench::percentile;
using Clock = std::chrono::steady_clock;
using orv::sim::LineServer;

constexpr int kLines = 40;
constexpr int kStations = 980;
constexpr int kRowsPerStation = 11;  // a first row, its 9 signals, its link row

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The raw values of the measured-value page, one per row.
std::vector<double> page_values(const std::string& page) {
  std::vector<double> out;
  size_t at = 0;
  while ((at = page.find("<tr class=", at)) != std::string::npos) {
    const size_t end = page.find("</tr>", at);
    std::vector<std::string> cells;
    size_t c = at;
    while ((c = page.find("<td>", c)) != std::string::npos && c < end) {
      const size_t e = page.find("</td>", c);
      cells.push_back(page.substr(c + 4, e - c - 4));
      c = e;
    }
    if (cells.size() > 5) out.push_back(std::strtod(cells[5].c_str(), nullptr));
    at = end;
  }
  return out;
}

orv::sim::StationConfig station(int la) {
  orv::sim::StationConfig c = orv::sim::demo_station_config(la);
  c.sizes = {2, 1, 2};
  c.commands.push_back(orv::sim::select_first_command(501, 1));
  return c;
}

// Station k: 5 indications (the first with its command at 501) and 4 measured values.
dt::TcpStation station_row(int k, int port) {
  dt::TcpStation st;
  st.name = "KP" + std::to_string(k);
  st.port = port;
  st.link = k;
  const std::string ca = std::to_string(k);
  st.signal_lines.push_back("TS,1001," + ca + ",,\"TS1\",8272," + ca + ",1," + ca + ",501,0,0");
  for (int n = 2; n <= 5; ++n) {
    st.signal_lines.push_back("TS,1001," + ca + ",,\"TS" + std::to_string(n) + "\",8272," + ca +
                              "," + std::to_string(n) + ",0,0,0,0");
  }
  for (int n = 1; n <= 4; ++n) {
    st.signal_lines.push_back("TIT,1001," + ca + ",,\"TI" + std::to_string(n) + "\",8280," + ca +
                              "," + std::to_string(200 + n) + ",0,0,0,0,0,0,0,0");
  }
  return st;
}

// Stations whose interrogation termination is in the line's log; the log is emptied.
void collect_terminations(LineServer& line, std::set<int>& done) {
  for (const auto& f : line.frames()) {
    const auto& a = f.answer;
    // 68 L L 68 C A A | type VSQ COT ...
    if (a.size() > 9 && a[0] == 0x68 && a[7] == 100 && (a[9] & 0x3F) == 10)
      done.insert(a[5] | (a[6] << 8));
  }
  line.clear_logs();
}

void BM_FullSizeWorker(benchmark::State& state) {
  const orv::testing::TempDir folder;
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string& dir = folder.path();
  orv::test::link_opcua_library(FEXLOR4_LIBRARY_PATH, dir);

  std::vector<std::unique_ptr<LineServer>> lines;
  std::vector<std::vector<int>> line_stations(kLines);
  std::vector<dt::TcpStation> rows;
  for (int n = 0; n < kLines; ++n) {
    orv::sim::LineOptions o;
    o.transport = orv::sim::Transport::kTcp;
    o.link_address_size = 2;
    lines.push_back(std::make_unique<LineServer>(o));
  }
  for (int k = 1; k <= kStations; ++k) {
    const auto n = static_cast<size_t>((k - 1) % kLines);
    lines[n]->add_station(station(k));
    line_stations[n].push_back(k);
  }
  for (auto& l : lines) l->start();
  for (int k = 1; k <= kStations; ++k)
    rows.push_back(station_row(k, lines[static_cast<size_t>((k - 1) % kLines)]->tcp_port()));
  const int web_port = orv::test::held_port();
  const int ua_port = orv::test::held_port();
  dt::write_all(dir + "/iec101.cfg", dt::iec101_cfg(rows, true, ua_port));
  dt::write_all(dir + "/iec101kp.cfg", dt::iec101kp_cfg(rows, 2));
  dt::write_all(dir + "/cnf.ini", dt::cnf_ini(true, web_port, "secret"));

  // Every second, every measured value becomes the number of that second.
  std::atomic<int64_t> tick{0};
  std::atomic<bool> stop{false};
  const Clock::time_point origin = Clock::now();
  auto tick_time = [&](int64_t t) { return origin + std::chrono::seconds(t); };
  std::thread changer([&] {
    while (!stop.load()) {
      const int64_t t = tick.load() + 1;
      std::this_thread::sleep_until(tick_time(t));
      for (size_t n = 0; n < lines.size(); ++n)
        for (int la : line_stations[n])
          for (uint32_t ioa = 201; ioa <= 204; ++ioa)
            lines[n]->set_point(la, ioa, static_cast<double>(t), 0, true);
      tick.store(t);
    }
  });

  for (auto _ : state) {
    for (auto& l : lines) l->clear_logs();
    const auto t0 = Clock::now();
    dt::DaemonRun run(ORVASTEL_BINARY, dir + "/Orvastel");
    const pid_t worker = run.find_worker(30s);
    if (worker <= 0) {
      state.SkipWithError("no worker");
      break;
    }
    std::set<int> done;
    while (done.size() < static_cast<size_t>(kStations) && seconds_since(t0) < 120) {
      for (auto& l : lines) collect_terminations(*l, done);
      std::this_thread::sleep_for(100ms);
    }
    state.counters["all_interrogated_s"] = seconds_since(t0);
    state.counters["interrogated_stations"] = static_cast<double>(done.size());
    if (!dt::wait_for([&] { return orv::test::port_accepts(web_port); }, 60s)) {
      state.SkipWithError("web port closed");
      break;
    }
    std::this_thread::sleep_for(5s);  // settled

    uint64_t frames0 = 0, frames1 = 0;
    for (auto& l : lines) frames0 += l->stats().frames_received;
    const double cpu0 = cpu_seconds(worker);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(60s);
    const double window = seconds_since(w0);
    const double cpu = cpu_seconds(worker) - cpu0;
    for (auto& l : lines) frames1 += l->stats().frames_received;
    state.counters["worker_cpu_pct"] = 100.0 * cpu / window;
    state.counters["exchanges_per_s"] = static_cast<double>(frames1 - frames0) / window;

    std::vector<double> ages;
    for (int sample = 0; sample < 10; ++sample) {
      // Each sample 97 ms later within the second than the one before.
      std::this_thread::sleep_for(1097ms);
      const std::string page = http_get(web_port, "/titek.php?p_ti=all");
      const auto now = Clock::now();
      const int64_t t = tick.load();
      for (const double v : page_values(page)) {
        const auto replaced = static_cast<int64_t>(v) + 1;
        ages.push_back(
            replaced > t
                ? 0.0
                : std::chrono::duration<double, std::milli>(now - tick_time(replaced)).count());
      }
    }
    state.counters["value_age_p50_ms"] = percentile(ages, 0.5);
    state.counters["value_age_p99_ms"] = percentile(ages, 0.99);
    state.counters["values_sampled"] = static_cast<double>(ages.size());

    orv::test::UaClient client(ORV_UA_CLIENT_DIR, ua_port);
    if (!dt::wait_for(
            [&] { return client.call(R"({"op":"connect","mode":"None"})")["ok"].is_true(); },
            30s)) {
      state.SkipWithError("OPC UA client not connected");
      break;
    }
    std::vector<double> to_select, to_execute;
    int failed = 0;
    for (int n = 0; n < 20; ++n) {
      const int k = 1 + (n * 49) % kStations;
      LineServer& line = *lines[static_cast<size_t>((k - 1) % kLines)];
      line.clear_logs();
      const int64_t before =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
              .count();
      const std::string node = "ns=1;i=" + std::to_string((k - 1) * kRowsPerStation + 2);
      client.call(R"({"op":"write","node":")" + node + R"(","dataType":"Boolean","value":)" +
                  (n % 2 == 0 ? "false" : "true") + "}");
      if (!line.wait_commands(2, 10000)) {
        ++failed;
        continue;
      }
      std::vector<double> at;
      for (const auto& f : line.frames()) {
        if (f.variable && !f.user_data.empty() && f.user_data[0] == orv::sim::kC_SC_NA &&
            f.address == k)
          at.push_back(static_cast<double>(f.steady_ms - before));
      }
      if (at.size() < 2) {
        ++failed;
        continue;
      }
      to_select.push_back(at[0]);
      to_execute.push_back(at[1]);
    }
    state.counters["commands_not_carried_out"] = failed;
    if (!to_execute.empty()) {
      state.counters["select_median_ms"] = percentile(to_select, 0.5);
      state.counters["select_worst_ms"] = *std::max_element(to_select.begin(), to_select.end());
      state.counters["execute_median_ms"] = percentile(to_execute, 0.5);
      state.counters["execute_worst_ms"] = *std::max_element(to_execute.begin(), to_execute.end());
    }
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1) state.counters["load_avg_1min"] = load[0];
    run.kill_all();
  }
  stop.store(true);
  changer.join();
  for (auto& l : lines) l->stop();
}

}  // namespace

BENCHMARK(BM_FullSizeWorker)->Iterations(1)->Unit(benchmark::kSecond);

#endif
