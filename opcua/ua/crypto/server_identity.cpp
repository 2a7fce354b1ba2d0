// The server certificate and its key under <pki>/own, made again only when the board's names
// changed or it is about to expire.

#include <sys/stat.h>

#include <chrono>

#include "opcua/ua/crypto/files.h"
#include "opcua/ua/crypto/json.h"
#include "opcua/ua/crypto/pki.h"

namespace orv::ua::crypto {
namespace {

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr int64_t kDayMs = 86400000;

// The record's "wanted" object, laid out as earlier versions of the server wrote it: their
// folders are taken over as they are.
std::string wanted_json(const BoardNames& names) {
  auto list = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::string out = "[";
    bool first = true;
    for (const auto* v : {&a, &b}) {
      for (const std::string& s : *v) {
        if (!first) out += ",";
        out += json::quote(s);
        first = false;
      }
    }
    return out + "]";
  };
  return "{\"subject\":" + json::quote(kCertificateSubject) +
         ",\"applicationUri\":" + json::quote(kApplicationUri) + ",\"dns\":" + list(names.dns, {}) +
         ",\"ip\":" + list(names.ipv4, names.ipv6) + "}";
}

// The record still fits: the same names and more than the renewal margin left.
bool record_fresh(const std::string& file, const std::string& wanted, int64_t now_ms) {
  std::string text;
  if (!files::read(file, text)) return false;
  std::optional<json::Value> record = json::parse(text);
  // Both sides are parsed and compared by content, so key order and spacing in the stored record
  // do not matter.
  std::optional<json::Value> expected = json::parse(wanted);
  if (!record || !expected || record->kind != json::Value::Kind::Object) return false;
  const json::Value* had = record->find("wanted");
  const json::Value* not_after = record->find("notAfter");
  if (had == nullptr || !json::equal(*had, *expected)) return false;
  if (not_after == nullptr || not_after->kind != json::Value::Kind::Number) return false;
  // More than the renewal margin must be left: 30 days is 2,592,000,000 ms, so a notAfter 29 days
  // ahead fails and the certificate is made again. kDayMs is int64_t, so the product is computed
  // in 64 bits.
  return not_after->number - static_cast<double>(now_ms) >
         static_cast<double>(kCertificateRenewDays * kDayMs);
}

// The certificate file, when it parses, holds the key and names the application.
std::optional<std::string> usable_certificate(const std::string& file, const PrivateKey& key) {
  std::string pem;
  if (!files::read(file, pem)) return std::nullopt;
  std::optional<std::string> der = pem_to_der(pem);
  if (!der) return std::nullopt;
  std::optional<CertificateInfo> info = parse_certificate(*der);
  std::optional<PublicKey> public_key = PublicKey::from_certificate(*der);
  // The certificate must hold the public half of key and carry kApplicationUri; otherwise it is
  // made again.
  if (!info || !public_key || !key.matches(*public_key) ||
      info->application_uri != kApplicationUri) {
    return std::nullopt;
  }
  return der;
}

}  // namespace

bool ensure_server_certificate(const std::string& pki, const BoardNames& names, ServerIdentity& out,
                               std::string& error) {
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return ensure_server_certificate(pki, names, out, error, now_ms);
}

bool ensure_server_certificate(const std::string& pki, const BoardNames& names, ServerIdentity& out,
                               std::string& error, int64_t now_ms) {
  const std::string own = pki + "/own";
  const std::string certificate_file = own + "/certs/certificate.pem";
  const std::string key_file = own + "/private/private_key.pem";
  const std::string record_file = own + "/certificate_names.json";
  // The three levels are made in turn so that every folder exists before any file is written;
  // error holds the reason of the first failure.
  if (!files::make_folder(own, 0700, error) || !files::make_folder(own + "/certs", 0700, error) ||
      !files::make_folder(own + "/private", 0700, error)) {
    return false;
  }

  bool new_key = false;
  std::optional<PrivateKey> key;
  std::string key_pem;
  // A key file that reads but does not parse leaves key empty, so a new key replaces it below.
  if (files::read(key_file, key_pem)) {
    key = PrivateKey::from_pem(key_pem);
  } else if (struct stat st{}; ::stat(key_file.c_str(), &st) == 0) {
    // There but unreadable: replacing it would lose the key the clients know.
    error = "cannot read " + key_file;
    return false;
  }
  // An existing key has its mode set back to 0600 in case it was loosened.
  if (key) {
    ::chmod(key_file.c_str(), 0600);
  } else {
    key = PrivateKey::generate_rsa(kServerKeyBits);
    if (!key) {
      error = "cannot make the server's private key";
      return false;
    }
    if (!files::write(key_file, key->to_pem(), 0600, error)) return false;
    // A new key forces a new certificate below, since the stored one holds the public half of the
    // old key.
    new_key = true;
  }

  const std::string wanted = wanted_json(names);
  std::optional<std::string> der;
  // The stored certificate is reused only with an existing key and a record that is still fresh.
  if (!new_key && record_fresh(record_file, wanted, now_ms)) {
    der = usable_certificate(certificate_file, *key);
  }
  if (!der) {
    // A day back, for a board whose clock is behind its clients'.
    const int64_t start_ms = now_ms - kDayMs;
    CertificateSpec spec;
    spec.common_name = kCertificateCommonName;
    spec.organization = kCertificateOrganization;
    spec.application_uri = kApplicationUri;
    spec.dns = names.dns;
    spec.ip = names.ipv4;
    spec.ip.insert(spec.ip.end(), names.ipv6.begin(), names.ipv6.end());
    spec.not_before_ms = start_ms;
    spec.days = kCertificateDays;
    std::string why;
    der = make_self_signed_certificate(*key, spec, why);
    if (!der) {
      error = "cannot make the server certificate: " + why;
      return false;
    }
    // The record's notAfter: start plus 3650 days, i.e. 315,360,000,000 ms after start_ms.
    const int64_t not_after_ms = start_ms + kCertificateDays * kDayMs;
    std::string record =
        "{\"wanted\":" + wanted + ",\"notAfter\":" + std::to_string(not_after_ms) + "}";
    // When either write fails the call returns false, and the next call checks the files afresh.
    if (!files::write(certificate_file, der_to_pem(*der), 0644, error) ||
        !files::write(record_file, record, 0600, error)) {
      return false;
    }
  }
  out.certificate_der = std::move(*der);
  out.key = std::move(*key);
  // The SHA-1 thumbprint of the DER, as ServerIdentity describes it.
  out.thumbprint = thumbprint(out.certificate_der);
  return true;
}

}  // namespace orv::ua::crypto
