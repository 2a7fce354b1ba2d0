// End to end: the library loaded with dlopen runs its server; a real OPC UA client browses,
// reads, subscribes and writes; the writes come back through the callback. Also the server's
// identity and certificates, its restart after failures and the handling of refused logins.

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "opcua/fexlor4_server.h"
#include "tests/opcua/fexlor4_harness.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

// The library runs from a folder of this process's own: its log file and PKI folder are
// looked at by the tests.
const ProgramFolder& program() {
  static const ProgramFolder folder(FEXLOR4_LIBRARY_PATH);
  return folder;
}

const Fexlor4& lib() {
  static const Fexlor4 f = Fexlor4::open(program().library());
  return f;
}

struct WriteSeen {
  int32_t index;
  int32_t as_int;
  double as_double;
  bool as_bool;
};

std::mutex g_writes_mutex;
std::condition_variable g_writes_cv;
std::vector<WriteSeen> g_writes;
std::thread::id g_callback_thread;
// What the callback answers (Good unless set), and whether it holds on until released.
uint32_t g_answer = FEXLOR4_STATUS_GOOD;
bool g_hold = false;

// The gateway's callback reads the value back with the three getters, in this order.
uint32_t on_write(int32_t index) {
  WriteSeen w{index, lib().get_int32_valwrite_by_index(index),
              lib().get_double_valwrite_by_index(index), lib().get_bool_valwrite_by_index(index)};
  std::unique_lock lock(g_writes_mutex);
  g_writes.push_back(w);
  g_callback_thread = std::this_thread::get_id();
  g_writes_cv.notify_all();
  g_writes_cv.wait(lock, [] { return !g_hold; });
  return g_answer;
}

void clear_writes(uint32_t answer = FEXLOR4_STATUS_GOOD, bool hold = false) {
  std::lock_guard lock(g_writes_mutex);
  g_writes.clear();
  g_answer = answer;
  g_hold = hold;
}

void release_writes() {
  std::lock_guard lock(g_writes_mutex);
  g_hold = false;
  g_writes_cv.notify_all();
}

