/*
 * Builds and parses OPC UA binary transport chunks: HEL, ACK and ERR; symmetric chunks signed with
 * HMAC and encrypted with AES-256-CBC when keys are given; and OPN chunks signed with RSA PKCS#1
 * SHA-256 and encrypted with RSA-OAEP SHA-1. Each writer appends to the caller's string and
 * patches the 4-byte size field reserved by begin_chunk, either at the end or up front when
 * encryption fixes the size. Readers return a status code or throw DecodeError. The body they
 * return is a view into the chunk or the caller's `plain` buffer, which must outlive it. A null
 * key pointer means the chunk travels unsigned and unencrypted.
 */
#include "opcua/ua/channel/chunks.h"

#include <cstring>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/status.h"

namespace orv::ua::channel {

namespace {

// Sequence number and request id, one u32 each.
constexpr size_t kSequenceHeaderSize = 8;

// Starts a chunk at the end of `out` and returns where it starts.
size_t begin_chunk(std::string& out, std::string_view type, char chunk_type) {
  const size_t start = out.size();
  out.append(type.substr(0, 3));
  out.push_back(chunk_type);
  out.append(4, '\0');  // size, set when known
  return start;
}

void set_chunk_size(std::string& out, size_t start, size_t size) {
  // The size field follows the three type bytes and the chunk-type byte.
  patch_u32(out.data() + start + 4, static_cast<uint32_t>(size));
}

// The chunk started at `start` ends at the end of `out`.
void end_chunk(std::string& out, size_t start) {
  // The size counts from the chunk's first byte, header included.
  set_chunk_size(out, start, out.size() - start);
}

void write_sequence(Encoder& e, SequenceHeader s) {
  e.u32(s.sequence_number);
  e.u32(s.request_id);
}

// PaddingSize byte, the padding, and ExtraPaddingSize when the key is above 2048 bits.
void append_padding(std::string& out, size_t padding, bool extra) {
  // The PaddingSize byte and every padding byte hold the low byte of the count. For example,
  // padding 300 (0x12C) with extra gives 301 bytes of 0x2C and then 0x01.
  const char low = static_cast<char>(padding & 0xFF);
  out.push_back(low);
  out.append(padding, low);
  if (extra) out.push_back(static_cast<char>((padding >> 8) & 0xFF));
}

// Where the body ends in `plain` (sequence header + body + padding), or 0 when the padding
// is malformed. `plain` excludes the signature.
size_t strip_padding(std::string_view plain, bool extra) {
  const size_t overhead = extra ? 2 : 1;
  if (plain.size() < kSequenceHeaderSize + overhead) return 0;
  // The count sits just before the signature, or one byte earlier when ExtraPaddingSize follows
  // it.
  size_t padding = static_cast<uint8_t>(plain[plain.size() - overhead]);
  if (extra) padding |= static_cast<size_t>(static_cast<uint8_t>(plain.back())) << 8;
  if (plain.size() < kSequenceHeaderSize + overhead + padding) return 0;
  const size_t body_end = plain.size() - overhead - padding;
  const char low = static_cast<char>(padding & 0xFF);
  // Checks the PaddingSize byte and each padding byte.
  for (size_t i = body_end; i < body_end + 1 + padding; ++i) {
    if (plain[i] != low) return 0;
  }
  // The size check above ensures body_end is at least kSequenceHeaderSize, so 0 always means
  // malformed.
  return body_end;
}

void read_sequence(std::string_view plain, OpenedChunk& out) {
  out.sequence.sequence_number = read_u32(plain.data());
  out.sequence.request_id = read_u32(plain.data() + 4);
}

}  // namespace

uint32_t read_u32(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void patch_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

ChunkHeader read_header(const char* bytes) {
  ChunkHeader h;
  std::memcpy(h.type, bytes, 3);
  h.chunk_type = bytes[3];
  h.size = read_u32(bytes + 4);
  return h;
}

// --- HEL, ACK, ERR ---------------------------------------------------------------------------

namespace {

// What HEL and ACK share; HEL adds the endpoint URL.
void write_limits(std::string& out, const Hello& h) {
  // Five u32 limits, in the same order for HEL and ACK.
  Encoder e(out);
  e.u32(h.protocol_version);
  e.u32(h.receive_buffer_size);
  e.u32(h.send_buffer_size);
  e.u32(h.max_message_size);
  e.u32(h.max_chunk_count);
}

}  // namespace

void write_hello(std::string& out, const Hello& h) {
  const size_t start = begin_chunk(out, "HEL", 'F');
  write_limits(out, h);
  Encoder(out).string(std::string_view(h.endpoint_url));
  end_chunk(out, start);
}

void write_acknowledge(std::string& out, const Hello& h) {
  const size_t start = begin_chunk(out, "ACK", 'F');
  write_limits(out, h);
  end_chunk(out, start);
}

void write_error(std::string& out, uint32_t status, std::string_view reason) {
  const size_t start = begin_chunk(out, "ERR", 'F');
  Encoder e(out);
  e.u32(status);
  // The reason is cut to 4096 bytes.
  e.string(reason.substr(0, 4096));
  end_chunk(out, start);
}

namespace {
Hello read_limits(Decoder& d) {
  Hello h;
  h.protocol_version = d.u32();
  h.receive_buffer_size = d.u32();
  h.send_buffer_size = d.u32();
  h.max_message_size = d.u32();
  h.max_chunk_count = d.u32();
  return h;
}
}  // namespace

Hello read_hello(std::string_view payload) {
  Decoder d(payload);
  Hello h = read_limits(d);
  UaString url = d.string();
  // Checked after decoding, so an overlong URL has already been read before the throw.
  if (url.data.size() > kMaxEndpointUrl) throw DecodeError("endpoint URL too long");
  h.endpoint_url = std::move(url.data);
  return h;
}

Hello read_acknowledge(std::string_view payload) {
  Decoder d(payload);
  return read_limits(d);
}

TransportError read_error(std::string_view payload) {
  Decoder d(payload);
  TransportError r;
  r.status = d.u32();
  r.reason = d.string().data;
  return r;
}

// --- keys ------------------------------------------------------------------------------------

SymmetricKeys derive_keys(std::string_view secret, std::string_view seed) {
  // P_SHA256 yields 80 bytes, split into a 32-byte signing key, a 32-byte encrypting key and a
  // 16-byte IV. The HMAC is keyed once here and reused for every chunk.
  const std::string bytes = crypto::p_sha256(secret, seed, 32 + 32 + 16);
  SymmetricKeys k;
  k.signing = bytes.substr(0, 32);
  k.encrypting = bytes.substr(32, 32);
  k.iv = bytes.substr(64, 16);
  k.hmac = crypto::HmacSha256(k.signing);
  return k;
}

// --- MSG and CLO -----------------------------------------------------------------------------

size_t symmetric_body_capacity(uint32_t chunk_size, bool secured) {
  // 0 means the chunk has no room for a body.
  if (chunk_size < kSymmetricHeaderSize + 64) return 0;
  if (!secured) return chunk_size - kSymmetricHeaderSize - kSequenceHeaderSize;
  // The encrypted area is rounded down to whole AES blocks, and the sequence header, PaddingSize
  // byte and signature are reserved from it. A body of exactly this size then needs zero padding.
  const size_t encrypted = (chunk_size - kSymmetricHeaderSize) / kAesBlock * kAesBlock;
  return encrypted - kSequenceHeaderSize - 1 - kSymmetricSignatureSize;
}

void write_symmetric_chunk(std::string& out, std::string_view type, char chunk_type,
                           uint32_t channel_id, uint32_t token_id, const SymmetricKeys* keys,
                           SequenceHeader sequence, std::string_view body) {
  size_t padding = 0;
  size_t total = kSymmetricHeaderSize + kSequenceHeaderSize + body.size();
  if (keys) {
    const size_t plain = kSequenceHeaderSize + body.size() + 1 + kSymmetricSignatureSize;
    // Padding fills the plaintext up to whole blocks. For example, with a 16-byte block and plain
    // 70, padding is 10, for 80 encrypted bytes.
    padding = (kAesBlock - plain % kAesBlock) % kAesBlock;
    total = kSymmetricHeaderSize + plain + padding;
  }
  const size_t start = begin_chunk(out, type, chunk_type);
  // The size is set up front because encryption keeps the length and the MAC covers this field.
  set_chunk_size(out, start, total);
  Encoder e(out);
  e.u32(channel_id);
  e.u32(token_id);
  write_sequence(e, sequence);
  out.append(body);
  if (!keys) return;
  append_padding(out, padding, false);
  const size_t signed_end = out.size();
  out.append(kSymmetricSignatureSize, '\0');
  // The MAC covers the plaintext from the chunk header through the padding. It is written into the
  // zeroed room just appended.
  keys->hmac.mac(std::string_view(out.data() + start, signed_end - start), out.data() + signed_end);
  // The chunk header and the channel and token ids stay in the clear; the sequence header, body,
  // padding and signature are encrypted.
  crypto::aes256_cbc_encrypt_in_place(keys->encrypting, keys->iv,
                                      out.data() + start + kSymmetricHeaderSize,
                                      total - kSymmetricHeaderSize);
}

void read_symmetric_ids(const char* chunk, uint32_t& channel_id, uint32_t& token_id) {
  channel_id = read_u32(chunk + kHeaderSize);
  token_id = read_u32(chunk + kHeaderSize + 4);
}

uint32_t open_symmetric_chunk(char* chunk, size_t size, const SymmetricKeys* keys,
                              OpenedChunk& out) {
  // Too short for the ids and the sequence header.
  if (size < kSymmetricHeaderSize + kSequenceHeaderSize) return status::BadDecodingError;
  read_symmetric_ids(chunk, out.channel_id, out.token_id);
  char* secured = chunk + kSymmetricHeaderSize;
  const size_t secured_size = size - kSymmetricHeaderSize;
  if (!keys) {
    read_sequence(std::string_view(secured, secured_size), out);
    out.body = std::string_view(secured + kSequenceHeaderSize, secured_size - kSequenceHeaderSize);
    return status::Good;
  }
  // The ciphertext must be whole blocks and hold at least the sequence header, the PaddingSize
  // byte and the signature.
  if (secured_size % kAesBlock != 0 ||
      secured_size < kSequenceHeaderSize + 1 + kSymmetricSignatureSize) {
    return status::BadSecurityChecksFailed;
  }
  // Decrypts in place, so the caller's chunk holds plaintext even when a later check fails.
  if (!crypto::aes256_cbc_decrypt_in_place(keys->encrypting, keys->iv, secured, secured_size)) {
    return status::BadSecurityChecksFailed;
  }
  const size_t signed_size = size - kSymmetricSignatureSize;
  char mac[kSymmetricSignatureSize];
  // The MAC is recomputed over the decrypted chunk without its signature and compared in constant
  // time.
  if (!keys->hmac.mac(std::string_view(chunk, signed_size), mac) ||
      !crypto::equal_constant_time(
          std::string_view(mac, sizeof mac),
          std::string_view(chunk + signed_size, kSymmetricSignatureSize))) {
    return status::BadSecurityChecksFailed;
  }
  const std::string_view plain(secured, secured_size - kSymmetricSignatureSize);
  // Symmetric chunks never use ExtraPaddingSize.
  const size_t body_end = strip_padding(plain, false);
  if (body_end == 0) return status::BadSecurityChecksFailed;
  read_sequence(plain, out);
  out.body = plain.substr(kSequenceHeaderSize, body_end - kSequenceHeaderSize);
  return status::Good;
}

// --- OPN -------------------------------------------------------------------------------------

AsymmetricHeader read_asymmetric_header(std::string_view chunk) {
  if (chunk.size() < kHeaderSize) throw DecodeError("chunk too short");
  Decoder d(chunk.substr(kHeaderSize));
  AsymmetricHeader h;
  h.channel_id = d.u32();
  h.policy_uri = d.string();
  h.sender_certificate = d.byte_string();
  h.receiver_thumbprint = d.byte_string();
  // `end` is the offset of the sequence header within the whole chunk.
  h.end = kHeaderSize + d.position();
  return h;
}

bool write_asymmetric_chunk(std::string& out, const AsymmetricHeader& header,
                            const AsymmetricKeys* keys, SequenceHeader sequence,
                            std::string_view body) {
  const size_t start = begin_chunk(out, "OPN", 'F');
  Encoder e(out);
  e.u32(header.channel_id);
  e.string(header.policy_uri);
  e.byte_string(header.sender_certificate);
  e.byte_string(header.receiver_thumbprint);
  if (!keys) {
    write_sequence(e, sequence);
    out.append(body);
    end_chunk(out, start);
    return true;
  }
  // Both keys are needed: `own` signs and `peer` encrypts.
  if (!keys->own || !keys->peer || !*keys->own || !*keys->peer) return false;
  const size_t cipher_block = keys->peer->size_bytes();
  const size_t plain_block = crypto::oaep_sha1_plain_block(cipher_block);
  const size_t signature_size = keys->own->size_bytes();
  if (plain_block == 0) return false;
  // ExtraPaddingSize is used when the receiver's key is over 256 bytes (2048 bits).
  const bool extra = cipher_block > 256;
  const size_t used = kSequenceHeaderSize + body.size() + (extra ? 2 : 1) + signature_size;
  // For example, with a plain block of 214, a body of 100 and a 256-byte signature: used =
  // 8+100+1+256 = 365, padding = 214-151 = 63, blocks = 2.
  const size_t padding = (plain_block - used % plain_block) % plain_block;
  const size_t blocks = (used + padding) / plain_block;
  const size_t header_size = out.size() - start;
  // The size is set before signing, because the signature covers the header with its size field.
  set_chunk_size(out, start, header_size + blocks * cipher_block);

  std::string plain;
  plain.reserve(used + padding);
  Encoder p(plain);
  write_sequence(p, sequence);
  plain.append(body);
  append_padding(plain, padding, extra);
  std::string to_sign(out, start, header_size);
  to_sign.append(plain);
  auto signature = crypto::rsa_pkcs1_sha256_sign(*keys->own, to_sign);
  // The padding was computed for this signature length, so any other length would break the block
  // count.
  if (!signature || signature->size() != signature_size) return false;
  plain.append(*signature);
  auto cipher = crypto::rsa_oaep_sha1_encrypt(*keys->peer, plain);
  // The ciphertext must match the size already written into the header.
  if (!cipher || cipher->size() != blocks * cipher_block) return false;
  out.append(*cipher);
  return true;
}

uint32_t open_asymmetric_chunk(std::string_view chunk, const AsymmetricHeader& header,
                               const AsymmetricKeys* keys, std::string& plain, OpenedChunk& out) {
  out.channel_id = header.channel_id;
  // OPN chunks carry no token, so the token id reads as 0.
  out.token_id = 0;
  if (header.end > chunk.size()) return status::BadDecodingError;
  const std::string_view rest = chunk.substr(header.end);
  if (!keys) {
    if (rest.size() < kSequenceHeaderSize) return status::BadDecodingError;
    // The body points into `plain`, not into `chunk`.
    plain.assign(rest);
    read_sequence(plain, out);
    out.body = std::string_view(plain).substr(kSequenceHeaderSize);
    return status::Good;
  }
  if (!keys->own || !keys->peer || !*keys->own || !*keys->peer) {
    return status::BadSecurityChecksFailed;
  }
  // The sender encrypted with our public key, so the block size comes from our own key and the
  // signature size from the peer's key.
  const size_t cipher_block = keys->own->size_bytes();
  if (cipher_block == 0 || rest.empty() || rest.size() % cipher_block != 0) {
    return status::BadSecurityChecksFailed;
  }
  auto decrypted = crypto::rsa_oaep_sha1_decrypt(*keys->own, rest);
  if (!decrypted) return status::BadSecurityChecksFailed;
  plain = std::move(*decrypted);
  const size_t signature_size = keys->peer->size_bytes();
  if (plain.size() < kSequenceHeaderSize + 1 + signature_size) {
    return status::BadSecurityChecksFailed;
  }
  const size_t signed_plain = plain.size() - signature_size;
  // The signature covers the clear header plus the plaintext without the signature.
  std::string to_verify(chunk.substr(0, header.end));
  to_verify.append(plain, 0, signed_plain);
  if (!crypto::rsa_pkcs1_sha256_verify(*keys->peer, to_verify,
                                       std::string_view(plain).substr(signed_plain))) {
    return status::BadSecurityChecksFailed;
  }
  const std::string_view content = std::string_view(plain).substr(0, signed_plain);
  // The ExtraPaddingSize test uses our key size, matching the writer, which decides it from the
  // receiver's key.
  const size_t body_end = strip_padding(content, cipher_block > 256);
  if (body_end == 0) return status::BadSecurityChecksFailed;
  read_sequence(content, out);
  out.body = content.substr(kSequenceHeaderSize, body_end - kSequenceHeaderSize);
  return status::Good;
}

}  // namespace orv::ua::channel
