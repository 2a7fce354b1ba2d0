// Resident memory of the real worker process under a slow-connection flood on its web port:
// 4160 connections from 260 loopback addresses (16 each), each sending a request head one byte
// every 10 s and reconnecting as soon as it is closed. A normal client fetches the start page
// once a second meanwhile. Reports the worker's VmRSS (MiB) before, its peak during each round
// of the flood, and 60 s after the last round, with the normal client's slowest answer and its
// failures. ORV_FLOOD_ROUNDS (default 3) and ORV_FLOOD_SECONDS (default 40) set the rounds.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_probe.h"
#include "tests/platform/temp_dir.h"
#include "tests/service/daemon_process.h"
#include "tests/support/slow_flood.h"
#include "tests/support/test_ports.h"

#if defined(ORVASTEL_BINARY) && defined(ORV_SOURCE_DIR)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;
using Clock = std::chrono::steady_clock;

constexpr int kAddresses = 260;
constexpr int kPerAddress = 16;

using orv::bench::rss_mib;

// A normal client's GET of the start page: how long until the whole answer; < 0 when none.
double page_seconds(int port) {
  const auto t0 = Clock::now();
  const std::string out = orv::bench::http_get(port, "/", 10);
  if (!out.starts_with("HTTP/1.1 200") && !out.starts_with("HTTP/1.0 200")) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : def;
}

void BM_WorkerRss_SlowConnectionFlood(benchmark::State& state) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = kAddresses * kPerAddress + 256;
  if (files.rlim_cur < wanted && (files.rlim_max == RLIM_INFINITY || files.rlim_max >= wanted)) {
    files.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < wanted) {
    state.SkipWithError("too few descriptors for the flood");
    return;
  }
  const orv::testing::TempDir folder;
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  namespace fs = std::filesystem;
  const std::string& dir = folder.path();
  fs::create_symlink(std::string(ORV_SOURCE_DIR) + "/web", dir + "/web");
  // One TCP station whose line answers nobody, the web server on.
  const std::vector<dt::TcpStation> stations = {
      {"KP1", "127.0.0.1", orv::test::held_port(), 1, {}}};
  const int web_port = orv::test::held_port();
  dt::write_all(dir + "/iec101.cfg", dt::iec101_cfg(stations, false, 4840));
  dt::write_all(dir + "/iec101kp.cfg", dt::iec101kp_cfg(stations));
  dt::write_all(dir + "/cnf.ini", dt::cnf_ini(true, web_port, "secret"));
  const int rounds = env_int("ORV_FLOOD_ROUNDS", 3);
  const auto flood_time = std::chrono::seconds(env_int("ORV_FLOOD_SECONDS", 40));

  double before = 0, peak = 0, after = 0, slowest = 0;
  long failures = 0, pages = 0, reconnects = 0;
  for (auto _ : state) {
    dt::DaemonRun run(ORVASTEL_BINARY, dir + "/Orvastel");
    const pid_t worker = run.find_worker(30s);
    if (worker <= 0 || !dt::wait_for([&] { return page_seconds(web_port) >= 0; }, 60s)) {
      state.SkipWithError("worker not up");
      break;
    }
    std::this_thread::sleep_for(5s);
    before = rss_mib(worker);
    for (int round = 1; round <= rounds; ++round) {
      std::atomic<bool> stop{false};
      orv::test::SlowFlood flood(web_port, kAddresses, kPerAddress);
      std::thread attacker([&] { flood.run(stop); });
      double round_peak = 0;
      const auto end = Clock::now() + flood_time;
      auto next_page = Clock::now() + 1s;
      while (Clock::now() < end) {
        round_peak = std::max(round_peak, rss_mib(worker));
        if (Clock::now() >= next_page) {
          next_page += 1s;
          const double s = page_seconds(web_port);
          ++pages;
          if (s < 0) {
            ++failures;
          } else {
            slowest = std::max(slowest, s);
          }
        }
        std::this_thread::sleep_for(100ms);
      }
      stop = true;
      attacker.join();
      reconnects += flood.opened();
      peak = std::max(peak, round_peak);
      std::fprintf(stderr, "round %d: peak %.1f MiB, %ld connections opened\n", round, round_peak,
                   flood.opened());
      std::this_thread::sleep_for(2s);  // the closed connections reach the worker
    }
    const auto quiet_end = Clock::now() + 60s;
    while (Clock::now() < quiet_end) std::this_thread::sleep_for(500ms);
    after = rss_mib(worker);
    run.kill_all();
  }
  state.counters["rss_before_mib"] = before;
  state.counters["rss_flood_peak_mib"] = peak;
  state.counters["rss_60s_after_mib"] = after;
  state.counters["page_slowest_s"] = slowest;
  state.counters["page_failures"] = static_cast<double>(failures);
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["flood_connections"] = static_cast<double>(reconnects);
}

}  // namespace

BENCHMARK(BM_WorkerRss_SlowConnectionFlood)->Iterations(1)->Unit(benchmark::kSecond);

#endif
