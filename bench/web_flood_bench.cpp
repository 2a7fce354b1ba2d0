// The real worker process under floods on its web port, 4160 connections from 260 loopback
// addresses (16 each) that open again as soon as they are closed. A normal client fetches the
// start page once a second meanwhile.
//
// Slow connections: each sends a request head one byte every 10 s. Reports the worker's VmRSS
// (MiB) before, its peak during each round of the flood, and 60 s after the last round, with
// the normal client's slowest answer and its failures. ORV_FLOOD_ROUNDS (default 3) and
// ORV_FLOOD_SECONDS (default 40) set the rounds.
//
// Password guessing: each kept-alive connection asks for cnf.ini with a wrong password, and
// again after every answer, for ORV_GUESS_SECONDS (default 60). The start page is asked for
// with a 5 s limit, and a right password from a clean address every 5 s. Reports the start
// page's answered share and 99th percentile, the right passwords served, the worker's VmRSS
// peak during and 60 s after the flood, and the seconds until its descriptors are back to
// their number before the flood.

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
#include "tests/support/guess_flood.h"
#include "tests/support/slow_flood.h"
#include "tests/support/test_ports.h"

#if defined(ORVASTEL_BINARY) && defined(ORV_SOURCE_DIR)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;
using Clock = std::chrono::steady_clock;

constexpr int kAddresses = 260;
constexpr int kPerAddress = 16;
const std::string kPassword = "secret";

using orv::bench::rss_mib;

// A normal client's GET of the start page: how long until the whole answer; < 0 when none.
double page_seconds(int port, const std::string& path = "/", int limit_s = 10,
                    const std::string& headers = "", const std::string& from = "") {
  const auto t0 = Clock::now();
  const std::string out = orv::bench::http_get(port, path, limit_s, headers, from);
  if (!out.starts_with("HTTP/1.1 200") && !out.starts_with("HTTP/1.0 200")) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : def;
}

// A program folder (in `folder`) with one TCP station whose line answers nobody, the web server
// on, and the descriptors for the flood's clients; the web port, or 0 with the benchmark
// skipped.
int prepare_flood(benchmark::State& state, const orv::testing::TempDir& folder) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = kAddresses * kPerAddress + 256;
  if (files.rlim_cur < wanted && (files.rlim_max == RLIM_INFINITY || files.rlim_max >= wanted)) {
    files.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < wanted) {
    state.SkipWithError("too few descriptors for the flood");
    return 0;
  }
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder");
    return 0;
  }
  const std::string& dir = folder.path();
  std::filesystem::create_symlink(std::string(ORV_SOURCE_DIR) + "/web", dir + "/web");
  const std::vector<dt::TcpStation> stations = {
      {"KP1", "127.0.0.1", orv::test::held_port(), 1, {}}};
  const int web_port = orv::test::held_port();
  dt::write_all(dir + "/iec101.cfg", dt::iec101_cfg(stations, false, 4840));
  dt::write_all(dir + "/iec101kp.cfg", dt::iec101kp_cfg(stations));
  dt::write_all(dir + "/cnf.ini", dt::cnf_ini(true, web_port, kPassword));
  return web_port;
}

// The worker, once it serves pages and has settled; 0 (the benchmark skipped) when it does not.
pid_t serving_worker(benchmark::State& state, dt::DaemonRun& run, int web_port) {
  const pid_t worker = run.find_worker(30s);
  if (worker <= 0 || !dt::wait_for([&] { return page_seconds(web_port) >= 0; }, 60s)) {
    state.SkipWithError("worker not up");
    return 0;
  }
  std::this_thread::sleep_for(5s);
  return worker;
}

