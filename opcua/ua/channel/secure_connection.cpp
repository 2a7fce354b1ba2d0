/*
 * Runs the server side of one secure channel over a byte stream. receive buffers incoming bytes,
 * cuts whole chunks out by their headers and hands each to State::chunk, which dispatches to
 * hello, open, message or close_request by type and phase. HEL negotiates buffer sizes, the first
 * OPN fixes the policy and issues a token, later OPNs renew it, and MSG chunks are verified,
 * decrypted and joined into IncomingRequest values. Answers, ACK and ERR are appended to the `out`
 * buffer that output() exposes. tick and next_deadline close the channel when it was not opened in
 * time or its token expired, and a closed channel accepts nothing more.
 */
#include "opcua/ua/channel/secure_connection.h"

#include <algorithm>
#include <optional>

#include "opcua/ua/channel/chunks.h"
#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/crypto/pki.h"

namespace orv::ua {

using namespace channel;

namespace {

// Values of the request type field in OpenSecureChannelRequest: open() accepts Issue only before
// the channel is open and Renew only after.
constexpr uint32_t kRequestIssue = 0;
constexpr uint32_t kRequestRenew = 1;
// A sequence number may wrap only once it is past this, and to below 1024.
constexpr uint32_t kSequenceWrapFloor = 0xFFFFFFFFu - 1024;
// The largest HEL: header, five limits and the longest endpoint URL.
constexpr uint32_t kMaxHelloSize = kHeaderSize + 5 * 4 + 4 + kMaxEndpointUrl;
// Input kept between reads beyond what an unfinished chunk needs.
constexpr size_t kKeptInput = 16384;

// Moves forward only: Fresh until a HEL is accepted, Hello until the first OPN succeeds, then
// Open, and Closed once fail or close_quietly ran, which nothing ever leaves.
enum class Phase { Fresh, Hello, Open, Closed };

// One security token: its id, its lifetime and, for a secured policy, the derived keys of both
// directions.
struct Token {
  uint32_t id = 0;
  SecureConnection::Clock::time_point created;
  uint32_t lifetime_ms = 0;
  // Absent for security None.
  std::optional<SymmetricKeys> client_keys;  // what the client secures with
  std::optional<SymmetricKeys> server_keys;  // what we secure with

  SecureConnection::Clock::time_point expiry() const {
    // The token is honoured for 125% of its lifetime: 600000 ms gives an expiry 750000 ms after
    // creation. Widening to 64 bits first keeps lifetime_ms * 5 from overflowing 32 bits.
    return created + std::chrono::milliseconds(uint64_t{lifetime_ms} * 5 / 4);
  }
};

// Bytes taken from a budget. A copied channel carries on by itself: what the original took
// stays the original's to give back.
struct Charge {
  size_t bytes = 0;
  Charge() = default;
  // A copy starts with nothing charged, so its drop_partial gives nothing back; assignment is
  // deleted so a charge can never be overwritten.
  Charge(const Charge&) {}
  Charge& operator=(const Charge&) = delete;
};

}  // namespace

// All the connection's state; the public methods of SecureConnection only forward to it, and
// copying a connection copies this.
struct SecureConnection::State {
  ChannelSettings settings;
  uint32_t channel_id = 0;
  Phase phase = Phase::Fresh;
  // Received bytes not yet consumed as whole chunks.
  std::string in;
  // Bytes queued for the peer (ACK, ERR, OPN and MSG answers); State code only appends to it.
  std::string out;
  // Set by the first receive or tick; the open timeout is counted from it.
  std::optional<Clock::time_point> started;

  // Negotiated in HEL.
  uint32_t receive_size = 0;
  // Chunk size limits per direction, the smaller of our buffer and the peer's offer; send() cuts
  // answers to send_size.
  uint32_t send_size = 0;
  uint32_t peer_max_message = 0;  // 0: no limit
  // Like peer_max_message, 0 means no limit; send() checks both.
  uint32_t peer_max_chunks = 0;
  std::string endpoint_url;

  // The channel's security, fixed by the first OPN.
  SecurityMode mode = SecurityMode::Invalid;
  std::string policy;
  std::string client_certificate;

  // Grows by one on every issue or renewal, so the first token gets id 1.
  uint32_t last_token_id = 0;
  std::optional<Token> current;
  std::optional<Token> previous;  // valid until the client uses `current`
  // After a renewal, answers stay under the previous token until the client uses the new one;
  // token_for clears this.
  bool send_with_previous = false;