std::vector<WriteSeen> writes_seen(size_t at_least, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(g_writes_mutex);
      if (g_writes.size() >= at_least || std::chrono::steady_clock::now() >= deadline)
        return g_writes;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string read_request(const std::vector<int32_t>& nodes) {
  std::string r = R"({"op":"read","nodes":[)";
  for (size_t i = 0; i < nodes.size(); ++i) r += (i ? ",\"" : "\"") + node(nodes[i]) + "\"";
  return r + "]}";
}

// Generous: the client is a node process that a loaded machine may starve
// for seconds; every wait below ends as soon as its condition holds.
constexpr auto kSlow = 60s;

// Reads `index` until `ok` holds for its value record (changes reach the server a few
// milliseconds after the setter call, later on a loaded machine).
Json read_until(UaClient& c, int32_t index, const std::function<bool(const Json&)>& ok) {
  const auto deadline = std::chrono::steady_clock::now() + kSlow;
  Json last = c.call(read_request({index}))["values"][0];
  while (!ok(last) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    last = c.call(read_request({index}))["values"][0];
  }
  return last;
}

// Variables of the shared address space.
constexpr int32_t kGroupStation = 80001;
constexpr int32_t kGroupLifebit = 80002;
constexpr int32_t kVarBool = 2;       // writable indication, Boolean
constexpr int32_t kVarInt = 3;        // writable indication, Int32 (double point)
constexpr int32_t kVarDouble = 4;     // measured value, read-only
constexpr int32_t kVarConnected = 5;  // read-only Boolean, never set
constexpr int32_t kVarBad = 6;        // measured value that turns bad
constexpr int32_t kVarLifebit = 8;    // Int32 in the second group

void build_space() {
  const Fexlor4& f = lib();
  ASSERT_EQ(f.create_din_arrays(16, 4), 0);
  // "КП-1" in Windows-1251: the browse name must arrive as UTF-8.
  ASSERT_EQ(f.group(kGroupStation, "\xCA\xCF-1"), 0);
  ASSERT_EQ(f.group(kGroupLifebit, "lifebit"), 0);
  ASSERT_EQ(f.variable(kVarBool, FEXLOR4_TYPE_BOOLEAN, kGroupStation, true, "TS_1"), 0);
  ASSERT_EQ(f.variable(kVarInt, FEXLOR4_TYPE_INT32, kGroupStation, true, "TS_2"), 0);
  ASSERT_EQ(f.variable(kVarDouble, FEXLOR4_TYPE_DOUBLE, kGroupStation, false, "TI_1"), 0);
  ASSERT_EQ(f.variable(kVarConnected, FEXLOR4_TYPE_BOOLEAN, kGroupStation, false, "Connected"), 0);
  ASSERT_EQ(f.variable(kVarBad, FEXLOR4_TYPE_DOUBLE, kGroupStation, false, "TI_2"), 0);
  ASSERT_EQ(f.variable(kVarLifebit, FEXLOR4_TYPE_INT32, kGroupLifebit, false, "lifebit"), 0);
}

TEST(Fexlor4Server, AnonymousClientBrowsesReadsSubscribesWritesAndServerStops) {
  build_space();
  const Fexlor4& f = lib();
  const int64_t t1 = ua_time(1714979289123, 4567);  // 2024-05-06 07:08:09.123 UTC + 456.7 us
  const int64_t t2 = ua_time(1714979300000);
  const int64_t t3 = ua_time(1714979301500);
  // Set before the server starts: carried in the address space.
  ASSERT_EQ(f.Set_new_val_to_perem(0, kVarBool, 1, 1.0, 0, t1, t1), 0);

  const int port = held_port();
  ServerRun server(f, port, false, "", "", &on_write);
  ASSERT_TRUE(server.wait_listening(port, 30s));
  EXPECT_TRUE(f.getrunning_bool(false));

  ASSERT_EQ(f.Set_new_val_to_perem(5, kVarInt, 2, 2.0, 0, t2, t2), 0);
  ASSERT_EQ(f.Set_new_val_to_perem(10, kVarDouble, 0, 12.5, 0, t2, t3), 0);
  ASSERT_EQ(f.Set_new_val_to_perem(10, kVarBad, 0, 7.25, 0, t2, t2), 0);
  ASSERT_EQ(f.Set_new_quality_to_perem(kVarBad, FEXLOR4_QUALITY_BAD, t3, t3), 0);
  ASSERT_EQ(f.Set_new_val_to_perem(5, kVarLifebit, 42, 42.0, 0, t2, t2), 0);

  UaClient c(ORV_UA_CLIENT_DIR, port);

  // Endpoints: without login only anonymous, also over Basic256Sha256 with encryption (a
  // user name could never succeed); no user certificates anywhere.
  const Json eps = c.call(R"({"op":"endpoints"})")["endpoints"];
  ASSERT_EQ(eps.size(), 2u);
  for (const Json& e : eps.items) {
    std::vector<std::string> tokens;
    for (const Json& t : e["tokens"].items) tokens.push_back(t.str());
    if (e["mode"].str() == "None") {
      EXPECT_EQ(tokens, std::vector<std::string>{"Anonymous"});
    } else {
      EXPECT_EQ(e["mode"].str(), "SignAndEncrypt");
      EXPECT_EQ(e["policy"].str(), "Basic256Sha256");
      EXPECT_EQ(tokens, std::vector<std::string>{"Anonymous"});
    }
  }

  ASSERT_TRUE(c.call(R"({"op":"connect","mode":"None"})")["ok"].is_true());

  // Groups are folders under Objects, named from Windows-1251.
  const Json objects = c.call(R"({"op":"browse","node":"i=85"})")["refs"];
  const Json* station = find_ref(objects, node(kGroupStation));
  ASSERT_NE(station, nullptr);
  EXPECT_EQ((*station)["browseName"].str(), "\xD0\x9A\xD0\x9F-1");
  EXPECT_EQ((*station)["displayName"].str(), "\xD0\x9A\xD0\x9F-1");
  EXPECT_EQ((*station)["namespace"].number, 1);
  EXPECT_EQ((*station)["nodeClass"].str(), "Object");
  ASSERT_NE(find_ref(objects, node(kGroupLifebit)), nullptr);

  const Json vars = c.call(R"({"op":"browse","node":")" + node(kGroupStation) + "\"}")["refs"];
  std::vector<std::string> names;
  for (const Json& r : vars.items) {
    if (r["nodeClass"].str() == "Variable")
      names.push_back(r["browseName"].str() + "@" + r["nodeId"].str());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"TS_1@ns=1;i=2", "TS_2@ns=1;i=3", "TI_1@ns=1;i=4",
                                             "Connected@ns=1;i=5", "TI_2@ns=1;i=6"}));

  // Values with their types, status and source time (milliseconds kept).
  const Json b = read_until(c, kVarBool, [](const Json& v) { return v["value"].is_true(); });
  EXPECT_EQ(b["dataType"].str(), "Boolean");
  EXPECT_EQ(b["status"].str(), "Good");
  EXPECT_EQ(b["source"].number, 1714979289123.0);

  const Json i = read_until(c, kVarInt, [](const Json& v) { return v["value"].number == 2; });
  EXPECT_EQ(i["dataType"].str(), "Int32");
  EXPECT_EQ(i["value"].number, 2);
  EXPECT_EQ(i["status"].str(), "Good");

  const Json d = read_until(c, kVarDouble, [](const Json& v) { return v["value"].number == 12.5; });
  EXPECT_EQ(d["dataType"].str(), "Double");
  EXPECT_EQ(d["status"].str(), "Good");
  EXPECT_EQ(d["source"].number, 1714979300000.0);

  // A bad quality keeps the last value.
  const Json bad =
      read_until(c, kVarBad, [](const Json& v) { return v["statusValue"].number != 0; });
  EXPECT_EQ(bad["statusValue"].number, 2147483648.0);
  EXPECT_EQ(bad["value"].number, 7.25);
  EXPECT_EQ(bad["source"].number, 1714979301500.0);

  const Json never = c.call(read_request({kVarConnected}))["values"][0];
  EXPECT_EQ(never["status"].str(), "BadWaitingForInitialData");
  EXPECT_EQ(never["value"].is_true(), false);

  const Json life =
      read_until(c, kVarLifebit, [](const Json& v) { return v["value"].number == 42; });
  EXPECT_EQ(life["value"].number, 42);

  // Changes of one push step are coalesced; the subscriber sees the last one.
  ASSERT_TRUE(
      c.call(R"({"op":"subscribe","nodes":[")" + node(kVarDouble) + "\"]}")["ok"].is_true());
  const double pushed = std::floor(now_unix_ms());
  for (int k = 1; k <= 3; ++k) {
    ASSERT_EQ(f.Set_new_val_to_perem(10, kVarDouble, 0, 100.0 + k, 0, t3, t2), 0);
  }
  const Json w =
      c.call(R"({"op":"waitValue","node":")" + node(kVarDouble) + R"(","value":103,"timeoutMs":)" +
                 std::to_string(std::chrono::milliseconds(kSlow).count()) + "}",
             kSlow + 30s);
  EXPECT_TRUE(w["ok"].is_true());
  // A notification carries the source time as given and, as its server time, when the server
  // took the value (not the old time the caller passed with it).
  const Json& stamp = w["stamps"][w["stamps"].size() - 1];
  EXPECT_EQ(stamp["source"].number, 1714979301500.0);
  EXPECT_GE(stamp["server"].number, pushed);
  EXPECT_LE(stamp["server"].number, now_unix_ms() + 1);

  // Writes reach the callback on the server thread; read-only variables refuse them.
  clear_writes();
  EXPECT_EQ(c.call(write_request(kVarBool, "Boolean", "false"))["status"].str(), "Good");
  EXPECT_EQ(c.call(write_request(kVarBool, "Boolean", "true"))["status"].str(), "Good");
  EXPECT_EQ(c.call(write_request(kVarInt, "Int32", "1"))["status"].str(), "Good");
  EXPECT_EQ(c.call(write_request(kVarInt, "Int32", "2"))["status"].str(), "Good");
  EXPECT_EQ(c.call(write_request(kVarInt, "Int32", "-7"))["status"].str(), "Good");
  for (const auto& [index, type, value] :
       std::vector<std::tuple<int32_t, std::string, std::string>>{
           {kVarDouble, "Double", "5"},
           {kVarConnected, "Boolean", "true"},
           {kVarLifebit, "Int32", "1"}}) {
    const std::string st = c.call(write_request(index, type, value))["status"].str();
    EXPECT_TRUE(st == "BadNotWritable" || st == "BadUserAccessDenied") << index << " " << st;
  }
  const std::vector<WriteSeen> seen = writes_seen(5, kSlow);
  ASSERT_EQ(seen.size(), 5u);
  const WriteSeen expected[] = {{kVarBool, 0, 0.0, false},
                                {kVarBool, 1, 1.0, true},
                                {kVarInt, 1, 1.0, true},
                                {kVarInt, 2, 2.0, true},
                                {kVarInt, -7, -7.0, true}};
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(seen[k].index, expected[k].index) << k;
    EXPECT_EQ(seen[k].as_int, expected[k].as_int) << k;
    EXPECT_EQ(seen[k].as_double, expected[k].as_double) << k;
    EXPECT_EQ(seen[k].as_bool, expected[k].as_bool) << k;
  }
  {
    std::lock_guard lock(g_writes_mutex);
    EXPECT_EQ(g_callback_thread, server.thread_id());
  }
  // Outside a callback the getters give the last written value.
  EXPECT_EQ(f.get_int32_valwrite_by_index(kVarInt), -7);
  EXPECT_EQ(f.get_bool_valwrite_by_index(kVarBool), true);
  EXPECT_EQ(f.get_int32_valwrite_by_index(kVarDouble), 0);

  // A write does not change the node: the gateway pushes the real state.
  const Json after = c.call(read_request({kVarInt}))["values"][0];
  EXPECT_EQ(after["value"].number, 2);

  // Registration is closed while the server runs.
  EXPECT_EQ(f.create_din_arrays(10, 10), -1);
  EXPECT_EQ(f.variable(9, FEXLOR4_TYPE_BOOLEAN, kGroupStation, false, "late"), -1);

  c.call(R"({"op":"disconnect"})");
  // The library bounds the stop itself (the server process is killed after its grace time); how
  // fast it is belongs in a benchmark, not here.
  EXPECT_FALSE(f.setrunning_bool(false));
  ASSERT_TRUE(server.wait_done(kSlow));
  EXPECT_FALSE(f.getrunning_bool(false));
  EXPECT_TRUE(child_processes("fexlor4-server").empty());
  EXPECT_FALSE(port_accepts(port));
}

