// Session rules without sockets: creation and activation over None and Basic256Sha256, the
// identity tokens each login setting takes, the check every other service makes, timeouts.

#include "opcua/ua/server/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"
#include "tests/ua_server/fake_library.h"
#include "tests/ua_server/messages.h"

namespace orv::ua::server {
namespace {

using namespace std::chrono_literals;
using Clock = Sessions::Clock;

// Sits 1000 hours past the clock's epoch, so times worked out from it, such as an hour on minus
// the activation window minus a second, stay after the epoch.
const Clock::time_point t0 = Clock::time_point() + 1000h;

// The server's identity and a client's key and certificate, made once for the suite.
struct Keys {
  // The server identity's files are written here, and the directory lives as long as the Keys
  // object.
  orv::test::TempDir dir;
  crypto::ServerIdentity server;
  crypto::PrivateKey client_key;
  std::string client_cert;
  // Throws with the error text if the server certificate cannot be made, so a broken setup fails
  // loudly rather than leaving an empty identity. The client certificate starts at time 0 and
  // lasts 36500 days.
  Keys() {
    crypto::BoardNames names;
    names.host = "board";
    names.dns = {"board", "localhost"};
    names.ipv4 = {"127.0.0.1"};
    std::string error;
    if (!crypto::ensure_server_certificate(dir.path(), names, server, error)) {
      throw std::runtime_error(error);
    }
    client_key = *crypto::PrivateKey::generate_rsa(2048);
    crypto::CertificateSpec wanted;
    wanted.common_name = "client";
    wanted.application_uri = "urn:client";
    wanted.not_before_ms = 0;
    wanted.days = 36500;
    client_cert = *crypto::make_self_signed_certificate(client_key, wanted, error);
  }
};

// A function-local static is built on the first call and then shared by every fixture, so the RSA
// keys and certificates are made only once per run.
const Keys& keys() {
  static const Keys k;
  return k;
}

// discovery is declared before sessions, so it is built first and is ready when it is passed to
// the Sessions constructor.
struct Fixture {
  DiscoveryConfig discovery;
  Sessions sessions;
  explicit Fixture(bool login)
      : discovery(make_discovery(login)), sessions(keys().server, discovery, credentials()) {}
  static DiscoveryConfig make_discovery(bool login) {
    DiscoveryConfig d;
    d.port = 4840;
    d.login_required = login;
    d.certificate_der = keys().server.certificate_der;
    d.names.host = "board";
    d.names.dns = {"board", "localhost"};
    return d;
  }
  // operator with password right is the only user and password pair the tests expect to be let in.
  static Credentials credentials() {
    std::string user = "operator";
    std::string password = "right";
    return Credentials(user, password);
  }
};

// An unencrypted channel with no client certificate. Its peer address is the one that appears in
// the push-out log line.
ChannelView none_channel(uint64_t connection) {
  ChannelView ch;
  ch.connection = connection;
  ch.mode = SecurityMode::None;
  ch.policy = kPolicyNone;
  ch.peer_address = "10.0.0.1";
  return ch;
}

// The client certificate set here is also sent inside the CreateSession request that create
// builds.
ChannelView secure_channel(uint64_t connection) {
  ChannelView ch;
  ch.connection = connection;
  ch.mode = SecurityMode::SignAndEncrypt;
  ch.policy = kPolicyBasic256Sha256;
  ch.client_certificate = keys().client_cert;
  ch.peer_address = "10.0.0.1";
  return ch;
}

// Holds the decoded CreateSession answer. When result is not Good, every other field stays empty.
struct Created {
  uint32_t result = 0;
  NodeId token;
  double timeout = 0;
  std::string nonce;
  std::string signature_algorithm;
  std::string signature;
  std::vector<test::Endpoint> endpoints;
};

// Encodes a CreateSession request from the channel's certificate, calls Sessions::create, then
// decodes the answer field by field. The EXPECTs on the certificate, the empty array, the trailing
// zero and the remaining bytes make any change to the answer's layout fail here.
Created create(Sessions& s, const ChannelView& ch, double timeout = 60000,
               const std::string& client_nonce = std::string(32, 'n'), Clock::time_point now = t0,
               std::vector<uint64_t>* gone = nullptr) {
  std::string req;
  Encoder e(req);
  test::encode_create_session(e, client_nonce, ch.client_certificate, timeout);
  Decoder in(req);
  std::string out;
  Encoder o(out);
  Created c;
  std::vector<uint64_t> pushed_out;
  // When the caller gives no gone vector, a local one takes what create reports, so callers need
  // not keep one.
  c.result = s.create(ch, in, o, now, gone != nullptr ? *gone : pushed_out);
  if (c.result != status::Good) return c;
  Decoder d(out);
  // The first NodeId is read and dropped. The token that later requests must carry is the second
  // one.
  d.node_id();
  c.token = d.node_id();
  c.timeout = d.f64();
  c.nonce = d.byte_string().data;
  EXPECT_EQ(d.byte_string().data, keys().server.certificate_der);
  c.endpoints = test::decode_endpoints(d);
  EXPECT_EQ(d.length(), 0);
  // The algorithm is empty over None and kRsaSha256 over SignAndEncrypt, as the tests below check.
  c.signature_algorithm = d.string().data;
  c.signature = d.byte_string().data;
  EXPECT_EQ(d.u32(), 0u);
  EXPECT_EQ(d.remaining(), 0u);
  return c;
}

// The default is the anonymous token. The user fields matter only for UserNameIdentityToken.
struct Identity {
  uint32_t type = id::AnonymousIdentityToken;
  std::string user;
  std::string password;
  std::string nonce;  // the password travels with this nonce
};

// Builds an ActivateSession body in field order and returns what Sessions::activate decides. Over
// SignAndEncrypt, unless sign is false, the client signs the server certificate followed by the
// session's server nonce. This mirrors the server's own signature over the client certificate and
// nonce. new_nonce receives the first byte string of a Good answer.
Sessions::Activation activate(Sessions& s, const ChannelView& ch, const Created& c,
                              const Identity& who, Clock::time_point now = t0,
                              std::string* new_nonce = nullptr, bool sign = true) {
  std::string req;
  Encoder e(req);
  if (ch.mode == SecurityMode::SignAndEncrypt && sign) {
    e.string(kRsaSha256);
    e.byte_string(std::string_view(*crypto::rsa_pkcs1_sha256_sign(
        keys().client_key, keys().server.certificate_der + c.nonce)));
  } else {
    // A null algorithm with an empty signature stands for an unsigned request.
    e.null_string();
    e.byte_string(ByteString());
  }
  // Two empty arrays are written as length prefixes of 0.
  e.length(0);
  e.length(0);
  ExtensionObject token;
  // The type id tells the server which identity token kind the body holds. Encoding 1 marks the
  // body as binary.
  token.type_id = NodeId(0, who.type);
  token.encoding = 1;
  Encoder t(token.body);
  if (who.type == id::UserNameIdentityToken) {
    t.string(kUserNamePolicyId);
    t.string(std::string_view(who.user));
    std::string plain;
    Encoder p(plain);
    // The secret is a u32 length followed by the password and then the nonce. For "right" the
    // prefix is 5 plus the nonce size. The whole secret is then RSA-OAEP-SHA1 encrypted under the
    // server's public key.
    p.u32(static_cast<uint32_t>(who.password.size() + who.nonce.size()));
    plain += who.password + who.nonce;
    const auto key = crypto::PublicKey::from_certificate(keys().server.certificate_der);
    t.byte_string(std::string_view(*crypto::rsa_oaep_sha1_encrypt(*key, plain)));
    t.string(kRsaOaep);
  } else {
    t.string(kAnonymousPolicyId);
  }
  e.extension_object(token);
  // An empty user token signature follows the identity token.
  e.null_string();
  e.byte_string(ByteString());
  RequestHeader h;
  h.authentication_token = c.token;
  Decoder in(req);
  std::string out;
  Encoder o(out);
  Sessions::Activation a = s.activate(ch, h, in, o, now);
  if (a.result == status::Good && new_nonce != nullptr) {
    Decoder d(out);
    *new_nonce = d.byte_string().data;
  }
  return a;
}

// Runs the check that every other service makes, with the token placed in the request header. The
// status comes back through the out parameter.
uint32_t check(Sessions& s, const ChannelView& ch, const NodeId& token,
               Clock::time_point now = t0) {
  RequestHeader h;
  h.authentication_token = token;
  uint32_t result = 0;
  s.check(ch, h, result, now);
  return result;
}

TEST(Sessions, AnonymousSessionOverNoneIsBoundToItsChannel) {
  Fixture f(false);
  const ChannelView ch = none_channel(7);
  const Created c = create(f.sessions, ch);
  ASSERT_EQ(c.result, status::Good);
  EXPECT_EQ(c.nonce.size(), kNonceSize);
  EXPECT_TRUE(c.signature_algorithm.empty());
  // The case without login offers two endpoints, and the first URL uses localhost and the
  // configured port.
  ASSERT_EQ(c.endpoints.size(), 2u);
  EXPECT_EQ(c.endpoints[0].url, "opc.tcp://localhost:4840");

  // The token is known but the session is not yet activated, which gives its own status, distinct
  // from an unknown token.
  EXPECT_EQ(check(f.sessions, ch, c.token), status::BadSessionNotActivated);
  EXPECT_EQ(activate(f.sessions, ch, c, {}).result, status::Good);
  EXPECT_EQ(check(f.sessions, ch, c.token), status::Good);
  // Another channel is refused with a channel error. A token the table never issued, as on the
  // next line, gives BadSessionIdInvalid instead.
  EXPECT_EQ(check(f.sessions, none_channel(8), c.token), status::BadSecureChannelIdInvalid);
  EXPECT_EQ(check(f.sessions, ch, NodeId(0, 99)), status::BadSessionIdInvalid);
  // Activated again on another channel of the same security, it moves there.
  EXPECT_EQ(activate(f.sessions, none_channel(8), c, {}).result, status::Good);
  EXPECT_EQ(check(f.sessions, none_channel(8), c.token), status::Good);
  EXPECT_EQ(check(f.sessions, ch, c.token), status::BadSecureChannelIdInvalid);
  // But not onto an encrypted one.
  EXPECT_EQ(activate(f.sessions, secure_channel(9), c, {}).result,
            status::BadSecurityPolicyRejected);
  // A user name cannot log in when no login is configured.
  const Identity user{id::UserNameIdentityToken, "operator", "right", c.nonce};
  EXPECT_EQ(activate(f.sessions, none_channel(8), c, user).result,
            status::BadIdentityTokenRejected);
}

// Requests of 0, negative, NaN or below 10000 ms become 10000. 20000 is kept, and 1e12 is cut to
// 3600000 ms, one hour.
TEST(Sessions, TimeoutIsClampedAndAnUnusedSessionExpires) {
  Fixture f(false);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double requested;
    double revised;
  } cases[] = {{0, 10000},    {-5, 10000},    {nan, 10000},
               {5000, 10000}, {20000, 20000}, {1e12, 3600000}};
  for (const auto& k : cases) {
    // Every case creates into the same table, and each reads back the revised timeout.
    EXPECT_EQ(create(f.sessions, none_channel(1), k.requested).timeout, k.revised) << k.requested;
  }
  Fixture g(false);
  const Created a = create(g.sessions, none_channel(1), 20000);
  const Created b = create(g.sessions, none_channel(1), 20000);
  ASSERT_EQ(activate(g.sessions, none_channel(1), a, {}).result, status::Good);
  ASSERT_EQ(activate(g.sessions, none_channel(1), b, {}).result, status::Good);
  // Use keeps a session alive.
  EXPECT_EQ(check(g.sessions, none_channel(1), a.token, t0 + 15s), status::Good);
  ASSERT_TRUE(g.sessions.next_deadline().has_value());
  EXPECT_EQ(*g.sessions.next_deadline(), t0 + 20s);
  std::vector<uint64_t> gone;
  // Expiring at exactly the deadline removes b. The boundary counts as expired.
  g.sessions.expire(t0 + 20s, gone);
  EXPECT_EQ(gone.size(), 1u);
  EXPECT_EQ(check(g.sessions, none_channel(1), b.token, t0 + 20s), status::BadSessionIdInvalid);
  EXPECT_EQ(check(g.sessions, none_channel(1), a.token, t0 + 20s), status::Good);
}

TEST(Sessions, UnactivatedSessionsMakeRoomAndLiveTenSeconds) {
  // Thirty-two activated sessions: no more.
  Fixture full(false);
  // The table is filled to kMaxSessions with activated sessions on a live channel, none of which
  // may give way.
  for (size_t k = 0; k < kMaxSessions; ++k) {
    const Created c = create(full.sessions, none_channel(1));
    ASSERT_EQ(activate(full.sessions, none_channel(1), c, {}).result, status::Good);
  }
  EXPECT_EQ(create(full.sessions, none_channel(1)).result, status::BadTooManySessions);
  EXPECT_EQ(full.sessions.size(), kMaxSessions);

  // Sessions never activated give way to new ones once they are the activation window old,
  // the oldest first, never an activated one.
  Fixture f(false);
  const Clock::time_point later = t0 + kActivationWindow;
  std::vector<Created> idle;
  // Both idle sessions are made at the same moment, t0, and are never activated.
  for (int k = 0; k < 2; ++k) idle.push_back(create(f.sessions, none_channel(1), 60000, "", t0));
  std::vector<Created> active;
  for (size_t k = 2; k < kMaxSessions; ++k) {
    active.push_back(create(f.sessions, none_channel(2), 60000, "", t0 + 1s));
    ASSERT_EQ(activate(f.sessions, none_channel(2), active.back(), {}, t0 + 1s).result,
              status::Good);
  }
  // At t0 plus the window the table is full. The new session pushes out idle[0], made first of the
  // two, while the activated ones stay.
  const Created fresh = create(f.sessions, none_channel(3), 60000, "", later);
  ASSERT_EQ(fresh.result, status::Good);
  EXPECT_EQ(activate(f.sessions, none_channel(1), idle[0], {}, later).result,
            status::BadSessionIdInvalid);
  EXPECT_EQ(activate(f.sessions, none_channel(3), fresh, {}, later).result, status::Good);
  for (const Created& c : active) {
    EXPECT_EQ(check(f.sessions, none_channel(2), c.token, later), status::Good);
  }

  // One not activated within ten seconds goes, whatever timeout it asked for.
  ASSERT_TRUE(f.sessions.next_deadline().has_value());
  // idle[1] asked for 60000 ms, yet its deadline is t0+10s, the limit for a session nobody
  // activates.
  EXPECT_EQ(*f.sessions.next_deadline(), t0 + 10s);
  std::vector<uint64_t> gone;
  f.sessions.expire(t0 + 10s, gone);
  EXPECT_EQ(gone.size(), 1u);
  EXPECT_EQ(activate(f.sessions, none_channel(1), idle[1], {}, t0 + 10s).result,
            status::BadSessionIdInvalid);
  // fresh took idle[0]'s slot and idle[1] has expired, leaving one free slot.
  EXPECT_EQ(f.sessions.size(), kMaxSessions - 1);
}

TEST(Sessions, SessionsWhoseChannelIsGoneMakeRoomUnusedLongestFirst) {
  // Connections 1..32 hold one activated session each, used at t0 + k s.
  Fixture f(false);
  std::vector<Created> held;
  for (size_t k = 0; k < kMaxSessions; ++k) {
    // Connection k+1 gets session k, and a check at t0+k seconds records its last use. The
    // one-hour timeout keeps all of them alive through the test.
    const ChannelView ch = none_channel(k + 1);
    held.push_back(create(f.sessions, ch, 3600000, "", t0));
    ASSERT_EQ(activate(f.sessions, ch, held.back(), {}, t0).result, status::Good);
    ASSERT_EQ(check(f.sessions, ch, held.back().token, t0 + std::chrono::seconds(k)), status::Good);
  }
  std::vector<uint64_t> gone;
  // Every session is activated on a live channel, so nothing gives way and gone stays empty.
  EXPECT_EQ(create(f.sessions, none_channel(100), 60000, "", t0 + 40s, &gone).result,
            status::BadTooManySessions);
  EXPECT_TRUE(gone.empty());

  // The clients of connections 5 and 3 vanish: 3's session, unused longer, goes first, then
  // 5's; then nothing more gives way.
  f.sessions.channel_closed(5);
  f.sessions.channel_closed(3);
  const Created first = create(f.sessions, none_channel(100), 60000, "", t0 + 41s, &gone);
  ASSERT_EQ(first.result, status::Good);
  EXPECT_EQ(gone.size(), 1u);
  EXPECT_EQ(check(f.sessions, none_channel(3), held[2].token, t0 + 41s),
            status::BadSessionIdInvalid);
  // A session whose client came back on a new channel is in use again. New sessions nobody
  // activates give way once they are the activation window old.
  ASSERT_EQ(activate(f.sessions, none_channel(200), held[4], {}, t0 + 42s).result, status::Good);
  // At second, connection 100's never-activated session is exactly the window old and is pushed
  // out. gone stays at 1.
  const Clock::time_point second = t0 + 41s + kActivationWindow;
  EXPECT_EQ(create(f.sessions, none_channel(101), 60000, "", second, &gone).result,
            status::Good);  // pushes out the new, never activated one of connection 100
  EXPECT_EQ(gone.size(), 1u);
  const Clock::time_point third = second + kActivationWindow;
  EXPECT_EQ(create(f.sessions, none_channel(102), 60000, "", third, &gone).result,
            status::Good);  // and the one of 101
  EXPECT_EQ(activate(f.sessions, none_channel(100), first, {}, third).result,
            status::BadSessionIdInvalid);
  for (size_t k = 0; k < kMaxSessions; ++k) {
    if (k == 2) continue;
    EXPECT_EQ(check(f.sessions, none_channel(k == 4 ? 200 : k + 1), held[k].token, third + 1s),
              status::Good)
        << k;
  }
  // One line is logged, and its count matches the single entry in gone.
  std::vector<std::string> lines;
  f.sessions.tick_log(third + 1s, lines);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "session pushed out for a client at 10.0.0.1 (1 pushed out since the "
                       "last line)"});
}

