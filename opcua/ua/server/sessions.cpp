/*
 * Implements the session services on a vector of owned sessions that is searched linearly by
 * authentication token. CreateSession binds a new session to its channel, and ActivateSession then
 * checks the security mode, certificate, signature and identity token before marking it activated.
 * Every other service goes through check, which requires an activated session on the same
 * connection. When the table is full, first_to_go ranks the sessions that may be pushed out, both
 * for make_room (a new session) and give_way (freeing what a vanished client holds); expire and
 * next_deadline drive the timeouts.
 */
#include "opcua/ua/server/sessions.h"

#include <algorithm>
#include <cmath>

#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/server/library_link.h"

namespace orv::ua::server {

namespace {

// A count of -1 or 0 (a null or empty array) reads no strings.
void skip_string_array(Decoder& d) {
  const int32_t n = d.length(4);
  for (int32_t i = 0; i < n; ++i) d.string();
}

// The decoder is sequential, so every field of the ApplicationDescription is read in wire order,
// even though none is kept.
void skip_application_description(Decoder& d) {
  d.string();  // applicationUri
  d.string();  // productUri
  d.localized_text();
  d.i32();     // applicationType
  d.string();  // gatewayServerUri
  d.string();  // discoveryProfileUri
  skip_string_array(d);
}

struct SignatureData {
  UaString algorithm;
  ByteString signature;
};

SignatureData decode_signature(Decoder& d) {
  SignatureData s;
  s.algorithm = d.string();
  s.signature = d.byte_string();
  return s;
}

// An empty algorithm writes a null string and an empty ByteString; create does this on channels
// that are not encrypted, where it signs nothing.
void encode_signature(Encoder& e, std::string_view algorithm, std::string_view signature) {
  if (algorithm.empty()) {
    e.null_string();
    e.byte_string(ByteString());
    return;
  }
  e.string(algorithm);
  e.byte_string(signature);
}

// The random bytes become the NodeId's text: create uses a 16-byte Guid in namespace 1 for the
// session id and a 32-byte Opaque in namespace 0 for the authentication token.
NodeId random_node_id(uint16_t ns, NodeId::Kind kind, size_t bytes) {
  NodeId id;
  id.ns = ns;
  id.kind = kind;
  id.text = crypto::random_bytes(bytes);
  return id;
}

// Only SignAndEncrypt counts, so a Sign-only channel is refused by create and never takes the
// certificate and signature checks.
bool secure(const ChannelView& ch) {
  return ch.mode == SecurityMode::SignAndEncrypt;
}

// The certificate a client signs with: the first of the chain it sent.
std::string leading(std::string_view chain) {
  // When no leading certificate can be taken from the chain, the whole chain stands as the
  // certificate.
  if (chain.empty()) return {};
  return crypto::leading_certificate(chain).value_or(std::string(chain));
}

// The password of a UserName token: RSA-OAEP over a length, the password and the server
// nonce the client was last given. nullopt when it does not decrypt or hold that nonce.
std::optional<std::string> decrypt_password(const crypto::PrivateKey& key, std::string_view cipher,
                                            std::string_view nonce) {
  // Example: password "abc" and a 32-byte nonce give len 35, so the plaintext holds 4 + 35 bytes;
  // the nonce is compared at offset 4 + 35 - 32 = 7 and the password is substr(4, 3).
  std::optional<std::string> plain = crypto::rsa_oaep_sha1_decrypt(key, cipher);
  if (!plain) return std::nullopt;
  std::optional<std::string> out;
  if (plain->size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(plain->data());
    const uint32_t len = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    // len <= size - 4 keeps the substrings inside the plaintext, and len >= nonce.size() keeps len
    // - nonce.size() from wrapping around.
    if (len <= plain->size() - 4 && len >= nonce.size() &&
        crypto::equal_constant_time(
            std::string_view(*plain).substr(4 + len - nonce.size(), nonce.size()), nonce)) {
      out = plain->substr(4, len - nonce.size());
    }
  }
  // The decrypted plaintext is wiped on every path, including a length or nonce mismatch.
  wipe(*plain);
  return out;
}

}  // namespace

Sessions::Sessions(const crypto::ServerIdentity& identity, const DiscoveryConfig& discovery,
                   Credentials credentials)
    : identity_(identity), discovery_(discovery), credentials_(std::move(credentials)) {}

Session* Sessions::by_token(const NodeId& token) {
  for (auto& s : sessions_) {
    if (s->auth_token == token) return s.get();
  }
  return nullptr;
}

std::vector<std::unique_ptr<Session>>::iterator Sessions::first_to_go(
    Clock::time_point now, const std::function<bool(const Session&)>& may_go) {
  // The sessions of clients that vanished go first, so that clients reconnecting at once do
  // not push out each other's new sessions; a new session on a live channel gets the time its
  // client needs to activate it, and one activated on a live channel stays.
  const auto rank = [now](const Session& s) -> std::optional<int> {
    // Rank 0 is a vanished client's unactivated session, rank 1 its activated one, and rank 2 an
    // unactivated session on a live channel whose window has passed; nullopt means the session is
    // never chosen.
    if (!s.channel_live) return s.activated ? 1 : 0;
    if (!s.activated && now - s.last_used >= kActivationWindow) return 2;
    return std::nullopt;
  };
  auto victim = sessions_.end();
  std::optional<int> victim_rank;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const std::optional<int> r = rank(**it);
    if (!r || !may_go(**it)) continue;
    // A candidate replaces the current victim when it ranks lower, or ranks the same and was used
    // earlier; *victim is read only once victim_rank is set. Example: two vanished sessions, one
    // activated and one not, lose the unactivated one first even if it is newer.
    if (!victim_rank || *r < *victim_rank ||
        (*r == *victim_rank && (*it)->last_used < (*victim)->last_used)) {
      victim = it;
      victim_rank = r;
    }
  }
  return victim;
}