void BM_WorkerRss_SlowConnectionFlood(benchmark::State& state) {
  const orv::testing::TempDir folder;
  const int web_port = prepare_flood(state, folder);
  if (web_port == 0) return;
  const std::string& dir = folder.path();
  const int rounds = env_int("ORV_FLOOD_ROUNDS", 3);
  const auto flood_time = std::chrono::seconds(env_int("ORV_FLOOD_SECONDS", 40));

  double before = 0, peak = 0, after = 0, slowest = 0;
  long failures = 0, pages = 0, reconnects = 0;
  for (auto _ : state) {
    dt::DaemonRun run(ORVASTEL_BINARY, dir + "/Orvastel");
    const pid_t worker = serving_worker(state, run, web_port);
    if (worker <= 0) break;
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

void BM_Worker_PasswordGuessingFlood(benchmark::State& state) {
  const orv::testing::TempDir folder;
  const int web_port = prepare_flood(state, folder);
  if (web_port == 0) return;
  const std::string& dir = folder.path();
  const auto flood_time = std::chrono::seconds(env_int("ORV_GUESS_SECONDS", 60));
  // "x:secret"
  const std::string right = "Authorization: Basic eDpzZWNyZXQ=\r\n";

  std::vector<double> took;
  long pages = 0, logins = 0, logins_served = 0, guesses = 0, fds_before = 0, fds_peak = 0;
  double rss_before = 0, rss_peak = 0, rss_after = 0, fds_back_s = -1;
  for (auto _ : state) {
    dt::DaemonRun run(ORVASTEL_BINARY, dir + "/Orvastel");
    const pid_t worker = serving_worker(state, run, web_port);
    if (worker <= 0) break;
    rss_before = rss_mib(worker);
    fds_before = dt::open_descriptors(worker);
    std::atomic<bool> stop{false};
    orv::test::GuessFlood flood(web_port, kAddresses, kPerAddress);
    std::thread attacker([&] { flood.run(stop); });
    std::atomic<bool> probing{true};
    std::thread watcher([&] {
      while (probing) {
        rss_peak = std::max(rss_peak, rss_mib(worker));
        fds_peak = std::max<long>(fds_peak, dt::open_descriptors(worker));
        std::this_thread::sleep_for(100ms);
      }
    });
    const auto end = Clock::now() + flood_time;
    for (auto next = Clock::now() + 1s; Clock::now() < end; next += 1s) {
      std::this_thread::sleep_until(next);
      ++pages;
      const double s = page_seconds(web_port, "/", 5);
      if (s >= 0) took.push_back(s);
      if (pages % 5 == 0) {
        ++logins;
        // Each from an address of its own, none of the flood's.
        const std::string from = "127.0.9." + std::to_string(1 + logins % 200);
        if (page_seconds(web_port, "/cnf.ini", 5, right, from) >= 0) ++logins_served;
      }
    }
    stop = true;
    attacker.join();
    const auto left = Clock::now();
    guesses = flood.refusals();
    while (Clock::now() - left < 60s) {
      if (fds_back_s < 0 && dt::open_descriptors(worker) <= fds_before) {
        fds_back_s = std::chrono::duration<double>(Clock::now() - left).count();
      }
      std::this_thread::sleep_for(100ms);
    }
    probing = false;
    watcher.join();
    rss_after = rss_mib(worker);
    run.kill_all();
  }
  std::sort(took.begin(), took.end());
  // Unanswered pages count as slower than any answer.
  const size_t at99 = static_cast<size_t>(0.99 * static_cast<double>(pages));
  state.counters["page_answered_pct"] =
      pages > 0 ? 100.0 * static_cast<double>(took.size()) / static_cast<double>(pages) : 0;
  state.counters["page_p99_s"] = at99 < took.size() ? took[at99] : -1;
  state.counters["page_slowest_s"] = took.empty() ? -1 : took.back();
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["right_logins_served"] = static_cast<double>(logins_served);
  state.counters["right_logins"] = static_cast<double>(logins);
  state.counters["guesses_refused"] = static_cast<double>(guesses);
  state.counters["rss_before_mib"] = rss_before;
  state.counters["rss_flood_peak_mib"] = rss_peak;
  state.counters["rss_60s_after_mib"] = rss_after;
  state.counters["fds_before"] = static_cast<double>(fds_before);
  state.counters["fds_peak"] = static_cast<double>(fds_peak);
  state.counters["fds_back_after_s"] = fds_back_s;
}

}  // namespace

BENCHMARK(BM_WorkerRss_SlowConnectionFlood)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Worker_PasswordGuessingFlood)->Iterations(1)->Unit(benchmark::kSecond);

#endif