TEST(Fexlor4Server, LoginRequiredAcceptsOnlyTheRightUserOverAnEncryptedChannel) {
  build_space();
  const Fexlor4& f = lib();
  ASSERT_EQ(f.Set_new_val_to_perem(10, kVarDouble, 0, 3.5, 0, ua_time(1700000000000),
                                   ua_time(1700000000000)),
            0);
  const int port = held_port();
  // The password is Windows-1251 "пароль1"; the client sends it as UTF-8.
  ServerRun server(f, port, true, "operator",
                   "\xEF\xE0\xF0\xEE\xEB\xFC"
                   "1",
                   &on_write);
  ASSERT_TRUE(server.wait_listening(port, 30s));
  UaClient c(ORV_UA_CLIENT_DIR, port);

  const Json eps = c.call(R"({"op":"endpoints"})")["endpoints"];
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0]["mode"].str(), "SignAndEncrypt");
  EXPECT_EQ(eps[0]["policy"].str(), "Basic256Sha256");
  ASSERT_EQ(eps[0]["tokens"].size(), 1u);
  EXPECT_EQ(eps[0]["tokens"][0].str(), "UserName");

  const std::string& right = kLoginPassword;
  for (const auto& [what, request] : refused_logins()) {
    const Json r = c.call(request);
    EXPECT_FALSE(r["ok"].is_true()) << what;
    EXPECT_FALSE(r["error"].str().empty()) << what;
  }

  const Json ok = c.call(R"({"op":"connect","mode":"SignAndEncrypt","user":"operator",)"
                         R"("password":")" +
                         right + "\"}");
  ASSERT_TRUE(ok["ok"].is_true()) << ok["error"].str();
  const Json v = read_until(c, kVarDouble, [](const Json& x) { return x["value"].number == 3.5; });
  EXPECT_EQ(v["status"].str(), "Good");
  c.call(R"({"op":"disconnect"})");

  f.setrunning_bool(false);
  ASSERT_TRUE(server.wait_done(kSlow));
}

