// A client's bytes through one server connection: the transport, the chunk reassembly and the
// secure channel, with every request echoed back through send().
//
// Input layout: byte 0 picks the scene, byte 1 cuts the rest into reads of (byte 1 + 1) bytes.
//   0  raw bytes on a fresh connection (None and Basic256Sha256 allowed)
//   1  raw bytes after a None handshake
//   2  raw bytes after a Basic256Sha256 handshake
//   3  after a Basic256Sha256 handshake, records of [chunk type][request id][u16 length][body],
//      each secured as a MSG chunk with the channel's keys before it is fed: what lies behind
//      the security checks.
// Anything out of bounds, an unbounded allocation or a crash is a finding. The handshakes run
// once: each input starts from a copy of the opened channel and its client, as the RSA work of
// an OPN would take most of the time of every run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/ua/channel/chunks.h"
#include "opcua/ua/channel/secure_connection.h"
#include "opcua/ua/crypto/pki.h"
#include "tests/ua_channel/client_role.h"

namespace {

using namespace orv::ua;

struct Keys {
  crypto::ServerIdentity server;
  crypto::PrivateKey client_key;
  std::string client_der;
};

std::string certificate(const crypto::PrivateKey& key, const std::string& name) {
  crypto::CertificateSpec names;
  names.common_name = name;
  names.application_uri = "urn:fuzz:" + name;
  names.days = 36500;
  std::string error;
  return *crypto::make_self_signed_certificate(key, names, error);
}

// Small keys: the handshake runs for every input.
const Keys& keys() {
  static const Keys k = [] {
    Keys out;
    out.server.key = *crypto::PrivateKey::generate_rsa(1024);
    out.server.certificate_der = certificate(out.server.key, "server");
    out.server.thumbprint = crypto::thumbprint(out.server.certificate_der);
    out.client_key = *crypto::PrivateKey::generate_rsa(1024);
    out.client_der = certificate(out.client_key, "client");
    return out;
  }();
  return k;
}

ChannelSettings settings() {
  ChannelSettings s;
  s.identity = &keys().server;
  s.buffer_size = 8192;
  s.max_message_size = 1 << 16;
  return s;
}

// A channel after HEL and OPN, with the client that opened it.
struct Opened {
  SecureConnection server;
  test::ClientRole client;
};

Opened open_channel(test::ClientRole client) {
  Opened o{SecureConnection(settings(), 1), std::move(client)};
  std::vector<IncomingRequest> requests;
  // A small receive buffer on the client's side, so that echoed requests are chunked.
  o.server.receive(o.client.hello(8192, 8192, 1 << 15, 8), requests);
  o.server.receive(o.client.open_request(), requests);
  o.client.absorb(o.server.output());
  if (!o.server.established()) __builtin_trap();
  return o;
}

const Opened& opened_none() {
  static const Opened o = open_channel(test::ClientRole());
  return o;
}

const Opened& opened_secure() {
  static const Opened o = open_channel(test::ClientRole(test::ClientCredentials{
      &keys().client_key, keys().client_der, keys().server.certificate_der}));
  return o;
}

void feed(SecureConnection& c, std::string_view bytes, size_t step) {
  std::vector<IncomingRequest> requests;
  for (size_t pos = 0; pos < bytes.size() && !c.closed(); pos += step) {
    c.receive(bytes.substr(pos, step), requests);
    for (const auto& r : requests) c.send(r.request_id, r.body);
    requests.clear();
    c.output().clear();
  }
  c.tick(SecureConnection::Clock::now());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int scene = data[0] % 4;
  const size_t step = size_t{data[1]} + 1;
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  if (scene == 0) {
    SecureConnection fresh(settings(), 1);
    feed(fresh, rest, step);
    return 0;
  }
  Opened o = scene == 1 ? opened_none() : opened_secure();
  if (scene < 3) {
    feed(o.server, rest, step);
    return 0;
  }
  std::string bytes;
  for (size_t pos = 0; pos + 4 <= rest.size();) {
    const char type = rest[pos];
    const uint32_t request_id = static_cast<uint8_t>(rest[pos + 1]);
    const size_t length =
        static_cast<uint8_t>(rest[pos + 2]) | size_t{static_cast<uint8_t>(rest[pos + 3])} << 8;
    pos += 4;
    const std::string_view body = rest.substr(pos, std::min<size_t>(length, 4000));
    pos += body.size();
    bytes += o.client.raw_chunk(type, request_id, body);
  }
  feed(o.server, bytes, step);
  return 0;
}
