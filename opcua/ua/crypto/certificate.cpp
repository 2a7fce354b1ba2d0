// X.509 certificates: PEM, the fields the server looks at, and self-signed application
// certificates.

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "opcua/ua/crypto/crypto.h"
#include "opcua/ua/crypto/openssl_util.h"

namespace orv::ua::crypto {
namespace {

using detail::bytes;
using detail::X509Ptr;

// Prints the name on one line, with ", " between entries and short field names; RFC 2253 escaping
// without ESC_MSB leaves UTF-8 bytes as they are. An empty string means the BIO or the print
// failed.
std::string name_text(const X509_NAME* name) {
  detail::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  unsigned long flags =
      XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
  return detail::bio_text(bio.get());
}

// Takes only the first entry with this NID and converts it to UTF-8 whatever its ASN.1 string
// type; a missing entry and a failed conversion both give an empty string.
std::string name_entry(const X509_NAME* name, int nid) {
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// timegm reads the broken-down time as UTC; a null or unreadable time gives 0, which looks the
// same as the epoch.
int64_t unix_time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

// Copies exactly the stored length, so embedded NUL bytes are kept rather than ending the text.
std::string ia5_text(const ASN1_IA5STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// A 4-byte value is read as IPv4 and a 16-byte one as IPv6; any other length gives an empty
// string, which the caller still stores.
std::string ip_text(const ASN1_OCTET_STRING* s) {
  char buf[INET6_ADDRSTRLEN] = {};
  const unsigned char* p = ASN1_STRING_get0_data(s);
  int n = ASN1_STRING_length(s);
  if (n == 4 && inet_ntop(AF_INET, p, buf, sizeof buf) != nullptr) return buf;
  if (n == 16 && inet_ntop(AF_INET6, p, buf, sizeof buf) != nullptr) return buf;
  return {};
}

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// Ownership passes in two steps: set0 hands the octet or IA5 string to the GENERAL_NAME, and a
// successful push hands that to the stack, so each failure path frees only what has not yet been
// handed on. a2i_IPADDRESS fails on text that is neither IPv4 nor IPv6.
bool add_general_name(GENERAL_NAMES* names, int type, std::string_view value) {
  GENERAL_NAME* name = nullptr;
  if (type == GEN_IPADD) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(std::string(value).c_str());
    if (ip == nullptr) return false;
    name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_OCTET_STRING_free(ip);
      return false;
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr ||
        ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return false;
    }
    name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_IA5STRING_free(text);
      return false;
    }
    GENERAL_NAME_set0_value(name, type, text);
  }
  if (sk_GENERAL_NAME_push(names, name) <= 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

// The text value is resolved through the context, which supplies the certificates for values such
// as hash and keyid; X509_add_ext stores its own copy, so the local extension is freed either way.
bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool set_random_serial(X509* cert) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  // Clearing the top bit keeps the integer positive without a leading zero byte, and setting the
  // next bit keeps the first byte nonzero, so the serial always encodes as 16 bytes: 0x00 becomes
  // 0x40 and 0xFF becomes 0x7F.
  raw[0] = static_cast<unsigned char>((raw[0] & 0x7F) | 0x40);  // positive, full length
  BIGNUM* bn = BN_bin2bn(raw, sizeof raw, nullptr);
  if (bn == nullptr) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// The text from detail::take_error follows `what` after a colon.
std::optional<std::string> fail(std::string& error, std::string what) {
  error = what + ": " + detail::take_error();
  return std::nullopt;
}

}  // namespace

std::string thumbprint(std::string_view der) {
  return sha1(der);
}

std::optional<std::string> leading_certificate(std::string_view der_chain) {
  size_t used = 0;
  // read_certificate sets `used` to the length of the first certificate, so any certificates after
  // it are cut off.
  if (!detail::read_certificate(der_chain, &used)) return std::nullopt;
  return std::string(der_chain.substr(0, used));
}

std::string der_to_pem(std::string_view der, std::string_view label) {
  detail::BioPtr bio(BIO_new(BIO_s_mem()));
  const std::string name(label);
  // Sizes above 1 GiB are refused before the cast to long; each failure clears the OpenSSL error
  // queue so no stale error reaches a later call. The empty header string writes no header lines.
  if (!bio || der.size() > (1u << 30) ||
      PEM_write_bio(bio.get(), name.c_str(), "", bytes(der), static_cast<long>(der.size())) <= 0) {
    ERR_clear_error();
    return {};
  }
  return detail::bio_text(bio.get());
}

std::optional<std::string> pem_to_der(std::string_view pem, std::string_view label) {
  detail::ErrorQueueGuard guard;
  // BIO_new_mem_buf takes an int length, so larger input is refused before the cast.
  if (pem.size() > (1u << 30)) return std::nullopt;
  detail::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  // Blocks of other labels before it are skipped; a broken block ends the search.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) return std::nullopt;
    std::optional<std::string> out;
    // The block is copied before its three buffers are freed; a block of another label is freed
    // and the loop reads on.
    if (label == name) out.emplace(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (out) return out;
  }
}

std::optional<CertificateInfo> parse_certificate(std::string_view der) {
  detail::ErrorQueueGuard guard;
  X509Ptr cert = detail::read_certificate(der);
  if (!cert) return std::nullopt;
  CertificateInfo info;
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  info.subject = name_text(subject);
  info.issuer = name_text(X509_get_issuer_name(cert.get()));
  info.common_name = name_entry(subject, NID_commonName);
  info.organization = name_entry(subject, NID_organizationName);
  // X509 stores the version zero-based, so a v3 certificate's stored 2 reads as 3.
  info.version = static_cast<int>(X509_get_version(cert.get())) + 1;
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      info.serial_hex = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  info.not_before = unix_time(X509_get0_notBefore(cert.get()));
  info.not_after = unix_time(X509_get0_notAfter(cert.get()));
  // Only the first URI is kept and later ones are ignored, while every DNS and IP entry is
  // collected in order.
  if (auto* names = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      int type = 0;
      void* value = GENERAL_NAME_get0_value(name, &type);
      if (type == GEN_URI && info.application_uri.empty()) {
        info.application_uri = ia5_text(static_cast<ASN1_IA5STRING*>(value));
      } else if (type == GEN_DNS) {
        info.dns.push_back(ia5_text(static_cast<ASN1_IA5STRING*>(value)));
      } else if (type == GEN_IPADD) {
        info.ip.push_back(ip_text(static_cast<ASN1_OCTET_STRING*>(value)));
      }
    }
    GENERAL_NAMES_free(names);
  }
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  // key_bits stays 0 for keys that are not RSA, which acceptable_client_certificate reports as
  // holding no RSA key.
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    info.key_bits = EVP_PKEY_get_bits(key);
  }
  // Without the keyUsage extension X509_get_key_usage returns all bits set, so the flag is checked
  // and key_usage stays 0 instead.
  if (X509_get_extension_flags(cert.get()) & EXFLAG_KUSAGE) {
    info.key_usage = X509_get_key_usage(cert.get());
  }
  if (const char* sn = OBJ_nid2sn(X509_get_signature_nid(cert.get()))) {
    info.signature_algorithm = sn;
  }
  return info;
}