// Whether a session of `token` is still held; looks without counting as use.
bool still_held(Sessions& s, const NodeId& token) {
  // Connection 999999 is never used, so a known token fails on the channel check while an unknown
  // one gives BadSessionIdInvalid.
  return check(s, none_channel(999999), token, t0) != status::BadSessionIdInvalid;
}

TEST(Sessions, AFullTablePushesOutVanishedClientsFirstThenUnactivatedPastTheWindow) {
  // now is one hour past t0, which leaves room for times set a window before it.
  const Clock::time_point now = t0 + 1h;
  constexpr auto W = kActivationWindow;
  struct Kind {
    const char* name;
    bool activated;
    bool channel_gone;
    Clock::time_point at;  // created, or last used when activated
  };
  // Listed in the order they are pushed out; the last can stay.
  const Kind kinds[] = {
      {"never activated, channel gone, older", false, true, t0 + 1s},
      {"never activated, channel gone", false, true, t0 + 50min},
      {"activated, channel gone, unused longer", true, true, t0 + 2s},
      {"activated, channel gone", true, true, t0 + 55min},
      {"never activated, live, past the window", false, false, now - W - 1s},
      {"never activated, live, the window old", false, false, now - W},
      {"never activated, live, younger than the window", false, false, now - W + 1ms},
  };
  Fixture f(false);
  std::vector<Created> sessions(std::size(kinds));
  uint64_t connection = 1;
  // Put in from the last, so the order of creation decides nothing.
  for (size_t k = std::size(kinds); k-- > 0;) {
    const Kind& kind = kinds[k];
    const ChannelView ch = none_channel(connection++);
    sessions[k] = create(f.sessions, ch, 3600000, "", kind.at);
    ASSERT_EQ(sessions[k].result, status::Good) << kind.name;
    if (kind.activated) {
      ASSERT_EQ(activate(f.sessions, ch, sessions[k], {}, kind.at).result, status::Good);
    }
    // The channel is closed after creating and any activation, so a session counts as vanished
    // whether or not it was activated.
    if (kind.channel_gone) f.sessions.channel_closed(ch.connection);
  }
  // The rest: activated, on live channels, unused for the longest time of all.
  std::vector<Created> live;
  // These are used at t0, earlier than any kind. They never give way, which shows that being
  // unused only counts once the channel is gone.
  while (f.sessions.size() < kMaxSessions) {
    const ChannelView ch = none_channel(connection++);
    live.push_back(create(f.sessions, ch, 3600000, "", t0));
    ASSERT_EQ(activate(f.sessions, ch, live.back(), {}, t0).result, status::Good);
  }

  // Clients come at once: each new session pushes out the next in line.
  std::vector<uint64_t> gone;
  size_t activated_pushed_out = 0;
  // Each of the first six kinds is pushed out in turn by one create at now. gone grows only when
  // the pushed-out session had been activated.
  for (size_t k = 0; k + 1 < std::size(kinds); ++k) {
    ASSERT_EQ(create(f.sessions, none_channel(connection++), 60000, "", now, &gone).result,
              status::Good)
        << kinds[k].name;
    if (kinds[k].activated) ++activated_pushed_out;
    EXPECT_EQ(gone.size(), activated_pushed_out) << kinds[k].name;
    for (size_t j = 0; j < std::size(kinds); ++j) {
      EXPECT_EQ(still_held(f.sessions, sessions[j].token), j > k)
          << kinds[k].name << " / " << kinds[j].name;
    }
  }
  // The rest are new or activated on a live channel: the next client is refused, until the
  // youngest unactivated one is the window old.
  EXPECT_EQ(create(f.sessions, none_channel(connection++), 60000, "", now, &gone).result,
            status::BadTooManySessions);
  // One millisecond later the last kind is exactly the window old and gives way.
  EXPECT_EQ(create(f.sessions, none_channel(connection++), 60000, "", now + 1ms, &gone).result,
            status::Good);
  EXPECT_FALSE(still_held(f.sessions, sessions.back().token));
  EXPECT_EQ(create(f.sessions, none_channel(connection++), 60000, "", now + 1ms, &gone).result,
            status::BadTooManySessions);
  // A window later every session nobody activated gives way, one a client.
  size_t made_room = 0;
  while (made_room <= kMaxSessions &&
         create(f.sessions, none_channel(connection++), 60000, "", now + W, &gone).result ==
             status::Good) {
    ++made_room;
  }
  EXPECT_EQ(made_room, std::size(kinds) - 1);
  EXPECT_EQ(gone.size(), activated_pushed_out);
  for (const Created& c : live) EXPECT_TRUE(still_held(f.sessions, c.token));
}

