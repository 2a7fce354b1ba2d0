// End to end: the library loaded with dlopen runs its server; a real OPC UA client browses,
// reads, subscribes and writes; the writes come back through the callback.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/opcua/fexlor4_harness.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

const Fexlor4& lib() {
  static const Fexlor4 f = Fexlor4::open(FEXLOR4_LIBRARY_PATH);
  return f;
}

struct WriteSeen {
  int32_t index;
  int32_t as_int;
  double as_double;
  bool as_bool;
};

std::mutex g_writes_mutex;
std::vector<WriteSeen> g_writes;
std::thread::id g_callback_thread;

// The gateway's callback reads the value back with the three getters, in this order.
void on_write(int32_t index) {
  WriteSeen w{index, lib().get_int32_valwrite_by_index(index),
              lib().get_double_valwrite_by_index(index), lib().get_bool_valwrite_by_index(index)};
  std::lock_guard lock(g_writes_mutex);
  g_writes.push_back(w);
  g_callback_thread = std::this_thread::get_id();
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

std::string node(int32_t i) {
  return "ns=1;i=" + std::to_string(i);
}

std::string read_request(const std::vector<int32_t>& nodes) {
  std::string r = R"({"op":"read","nodes":[)";
  for (size_t i = 0; i < nodes.size(); ++i) r += (i ? ",\"" : "\"") + node(nodes[i]) + "\"";
  return r + "]}";
}

// Generous: the sidecar and the client are node processes that a loaded machine may starve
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

std::string write_request(int32_t index, const std::string& type, const std::string& value) {
  return R"({"op":"write","node":")" + node(index) + R"(","dataType":")" + type + R"(","value":)" +
         value + "}";
}

const Json* find_ref(const Json& refs, const std::string& node_id) {
  for (const Json& r : refs.items) {
    if (r["nodeId"].str() == node_id) return &r;
  }
  return nullptr;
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

  const int port = free_port();
  ServerRun server(f, port, false, "", "", &on_write);
  ASSERT_TRUE(server.wait_listening(port, 30s));
  EXPECT_TRUE(f.getrunning_bool(false));

  ASSERT_EQ(f.Set_new_val_to_perem(5, kVarInt, 2, 2.0, 0, t2, t2), 0);
  ASSERT_EQ(f.Set_new_val_to_perem(10, kVarDouble, 0, 12.5, 0, t2, t3), 0);
  ASSERT_EQ(f.Set_new_val_to_perem(10, kVarBad, 0, 7.25, 0, t2, t2), 0);
  ASSERT_EQ(f.Set_new_quality_to_perem(kVarBad, FEXLOR4_QUALITY_BAD, t3, t3), 0);
  ASSERT_EQ(f.Set_new_val_to_perem(5, kVarLifebit, 42, 42.0, 0, t2, t2), 0);

  UaClient c(FEXLOR4_TEST_SCRIPTS, port);

  // Endpoints: None offers only anonymous; a user name only over Basic256Sha256 with
  // encryption; no user certificates anywhere.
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
      EXPECT_EQ(tokens, (std::vector<std::string>{"UserName", "Anonymous"}));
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
  for (int k = 1; k <= 3; ++k) {
    ASSERT_EQ(f.Set_new_val_to_perem(10, kVarDouble, 0, 100.0 + k, 0, t3, t2), 0);
  }
  const Json w =
      c.call(R"({"op":"waitValue","node":")" + node(kVarDouble) + R"(","value":103,"timeoutMs":)" +
                 std::to_string(std::chrono::milliseconds(kSlow).count()) + "}",
             kSlow + 30s);
  EXPECT_TRUE(w["ok"].is_true());
  // A notification carries both times as given (a Read stamps the server time itself).
  const Json& stamp = w["stamps"][w["stamps"].size() - 1];
  EXPECT_EQ(stamp["source"].number, 1714979301500.0);
  EXPECT_EQ(stamp["server"].number, 1714979300000.0);

  // Writes reach the callback on the server thread; read-only variables refuse them.
  {
    std::lock_guard lock(g_writes_mutex);
    g_writes.clear();
  }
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
  // The library bounds the stop itself (the sidecar is killed after its grace time); how fast
  // it is belongs in a benchmark, not here.
  EXPECT_FALSE(f.setrunning_bool(false));
  ASSERT_TRUE(server.wait_done(kSlow));
  EXPECT_FALSE(f.getrunning_bool(false));
  EXPECT_TRUE(child_processes("sidecar.js").empty());
  EXPECT_FALSE(port_accepts(port));
}

TEST(Fexlor4Server, LoginRequiredAcceptsOnlyTheRightUserOverAnEncryptedChannel) {
  build_space();
  const Fexlor4& f = lib();
  ASSERT_EQ(f.Set_new_val_to_perem(10, kVarDouble, 0, 3.5, 0, ua_time(1700000000000),
                                   ua_time(1700000000000)),
            0);
  const int port = free_port();
  // The password is Windows-1251 "пароль1"; the client sends it as UTF-8.
  ServerRun server(f, port, true, "operator",
                   "\xEF\xE0\xF0\xEE\xEB\xFC"
                   "1",
                   &on_write);
  ASSERT_TRUE(server.wait_listening(port, 30s));
  UaClient c(FEXLOR4_TEST_SCRIPTS, port);

  const Json eps = c.call(R"({"op":"endpoints"})")["endpoints"];
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0]["mode"].str(), "SignAndEncrypt");
  EXPECT_EQ(eps[0]["policy"].str(), "Basic256Sha256");
  ASSERT_EQ(eps[0]["tokens"].size(), 1u);
  EXPECT_EQ(eps[0]["tokens"][0].str(), "UserName");

  const std::string right =
      "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
      "1";
  struct Attempt {
    const char* what;
    std::string request;
  };
  const Attempt refused[] = {
      {"anonymous without security", R"({"op":"connect","mode":"None"})"},
      {"anonymous encrypted", R"({"op":"connect","mode":"SignAndEncrypt"})"},
      {"user name without security",
       R"({"op":"connect","mode":"None","user":"operator","password":")" + right + "\"}"},
      {"wrong password",
       R"({"op":"connect","mode":"SignAndEncrypt","user":"operator","password":"parol1"})"},
      {"password prefix", R"({"op":"connect","mode":"SignAndEncrypt","user":"operator",)"
                          R"("password":"\u043f\u0430\u0440\u043e\u043b\u044c"})"},
      {"wrong user",
       R"({"op":"connect","mode":"SignAndEncrypt","user":"operato","password":")" + right + "\"}"},
  };
  for (const Attempt& a : refused) {
    const Json r = c.call(a.request);
    EXPECT_FALSE(r["ok"].is_true()) << a.what;
    EXPECT_FALSE(r["error"].str().empty()) << a.what;
  }

  const Json ok = c.call(R"({"op":"connect","mode":"SignAndEncrypt","user":"operator",)"
                         R"("password":")" +
                         right + "\"}");
  ASSERT_TRUE(ok["ok"].is_true()) << ok["error"].str();
  const Json v = read_until(c, kVarDouble, [](const Json& x) { return x["value"].number == 3.5; });
  EXPECT_EQ(v["status"].str(), "Good");
  c.call(R"({"op":"disconnect"})");

  f.setrunning_bool(false);
  ASSERT_TRUE(server.wait_done(5s));
}

