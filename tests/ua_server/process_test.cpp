// The executable end to end: a fake library on fd 3 hands it an address space, a real OPC UA
// client (the library's node test client) browses, reads, writes and subscribes over None and
// Basic256Sha256 SignAndEncrypt, anonymously or with a user name.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "opcua/ua/codec/status.h"
#include "opcua/ua/server/process.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tests/ua_server/fake_library.h"
#include "tests/ua_server/raw_client.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using ua::server::LinkGroup;
using ua::server::LinkValue;
using ua::server::LinkVariable;

constexpr int32_t kGroupStation = 80001;
constexpr int32_t kGroupLifebit = 80002;
constexpr int32_t kVarBool = 2;       // writable Boolean
constexpr int32_t kVarInt = 3;        // writable Int32
constexpr int32_t kVarDouble = 4;     // read-only Double
constexpr int32_t kVarConnected = 5;  // read-only Boolean, never set
constexpr int32_t kVarLifebit = 8;    // Int32 of the second group

constexpr double kT1 = 1714979289123;  // 2024-05-06 07:08:09.123 UTC
constexpr double kT2 = 1714979300000;
constexpr double kT3 = 1714979301500;

InitData station_space(uint16_t port, const std::string& pki) {
  InitData s;
  s.port = port;
  s.pki = pki;
  s.groups = {LinkGroup{kGroupStation, "\xD0\x9A\xD0\x9F-1"}, LinkGroup{kGroupLifebit, "lifebit"}};
  const LinkValue good_t1{1, 0, kT1, kT1};
  const LinkValue waiting{0, ua::status::BadWaitingForInitialData, kT1, kT1};
  s.variables = {
      LinkVariable{kVarBool, kGroupStation, ua::server::kTypeBoolean, 3, "TS_1", good_t1},
      LinkVariable{kVarInt, kGroupStation, ua::server::kTypeInt32, 3, "TS_2", {2, 0, kT2, kT2}},
      LinkVariable{
          kVarDouble, kGroupStation, ua::server::kTypeDouble, 1, "TI_1", {12.5, 0, kT2, kT3}},
      LinkVariable{kVarConnected, kGroupStation, ua::server::kTypeBoolean, 1, "Connected", waiting},
      LinkVariable{
          kVarLifebit, kGroupLifebit, ua::server::kTypeInt32, 1, "lifebit", {42, 0, kT2, kT2}},
  };
  return s;
}

// A running server process with its fake library and a PKI folder of its own, on a port this
// process holds.
struct Running {
  TempDir dir;
  int port = held_port();
  FakeLibrary lib;
  bool is_ready = false;

  // `settings`: environment entries of the server process.
  explicit Running(bool login = false, const std::string& user = "",
                   const std::string& password = "", const std::vector<std::string>& settings = {})
      : lib(FEXLOR4_SERVER_PATH, settings) {
    InitData s = station_space(static_cast<uint16_t>(port), dir.path() + "/pki");
    s.login = login;
    s.user = user;
    s.password = password;
    lib.send(init_frame(s));
    is_ready = lib.next_of(fexlor4::kMsgReady, 60s).has_value();
  }
  bool ready() const { return is_ready; }
};

std::string read_request(const std::vector<std::string>& nodes) {
  std::string r = R"({"op":"read","nodes":[)";
  for (size_t i = 0; i < nodes.size(); ++i) r += (i ? ",\"" : "\"") + nodes[i] + "\"";
  return r + "]}";
}