// Waits until `ok` holds, checking every 50 ms; false at the limit.
bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<std::string> log_lines() {
  std::vector<std::string> out;
  std::istringstream in(read_file(program().log_file()));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines from line `from` on (the count taken before a step: the log is shared by all
// tests of this process) that contain `text`.
std::vector<std::string> log_lines_with(const std::string& text, size_t from = 0) {
  std::vector<std::string> out;
  const std::vector<std::string> all = log_lines();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].find(text) != std::string::npos) out.push_back(all[i]);
  }
  return out;
}

bool starts_with_date_and_time(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} .+)");
  return std::regex_match(line, stamp);
}

// A listening socket on every address, as another program holding the OPC UA port. The port
// stays held after release(), so that the server, not a stranger, is the next to listen on it.
struct TakenPort {
  int fd = -1;
  int port = held_port();
  TakenPort() {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    // SO_REUSEADDR only to share the port with the held socket, which never listens; a
    // listening socket still refuses any other bind.
    if (port == 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
  }
  void release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~TakenPort() { release(); }
};

TEST(Fexlor4Server, KilledServerProcessComesBackWithTheSameSpaceAndCurrentValues) {
  build_space();
  const Fexlor4& f = lib();
  const int64_t t1 = ua_time(1714979289000);
  ASSERT_EQ(f.Set_new_val_to_perem(10, kVarDouble, 0, 1.5, 0, t1, t1), 0);
  const int port = held_port();
  ServerRun server(f, port, false, "", "", &on_write);
  ASSERT_TRUE(server.wait_listening(port, 30s));
  {
    UaClient c(ORV_UA_CLIENT_DIR, port);
    ASSERT_TRUE(c.call(R"({"op":"connect","mode":"None"})")["ok"].is_true());
    EXPECT_EQ(
        read_until(c, kVarDouble, [](const Json& v) { return v["value"].number == 1.5; })["value"]
            .number,
        1.5);
  }

  const std::vector<pid_t> first = child_processes("fexlor4-server");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(kill(first[0], SIGKILL), 0);
  const auto killed_at = std::chrono::steady_clock::now();
  // Changes made while the server is away are what the next one serves.
  const int64_t t2 = ua_time(1714979300000);
  ASSERT_EQ(f.Set_new_val_to_perem(10, kVarDouble, 0, 77.25, 0, t2, t2), 0);
  ASSERT_EQ(f.Set_new_val_to_perem(10, kVarBad, 0, 3.0, 0, t2, t2), 0);
  ASSERT_EQ(f.Set_new_quality_to_perem(kVarBad, FEXLOR4_QUALITY_BAD, t2, t2), 0);

  ASSERT_TRUE(wait_for(
      [&] {
        const std::vector<pid_t> now = child_processes("fexlor4-server");
        return now.size() == 1 && now[0] != first[0] && port_accepts(port);
      },
      60s));
  UaClient c(ORV_UA_CLIENT_DIR, port);
  ASSERT_TRUE(
      wait_for([&] { return c.call(R"({"op":"connect","mode":"None"})")["ok"].is_true(); }, 30s));
  const Json values = c.call(read_request({kVarDouble, kVarBad, kVarBool}))["values"];
  const auto back_after = std::chrono::steady_clock::now() - killed_at;
  std::fprintf(stderr, "served again %lld ms after the kill\n",
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(back_after).count()));
  EXPECT_EQ(values[0]["value"].number, 77.25);
  EXPECT_EQ(values[0]["status"].str(), "Good");
  EXPECT_EQ(values[0]["source"].number, 1714979300000.0);
  EXPECT_EQ(values[1]["value"].number, 3.0);
  EXPECT_EQ(values[1]["statusValue"].number, 2147483648.0);
  EXPECT_EQ(values[2]["dataType"].str(), "Boolean");
  // The address space is the same, writable variables included.
  const Json vars = c.call(R"({"op":"browse","node":")" + node(kGroupStation) + "\"}")["refs"];
  EXPECT_NE(find_ref(vars, node(kVarInt)), nullptr);
  clear_writes();
  EXPECT_EQ(c.call(write_request(kVarInt, "Int32", "2"))["status"].str(), "Good");
  ASSERT_EQ(writes_seen(1, kSlow).size(), 1u);
  c.call(R"({"op":"disconnect"})");

  EXPECT_FALSE(server.done());
  EXPECT_TRUE(f.getrunning_bool(false));
  const std::vector<std::string> lines = log_lines_with("ended");
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) EXPECT_TRUE(starts_with_date_and_time(l)) << l;

  f.setrunning_bool(false);
  ASSERT_TRUE(server.wait_done(kSlow));
  EXPECT_TRUE(child_processes("fexlor4-server").empty());
}