TEST(Fexlor4Server, ServerCallReturnsWhenTheSidecarDiesAndRunsAgainAfterwards) {
  build_space();
  const Fexlor4& f = lib();
  int port = free_port();
  {
    ServerRun server(f, port, false, "", "", &on_write);
    ASSERT_TRUE(server.wait_listening(port, 30s));
    const std::vector<pid_t> sidecars = child_processes("sidecar.js");
    ASSERT_EQ(sidecars.size(), 1u);
    kill(sidecars[0], SIGKILL);
    ASSERT_TRUE(server.wait_done(5s));
    EXPECT_FALSE(f.getrunning_bool(false));
  }
  // The values set meanwhile are harmless, and a new registration and run work.
  EXPECT_EQ(f.Set_new_val_to_perem(0, kVarBool, 1, 1, 0, 0, 0), 0);
  build_space();
  port = free_port();
  ServerRun again(f, port, false, "", "", &on_write);
  ASSERT_TRUE(again.wait_listening(port, 30s));
  f.setrunning_bool(false);
  ASSERT_TRUE(again.wait_done(5s));
  EXPECT_TRUE(child_processes("sidecar.js").empty());
}

TEST(Fexlor4Server, StopRequestsAndAnOccupiedPortEndTheCallPromptly) {
  build_space();
  const Fexlor4& f = lib();

  // A stop before the call: the call returns at once without starting anything.
  f.setrunning_bool(false);
  {
    const auto t0 = std::chrono::steady_clock::now();
    ServerRun server(f, free_port(), false, "", "", &on_write);
    ASSERT_TRUE(server.wait_done(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  // setrunning_bool(true) withdraws it; a stop right after the start is honoured.
  f.setrunning_bool(true);
  {
    ServerRun server(f, free_port(), false, "", "", &on_write);
    std::this_thread::sleep_for(50ms);
    f.setrunning_bool(false);
    ASSERT_TRUE(server.wait_done(5s));
  }
  EXPECT_TRUE(child_processes("sidecar.js").empty());

  // The sidecar cannot listen: it says so and the call returns.
  build_space();
  const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = 0;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  {
    ServerRun server(f, ntohs(a.sin6_port), false, "", "", &on_write);
    EXPECT_TRUE(server.wait_done(30s));
  }
  close(s);
  EXPECT_TRUE(child_processes("sidecar.js").empty());
}

}  // namespace
}  // namespace orv::test