bool Sessions::make_room(Clock::time_point now, std::vector<uint64_t>& gone) {
  if (sessions_.size() < kMaxSessions) return true;
  const auto victim = first_to_go(now, [](const Session&) { return true; });
  if (victim == sessions_.end()) return false;
  // Only an activated session's id goes into `gone` and the pushed-out log; an unactivated one is
  // dropped without either.
  if ((*victim)->activated) {
    gone.push_back((*victim)->id);
    pushed_out_.note((*victim)->peer_address, now);
  }
  sessions_.erase(victim);
  return true;
}

std::optional<uint64_t> Sessions::give_way(Clock::time_point now,
                                           const std::function<bool(uint64_t)>& holds) {
  // Only sessions with a closed channel for which `holds` is true are eligible, so rank 2 never
  // occurs here. The caller gets the id to free what the session held.
  const auto victim =
      first_to_go(now, [&holds](const Session& s) { return !s.channel_live && holds(s.id); });
  if (victim == sessions_.end()) return std::nullopt;
  const uint64_t id = (*victim)->id;
  gave_way_.note((*victim)->peer_address, now);
  sessions_.erase(victim);
  return id;
}

// The sessions stay and keep their deadlines; they only become rank 0 or 1 candidates for
// first_to_go.
void Sessions::channel_closed(uint64_t connection) {
  for (auto& s : sessions_) {
    if (s->connection == connection) s->channel_live = false;
  }
}