TEST(UaServerProcess, AnonymousClientOverNoneBrowsesReadsWritesAndSubscribes) {
  Running r;
  ASSERT_TRUE(r.ready());
  UaClient c(ORV_UA_CLIENT_DIR, r.port);

  const Json eps = c.call(R"({"op":"endpoints","host":"127.0.0.1"})")["endpoints"];
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0]["mode"].str(), "None");
  EXPECT_EQ(eps[1]["mode"].str(), "SignAndEncrypt");
  EXPECT_EQ(eps[1]["policy"].str(), "Basic256Sha256");
  for (const Json& e : eps.items) {
    EXPECT_EQ(strings(e["tokens"]), std::vector<std::string>{"Anonymous"});
    EXPECT_EQ(e["url"].str(), "opc.tcp://127.0.0.1:" + std::to_string(r.port));
    EXPECT_EQ(e["server"]["applicationUri"].str(), "urn:orvastel:gateway");
    EXPECT_EQ(e["certificate"]["applicationUri"].str(), "urn:orvastel:gateway");
  }
  const Json servers = c.call(R"({"op":"findServers","host":"localhost"})")["servers"];
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(strings(servers[0]["discoveryUrls"]),
            std::vector<std::string>{"opc.tcp://localhost:" + std::to_string(r.port)});

  ASSERT_TRUE(c.call(R"({"op":"connect","mode":"None"})")["ok"].is_true());
  const Json objects = c.call(R"({"op":"browse","node":"i=85"})")["refs"];
  const Json* station = find_ref(objects, node(kGroupStation));
  ASSERT_NE(station, nullptr);
  EXPECT_EQ((*station)["browseName"].str(), "\xD0\x9A\xD0\x9F-1");
  EXPECT_EQ((*station)["nodeClass"].str(), "Object");
  EXPECT_NE(find_ref(objects, node(kGroupLifebit)), nullptr);
  EXPECT_NE(find_ref(objects, "ns=0;i=2253"), nullptr);
  std::vector<std::string> names;
  const Json vars = c.call(R"({"op":"browse","node":")" + node(kGroupStation) + "\"}")["refs"];
  for (const Json& ref : vars.items) {
    names.push_back(ref["browseName"].str() + "@" + ref["nodeId"].str());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"TS_1@ns=1;i=2", "TS_2@ns=1;i=3", "TI_1@ns=1;i=4",
                                             "Connected@ns=1;i=5"}));

  const Json v = c.call(read_request(
      {node(kVarBool), node(kVarInt), node(kVarDouble), node(kVarConnected), "i=2255"}))["values"];
  EXPECT_TRUE(v[0]["value"].is_true());
  EXPECT_EQ(v[0]["dataType"].str(), "Boolean");
  EXPECT_EQ(v[0]["source"].number, kT1);
  EXPECT_EQ(v[1]["value"].number, 2);
  EXPECT_EQ(v[1]["dataType"].str(), "Int32");
  EXPECT_EQ(v[2]["value"].number, 12.5);
  EXPECT_EQ(v[2]["dataType"].str(), "Double");
  EXPECT_EQ(v[2]["source"].number, kT2);
  EXPECT_EQ(v[2]["server"].number, kT3);
  EXPECT_EQ(v[3]["status"].str(), "BadWaitingForInitialData");
  EXPECT_EQ(strings(v[4]["value"]),
            (std::vector<std::string>{"http://opcfoundation.org/UA/", "urn:orvastel:gateway"}));

  // What generic clients read when they connect.
  const Json server = c.call(read_request({"i=3709", "i=2294", "i=2269", "i=11712"}))["values"];
  EXPECT_EQ(server[0]["value"].number, 0);  // RedundancySupport None
  EXPECT_FALSE(server[1]["value"].is_true());
  EXPECT_EQ(server[1]["status"].str(), "Good");
  EXPECT_EQ(strings(server[2]["value"]),
            std::vector<std::string>{"http://opcfoundation.org/UA-Profile/Server/EmbeddedUA2017"});
  EXPECT_EQ(server[3]["value"].number, 50000);

  // Updates reach reads and subscribers with the times the library gave.
  ASSERT_TRUE(
      c.call(R"({"op":"subscribe","nodes":[")" + node(kVarDouble) + "\"]}")["ok"].is_true());
  r.lib.send(update_frame({{kVarDouble, 101, 0, kT3, kT2}, {kVarDouble, 103, 0, kT3, kT2}}));
  const Json w = c.call(R"({"op":"waitValue","node":")" + node(kVarDouble) +
                        R"(","value":103,"timeoutMs":20000})");
  ASSERT_TRUE(w["ok"].is_true());
  const Json& first = w["stamps"][0];
  EXPECT_EQ(first["source"].number, kT2);  // the value at subscription time
  const Json& last = w["stamps"][w["stamps"].size() - 1];
  EXPECT_EQ(last["source"].number, kT3);
  EXPECT_EQ(last["server"].number, kT2);
  const Json after = c.call(read_request({node(kVarDouble)}))["values"][0];
  EXPECT_EQ(after["value"].number, 103);

  // Writes of a scalar of the variable's type go to the library; the rest is refused.
  EXPECT_EQ(c.call(write_request(kVarBool, "Boolean", "false"))["status"].str(), "Good");
  EXPECT_EQ(c.call(write_request(kVarInt, "Int32", "-7"))["status"].str(), "Good");
  EXPECT_EQ(c.call(write_request(kVarInt, "Double", "2"))["status"].str(), "BadTypeMismatch");
  EXPECT_EQ(c.call(write_request(kVarDouble, "Double", "5"))["status"].str(), "BadNotWritable");
  EXPECT_EQ(c.call(write_request(kVarBool, "Boolean", "true"))["status"].str(), "Good");
  std::vector<std::pair<int32_t, double>> writes;
  while (writes.size() < 3) {
    auto f = r.lib.next_of(fexlor4::kMsgWrite, 30s);
    ASSERT_TRUE(f.has_value());
    fexlor4::WriteEvent ev;
    ASSERT_TRUE(fexlor4::decode_write(f->body, ev));
    writes.emplace_back(ev.index, ev.value);
  }
  EXPECT_EQ(writes,
            (std::vector<std::pair<int32_t, double>>{{kVarBool, 0}, {kVarInt, -7}, {kVarBool, 1}}));
  // The answer is the library's verdict.
  r.lib.answer_writes_with(ua::status::BadNoCommunication);
  EXPECT_EQ(c.call(write_request(kVarInt, "Int32", "2"))["status"].str(), "BadNoCommunication");
  r.lib.answer_writes_with(ua::status::Good);
  // The node keeps its value: the gateway pushes the real state.
  EXPECT_EQ(c.call(read_request({node(kVarInt)}))["values"][0]["value"].number, 2);

  c.call(R"({"op":"disconnect"})");
  r.lib.close_link();
  EXPECT_EQ(r.lib.wait_exit(30s), 0);
  EXPECT_FALSE(port_accepts(r.port));
}

