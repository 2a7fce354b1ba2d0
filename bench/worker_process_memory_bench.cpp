// Resident memory of the real worker process at full size: the built Orvastel binary in a
// program folder of its own with 980 stations on 40 TCP lines (loopback ports where nothing
// listens, so every line keeps connecting) and 10000 signal records, OPC UA on (the built
// library and its server process) and the web server on. Reports the worker's VmRSS (MiB) once
// it is up and has settled, and again after the signal pages have been served; the OPC UA server's
// RSS for information. Every process started is ended.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_probe.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tests/platform/temp_dir.h"
#include "tests/service/daemon_process.h"
#include "tests/support/test_ports.h"

#if defined(ORVASTEL_BINARY) && defined(FEXLOR4_LIBRARY_PATH) && defined(ORV_SOURCE_DIR)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;

constexpr int kLines = 40;
constexpr int kStations = 980;

using orv::test::held_port;
using orv::test::port_accepts;

using orv::bench::http_get;
using orv::bench::rss_mib;
using orv::bench::ua_server_of;

// Station k on line (k - 1) % 40: 7 indications at the first 200 stations and 6 at the
// others, 4 measured values each: 10000 signal records.
std::vector<dt::TcpStation> full_size(const std::vector<int>& ports) {
  std::vector<dt::TcpStation> out;
  int tag = 0;
  for (int k = 1; k <= kStations; ++k) {
    dt::TcpStation st;
    st.name = "KP" + std::to_string(k);
    st.port = ports[static_cast<size_t>((k - 1) % kLines)];
    st.link = k % 250 + 1;
    const std::string ca = std::to_string(st.link);
    const int ts = k <= 200 ? 7 : 6;
    for (int n = 1; n <= ts; ++n) {
      st.signal_lines.push_back("TS," + std::to_string(++tag) + "," + ca + ",,\"Breaker position " +
                                std::to_string(n) + "\",8272," + ca + "," + std::to_string(n) +
                                "," + ca + "," + std::to_string(1000 + n) + ",0");
    }
    for (int n = 1; n <= 4; ++n) {
      st.signal_lines.push_back("TIT," + std::to_string(++tag) + "," + ca + ",,\"Feeder current " +
                                std::to_string(n) + "\",8280," + ca + "," +
                                std::to_string(500 + n) + ",0,600,0,0,0,0,0,32767");
    }
    out.push_back(std::move(st));
  }
  return out;
}

// Samples the RSS every 250 ms until five seconds in a row it moved by less than 64 KiB, or the
// limit; the last sample.
double settled_rss(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  double last = rss_mib(pid);
  int quiet = 0;
  while (quiet < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    const double now = rss_mib(pid);
    quiet = now - last < 1.0 / 16 && last - now < 1.0 / 16 ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

void BM_WorkerProcessRss_FullSize(benchmark::State& state) {
  const orv::testing::TempDir folder;
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  namespace fs = std::filesystem;
  const std::string& dir = folder.path();
  const std::string lib = FEXLOR4_LIBRARY_PATH;
  orv::test::link_opcua_library(lib, dir);
  fs::create_symlink(std::string(ORV_SOURCE_DIR) + "/web", dir + "/web");

  std::vector<int> ports;
  for (int i = 0; i < kLines; ++i) ports.push_back(held_port());
  const int web_port = held_port();
  const int ua_port = held_port();
  const std::vector<dt::TcpStation> stations = full_size(ports);
  dt::write_all(dir + "/iec101.cfg", dt::iec101_cfg(stations, true, ua_port));
  dt::write_all(dir + "/iec101kp.cfg", dt::iec101kp_cfg(stations));
  dt::write_all(dir + "/cnf.ini", dt::cnf_ini(true, web_port, "secret"));

  double up = 0, paged = 0, ua_server = 0;
  for (auto _ : state) {
    dt::DaemonRun run(ORVASTEL_BINARY, dir + "/Orvastel");
    const pid_t worker = run.find_worker(30s);
    if (worker <= 0) {
      state.SkipWithError("no worker");
      break;
    }
    if (!dt::wait_for([&] { return port_accepts(web_port) && port_accepts(ua_port); }, 120s)) {
      state.SkipWithError("worker not up: web or OPC UA port closed");
      break;
    }
    up = settled_rss(worker, 60s);
    for (const char* page : {"/tstek.php", "/titek.php"})
      benchmark::DoNotOptimize(http_get(web_port, page));
    paged = settled_rss(worker, 60s);
    const pid_t side = ua_server_of(worker);
    ua_server = side > 0 ? rss_mib(side) : 0;
    // ORV_RSS_HOLD=<seconds> keeps the worker that long for a look at its /proc/<pid>/smaps.
    if (const char* hold = std::getenv("ORV_RSS_HOLD")) {
      std::fprintf(stderr, "worker %d\n", static_cast<int>(worker));
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
    }
    run.kill_all();
  }
  state.counters["worker_rss_mib"] = up;
  state.counters["worker_rss_after_pages_mib"] = paged;
  state.counters["ua_server_rss_mib"] = ua_server;
}

}  // namespace

BENCHMARK(BM_WorkerProcessRss_FullSize)->Iterations(1)->Unit(benchmark::kMillisecond);

#endif
