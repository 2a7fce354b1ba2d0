// Dispatch without sockets: which services need a session, what a client gets for an unknown
// or broken request, and the library's values and writes going through the space.

#include "opcua/ua/server/server.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"
#include "tests/ua_server/raw_client.h"

namespace orv::ua::server {
namespace {

// One response as the send hook saw it. `connection` and `request_id` are what the server
// addressed it to. `type`, `handle` and `result` come from the message type and the response
// header. `rest` keeps the service-specific bytes, so a ServiceFault leaves it empty.
struct Sent {
  uint64_t connection;
  uint32_t request_id;
  uint32_t type;
  uint32_t handle;
  uint32_t result;
  std::string rest;  // after the response header
};

// A Server with no sockets: one group and one Int32 variable at index 10 in group 1, the node
// NodeId(1, 10) that the tests read and write. The hooks record each response in `sent`, each
// accepted command in `commands` and each log line in `logged`. `ch` is handed to every request;
// tests change its connection and peer address to act as another channel or client.
struct Fixture {
  crypto::ServerIdentity identity;  // None channels only: no key needed
  std::vector<Sent> sent;
  // What the command hook receives: `ticket` is what the test later passes to server->verdict to
  // decide the command, and `value` arrives as a double whatever the written type.
  struct Command {
    uint32_t ticket;
    int32_t index;
    double value;
  };
  std::vector<Command> commands;
  bool link_takes = true;  // the library link has room for commands
  std::vector<std::string> logged;
  std::unique_ptr<Server> server;
  ChannelView ch;

  explicit Fixture(SubscriptionLimits limits = {}) {
    LinkInit init;
    init.port = 4840;
    init.groups = {{1, "group"}};
    init.variables = {{10, 1, kTypeInt32, 3, "v", {5, 0, 1000, 2000}}};
    DiscoveryConfig d;
    d.port = 4840;
    d.names.host = "board";
    std::string user, password;
    ServerHooks hooks;
    // Decodes the header of every response eagerly: the timestamp and diagnostics are skipped and
    // the string table is expected empty. A response the hook cannot decode therefore shows up as
    // a failed expectation, not as a wrong `rest`.
    hooks.send = [this](uint64_t c, uint32_t id, std::string_view body) {
      Decoder dec(body);
      Sent s{c, id, decode_message_type(dec), 0, 0, {}};
      dec.date_time();
      s.handle = dec.u32();
      s.result = dec.u32();
      dec.diagnostic_info();
      EXPECT_EQ(dec.length(), 0);  // string table
      dec.extension_object();
      s.rest = std::string(dec.rest());
      sent.push_back(std::move(s));
    };
    // When `link_takes` is false the command is neither recorded nor accepted; the server is
    // expected to answer such a write with BadResourceUnavailable.
    hooks.command = [this](uint32_t t, int32_t i, double v) {
      if (link_takes) commands.push_back({t, i, v});
      return link_takes;
    };
    hooks.log = [this](std::string_view line) { logged.emplace_back(line); };
    server =
        std::make_unique<Server>(init, identity, d, Credentials(user, password), hooks, limits);
    ch.connection = 3;
    ch.mode = SecurityMode::None;
    ch.policy = kPolicyNone;
    ch.peer_address = "10.0.0.1";
  }

  // Message type, then a request header carrying `token` and `handle`, then `rest` appended byte
  // for byte, valid or not; tests also use it directly to send with another request id, a later
  // time or a truncated body.
  std::string request(uint32_t type, const NodeId& token, uint32_t handle,
                      const std::string& rest) {
    std::string b;
    Encoder e(b);
    encode_message_type(e, type);
    RequestHeader h;
    h.authentication_token = token;
    h.request_handle = handle;
    encode_request_header(e, h);
    return b + rest;
  }

  // Sends with request id 5 at the current time and returns the newest recorded response. That is
  // this request's answer only when the server answers at once, so write tests that wait for
  // verdicts call server->request and compare sizes of `sent` instead. The returned reference
  // lasts until the next response is appended.
  const Sent& call(uint32_t type, const NodeId& token, const std::string& rest,
                   uint32_t handle = 77) {
    server->request(ch, 5, request(type, token, handle, rest), std::chrono::steady_clock::now());
    EXPECT_FALSE(sent.empty());
    return sent.back();
  }

