// Clients that subscribe every variable and vanish without closing their sessions, one after
// another, as a SCADA client does that crashes and restarts: the OPC UA server process with a
// space of 10 021 variables (10 000 signals, 20 stations' "Connected", the lifebit) and its
// budget of 200 000 monitored items. Each of 22 raw clients subscribes all 10 021 and its
// socket is closed; then a fresh client subscribes them all.
// Counters: fewest_good (the fewest items Good any of the 22 got), fresh_good, plain_ms (a
// subscription of 10 021 items while they fit, mean), freeing_ms (one that first frees a
// vanished session's items, mean), rss_full_mib / rss_end_mib (the server process with the
// budget full, and at the end).
// BM_GatewayVanishingClients: the same against the built Orvastel binary (worker, library and
// server process) with 20 stations of 500 signals each on TCP lines where nothing answers;
// counters as above, and freed_lines (lines of log_opcua.txt about sessions closed to free
// their subscriptions).
// BM_FreeSessionItems: the subscriptions layer alone, closing a session that holds 10 021
// items (time per close).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_probe.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/space/address_space.h"
#include "opcua/ua/subs/subscriptions.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tests/platform/temp_dir.h"
#include "tests/service/daemon_process.h"
#include "tests/support/test_ports.h"
#include "tests/ua_server/fake_library.h"
#include "tests/ua_server/raw_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSignals = 10000;
constexpr int32_t kStations = 20;
constexpr int32_t kVariables = kSignals + kStations + 1;  // and the lifebit
constexpr int32_t kGroupBase = 80001;

std::vector<orv::ua::NodeId> all_variables() {
  std::vector<orv::ua::NodeId> nodes;
  for (int32_t i = 1; i <= kVariables; ++i) nodes.emplace_back(1, static_cast<uint32_t>(i));
  return nodes;
}

#if defined(FEXLOR4_SERVER_PATH)

using orv::ua::test::RawClient;

std::string loopback(int n) {
  return "127.0.0." + std::to_string(n);
}

orv::test::InitData gateway_space(int port, const std::string& pki) {
  orv::test::InitData init;
  init.port = static_cast<uint16_t>(port);
  init.pki = pki;
  for (int32_t g = 0; g <= kStations; ++g) {
    init.groups.push_back({kGroupBase + g, g < kStations ? "KP-" + std::to_string(g) : "lifebit"});
  }
  for (int32_t i = 1; i <= kVariables; ++i) {
    const int32_t group = i > kSignals + kStations ? kGroupBase + kStations
                          : i > kSignals           ? kGroupBase + (i - kSignals - 1)
                                                   : kGroupBase + (i - 1) % kStations;
    init.variables.push_back({i,
                              group,
                              orv::ua::server::kTypeDouble,
                              1,
                              "v" + std::to_string(i),
                              {static_cast<double>(i), 0, 0, 0}});
  }
  return init;
}

// A client from `address` with an activated session that subscribes every variable: the items
// Good and the time of the CreateMonitoredItems call (nullopt when it got no session).
struct Subscribed {
  size_t good = 0;
  double ms = 0;
};
std::optional<Subscribed> subscribe_all(RawClient& c, const std::vector<orv::ua::NodeId>& nodes) {
  if (!c.open_channel()) return std::nullopt;
  const RawClient::Opened o = c.session();
  if (o.result != orv::ua::status::Good) return std::nullopt;
  const Clock::time_point start = Clock::now();
  const std::vector<uint32_t> statuses = c.subscribe(o.token, nodes);
  Subscribed s;
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.good = static_cast<size_t>(std::count(statuses.begin(), statuses.end(), 0u));
  return s;
}

// 22 clients in a row subscribe `nodes` and vanish, then a fresh one: the counters. False
// when a client got no session.
bool clients_in_a_row(benchmark::State& state, int port, pid_t server,
                      const std::vector<orv::ua::NodeId>& nodes) {
  constexpr int kVanishing = 22;
  size_t fewest = nodes.size();
  std::vector<double> plain, freeing;
  double rss_full = 0;
  size_t fit = 0;  // clients whose items fit beside the others
  for (int k = 0; k < kVanishing; ++k) {
    RawClient c(loopback(10 + k), port);
    const std::optional<Subscribed> s = subscribe_all(c, nodes);
    if (!s) return false;
    if (k == 0) fit = 200000 / std::max<size_t>(s->good, 1);
    fewest = std::min(fewest, s->good);
    (static_cast<size_t>(k) < fit ? plain : freeing).push_back(s->ms);
    if (static_cast<size_t>(k) + 1 == fit) rss_full = orv::bench::rss_mib(server);
  }
  // The last one's channel is seen closed before the fresh client asks.
  std::this_thread::sleep_for(100ms);
  RawClient fresh(loopback(60), port);
  const std::optional<Subscribed> f = subscribe_all(fresh, nodes);
  if (!f) return false;
  freeing.push_back(f->ms);
  const auto mean = [](const std::vector<double>& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  };
  state.counters["fewest_good"] = static_cast<double>(fewest);
  state.counters["fresh_good"] = static_cast<double>(f->good);
  state.counters["plain_ms"] = mean(plain);
  state.counters["freeing_ms"] = mean(freeing);
  state.counters["rss_full_mib"] = rss_full;
  state.counters["rss_end_mib"] = orv::bench::rss_mib(server);
  return true;
}

