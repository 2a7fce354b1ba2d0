// Client certificates kept in <pki>/trusted/certs: those of clients that logged in, the newest
// kTrustedLimit of them. Nothing goes to the rejected folder.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "opcua/ua/crypto/files.h"
#include "opcua/ua/crypto/pki.h"

namespace orv::ua::crypto {
namespace {

// A certificate file and its modification time, which orders pruning.
struct Entry {
  std::string path;
  std::string name;
  timespec mtime{};
};

// The extension is compared case-insensitively, so "a.PEM" counts; a name shorter than four
// characters never does.
bool certificate_file(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".pem" || ext == ".der";
}

std::vector<Entry> certificate_files(const std::string& folder) {
  std::vector<Entry> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  // stat follows links; anything that cannot be stat'ed or is then not a regular file is skipped.
  // A folder that cannot be opened gives an empty list.
  while (const dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (!certificate_file(name)) continue;
    Entry e{folder + "/" + name, name, {}};
    struct stat st {};
    if (::stat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    e.mtime = st.st_mtim;
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return out;
}

// Keeps the newest `limit` certificate files of a folder.
void prune(const std::string& folder, size_t limit) {
  std::vector<Entry> list = certificate_files(folder);
  if (list.size() <= limit) return;
  // Newest first by seconds and then nanoseconds, with the name breaking ties so the order is
  // fixed; everything from index limit on is deleted, and a limit of 0 deletes every certificate
  // file.
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.name < b.name;
  });
  for (size_t i = limit; i < list.size(); ++i) ::unlink(list[i].path.c_str());
}

// The common name, or "client" when it is empty or the DER does not parse, cut to 64 bytes; every
// byte other than an ASCII letter, digit, '-', '_' or '.' becomes '_', so "a b/c" gives "a_b_c".
std::string file_stem(std::string_view der) {
  std::optional<CertificateInfo> info = parse_certificate(der);
  std::string name = info && !info->common_name.empty() ? info->common_name : "client";
  if (name.size() > 64) name.resize(64);
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '_' || c == '.') || u >= 0x80) c = '_';
  }
  return name;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    out.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// The DER a certificate file holds, PEM or raw.
std::optional<std::string> file_der(const std::string& path) {
  std::string content;
  // At most 64 KiB is read; content containing a BEGIN line is taken as PEM and anything else as
  // raw DER, and only the leading certificate is returned.
  if (!files::read(path, content, 1 << 16)) return std::nullopt;
  if (content.find("-----BEGIN") != std::string::npos) {
    std::optional<std::string> der = pem_to_der(content);
    if (!der) return std::nullopt;
    return leading_certificate(*der);
  }
  return leading_certificate(content);
}

}  // namespace

TrustedClients::TrustedClients(std::string pki)
    : pki_(std::move(pki)), folder_(pki_ + "/trusted/certs") {
  std::string ignored;
  // A folder that cannot be made is not an error here; keep then fails when it writes.
  files::make_folder(folder_, 0700, ignored);
  prune(folder_, kTrustedLimit);
  // Every .pem and .der file in rejected/ is deleted; other files stay.
  prune(pki_ + "/rejected", 0);
}

bool TrustedClients::keep(std::string_view der) {
  std::optional<std::string> cert = leading_certificate(der);
  if (!cert) return false;
  // A file already holding the same DER makes keep succeed without writing, so a client that logs
  // in again adds nothing.
  for (const Entry& e : certificate_files(folder_)) {
    std::optional<std::string> held = file_der(e.path);
    if (held && *held == *cert) return true;
  }
  // Room first, so that the folder never holds more than the limit.
  prune(folder_, kTrustedLimit - 1);
  // The file name is file_stem, then the lower-case hex of the thumbprint in square brackets, then
  // ".pem".
  std::string path = folder_ + "/" + file_stem(*cert) + "[" + hex(thumbprint(*cert)) + "].pem";
  std::string ignored;
  return files::write(path, der_to_pem(*cert), 0644, ignored);
}

}  // namespace orv::ua::crypto