TEST(UaServerProcess, AnonymousOverSignAndEncryptWhenLoginIsOff) {
  Running r;
  ASSERT_TRUE(r.ready());
  UaClient c(ORV_UA_CLIENT_DIR, r.port);
  ASSERT_TRUE(c.call(R"({"op":"connect","mode":"SignAndEncrypt"})")["ok"].is_true());
  EXPECT_EQ(c.call(read_request({node(kVarLifebit)}))["values"][0]["value"].number, 42);
  ASSERT_TRUE(
      c.call(R"({"op":"subscribe","nodes":[")" + node(kVarLifebit) + "\"]}")["ok"].is_true());
  r.lib.send(update_frame({{kVarLifebit, 43, 0, kT3, kT3}}));
  EXPECT_TRUE(c.call(R"({"op":"waitValue","node":")" + node(kVarLifebit) +
                     R"(","value":43,"timeoutMs":20000})")["ok"]
                  .is_true());
  c.call(R"({"op":"disconnect"})");
}

TEST(UaServerProcess, LoginRequiredAcceptsOnlyTheRightUserOverAnEncryptedChannel) {
  // "пароль1" in UTF-8, as the library converts it.
  const std::string& right = kLoginPassword;
  Running r(true, "operator", right);
  ASSERT_TRUE(r.ready());
  UaClient c(ORV_UA_CLIENT_DIR, r.port);

  const Json eps = c.call(R"({"op":"endpoints"})")["endpoints"];
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0]["mode"].str(), "SignAndEncrypt");
  EXPECT_EQ(eps[0]["policy"].str(), "Basic256Sha256");
  EXPECT_EQ(strings(eps[0]["tokens"]), std::vector<std::string>{"UserName"});

  for (const auto& [what, request] : refused_logins()) {
    const auto t0 = std::chrono::steady_clock::now();
    const Json a = c.call(request);
    EXPECT_FALSE(a["ok"].is_true()) << what;
    EXPECT_FALSE(a["error"].str().empty()) << what;
    // The third refused password in a row waits 0.4 s for its answer.
    if (what == std::string("wrong user")) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
    }
  }
  const Json ok = c.call(R"({"op":"connect","mode":"SignAndEncrypt","user":"operator",)"
                         R"("password":")" +
                         right + "\"}");
  ASSERT_TRUE(ok["ok"].is_true()) << ok["error"].str();
  EXPECT_EQ(c.call(read_request({node(kVarDouble)}))["values"][0]["value"].number, 12.5);
  EXPECT_EQ(c.call(write_request(kVarInt, "Int32", "1"))["status"].str(), "Good");
  ASSERT_TRUE(r.lib.next_of(fexlor4::kMsgWrite, 30s).has_value());
  c.call(R"({"op":"disconnect"})");

  // The client that logged in is kept; refusals are logged once per minute, never with a
  // password.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(r.dir.path() + "/pki/trusted/certs"),
                          std::filesystem::directory_iterator{}),
            1);
  std::vector<std::string> lines;
  for (const Frame& f : r.lib.skipped()) {
    if (f.type == fexlor4::kMsgLog) lines.push_back(f.body);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "login refused for a client at 127.0.0.1 (1 refused since the last line)");
  struct stat st {};
  ASSERT_EQ(stat((r.dir.path() + "/pki/own/private/private_key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UaServerProcess, MalformedFramesFromTheLibraryAreFatal) {
  TempDir dir;
  const std::string valid_init =
      init_frame(station_space(static_cast<uint16_t>(held_port()), dir.path() + "/pki"));
  std::string bad_version = valid_init;
  bad_version[5] = 7;
  // Sets a frame's length field from its size.
  const auto framed = [](std::string f) {
    const uint32_t n = static_cast<uint32_t>(f.size() - 4);
    for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
    return f;
  };
  const std::string trailing = framed(valid_init + "x");
  std::string port_zero = valid_init;
  port_zero[9] = port_zero[10] = 0;
  const std::string cut = framed(valid_init.substr(0, 40));
  std::string bad_batch = update_frame({{kVarBool, 1, 0, kT1, kT1}});
  bad_batch[5] = 2;  // says two records, holds one
  const std::string huge(
      "\xFF\xFF\xFF\x7F"
      "U",
      5);
  struct Case {
    const char* what;
    std::vector<std::string> frames;
    std::string reason;
  };
  const Case cases[] = {
      {"unknown type", {std::string("\x01\x00\x00\x00X", 5)}, "frame type 88"},
      {"update before init", {update_frame({})}, "update before init"},
      {"protocol version", {bad_version}, "protocol version 7"},
      {"trailing bytes", {trailing}, "trailing bytes in init frame"},
      {"port 0", {port_zero}, "port 0"},
      {"cut init", {cut}, "init frame too short"},
      {"second init", {valid_init, valid_init}, "second init"},
      {"update batch size", {valid_init, bad_batch}, "update batch size"},
      {"frame length", {huge}, "frame length"},
  };
  for (const Case& c : cases) {
    FakeLibrary lib(FEXLOR4_SERVER_PATH);
    for (const std::string& f : c.frames) lib.send(f);
    const auto fatal = lib.next_of(fexlor4::kMsgFatal, 60s);
    ASSERT_TRUE(fatal.has_value()) << c.what;
    EXPECT_EQ(fatal->body, "malformed frame from the library: " + c.reason) << c.what;
    EXPECT_EQ(lib.wait_exit(30s), 2) << c.what;
  }
}

TEST(UaServerProcess, TakenPortIsReportedAndEndsTheProcess) {
  TempDir dir;
  const int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  FakeLibrary lib(FEXLOR4_SERVER_PATH);
  lib.send(init_frame(station_space(ntohs(a.sin6_port), dir.path() + "/pki")));
  const auto fatal = lib.next_of(fexlor4::kMsgFatal, 60s);
  close(holder);
  ASSERT_TRUE(fatal.has_value());
  EXPECT_TRUE(fatal->body.starts_with("cannot start the server: ")) << fatal->body;
  EXPECT_NE(fatal->body.find("in use"), std::string::npos) << fatal->body;
  EXPECT_EQ(lib.wait_exit(30s), 2);
}

TEST(UaServerProcess, ClosedLinkEndsTheProcessWhileAClientIsConnected) {
  Running r;
  ASSERT_TRUE(r.ready());
  UaClient c(ORV_UA_CLIENT_DIR, r.port);
  ASSERT_TRUE(c.call(R"({"op":"connect","mode":"None"})")["ok"].is_true());
  ASSERT_TRUE(c.call(R"({"op":"subscribe","nodes":[")" + node(kVarBool) + "\"]}")["ok"].is_true());
  r.lib.close_link();
  EXPECT_EQ(r.lib.wait_exit(30s), 0);
}

// A TCP connection to the server's port on the loopback address.
int connect_to(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// True when the server closes the connection within the limit (what it sent before is read
// and dropped).
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // Looked at once at least: a test that a loaded machine ran late may come past its limit.
  do {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(UaServerProcess, GarbageIsClosedAndServiceGoesOn) {
  Running r;
  ASSERT_TRUE(r.ready());
  const std::string garbage[] = {
      std::string("GET / HTTP/1.1\r\n\r\n"),
      std::string("HELF\xFF\xFF\xFF\x7F", 8),
      std::string("HELF\x08\x00\x00\x00", 8),
      std::string(100000, '\0'),
  };
  for (const std::string& g : garbage) {
    const int fd = connect_to(r.port);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, g.data(), g.size(), MSG_NOSIGNAL), 0);
    EXPECT_TRUE(closed_by_server(fd, 30s)) << g.substr(0, 8);
    close(fd);
  }
  UaClient c(ORV_UA_CLIENT_DIR, r.port);
  EXPECT_TRUE(c.call(R"({"op":"connect","mode":"None"})")["ok"].is_true());
  c.call(R"({"op":"disconnect"})");
}

std::string loopback(int n) {
  return "127.0.0." + std::to_string(n);
}

// The log lines the server sent to the library that start with `prefix`: the first is waited
// for (only a hang runs into the bound), then whatever follows without a pause of 200 ms.
std::vector<std::string> log_lines(FakeLibrary& lib, const std::string& prefix) {
  const auto matching = [&] {
    std::vector<std::string> lines;
    for (const Frame& f : lib.skipped()) {
      if (f.type == fexlor4::kMsgLog && f.body.starts_with(prefix)) lines.push_back(f.body);
    }
    return lines;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (matching().empty() && std::chrono::steady_clock::now() < deadline) {
    lib.next_of(0xFF, 200ms);
  }
  while (lib.next_of(0xFF, 200ms)) {
  }
  return matching();
}

bool refused_busy(const std::optional<ua::test::ServerMessage>& m) {
  return m && m->type == "ERR" && m->status == ua::status::BadTcpServerTooBusy;
}

TEST(UaServerProcess, ClientsBeyondTheLimitsGetAnErrAtOnce) {
  Running r;
  ASSERT_TRUE(r.ready());
  using ua::test::RawClient;
  // One address opens its channels up to its share; the next connection is refused.
  std::vector<std::unique_ptr<RawClient>> open;
  for (size_t k = 0; k < ua::server::kMaxConnectionsPerAddress; ++k) {
    open.push_back(std::make_unique<RawClient>(loopback(2), r.port));
    ASSERT_TRUE(open.back()->open_channel()) << k;
  }
  RawClient greedy(loopback(2), r.port);
  ASSERT_TRUE(greedy.connected());
  EXPECT_TRUE(refused_busy(greedy.first_message()));

  // Other addresses take the remaining channels; the client after them is refused too.
  for (int a = 3; open.size() < ua::server::kMaxConnections; ++a) {
    for (size_t k = 0;
         k < ua::server::kMaxConnectionsPerAddress && open.size() < ua::server::kMaxConnections;
         ++k) {
      open.push_back(std::make_unique<RawClient>(loopback(a), r.port));
      ASSERT_TRUE(open.back()->open_channel()) << a << "/" << k;
    }
  }
  RawClient late(loopback(20), r.port);
  ASSERT_TRUE(late.connected());
  EXPECT_TRUE(refused_busy(late.hello()));

  // A channel that closes makes room.
  open.pop_back();
  bool in = false;
  for (int tries = 0; tries < 300 && !in; ++tries) {
    RawClient next(loopback(21), r.port);
    in = next.open_channel();
    if (!in) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(in);
  EXPECT_EQ(log_lines(r.lib, "connection refused for a client at 127.0.0.2 ").size(), 1u);
}

TEST(UaServerProcess, RefusalsFromManyAddressesWriteTheFirstLineAtOnceThenOneAMinute) {
  Running r;
  ASSERT_TRUE(r.ready());
  using ua::test::RawClient;
  std::vector<std::unique_ptr<RawClient>> open;
  for (int a = 2; open.size() < ua::server::kMaxConnections; ++a) {
    for (size_t k = 0; k < ua::server::kMaxConnectionsPerAddress; ++k) {
      open.push_back(std::make_unique<RawClient>(loopback(a), r.port));
      ASSERT_TRUE(open.back()->open_channel()) << a << "/" << k;
    }
  }
  {
    RawClient late(loopback(100), r.port);
    EXPECT_TRUE(refused_busy(late.hello()));
  }
  const auto first = r.lib.next_of(fexlor4::kMsgLog, 10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body,
            "connection refused for a client at 127.0.0.100 (1 refused since the last line)");
  // 150 more, each from an address of its own, are counted into the line a minute later.
  for (int a = 101; a <= 250; ++a) {
    RawClient late(loopback(a), r.port);
    EXPECT_TRUE(refused_busy(late.hello())) << a;
  }
  EXPECT_EQ(log_lines(r.lib, "connection refused"), std::vector<std::string>{});
}

TEST(UaServerProcess, SessionsNobodyActivatesLockNobodyOut) {
  Running r;
  ASSERT_TRUE(r.ready());
  ua::test::RawClient idle(loopback(2), r.port);
  ASSERT_TRUE(idle.open_channel());
  for (size_t k = 0; k < ua::server::kMaxSessions; ++k) {
    const auto created = idle.call(ua::test::create_session_request(3600000));
    ASSERT_TRUE(created.has_value());
    ua::Decoder d(created->body);
    ASSERT_EQ(ua::decode_message_type(d), ua::id::CreateSessionResponse) << k;
  }
  // They keep a client out only while they are new: it is refused cleanly until then.
  UaClient c(ORV_UA_CLIENT_DIR, r.port);
  Json connected;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    connected = c.call(R"({"op":"connect","mode":"None"})");
    if (connected["ok"].is_true()) break;
    ASSERT_NE(connected["error"].str().find("BadTooManySessions"), std::string::npos)
        << connected["error"].str();
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(connected["ok"].is_true()) << connected["error"].str();
  EXPECT_EQ(c.call(read_request({node(kVarLifebit)}))["values"][0]["value"].number, 42);
  c.call(R"({"op":"disconnect"})");
}

// 32 clients from four addresses from `first_address` on, each with an activated session
// asking for an hour.
void fill_sessions(int port, std::vector<std::unique_ptr<ua::test::RawClient>>& clients,
                   std::vector<ua::NodeId>& tokens, int first_address) {
  for (size_t k = 0; k < ua::server::kMaxSessions; ++k) {
    clients.push_back(std::make_unique<ua::test::RawClient>(
        loopback(first_address + static_cast<int>(k / ua::server::kMaxConnectionsPerAddress)),
        port));
    ASSERT_TRUE(clients.back()->open_channel()) << k;
    const ua::test::RawClient::Opened o = clients.back()->session();
    ASSERT_EQ(o.result, ua::status::Good) << k;
    tokens.push_back(o.token);
  }
}

TEST(UaServerProcess, SessionsOfVanishedClientsMakeRoomLiveOnesAreKept) {
  Running r;
  ASSERT_TRUE(r.ready());
  using ua::test::RawClient;
  const auto fill = [&](std::vector<std::unique_ptr<RawClient>>& clients,
                        std::vector<ua::NodeId>& tokens, int first_address) {
    fill_sessions(r.port, clients, tokens, first_address);
  };
  std::vector<std::unique_ptr<RawClient>> vanished;
  std::vector<ua::NodeId> vanished_tokens;
  fill(vanished, vanished_tokens, 2);
  // They die without CloseSession; the next client gets a session at once.
  vanished.clear();
  UaClient c(ORV_UA_CLIENT_DIR, r.port);
  const Json connected = c.call(R"({"op":"connect","mode":"None"})");
  ASSERT_TRUE(connected["ok"].is_true()) << connected["error"].str();
  EXPECT_EQ(c.call(read_request({node(kVarLifebit)}))["values"][0]["value"].number, 42);
  c.call(R"({"op":"disconnect"})");

  // 32 clients that stay connected: a further session is refused, each keeps its own.
  std::vector<std::unique_ptr<RawClient>> live;
  std::vector<ua::NodeId> live_tokens;
  fill(live, live_tokens, 10);
  EXPECT_EQ(live.front()->session().result, ua::status::BadTooManySessions);
  for (size_t k = 0; k < live.size(); ++k) {
    EXPECT_EQ(live[k]->read(live_tokens[k], ua::NodeId(1, kVarLifebit)), ua::status::Good) << k;
  }
  // The first push-out is logged at once; the 31 after it within the minute are counted into
  // one later line.
  const std::vector<std::string> lines = log_lines(r.lib, "session pushed out");
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "session pushed out for a client at 127.0.0.2 (1 pushed out since the last line)");
}

TEST(UaServerProcess, ClientsReconnectingAtOnceAfterAnOutageAllGetSessions) {
  Running r;
  ASSERT_TRUE(r.ready());
  using ua::test::RawClient;
  // The table is full of the activated sessions of clients whose channels are gone.
  {
    std::vector<std::unique_ptr<RawClient>> vanished;
    std::vector<ua::NodeId> tokens;
    fill_sessions(r.port, vanished, tokens, 2);
    if (HasFatalFailure()) return;
  }

  // Library clients connect at once, each from an address of its own.
  constexpr int kLibraryClients = 8;
  const auto host = [](int k) { return loopback(40 + k); };
  std::vector<std::unique_ptr<UaClient>> clients;
  for (int k = 0; k < kLibraryClients; ++k) {
    clients.push_back(std::make_unique<UaClient>(ORV_UA_CLIENT_DIR, r.port));
  }
  for (int k = 0; k < kLibraryClients; ++k) {  // every script is up before the first connects
    const Json eps = clients[k]->call(R"({"op":"endpoints","host":")" + host(k) + "\"}");
    ASSERT_EQ(eps["endpoints"].size(), 2u) << k;
  }
  std::vector<Json> connected(kLibraryClients);
  {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < kLibraryClients; ++k) {
      threads.emplace_back([&, k] {
        while (!go) std::this_thread::yield();
        connected[k] =
            clients[k]->call(R"({"op":"connect","mode":"None","host":")" + host(k) + "\"}");
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
  }
  for (int k = 0; k < kLibraryClients; ++k) {
    EXPECT_TRUE(connected[k]["ok"].is_true()) << k << ": " << connected[k]["error"].str();
  }

  // Raw clients from as many addresses: every CreateSession is answered before the first
  // ActivateSession is sent.
  constexpr int kRawClients = 16;
  std::vector<std::unique_ptr<RawClient>> raw;
  for (int k = 0; k < kRawClients; ++k) {
    raw.push_back(std::make_unique<RawClient>(loopback(60 + k), r.port));
    ASSERT_TRUE(raw.back()->open_channel()) << k;
  }
  for (auto& c : raw) ASSERT_TRUE(c->send_create_session());
  std::vector<RawClient::Opened> created;
  for (auto& c : raw) created.push_back(c->session_created());
  for (int k = 0; k < kRawClients; ++k) {
    ASSERT_EQ(created[k].result, ua::status::Good) << k;
    EXPECT_EQ(raw[k]->activate(created[k].token), ua::status::Good) << k;
  }

  // Every client that got a session keeps it.
  for (int k = 0; k < kRawClients; ++k) {
    EXPECT_EQ(raw[k]->read(created[k].token, ua::NodeId(1, kVarLifebit)), ua::status::Good) << k;
  }
  for (int k = 0; k < kLibraryClients; ++k) {
    if (!connected[k]["ok"].is_true()) continue;
    const Json v = clients[k]->call(read_request({node(kVarLifebit)}));
    EXPECT_EQ(v["values"][0]["value"].number, 42) << k;
    clients[k]->call(R"({"op":"disconnect"})");
  }
}

// Clients that subscribe and vanish without closing their sessions, one after another, each
// get all their items, and so does a client after them; a client that stays keeps its items.
TEST(UaServerProcess, ItemsOfVanishedClientsGoToTheClientsAfterThemLiveOnesKeepTheirs) {
  constexpr size_t kBudget = 12;
  Running r(false, "", "", {"FEXLOR4_SERVER_MAX_ITEMS=" + std::to_string(kBudget)});
  ASSERT_TRUE(r.ready());
  using ua::test::RawClient;
  const std::vector<ua::NodeId> all = {ua::NodeId(1, kVarBool), ua::NodeId(1, kVarInt),
                                       ua::NodeId(1, kVarDouble), ua::NodeId(1, kVarConnected),
                                       ua::NodeId(1, kVarLifebit)};
  const std::vector<uint32_t> all_good(all.size(), ua::status::Good);
  RawClient live(loopback(2), r.port);
  ASSERT_TRUE(live.open_channel());
  const RawClient::Opened live_session = live.session();
  ASSERT_EQ(live_session.result, ua::status::Good);
  ASSERT_EQ(live.subscribe(live_session.token, all), all_good);

  // Each holds what remains once it is gone: the budget is full from the second one on.
  constexpr int kVanishing = 6;
  for (int k = 0; k < kVanishing; ++k) {
    RawClient c(loopback(10 + k), r.port);
    ASSERT_TRUE(c.open_channel()) << k;
    const RawClient::Opened o = c.session();
    ASSERT_EQ(o.result, ua::status::Good) << k;
    EXPECT_EQ(c.subscribe(o.token, all), all_good) << k;
  }
  RawClient next(loopback(30), r.port);
  ASSERT_TRUE(next.open_channel());
  const RawClient::Opened next_session = next.session();
  ASSERT_EQ(next_session.result, ua::status::Good);
  EXPECT_EQ(next.subscribe(next_session.token, all), all_good);
  const std::vector<std::string> freed = log_lines(r.lib, "vanished client's session closed");
  ASSERT_FALSE(freed.empty());
  EXPECT_EQ(freed[0],
            "vanished client's session closed to free its subscriptions for a client at "
            "127.0.0.10 (1 closed since the last line)");

  // Only live clients hold items now: beyond the budget items are refused, and that is logged.
  const std::vector<uint32_t> more = next.subscribe(next_session.token, all);
  ASSERT_EQ(more.size(), all.size());
  EXPECT_EQ(std::count(more.begin(), more.end(), ua::status::Good),
            static_cast<long>(kBudget - 2 * all.size()));
  EXPECT_EQ(more.back(), ua::status::BadTooManyMonitoredItems);
  const std::vector<std::string> refused = log_lines(r.lib, "monitored items refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], "monitored items refused, all " + std::to_string(kBudget) +
                            " in use, for a client at 127.0.0.30 (3 refused since the last line)");
  // The first client's items were never touched: its first answer carries each of them.
  EXPECT_EQ(live.publish(live_session.token), all.size());
}

// Library clients that crash one after another, each subscribed to every variable: the next
// one subscribes them all and gets their changes.
TEST(UaServerProcess, LibraryClientsThatCrashLeaveTheirItemsToTheNextOne) {
  Running r(false, "", "", {"FEXLOR4_SERVER_MAX_ITEMS=8"});
  ASSERT_TRUE(r.ready());
  std::string all;
  for (int32_t v : {kVarBool, kVarInt, kVarDouble, kVarConnected, kVarLifebit}) {
    all += (all.empty() ? "\"" : ",\"") + node(v) + "\"";
  }
  const std::string subscribe = R"({"op":"subscribe","nodes":[)" + all + "]}";
  for (int k = 0; k < 3; ++k) {
    UaClient c(ORV_UA_CLIENT_DIR, r.port);
    const Json connected = c.call(R"({"op":"connect","mode":"None"})");
    ASSERT_TRUE(connected["ok"].is_true()) << k << ": " << connected["error"].str();
    const Json subscribed = c.call(subscribe);
    ASSERT_TRUE(subscribed["ok"].is_true()) << k << ": " << subscribed["error"].str();
    r.lib.send(update_frame({{kVarLifebit, 100.0 + k, 0, kT3, kT3}}));
    EXPECT_TRUE(c.call(R"({"op":"waitValue","node":")" + node(kVarLifebit) + R"(","value":)" +
                       std::to_string(100 + k) + R"(,"timeoutMs":20000})")["ok"]
                    .is_true())
        << k;
    c.crash();
  }
}

TEST(UaServerProcess, ChannelsWithoutASessionAndPartlyReceivedRequestsHoldLittleMemory) {
  Running r;
  ASSERT_TRUE(r.ready());
  using ua::test::RawClient;
  // Before its session is activated a channel carries what the handshake needs (a session
  // request with a 24 KiB certificate chain, in 8 KiB chunks), no more.
  {
    RawClient stranger(loopback(2), r.port);
    ASSERT_TRUE(stranger.open_channel());
    std::string create;
    ua::Encoder e(create);
    ua::encode_message_type(e, ua::id::CreateSessionRequest);
    ua::encode_request_header(e, ua::RequestHeader{});
    ua::server::test::encode_create_session(e, std::string(32, 'n'), std::string(24576, 'c'),
                                            60000);
    const auto created = stranger.call(create, 8192);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(ua::test::answer_of(created->body).type, ua::id::CreateSessionResponse);
    const auto refused = stranger.call(std::string(70000, 'x'));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->type, "ERR");
    EXPECT_EQ(refused->status, ua::status::BadTcpMessageTooLarge);
  }

  // Sixteen logged-in channels each hold 1 MiB of an unfinished request: beyond each one's
  // share the budget runs out, and the channels that find it spent are closed.
  std::vector<std::unique_ptr<RawClient>> greedy;
  for (int k = 0; k < 16; ++k) {
    greedy.push_back(std::make_unique<RawClient>(loopback(10 + k / 8), r.port));
    ASSERT_TRUE(greedy.back()->open_channel()) << k;
    ASSERT_EQ(greedy.back()->session().result, ua::status::Good) << k;
  }
  constexpr uint32_t kRequest = 1000;
  for (auto& g : greedy) g->send_partial(kRequest, 1 << 20);

  // Meanwhile a client reads 10000 nodes in one request.
  UaClient c(ORV_UA_CLIENT_DIR, r.port);
  const Json connected = c.call(R"({"op":"connect","mode":"None"})");
  ASSERT_TRUE(connected["ok"].is_true()) << connected["error"].str();
  const Json values = c.call(read_request(std::vector<std::string>(10000, node(kVarLifebit))));
  ASSERT_EQ(values["values"].size(), 10000u) << values["error"].str();
  EXPECT_EQ(values["values"][9999]["value"].number, 42);
  c.call(R"({"op":"disconnect"})");

  // Each greedy channel's request either went through (and failed to decode) or was refused.
  size_t refused = 0;
  for (auto& g : greedy) {
    const auto m = g->finish_partial(kRequest);
    if (m && m->type == "MSG") continue;
    ++refused;
    if (m) {
      EXPECT_EQ(m->type, "ERR");
      EXPECT_EQ(m->status, ua::status::BadTcpServerTooBusy);
    }
  }
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, 15u);
}