TEST(Fexlor4Server, StopRequestsEndTheCallPromptlyEvenWhileTheServerWaitsToRestart) {
  build_space();
  const Fexlor4& f = lib();

  // A stop before the call: the call returns at once without starting anything.
  f.setrunning_bool(false);
  {
    const auto t0 = std::chrono::steady_clock::now();
    ServerRun server(f, held_port(), false, "", "", &on_write);
    ASSERT_TRUE(server.wait_done(kSlow));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kSlow);
  }
  // setrunning_bool(true) withdraws it; a stop right after the start is honoured.
  f.setrunning_bool(true);
  {
    ServerRun server(f, held_port(), false, "", "", &on_write);
    std::this_thread::sleep_for(50ms);
    f.setrunning_bool(false);
    ASSERT_TRUE(server.wait_done(kSlow));
  }
  EXPECT_TRUE(child_processes("fexlor4-server").empty());

  // The port is taken: the failure is logged and the call waits to try again, until stopped.
  build_space();
  TakenPort taken;
  const size_t before = log_lines().size();
  ServerRun server(f, taken.port, false, "", "", &on_write);
  ASSERT_TRUE(wait_for([&] { return !log_lines_with("next start in", before).empty(); }, 60s));
  EXPECT_FALSE(server.done());
  const auto stop_at = std::chrono::steady_clock::now();
  f.setrunning_bool(false);
  ASSERT_TRUE(server.wait_done(kSlow));
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, kSlow);
  EXPECT_TRUE(child_processes("fexlor4-server").empty());
}

TEST(Fexlor4Server, TakenPortIsLoggedAndTheServerComesUpOnceItIsFree) {
  build_space();
  const Fexlor4& f = lib();
  ASSERT_EQ(f.Set_new_val_to_perem(5, kVarLifebit, 9, 9.0, 0, ua_time(1700000000000),
                                   ua_time(1700000000000)),
            0);
  TakenPort taken;
  const size_t before = log_lines().size();
  ServerRun server(f, taken.port, false, "", "", &on_write);
  ASSERT_TRUE(
      wait_for([&] { return !log_lines_with("cannot start the server", before).empty(); }, 60s));
  for (const std::string& l : log_lines()) EXPECT_TRUE(starts_with_date_and_time(l)) << l;
  EXPECT_FALSE(server.done());

  taken.release();
  // The pause before the next try is at most 30 s.
  ASSERT_TRUE(server.wait_listening(taken.port, 90s));
  UaClient c(ORV_UA_CLIENT_DIR, taken.port);
  ASSERT_TRUE(
      wait_for([&] { return c.call(R"({"op":"connect","mode":"None"})")["ok"].is_true(); }, 30s));
  EXPECT_EQ(
      read_until(c, kVarLifebit, [](const Json& v) { return v["value"].number == 9; })["value"]
          .number,
      9);
  c.call(R"({"op":"disconnect"})");
  f.setrunning_bool(false);
  ASSERT_TRUE(server.wait_done(kSlow));
}