  uint32_t send_sequence = 0;
  // False until the first OPN, so the first sequence number of the channel is accepted whatever it
  // is.
  bool have_receive_sequence = false;
  uint32_t receive_sequence = 0;

  // A request whose final chunk has not arrived yet.
  bool partial = false;
  // The request id, chunk count and joined body of the request being reassembled.
  uint32_t partial_request_id = 0;
  uint32_t partial_chunks = 0;
  std::string partial_body;
  Charge charged;  // of partial_body's memory, to settings.partial_budget
  // Chooses which message size limit message() applies.
  bool session_active = false;

  State() = default;
  State(const State&) = default;
  State& operator=(const State&) = delete;
  ~State() { drop_partial(); }

  // Frees the partial request and gives its memory back to the budget.
  void drop_partial() {
    partial = false;
    // Assigning an empty string would keep the buffer.
    partial_body.clear();
    partial_body.shrink_to_fit();
    // All charged bytes go back at once; with no budget nothing is counted.
    if (settings.partial_budget != nullptr) settings.partial_budget->give(charged.bytes);
    charged.bytes = 0;
  }
  // Room for `size` bytes of partial request; false when the budget is spent. The room at
  // least doubles, as the string would grow it anyway.
  bool reserve_partial(size_t size) {
    // Capacity that is already there was charged when it was reserved.
    if (size <= partial_body.capacity()) return true;
    // A request for 1500 bytes with capacity 1000 reserves max(1500, 2000) = 2000.
    const size_t capacity = std::max(size, 2 * partial_body.capacity());
    if (settings.partial_budget != nullptr) {
      // Only the capacity above partial_share costs budget: with a share of 4096, a capacity of
      // 10000 is charged 5904, and anything within the share is free.
      const size_t over = capacity > settings.partial_share ? capacity - settings.partial_share : 0;
      // Only the growth is taken: charged 3000 and over 5904 takes 2904 more. The charge never
      // shrinks here, only drop_partial returns it.
      if (over > charged.bytes) {
        // When the budget refuses, nothing is reserved and the charge stays as it was.
        if (!settings.partial_budget->take(over - charged.bytes)) return false;
        charged.bytes = over;
      }
    }
    partial_body.reserve(capacity);
    return true;
  }

  // The decrypted OPN; opened.body points into it, so it must outlive the decoding in open().
  std::string plain;  // scratch for OPN

  // Good unless fail ran or a CLO failed its checks.
  uint32_t close_status = status::Good;
  std::string close_reason;

  bool closed() const { return phase == Phase::Closed; }

  // Queues an ERR with the reason before closing, so the peer learns why; only the first call
  // counts, later ones return at once.
  void fail(uint32_t code, std::string_view reason) {
    if (closed()) return;
    write_error(out, code, reason);
    close_status = code;
    close_reason = std::string(reason);
    phase = Phase::Closed;
    drop_partial();
  }

  // Closes without an ERR and keeps close_status, which the caller may set first, as close_request
  // does.
  void close_quietly(std::string_view reason) {
    if (closed()) return;
    close_reason = std::string(reason);
    phase = Phase::Closed;
  }

  uint32_t next_send_sequence() {
    // Numbers start at 1 and wrap once past the floor: after 4294966272 comes 1.
    send_sequence = send_sequence > kSequenceWrapFloor ? 1 : send_sequence + 1;
    return send_sequence;
  }

  // Each message carries the next number: a gap means a message was lost or injected.
  bool accept_sequence(uint32_t n) {
    if (have_receive_sequence) {
      // The first test keeps receive_sequence + 1 from wrapping to 0 and letting n = 0 pass.
      const bool next = receive_sequence != 0xFFFFFFFFu && n == receive_sequence + 1;
      // After 4294967000 any n below 1024 passes, not only 1.
      const bool wrapped = receive_sequence > kSequenceWrapFloor && n < 1024;
      if (!next && !wrapped) return false;
    }
    // Reached only when n is accepted; a rejected number leaves the expected one as it was.
    have_receive_sequence = true;
    receive_sequence = n;
    return true;
  }

