/*
 * Builds the client's half of a secure channel for tests and reads back what the server sends.
 * `hello`, `open_request`, `message`, `raw_chunk`, `abort_chunk` and `close` each return wire
 * bytes made with the channel chunk writers; `absorb` feeds server bytes through `chunk` into
 * `open_response` or `msg`, which append `ServerMessage` records to `messages`. A response to
 * `open_request` must be absorbed before secured messages can be sent, because it sets the channel
 * id, the token and both directions' keys. Every chunk sent advances `sequence_`, and every
 * received MSG chunk must carry a higher server sequence than `last_sequence`.
 */
#pragma once
// The client's side of a channel for the tests, built from the same chunk functions the
// server uses (the security is symmetric: what the server checks, the client makes).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/ua/channel/chunks.h"
#include "opcua/ua/channel/secure_connection.h"
#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/crypto/crypto.h"

namespace orv::ua::test {

// Chooses the channel's security: a null `key` means security None, and `server_certificate_der`
// supplies both the server's public key and the thumbprint put in open requests.
struct ClientCredentials {
  const crypto::PrivateKey* key = nullptr;
  std::string certificate_der;
  std::string server_certificate_der;
};

// What the client took out of the server's bytes.
struct ServerMessage {
  // Taken from the chunk header's three letters; `chunk` makes `absorb` fail on any tag not listed
  // here.
  std::string type;  // "ACK", "ERR", "OPN", "MSG"
  char chunk_type = 'F';
  uint32_t request_id = 0;
  std::string body;     // MSG: the whole message, chunks joined
  uint32_t status = 0;  // ERR
  std::string reason;   // ERR
  // For MSG, the number of chunks joined into `body`; every other type keeps 1.
  uint32_t chunks = 1;
  uint32_t token_id = 0;  // MSG: the token its final chunk used
};

class ClientRole {
 public:
  ClientRole() = default;  // security None
  // The server's public key is taken once here and then paired with the client key when open
  // requests are written and open responses are opened.
  explicit ClientRole(ClientCredentials c) : creds_(std::move(c)) {
    server_key_ = crypto::PublicKey::from_certificate(creds_.server_certificate_der);
  }
  bool secured() const { return creds_.key != nullptr; }

  std::string hello(uint32_t receive = 65536, uint32_t send = 65536, uint32_t max_message = 0,
                    uint32_t max_chunks = 0, std::string url = "opc.tcp://localhost:4840") {
    // The first field is written as 0; all other values come from the arguments unchanged.
    channel::Hello h{0, receive, send, max_message, max_chunks, std::move(url)};
    std::string out;
    channel::write_hello(out, h);
    return out;
  }

  std::string open_request(uint32_t request_type = 0, uint32_t lifetime_ms = 60000,
                           std::optional<SecurityMode> mode = std::nullopt) {
    // A fresh nonce is drawn on every call and kept, because `open_response` later derives both
    // key sets from it; with security None it is empty.
    client_nonce_ = secured() ? crypto::random_bytes(channel::kNonceSize) : std::string();
    std::string body;
    Encoder e(body);
    encode_message_type(e, id::OpenSecureChannelRequest);
    RequestHeader rh;
    rh.request_handle = 77;
    encode_request_header(e, rh);
    // Body order is message type, request header, a zero u32, request type, security mode, client
    // nonce, then lifetime, and it must match what the server decodes.
    e.u32(0);
    e.u32(request_type);
    // The mode defaults to what the credentials imply, but a caller may pass a different mode to
    // send a request whose mode does not match its policy.
    e.u32(static_cast<uint32_t>(
        mode.value_or(secured() ? SecurityMode::SignAndEncrypt : SecurityMode::None)));
    e.byte_string(std::string_view(client_nonce_));
    e.u32(lifetime_ms);
    channel::AsymmetricHeader h;
    h.channel_id = channel_id_;
    h.policy_uri = UaString(std::string(secured() ? kPolicyBasic256Sha256 : kPolicyNone));
    if (secured()) {
      h.sender_certificate = ByteString(creds_.certificate_der);
      h.receiver_thumbprint = ByteString(crypto::thumbprint(creds_.server_certificate_der));
    }
    // The override replaces the computed thumbprint, and it also applies when the channel is
    // unsecured.
    if (thumbprint_override_) h.receiver_thumbprint = ByteString(*thumbprint_override_);
    std::string out;
    channel::AsymmetricKeys keys{creds_.key, server_key_ ? &*server_key_ : nullptr};
    // Both counters are pre-incremented, so the first open request goes out with sequence 1 and
    // request id 1.
    channel::write_asymmetric_chunk(out, h, secured() ? &keys : nullptr,
                                    {++sequence_, ++request_id_}, body);
    return out;
  }

