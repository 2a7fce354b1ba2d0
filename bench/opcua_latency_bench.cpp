// OPC UA server library: the time from Set_new_val_to_perem to a subscribed client's
// notification, and the server process's CPU and memory, with 20000 variables of which 2000
// change every 100 ms push step. The library is loaded with dlopen from the build tree, as the
// gateway loads it; the client is the tests' node-opcua client.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_probe.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/test_ports.h"

namespace {

using orv::bench::cpu_seconds;
using orv::test::Fexlor4;
using orv::test::Json;
using orv::test::NodeScript;
using orv::test::ServerRun;
using orv::testing::TempDir;

constexpr int kVariables = 20000;
constexpr int kGroups = 100;
constexpr int kChangesPerStep = 2000;
constexpr auto kStep = std::chrono::milliseconds(100);

std::string build_dir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe(buf, n > 0 ? static_cast<size_t>(n) : 0);
  exe = exe.substr(0, exe.rfind('/'));   // .../bench
  return exe.substr(0, exe.rfind('/'));  // the build folder
}

const Fexlor4& lib() {
  static const Fexlor4 f = Fexlor4::open(build_dir() + "/opcua/libfexlor4.so");
  return f;
}

int64_t ua_now() {
  return static_cast<int64_t>(orv::test::now_unix_ms() * 10000.0) + 116444736000000000;
}

// A "VmRSS"-style line of /proc/<pid>/status, in MiB.
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

void build_space() {
  const Fexlor4& f = lib();
  f.create_din_arrays(kVariables, kGroups);
  for (int g = 0; g < kGroups; ++g) f.group(80001 + g, "KP_" + std::to_string(g + 1));
  for (int i = 1; i <= kVariables; ++i) {
    f.variable(i, FEXLOR4_TYPE_DOUBLE, 80001 + (i - 1) % kGroups, false, "TI_" + std::to_string(i));
  }
}

// One push step: every variable is set, as the gateway does; `changed` of them get a new
// value (the current time, which the client turns into a latency) and a new source time.
struct PushState {
  std::vector<double> value = std::vector<double>(kVariables + 1, 0.0);
  std::vector<int64_t> source = std::vector<int64_t>(kVariables + 1, 0);
  int next = 0;

  // With `all_times_fresh`, every row gets the current time as its source time, as the
  // gateway does for stations whose own time tags are not used.
  void step(int changed, bool all_times_fresh) {
    const Fexlor4& f = lib();
    const double now = orv::test::now_unix_ms();
    const int64_t now_ua = ua_now();
    for (int k = 0; k < changed; ++k) {
      const int i = next % kVariables + 1;
      ++next;
      value[i] = now;
      source[i] = now_ua;
    }
    for (int i = 1; i <= kVariables; ++i) {
      f.Set_new_val_to_perem(10, i, 0, value[i], 0, all_times_fresh ? now_ua : source[i], now_ua);
    }
  }
};

void BM_SetToNotification(benchmark::State& state) {
  const int publishing_ms = static_cast<int>(state.range(0));
  const bool all_times_fresh = state.range(1) != 0;
  const Fexlor4& f = lib();
  build_space();
  const int port = orv::test::held_port();
  ServerRun server(f, port, false, "", "", nullptr);
  if (!server.wait_listening(port, std::chrono::seconds(60))) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::vector<pid_t> servers = orv::test::child_processes("fexlor4-server");
  if (servers.size() != 1) {
    state.SkipWithError("server process not found");
    return;
  }
  const pid_t ua_pid = servers[0];
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle_rss = status_mib(ua_pid, "VmRSS");
  TempDir pki;
  auto client = std::make_unique<NodeScript>(
      std::string(ORV_UA_CLIENT_DIR) + "/latency_client.js",
      std::vector<std::string>{std::to_string(port), pki.path(), std::to_string(kVariables),
                               std::to_string(publishing_ms)});
  const auto ready = client->read_line(std::chrono::seconds(120));
  if (!ready || *ready != "READY") {
    state.SkipWithError(("client not ready: " + ready.value_or("(nothing)")).c_str());
    return;
  }

  PushState push;
  push.step(0, false);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = cpu_seconds(ua_pid);
  const auto t0 = std::chrono::steady_clock::now();
  double setter_seconds = 0;
  // RSS rises and falls with the collector's cycles: one reading every second, averaged.
  double rss_sum = 0;
  int rss_readings = 0;
  int64_t steps = 0;
  auto next_step = t0;
  for (auto _ : state) {
    const auto s0 = std::chrono::steady_clock::now();
    push.step(kChangesPerStep, all_times_fresh);
    setter_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    if (++steps % 10 == 0) {
      rss_sum += status_mib(ua_pid, "VmRSS");
      ++rss_readings;
    }
    next_step += kStep;
    std::this_thread::sleep_until(next_step);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds(ua_pid) - cpu0;
  const double rss = status_mib(ua_pid, "VmRSS");
  const double hwm = status_mib(ua_pid, "VmHWM");

  client->close_input();
  const auto line = client->read_line(std::chrono::seconds(30));
  client.reset();
  f.setrunning_bool(false);
  server.wait_done(std::chrono::seconds(10));

  const auto figures = line ? Json::parse(*line) : std::nullopt;
  if (!figures || (*figures)["count"].number <= 0) {
    state.SkipWithError(("no latency figures: " + line.value_or("(nothing)")).c_str());
    return;
  }
  const Json& j = *figures;
  state.counters["notifications"] = j["count"].number;
  state.counters["latency_mean_ms"] = j["mean"].number;
  state.counters["latency_p50_ms"] = j["p50"].number;
  state.counters["latency_p90_ms"] = j["p90"].number;
  state.counters["latency_p99_ms"] = j["p99"].number;
  state.counters["latency_max_ms"] = j["max"].number;
  state.counters["server_cpu_pct"] = 100.0 * cpu / wall;
  state.counters["server_rss_mib"] = rss;
  state.counters["server_mean_rss_mib"] = rss_readings > 0 ? rss_sum / rss_readings : rss;
  state.counters["server_idle_rss_mib"] = idle_rss;
  state.counters["server_peak_rss_mib"] = hwm;
  state.counters["push_step_ms"] =
      1000.0 * setter_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SetToNotification)
    ->Args({50, 0})
    ->Args({100, 0})
    ->Args({50, 1})
    ->ArgNames({"publishing_ms", "all_times_fresh"})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The price of one setter call on the gateway's main thread (no server running): half the
// calls change the value.
void BM_SetterCall(benchmark::State& state) {
  const Fexlor4& f = lib();
  build_space();
  int i = 0;
  double v = 0;
  for (auto _ : state) {
    i = i % kVariables + 1;
    if ((i & 1) != 0) v += 1;
    benchmark::DoNotOptimize(f.Set_new_val_to_perem(10, i, 0, v, 0, 0, 0));
  }
}
BENCHMARK(BM_SetterCall);

}  // namespace
