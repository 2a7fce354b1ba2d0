// The answer to an OPC UA write of a command whose station has no link: the built Orvastel
// binary polls one simulated station over TCP; the station falls silent, and a node-opcua
// client writes its switch 500 times. Reports the round trip of each write as the client's
// driver sees it (the node client and its pipe included: an upper bound of the server's time),
// how many writes were answered BadNoCommunication, and the command frames the station got.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_probe.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tests/platform/temp_dir.h"
#include "tests/service/daemon_process.h"
#include "tests/support/command_frames.h"
#include "tests/support/test_ports.h"
#include "tools/sim/line_server.h"
#include "tools/sim/station_model.h"

#if defined(ORVASTEL_BINARY) && defined(FEXLOR4_LIBRARY_PATH) && defined(ORV_UA_CLIENT_DIR)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;
using Clock = std::chrono::steady_clock;
using orv::bench::percentile;
using orv::sim::LineServer;

constexpr int kWrites = 500;
constexpr const char* kWrite =
    R"({"op":"write","node":"ns=1;i=2","dataType":"Boolean","value":true})";

void BM_WriteToAStationWithoutALink(benchmark::State& state) {
  const orv::testing::TempDir folder;
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string& dir = folder.path();
  orv::test::link_opcua_library(FEXLOR4_LIBRARY_PATH, dir);
  orv::sim::LineOptions o;
  o.transport = orv::sim::Transport::kTcp;
  LineServer line(o);
  orv::sim::StationConfig station = orv::sim::demo_station_config(1);
  station.commands.push_back(orv::sim::select_first_command(501, 1));
  line.add_station(station);
  line.start();
  const std::vector<dt::TcpStation> rows = {{"KP1",
                                             "127.0.0.1",
                                             line.tcp_port(),
                                             1,
                                             {"TS,1001,1,,\"TS1\",8272,1,1,1,501,0,0",
                                              "TIT,1001,1,,\"TI1\",8280,1,201,0,0,0,0,0,0,0,0"}}};
  const int ua_port = orv::test::held_port();
  dt::write_all(dir + "/iec101.cfg", dt::iec101_cfg(rows, true, ua_port));
  dt::write_all(dir + "/iec101kp.cfg", dt::iec101kp_cfg(rows));
  dt::write_all(dir + "/cnf.ini", dt::cnf_ini(false, 0, "secret"));

  for (auto _ : state) {
    dt::DaemonRun run(ORVASTEL_BINARY, dir + "/Orvastel");
    if (run.find_worker(30s) <= 0 ||
        !dt::wait_for([&] { return orv::test::port_accepts(ua_port); }, 30s)) {
      state.SkipWithError("no worker");
      break;
    }
    orv::test::UaClient client(ORV_UA_CLIENT_DIR, ua_port);
    const auto connected = [&] {
      return client.call(R"({"op":"read","nodes":["ns=1;i=4"]})")["values"][0]["value"].is_true();
    };
    if (!client.call(R"({"op":"connect","mode":"None"})")["ok"].is_true() ||
        !dt::wait_for(connected, 30s)) {
      state.SkipWithError("no link at the start");
      break;
    }
    line.set_silent(true);
    if (!dt::wait_for([&] { return !connected(); }, 60s)) {
      state.SkipWithError("the link stayed up");
      break;
    }
    line.clear_logs();
    std::vector<double> ms;
    int refused = 0;
    for (int i = 0; i < kWrites; ++i) {
      const auto t0 = Clock::now();
      const orv::test::Json w = client.call(kWrite);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (w["status"].str() == "BadNoCommunication") ++refused;
    }
    line.set_silent(false);
    dt::wait_for(connected, 60s);
    const size_t frames = line.frames().size();
    dt::wait_for([&] { return line.frames().size() > frames + 40; }, 30s);
    state.counters["answer_median_ms"] = percentile(ms, 0.5);
    state.counters["answer_p99_ms"] = percentile(ms, 0.99);
    state.counters["answer_max_ms"] = percentile(ms, 1.0);
    state.counters["bad_no_communication"] = refused;
    state.counters["command_frames_at_station"] =
        static_cast<double>(orv::test::command_frames_seen(line));
    client.call(R"({"op":"disconnect"})");
    run.kill_all();
  }
  line.stop();
}

}  // namespace

BENCHMARK(BM_WriteToAStationWithoutALink)->Iterations(1)->Unit(benchmark::kSecond);

#endif