  // A request (type NodeId + body) cut into chunks of at most `chunk_size` bytes.
  std::string message(std::string_view body, uint32_t chunk_size = 65536,
                      std::string_view type = "MSG") {
    const channel::SymmetricKeys* keys = client_keys_ ? &*client_keys_ : nullptr;
    // The capacity is smaller when keys exist, because the secured chunk needs room for its
    // overhead.
    const size_t capacity = channel::symmetric_body_capacity(chunk_size, keys != nullptr);
    const uint32_t request_id = ++request_id_;
    std::string out;
    size_t offset = 0;
    // The do-while makes an empty body still produce one 'F' chunk. With a body of 150 bytes and a
    // capacity of 100, the first chunk carries 100 bytes as 'C' (100 < 150) and the second carries
    // 50 as 'F'.
    do {
      const std::string_view part = body.substr(offset, capacity);
      offset += part.size();
      // All chunks of one message share `request_id`, and each gets its own sequence number.
      channel::write_symmetric_chunk(out, type, offset < body.size() ? 'C' : 'F', channel_id_,
                                     token_id_, keys, {++sequence_, request_id}, part);
    } while (offset < body.size());
    return out;
  }

  // One chunk of any chunk type and request id, secured as the channel is.
  std::string raw_chunk(char chunk_type, uint32_t request_id, std::string_view body,
                        std::string_view type = "MSG") {
    const channel::SymmetricKeys* keys = client_keys_ ? &*client_keys_ : nullptr;
    std::string out;
    channel::write_symmetric_chunk(out, type, chunk_type, channel_id_, token_id_, keys,
                                   {++sequence_, request_id}, body);
    return out;
  }

  std::string abort_chunk(uint32_t request_id) {
    const channel::SymmetricKeys* keys = client_keys_ ? &*client_keys_ : nullptr;
    std::string body;
    Encoder e(body);
    // The abort body is a status code followed by a reason string, sent with chunk type 'A'.
    e.u32(status::BadRequestCancelledByClient);
    e.string(std::string_view("cancelled"));
    std::string out;
    channel::write_symmetric_chunk(out, "MSG", 'A', channel_id_, token_id_, keys,
                                   {++sequence_, request_id}, body);
    return out;
  }

  // Sent with the CLO message type through `message`, so it uses the current keys and takes the
  // next request id.
  std::string close() { return message(close_body(), 65536, "CLO"); }

  static std::string close_body() {
    std::string body;
    Encoder e(body);
    encode_message_type(e, id::CloseSecureChannelRequest);
    encode_request_header(e, RequestHeader{});
    return body;
  }

  // Takes every whole chunk out of `bytes` (erasing it); false on anything malformed.
  bool absorb(std::string& bytes) {
    size_t pos = 0;
    bool ok = true;
    // The loop stops at an incomplete chunk, leaving its bytes in place for the next call, and a
    // declared size below the header size also stops it. A chunk that fails is still consumed
    // before the loop ends.
    while (ok && bytes.size() - pos >= channel::kHeaderSize) {
      const channel::ChunkHeader h = channel::read_header(bytes.data() + pos);
      if (h.size < channel::kHeaderSize || bytes.size() - pos < h.size) break;
      ok = chunk(h, bytes.data() + pos);
      pos += h.size;
    }
    bytes.erase(0, pos);
    return ok;
  }

  // Appended in the order the chunks arrive. ACK, ERR, OPN and finished MSG chunks each add one
  // entry, and MSG 'C' chunks add none.
  std::vector<ServerMessage> messages;
  // Set by each open response and required to rise strictly on every MSG chunk.
  uint32_t last_sequence = 0;  // of the server
  uint32_t request_id() const { return request_id_; }
  uint32_t token_id() const { return token_id_; }
  uint32_t channel_id() const { return channel_id_; }
  const std::string& server_nonce() const { return server_nonce_; }
  // Taken from the last open response.
  uint32_t revised_lifetime = 0;
  // These setters let tests forge a wrong thumbprint, sequence or channel id on later chunks.
  void override_thumbprint(std::string t) { thumbprint_override_ = std::move(t); }
  void set_sequence(uint32_t s) { sequence_ = s; }
  void set_channel(uint32_t c) { channel_id_ = c; }

 private:
  // An ACK is only checked to decode and is then recorded with default fields. OPN and MSG record
  // their own message, and because they return inside the try, their decode errors also turn into
  // false.
  bool chunk(const channel::ChunkHeader& h, char* data) {
    ServerMessage m;
    m.type = std::string(h.type, 3);
    m.chunk_type = h.chunk_type;
    const std::string_view payload(data + channel::kHeaderSize, h.size - channel::kHeaderSize);
    try {
      if (h.is("ACK")) {
        channel::read_acknowledge(payload);
      } else if (h.is("ERR")) {
        auto e = channel::read_error(payload);
        m.status = e.status;
        m.reason = e.reason;
      } else if (h.is("OPN")) {
        return open_response(std::string_view(data, h.size), m);
      } else if (h.is("MSG")) {
        return msg(h, data, m);
      } else {
        return false;
      }
    } catch (const DecodeError&) {
      return false;
    }
    messages.push_back(std::move(m));
    return true;
  }