TEST(Fexlor4Server, RestartPausesDoubleUpToThirtySeconds) {
  using orv::fexlor4::kRestartFirstDelay;
  std::vector<long long> pauses;
  for (auto d = kRestartFirstDelay; pauses.size() < 8; d = orv::fexlor4::next_restart_delay(d)) {
    pauses.push_back(d.count());
  }
  EXPECT_EQ(pauses, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

// The board's IPv4 addresses, loopback included.
std::vector<std::string> board_ipv4() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

TEST(Fexlor4Server, IdentityIsFixedAndEndpointsAndCertificateNameTheBoardsAddresses) {
  build_space();
  const Fexlor4& f = lib();
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string hostname = host;
  const std::string cert_file = program().pki() + "/own/certs/certificate.pem";
  const std::string record_file = program().pki() + "/own/certificate_names.json";
  const int port = held_port();
  std::string first_certificate;
  {
    ServerRun server(f, port, false, "", "", &on_write);
    ASSERT_TRUE(server.wait_listening(port, 30s));
    UaClient c(ORV_UA_CLIENT_DIR, port);

    for (const std::string via : {"127.0.0.1", "localhost"}) {
      const Json eps = c.call(R"({"op":"endpoints","host":")" + via + "\"}")["endpoints"];
      ASSERT_EQ(eps.size(), 2u) << via;
      for (const Json& e : eps.items) {
        // A client that reconnects to the advertised URL reaches the address it used.
        EXPECT_EQ(e["url"].str(), "opc.tcp://" + via + ":" + std::to_string(port));
        const Json& sv = e["server"];
        EXPECT_EQ(sv["applicationUri"].str(), "urn:orvastel:gateway");
        EXPECT_EQ(sv["productUri"].str(), "urn:orvastel:gateway:product");
        EXPECT_EQ(sv["applicationName"].str(), "Orvastel");
        const Json& cert = e["certificate"];
        EXPECT_EQ(cert["subject"]["commonName"].str(), "Orvastel");
        EXPECT_EQ(cert["subject"]["organizationName"].str(), "Orvastel");
        EXPECT_EQ(cert["applicationUri"].str(), "urn:orvastel:gateway");
        const std::vector<std::string> dns = strings(cert["dns"]);
        EXPECT_TRUE(contains(dns, "localhost"));
        EXPECT_TRUE(contains(dns, hostname));
        const std::vector<std::string> ip = strings(cert["ip"]);
        for (const std::string& a : board_ipv4()) EXPECT_TRUE(contains(ip, a)) << a;
        EXPECT_TRUE(contains(ip, "127.0.0.1"));
      }
    }
    for (const std::string via : {"127.0.0.1", "localhost"}) {
      const Json servers = c.call(R"({"op":"findServers","host":")" + via + "\"}")["servers"];
      ASSERT_EQ(servers.size(), 1u);
      EXPECT_EQ(servers[0]["applicationUri"].str(), "urn:orvastel:gateway");
      EXPECT_EQ(strings(servers[0]["discoveryUrls"]),
                std::vector<std::string>{"opc.tcp://" + via + ":" + std::to_string(port)});
    }

    // ns=1 keeps its number and gets a URI that is the same on every board.
    ASSERT_TRUE(c.call(R"({"op":"connect","mode":"None","host":"127.0.0.1"})")["ok"].is_true());
    const Json ns = c.call(R"({"op":"read","nodes":["i=2255"]})")["values"][0]["value"];
    ASSERT_GE(ns.size(), 2u);
    EXPECT_EQ(ns[1].str(), "urn:orvastel:gateway");
    const Json v = c.call(read_request({kVarBool}))["values"][0];
    EXPECT_EQ(v["dataType"].str(), "Boolean");
    c.call(R"({"op":"disconnect"})");

    struct stat st {};
    ASSERT_EQ(stat((program().pki() + "/own/private/private_key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    first_certificate = read_file(cert_file);
    ASSERT_FALSE(first_certificate.empty());
  }

  // Same names at the next start: the certificate stays. Names recorded for another board
  // (the board was renamed or readdressed): a new one is made with the current names.
  build_space();
  {
    ServerRun server(f, port, false, "", "", &on_write);
    ASSERT_TRUE(server.wait_listening(port, 30s));
  }
  EXPECT_EQ(read_file(cert_file), first_certificate);
  std::string record = read_file(record_file);
  const size_t at = record.find("\"localhost\"");
  ASSERT_NE(at, std::string::npos);
  record.replace(at, 11, "\"old-name\"");
  std::ofstream(record_file, std::ios::trunc) << record;
  build_space();
  {
    ServerRun server(f, port, false, "", "", &on_write);
    ASSERT_TRUE(server.wait_listening(port, 30s));
    UaClient c(ORV_UA_CLIENT_DIR, port);
    const Json eps = c.call(R"({"op":"endpoints","host":"127.0.0.1"})")["endpoints"];
    ASSERT_FALSE(eps.items.empty());
    EXPECT_TRUE(contains(strings(eps[0]["certificate"]["dns"]), "localhost"));
  }
  EXPECT_NE(read_file(cert_file), first_certificate);
}

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Fexlor4Server, ClientCertificatesAreKeptOnlyAfterALoginAndTheFolderIsBounded) {
  build_space();
  const Fexlor4& f = lib();
  const int port = held_port();
  const std::string trusted = program().pki() + "/trusted/certs";
  std::filesystem::remove_all(trusted);  // clients of earlier tests that logged in
  {
    ServerRun first(f, port, true, "operator", "right", &on_write);
    ASSERT_TRUE(first.wait_listening(port, 30s));
  }
  // Certificates of many earlier clients, oldest first.
  const std::string pem = read_file(program().pki() + "/own/certs/certificate.pem");
  ASSERT_FALSE(pem.empty());
  std::filesystem::create_directories(trusted);
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  for (int k = 0; k < 40; ++k) {
    const std::string file = trusted + "/earlier-" + std::to_string(100 + k) + ".pem";
    std::ofstream(file) << pem;
    std::filesystem::last_write_time(file, old + std::chrono::minutes(k));
  }

  build_space();
  ServerRun server(f, port, true, "operator", "right", &on_write);
  ASSERT_TRUE(server.wait_listening(port, 30s));
  const std::vector<std::string> at_start = folder_names(trusted);
  EXPECT_EQ(at_start.size(), 32u);
  EXPECT_FALSE(contains(at_start, "earlier-100.pem"));
  EXPECT_TRUE(contains(at_start, "earlier-139.pem"));

  // Clients with certificates of their own that never log in leave no trace.
  for (int k = 0; k < 2; ++k) {
    UaClient c(ORV_UA_CLIENT_DIR, port);
    const Json r = c.call(R"({"op":"connect","mode":"SignAndEncrypt","user":"operator",)"
                          R"("password":"wrong"})");
    EXPECT_FALSE(r["ok"].is_true());
    const Json anon = c.call(R"({"op":"connect","mode":"SignAndEncrypt"})");
    EXPECT_FALSE(anon["ok"].is_true());
  }
  EXPECT_EQ(folder_names(trusted), at_start);

  // A client that logged in is kept; the oldest goes.
  UaClient c(ORV_UA_CLIENT_DIR, port);
  ASSERT_TRUE(c.call(R"({"op":"connect","mode":"SignAndEncrypt","user":"operator",)"
                     R"("password":"right"})")["ok"]
                  .is_true());
  const auto has_new = [&] {
    for (const std::string& name : folder_names(trusted)) {
      if (!contains(at_start, name)) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_for(has_new, kSlow));
  const std::vector<std::string> after = folder_names(trusted);
  EXPECT_EQ(after.size(), 32u);
  EXPECT_FALSE(contains(after, "earlier-108.pem"));
  EXPECT_TRUE(contains(after, "earlier-109.pem"));
  c.call(R"({"op":"disconnect"})");
  f.setrunning_bool(false);
  ASSERT_TRUE(server.wait_done(kSlow));
}

// A server without login on a held port, and a client with an anonymous session on it.
struct AnonymousSession {
  const int port = held_port();
  ServerRun server{lib(), port, false, "", "", &on_write};
  std::optional<UaClient> client;

  bool open() {
    if (!server.wait_listening(port, 30s)) return false;
    client.emplace(ORV_UA_CLIENT_DIR, port);
    return client->call(R"({"op":"connect","mode":"None"})")["ok"].is_true();
  }
};

TEST(Fexlor4Server, FirstNotificationOfAMonitoredItemCarriesTheTimeItIsSent) {
  build_space();
  const Fexlor4& f = lib();
  const int64_t old = ua_time(1714979289000);
  ASSERT_EQ(f.Set_new_val_to_perem(10, kVarDouble, 0, 6.5, 0, old, old), 0);
  AnonymousSession session;
  ASSERT_TRUE(session.open());
  UaClient& c = *session.client;
  // A read first: the stack stamps the node with the time of that read.
  const Json read = c.call(read_request({kVarDouble}))["values"][0];
  ASSERT_EQ(read["value"].number, 6.5);
  ASSERT_TRUE(wait_for([&] { return now_unix_ms() > read["server"].number + 2; }, kSlow));
  const double before = std::floor(now_unix_ms());

  ASSERT_TRUE(
      c.call(R"({"op":"subscribe","nodes":[")" + node(kVarDouble) + "\"]}")["ok"].is_true());
  const Json w = c.call(R"({"op":"waitValue","node":")" + node(kVarDouble) +
                        R"(","value":6.5,"timeoutMs":25000})");
  ASSERT_TRUE(w["ok"].is_true());
  const Json& first = w["stamps"][0];
  EXPECT_EQ(first["source"].number, 1714979289000.0);
  EXPECT_GE(first["server"].number, before);
  EXPECT_LE(first["server"].number, now_unix_ms() + 1);
  c.call(R"({"op":"disconnect"})");
}

