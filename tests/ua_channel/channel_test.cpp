// The secure channel through its bytes, with a client built from the same chunk functions:
// handshakes, chunking both ways, renewal, expiry, and the ways a peer's bytes go wrong.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "opcua/ua/channel/secure_connection.h"
#include "opcua/ua/crypto/pki.h"
#include "ua_channel/client_role.h"

namespace orv::ua {
namespace {

using Clock = SecureConnection::Clock;
using test::ClientRole;

// The channel id each server under test is built with; tests compare the client's view of it, and
// forged messages patch it in so that only their other bytes differ.
constexpr uint32_t kChannel = 7;

// One key and certificate per key size, made once: RSA keys of 4096 bits take a while.
struct Party {
  // The private key of this party; secure_client hands the client a pointer to it, so it must not
  // move.
  crypto::PrivateKey key;
  std::string der;
};

// Returns one party per (bits, name) pair, made on first use and kept in a function-local static
// map for the rest of the run. References and key pointers taken from it therefore stay valid
// across tests. Two tests asking for (1024, "client") get the same key and certificate. The
// certificate's validity starts at 0 and spans 36500 days, so a clock check during the tests does
// not reject it.
const Party& party(int bits, const std::string& name) {
  static std::map<std::pair<int, std::string>, std::unique_ptr<Party>> made;
  auto& p = made[{bits, name}];
  if (!p) {
    p = std::make_unique<Party>();
    p->key = *crypto::PrivateKey::generate_rsa(bits);
    crypto::CertificateSpec names;
    names.common_name = name;
    names.application_uri = "urn:test:" + name;
    names.not_before_ms = 0;
    names.days = 36500;
    std::string error;
    p->der = *crypto::make_self_signed_certificate(p->key, names, error);
  }
  return *p;
}

// Builds a server identity from a party. The key goes through PEM and back, so the identity holds
// its own key object rather than the cached party's. The thumbprint is computed from the same DER
// that is offered as the certificate.
crypto::ServerIdentity identity_of(const Party& p) {
  crypto::ServerIdentity id;
  id.certificate_der = p.der;
  id.key = crypto::PrivateKey::from_pem(p.key.to_pem()).value();
  id.thumbprint = crypto::thumbprint(p.der);
  return id;
}

// The client signs with its own cached key and encrypts to the server's certificate. The key is
// passed by pointer, which is valid only because party() keeps it alive.
ClientRole secure_client(const Party& client, const crypto::ServerIdentity& server) {
  return ClientRole(test::ClientCredentials{&client.key, client.der, server.certificate_der});
}

// A request body the server helper would decode: type NodeId + RequestHeader + payload.
std::string request_body(uint32_t handle, size_t payload_size = 10) {
  // The payload bytes are i * 7 truncated to eight bits, so two calls with the same arguments give
  // equal strings and tests can compare bodies by value.
  std::string body;
  Encoder e(body);
  encode_message_type(e, id::ReadRequest);
  RequestHeader rh;
  rh.request_handle = handle;
  encode_request_header(e, rh);
  for (size_t i = 0; i < payload_size; ++i) e.u8(static_cast<uint8_t>(i * 7));
  return body;
}

// Same layout as request_body but as a ReadResponse with a fixed timestamp and Good status;
// response_body(h, 0) is the header alone, which callers use to size payloads.
std::string response_body(uint32_t handle, size_t payload_size = 10) {
  std::string body;
  Encoder e(body);
  encode_message_type(e, id::ReadResponse);
  encode_response_header(e, DateTime{1}, handle, status::Good);
  for (size_t i = 0; i < payload_size; ++i) e.u8(static_cast<uint8_t>(i * 13));
  return body;
}

// One server connection driven by one scripted client in memory. Requests the server decodes pile
// up in `requests` across feeds, and `now` is the time given to the server, starting at the
// clock's epoch.
struct Link {
  SecureConnection server;
  ClientRole client;
  std::vector<IncomingRequest> requests;
  Clock::time_point now{};

  Link(const ChannelSettings& s, ClientRole c) : server(s, kChannel), client(std::move(c)) {}
  Link(SecureConnection s, ClientRole c) : server(std::move(s)), client(std::move(c)) {}

  // Gives the bytes to the server at time `now`, then passes whatever the server has written to
  // the client, which must be able to parse it. The return value is the server's verdict on the
  // bytes.
  bool feed(std::string_view bytes) {
    const bool ok = server.receive(bytes, requests, now);
    EXPECT_TRUE(client.absorb(server.output()));
    return ok;
  }

  // HEL with the given receive buffer and limits (send buffer 65536), then an issuing OPN. It
  // expects exactly ACK then OPN in the client's log, so it only works on a fresh link.
  void handshake(uint32_t receive = 65536, uint32_t max_message = 0, uint32_t max_chunks = 0) {
    ASSERT_TRUE(feed(client.hello(receive, 65536, max_message, max_chunks)));
    ASSERT_TRUE(feed(client.open_request()));
    ASSERT_EQ(client.messages.size(), 2u);
    ASSERT_EQ(client.messages[0].type, "ACK");
    ASSERT_EQ(client.messages[1].type, "OPN");
    ASSERT_TRUE(server.established());
  }