  void chunk(const ChunkHeader& h, char* data, std::vector<IncomingRequest>& requests,
             Clock::time_point now);
  void hello(const ChunkHeader& h, std::string_view payload);
  void open(const ChunkHeader& h, std::string_view chunk, Clock::time_point now);
  void message(const ChunkHeader& h, char* data, std::vector<IncomingRequest>& requests);
  void close_request(char* data, uint32_t size);
  const Token* token_for(uint32_t token_id);
  void send(uint32_t request_id, std::string_view body);
};

// receive has already checked that h.size fits the limit and that all h.size bytes are present. A
// DecodeError from any handler closes with BadDecodingError, except a HEL that does not parse,
// which hello() answers itself.
void SecureConnection::State::chunk(const ChunkHeader& h, char* data,
                                    std::vector<IncomingRequest>& requests, Clock::time_point now) {
  // Keeps the header, since OPN parsing starts at the chunk's first byte.
  const std::string_view whole(data, h.size);
  try {
    // HEL is tested before the Fresh check so that hello() can reject a repeated HEL itself.
    if (h.is("HEL")) {
      hello(h, whole.substr(kHeaderSize));
    } else if (phase == Phase::Fresh) {
      fail(status::BadTcpMessageTypeInvalid, "the first message must be HEL");
    } else if (h.is("OPN")) {
      open(h, whole, now);
    } else if (h.is("MSG")) {
      message(h, data, requests);
    } else if (h.is("CLO")) {
      close_request(data, h.size);
    } else {
      fail(status::BadTcpMessageTypeInvalid, "unknown message type");
    }
  } catch (const DecodeError& e) {
    fail(status::BadDecodingError, e.what());
  }
}

void SecureConnection::State::hello(const ChunkHeader& h, std::string_view payload) {
  if (phase != Phase::Fresh) return fail(status::BadTcpMessageTypeInvalid, "HEL repeated");
  if (h.chunk_type != 'F') return fail(status::BadTcpMessageTypeInvalid, "HEL must be final");
  Hello hello;
  try {
    hello = read_hello(payload);
  } catch (const DecodeError&) {
    return fail(status::BadTcpEndpointUrlInvalid, "HEL does not parse");
  }
  if (hello.receive_buffer_size < kMinBufferSize || hello.send_buffer_size < kMinBufferSize) {
    return fail(status::BadTcpInternalError, "buffer sizes below 8192");
  }
  // With buffer_size 65536 and a client send buffer of 8192, chunks from the client may be at most
  // 8192 bytes; receive checks them against this.
  receive_size = std::min(settings.buffer_size, hello.send_buffer_size);
  send_size = std::min(settings.buffer_size, hello.receive_buffer_size);
  // Kept for send(), which replaces too large answers with a fault.
  peer_max_message = hello.max_message_size;
  peer_max_chunks = hello.max_chunk_count;
  endpoint_url = std::move(hello.endpoint_url);
  Hello ack;
  ack.protocol_version = 0;
  ack.receive_buffer_size = receive_size;
  ack.send_buffer_size = send_size;
  ack.max_message_size = settings.max_message_size;
  ack.max_chunk_count = settings.max_chunk_count;
  write_acknowledge(out, ack);
  // The phase moves on only after the ACK is queued; a failing HEL leaves it Fresh and closes.
  phase = Phase::Hello;
}

void SecureConnection::State::open(const ChunkHeader& h, std::string_view chunk,
                                   Clock::time_point now) {
  if (h.chunk_type != 'F') return fail(status::BadTcpMessageTypeInvalid, "OPN must be one chunk");
  // A DecodeError here reaches chunk() and closes with BadDecodingError.
  const AsymmetricHeader header = read_asymmetric_header(chunk);
  // A second OPN on an open channel is a renewal and must keep the channel id, the policy and,
  // when secured, the client certificate.
  const bool renew = phase == Phase::Open;
  if (renew && header.channel_id != channel_id) {
    return fail(status::BadSecureChannelIdInvalid, "OPN for another channel");
  }
  if (renew && header.policy_uri.data != policy) {
    return fail(status::BadSecurityPolicyRejected, "the policy changed on renewal");
  }

  const std::string_view uri = header.policy_uri.data;
  AsymmetricKeys keys;
  std::optional<crypto::PublicKey> sender_key;
  std::string sender_certificate;
  if (uri == kPolicyNone) {
    if (!settings.allow_none) return fail(status::BadSecurityPolicyRejected, "policy None is off");
  } else if (uri == kPolicyBasic256Sha256) {
    if (!settings.allow_basic256sha256 || !settings.identity || !settings.identity->key) {
      return fail(status::BadSecurityPolicyRejected, "policy Basic256Sha256 is off");
    }
    auto leaf = crypto::leading_certificate(header.sender_certificate.data);
    std::string why;
    if (!leaf || !crypto::acceptable_client_certificate(*leaf, why)) {
      return fail(status::BadCertificateInvalid, "the client certificate is not acceptable");
    }
    if (renew && *leaf != client_certificate) {
      return fail(status::BadSecurityChecksFailed, "the client certificate changed");
    }
    // The client must address the OPN to this server's own certificate by its thumbprint.
    if (header.receiver_thumbprint.data != settings.identity->thumbprint) {
      return fail(status::BadSecurityChecksFailed, "OPN is not for this server's certificate");
    }
    // The key lives in this local optional and keys.peer points at it, so both uses of keys below
    // stay within this call.
    sender_key = crypto::PublicKey::from_certificate(*leaf);
    if (!sender_key) return fail(status::BadCertificateInvalid, "no RSA key in the certificate");
    sender_certificate = std::move(*leaf);
    keys.own = &settings.identity->key;
    keys.peer = &*sender_key;
  } else {
    return fail(status::BadSecurityPolicyRejected, "unsupported security policy");
  }
  // Only the Basic256Sha256 branch sets keys.own, so the policy alone decides whether the chunk is
  // secured.
  const bool secured = keys.own != nullptr;

  OpenedChunk opened;
  const uint32_t result =
      open_asymmetric_chunk(chunk, header, secured ? &keys : nullptr, plain, opened);
  if (result != status::Good) return fail(result, "OPN fails the security checks");
  // OPN and MSG chunks draw on one receive sequence.
  if (!accept_sequence(opened.sequence.sequence_number)) {
    return fail(status::BadSequenceNumberInvalid, "sequence number out of order");
  }

  Decoder d(opened.body);
  if (decode_message_type(d) != id::OpenSecureChannelRequest) {
    return fail(status::BadTcpMessageTypeInvalid, "OPN without OpenSecureChannelRequest");
  }
  const RequestHeader request = decode_request_header(d);
  // Fields are read in the order they are encoded in the request; a short body throws DecodeError.
  d.u32();  // client protocol version
  const uint32_t request_type = d.u32();
  const auto requested_mode = static_cast<SecurityMode>(d.u32());
  const ByteString client_nonce = d.byte_string();
  const uint32_t requested_lifetime = d.u32();

  if (request_type != (renew ? kRequestRenew : kRequestIssue)) {
    return fail(status::BadTcpSecureChannelUnknown,
                renew ? "Issue on an open channel" : "Renew without a channel");
  }
  // Policy None accepts only mode None and Basic256Sha256 only SignAndEncrypt, so Sign alone is
  // refused.
  const SecurityMode wanted = secured ? SecurityMode::SignAndEncrypt : SecurityMode::None;
  if (requested_mode != wanted) {
    return fail(status::BadSecurityModeRejected, "security mode does not fit the policy");
  }
  if (secured && client_nonce.data.size() != kNonceSize) {
    return fail(status::BadNonceInvalid, "client nonce must be 32 bytes");
  }

  Token token;
  token.id = ++last_token_id;
  token.created = now;
  // A lifetime of 0 asks for the maximum. With a minimum of 10000 and a maximum of 3600000, 1000
  // becomes 10000. The inner max keeps clamp's bounds in order; if the maximum is set below the
  // minimum, every token gets the minimum.
  const uint32_t asked =
      requested_lifetime == 0 ? settings.max_token_lifetime_ms : requested_lifetime;
  token.lifetime_ms =
      std::clamp(asked, settings.min_token_lifetime_ms,
                 std::max(settings.min_token_lifetime_ms, settings.max_token_lifetime_ms));
  std::string server_nonce;
  if (secured) {
    server_nonce = crypto::random_bytes(kNonceSize);
    // Follows the rule in chunks.h: what the client secures with comes from the server nonce as
    // secret and the client nonce as seed, and ours the other way round.
    token.client_keys = derive_keys(server_nonce, client_nonce.data);
    token.server_keys = derive_keys(client_nonce.data, server_nonce);
  }

  std::string body;
  Encoder e(body);
  encode_message_type(e, id::OpenSecureChannelResponse);
  // Echoes the client's request handle so it can match the answer.
  encode_response_header(e, ua::now(), request.request_handle, status::Good);
  e.u32(0);  // server protocol version
  e.u32(channel_id);
  e.u32(token.id);
  e.date_time(ua::now());
  e.u32(token.lifetime_ms);
  // Empty for policy None.
  e.byte_string(std::string_view(server_nonce));

  AsymmetricHeader reply;
  reply.channel_id = channel_id;
  reply.policy_uri = header.policy_uri;
  if (secured) {
    reply.sender_certificate = ByteString(settings.identity->certificate_der);
    // Names the client certificate the answer is encrypted for.
    reply.receiver_thumbprint = ByteString(crypto::thumbprint(sender_certificate));
  }
  // The answer carries the request id of the OPN it answers.
  const SequenceHeader sequence{next_send_sequence(), opened.sequence.request_id};
  // The answer is built before any token or phase changes, so a failure here leaves nothing half
  // set before the channel closes.
  if (!write_asymmetric_chunk(out, reply, secured ? &keys : nullptr, sequence, body)) {
    return fail(status::BadSecurityChecksFailed, "cannot secure the OPN answer");
  }

  // The first OPN fixes mode, policy and client certificate for the channel's whole life.
  if (!renew) {
    mode = wanted;
    policy = std::string(uri);
    client_certificate = std::move(sender_certificate);
    phase = Phase::Open;
    current = std::move(token);
    return;
  }
  // The old token stays usable for the client's chunks and for our answers until the client
  // switches.
  previous = std::move(current);
  current = std::move(token);
  send_with_previous = true;
}

// The first chunk under the current token retires the previous one and moves answers to the
// current one. The returned pointer is valid until the next renewal.
const Token* SecureConnection::State::token_for(uint32_t token_id) {
  if (current && current->id == token_id) {
    if (previous) {
      previous.reset();
      send_with_previous = false;
    }
    return &*current;
  }
  if (previous && previous->id == token_id) return &*previous;
  return nullptr;
}

void SecureConnection::State::message(const ChunkHeader& h, char* data,
                                      std::vector<IncomingRequest>& requests) {
  if (phase != Phase::Open) return fail(status::BadSecureChannelIdInvalid, "MSG before OPN");
  // The ids must be readable before the chunk is opened.
  if (h.size < kSymmetricHeaderSize) return fail(status::BadDecodingError, "MSG too short");
  uint32_t chunk_channel = 0, token_id = 0;
  read_symmetric_ids(data, chunk_channel, token_id);
  if (chunk_channel != channel_id) {
    return fail(status::BadSecureChannelIdInvalid, "MSG for another channel");
  }
  const Token* token = token_for(token_id);
  if (!token) return fail(status::BadSecureChannelTokenUnknown, "unknown security token");
  OpenedChunk opened;
  // Without client keys (policy None) the chunk is read without checks or decryption.
  const uint32_t result = open_symmetric_chunk(
      data, h.size, token->client_keys ? &*token->client_keys : nullptr, opened);
  if (result != status::Good) return fail(result, "MSG fails the security checks");
  // The sequence is checked only after verification, so a chunk that fails its checks never
  // advances it.
  if (!accept_sequence(opened.sequence.sequence_number)) {
    return fail(status::BadSequenceNumberInvalid, "sequence number out of order");
  }
  const uint32_t request_id = opened.sequence.request_id;
  // An abort drops only the matching partial request; one for another id is ignored, though its
  // sequence number still counted.
  if (h.chunk_type == 'A') {
    if (partial && partial_request_id == request_id) drop_partial();
    return;
  }
  if (h.chunk_type != 'C' && h.chunk_type != 'F') {
    return fail(status::BadTcpMessageTypeInvalid, "unknown chunk type");
  }
  if (partial && partial_request_id != request_id) {
    return fail(status::BadTcpMessageTypeInvalid, "chunks of two requests interleaved");
  }
  // Before a session is active a nonzero session-less limit applies: with 16777216 and 65536 the
  // limit is 65536 until set_session_active(true).
  const size_t limit =
      session_active || settings.session_less_message_size == 0
          ? settings.max_message_size
          : std::min(settings.max_message_size, settings.session_less_message_size);
  if (!partial) {
    if (opened.body.size() > limit) {
      return fail(status::BadTcpMessageTooLarge, "request too large");
    }
    // A request in one chunk is never held.
    if (h.chunk_type == 'F') {
      requests.push_back(IncomingRequest{request_id, std::string(opened.body)});
      return;
    }
    partial = true;
    partial_request_id = request_id;
    partial_chunks = 0;
  }
  // Counts the first chunk too: with max_chunk_count 4 the fifth chunk fails.
  ++partial_chunks;
  const size_t size = partial_body.size() + opened.body.size();
  if ((settings.max_chunk_count != 0 && partial_chunks > settings.max_chunk_count) ||
      size > limit) {
    return fail(status::BadTcpMessageTooLarge, "request too large");
  }
  if (!reserve_partial(size)) {
    return fail(status::BadTcpServerTooBusy, "too many requests being received");
  }
  partial_body.append(opened.body);
  if (h.chunk_type == 'C') return;
  // The body moves into the request; drop_partial then clears the flag and returns the charge.
  requests.push_back(IncomingRequest{request_id, std::move(partial_body)});
  drop_partial();
}

void SecureConnection::State::close_request(char* data, uint32_t size) {
  // The channel goes whatever the CLO holds; it is only checked so that a stranger's CLO
  // does not pass as the client's.
  if (phase == Phase::Open && size >= kSymmetricHeaderSize) {
    uint32_t chunk_channel = 0, token_id = 0;
    read_symmetric_ids(data, chunk_channel, token_id);
    // A matching token may also retire the previous one here.
    const Token* token = chunk_channel == channel_id ? token_for(token_id) : nullptr;
    OpenedChunk opened;
    if (token &&
        open_symmetric_chunk(data, size, token->client_keys ? &*token->client_keys : nullptr,
                             opened) == status::Good) {
      return close_quietly("closed by the client");
    }
  }
  // A failing CLO still closes the channel, recording the status but writing no ERR.
  close_status = status::BadSecurityChecksFailed;
  close_quietly("CLO fails the security checks");
}

void SecureConnection::State::send(uint32_t request_id, std::string_view body) {
  // Outside Open, answers are dropped without a word.
  if (phase != Phase::Open || !current) return;
  const Token& token = send_with_previous && previous ? *previous : *current;
  const SymmetricKeys* keys = token.server_keys ? &*token.server_keys : nullptr;
  // Capacity 0 means even one body byte cannot follow the headers and signature in a send_size
  // chunk.
  const size_t capacity = symmetric_body_capacity(send_size, keys != nullptr);
  if (capacity == 0) return fail(status::BadTcpInternalError, "send buffer too small");

  std::string fault;
  // Rounds up and gives at least 1: a 20000-byte body with capacity 8000 needs 3 chunks.
  const size_t chunks = std::max<size_t>(1, (body.size() + capacity - 1) / capacity);
  if ((peer_max_message != 0 && body.size() > peer_max_message) ||
      (peer_max_chunks != 0 && chunks > peer_max_chunks)) {
    // Skips the message type and timestamp to read the request handle of the response header; if
    // that fails, the handle stays 0.
    uint32_t handle = 0;
    try {
      Decoder d(body);
      d.node_id();
      d.date_time();
      handle = d.u32();
    } catch (const DecodeError&) {
    }
    Encoder e(fault);
    encode_message_type(e, id::ServiceFault);
    encode_response_header(e, ua::now(), handle, status::BadResponseTooLarge);
    // `fault` must live until the loop ends, since body now views it.
    body = fault;
  }
  size_t offset = 0;
  // A do-while so an empty body still goes out as one final chunk.
  do {
    const std::string_view part = body.substr(offset, capacity);
    offset += part.size();
    // Every part but the last is marked 'C'.
    const char type = offset < body.size() ? 'C' : 'F';
    write_symmetric_chunk(out, "MSG", type, channel_id, token.id, keys,
                          SequenceHeader{next_send_sequence(), request_id}, part);
  } while (offset < body.size());
}

// --- SecureConnection ------------------------------------------------------------------------

SecureConnection::SecureConnection(const ChannelSettings& settings, uint32_t channel_id)
    : s_(std::make_unique<State>()) {
  s_->settings = settings;
  s_->channel_id = channel_id;
  // Our buffer size is never below 8192, the least a HEL may offer.
  s_->settings.buffer_size = std::max(settings.buffer_size, kMinBufferSize);
}

// A deep copy; the copy's Charge starts at zero.
SecureConnection::SecureConnection(const SecureConnection& other)
    : s_(std::make_unique<State>(*other.s_)) {}
SecureConnection::~SecureConnection() = default;
SecureConnection::SecureConnection(SecureConnection&&) noexcept = default;
SecureConnection& SecureConnection::operator=(SecureConnection&&) noexcept = default;

bool SecureConnection::receive(std::string_view bytes, std::vector<IncomingRequest>& out,
                               Clock::time_point now) {
  State& s = *s_;
  // After closing, input is ignored and false tells the caller to stop.
  if (s.closed()) return false;
  if (!s.started) s.started = now;
  s.in.append(bytes);
  size_t pos = 0;
  // pos marks where the next unconsumed chunk starts in `in`.
  while (!s.closed() && s.in.size() - pos >= kHeaderSize) {
    const ChunkHeader h = read_header(s.in.data() + pos);
    const uint32_t limit =
        s.phase == Phase::Fresh ? std::min(s.settings.buffer_size, kMaxHelloSize) : s.receive_size;
    if (h.size < kHeaderSize) {
      s.fail(status::BadTcpMessageTypeInvalid, "chunk size below its header");
      break;
    }
    if (h.size > limit) {
      s.fail(status::BadTcpMessageTooLarge, "chunk larger than the receive buffer");
      break;
    }
    // Size checks come first, so an oversized chunk fails as soon as its header arrives rather
    // than after its bytes are buffered.
    if (s.in.size() - pos < h.size) break;
    // A writable pointer, since MSG and CLO chunks are decrypted in place.
    s.chunk(h, s.in.data() + pos, out, now);
    pos += h.size;
  }
  // Input memory is freed, while `out` keeps any ERR for the caller to send.
  if (s.closed()) {
    s.in.clear();
    s.in.shrink_to_fit();
    return false;
  }
  s.in.erase(0, pos);
  // What a burst of reads grew stays only while an unfinished chunk needs it.
  if (s.in.capacity() > 2 * s.in.size() + kKeptInput) s.in.shrink_to_fit();
  return true;
}

void SecureConnection::send(uint32_t request_id, std::string_view body) {
  s_->send(request_id, body);
}

// Read by message() on every chunk, so it also affects a request already being joined.
void SecureConnection::set_session_active(bool active) {
  s_->session_active = active;
}

// Everything State queues accumulates here until the caller takes it.
std::string& SecureConnection::output() {
  return s_->out;
}

void SecureConnection::fail(uint32_t status, std::string_view reason) {
  s_->fail(status, reason);
}

bool SecureConnection::established() const {
  return s_->phase == Phase::Open;
}
bool SecureConnection::closed() const {
  return s_->closed();
}

void SecureConnection::tick(Clock::time_point now) {
  State& s = *s_;
  if (s.closed()) return;
  if (!s.started) s.started = now;
  // next_deadline is time_point::max() when nothing is due, so tick then never closes.
  if (now >= next_deadline()) {
    if (s.phase == Phase::Open) {
      s.fail(status::BadSecureChannelClosed, "the security token expired");
    } else {
      s.fail(status::BadTimeout, "the channel was not opened in time");
    }
  }
}

SecureConnection::Clock::time_point SecureConnection::next_deadline() const {
  const State& s = *s_;
  if (s.closed()) return Clock::time_point::max();
  // Open always comes with a current token; the deadline follows it alone, so each renewal moves
  // it.
  if (s.phase == Phase::Open) return s.current->expiry();
  if (!s.started) return Clock::time_point::max();
  // Covers both the HEL and the first OPN.
  return *s.started + std::chrono::milliseconds(s.settings.open_timeout_ms);
}

SecurityMode SecureConnection::mode() const {
  return s_->mode;
}
const std::string& SecureConnection::policy_uri() const {
  return s_->policy;
}
const std::string& SecureConnection::client_certificate() const {
  return s_->client_certificate;
}
const std::string& SecureConnection::endpoint_url() const {
  return s_->endpoint_url;
}
uint32_t SecureConnection::channel_id() const {
  return s_->channel_id;
}
// 0 before the first OPN, since token ids start at 1.
uint32_t SecureConnection::token_id() const {
  return s_->current ? s_->current->id : 0;
}
// Good after a CLO that passed its checks.
uint32_t SecureConnection::close_status() const {
  return s_->close_status;
}
const std::string& SecureConnection::close_reason() const {
  return s_->close_reason;
}

}  // namespace orv::ua