TEST(Fexlor4Server, OnlyAScalarOfTheVariablesTypeIsACommand) {
  build_space();
  AnonymousSession session;
  ASSERT_TRUE(session.open());
  UaClient& c = *session.client;
  clear_writes();
  struct Refused {
    int32_t index;
    const char* type;
    const char* value;
    bool array;
    const char* range = nullptr;  // a part of the value only
  };
  const Refused refused[] = {
      {kVarBool, "Boolean", "[true]", true},     {kVarBool, "Boolean", "[true,false]", true},
      {kVarBool, "Int32", "1", false},           {kVarBool, "Double", "1", false},
      {kVarBool, "String", "\"true\"", false},   {kVarInt, "Int32", "[2]", true},
      {kVarInt, "Double", "2", false},           {kVarInt, "Boolean", "true", false},
      {kVarInt, "UInt32", "2", false},           {kVarInt, "Int16", "1", false},
      {kVarBool, "Boolean", "true", false, "0"}, {kVarInt, "Int32", "2", false, "0"},
  };
  for (const Refused& r : refused) {
    std::string req = write_request(r.index, r.type, r.value);
    if (r.array) req.insert(req.size() - 1, R"(,"array":true)");
    if (r.range != nullptr)
      req.insert(req.size() - 1, R"(,"indexRange":")" + std::string(r.range) + "\"");
    EXPECT_EQ(c.call(req)["status"].str(), "BadTypeMismatch")
        << r.index << " " << r.type << " " << r.value;
  }
  // The node keeps its value; a proper write afterwards is the only one reported.
  EXPECT_EQ(c.call(write_request(kVarBool, "Boolean", "true"))["status"].str(), "Good");
  const std::vector<WriteSeen> seen = writes_seen(1, kSlow);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].index, kVarBool);
  EXPECT_TRUE(seen[0].as_bool);
  const Json v = c.call(read_request({kVarBool, kVarInt}))["values"];
  EXPECT_EQ(v[0]["dataType"].str(), "Boolean");
  EXPECT_EQ(v[1]["dataType"].str(), "Int32");
  c.call(R"({"op":"disconnect"})");
}

