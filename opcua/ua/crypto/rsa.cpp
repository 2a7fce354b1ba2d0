// RSA keys and the two RSA schemes of the channel: OAEP with SHA-1 for encryption, PKCS#1 v1.5
// with SHA-256 for signatures.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "opcua/ua/crypto/crypto.h"
#include "opcua/ua/crypto/openssl_util.h"

namespace orv::ua::crypto {
namespace {

using detail::BioFree;
using detail::bytes;

// Deleter for CtxPtr, so the key context is freed on every early return.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Deleter for the digest contexts of signing and verifying; the key context they create is freed
// along with them.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Only RSA keys pass, so a certificate or PEM holding an EC or other key is refused by the
// callers.
bool is_rsa(EVP_PKEY* key) {
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

// Bytes of the modulus, e.g. 256 for a 2048-bit key; 0 for no key, which callers treat as failure.
size_t key_bytes(EVP_PKEY* key) {
  if (key == nullptr) return 0;
  int n = EVP_PKEY_get_size(key);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

int key_bits(EVP_PKEY* key) {
  return key == nullptr ? 0 : EVP_PKEY_get_bits(key);
}

// A key context for RSA-OAEP in one direction, with SHA-1 as both the OAEP and the MGF1 digest.
// The padding is set before the digests, which OpenSSL accepts only once OAEP padding is in place.
// Null when any step fails.
CtxPtr oaep_ctx(EVP_PKEY* key, bool encrypt) {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return nullptr;
  int ok = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

// The certificate's public key when it is RSA; X509_get_pubkey returns a new reference, which key
// owns. The guard drops queue entries left by a malformed certificate.
std::optional<PublicKey> PublicKey::from_certificate(std::string_view der) {
  detail::ErrorQueueGuard guard;
  detail::X509Ptr cert = detail::read_certificate(der);
  if (!cert) return std::nullopt;
  PkeyPtr key(X509_get_pubkey(cert.get()));
  if (!is_rsa(key.get())) return std::nullopt;
  return PublicKey(std::move(key));
}

size_t PublicKey::size_bytes() const {
  return key_bytes(key_.get());
}
int PublicKey::bits() const {
  return key_bits(key_.get());
}

// A null result from EVP_RSA_gen means the key could not be generated.
std::optional<PrivateKey> PrivateKey::generate_rsa(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return std::nullopt;
  return PrivateKey(PkeyPtr(key));
}

std::optional<PrivateKey> PrivateKey::from_pem(std::string_view pem) {
  detail::ErrorQueueGuard guard;
  // BIO_new_mem_buf takes an int length, so larger input is refused before the cast.
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  // An empty passphrase: an encrypted key is refused instead of prompting on a terminal.
  char empty[] = "";
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, empty));
  if (!is_rsa(key.get())) return std::nullopt;
  return PrivateKey(std::move(key));
}

// Written as unencrypted PEM because no cipher is given; empty when there is no key or writing
// fails.
std::string PrivateKey::to_pem() const {
  if (!key_) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

size_t PrivateKey::size_bytes() const {
  return key_bytes(key_.get());
}
int PrivateKey::bits() const {
  return key_bits(key_.get());
}

namespace {

// One more owner of a key.
PkeyPtr share(EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  // The reference count is raised before wrapping, so each PkeyPtr frees once and the key lives
  // until its last owner goes.
  EVP_PKEY_up_ref(key);
  return PkeyPtr(key);
}

}  // namespace

PublicKey PrivateKey::public_key() const {
  return PublicKey(share(key_.get()));
}

// A copy shares the same EVP_PKEY through share instead of duplicating it.
PublicKey::PublicKey(const PublicKey& other) : key_(share(other.key_.get())) {}

PublicKey& PublicKey::operator=(const PublicKey& other) {
  if (this != &other) key_ = share(other.key_.get());
  return *this;
}

// EVP_PKEY_eq compares the public parts, so a private key matches the public key of its own
// certificate.
bool PrivateKey::matches(const PublicKey& key) const {
  return key_ && key.get() != nullptr && EVP_PKEY_eq(key_.get(), key.get()) == 1;
}

std::optional<std::string> rsa_oaep_sha1_encrypt(const PublicKey& key, std::string_view data) {
  detail::ErrorQueueGuard guard;
  size_t cipher_block = key.size_bytes();
  // Plain bytes per block for this modulus; 0, as for no key, fails.
  size_t plain_block = oaep_sha1_plain_block(cipher_block);
  if (plain_block == 0 || !is_rsa(key.get())) return std::nullopt;
  CtxPtr ctx = oaep_ctx(key.get(), true);
  if (!ctx) return std::nullopt;
  // The plain text is cut into ceil(size / plain_block) parts: were plain_block 214, 300 bytes
  // would give parts of 214 and 86 and 512 bytes out. Empty data gives no blocks and an empty
  // result.
  size_t blocks = (data.size() + plain_block - 1) / plain_block;
  std::string out(blocks * cipher_block, '\0');
  for (size_t i = 0; i < blocks; ++i) {
    std::string_view part = data.substr(i * plain_block, plain_block);
    size_t n = cipher_block;
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + i * cipher_block);
    // Every block must come out exactly one modulus long, so the decrypt side can split the output
    // again at fixed offsets.
    if (EVP_PKEY_encrypt(ctx.get(), dst, &n, bytes(part), part.size()) != 1 || n != cipher_block) {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> rsa_oaep_sha1_decrypt(const PrivateKey& key, std::string_view data) {
  detail::ErrorQueueGuard guard;
  size_t cipher_block = key.size_bytes();
  // Cipher text must be whole blocks; empty data passes and decrypts to an empty string.
  if (cipher_block == 0 || !is_rsa(key.get()) || data.size() % cipher_block != 0) {
    return std::nullopt;
  }
  CtxPtr ctx = oaep_ctx(key.get(), false);
  if (!ctx) return std::nullopt;
  std::string out;
  out.reserve(data.size());
  std::string block(cipher_block, '\0');
  for (size_t at = 0; at < data.size(); at += cipher_block) {
    // n is reset each round because EVP_PKEY_decrypt takes it as the buffer's room and replaces it
    // with the plain length.
    size_t n = block.size();
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &n,
                         bytes(data.substr(at, cipher_block)), cipher_block) != 1 ||
        n > cipher_block) {
      return std::nullopt;
    }
    out.append(block.data(), n);
  }
  return out;
}

std::optional<std::string> rsa_pkcs1_sha256_sign(const PrivateKey& key, std::string_view data) {
  detail::ErrorQueueGuard guard;
  if (!is_rsa(key.get())) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  size_t n = 0;
  // The first call, with a null buffer, only reports the signature size; the second call signs and
  // may lower n, hence the resize.
  if (EVP_DigestSign(md.get(), nullptr, &n, bytes(data), data.size()) != 1) return std::nullopt;
  std::string out(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes(data),
                     data.size()) != 1) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

bool rsa_pkcs1_sha256_verify(const PublicKey& key, std::string_view data,
                             std::string_view signature) {
  detail::ErrorQueueGuard guard;
  // A signature that is not exactly one modulus long is refused before any digest work.
  if (!is_rsa(key.get()) || signature.size() != key.size_bytes()) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), bytes(signature), signature.size(), bytes(data), data.size()) ==
         1;
}

// Verifies with the RSA key of a DER certificate; false when the certificate does not parse or
// holds no RSA key.
bool rsa_pkcs1_sha256_verify(std::string_view certificate_der, std::string_view data,
                             std::string_view signature) {
  std::optional<PublicKey> key = PublicKey::from_certificate(certificate_der);
  return key && rsa_pkcs1_sha256_verify(*key, data, signature);
}

}  // namespace orv::ua::crypto
