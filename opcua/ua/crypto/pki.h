#pragma once
// Who the server is and the files it keeps under its certificate folder ("pki"):
//   own/certs/certificate.pem          the server certificate
//   own/private/private_key.pem        its key (0600; kept across renewals)
//   own/certificate_names.json         what the certificate was made for, and when it ends
//   trusted/certs/                     certificates of clients that logged in (newest 32)
//   rejected/                          kept empty
// The identity is the same on every board, whatever its name: clients keep the application
// URI (it names ns=1) and the server's identity.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/ua/crypto/crypto.h"

namespace orv::ua::crypto {

inline constexpr std::string_view kApplicationName = "Orvastel";
inline constexpr std::string_view kApplicationUri = "urn:orvastel:gateway";
inline constexpr std::string_view kProductUri = "urn:orvastel:gateway:product";
inline constexpr std::string_view kCertificateCommonName = "Orvastel";
inline constexpr std::string_view kCertificateOrganization = "Orvastel";
inline constexpr std::string_view kCertificateSubject = "/CN=Orvastel/O=Orvastel";
inline constexpr int kCertificateDays = 3650;
inline constexpr int kCertificateRenewDays = 30;  // made again when fewer days are left
inline constexpr int kServerKeyBits = 2048;
inline constexpr size_t kTrustedLimit = 32;

// The names and addresses a client may use for this board.
struct BoardNames {
  std::string host;               // gethostname, "localhost" when it has none
  std::vector<std::string> dns;   // "localhost" and the host name; sorted, unique
  std::vector<std::string> ipv4;  // always 127.0.0.1; sorted, unique
  std::vector<std::string> ipv6;  // without link-local fe80::/10; sorted, unique
};

// Of the interfaces that are up and running.
BoardNames board_names();

struct ServerIdentity {
  std::string certificate_der;
  PrivateKey key;
  std::string thumbprint;  // SHA-1 of certificate_der
};

// Loads the server certificate and key from `pki`, making them first when the certificate is
// missing, does not parse or fit the key, the record is missing or unreadable, the record's
// names differ from `names`, or fewer than kCertificateRenewDays are left. An existing key is
// reused; a missing or unreadable one is replaced by a new RSA key of kServerKeyBits.
// False with the reason in `error` when a file cannot be read or written.
bool ensure_server_certificate(const std::string& pki, const BoardNames& names, ServerIdentity& out,
                               std::string& error);
// The same at a given time (ms since 1970), for tests.
bool ensure_server_certificate(const std::string& pki, const BoardNames& names, ServerIdentity& out,
                               std::string& error, int64_t now_ms);

// Every client certificate is accepted for the run; the certificate of a client that logged in
// is stored in trusted/certs, which keeps the newest kTrustedLimit files.
class TrustedClients {
 public:
  // Prunes trusted/certs to the newest kTrustedLimit files (*.pem, *.der by modification time)
  // and empties rejected/.
  explicit TrustedClients(std::string pki);

  // Stores the client certificate (DER; the first of a chain) as PEM, unless a file there
  // already holds it, after pruning to kTrustedLimit - 1 files. The file is named
  // "<CN or client>[<sha1 hex>].pem". False when it could not be stored; never throws.
  bool keep(std::string_view der);

  const std::string& folder() const { return folder_; }

 private:
  std::string pki_;
  std::string folder_;  // <pki>/trusted/certs
};

}  // namespace orv::ua::crypto