// The callback's status is the client's answer, given only once the callback has returned;
// meanwhile the server serves other requests.
TEST(Fexlor4Server, AWriteIsAnsweredWithTheCallbacksStatus) {
  build_space();
  AnonymousSession session;
  ASSERT_TRUE(session.open());
  UaClient& c = *session.client;
  struct Case {
    uint32_t answer;
    const char* status;
  };
  const Case cases[] = {
      {FEXLOR4_STATUS_GOOD, "Good"},
      {FEXLOR4_STATUS_NO_COMMUNICATION, "BadNoCommunication"},
      {FEXLOR4_STATUS_RESOURCE_UNAVAILABLE, "BadResourceUnavailable"},
      {FEXLOR4_STATUS_NOT_WRITABLE, "BadNotWritable"},
  };
  for (const Case& k : cases) {
    clear_writes(k.answer);
    EXPECT_EQ(c.call(write_request(kVarInt, "Int32", "2"))["status"].str(), k.status);
    EXPECT_EQ(writes_seen(1, kSlow).size(), 1u) << k.status;
  }

  // A callback that holds on: the write waits for it, a read of another client does not.
  clear_writes(FEXLOR4_STATUS_NO_COMMUNICATION, true);
  Json answer;
  std::atomic<bool> answered{false};
  std::thread writer([&] {
    answer = c.call(write_request(kVarBool, "Boolean", "true"));
    answered = true;
  });
  EXPECT_EQ(writes_seen(1, kSlow).size(), 1u);
  UaClient other(ORV_UA_CLIENT_DIR, session.port);
  const bool connected = other.call(R"({"op":"connect","mode":"None"})")["ok"].is_true();
  const Json read = other.call(read_request({kVarInt}));
  EXPECT_FALSE(answered.load());
  release_writes();
  writer.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(read["values"].size(), 1u);
  EXPECT_EQ(answer["status"].str(), "BadNoCommunication");
  clear_writes();
  other.call(R"({"op":"disconnect"})");
  c.call(R"({"op":"disconnect"})");
}

TEST(Fexlor4Server, RefusedLoginsAreSlowedPerAddressAndLoggedWithoutThePassword) {
  build_space();
  const Fexlor4& f = lib();
  const int port = held_port();
  const size_t before = log_lines().size();
  ServerRun server(f, port, true, "operator", "s3cret-Right", &on_write);
  ASSERT_TRUE(server.wait_listening(port, 30s));
  UaClient c(ORV_UA_CLIENT_DIR, port);
  // Warm up the client (its certificate, the channel) with a refused anonymous session.
  EXPECT_FALSE(c.call(R"({"op":"connect","mode":"SignAndEncrypt"})")["ok"].is_true());

  // Each refusal in a row is answered later than the one before: 0.1 s, 0.2 s, 0.4 s, ...
  for (int k = 1; k <= 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    const Json r = c.call(R"({"op":"connect","mode":"SignAndEncrypt","user":"operator",)"
                          R"("password":"guess-)" +
                          std::to_string(k) + "\"}");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(r["ok"].is_true()) << k;
    EXPECT_GE(took, std::chrono::milliseconds(100 << (k - 1))) << k;
  }
  // The right password still works once the pause is over.
  const Json ok = c.call(R"({"op":"connect","mode":"SignAndEncrypt","user":"operator",)"
                         R"("password":"s3cret-Right"})");
  ASSERT_TRUE(ok["ok"].is_true()) << ok["error"].str();
  c.call(R"({"op":"disconnect"})");

  // One line for the address within the minute, never a password.
  ASSERT_TRUE(wait_for([&] { return !log_lines_with("login refused", before).empty(); }, kSlow));
  const std::vector<std::string> lines = log_lines_with("login refused", before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with_date_and_time(lines[0])) << lines[0];
  EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];
  const std::string all = read_file(program().log_file());
  EXPECT_EQ(all.find("guess"), std::string::npos);
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
  f.setrunning_bool(false);
  ASSERT_TRUE(server.wait_done(kSlow));
}

}  // namespace
}  // namespace orv::test
