// The server's identity files and the trusted client folder, in a temporary pki folder per
// test: what is made, what is kept, and when the certificate is made again.

#include "opcua/ua/crypto/pki.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "opcua/ua/crypto/json.h"

namespace orv::ua::crypto {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDayMs = 86400000;
constexpr int64_t kNow = 1765584000000;  // 2025-12-13

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ua_crypto_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    pki_ = (root_ / "pki").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::string pki_;
};

BoardNames names() {
  return BoardNames{"board", {"board", "localhost"}, {"10.0.0.5", "127.0.0.1"}, {"::1"}};
}

// ---- the record's JSON ----

TEST(Json, ParsesAndComparesByContent) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : {
           Case{R"({"a":1,"b":[1,2]})", R"({ "b" : [1, 2], "a" : 1.0 })", true},
           Case{R"({"a":[1,2]})", R"({"a":[2,1]})", false},
           Case{R"({"a":1})", R"({"a":1,"b":null})", false},
           Case{R"({"a":1,"a":2})", R"({"a":2})", true},
           Case{R"(["x\u00e9\n\"", true, false, null])", "[\"x\xc3\xa9\\n\\\"\",true,false,null]",
                true},
           Case{R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\"", true},
           Case{R"({"a":"1"})", R"({"a":1})", false},
       }) {
    std::optional<json::Value> a = json::parse(c.a), b = json::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(json::equal(*a, *b), c.equal) << c.a << " / " << c.b;
  }
  for (std::string_view bad : {"", "{", "{\"a\"}", "{\"a\":1,}", "[1 2]", "tru", "\"abc", "01x",
                               "1.", "-", "{} {}", "\"a\x01\"", "\"\\q\"", "1e999"}) {
    EXPECT_FALSE(json::parse(bad)) << bad;
  }
  EXPECT_FALSE(json::parse(std::string(100, '[') + std::string(100, ']')));
  EXPECT_TRUE(json::parse(std::string(60, '[') + std::string(60, ']')));
  EXPECT_EQ(json::quote("a\"b\\c\n\x01/"), R"("a\"b\\c\n\u0001/")");
}

// ---- the server certificate ----

TEST_F(TempFolder, ServerCertificateMadeAsTheNodeServerMadeIt) {
  ServerIdentity id;
  std::string error;
  ASSERT_TRUE(ensure_server_certificate(pki_, names(), id, error, kNow)) << error;

  const fs::path own = fs::path(pki_) / "own";
  EXPECT_EQ(read(own / "certificate_names.json"),
            R"({"wanted":{"subject":"/CN=Orvastel/O=Orvastel","applicationUri":)"
            R"("urn:orvastel:gateway","dns":["board","localhost"],)"
            R"("ip":["10.0.0.5","127.0.0.1","::1"]},"notAfter":)" +
                std::to_string(kNow - kDayMs + 3650 * kDayMs) + "}");
  EXPECT_EQ(mode_of(own / "private" / "private_key.pem"), 0600u);
  EXPECT_EQ(mode_of(own / "certificate_names.json"), 0600u);
  for (const char* folder : {"", "/certs", "/private"}) {
    EXPECT_EQ(mode_of(own.string() + folder), 0700u) << folder;
  }
  EXPECT_EQ(pem_to_der(read(own / "certs" / "certificate.pem")), id.certificate_der);
  EXPECT_EQ(id.thumbprint, sha1(id.certificate_der));

  std::optional<CertificateInfo> info = parse_certificate(id.certificate_der);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subject, "CN=Orvastel, O=Orvastel");
  EXPECT_EQ(info->issuer, "CN=Orvastel, O=Orvastel");
  EXPECT_EQ(info->version, 3);
  EXPECT_EQ(info->application_uri, "urn:orvastel:gateway");
  EXPECT_EQ(info->dns, names().dns);
  EXPECT_EQ(info->ip, (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "::1"}));
  EXPECT_EQ(info->not_before, (kNow - kDayMs) / 1000);
  EXPECT_EQ(info->not_after, (kNow - kDayMs) / 1000 + 3650 * 86400);
  EXPECT_EQ(info->key_bits, 2048);
  EXPECT_EQ(info->signature_algorithm, "RSA-SHA256");
  EXPECT_TRUE(info->key_usage & KU_KEY_CERT_SIGN);
  EXPECT_TRUE(info->key_usage & KU_KEY_ENCIPHERMENT);

  std::optional<PublicKey> key = PublicKey::from_certificate(id.certificate_der);
  ASSERT_TRUE(key);
  EXPECT_TRUE(id.key.matches(*key));
  std::optional<PrivateKey> stored =
      PrivateKey::from_pem(read(own / "private" / "private_key.pem"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->matches(*key));
}