uint32_t Sessions::create(const ChannelView& ch, Decoder& in, Encoder& out, Clock::time_point now,
                          std::vector<uint64_t>& gone) {
  skip_application_description(in);
  in.string();  // serverUri
  const UaString endpoint_url = in.string();
  in.string();  // sessionName
  const ByteString client_nonce = in.byte_string();
  const ByteString client_certificate = in.byte_string();
  const double requested_timeout = in.f64();
  in.u32();  // maxResponseMessageSize: the channel's limits apply

  // Login on: sessions only over the encrypted channel (a None channel serves discovery).
  if (discovery_.login_required && !secure(ch)) return status::BadSecurityModeRejected;
  if (ch.mode != SecurityMode::None && !secure(ch)) return status::BadSecurityModeRejected;
  std::string certificate = leading(client_certificate.data);
  if (secure(ch)) {
    if (client_nonce.data.size() < kNonceSize) return status::BadNonceInvalid;
    // A client may leave the certificate out of the request, and then the channel's is used; one
    // that is given must be the channel's leading certificate.
    if (certificate.empty()) certificate = leading(ch.client_certificate);
    if (certificate != leading(ch.client_certificate)) return status::BadCertificateInvalid;
  }

  // This fails only when every session is activated on a live channel or is still inside its
  // activation window.
  if (!make_room(now, gone)) return status::BadTooManySessions;

  auto s = std::make_unique<Session>();
  s->id = next_id_++;
  s->session_id = random_node_id(1, NodeId::Kind::Guid, 16);
  s->auth_token = random_node_id(0, NodeId::Kind::Opaque, 32);
  s->connection = ch.connection;
  s->peer_address = ch.peer_address;
  s->mode = ch.mode;
  s->policy = std::string(ch.policy);
  s->client_certificate = certificate;
  s->server_nonce = crypto::random_bytes(kNonceSize);
  double timeout = requested_timeout;
  // The negated comparison also catches NaN. Example: 500 or NaN becomes 10000, and 7200000 is cut
  // to 3600000.
  if (!(timeout >= kMinSessionTimeoutMs)) timeout = kMinSessionTimeoutMs;
  timeout = std::min(timeout, kMaxSessionTimeoutMs);
  s->timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout));
  s->last_used = now;

  std::string signature;
  // On an encrypted channel the server signs the client certificate followed by the client nonce
  // with its own key.
  if (secure(ch)) {
    std::optional<std::string> sig =
        crypto::rsa_pkcs1_sha256_sign(identity_.key, certificate + client_nonce.data);
    if (!sig) return status::BadInternalError;
    signature = std::move(*sig);
  }

  out.node_id(s->session_id);
  out.node_id(s->auth_token);
  out.f64(static_cast<double>(s->timeout.count()));
  out.byte_string(std::string_view(s->server_nonce));
  out.byte_string(std::string_view(identity_.certificate_der));
  encode_endpoints(out, discovery_, host_for(discovery_, endpoint_url.data));
  out.length(0);  // serverSoftwareCertificates
  encode_signature(out, signature.empty() ? std::string_view() : kRsaSha256, signature);
  out.u32(0);  // maxRequestMessageSize: the channel's limits apply
  // The session joins the table only once its response is fully encoded, so a failed signing adds
  // none.
  sessions_.push_back(std::move(s));
  return status::Good;
}

Sessions::Activation Sessions::activate(const ChannelView& ch, const RequestHeader& h, Decoder& in,
                                        Encoder& out, Clock::time_point now) {
  Activation a;
  // Only a user-name login sets a later answer time, through the throttle.
  a.answer_at = now;
  Session* s = by_token(h.authentication_token);
  if (s == nullptr) {
    a.result = status::BadSessionIdInvalid;
    return a;
  }
  a.result = accept_activation(*s, ch, in, now, a);
  if (status::is_bad(a.result)) {
    // A refused first activation frees its slot at once; a refused later one (another
    // channel, another user) leaves the working session as it was.
    if (!s->activated) remove(s);
    return a;
  }
  // A successful activation rebinds the session to this channel and marks it live, so a client can
  // carry it over to a new channel. A fresh nonce is issued each time, and the next password must
  // carry it.
  s->activated = true;
  s->connection = ch.connection;
  s->channel_live = true;
  s->peer_address = ch.peer_address;
  s->server_nonce = crypto::random_bytes(kNonceSize);
  s->last_used = now;
  if (!s->client_certificate.empty()) a.keep_certificate = s->client_certificate;
  out.byte_string(std::string_view(s->server_nonce));
  out.length(0);  // results
  out.length(0);  // diagnosticInfos
  return a;
}

