#pragma once
// Small shared pieces of the OpenSSL wrappers: owners for OpenSSL objects, byte views, and
// the error queue.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace orv::ua::crypto::detail {

inline const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The first certificate of `der` (a chain may follow it), and how many bytes it took.
inline X509Ptr read_certificate(std::string_view der, size_t* used = nullptr) {
  if (der.empty() || der.size() > (1u << 30)) return nullptr;
  const unsigned char* p = bytes(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && used != nullptr) *used = static_cast<size_t>(p - bytes(der));
  if (!cert) ERR_clear_error();
  return cert;
}

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// A peer's bad key or cipher text leaves entries in the thread's error queue: dropped on the
// way out so that they never show up as the reason of a later, unrelated failure.
struct ErrorQueueGuard {
  ErrorQueueGuard() = default;
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

// The newest error of the queue as text, and the queue emptied.
inline std::string take_error() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text.empty() ? "unknown OpenSSL error" : text;
}

}  // namespace orv::ua::crypto::detail
