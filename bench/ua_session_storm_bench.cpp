// Clients reconnecting at once after an outage: the OPC UA server process's session table is
// full of the activated sessions of 32 clients whose channels are gone, then clients open
// sessions all at the same moment, each from a loopback address of its own. Raw: 16 clients
// on plain sockets (channel, CreateSession, ActivateSession). Library: 8 of the tests'
// node-opcua clients (connect, session, one read). Counters: given (clients that got an
// activated session), slowest_ms and mean_ms (from the common start to the session, for the
// library clients to the read).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "opcua/ua/server/process.h"
#include "opcua/ua/server/sessions.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tests/support/test_ports.h"
#include "tests/ua_server/fake_library.h"
#include "tests/ua_server/raw_client.h"

#if defined(FEXLOR4_SERVER_PATH) && defined(ORV_UA_CLIENT_DIR)

namespace {

using namespace std::chrono_literals;
using orv::ua::test::RawClient;
using Clock = std::chrono::steady_clock;

std::string loopback(int n) {
  return "127.0.0." + std::to_string(n);
}

// A server whose session table is full of sessions of vanished clients; nullptr when it did
// not get there.
struct Server {
  orv::test::TempDir dir;
  int port = orv::test::held_port();
  orv::test::FakeLibrary lib{FEXLOR4_SERVER_PATH};
};

std::unique_ptr<Server> server_after_outage() {
  auto s = std::make_unique<Server>();
  orv::test::InitData init;
  init.port = static_cast<uint16_t>(s->port);
  init.pki = s->dir.path() + "/pki";
  init.groups = {orv::ua::server::LinkGroup{80001, "station"}};
  init.variables = {orv::ua::server::LinkVariable{
      2, 80001, orv::ua::server::kTypeInt32, 1, "value", {42, 0, 0, 0}}};
  s->lib.send(orv::test::init_frame(init));
  if (!s->lib.next_of(orv::fexlor4::kMsgReady, 60s)) return nullptr;
  std::vector<std::unique_ptr<RawClient>> vanished;
  for (size_t k = 0; k < orv::ua::server::kMaxSessions; ++k) {
    vanished.push_back(std::make_unique<RawClient>(
        loopback(2 + static_cast<int>(k / orv::ua::server::kMaxConnectionsPerAddress)), s->port));
    if (!vanished.back()->open_channel() ||
        vanished.back()->session().result != orv::ua::status::Good) {
      return nullptr;
    }
  }
  // The clients come back a moment after the outage, once the server saw the channels close.
  vanished.clear();
  std::this_thread::sleep_for(100ms);
  return s;
}

// Runs `client(k)` for k < n on threads let go together; each returns whether it got its
// session. Sets the counters.
template <typename Client>
void storm(benchmark::State& state, int n, Client client) {
  std::vector<double> ms(static_cast<size_t>(n), 0);
  std::vector<char> ok(static_cast<size_t>(n), 0);
  std::atomic<bool> go{false};
  Clock::time_point start;
  std::vector<std::thread> threads;
  for (int k = 0; k < n; ++k) {
    threads.emplace_back([&, k] {
      while (!go) std::this_thread::yield();
      ok[k] = client(k);
      ms[k] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    });
  }
  start = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  state.counters["given"] = static_cast<double>(std::count(ok.begin(), ok.end(), 1));
  state.counters["slowest_ms"] = *std::max_element(ms.begin(), ms.end());
  state.counters["mean_ms"] = std::accumulate(ms.begin(), ms.end(), 0.0) / n;
}

void BM_RawClientsAtOnce(benchmark::State& state) {
  constexpr int kClients = 16;
  for (auto _ : state) {
    const auto s = server_after_outage();
    if (!s) {
      state.SkipWithError("the table was not filled");
      return;
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int k = 0; k < kClients; ++k) {
      clients.push_back(std::make_unique<RawClient>(loopback(60 + k), s->port));
    }
    storm(state, kClients, [&](int k) {
      return clients[k]->open_channel() && clients[k]->session().result == orv::ua::status::Good;
    });
  }
}

void BM_LibraryClientsAtOnce(benchmark::State& state) {
  constexpr int kClients = 8;
  for (auto _ : state) {
    const auto s = server_after_outage();
    if (!s) {
      state.SkipWithError("the table was not filled");
      return;
    }
    std::vector<std::unique_ptr<orv::test::UaClient>> clients;
    const auto host = [](int k) { return std::string(R"(,"host":")") + loopback(40 + k) + "\""; };
    for (int k = 0; k < kClients; ++k) {
      clients.push_back(std::make_unique<orv::test::UaClient>(ORV_UA_CLIENT_DIR, s->port));
      // The script is up before the storm.
      clients.back()->call(R"({"op":"endpoints")" + host(k) + "}");
    }
    storm(state, kClients, [&](int k) {
      if (!clients[k]->call(R"({"op":"connect","mode":"None")" + host(k) + "}")["ok"].is_true()) {
        return false;
      }
      const orv::test::Json v = clients[k]->call(R"({"op":"read","nodes":["ns=1;i=2"]})");
      return v["values"][0]["value"].number == 42;
    });
    for (auto& c : clients) c->call(R"({"op":"disconnect"})");
  }
}

BENCHMARK(BM_RawClientsAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryClientsAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#endif