void BM_VanishingClientsInARow(benchmark::State& state) {
  for (auto _ : state) {
    orv::test::TempDir dir;
    const int port = orv::test::held_port();
    orv::test::FakeLibrary lib(FEXLOR4_SERVER_PATH);
    lib.send(orv::test::init_frame(gateway_space(port, dir.path() + "/pki")));
    if (!lib.next_of(orv::fexlor4::kMsgReady, 60s)) {
      state.SkipWithError("the server did not start");
      return;
    }
    if (!clients_in_a_row(state, port, lib.pid(), all_variables())) {
      state.SkipWithError("a client got no session");
      return;
    }
  }
}

BENCHMARK(BM_VanishingClientsInARow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(ORVASTEL_BINARY) && defined(FEXLOR4_LIBRARY_PATH)

namespace dt = orv::daemon_test;

void BM_GatewayVanishingClients(benchmark::State& state) {
  constexpr int kLines = 4;
  const orv::testing::TempDir folder;
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string& dir = folder.path();
  orv::test::link_opcua_library(FEXLOR4_LIBRARY_PATH, dir);
  std::vector<int> ports;
  for (int i = 0; i < kLines; ++i) ports.push_back(orv::test::held_port());
  const int web_port = orv::test::held_port();
  const int ua_port = orv::test::held_port();
  std::vector<dt::TcpStation> stations;
  int tag = 0;
  for (int k = 1; k <= kStations; ++k) {
    dt::TcpStation st;
    st.name = "KP" + std::to_string(k);
    st.port = ports[static_cast<size_t>((k - 1) % kLines)];
    st.link = k;
    const std::string ca = std::to_string(k);
    for (int n = 1; n <= kSignals / kStations / 2; ++n) {
      st.signal_lines.push_back("TS," + std::to_string(++tag) + "," + ca + ",,\"TS " +
                                std::to_string(n) + "\",8272," + ca + "," + std::to_string(n) +
                                ",0,0,0");
      st.signal_lines.push_back("TIT," + std::to_string(++tag) + "," + ca + ",,\"TI " +
                                std::to_string(n) + "\",8280," + ca + "," +
                                std::to_string(1000 + n) + ",0,600,0,0,0,0,0,32767");
    }
    stations.push_back(std::move(st));
  }
  dt::write_all(dir + "/iec101.cfg", dt::iec101_cfg(stations, true, ua_port));
  dt::write_all(dir + "/iec101kp.cfg", dt::iec101kp_cfg(stations));
  dt::write_all(dir + "/cnf.ini", dt::cnf_ini(false, web_port, "secret"));
  // Node ids are the table's rows: every id up to a little past the last row is asked for,
  // those that name no variable are refused without counting.
  std::vector<orv::ua::NodeId> nodes;
  for (uint32_t i = 1; i <= static_cast<uint32_t>(kVariables + 2 * kStations + 10); ++i) {
    nodes.emplace_back(1, i);
  }
  for (auto _ : state) {
    dt::DaemonRun run(ORVASTEL_BINARY, dir + "/Orvastel");
    const pid_t worker = run.find_worker(30s);
    if (worker <= 0 || !dt::wait_for([&] { return orv::test::port_accepts(ua_port); }, 120s)) {
      state.SkipWithError("the gateway did not come up");
      break;
    }
    if (!clients_in_a_row(state, ua_port, orv::bench::ua_server_of(worker), nodes)) {
      state.SkipWithError("a client got no session");
    }
    const std::string log = dt::read_all(dir + "/log_opcua.txt");
    size_t freed = 0;
    for (const std::string& l : dt::text_lines(log)) {
      if (l.find("vanished client's session closed") != std::string::npos) ++freed;
    }
    state.counters["freed_lines"] = static_cast<double>(freed);
    run.kill_all();
  }
}

BENCHMARK(BM_GatewayVanishingClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif
#endif

// The subscriptions layer: one session's subscription with an item per variable is made, then
// its session closes (timed).
void BM_FreeSessionItems(benchmark::State& state) {
  orv::ua::ServerDescription d;
  d.application_uri = "urn:bench";
  orv::ua::AddressSpace space(d);
  space.add_folder(kGroupBase, "G");
  for (int32_t i = 1; i <= kVariables; ++i) {
    space.add_variable(i, kGroupBase, orv::ua::VarType::Double, orv::ua::kAccessRead,
                       "v" + std::to_string(i));
  }
  orv::ua::Subscriptions subs(space,
                              [](const orv::ua::PublishSlot&, uint32_t, std::string_view) {});
  const std::vector<orv::ua::NodeId> nodes = all_variables();
  const std::string create_sub = orv::ua::test::create_subscription_fields();
  uint64_t session = 1;
  for (auto _ : state) {
    state.PauseTiming();
    ++session;
    std::string out;
    orv::ua::Encoder e(out);
    orv::ua::Decoder in(create_sub);
    subs.create_subscription(session, in, e);
    orv::ua::Decoder r(out);
    const uint32_t sub = r.u32();
    const std::string items = orv::ua::test::create_items_fields(sub, nodes);
    orv::ua::Decoder item_in(items);
    out.clear();
    subs.create_monitored_items(session, item_in, e);
    if (subs.item_count() != static_cast<size_t>(kVariables)) {
      state.SkipWithError("items not made");
      return;
    }
    state.ResumeTiming();
    subs.close_session(session, true);
  }
  state.counters["items"] = kVariables;
}

BENCHMARK(BM_FreeSessionItems)->Unit(benchmark::kMicrosecond);

}  // namespace