TEST(Sessions, ClientsReconnectingAtOnceKeepTheSessionsTheyWereGiven) {
  // Each vanished client held an activated session; then clients come back at once: every
  // CreateSession is answered before the first ActivateSession arrives.
  const struct {
    size_t reconnecting;
    size_t refused;
  } cases[] = {{8, 0}, {16, 0}, {kMaxSessions, 0}, {kMaxSessions + 8, 8}};
  for (const auto& k : cases) {
    Fixture f(false);
    std::vector<Created> vanished;
    for (uint64_t c = 1; c <= kMaxSessions; ++c) {
      // A 1200000 ms timeout, twenty minutes, keeps the vanished sessions alive at storm, five
      // minutes on.
      vanished.push_back(create(f.sessions, none_channel(c), 1200000, "", t0));
      ASSERT_EQ(activate(f.sessions, none_channel(c), vanished.back(), {}, t0).result,
                status::Good);
      f.sessions.channel_closed(c);
    }
    const Clock::time_point storm = t0 + 5min;
    std::vector<Created> created;
    size_t refused = 0;
    for (uint64_t c = 100; c < 100 + k.reconnecting; ++c) {
      created.push_back(create(f.sessions, none_channel(c), 60000, "", storm));
      if (created.back().result == status::BadTooManySessions) ++refused;
    }
    EXPECT_EQ(refused, k.refused) << k.reconnecting;
    for (size_t c = 0; c < created.size(); ++c) {
      if (created[c].result != status::Good) continue;
      // No create in the storm pushed out another new session, so each one activates at
      // storm+100ms.
      EXPECT_EQ(activate(f.sessions, none_channel(100 + c), created[c], {}, storm + 100ms).result,
                status::Good)
          << k.reconnecting << " / " << c;
    }
    // Each session given out cost exactly one vanished session.
    const size_t given = k.reconnecting - refused;
    EXPECT_EQ(static_cast<size_t>(
                  std::count_if(vanished.begin(), vanished.end(),
                                [&](const Created& c) { return still_held(f.sessions, c.token); })),
              kMaxSessions - given)
        << k.reconnecting;
  }
}