  // An activated anonymous session's token.
  NodeId session() {
    // CreateSessionRequest fields in standard order: a client description with application type 1
    // (Client) and no discovery URLs, the server URI, the endpoint URL, the session name, a
    // 32-byte nonce, no certificate, a 60 s timeout and no response size limit.
    std::string cs;
    Encoder e(cs);
    e.null_string();
    e.null_string();
    e.localized_text({});
    e.i32(1);
    e.null_string();
    e.null_string();
    e.length(0);
    e.null_string();
    e.string(std::string_view("opc.tcp://board:4840"));
    e.null_string();
    e.byte_string(std::string_view(std::string(32, 'n')));
    e.byte_string(ByteString());
    e.f64(60000);
    e.u32(0);
    const Sent& created = call(id::CreateSessionRequest, NodeId(), cs);
    EXPECT_EQ(created.result, status::Good);
    // The response begins with the session id and then the authentication token; only the token
    // goes into later request headers.
    Decoder d(created.rest);
    d.node_id();
    const NodeId token = d.node_id();
    EXPECT_EQ(activate(token), status::Good);
    return token;
  }

  // The result of an anonymous ActivateSession of `token` on the channel `ch`.
  uint32_t activate(const NodeId& token) {
    // Anonymous ActivateSession over security None: no client signature, certificates or locales,
    // an anonymous identity token with the server's anonymous policy id, and no token signature.
    // It runs on whatever `ch` holds at the time, which the budget test uses to move a session to
    // a new connection.
    std::string as;
    Encoder a(as);
    a.null_string();
    a.byte_string(ByteString());
    a.length(0);
    a.length(0);
    ExtensionObject anonymous;
    anonymous.type_id = NodeId(0, id::AnonymousIdentityToken);
    anonymous.encoding = 1;
    Encoder t(anonymous.body);
    t.string(kAnonymousPolicyId);
    a.extension_object(anonymous);
    a.null_string();
    a.byte_string(ByteString());
    return call(id::ActivateSessionRequest, token, as).result;
  }
};

// ReadRequest fields: maxAge 0, both timestamps, and one ReadValueId for the Value of NodeId(1,
// index) with no index range, no data encoding.
std::string read_value_of(int32_t index) {
  std::string b;
  Encoder e(b);
  e.f64(0);
  e.u32(2);  // both times
  e.length(1);
  e.node_id(NodeId(1, static_cast<uint32_t>(index)));
  e.u32(id::ValueAttr);
  e.null_string();
  e.qualified_name({});
  return b;
}

// A WriteRequest body of the values given.
std::string write_of(const std::vector<std::pair<NodeId, Value>>& writes) {
  // Each DataValue carries only a value, its variant type taken from the alternative held in
  // `value`. Results come back in the order of `writes`.
  std::string b;
  Encoder e(b);
  e.length(static_cast<int32_t>(writes.size()));
  for (const auto& [node, value] : writes) {
    e.node_id(node);
    e.u32(id::ValueAttr);
    e.null_string();
    DataValue dv;
    dv.has_value = true;
    dv.value.scalar = value;
    dv.value.type = type_of(value);
    e.data_value(dv);
  }
  return b;
}

// Assumes `s` is a WriteResponse: the results array is the first thing after its header.
std::vector<uint32_t> write_results(const Sent& s) {
  Decoder d(s.rest);
  std::vector<uint32_t> r(static_cast<size_t>(d.length()));
  for (uint32_t& x : r) x = d.status_code();
  return r;
}

// GetEndpoints needs no session and is expected to answer Good even with twelve 0xFF bytes as its
// body. Request id 5 and connection 3 echo the ones set by call and the Fixture constructor.
TEST(UaServer, ServicesWithoutASessionAreRefusedAndUnknownOnesUnsupported) {
  Fixture f;
  const Sent& eps = f.call(id::GetEndpointsRequest, NodeId(), std::string(12, '\xFF'));
  EXPECT_EQ(eps.type, id::GetEndpointsResponse);
  EXPECT_EQ(eps.result, status::Good);
  EXPECT_EQ(eps.request_id, 5u);
  EXPECT_EQ(eps.connection, 3u);

  // An unsupported service without a session is expected to report BadServiceUnsupported, not a
  // session error.
  EXPECT_EQ(f.call(id::CallRequest, NodeId(), "").result, status::BadServiceUnsupported);
  // A Read without a session: a ServiceFault that echoes handle 91 and carries nothing after its
  // header.
  const Sent& no_session = f.call(id::ReadRequest, NodeId(), read_value_of(10), 91);
  EXPECT_EQ(no_session.type, id::ServiceFault);
  EXPECT_EQ(no_session.result, status::BadSessionIdInvalid);
  EXPECT_EQ(no_session.handle, 91u);
  EXPECT_TRUE(no_session.rest.empty());

  const NodeId token = f.session();
  EXPECT_EQ(f.call(id::ReadRequest, token, read_value_of(10)).type, id::ReadResponse);
  // Each of these types, including the bare number, must be refused as unsupported even inside an
  // activated session.
  const uint32_t unsupported[] = {id::CallRequest, id::AddNodesRequest, id::HistoryReadRequest,
                                  id::RegisterServerRequest, 12345};
  for (uint32_t type : unsupported) {
    const Sent& s = f.call(type, token, "");
    EXPECT_EQ(s.type, id::ServiceFault) << type;
    EXPECT_EQ(s.result, status::BadServiceUnsupported) << type;
  }
  // Another channel may not use the session.
  f.ch.connection = 4;
  // Only the connection changes and the token stays valid, so the refusal shows that a session is
  // bound to the channel that activated it.
  EXPECT_EQ(f.call(id::ReadRequest, token, read_value_of(10)).result,
            status::BadSecureChannelIdInvalid);
}

// Every proper prefix of a valid Read, from the empty body to one byte short of whole, is sent
// with request id 6. Each must get exactly one ServiceFault with BadDecodingError; the complete
// request itself is never sent.
TEST(UaServer, BrokenRequestsGetBadDecodingError) {
  Fixture f;
  const NodeId token = f.session();
  const std::string whole = f.request(id::ReadRequest, token, 9, read_value_of(10));
  for (size_t n = 0; n < whole.size(); ++n) {
    const size_t before = f.sent.size();
    f.server->request(f.ch, 6, std::string_view(whole).substr(0, n),
                      std::chrono::steady_clock::now());
    ASSERT_EQ(f.sent.size(), before + 1) << n;
    EXPECT_EQ(f.sent.back().type, id::ServiceFault) << n;
    EXPECT_EQ(f.sent.back().result, status::BadDecodingError) << n;
  }
}

TEST(UaServer, LibraryValuesAreReadAndWritesBecomeCommands) {
  Fixture f;
  const NodeId token = f.session();
  // The test reads back the first field of LinkValue as the value, the third as the source time
  // and the fourth as the server time, all in Unix milliseconds.
  f.server->update(10, LinkValue{-9, 0, 1714979289123, 1714979289124});
  const Sent& r = f.call(id::ReadRequest, token, read_value_of(10));
  ASSERT_EQ(r.result, status::Good);
  Decoder d(r.rest);
  ASSERT_EQ(d.length(), 1);
  const DataValue v = d.data_value();
  EXPECT_EQ(std::get<int32_t>(v.value.scalar), -9);
  EXPECT_EQ(to_unix_ms(v.source_time), 1714979289123.0);
  EXPECT_EQ(to_unix_ms(v.server_time), 1714979289124.0);

  const size_t before = f.sent.size();
  // Sent directly because no response exists yet: the write becomes command index 10 with value
  // 4.0 and waits for the library.
  f.server->request(f.ch, 6,
                    f.request(id::WriteRequest, token, 78, write_of({{NodeId(1, 10), int32_t{4}}})),
                    std::chrono::steady_clock::now());
  ASSERT_EQ(f.commands.size(), 1u);
  EXPECT_EQ(f.commands[0].index, 10);
  EXPECT_EQ(f.commands[0].value, 4.0);
  // Answered once the library has decided.
  EXPECT_EQ(f.sent.size(), before);
  // The verdict on the only ticket decides the last pending command, so the WriteResponse goes out
  // inside this call.
  f.server->verdict(f.commands[0].ticket, status::Good);
  ASSERT_EQ(f.sent.size(), before + 1);
  EXPECT_EQ(f.sent.back().type, id::WriteResponse);
  EXPECT_EQ(write_results(f.sent.back()), std::vector<uint32_t>{status::Good});
}

// Each write of a request gets its own verdict; the response goes out when the last command
// is decided, the library's silence turns into BadTimeout, a gone connection gets nothing.
TEST(UaServer, AWriteIsAnsweredWhenTheLibraryHasDecidedEachCommand) {
  using Clock = std::chrono::steady_clock;
  // No variable exists at index 999, so writes to it are expected to fail with BadNodeIdUnknown
  // without becoming commands.
  const NodeId unknown(1, 999);
  // Each case runs in a fresh Fixture. Writes that fail on their own, such as an unknown node or a
  // wrong type, never become commands, so `verdicts` covers only the writes that do.
  struct Case {
    const char* what;
    std::vector<std::pair<NodeId, Value>> writes;
    bool link_takes;
    std::vector<uint32_t> verdicts;  // for the commands, in the order they were sent
    bool reversed;                   // verdicts come last command first
    bool timeout;                    // no verdict for the last command
    bool close;                      // the connection goes before the verdicts
    std::vector<uint32_t> expected;  // empty: no response at all
  };
  // In "mixed", writes 2 and 3 fail at once (unknown node; a bool to the Int32 variable), so the
  // commands are writes 1 and 4. Verdicts are given to ticket 1 then ticket 0, yet results stay in
  // write order. In "library silent" the second of two commands gets no verdict and times out.
  const Case cases[] = {
      {"good",
       {{NodeId(1, 10), int32_t{2}}},
       true,
       {status::Good},
       false,
       false,
       false,
       {status::Good}},
      {"no link",
       {{NodeId(1, 10), int32_t{1}}},
       true,
       {status::BadNoCommunication},
       false,
       false,
       false,
       {status::BadNoCommunication}},
      {"mixed, decided in reverse",
       {{NodeId(1, 10), int32_t{1}},
        {unknown, int32_t{1}},
        {NodeId(1, 10), true},
        {NodeId(1, 10), int32_t{2}}},
       true,
       {status::Good, status::BadNoCommunication},
       true,
       false,
       false,
       {status::Good, status::BadNodeIdUnknown, status::BadTypeMismatch,
        status::BadNoCommunication}},
      {"no command in it",
       {{unknown, int32_t{1}}},
       true,
       {},
       false,
       false,
       false,
       {status::BadNodeIdUnknown}},
      {"link full",
       {{NodeId(1, 10), int32_t{1}}},
       false,
       {},
       false,
       false,
       false,
       {status::BadResourceUnavailable}},
      {"library silent",
       {{NodeId(1, 10), int32_t{1}}, {NodeId(1, 10), int32_t{2}}},
       true,
       {status::BadNoCommunication},
       false,
       true,
       false,
       {status::BadNoCommunication, status::BadTimeout}},
      {"connection gone",
       {{NodeId(1, 10), int32_t{1}}},
       true,
       {status::Good},
       false,
       false,
       true,
       {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    const NodeId token = f.session();
    f.link_takes = c.link_takes;
    const Clock::time_point t0 = Clock::now();
    const size_t before = f.sent.size();
    // Request id 9 and handle 55 must be echoed in the response. `t0` is the time the verdict
    // timeout counts from.
    f.server->request(f.ch, 9, f.request(id::WriteRequest, token, 55, write_of(c.writes)), t0);
    std::vector<uint32_t> tickets;
    // Tickets in the order the hook saw the commands; empty when the link refused them.
    for (const auto& cmd : f.commands) tickets.push_back(cmd.ticket);
    if (c.close) f.server->connection_closed(f.ch.connection);
    const size_t decided = c.verdicts.size();
    ASSERT_LE(decided, tickets.size()) << c.what;
    for (size_t n = 0; n < decided; ++n) {
      // In reverse order, n = 0 decides the last ticket: with two verdicts the indices run 1, 0.
      const size_t i = c.reversed ? decided - 1 - n : n;
      f.server->verdict(tickets[i], c.verdicts[i]);
      // A second verdict on the same ticket, and one on a ticket never sent, change nothing.
      f.server->verdict(tickets[i], status::BadInternalError);
      f.server->verdict(0xFFFFFFFF, status::BadInternalError);
    }
    if (c.timeout) {
      EXPECT_EQ(f.sent.size(), before) << c.what;
      // Nothing goes out one millisecond before the deadline, and the response is due exactly at
      // t0 + kVerdictTimeout, so the deadline is inclusive.
      f.server->tick(t0 + kVerdictTimeout - std::chrono::milliseconds(1));
      EXPECT_EQ(f.sent.size(), before) << c.what;
      f.server->tick(t0 + kVerdictTimeout);
    }
    if (c.expected.empty()) {
      // After the connection closed, not even twice the timeout produces a response.
      f.server->tick(t0 + 2 * kVerdictTimeout);
      EXPECT_EQ(f.sent.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(f.sent.size(), before + 1) << c.what;
    EXPECT_EQ(f.sent.back().type, id::WriteResponse) << c.what;
    EXPECT_EQ(f.sent.back().request_id, 9u) << c.what;
    EXPECT_EQ(f.sent.back().handle, 55u) << c.what;
    EXPECT_EQ(write_results(f.sent.back()), c.expected) << c.what;
    // Late verdicts are ignored.
    for (uint32_t t : tickets) f.server->verdict(t, status::Good);
    EXPECT_EQ(f.sent.size(), before + 1) << c.what;
  }
}

// A library that does not answer holds a bounded number of commands and of results: beyond
// them a write is answered at once, its commands BadResourceUnavailable.
TEST(UaServer, WritesWaitingForVerdictsAreBounded) {
  // All writes use time t0, so they share one verdict deadline.
  Fixture f;
  const NodeId token = f.session();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string one = write_of({{NodeId(1, 10), int32_t{1}}});
  // Each request holds one undecided command, so these fill the bound exactly.
  for (size_t k = 0; k < kMaxUndecidedCommands; ++k) {
    f.server->request(f.ch, 100, f.request(id::WriteRequest, token, 1, one), t0);
  }
  ASSERT_EQ(f.commands.size(), kMaxUndecidedCommands);
  size_t before = f.sent.size();
  // One more write is answered at once, and its command never reaches the hook.
  f.server->request(f.ch, 101, f.request(id::WriteRequest, token, 2, one), t0);
  ASSERT_EQ(f.sent.size(), before + 1);
  EXPECT_EQ(write_results(f.sent.back()), std::vector<uint32_t>{status::BadResourceUnavailable});
  // A verdict makes room for one more.
  f.server->verdict(f.commands[0].ticket, status::Good);
  before = f.sent.size();
  f.server->request(f.ch, 102, f.request(id::WriteRequest, token, 3, one), t0);
  EXPECT_EQ(f.commands.size(), kMaxUndecidedCommands + 1);
  EXPECT_EQ(f.sent.size(), before);
  // At the shared deadline the writes still waiting are answered together: the
  // kMaxUndecidedCommands - 1 left from the first batch plus the one just added.
  f.server->tick(t0 + kVerdictTimeout);
  EXPECT_EQ(f.sent.size(), before + kMaxUndecidedCommands);

  // Writes of 50000 values of which one is a command: as many wait as their results fit.
  std::vector<std::pair<NodeId, Value>> big(50000, {NodeId(1, 999), int32_t{1}});
  big.back() = {NodeId(1, 10), int32_t{2}};
  const std::string many = write_of(big);
  const size_t fit = kMaxHeldWriteResults / big.size();
  f.commands.clear();
  before = f.sent.size();
  // The last request exceeds the held results: it is answered at once, its unknown nodes still
  // BadNodeIdUnknown and its command BadResourceUnavailable without reaching the hook.
  for (size_t k = 0; k <= fit; ++k) {
    f.server->request(f.ch, 103, f.request(id::WriteRequest, token, 4, many), t0);
  }
  EXPECT_EQ(f.commands.size(), fit);
  ASSERT_EQ(f.sent.size(), before + 1);
  const std::vector<uint32_t> r = write_results(f.sent.back());
  ASSERT_EQ(r.size(), big.size());
  EXPECT_EQ(r.front(), status::BadNodeIdUnknown);
  EXPECT_EQ(r.back(), status::BadResourceUnavailable);
}

// Clients of the server, each on a channel of its own, holding a subscription.
struct Client {
  uint64_t connection;
  std::string address;
  NodeId token;
  uint32_t sub = 0;
};

// A server-wide limit of 6 monitored items, which three clients with two items each use up.
struct BudgetFixture : Fixture {
  static SubscriptionLimits six_items() {
    SubscriptionLimits l;
    l.max_items = 6;
    return l;
  }
  BudgetFixture() : Fixture(six_items()) {}

  // Every call after this acts as client `c`: its connection and its peer address.
  void on(const Client& c) {
    ch.connection = c.connection;
    ch.peer_address = c.address;
  }
  // Activates a session on the client's connection and creates one subscription; its id is the
  // first field after the response header.
  Client client(uint64_t connection, const std::string& address) {
    Client c{connection, address, {}};
    on(c);
    c.token = session();
    const Sent& made =
        call(id::CreateSubscriptionRequest, c.token, ua::test::create_subscription_fields());
    EXPECT_EQ(made.result, status::Good);
    Decoder d(made.rest);
    c.sub = d.u32();
    return c;
  }
  // The status of each of `n` new items of the client's subscription.
  std::vector<uint32_t> monitor(const Client& c, size_t n) {
    on(c);
    const Sent& r =
        call(id::CreateMonitoredItemsRequest, c.token,
             ua::test::create_items_fields(c.sub, std::vector<NodeId>(n, NodeId(1, 10))));
    EXPECT_EQ(r.type, id::CreateMonitoredItemsResponse);
    Decoder d(r.rest);
    return ua::test::decode_item_statuses(d);
  }
  // The items the client's session holds (0 once it is gone).
  size_t items_of(const Client& c) {
    on(c);
    RequestHeader h;
    h.authentication_token = c.token;
    uint32_t result = 0;
    const Session* s = server->sessions().check(ch, h, result, std::chrono::steady_clock::now());
    return s ? server->subscriptions().item_count(s->id) : 0;
  }
  // Ticks first so lines the server writes on tick are included. `logged` is never cleared, so
  // this returns every matching line so far, not only new ones.
  std::vector<std::string> lines_of(std::string_view what) {
    server->tick(std::chrono::steady_clock::now());
    std::vector<std::string> out;
    for (const std::string& l : logged) {
      if (l.starts_with(what)) out.push_back(l);
    }
    return out;
  }
};

// Clients that vanish without closing their sessions leave their items in the budget; a client
// that needs them gets them from the session unused longest, as much as it needs, while live
// clients keep theirs; a refusal is logged.
TEST(UaServer, SessionsOfVanishedClientsGiveTheirItemsToANewClient) {
  BudgetFixture f;
  const uint32_t good = status::Good;
  const uint32_t full = status::BadTooManyMonitoredItems;
  // Three clients with two items each fill the budget of 6.
  Client a = f.client(11, "10.0.0.11");
  EXPECT_EQ(f.monitor(a, 2), (std::vector<uint32_t>{good, good}));
  Client b = f.client(12, "10.0.0.12");
  EXPECT_EQ(f.monitor(b, 2), (std::vector<uint32_t>{good, good}));
  const Client live = f.client(14, "10.0.0.14");
  EXPECT_EQ(f.monitor(live, 2), (std::vector<uint32_t>{good, good}));
  EXPECT_EQ(f.items_of(a), 2u);  // a was used after b
  // Closing the connections leaves both sessions and their items in place.
  f.server->connection_closed(a.connection);
  f.server->connection_closed(b.connection);

  // The fresh client needs 2 items: b's session, unused longest, is closed for them, and a's is
  // left untouched.
  const Client fresh = f.client(15, "10.0.0.15");
  EXPECT_EQ(f.monitor(fresh, 2), (std::vector<uint32_t>{good, good}));
  EXPECT_EQ(f.lines_of("vanished client's"),
            std::vector<std::string>{"vanished client's session closed to free its subscriptions "
                                     "for a client at 10.0.0.12 (1 closed since the last line)"});
  EXPECT_TRUE(f.lines_of("monitored items refused").empty());

  // b's session is gone; a's was not needed and comes back with its items on a new channel.
  b.connection = 16;
  f.on(b);
  // b's closed session can no longer be activated; a's reactivates on a new connection with its
  // two items.
  EXPECT_EQ(f.activate(b.token), status::BadSessionIdInvalid);
  a.connection = 17;
  f.on(a);
  EXPECT_EQ(f.activate(a.token), status::Good);
  EXPECT_EQ(f.items_of(a), 2u);

  // Every item is held by a live client now: more are refused, and the refusal is logged.
  EXPECT_EQ(f.monitor(fresh, 3), (std::vector<uint32_t>{full, full, full}));
  EXPECT_EQ(f.items_of(a), 2u);
  EXPECT_EQ(f.items_of(live), 2u);
  EXPECT_EQ(f.items_of(fresh), 2u);
  EXPECT_EQ(f.server->subscriptions().item_count(), 6u);
  EXPECT_EQ(f.lines_of("monitored items refused"),
            std::vector<std::string>{"monitored items refused, all 6 in use, for a client at "
                                     "10.0.0.15 (3 refused since the last line)"});
  // Within the minute further refusals are counted into one later line.
  EXPECT_EQ(f.monitor(live, 1), std::vector<uint32_t>{full});
  EXPECT_EQ(f.monitor(fresh, 1), std::vector<uint32_t>{full});
  EXPECT_EQ(f.lines_of("monitored items refused").size(), 1u);
  f.server->tick(std::chrono::steady_clock::now() + kEventLogInterval);
  EXPECT_EQ(f.lines_of("monitored items refused").back(),
            "monitored items refused, all 6 in use, for clients at 2 addresses (2 refused since "
            "the last line)");
}

TEST(UaServer, RandomRequestBodiesOfEveryServiceAreAnsweredWithoutHarm) {
  Fixture f;
  const NodeId token = f.session();
  const uint32_t types[] = {id::GetEndpointsRequest,
                            id::FindServersRequest,
                            id::CreateSessionRequest,
                            id::CancelRequest,
                            id::ReadRequest,
                            id::WriteRequest,
                            id::BrowseRequest,
                            id::BrowseNextRequest,
                            id::TranslateBrowsePathsToNodeIdsRequest,
                            id::RegisterNodesRequest,
                            id::UnregisterNodesRequest,
                            id::CreateSubscriptionRequest,
                            id::ModifySubscriptionRequest,
                            id::SetPublishingModeRequest,
                            id::DeleteSubscriptionsRequest,
                            id::CreateMonitoredItemsRequest,
                            id::ModifyMonitoredItemsRequest,
                            id::SetMonitoringModeRequest,
                            id::DeleteMonitoredItemsRequest,
                            id::SetTriggeringRequest,
                            id::RepublishRequest,
                            id::TransferSubscriptionsRequest,
                            id::PublishRequest};
  // A fixed seed makes the same bodies every run.
  std::mt19937 rng(7);
  // Small numbers, lengths of -1 and 0xFF runs: what makes decoders take wrong turns.
  const char alphabet[] = {0, 0, 0, 1, 2, 3, 4, 13, '\xFF', '\x7F', '\x80'};
  for (uint32_t type : types) {
    for (int k = 0; k < 300; ++k) {
      std::string body(rng() % 64, '\0');
      // About one byte in three is fully random; the rest are drawn from the 11 entries of
      // `alphabet`.
      for (char& c : body) c = rng() % 3 == 0 ? static_cast<char>(rng()) : alphabet[rng() % 11];
      f.call(type, token, body);
    }
  }
  // Still serving.
  f.sent.clear();
  EXPECT_EQ(f.call(id::ReadRequest, token, read_value_of(10)).result, status::Good);
}

}  // namespace
}  // namespace orv::ua::server