bool acceptable_client_certificate(std::string_view der, std::string& why) {
  std::optional<CertificateInfo> info = parse_certificate(der);
  if (!info) {
    why = "the client certificate does not parse";
    return false;
  }
  // Checked before the range so a key that is not RSA gets its own message; 1024 and 4096
  // themselves pass.
  if (info->key_bits == 0) {
    why = "the client certificate holds no RSA key";
    return false;
  }
  if (info->key_bits < 1024 || info->key_bits > 4096) {
    why = "the client certificate's RSA key has " + std::to_string(info->key_bits) +
          " bits (1024 to 4096 accepted)";
    return false;
  }
  return true;
}

std::optional<std::string> make_self_signed_certificate(const PrivateKey& key,
                                                        const CertificateSpec& spec,
                                                        std::string& error) {
  detail::ErrorQueueGuard guard;
  if (!key) {
    error = "no key for the certificate";
    return std::nullopt;
  }
  X509Ptr cert(X509_new());
  // Version value 2 means X.509 v3, which the extensions below need.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get())) {
    return fail(error, "cannot start the certificate");
  }
  // Milliseconds are truncated to whole seconds; with days = 365 the end lies 31,536,000 seconds
  // after the start.
  time_t from = static_cast<time_t>(spec.not_before_ms / 1000);
  time_t to = from + static_cast<time_t>(spec.days) * 86400;
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), to) == nullptr) {
    return fail(error, "cannot set the validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  // An empty value adds no entry and still counts as success, which is how an empty organization
  // is left out.
  auto add_entry = [&](const char* field, const std::string& value) {
    return value.empty() || X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, bytes(value),
                                                       static_cast<int>(value.size()), -1, 0) == 1;
  };
  // The issuer is copied from the finished subject, so it must follow both entries; this makes the
  // certificate self-issued.
  if (!add_entry("CN", spec.common_name) || !add_entry("O", spec.organization) ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail(error, "cannot set the names");
  }

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names this certificate as both issuer and subject, so the authority key id
  // describes its own key.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(cert.get(), &ctx, NID_key_usage,
                     "critical,digitalSignature,nonRepudiation,keyEncipherment,"
                     "dataEncipherment,keyCertSign") ||
      !add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth") ||
      !add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
      !add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always")) {
    return fail(error, "cannot add the extensions");
  }

  // The deleter frees the stack together with every name pushed into it, on each return path.
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> alt(sk_GENERAL_NAME_new_null());
  if (!alt) return fail(error, "cannot make the alternative names");
  if (!spec.application_uri.empty() &&
      !add_general_name(alt.get(), GEN_URI, spec.application_uri)) {
    return fail(error, "cannot add the application URI");
  }
  for (const std::string& dns : spec.dns) {
    if (!add_general_name(alt.get(), GEN_DNS, dns)) return fail(error, "cannot add DNS " + dns);
  }
  for (const std::string& ip : spec.ip) {
    if (!add_general_name(alt.get(), GEN_IPADD, ip)) return fail(error, "bad IP address " + ip);
  }
  // The extension is left out when there are no names; X509_add1_ext_i2d encodes the stack, so alt
  // is still freed here.
  if (sk_GENERAL_NAME_num(alt.get()) > 0 &&
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(error, "cannot add the alternative names");
  }

  // Signing comes last because the signature covers every field and extension set before it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(error, "cannot sign the certificate");
  }
  // The first i2d call only measures; the second writes through p, advancing it, and must produce
  // the same length.
  int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return fail(error, "cannot encode the certificate");
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &p) != n) return fail(error, "cannot encode the certificate");
  return der;
}

}  // namespace orv::ua::crypto