// A held set of sockets, closed with their owner.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) close(fd);
  }
};

TEST(UaServerProcess, IdleAndSlowConnectionsLockNobodyOut) {
  // A thousand idle connections from fifty addresses, ten clients that send their HEL one byte
  // a second: a normal client still gets in, the slow ones are closed after the handshake time.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1200) GTEST_SKIP() << "too few file descriptors";

  Running r;
  ASSERT_TRUE(r.ready());
  UaClient c(ORV_UA_CLIENT_DIR, r.port);
  c.call(R"({"op":"disconnect"})");  // the client program is up

  Sockets idle;
  for (int k = 0; k < 1000; ++k) {
    const int fd = ua::test::connect_from(loopback(2 + k % 50), r.port);
    ASSERT_GE(fd, 0) << k;
    idle.fds.push_back(fd);
  }
  Sockets slow;
  for (int k = 0; k < 10; ++k) {
    slow.fds.push_back(ua::test::connect_from(loopback(100 + k), r.port));
    ASSERT_GE(slow.fds.back(), 0);
  }
  const auto slow_start = std::chrono::steady_clock::now();
  std::string hello;
  ua::channel::write_hello(hello, {0, 65536, 65536, 0, 0, "opc.tcp://localhost:4840"});
  std::atomic<bool> stop{false};
  // Sends to a connection the server closed fail, and are meant to.
  std::thread drip([&] {
    for (size_t i = 0; i < hello.size() && !stop; ++i) {
      for (int fd : slow.fds) ::send(fd, &hello[i], 1, MSG_NOSIGNAL);
      for (int w = 0; w < 10 && !stop; ++w) std::this_thread::sleep_for(100ms);
    }
  });

  const auto t0 = std::chrono::steady_clock::now();
  const Json connected = c.call(R"({"op":"connect","mode":"None"})");
  const Json value = c.call(read_request({node(kVarLifebit)}))["values"][0];
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(connected["ok"].is_true()) << connected["error"].str();
  EXPECT_EQ(value["value"].number, 42);
  std::printf(
      "[ figure ] connect, activate and read beside 1000 idle and 10 slow: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  c.call(R"({"op":"disconnect"})");

  // The slow clients are closed long before their HEL is through (it takes ~50 s).
  for (size_t k = 0; k < slow.fds.size(); ++k) {
    const auto left = 40s - (std::chrono::steady_clock::now() - slow_start);
    EXPECT_TRUE(
        closed_by_server(slow.fds[k], std::chrono::duration_cast<std::chrono::milliseconds>(left)))
        << k;
  }
  stop = true;
  drip.join();
  // Hundreds of refusals from fifty addresses: the first line at once, the rest counted into
  // one line a minute.
  const std::vector<std::string> lines = log_lines(r.lib, "connection refused for ");
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 2u);
}

}  // namespace
}  // namespace orv::test
