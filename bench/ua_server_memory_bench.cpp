// Resident memory of the OPC UA server process under floods from 32 channels (four source
// addresses, eight each), while a logged-in client reads a value every 50 ms on a channel of
// its own. Each flood runs 5 s against a fresh fexlor4-server fed by the tests' fake library;
// the server's VmRSS is sampled from /proc every 20 ms. Counters: rss_start_MiB, rss_peak_MiB
// (the highest sample), hwm_MiB (the kernel's VmHWM at the end), read_max_ms (the slowest read of
// the client served beside the flood; -1 when a read failed).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_ports.h"
#include "tests/ua_server/fake_library.h"
#include "tests/ua_server/raw_client.h"

#if defined(FEXLOR4_SERVER_PATH)

namespace {

using namespace std::chrono_literals;
using orv::ua::test::RawClient;

constexpr int kChannels = 32;
constexpr auto kFlood = 5s;

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"); -1 when unreadable.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

std::string source(int k) {
  return "127.0.0." + std::to_string(2 + k / 8);
}

// One flooding channel's work until `stop`; it reconnects whenever the server closes it.
using Flood = void (*)(int k, int port, const std::atomic<bool>& stop);

// Intermediate chunks without a session, up to 16 MiB a request.
void sessionless_partials(int k, int port, const std::atomic<bool>& stop) {
  while (!stop) {
    RawClient c(source(k), port);
    if (!c.open_channel()) continue;
    c.send_partial(7, 16u << 20);
  }
}

// Logged-in (anonymous) channels holding unfinished requests as large as they may be.
void logged_in_partials(int k, int port, const std::atomic<bool>& stop) {
  while (!stop) {
    RawClient c(source(k), port);
    if (!c.open_channel() || c.session().result != orv::ua::status::Good) continue;
    if (c.send_partial(7, 4u << 20)) {
      while (!stop) std::this_thread::sleep_for(50ms);
    }
  }
}

// Requests sent without ever reading an answer.
void unread_answers(int k, int port, const std::atomic<bool>& stop) {
  std::string get_endpoints;
  orv::ua::Encoder e(get_endpoints);
  orv::ua::encode_message_type(e, orv::ua::id::GetEndpointsRequest);
  orv::ua::encode_request_header(e, orv::ua::RequestHeader{});
  e.string(std::string_view("opc.tcp://localhost:4840"));
  e.length(0);
  e.length(0);
  while (!stop) {
    RawClient c(source(k), port);
    if (!c.open_channel()) continue;
    while (!stop && c.send_request(get_endpoints)) {
    }
  }
}

// Logged-in channels asking for the largest reads without ever reading an answer.
void unread_large_reads(int k, int port, const std::atomic<bool>& stop) {
  while (!stop) {
    RawClient c(source(k), port);
    if (!c.open_channel()) continue;
    const RawClient::Opened o = c.session();
    if (o.result != orv::ua::status::Good) continue;
    const std::string read =
        orv::ua::test::read_value_request(o.token, orv::ua::NodeId(1, 2), 50000);
    while (!stop && c.send_request(read)) {
    }
  }
}

void run_flood(benchmark::State& state, Flood flood) {
  for (auto _ : state) {
    orv::test::TempDir dir;
    const int port = orv::test::held_port();
    orv::test::FakeLibrary lib(FEXLOR4_SERVER_PATH);
    orv::test::InitData init;
    init.port = static_cast<uint16_t>(port);
    init.pki = dir.path() + "/pki";
    init.groups = {orv::ua::server::LinkGroup{80001, "station"}};
    init.variables = {orv::ua::server::LinkVariable{
        2, 80001, orv::ua::server::kTypeInt32, 1, "value", {42, 0, 0, 0}}};
    lib.send(orv::test::init_frame(init));
    if (!lib.next_of(orv::fexlor4::kMsgReady, 60s)) {
      state.SkipWithError("the server did not start");
      return;
    }
    RawClient user("127.0.0.100", port);
    const RawClient::Opened session = user.open_channel() ? user.session() : RawClient::Opened{};
    if (session.result != orv::ua::status::Good) {
      state.SkipWithError("no session for the client");
      return;
    }
    const double start = status_mib(lib.pid(), "VmRSS");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < kChannels; ++k) threads.emplace_back(flood, k, port, std::cref(stop));
    double peak = start;
    double read_max = 0;
    std::thread sampler([&] {
      while (!stop) {
        peak = std::max(peak, status_mib(lib.pid(), "VmRSS"));
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto end = std::chrono::steady_clock::now() + kFlood;
    while (std::chrono::steady_clock::now() < end) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = user.read(session.token, orv::ua::NodeId(1, 2)) == orv::ua::status::Good;
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      read_max = ok && read_max >= 0 ? std::max(read_max, ms) : -1;
      std::this_thread::sleep_for(50ms);
    }
    const double hwm = status_mib(lib.pid(), "VmHWM");
    stop = true;
    sampler.join();
    // Threads blocked in a send are let go by ending the server.
    lib.close_link();
    lib.wait_exit(10s);
    for (std::thread& t : threads) t.join();
    state.counters["rss_start_MiB"] = start;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["hwm_MiB"] = hwm;
    state.counters["read_max_ms"] = read_max;
  }
}

void BM_SessionlessPartials(benchmark::State& s) {
  run_flood(s, sessionless_partials);
}
void BM_LoggedInPartials(benchmark::State& s) {
  run_flood(s, logged_in_partials);
}
void BM_UnreadAnswers(benchmark::State& s) {
  run_flood(s, unread_answers);
}
void BM_UnreadLargeReads(benchmark::State& s) {
  run_flood(s, unread_large_reads);
}
BENCHMARK(BM_SessionlessPartials)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LoggedInPartials)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_UnreadAnswers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_UnreadLargeReads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

#endif
