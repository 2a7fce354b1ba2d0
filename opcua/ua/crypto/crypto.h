#pragma once
// The cryptography the secure channel and the sessions need, over OpenSSL's EVP interface:
// digests, the key derivation, AES-256-CBC, RSA (OAEP-SHA1, PKCS#1 v1.5 SHA-256) and X.509
// certificates. Binary data travels as std::string / std::string_view. Nothing here throws
// on bad input: a peer's key, certificate or cipher text that does not fit gives nullopt or
// false.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::ua::crypto {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An RSA public key (also the public half of a private key).
class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(PkeyPtr key) : key_(std::move(key)) {}
  // Copies share the key.
  PublicKey(const PublicKey& other);
  PublicKey& operator=(const PublicKey& other);
  PublicKey(PublicKey&&) noexcept = default;
  PublicKey& operator=(PublicKey&&) noexcept = default;

  // The key of a DER certificate (the first one of a chain); nullopt unless it is RSA.
  static std::optional<PublicKey> from_certificate(std::string_view der);

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }
  size_t size_bytes() const;  // modulus length in bytes, 0 without a key
  int bits() const;

 private:
  PkeyPtr key_;
};

// An RSA private key.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(PkeyPtr key) : key_(std::move(key)) {}

  static std::optional<PrivateKey> generate_rsa(int bits);
  // PKCS#8 or traditional ("RSA PRIVATE KEY") PEM, unencrypted.
  static std::optional<PrivateKey> from_pem(std::string_view pem);
  std::string to_pem() const;  // PKCS#8 PEM; empty without a key

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }
  size_t size_bytes() const;
  int bits() const;
  PublicKey public_key() const;  // shares the key
  bool matches(const PublicKey& key) const;

 private:
  PkeyPtr key_;
};

// --- digests, MAC, key derivation, random -----------------------------------------------------

std::string sha1(std::string_view data);                               // 20 bytes
std::string sha256(std::string_view data);                             // 32 bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 bytes

// HMAC-SHA256 with a key set once, for signing many chunks with one channel key.
class HmacSha256 {
 public:
  HmacSha256() = default;
  explicit HmacSha256(std::string_view key);
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  // A copy holds the same key in a context of its own.
  HmacSha256(const HmacSha256& other);
  HmacSha256& operator=(const HmacSha256& other);
  ~HmacSha256();

  explicit operator bool() const { return ctx_ != nullptr; }
  std::string mac(std::string_view data) const;  // 32 bytes; empty without a key
  // Writes 32 bytes to out.
  bool mac(std::string_view data, char* out) const;

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// P_SHA256(secret, seed) cut to `length` bytes (the channel's key derivation); empty if
// OpenSSL fails.
std::string p_sha256(std::string_view secret, std::string_view seed, size_t length);

// n bytes from the system's random generator. Throws std::runtime_error only when the
// generator itself fails.
std::string random_bytes(size_t n);

// Compares in time that depends only on the lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

// --- AES-256-CBC without padding -----------------------------------------------------------

// key 32 bytes, iv 16 bytes, data a multiple of 16 bytes; nullopt otherwise.
std::optional<std::string> aes256_cbc_encrypt(std::string_view key, std::string_view iv,
                                              std::string_view data);
std::optional<std::string> aes256_cbc_decrypt(std::string_view key, std::string_view iv,
                                              std::string_view data);
// The same in place over `size` bytes at `data`.
bool aes256_cbc_encrypt_in_place(std::string_view key, std::string_view iv, char* data,
                                 size_t size);
bool aes256_cbc_decrypt_in_place(std::string_view key, std::string_view iv, char* data,
                                 size_t size);

// --- RSA ---------------------------------------------------------------------------------------

// Block sizes of RSA-OAEP with SHA-1: a plain block holds key bytes - 42, a cipher block is
// key bytes long.
inline size_t oaep_sha1_plain_block(size_t key_bytes) {
  return key_bytes > 42 ? key_bytes - 42 : 0;
}

// Encrypts block by block (the last plain block may be short); the result is a multiple of
// the key size.
std::optional<std::string> rsa_oaep_sha1_encrypt(const PublicKey& key, std::string_view data);
// Decrypts whole cipher blocks; nullopt when the length is no multiple of the key size or a
// block does not decrypt.
std::optional<std::string> rsa_oaep_sha1_decrypt(const PrivateKey& key, std::string_view data);

// The signature is key bytes long.
std::optional<std::string> rsa_pkcs1_sha256_sign(const PrivateKey& key, std::string_view data);
bool rsa_pkcs1_sha256_verify(const PublicKey& key, std::string_view data,
                             std::string_view signature);
// With the key of a DER certificate (the first one of a chain).
bool rsa_pkcs1_sha256_verify(std::string_view certificate_der, std::string_view data,
                             std::string_view signature);

// --- certificates ------------------------------------------------------------------------

// SHA-1 of the DER bytes (20 bytes).
std::string thumbprint(std::string_view der);

// A peer may send a chain of DER certificates back to back: the first one, or nullopt when
// the bytes do not start with a certificate.
std::optional<std::string> leading_certificate(std::string_view der_chain);

// PEM of `der` under "-----BEGIN <label>-----", 64 characters a line.
std::string der_to_pem(std::string_view der, std::string_view label = "CERTIFICATE");
// The first block of that label in `pem`, decoded; nullopt when there is none or it is broken.
std::optional<std::string> pem_to_der(std::string_view pem, std::string_view label = "CERTIFICATE");

struct CertificateInfo {
  std::string subject;      // one line, "CN=Orvastel, O=Orvastel"
  std::string issuer;       // the same form
  std::string common_name;  // first CN of the subject, empty if none
  std::string organization;
  std::string serial_hex;  // upper-case hex
  int version = 0;         // 3 for X.509 v3
  int64_t not_before = 0;  // seconds since 1970
  int64_t not_after = 0;
  std::string application_uri;  // first URI of subjectAltName
  std::vector<std::string> dns;
  std::vector<std::string> ip;      // text form, "127.0.0.1", "::1"
  int key_bits = 0;                 // RSA modulus bits, 0 for other keys
  std::string signature_algorithm;  // short name, "RSA-SHA256"
  uint32_t key_usage = 0;           // KU_* bits of <openssl/x509v3.h>, 0 without the extension
};

// nullopt when `der` (the first certificate of a chain) does not parse.
std::optional<CertificateInfo> parse_certificate(std::string_view der);

// Every client certificate is accepted, but it must parse and hold an RSA key of 1024 to 4096
// bits. False with the reason in `why` otherwise.
bool acceptable_client_certificate(std::string_view der, std::string& why);

struct CertificateSpec {
  std::string common_name;
  std::string organization;  // left out of the subject when empty
  std::string application_uri;
  std::vector<std::string> dns;
  std::vector<std::string> ip;  // IPv4 or IPv6 text
  int64_t not_before_ms = 0;    // since 1970
  int days = 365;
};

// A self-signed X.509 v3 certificate (SHA-256, random serial) for an application: subject and
// issuer CN/O, subjectAltName URI + DNS + IP, basicConstraints CA:FALSE and keyUsage
// (critical; digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment and, as it
// signs itself, keyCertSign), extendedKeyUsage serverAuth + clientAuth, subject and authority
// key ids.
// DER, or nullopt with the reason in `error`.
std::optional<std::string> make_self_signed_certificate(const PrivateKey& key,
                                                        const CertificateSpec& spec,
                                                        std::string& error);

}  // namespace orv::ua::crypto