  bool open_response(std::string_view whole, ServerMessage& m) {
    // Opening checks the signature and decrypts when secured, then the receiver thumbprint must be
    // the client's own certificate's thumbprint.
    const auto header = channel::read_asymmetric_header(whole);
    channel::AsymmetricKeys keys{creds_.key, server_key_ ? &*server_key_ : nullptr};
    std::string plain;
    channel::OpenedChunk opened;
    if (channel::open_asymmetric_chunk(whole, header, secured() ? &keys : nullptr, plain, opened) !=
        status::Good) {
      return false;
    }
    if (secured() && header.receiver_thumbprint.data != crypto::thumbprint(creds_.certificate_der))
      return false;
    last_sequence = opened.sequence.sequence_number;
    m.request_id = opened.sequence.request_id;
    m.body = std::string(opened.body);
    Decoder d(opened.body);
    if (decode_message_type(d) != id::OpenSecureChannelResponse) return false;
    // The response header is a time, a request handle and the status kept in `m.status`, then
    // diagnostics, a string table and an extension object, matching what `encode_response_header`
    // writes.
    d.i64();
    d.u32();
    m.status = d.u32();
    d.diagnostic_info();
    d.length();  // string table (empty)
    d.extension_object();
    d.u32();  // protocol version
    // The channel id and token from the response replace the client's own, so all later chunks
    // carry them.
    channel_id_ = d.u32();
    const uint32_t token = d.u32();
    d.i64();
    revised_lifetime = d.u32();
    server_nonce_ = d.byte_string().data;
    if (secured()) {
      // A server nonce of the wrong size fails the open. The two derivations swap the nonce order,
      // so each direction gets its own keys.
      if (server_nonce_.size() != channel::kNonceSize) return false;
      pending_keys_ = channel::derive_keys(server_nonce_, client_nonce_);
      pending_server_keys_ = channel::derive_keys(client_nonce_, server_nonce_);
    }
    // The client secures with a new token at once; what the server sends names its token.
    token_id_ = token;
    // When unsecured, both pending key sets are empty, so the client sends without keys and MSG
    // chunks under this token are opened without keys.
    client_keys_ = std::move(pending_keys_);
    // Each open adds a token entry and keeps the earlier ones, so MSG chunks under an older token
    // are still accepted.
    server_keys_[token] = std::move(pending_server_keys_);
    messages.push_back(std::move(m));
    return true;
  }

  bool msg(const channel::ChunkHeader& h, char* data, ServerMessage& m) {
    uint32_t chan = 0, token = 0;
    channel::read_symmetric_ids(data, chan, token);
    // A chunk is rejected if its channel id differs from the open channel or if its token was
    // never opened.
    if (chan != channel_id_) return false;
    auto keys = server_keys_.find(token);
    if (keys == server_keys_.end()) return false;
    channel::OpenedChunk opened;
    if (channel::open_symmetric_chunk(data, h.size, keys->second ? &*keys->second : nullptr,
                                      opened) != status::Good) {
      return false;
    }
    // The sequence must rise strictly: with `last_sequence` at 5, a chunk numbered 5 fails and one
    // numbered 6 is accepted.
    if (opened.sequence.sequence_number <= last_sequence) return false;
    last_sequence = opened.sequence.sequence_number;
    partial_ += opened.body;
    ++partial_chunks_;
    // Only 'C' keeps accumulating. Any other chunk type ends the message, joining all bytes
    // gathered since the last finished message, whatever their request ids.
    if (h.chunk_type == 'C') return true;
    m.request_id = opened.sequence.request_id;
    m.body = std::move(partial_);
    m.chunks = partial_chunks_;
    m.token_id = token;
    partial_.clear();
    partial_chunks_ = 0;
    messages.push_back(std::move(m));
    return true;
  }

  ClientCredentials creds_;
  std::optional<crypto::PublicKey> server_key_;
  std::optional<std::string> thumbprint_override_;
  std::string client_nonce_;
  std::string server_nonce_;
  uint32_t channel_id_ = 0;
  uint32_t token_id_ = 0;
  uint32_t sequence_ = 0;
  uint32_t request_id_ = 0;
  std::optional<channel::SymmetricKeys> client_keys_;
  std::optional<channel::SymmetricKeys> pending_keys_;
  std::optional<channel::SymmetricKeys> pending_server_keys_;
  // Keyed by the token id from each open response. An empty value means chunks under that token
  // carry no security.
  std::map<uint32_t, std::optional<channel::SymmetricKeys>> server_keys_;
  // Kept across `absorb` calls, so a message may arrive split over several reads.
  std::string partial_;
  uint32_t partial_chunks_ = 0;
};

}  // namespace orv::ua::test