uint32_t Sessions::accept_activation(const Session& s, const ChannelView& ch, Decoder& in,
                                     Clock::time_point now, Activation& a) {
  // Every field is read before any check, so the decoder stays in order whatever the verdict.
  const SignatureData client_signature = decode_signature(in);
  const int32_t software = in.length(8);
  for (int32_t i = 0; i < software; ++i) {
    in.byte_string();
    in.byte_string();
  }
  skip_string_array(in);  // localeIds
  const ExtensionObject token = in.extension_object();
  decode_signature(in);  // userTokenSignature: only for certificate tokens, never offered

  // Activation must use the mode and policy the session was created under.
  if (s.mode != ch.mode || s.policy != ch.policy) return status::BadSecurityPolicyRejected;
  if (secure(ch)) {
    const std::string certificate = leading(ch.client_certificate);
    if (certificate != s.client_certificate) return status::BadCertificateInvalid;
    // The client's signature has to cover the server certificate followed by the server nonce it
    // was given last.
    if (client_signature.algorithm.data != kRsaSha256 ||
        !crypto::rsa_pkcs1_sha256_verify(certificate, identity_.certificate_der + s.server_nonce,
                                         client_signature.signature.data)) {
      return status::BadApplicationSignatureInvalid;
    }
  }

  // The identity token: anonymous (also an empty token) or a user name.
  const bool anonymous = token.type_id.is_null() ||
                         (token.type_id.ns == 0 && token.type_id.kind == NodeId::Kind::Numeric &&
                          token.type_id.numeric == id::AnonymousIdentityToken);
  const bool user_name = token.type_id.ns == 0 && token.type_id.kind == NodeId::Kind::Numeric &&
                         token.type_id.numeric == id::UserNameIdentityToken;
  // With login required, anonymous tokens are refused; without it they pass, and user-name tokens
  // are refused below.
  if (anonymous) {
    return discovery_.login_required ? status::BadIdentityTokenRejected : status::Good;
  }
  if (!user_name) return status::BadIdentityTokenInvalid;
  // A user name is accepted only with login required, on SignAndEncrypt, and with a token body in
  // encoding 1.
  if (!discovery_.login_required || !secure(ch) || token.encoding != 1) {
    return status::BadIdentityTokenRejected;
  }
  Decoder t(token.body);
  t.string();  // policyId
  std::string user = t.string().data;
  ByteString cipher = t.byte_string();
  const UaString algorithm = t.string();
  std::optional<std::string> password;
  // Any other algorithm leaves password empty, which ends as BadIdentityTokenInvalid.
  if (algorithm.data == kRsaOaep) {
    password = decrypt_password(identity_.key, cipher.data, s.server_nonce);
  }
  wipe(cipher.data);
  if (!password) {
    wipe(user);
    return status::BadIdentityTokenInvalid;
  }
  const bool ok = credentials_.check(user, *password);
  wipe(user);
  wipe(*password);
  // The throttle sees only attempts whose password decrypted, whether it matched or not, and it
  // sets when the answer goes out.
  a.answer_at = throttle_.attempt(ch.peer_address, ok, now);
  return ok ? status::Good : status::BadUserAccessDenied;
}

void Sessions::remove(const Session* s) {
  // The session is found by pointer identity and destroyed; `s` dangles afterwards.
  std::erase_if(sessions_, [s](const std::unique_ptr<Session>& p) { return p.get() == s; });
}

Sessions::Closed Sessions::close(const ChannelView& ch, const RequestHeader& h, Decoder& in) {
  Closed c;
  // deleteSubscriptions is read before the lookup, so it is set even in a failed Closed.
  c.delete_subscriptions = in.boolean();
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const auto& s) { return s->auth_token == h.authentication_token; });
  if (it == sessions_.end()) {
    c.result = status::BadSessionIdInvalid;
    return c;
  }
  // Only the session's own channel may close it; an unactivated session is closed all the same.
  if ((*it)->connection != ch.connection) {
    c.result = status::BadSecureChannelIdInvalid;
    return c;
  }
  c.session = (*it)->id;
  sessions_.erase(it);
  c.result = status::Good;
  return c;
}

Session* Sessions::check(const ChannelView& ch, const RequestHeader& h, uint32_t& result,
                         Clock::time_point now) {
  Session* s = by_token(h.authentication_token);
  if (s == nullptr) {
    result = status::BadSessionIdInvalid;
    return nullptr;
  }
  if (s->connection != ch.connection) {
    result = status::BadSecureChannelIdInvalid;
    return nullptr;
  }
  if (!s->activated) {
    result = status::BadSessionNotActivated;
    return nullptr;
  }
  // Refreshing last_used pushes the session's deadline forward.
  s->last_used = now;
  result = status::Good;
  return s;
}

void Sessions::expire(Clock::time_point now, std::vector<uint64_t>& gone) {
  // Example: an unactivated session with a 60000 ms timeout created at t goes at t + 10 s. Unlike
  // make_room, every expired id goes into `gone`, activated or not.
  std::erase_if(sessions_, [&](const std::unique_ptr<Session>& s) {
    if (now < s->deadline()) return false;
    gone.push_back(s->id);
    return true;
  });
}

std::optional<Sessions::Clock::time_point> Sessions::next_deadline() const {
  // nullopt when there are no sessions.
  std::optional<Clock::time_point> next;
  for (const auto& s : sessions_) {
    const Clock::time_point t = s->deadline();
    if (!next || t < *next) next = t;
  }
  return next;
}

}  // namespace orv::ua::server