TEST(Sessions, LoginTakesOnlyTheRightUserOverSignAndEncrypt) {
  Fixture f(true);
  // With login set, a None channel is refused at creation.
  EXPECT_EQ(create(f.sessions, none_channel(1)).result, status::BadSecurityModeRejected);
  const ChannelView ch = secure_channel(2);
  // A five-byte client nonce is refused.
  EXPECT_EQ(create(f.sessions, ch, 60000, "short").result, status::BadNonceInvalid);

  const std::string client_nonce(32, 'c');
  const Created c = create(f.sessions, ch, 60000, client_nonce);
  ASSERT_EQ(c.result, status::Good);
  // The server proves its key over the client's certificate and nonce.
  EXPECT_EQ(c.signature_algorithm, kRsaSha256);
  EXPECT_TRUE(crypto::rsa_pkcs1_sha256_verify(keys().server.certificate_der,
                                              keys().client_cert + client_nonce, c.signature));
  // With login required, only the encrypted endpoint is offered.
  ASSERT_EQ(c.endpoints.size(), 1u);
  EXPECT_EQ(activate(f.sessions, ch, c, {}).result, status::BadIdentityTokenRejected);

  // Each refused activation closes its session at once: its slot is free again.
  struct Refusal {
    const char* what;
    Identity who;  // the nonce is the session's unless given
    bool sign;
    uint32_t result;
  };
  // In order: no user token, no client signature, a secret sealed with a nonce other than the
  // session's, and a wrong password.
  const Refusal refusals[] = {
      {"anonymous", {}, true, status::BadIdentityTokenRejected},
      {"unsigned",
       {id::UserNameIdentityToken, "operator", "right", ""},
       false,
       status::BadApplicationSignatureInvalid},
      {"stale nonce",
       {id::UserNameIdentityToken, "operator", "right", std::string(32, 'x')},
       true,
       status::BadIdentityTokenInvalid},
      {"wrong password",
       {id::UserNameIdentityToken, "operator", "wrong", ""},
       true,
       status::BadUserAccessDenied},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    const Created s = create(f.sessions, ch, 60000, client_nonce);
    ASSERT_EQ(s.result, status::Good);
    Identity who = r.who;
    if (who.nonce.empty()) who.nonce = s.nonce;
    const Sessions::Activation refused = activate(f.sessions, ch, s, who, t0, nullptr, r.sign);
    EXPECT_EQ(refused.result, r.result);
    // A refused activation leaves keep_certificate empty. A Good one below carries the client
    // certificate.
    EXPECT_TRUE(refused.keep_certificate.empty());
    // A refused password is answered late, as the throttle says.
    if (r.result == status::BadUserAccessDenied) {
      EXPECT_EQ(refused.answer_at, t0 + 100ms);
    }
    // The refused session is removed, so the table is empty again before each case.
    EXPECT_EQ(check(f.sessions, ch, s.token), status::BadSessionIdInvalid);
    EXPECT_EQ(f.sessions.size(), 0u);
  }

  const Created d = create(f.sessions, ch, 60000, client_nonce);
  std::string next_nonce;
  const Identity right{id::UserNameIdentityToken, "operator", "right", d.nonce};
  const Sessions::Activation ok = activate(f.sessions, ch, d, right, t0 + 1s, &next_nonce);
  ASSERT_EQ(ok.result, status::Good);
  // A Good login is answered at once, with answer_at equal to now. The refusal above was held back
  // by 100 ms.
  EXPECT_EQ(ok.answer_at, t0 + 1s);
  EXPECT_EQ(ok.keep_certificate, keys().client_cert);
  // The next activation must use this fresh nonce, which differs from the one just used.
  EXPECT_EQ(next_nonce.size(), kNonceSize);
  EXPECT_NE(next_nonce, d.nonce);
  EXPECT_EQ(check(f.sessions, ch, d.token, t0 + 1s), status::Good);
  // A refused later activation leaves the working session as it was.
  Created again = d;
  // Both the client signature and the password secret are built over again.nonce, so it must hold
  // the newest server nonce.
  again.nonce = next_nonce;
  const Identity wrong{id::UserNameIdentityToken, "operator", "wrong", next_nonce};
  EXPECT_EQ(activate(f.sessions, ch, again, wrong, t0 + 2s).result, status::BadUserAccessDenied);
  EXPECT_EQ(check(f.sessions, ch, d.token, t0 + 2s), status::Good);
}

TEST(Sessions, CloseNeedsTheSessionsOwnChannel) {
  Fixture f(false);
  const Created c = create(f.sessions, none_channel(1));
  ASSERT_EQ(activate(f.sessions, none_channel(1), c, {}).result, status::Good);
  RequestHeader h;
  h.authentication_token = c.token;
  // One zero byte decodes as a false deleteSubscriptions flag. Each close call reads from its own
  // Decoder over it.
  const std::string keep_subscriptions(1, '\0');
  Decoder other(keep_subscriptions);
  // Closing from another channel is refused and the session stays, as the later close on channel 1
  // shows.
  EXPECT_EQ(f.sessions.close(none_channel(2), h, other).result, status::BadSecureChannelIdInvalid);
  Decoder in(keep_subscriptions);
  const Sessions::Closed closed = f.sessions.close(none_channel(1), h, in);
  EXPECT_EQ(closed.result, status::Good);
  EXPECT_FALSE(closed.delete_subscriptions);
  EXPECT_EQ(f.sessions.size(), 0u);
  EXPECT_EQ(check(f.sessions, none_channel(1), c.token), status::BadSessionIdInvalid);
}

}  // namespace
}  // namespace orv::ua::server
