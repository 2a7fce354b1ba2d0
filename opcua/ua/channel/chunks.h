#pragma once
// Message chunks of the transport and the secure conversation, seen from either side: the
// server opens what a client sent and builds its answers, and a client does the reverse with
// the same functions (the tests do). Nothing here keeps state between chunks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "opcua/ua/codec/types.h"
#include "opcua/ua/crypto/crypto.h"

namespace orv::ua::channel {

inline constexpr size_t kHeaderSize = 8;
inline constexpr uint32_t kMinBufferSize = 8192;
inline constexpr size_t kMaxEndpointUrl = 4096;
inline constexpr size_t kSymmetricSignatureSize = 32;
inline constexpr size_t kAesBlock = 16;
inline constexpr size_t kNonceSize = 32;

struct ChunkHeader {
  char type[3] = {};
  char chunk_type = 0;  // 'F' final, 'C' intermediate, 'A' abort
  uint32_t size = 0;    // of the whole chunk, header included
  bool is(std::string_view t) const { return std::string_view(type, 3) == t; }
};

// Reads the first kHeaderSize bytes of `bytes` (the caller checks there are that many).
ChunkHeader read_header(const char* bytes);

uint32_t read_u32(const char* p);
void patch_u32(char* p, uint32_t v);

// --- HEL, ACK, ERR ---------------------------------------------------------------------------

struct Hello {
  uint32_t protocol_version = 0;
  uint32_t receive_buffer_size = 0;
  uint32_t send_buffer_size = 0;
  uint32_t max_message_size = 0;
  uint32_t max_chunk_count = 0;
  std::string endpoint_url;  // HEL only
};

void write_hello(std::string& out, const Hello& h);
void write_acknowledge(std::string& out, const Hello& h);  // without the URL
void write_error(std::string& out, uint32_t status, std::string_view reason);
// The part after the header; throw DecodeError when it does not parse.
Hello read_hello(std::string_view payload);
Hello read_acknowledge(std::string_view payload);
struct TransportError {
  uint32_t status = 0;
  std::string reason;
};
TransportError read_error(std::string_view payload);

// --- keys ------------------------------------------------------------------------------------

// The keys that secure one direction of a channel.
struct SymmetricKeys {
  std::string signing;     // 32 bytes
  std::string encrypting;  // 32 bytes
  std::string iv;          // 16 bytes
  crypto::HmacSha256 hmac;
};

// P_SHA256(secret, seed) cut into signing key, encrypting key and IV. The client secures
// with derive_keys(server nonce, client nonce), the server with derive_keys(client nonce,
// server nonce).
SymmetricKeys derive_keys(std::string_view secret, std::string_view seed);

struct SequenceHeader {
  uint32_t sequence_number = 0;
  uint32_t request_id = 0;
};

// What one opened chunk carries. `body` points into the chunk's (decrypted) bytes.
struct OpenedChunk {
  uint32_t channel_id = 0;
  uint32_t token_id = 0;  // MSG and CLO only
  SequenceHeader sequence;
  std::string_view body;
};

// --- MSG and CLO (symmetric; keys == nullptr for security None) ----------------------------

inline constexpr size_t kSymmetricHeaderSize = kHeaderSize + 8;  // + channel id + token id

// How many body bytes fit in a chunk of `chunk_size` bytes.
size_t symmetric_body_capacity(uint32_t chunk_size, bool secured);

// Appends one chunk. `type` is "MSG" or "CLO".
void write_symmetric_chunk(std::string& out, std::string_view type, char chunk_type,
                           uint32_t channel_id, uint32_t token_id, const SymmetricKeys* keys,
                           SequenceHeader sequence, std::string_view body);

// Reads channel id and token id of a MSG/CLO chunk of at least kSymmetricHeaderSize bytes.
void read_symmetric_ids(const char* chunk, uint32_t& channel_id, uint32_t& token_id);

// Checks and decrypts a whole MSG/CLO chunk in place. Good, or the status to close with.
uint32_t open_symmetric_chunk(char* chunk, size_t size, const SymmetricKeys* keys,
                              OpenedChunk& out);

// --- OPN (asymmetric) ------------------------------------------------------------------------

struct AsymmetricHeader {
  uint32_t channel_id = 0;
  UaString policy_uri;
  ByteString sender_certificate;
  ByteString receiver_thumbprint;
  size_t end = 0;  // offset of the sequence header in the chunk
};

// Throws DecodeError when the header does not parse.
AsymmetricHeader read_asymmetric_header(std::string_view chunk);

// Basic256Sha256 keys of one side. Sending: signed with `own`, encrypted with `peer`.
// Receiving: decrypted with `own`, verified with `peer`.
struct AsymmetricKeys {
  const crypto::PrivateKey* own = nullptr;
  const crypto::PublicKey* peer = nullptr;
};

// Appends one final OPN chunk; keys == nullptr for security None. False when the keys fail.
bool write_asymmetric_chunk(std::string& out, const AsymmetricHeader& header,
                            const AsymmetricKeys* keys, SequenceHeader sequence,
                            std::string_view body);

// Checks and decrypts an OPN chunk whose header `header` was read. The plain text goes to
// `plain` (which out.body then points into). Good, or the status to close with.
uint32_t open_asymmetric_chunk(std::string_view chunk, const AsymmetricHeader& header,
                               const AsymmetricKeys* keys, std::string& plain, OpenedChunk& out);

}  // namespace orv::ua::channel