// What happens on the next start, after the folder was touched in some way.
TEST_F(TempFolder, ServerCertificateRenewalRules) {
  const fs::path own = fs::path(pki_) / "own";
  const fs::path record = own / "certificate_names.json";
  const fs::path cert = own / "certs" / "certificate.pem";
  const int64_t not_after = kNow - kDayMs + 3650 * kDayMs;
  BoardNames moved = names();
  moved.ipv4 = {"10.0.0.6", "127.0.0.1"};

  struct Case {
    const char* what;
    std::function<void()> change;
    int64_t now;
    BoardNames names;
    bool remade;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, kNow, names(), false},
      {"record keys in another order and spaced",
       [&] {
         write(record, R"({ "notAfter": )" + std::to_string(not_after) +
                           R"(, "wanted": {"ip":["10.0.0.5","127.0.0.1","::1"],)"
                           R"("dns":["board","localhost"],"applicationUri":"urn:orvastel:gateway",)"
                           R"("subject":"/CN=Orvastel/O=Orvastel"}})");
       },
       kNow, names(), false},
      {"31 days left", [] {}, not_after - 31 * kDayMs, names(), false},
      {"29 days left", [] {}, not_after - 29 * kDayMs, names(), true},
      {"an address changed", [] {}, kNow, moved, true},
      {"record missing", [&] { fs::remove(record); }, kNow, names(), true},
      {"record garbage", [&] { write(record, "{\"wanted\":"); }, kNow, names(), true},
      {"record without notAfter",
       [&] {
         std::string text = read(record);
         write(record, text.substr(0, text.find(",\"notAfter\"")) + "}");
       },
       kNow, names(), true},
      {"certificate missing", [&] { fs::remove(cert); }, kNow, names(), true},
      {"certificate garbage", [&] { write(cert, "-----BEGIN CERTIFICATE-----\nAAAA\n"); }, kNow,
       names(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(pki_);
    ServerIdentity first, second;
    std::string error;
    ASSERT_TRUE(ensure_server_certificate(pki_, names(), first, error, kNow)) << error;
    const std::string key_pem = read(own / "private" / "private_key.pem");
    c.change();
    ASSERT_TRUE(ensure_server_certificate(pki_, c.names, second, error, c.now)) << error;
    EXPECT_EQ(second.certificate_der != first.certificate_der, c.remade);
    // The key stays whatever happens to the certificate.
    EXPECT_EQ(read(own / "private" / "private_key.pem"), key_pem);
    EXPECT_TRUE(second.key.matches(*PublicKey::from_certificate(second.certificate_der)));
    EXPECT_EQ(pem_to_der(read(cert)), second.certificate_der);
    if (c.remade) {
      std::optional<json::Value> now_record = json::parse(read(record));
      ASSERT_TRUE(now_record);
      EXPECT_EQ(now_record->find("notAfter")->number,
                static_cast<double>(c.now - kDayMs + 3650 * kDayMs));
    }
  }
}

TEST_F(TempFolder, ServerKeyMissingOrBrokenIsReplaced) {
  const fs::path key_file = fs::path(pki_) / "own" / "private" / "private_key.pem";
  for (bool remove : {true, false}) {
    ServerIdentity first, second;
    std::string error;
    ASSERT_TRUE(ensure_server_certificate(pki_, names(), first, error, kNow)) << error;
    if (remove) {
      fs::remove(key_file);
    } else {
      write(key_file, "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
    }
    ASSERT_TRUE(ensure_server_certificate(pki_, names(), second, error, kNow)) << error;
    EXPECT_NE(second.certificate_der, first.certificate_der);
    EXPECT_FALSE(second.key.matches(first.key.public_key()));
    EXPECT_TRUE(second.key.matches(*PublicKey::from_certificate(second.certificate_der)));
    EXPECT_TRUE(PrivateKey::from_pem(read(key_file))->matches(second.key.public_key()));
    EXPECT_EQ(mode_of(key_file), 0600u);
  }
}

TEST_F(TempFolder, ServerCertificateReportsFilesItCannotUse) {
  write(root_ / "file", "x");
  ServerIdentity id;
  std::string error;
  EXPECT_FALSE(ensure_server_certificate((root_ / "file" / "pki").string(), names(), id, error));
  EXPECT_NE(error.find("file"), std::string::npos) << error;

  // A key that is there but cannot be read is never replaced.
  const fs::path key_file = fs::path(pki_) / "own" / "private" / "private_key.pem";
  fs::create_directories(key_file);
  EXPECT_FALSE(ensure_server_certificate(pki_, names(), id, error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(key_file));
}

TEST(BoardNamesTest, HoldsTheFixedNamesSortedAndNoLinkLocal) {
  BoardNames n = board_names();
  EXPECT_FALSE(n.host.empty());
  for (const auto* list : {&n.dns, &n.ipv4, &n.ipv6}) {
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
    EXPECT_EQ(std::adjacent_find(list->begin(), list->end()), list->end());
  }
  EXPECT_NE(std::find(n.dns.begin(), n.dns.end(), "localhost"), n.dns.end());
  EXPECT_NE(std::find(n.dns.begin(), n.dns.end(), n.host), n.dns.end());
  EXPECT_NE(std::find(n.ipv4.begin(), n.ipv4.end(), "127.0.0.1"), n.ipv4.end());
  for (const std::string& a : n.ipv6) {
    std::string lower = a;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_FALSE(lower.rfind("fe8", 0) == 0 || lower.rfind("fe9", 0) == 0 ||
                 lower.rfind("fea", 0) == 0 || lower.rfind("feb", 0) == 0)
        << a;
  }
  // Whatever the board is called, its names make a certificate.
  ServerIdentity id;
  std::string error;
  std::string pattern = (fs::temp_directory_path() / "ua_crypto_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  EXPECT_TRUE(ensure_server_certificate(pattern + "/pki", n, id, error)) << error;
  fs::remove_all(pattern);
}

// ---- trusted client certificates ----

class Trusted : public TempFolder {
 protected:
  static void SetUpTestSuite() { key_ = new PrivateKey(*PrivateKey::generate_rsa(1024)); }
  static void TearDownTestSuite() { delete key_; }

  static std::string client(const std::string& cn) {
    CertificateSpec spec;
    spec.common_name = cn;
    spec.application_uri = "urn:client";
    spec.not_before_ms = kNow;
    std::string error;
    return *make_self_signed_certificate(*key_, spec, error);
  }
  fs::path folder() const { return fs::path(pki_) / "trusted" / "certs"; }

  // Certificate files of the folder by name.
  std::vector<std::string> listing(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // n files named c00.pem ... with c00 the oldest.
  void fill(size_t n) {
    fs::create_directories(folder());
    for (size_t i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "c%02d.%s", static_cast<int>(i), i % 2 ? "der" : "PEM");
      fs::path p = folder() / name;
      write(p, "old");
      fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
  }

  static PrivateKey* key_;
};
PrivateKey* Trusted::key_ = nullptr;

TEST_F(Trusted, ConstructionPrunesToTheNewestAndEmptiesRejected) {
  fill(40);
  write(folder() / "notes.txt", "kept: not a certificate");
  fs::create_directories(fs::path(pki_) / "rejected");
  write(fs::path(pki_) / "rejected" / "x[00].pem", "x");
  write(fs::path(pki_) / "rejected" / "y.der", "y");

  TrustedClients trusted(pki_);
  std::vector<std::string> left = listing(folder());
  ASSERT_EQ(left.size(), 33u);
  EXPECT_EQ(left.front(), "c08.PEM");  // c00..c07 were the oldest
  EXPECT_EQ(left[31], "c39.der");
  EXPECT_EQ(left.back(), "notes.txt");
  EXPECT_TRUE(listing(fs::path(pki_) / "rejected").empty());

  TrustedClients fresh((root_ / "elsewhere").string());  // folders made as needed
  EXPECT_TRUE(fs::is_directory(fresh.folder()));
}

TEST_F(Trusted, KeepStoresOnceUnderItsNameAndStaysBounded) {
  TrustedClients trusted(pki_);
  const std::string der = client("Test Client");
  ASSERT_TRUE(trusted.keep(der));
  ASSERT_EQ(listing(folder()).size(), 1u);
  const std::string name = listing(folder())[0];
  std::string hex;
  for (unsigned char c : sha1(der)) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  EXPECT_EQ(name, "Test_Client[" + hex + "].pem");
  EXPECT_EQ(pem_to_der(read(folder() / name)), der);

  // The same certificate again, or sent as a chain: nothing new.
  ASSERT_TRUE(trusted.keep(der));
  ASSERT_TRUE(trusted.keep(der + client("issuer")));
  EXPECT_EQ(listing(folder()).size(), 1u);

  // A file holding it as DER under another name counts as well.
  const std::string other = client("../x y/é");
  write(folder() / "by hand.der", other);
  ASSERT_TRUE(trusted.keep(other));
  EXPECT_EQ(listing(folder()).size(), 2u);

  EXPECT_FALSE(trusted.keep("not a certificate"));
  EXPECT_FALSE(trusted.keep(""));
  EXPECT_EQ(listing(folder()).size(), 2u);
}

TEST_F(Trusted, KeepNamesUnsafeOrMissingCommonNames) {
  TrustedClients trusted(pki_);
  for (const auto& [cn, stem] : std::vector<std::pair<std::string, std::string>>{
           {"../x y/\xc3\xa9", ".._x_y___"}, {"", "client"}, {"a.b-c_d", "a.b-c_d"}}) {
    std::string der = client(cn);
    ASSERT_TRUE(trusted.keep(der)) << cn;
    bool found = false;
    for (const std::string& name : listing(folder())) {
      if (name.rfind(stem + "[", 0) == 0) found = pem_to_der(read(folder() / name)) == der;
    }
    EXPECT_TRUE(found) << cn;
  }
  EXPECT_EQ(listing(folder()).size(), 3u);
}

TEST_F(Trusted, KeepMakesRoomByDroppingTheOldest) {
  fill(32);
  TrustedClients trusted(pki_);
  ASSERT_EQ(listing(folder()).size(), 32u);
  ASSERT_TRUE(trusted.keep(client("new one")));
  std::vector<std::string> left = listing(folder());
  EXPECT_EQ(left.size(), 32u);
  EXPECT_EQ(left.front(), "c01.der");  // c00 went
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& n) { return n.rfind("new_one[", 0) == 0; }),
            1);
}

TEST_F(Trusted, KeepReportsAFolderItCannotWrite) {
  TrustedClients trusted(pki_);
  fs::remove_all(folder());
  write(folder(), "a file where the folder was");
  EXPECT_FALSE(trusted.keep(client("x")));
}

}  // namespace
}  // namespace orv::ua::crypto
