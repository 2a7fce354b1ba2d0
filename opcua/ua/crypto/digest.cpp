// Digests, HMAC, the P_SHA256 key derivation, random bytes and AES-256-CBC.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "opcua/ua/crypto/crypto.h"

namespace orv::ua::crypto {
namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Fills a buffer of the largest digest size and trims it to the length EVP_Digest reports, 20 for
// SHA-1 and 32 for SHA-256; an empty string signals failure.
std::string digest(const EVP_MD* md, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, md,
                 nullptr) != 1) {
    return {};
  }
  out.resize(n);
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool aes_cbc(bool encrypt, std::string_view key, std::string_view iv, const char* in, char* out,
             size_t size) {
  // With padding off the cipher neither adds nor strips bytes, so input must be whole 16-byte
  // blocks; size 0 passes and yields nothing.
  if (key.size() != 32 || iv.size() != 16 || size % 16 != 0) return false;
  // EVP_CipherUpdate takes an int length, so larger buffers are refused before the cast.
  if (size > static_cast<size_t>(INT32_MAX)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv),
                        encrypt ? 1 : 0) != 1) {
    return false;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  // in and out may be the same buffer, which the in-place variants use.
  if (size > 0 && EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in),
                                   static_cast<int>(size)) != 1) {
    return false;
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) return false;
  // With padding off, Final adds no bytes, so the output must match the input length exactly.
  return static_cast<size_t>(n + tail) == size;
}

}  // namespace

std::string sha1(std::string_view data) {
  return digest(EVP_sha1(), data);
}
std::string sha256(std::string_view data) {
  return digest(EVP_sha256(), data);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &n) == nullptr) {
    return {};
  }
  out.resize(n);
  return out;
}

// Any failed step leaves ctx_ null, so operator bool reports false and mac returns empty. The
// fetched EVP_MAC is released at once since the new context holds its own reference.
HmacSha256::HmacSha256(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return;
  ctx_ = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  if (ctx_ == nullptr) return;
  // Not const because the parameter constructor takes char*; length 0 makes OpenSSL measure the
  // string itself.
  char name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx_, bytes(key), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

HmacSha256::HmacSha256(HmacSha256&& other) noexcept : ctx_(other.ctx_) {
  other.ctx_ = nullptr;
}

HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept {
  if (this != &other) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

HmacSha256::HmacSha256(const HmacSha256& other)
    : ctx_(other.ctx_ != nullptr ? EVP_MAC_CTX_dup(other.ctx_) : nullptr) {}

HmacSha256& HmacSha256::operator=(const HmacSha256& other) {
  // Builds the duplicate first and moves it in, which frees the old context.
  if (this != &other) *this = HmacSha256(other);
  return *this;
}

HmacSha256::~HmacSha256() {
  EVP_MAC_CTX_free(ctx_);
}

bool HmacSha256::mac(std::string_view data, char* out) const {
  if (ctx_ == nullptr) return false;
  // The keyed context stays untouched: each MAC runs on a copy.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(ctx_);
  if (ctx == nullptr) return false;
  size_t n = 0;
  bool ok = EVP_MAC_update(ctx, bytes(data), data.size()) == 1 &&
            EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out), &n, 32) == 1 && n == 32;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

std::string HmacSha256::mac(std::string_view data) const {
  std::string out(32, '\0');
  if (!mac(data, out.data())) return {};
  return out;
}

std::string p_sha256(std::string_view secret, std::string_view seed, size_t length) {
  // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output HMAC(secret, A(i) + seed) for i = 1...
  HmacSha256 hmac(secret);
  std::string out;
  // Whole 32-byte blocks are appended and cut back at the end: length 48 takes two blocks, 64
  // bytes, resized to 48. Length 0 skips the loop and returns empty.
  out.reserve(length + 32);
  std::string a = hmac.mac(seed);
  std::string block;
  while (out.size() < length) {
    block.assign(a);
    block.append(seed);
    std::string next = hmac.mac(block);
    a = hmac.mac(a);
    if (next.size() != 32 || a.size() != 32) return {};  // never key material of zeros
    out += next;
  }
  out.resize(length);
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // n = 0 returns an empty string without calling RAND_bytes; sizes beyond the int that RAND_bytes
  // takes also throw.
  if (n > static_cast<size_t>(INT32_MAX) ||
      (n > 0 &&
       RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)) {
    throw std::runtime_error("the random generator failed");
  }
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views compare equal without passing their possibly null data to CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> aes256_cbc_encrypt(std::string_view key, std::string_view iv,
                                              std::string_view data) {
  std::string out(data.size(), '\0');
  if (!aes_cbc(true, key, iv, data.data(), out.data(), data.size())) return std::nullopt;
  return out;
}

std::optional<std::string> aes256_cbc_decrypt(std::string_view key, std::string_view iv,
                                              std::string_view data) {
  std::string out(data.size(), '\0');
  if (!aes_cbc(false, key, iv, data.data(), out.data(), data.size())) return std::nullopt;
  return out;
}

bool aes256_cbc_encrypt_in_place(std::string_view key, std::string_view iv, char* data,
                                 size_t size) {
  return aes_cbc(true, key, iv, data, data, size);
}

bool aes256_cbc_decrypt_in_place(std::string_view key, std::string_view iv, char* data,
                                 size_t size) {
  return aes_cbc(false, key, iv, data, data, size);
}

}  // namespace orv::ua::crypto