  const test::ServerMessage& last() { return client.messages.back(); }
};

// Reads a ServiceFault body: type id, the response header's 64-bit timestamp (skipped), then the
// request handle into *handle, then the service result, which is returned.
uint32_t fault_status(const std::string& body, uint32_t* handle) {
  Decoder d(body);
  EXPECT_EQ(decode_message_type(d), id::ServiceFault);
  d.i64();
  *handle = d.u32();
  return d.u32();
}

// The ERR at the end of the server's output, as the client saw it.
void expect_error(Link& l, uint32_t status) {
  EXPECT_TRUE(l.server.closed());
  EXPECT_EQ(l.server.close_status(), status);
  ASSERT_FALSE(l.client.messages.empty());
  EXPECT_EQ(l.last().type, "ERR");
  EXPECT_EQ(l.last().status, status) << l.last().reason;
}

// --- security None ---------------------------------------------------------------------------

TEST(ChannelNone, HandshakeRequestResponseAndClose) {
  // Default settings: security None, and the endpoint URL the checks below expect.
  Link l(ChannelSettings{}, ClientRole());
  l.handshake(16384);
  EXPECT_EQ(l.server.mode(), SecurityMode::None);
  EXPECT_EQ(l.server.policy_uri(), kPolicyNone);
  EXPECT_EQ(l.server.endpoint_url(), "opc.tcp://localhost:4840");
  EXPECT_EQ(l.server.client_certificate(), "");
  EXPECT_EQ(l.client.channel_id(), kChannel);
  EXPECT_EQ(l.client.token_id(), 1u);
  EXPECT_EQ(l.server.token_id(), 1u);
  EXPECT_EQ(l.client.revised_lifetime, 60000u);
  // The OPN response answers request id 1, the first request id the client uses.
  EXPECT_EQ(l.client.messages[1].request_id, 1u);

  // A request body reaches the server's request list byte for byte, tagged with the client's
  // current request id.
  const std::string req = request_body(5);
  ASSERT_TRUE(l.feed(l.client.message(req)));
  ASSERT_EQ(l.requests.size(), 1u);
  EXPECT_EQ(l.requests[0].request_id, l.client.request_id());
  EXPECT_EQ(l.requests[0].body, req);

  const std::string resp = response_body(5);
  l.server.send(l.requests[0].request_id, resp);
  ASSERT_TRUE(l.client.absorb(l.server.output()));
  EXPECT_EQ(l.last().type, "MSG");
  EXPECT_EQ(l.last().request_id, l.requests[0].request_id);
  EXPECT_EQ(l.last().body, resp);

  // A CLO makes receive return false, yet the close status is Good and nothing is written back.
  EXPECT_FALSE(l.feed(l.client.close()));
  EXPECT_TRUE(l.server.closed());
  EXPECT_EQ(l.server.close_status(), status::Good);
  EXPECT_TRUE(l.server.output().empty());
  l.server.send(1, resp);  // ignored once closed
  EXPECT_TRUE(l.server.output().empty());
}

TEST(ChannelNone, AckNegotiatesBufferSizes) {
  // The server's buffer size (32768) sits between the client's send size (16384) and its receive
  // size (65536), so the ACK shows which side each value is taken from.
  ChannelSettings s;
  s.buffer_size = 32768;
  SecureConnection server(s, kChannel);
  ClientRole client;
  std::vector<IncomingRequest> reqs;
  // HEL asks to receive 65536 and to send 16384; receive is called here with its default time.
  ASSERT_TRUE(server.receive(client.hello(65536, 16384), reqs));
  const std::string& out = server.output();
  // An ACK is the 8-byte header and five u32 fields: 8 + 5 * 4 = 28.
  ASSERT_EQ(out.size(), 28u);
  EXPECT_EQ(out.substr(0, 4), "ACKF");
  EXPECT_EQ(channel::read_u32(out.data() + 4), 28u);
  EXPECT_EQ(channel::read_u32(out.data() + 8), 0u);       // protocol version
  EXPECT_EQ(channel::read_u32(out.data() + 12), 16384u);  // we receive what it sends
  EXPECT_EQ(channel::read_u32(out.data() + 16), 32768u);  // min(ours, what it receives)
  // The last two fields are the server's default limits: 16 MiB per message and 4096 chunks.
  EXPECT_EQ(channel::read_u32(out.data() + 20), 16u << 20);
  EXPECT_EQ(channel::read_u32(out.data() + 24), 4096u);
}

TEST(ChannelNone, BytesArrivingOneByOneMakeTheSameRequests) {
  Link l(ChannelSettings{}, ClientRole());
  // HEL and OPN fed one byte at a time: the server must keep partial headers between calls and
  // never fail on a short read.
  std::string all = l.client.hello() + l.client.open_request();
  for (char c : all) ASSERT_TRUE(l.feed(std::string_view(&c, 1)));
  ASSERT_TRUE(l.server.established());
  const std::string req = request_body(9, 20000);
  // A 20000-byte body in 8192-byte chunks, followed by a one-chunk message; every byte is then fed
  // alone.
  std::string bytes = l.client.message(req, 8192);
  bytes += l.client.message(request_body(10));
  for (size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_TRUE(l.feed(std::string_view(bytes).substr(i, 1)));
    // Before the final byte at most the first request may be complete: the second one only
    // completes with the last byte.
    if (i + 1 < bytes.size()) {
      ASSERT_LE(l.requests.size(), 1u);
    }
  }
  ASSERT_EQ(l.requests.size(), 2u);
  EXPECT_EQ(l.requests[0].body, req);
  EXPECT_EQ(l.requests[1].body, request_body(10));
}

TEST(ChannelNone, ChunkedRequestsAndResponses) {
  Link l(ChannelSettings{}, ClientRole());
  l.handshake(8192);
  const std::string req = request_body(3, 50000);
  ASSERT_TRUE(l.feed(l.client.message(req, 8192)));
  ASSERT_EQ(l.requests.size(), 1u);
  EXPECT_EQ(l.requests[0].body, req);

  // Sizes around the chunk capacity: exactly full, one over, empty payload.
  const size_t capacity = channel::symmetric_body_capacity(8192, false);
  for (size_t size : {capacity, capacity + 1, 3 * capacity, size_t{1}}) {
    std::string resp(size, 'r');
    l.server.send(42, resp);
    const std::string& out = l.server.output();
    // Walks the output chunk by chunk using each header's size field; no chunk may exceed the 8192
    // bytes the client said it receives.
    for (size_t pos = 0; pos < out.size();) {
      const auto h = channel::read_header(out.data() + pos);
      ASSERT_LE(h.size, 8192u);
      pos += h.size;
    }
    ASSERT_TRUE(l.client.absorb(l.server.output()));
    EXPECT_EQ(l.last().body, resp);
    EXPECT_EQ(l.last().chunks, (size + capacity - 1) / capacity) << size;
  }
}

TEST(ChannelNone, AbortChunkDropsThePartialRequest) {
  Link l(ChannelSettings{}, ClientRole());
  l.handshake();
  // The 20000-byte body needs several 8192-byte chunks; only the first, whose length is read from
  // its header, is kept.
  std::string chunks = l.client.message(request_body(1, 20000), 8192);
  chunks.resize(channel::read_header(chunks.data()).size);  // first chunk only
  // The OPN used number 1 and the kept chunk number 2, so setting the counter to 2 makes the abort
  // chunk number 3, as if the dropped chunks had never existed.
  l.client.set_sequence(2);  // the numbers of the chunks not sent are not used
  ASSERT_TRUE(l.feed(chunks));
  // The abort names the same request id as the partial chunk; the server must throw the partial
  // away and still accept the next full message.
  ASSERT_TRUE(l.feed(l.client.abort_chunk(l.client.request_id())));
  ASSERT_TRUE(l.feed(l.client.message(request_body(2))));
  ASSERT_EQ(l.requests.size(), 1u);
  EXPECT_EQ(l.requests[0].body, request_body(2));
}

TEST(ChannelNone, ResponseBeyondThePeersLimitsBecomesAFault) {
  struct Case {
    uint32_t max_message, max_chunks;
    size_t size;
    bool fault;
  };
  // Each case sets one of the client's limits and leaves the other at 0, as handshake does by
  // default. Example: with 2 chunks allowed, 2 * capacity fits exactly, and one more byte would
  // need a third chunk, so the server must fault the response instead.
  const size_t capacity = channel::symmetric_body_capacity(8192, false);
  for (const Case& c : {Case{1000, 0, 999, false}, Case{1000, 0, 1001, true},
                        Case{0, 2, 2 * capacity, false}, Case{0, 2, 2 * capacity + 1, true}}) {
    Link l(ChannelSettings{}, ClientRole());
    l.handshake(8192, c.max_message, c.max_chunks);
    // The payload is the target size minus the bare header, so the whole body is exactly c.size
    // bytes.
    l.server.send(9, response_body(31, c.size - response_body(31, 0).size()));
    ASSERT_TRUE(l.client.absorb(l.server.output()));
    ASSERT_EQ(l.last().type, "MSG");
    EXPECT_EQ(l.last().request_id, 9u);
    // An oversized response becomes a ServiceFault that keeps the request id (9) and the handle
    // (31) of the response it replaces.
    if (c.fault) {
      uint32_t handle = 0;
      EXPECT_EQ(fault_status(l.last().body, &handle), status::BadResponseTooLarge);
      EXPECT_EQ(handle, 31u);
    } else {
      EXPECT_EQ(l.last().body.size(), c.size);
    }
  }
}

// Each case: what the client sends after HEL (and OPN when `open`), and the ERR it gets.
TEST(ChannelNone, ViolationsAnswerErrAndClose) {
  // `hello` and `open` say how far the handshake goes before `bytes` is sent; `settings` defaults
  // to ChannelSettings{}.
  struct Case {
    const char* name;
    bool hello, open;
    std::function<std::string(ClientRole&)> bytes;
    uint32_t status;
    ChannelSettings settings = {};
  };
  // Overwrites the three-letter message type at the start of the chunk.
  auto with_type = [](std::string b, const char* t) { return b.replace(0, 3, t); };
  ChannelSettings no_none;
  no_none.allow_none = false;
  // Limits the later cases exceed: 10000 bytes per message, 3 chunks per message.
  ChannelSettings small;
  small.max_message_size = 10000;
  small.max_chunk_count = 3;
  const Case cases[] = {
      {"first not HEL", false, false, [](ClientRole& c) { return c.open_request(); },
       status::BadTcpMessageTypeInvalid},
      {"HEL again", true, false, [](ClientRole& c) { return c.hello(); },
       status::BadTcpMessageTypeInvalid},
      {"small buffers", false, false, [](ClientRole& c) { return c.hello(4096, 4096); },
       status::BadTcpInternalError},
      {"unknown type", true, true,
       [&](ClientRole& c) { return with_type(c.message(request_body(1)), "XYZ"); },
       status::BadTcpMessageTypeInvalid},
      {"chunk over the buffer", true, true,
       [](ClientRole& c) { return c.message(std::string(70000, 'x'), 1 << 20); },
       status::BadTcpMessageTooLarge},
      {"size below header", true, false,
       [](ClientRole&) { return std::string("MSGF\x04\x00\x00\x00", 8); },
       status::BadTcpMessageTypeInvalid},
      {"MSG before OPN", true, false, [](ClientRole& c) { return c.message(request_body(1)); },
       status::BadSecureChannelIdInvalid},
      {"renew first", true, false, [](ClientRole& c) { return c.open_request(1); },
       status::BadTcpSecureChannelUnknown},
      {"issue again", true, true, [](ClientRole& c) { return c.open_request(0); },
       status::BadTcpSecureChannelUnknown},
      {"None with SignAndEncrypt", true, false,
       [](ClientRole& c) { return c.open_request(0, 60000, SecurityMode::SignAndEncrypt); },
       status::BadSecurityModeRejected},
      {"None switched off", true, false, [](ClientRole& c) { return c.open_request(); },
       status::BadSecurityPolicyRejected, no_none},
      {"replayed sequence", true, true,
       [](ClientRole& c) {
         // The counter is set back so the next number is 1, the one the OPN already used.
         c.set_sequence(0);
         return c.message(request_body(1));
       },
       status::BadSequenceNumberInvalid},
      {"request over max message", true, true,
       [](ClientRole& c) { return c.message(std::string(10001, 'x'), 8192); },
       status::BadTcpMessageTooLarge, small},
      {"too many chunks", true, true,
       [](ClientRole& c) { return c.message(std::string(9000, 'x'), 2048); },
       status::BadTcpMessageTooLarge, small},
  };
  // Each case gets a fresh link; the HEL here offers a receive buffer of 8192, which is the limit
  // the "chunk over the buffer" case breaks with a 1 MiB chunk.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link l(c.settings, ClientRole());
    if (c.hello) {
      ASSERT_TRUE(l.feed(l.client.hello(8192)));
    }
    if (c.open) {
      ASSERT_TRUE(l.feed(l.client.open_request()));
    }
    EXPECT_FALSE(l.feed(c.bytes(l.client)));
    expect_error(l, c.status);
    // Once closed, the connection refuses everything, even a fresh HEL.
    EXPECT_FALSE(l.server.receive(l.client.hello(), l.requests));
  }
}

TEST(ChannelNone, SessionLessRequestsAreSmallPartlyReceivedOnesShareABudget) {
  // One budget shared by every connection below. It only covers bytes of requests still being
  // assembled, beyond each channel's free 16384-byte share.
  PartialBudget budget(60000);
  ChannelSettings s;
  s.max_message_size = 100000;
  s.session_less_message_size = 10000;
  s.partial_budget = &budget;
  s.partial_share = 16384;
  // Sends `bytes` as intermediate ('C') chunks of 8000 bytes each, without a final chunk, and
  // stops at the first refused feed. Example: 16000 sends 2 chunks and 40000 sends 5.
  const auto partial = [](Link& l, uint32_t request, size_t bytes) {
    bool ok = true;
    for (size_t sent = 0; sent < bytes && ok; sent += 8000) {
      ok = l.feed(l.client.raw_chunk('C', request, std::string(8000, 'x')));
    }
    return ok;
  };

  // Without an activated session: 10000 bytes in chunks pass, one more does not.
  Link stranger(s, ClientRole());
  stranger.handshake();
  // A 10000-byte request split into 2048-byte chunks is exactly the session-less limit.
  ASSERT_TRUE(stranger.feed(stranger.client.message(std::string(10000, 'x'), 2048)));
  EXPECT_EQ(stranger.requests.size(), 1u);
  EXPECT_FALSE(stranger.feed(stranger.client.message(std::string(10001, 'x'), 2048)));
  expect_error(stranger, status::BadTcpMessageTooLarge);

  // Logged in, a channel holds its share for nothing and takes the rest from the budget.
  auto holder = std::make_unique<Link>(s, ClientRole());
  holder->handshake();
  holder->server.set_session_active(true);
  // 16000 bytes stay within the 16384-byte share, so the budget is untouched; the next 40000 bytes
  // on the same request must draw from it.
  ASSERT_TRUE(partial(*holder, 500, 16000));
  EXPECT_EQ(budget.left(), 60000u);
  ASSERT_TRUE(partial(*holder, 500, 40000));
  EXPECT_LT(budget.left(), 60000u);
  const size_t left = budget.left();

  // A second one finds it spent and is closed; what it held goes back.
  Link greedy(s, ClientRole());
  greedy.handshake();
  greedy.server.set_session_active(true);
  // 80000 more bytes cannot fit in what is left; the refused channel is closed and hands back what
  // it had taken, so the budget returns to `left`.
  EXPECT_FALSE(partial(greedy, 600, 80000));
  expect_error(greedy, status::BadTcpServerTooBusy);
  EXPECT_EQ(budget.left(), left);

  // A request in one chunk needs no budget.
  Link single(s, ClientRole());
  single.handshake();
  single.server.set_session_active(true);
  ASSERT_TRUE(single.feed(single.client.message(std::string(50000, 'x'))));
  EXPECT_EQ(single.requests.size(), 1u);

  // An aborted request gives its memory back, and so does a channel that goes.
  ASSERT_TRUE(holder->feed(holder->client.abort_chunk(500)));
  EXPECT_EQ(budget.left(), 60000u);
  ASSERT_TRUE(partial(*holder, 501, 40000));
  EXPECT_LT(budget.left(), 60000u);
  holder.reset();
  EXPECT_EQ(budget.left(), 60000u);
}

TEST(ChannelNone, ForeignChannelOrTokenIsRefused) {
  for (int which = 0; which < 2; ++which) {
    Link l(ChannelSettings{}, ClientRole());
    l.handshake();
    std::string msg = l.client.message(request_body(1));
    // Offset 8 is the channel id and offset 12 the token id, right after the 8-byte header; each
    // mismatch has its own status.
    channel::patch_u32(msg.data() + 8 + 4 * which, 99);
    EXPECT_FALSE(l.feed(msg));
    expect_error(
        l, which == 0 ? status::BadSecureChannelIdInvalid : status::BadSecureChannelTokenUnknown);
  }
}

TEST(ChannelNone, SequenceNumbersFollowOneAnotherAndWrapOnlyPastTheTop) {
  // Wrap-around is accepted only from a number above kFloor to one below 1024, as the cases show.
  constexpr uint32_t kFloor = 0xFFFFFFFFu - 1024;
  struct Case {
    const char* name;
    uint32_t open;  // the number of the OPN
    uint32_t next;  // the number of the MSG after it
    bool accepted;
  };
  const Case cases[] = {
      {"the next number", 7, 8, true},
      {"a jump forward", 7, 107, false},
      {"two ahead", 7, 9, false},
      {"the same again", 7, 7, false},
      {"backwards", 7, 6, false},
      {"wrap past the top", kFloor + 1, 0, true},
      {"wrap from the last number", 0xFFFFFFFFu, 1023, true},
      {"wrap not far enough down", kFloor + 1, 1024, false},
      {"wrap before the top", kFloor, 1, false},
      {"wrap in the middle", 5000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link l(ChannelSettings{}, ClientRole());
    // set_sequence(x) makes the next number x + 1, so the OPN carries c.open. For "wrap past the
    // top", c.next - 1 is 0xFFFFFFFF in uint32 arithmetic, so the MSG carries 0.
    l.client.set_sequence(c.open - 1);
    l.handshake();
    l.client.set_sequence(c.next - 1);
    EXPECT_EQ(l.feed(l.client.message(request_body(1))), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(l.requests.size(), 1u);
    } else {
      expect_error(l, status::BadSequenceNumberInvalid);
    }
  }
}

TEST(ChannelNone, TokenLifetimeIsClampedAndExpiryCloses) {
  struct Case {
    uint32_t asked, revised;
  };
  for (const Case& c :
       {Case{1, 10000}, Case{0, 3600000}, Case{50000, 50000}, Case{100000000, 3600000}}) {
    Link l(ChannelSettings{}, ClientRole());
    ASSERT_TRUE(l.feed(l.client.hello()));
    ASSERT_TRUE(l.feed(l.client.open_request(0, c.asked)));
    EXPECT_EQ(l.client.revised_lifetime, c.revised);
    // The channel closes at a quarter past the revised lifetime. Example: 50000 ms gives an expiry
    // 62500 ms after `now`.
    const auto expiry = l.now + std::chrono::milliseconds(c.revised * 5 / 4);
    EXPECT_EQ(l.server.next_deadline(), expiry);
    l.server.tick(expiry - std::chrono::milliseconds(1));
    EXPECT_FALSE(l.server.closed());
    l.server.tick(expiry);
    EXPECT_TRUE(l.server.closed());
    EXPECT_EQ(l.server.close_status(), status::BadSecureChannelClosed);
  }
}

TEST(ChannelNone, UnopenedConnectionTimesOut) {
  ChannelSettings s;
  s.open_timeout_ms = 5000;
  SecureConnection server(s, kChannel);
  // Before the first tick there is no deadline; the open timer starts with the first tick, at t0.
  const Clock::time_point t0{std::chrono::seconds(100)};
  EXPECT_EQ(server.next_deadline(), Clock::time_point::max());
  server.tick(t0);
  EXPECT_EQ(server.next_deadline(), t0 + std::chrono::seconds(5));
  std::vector<IncomingRequest> reqs;
  ClientRole client;
  // A HEL alone does not stop the timer: it still fires 5 s after t0, before any OPN.
  ASSERT_TRUE(server.receive(client.hello(), reqs, t0 + std::chrono::seconds(1)));
  server.tick(t0 + std::chrono::seconds(5));
  EXPECT_TRUE(server.closed());
  EXPECT_EQ(server.close_status(), status::BadTimeout);
}

TEST(ChannelNone, RenewalKeepsTheOldTokenUntilTheClientUsesTheNew) {
  Link l(ChannelSettings{}, ClientRole());
  l.handshake();
  // Renewing 40 s in gives a new token and a deadline counted from the renewal: 60000 * 5 / 4 ms =
  // 75 s.
  l.now += std::chrono::seconds(40);
  ASSERT_TRUE(l.feed(l.client.open_request(1)));
  EXPECT_EQ(l.last().type, "OPN");
  EXPECT_EQ(l.client.token_id(), 2u);
  EXPECT_EQ(l.server.next_deadline(), l.now + std::chrono::seconds(75));

  // Until the client uses token 2, the server keeps answering on token 1; after the client's
  // message on the new token, the response carries 2.
  l.server.send(1, response_body(1));
  ASSERT_TRUE(l.client.absorb(l.server.output()));
  EXPECT_EQ(l.last().token_id, 1u);
  ASSERT_TRUE(l.feed(l.client.message(request_body(2))));
  l.server.send(2, response_body(2));
  ASSERT_TRUE(l.client.absorb(l.server.output()));
  EXPECT_EQ(l.last().token_id, 2u);
}

// Every truncation of every chunk of a good conversation, with the size field telling the
// truth about the cut: the server refuses it and reads nothing beyond it.
TEST(ChannelNone, TruncatedChunksAreRefused) {
  // which is 0 for HEL, 1 for a renewing OPN, 2 for a MSG. A probe link makes the chunk once, and
  // each cut is fed to a fresh link at the same stage.
  for (int which = 0; which < 3; ++which) {
    Link probe(ChannelSettings{}, ClientRole());
    std::string chunk = which == 0 ? probe.client.hello() : "";
    if (which > 0) {
      probe.handshake();
      chunk = which == 1 ? probe.client.open_request(1) : probe.client.message(request_body(1));
    }
    for (size_t n = channel::kHeaderSize; n < chunk.size(); ++n) {
      Link l(ChannelSettings{}, ClientRole());
      if (which > 0) l.handshake();
      std::string cut = chunk.substr(0, n);
      // The size field is set to the cut length, so the header agrees with the bytes and only the
      // missing content can cause the refusal.
      channel::patch_u32(cut.data() + 4, static_cast<uint32_t>(n));
      const bool ok = l.feed(cut);
      // A MSG of None cut after its sequence header is still a well-formed (shorter) request.
      if (which == 2 && n >= 24) {
        EXPECT_TRUE(ok);
      } else {
        EXPECT_FALSE(ok) << which << " " << n;
      }
    }
  }
}

// --- Basic256Sha256 --------------------------------------------------------------------------

struct KeySizes {
  // Server and client RSA key sizes for one run of the secure suite.
  int server_bits, client_bits;
};

class ChannelSecure : public ::testing::TestWithParam<KeySizes> {};

TEST_P(ChannelSecure, HandshakeAndChunkedTrafficBothWays) {
  const auto id = identity_of(party(GetParam().server_bits, "server"));
  const Party& client = party(GetParam().client_bits, "client");
  ChannelSettings s;
  s.identity = &id;
  Link l(s, secure_client(client, id));
  l.handshake(8192);
  EXPECT_EQ(l.server.mode(), SecurityMode::SignAndEncrypt);
  EXPECT_EQ(l.server.policy_uri(), kPolicyBasic256Sha256);
  EXPECT_EQ(l.server.client_certificate(), client.der);
  EXPECT_EQ(l.client.server_nonce().size(), 32u);

  // An empty body, a small one, and 30000 bytes spread over several 8192-byte chunks, each in both
  // directions.
  for (size_t size : {size_t{0}, size_t{100}, size_t{30000}}) {
    const std::string req = request_body(4, size);
    ASSERT_TRUE(l.feed(l.client.message(req, 8192)));
    ASSERT_FALSE(l.requests.empty());
    EXPECT_EQ(l.requests.back().body, req);
    const std::string resp = response_body(4, size);
    l.server.send(l.requests.back().request_id, resp);
    ASSERT_TRUE(l.client.absorb(l.server.output()));
    EXPECT_EQ(l.last().body, resp);
  }

  // A renewal, then a message on the new token: the response must be sent on token 2 and still
  // decrypt to the same body.
  ASSERT_TRUE(l.feed(l.client.open_request(1)));
  ASSERT_TRUE(l.feed(l.client.message(request_body(8))));
  l.server.send(l.requests.back().request_id, response_body(8));
  ASSERT_TRUE(l.client.absorb(l.server.output()));
  EXPECT_EQ(l.last().token_id, 2u);
  EXPECT_EQ(l.last().body, response_body(8));

  EXPECT_FALSE(l.feed(l.client.close()));
  EXPECT_EQ(l.server.close_status(), status::Good);
}

// 2048 bits is the usual; above 2048 the padding takes an extra byte.
INSTANTIATE_TEST_SUITE_P(KeySizes, ChannelSecure,
                         ::testing::Values(KeySizes{2048, 2048}, KeySizes{2048, 4096},
                                           KeySizes{4096, 1024}));

// Each test gets its own server identity from the cached 2048-bit party; settings() points at this
// member, so links must not outlive the fixture.
struct SecureFixture : ::testing::Test {
  crypto::ServerIdentity id = identity_of(party(2048, "server"));
  const Party& client = party(2048, "client");
  ChannelSettings settings() {
    ChannelSettings s;
    s.identity = &id;
    return s;
  }
};

using ChannelSecureRules = SecureFixture;

TEST_F(ChannelSecureRules, TamperedBytesFailTheChecks) {
  // One flipped bit across the secured part of a MSG (made on each link: its keys are the
  // link's own) and of an OPN.
  for (size_t pos = channel::kSymmetricHeaderSize;; pos += 7) {
    Link l(settings(), secure_client(client, id));
    l.handshake();
    std::string m = l.client.message(request_body(1, 100));
    if (pos >= m.size()) break;
    m[pos] = static_cast<char>(m[pos] ^ 0x20);
    EXPECT_FALSE(l.feed(m)) << pos;
    expect_error(l, status::BadSecurityChecksFailed);
  }
  // The probe's OPN is only used to find where the asymmetric header ends and how long an OPN is;
  // each link makes its own OPN to tamper with.
  ClientRole probe = secure_client(client, id);
  const std::string opn = probe.open_request();
  const size_t header_end = channel::read_asymmetric_header(opn).end;
  for (size_t pos = header_end; pos < opn.size(); pos += 97) {
    Link l(settings(), secure_client(client, id));
    ASSERT_TRUE(l.feed(l.client.hello()));
    std::string o = l.client.open_request();
    o[pos] = static_cast<char>(o[pos] ^ 0x01);
    EXPECT_FALSE(l.feed(o)) << pos;
    expect_error(l, status::BadSecurityChecksFailed);
  }
}

TEST_F(ChannelSecureRules, OpenRefusals) {
  struct Case {
    const char* name;
    std::function<std::string(ClientRole&)> opn;
    uint32_t status;
    bool allow = true;
  };
  const Case cases[] = {
      {"wrong thumbprint",
       [](ClientRole& c) {
         c.override_thumbprint(std::string(20, 'x'));
         return c.open_request();
       },
       status::BadSecurityChecksFailed},
      {"mode None", [](ClientRole& c) { return c.open_request(0, 60000, SecurityMode::None); },
       status::BadSecurityModeRejected},
      {"mode Sign", [](ClientRole& c) { return c.open_request(0, 60000, SecurityMode::Sign); },
       status::BadSecurityModeRejected},
      {"policy switched off", [](ClientRole& c) { return c.open_request(); },
       status::BadSecurityPolicyRejected, false},
      {"garbage certificate",
       [](ClientRole& c) {
         std::string o = c.open_request();
         const auto h = channel::read_asymmetric_header(o);
         // Offset of the certificate's first byte: 8-byte header, 4-byte channel id, 4-byte length
         // of the policy URI, the URI itself, then the certificate's 4-byte length.
         const size_t cert = 8 + 4 + 4 + h.policy_uri.data.size() + 4;
         o[cert] = 0x05;  // no longer a DER SEQUENCE
         return o;
       },
       status::BadCertificateInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelSettings s = settings();
    s.allow_basic256sha256 = c.allow;
    Link l(s, secure_client(client, id));
    ASSERT_TRUE(l.feed(l.client.hello()));
    EXPECT_FALSE(l.feed(c.opn(l.client)));
    expect_error(l, c.status);
  }
  // Without an identity the policy cannot be offered.
  Link l(ChannelSettings{}, secure_client(client, id));
  ASSERT_TRUE(l.feed(l.client.hello()));
  EXPECT_FALSE(l.feed(l.client.open_request()));
  expect_error(l, status::BadSecurityPolicyRejected);
}

TEST_F(ChannelSecureRules, ANoneClientCannotUseASecureChannel) {
  Link l(settings(), secure_client(client, id));
  l.handshake();
  ClientRole plain;  // same ids, no keys: as if a stranger wrote onto the connection
  // A message built with no keys gets the real channel id and current token patched in, so only
  // its missing signature and encryption differ from a valid one.
  std::string msg = plain.message(request_body(1));
  channel::patch_u32(msg.data() + 8, kChannel);
  channel::patch_u32(msg.data() + 12, l.client.token_id());
  EXPECT_FALSE(l.feed(msg));
  expect_error(l, status::BadSecurityChecksFailed);
}

TEST_F(ChannelSecureRules, ACopyCarriesTheChannelOnByItself) {
  Link l(settings(), secure_client(client, id));
  l.handshake();
  // The copy gets its own copy of the client too. Both then send a message with the same next
  // sequence number and both are accepted, so the two server states do not affect each other.
  Link copy(SecureConnection(l.server), l.client);
  // Clears the original's pending output, which the copy already holds its own copy of.
  l.server.output().clear();
  for (Link* k : {&l, &copy}) {
    ASSERT_TRUE(k->feed(k->client.message(request_body(1))));
    ASSERT_EQ(k->requests.size(), 1u);
    k->server.send(k->requests[0].request_id, request_body(2));
    ASSERT_TRUE(k->client.absorb(k->server.output()));
    EXPECT_EQ(k->last().body, request_body(2));
  }
}

TEST_F(ChannelSecureRules, RenewalByAnotherCertificateIsRefused) {
  Link l(settings(), secure_client(client, id));
  l.handshake();
  // A well-made renewal for this channel, but from another client's key and certificate.
  ClientRole other = secure_client(party(1024, "client"), id);
  other.set_channel(kChannel);
  other.set_sequence(100);
  EXPECT_FALSE(l.feed(other.open_request(1)));
  expect_error(l, status::BadSecurityChecksFailed);
  EXPECT_EQ(l.server.close_reason(), "the client certificate changed");
}

TEST_F(ChannelSecureRules, CloseThatFailsTheChecksStillCloses) {
  Link l(settings(), secure_client(client, id));
  l.handshake();
  std::string clo = l.client.close();
  // Flipping the last byte breaks the CLO's security check; the server still closes, with that
  // status, and writes no ERR.
  clo[clo.size() - 1] = static_cast<char>(clo.back() ^ 1);
  EXPECT_FALSE(l.feed(clo));
  EXPECT_TRUE(l.server.closed());
  EXPECT_EQ(l.server.close_status(), status::BadSecurityChecksFailed);
  EXPECT_TRUE(l.server.output().empty());
}

TEST_F(ChannelSecureRules, TruncatedSecureChunksAreRefused) {
  // An OPN cut anywhere, on a channel that has only said HEL.
  const std::string opn = secure_client(client, id).open_request();
  for (size_t n = channel::kHeaderSize; n < opn.size(); ++n) {
    Link l(settings(), secure_client(client, id));
    ASSERT_TRUE(l.feed(l.client.hello()));
    std::string cut = opn.substr(0, n);
    channel::patch_u32(cut.data() + 4, static_cast<uint32_t>(n));
    EXPECT_FALSE(l.feed(cut)) << n;
    EXPECT_TRUE(l.server.closed());
  }
  // A MSG cut anywhere; made on each link (its keys are the link's own), with small keys to
  // keep the many handshakes quick.
  const auto small_id = identity_of(party(1024, "server"));
  ChannelSettings s;
  s.identity = &small_id;
  // Increases the cut until it reaches the full message. That last pass feeds the whole chunk,
  // which must be accepted, and ends the loop.
  for (size_t n = channel::kHeaderSize;; ++n) {
    Link l(s, secure_client(party(1024, "client"), small_id));
    l.handshake();
    std::string chunk = l.client.message(request_body(1, 50));
    if (n >= chunk.size()) {
      EXPECT_TRUE(l.feed(chunk));  // the whole chunk is fine
      break;
    }
    chunk.resize(n);
    channel::patch_u32(chunk.data() + 4, static_cast<uint32_t>(n));
    EXPECT_FALSE(l.feed(chunk)) << n;
    EXPECT_TRUE(l.server.closed());
  }
}

}  // namespace
}  // namespace orv::ua
