// The OpenSSL wrappers against known answers (from the openssl command line and python3, not
// from this code), round trips, and what a peer's broken or forged bytes get.

#include "opcua/ua/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace orv::ua::crypto {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

std::string range_bytes(int from, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(from + i));
  return out;
}

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(to_hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  const std::string mac = "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8";
  EXPECT_EQ(to_hex(hmac_sha256("key", fox)), mac);

  // The keyed object gives the same MAC every time: the key is not used up by the first one.
  HmacSha256 keyed("key");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(to_hex(keyed.mac(fox)), mac);
  EXPECT_EQ(to_hex(keyed.mac(fox)), mac);
  HmacSha256 copy = keyed;
  HmacSha256 moved = std::move(keyed);
  EXPECT_EQ(to_hex(moved.mac(fox)), mac);
  EXPECT_EQ(to_hex(copy.mac(fox)), mac);
  EXPECT_FALSE(HmacSha256().mac(fox, std::string(32, '\0').data()));
}

TEST(Digest, PSha256MatchesTheTlsPrf) {
  // openssl kdf -keylen 80 -kdfopt digest:SHA256 -kdfopt hexsecret:00..1f
  //   -kdfopt hexseed:64..83 TLS1-PRF (and python3 hmac): a length that is no multiple of 32.
  const std::string secret = range_bytes(0, 32);
  const std::string seed = range_bytes(100, 32);
  const std::string expected =
      "5d667f3542df4c0d18c2edc05d8fecbf7beb6a0a0403e76e1e91719689d1ecd81cdf20ea137039545580dbad"
      "c02dc68572e6506f48406debe0a2f12bc59e7c015e6332cea56dc081cef88b3e8fc6629c";
  EXPECT_EQ(to_hex(p_sha256(secret, seed, 80)), expected);
  EXPECT_EQ(to_hex(p_sha256(secret, seed, 7)), expected.substr(0, 14));
  EXPECT_EQ(p_sha256(secret, seed, 0), "");
}

TEST(Digest, RandomAndConstantTimeCompare) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  std::string a = random_bytes(32);
  std::string b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : {Case{"", "", true}, Case{"abc", "abc", true}, Case{"abc", "abd", false},
                        Case{"abc", "ab", false}, Case{"", "a", false}}) {
    EXPECT_EQ(equal_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(Aes, KnownAnswerAndInPlace) {
  // CBC-AES256 vector, first two blocks.
  const std::string key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
  const std::string plain =
      unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const std::string cipher =
      unhex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  EXPECT_EQ(aes256_cbc_encrypt(key, iv, plain), cipher);
  EXPECT_EQ(aes256_cbc_decrypt(key, iv, cipher), plain);

  std::string buffer = "head" + plain;
  ASSERT_TRUE(aes256_cbc_encrypt_in_place(key, iv, buffer.data() + 4, plain.size()));
  EXPECT_EQ(buffer, "head" + cipher);
  ASSERT_TRUE(aes256_cbc_decrypt_in_place(key, iv, buffer.data() + 4, plain.size()));
  EXPECT_EQ(buffer, "head" + plain);
  EXPECT_EQ(aes256_cbc_encrypt(key, iv, ""), "");
}

TEST(Aes, RefusesWrongSizes) {
  const std::string key(32, 'k'), iv(16, 'i'), data(32, 'd');
  struct Case {
    const char* what;
    size_t key, iv, data;
  };
  for (const Case& c :
       {Case{"short key", 16, 16, 32}, Case{"long key", 33, 16, 32}, Case{"short iv", 32, 15, 32},
        Case{"partial block", 32, 16, 31}, Case{"one byte", 32, 16, 1}}) {
    std::string k(c.key, 'k'), v(c.iv, 'i'), d(c.data, 'd');
    EXPECT_FALSE(aes256_cbc_encrypt(k, v, d)) << c.what;
    EXPECT_FALSE(aes256_cbc_decrypt(k, v, d)) << c.what;
    EXPECT_FALSE(aes256_cbc_encrypt_in_place(k, v, d.data(), d.size())) << c.what;
  }
}

// A 1024-bit key made with `openssl genpkey`; its signature and cipher text below come from
// `openssl dgst -sha256 -sign` and `openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:oaep
// -pkeyopt rsa_oaep_md:sha1`.
constexpr std::string_view kFixtureKey = R"(-----BEGIN PRIVATE KEY-----
MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAL8fuE2UH5Qrdpym
xdQeluKwraWjsHHldkYGc+ZBCvc7y+vwCL5ZSPivL/Ht/G49VuJw41nlff8QcTGH
mtIWdeAzy/mnf2w3Jsqf6YjdbmuxktFJ+MJGdvjfpxG8RXMEaZVPZKEPKDXVHD28
MB4QaGed9+huCQiMPh+xBJ+GzE89AgMBAAECgYARvJ3cBT0RAR+W1htR3izeiMr0
rkY3q7XYNc0Xtz2PSCtakAIfuCV/frKSXyWoDWU8yoEu3I9e1mXK1OzXRmJV7Spc
dw4VXp1K172YI6M5wAxpo7kziJSZTqR0Y+hy/bSNZUOZRrZHlU8s96GKQp2aZcPe
xx69PnZRiYxgzZGxgQJBAN2eCCeEDBXgnTiYYEOltImlvVLrFPXZqe1rMjd8ylIO
1KZRL4n4Vtf6pyrDATyMjzZXiP/svMlrzVwCHNKXMZECQQDcxpUXfOo+oEadbZ4R
b0E/Ect6V9+UzAjalqm16Ui4xYjFUczYdmdh3bmja4SIxf/UNgbpivslwTuGLReg
JqztAkAbvuZMdDbDImzsof8jWQKiXRK35+Cm6wpgRBR0Z/Y4kczDydRG1MWioqn9
K47jEsH3TrxDNlNocEu0ojsTjoRRAkBcuHn9N1UZoC6IB3WPVO5OEqcmZqlb0KUX
SJdV8ve7whpC5KvnbTLWA0znuUwcNSvQcDBO/TOlE5ZwL5fwhs2xAkEAmBT2u0ux
yzOVT+IXjb5O2NPmJf0+/PQ77GA1Uydn/uZiDZuAnQFIYyrsIPnpdhpQ8m0P+BC1
d6osmcas7AcMOQ==
-----END PRIVATE KEY-----
)";
constexpr std::string_view kFixtureMessage = "orvastel fixture message";
constexpr std::string_view kFixtureSignature =
    "8d238de34854ac3a97308be9d406531af89f1fee8b43363417667ac27757a49722debb47a770f3b70c1ec96d9b"
    "943b722fcd717a9ee0ae18271e3b2d5bc580a7508842b4bb5c69a40f14b42ff74894060dcace67846666231be3"
    "5ba1acecccdc963bec53d0d563f26832f55acad3b41b506f0680ecbadd352933c1eb404b1a09";
// Bytes 0..85 (one full plain block of a 1024-bit key).
constexpr std::string_view kFixtureCipher =
    "bf137b25b598e36e5b5a7661f883e77585fa51341462829c19e4a691a38ee89a16b649d264eeb1b6b728992e58"
    "9c6297ccec0e41975182fe912492df0d9545ab263c7ab04625c5faea818a53fe0ac053638d75908f5218626cd1"
    "ef44d5f509769f46ff2cea507ad0877242d3bcb8be11eef0b63dd5478e8e953b724cba058d64";

class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new PrivateKey(*PrivateKey::from_pem(kFixtureKey));
    big_ = new PrivateKey(*PrivateKey::generate_rsa(2048));
  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete big_;
  }
  static PrivateKey* fixture_;
  static PrivateKey* big_;
};
PrivateKey* Rsa::fixture_ = nullptr;
PrivateKey* Rsa::big_ = nullptr;

TEST_F(Rsa, KeysAndPem) {
  EXPECT_EQ(fixture_->bits(), 1024);
  EXPECT_EQ(fixture_->size_bytes(), 128u);
  EXPECT_EQ(big_->size_bytes(), 256u);
  EXPECT_EQ(oaep_sha1_plain_block(256), 214u);
  EXPECT_TRUE(fixture_->matches(fixture_->public_key()));
  EXPECT_FALSE(fixture_->matches(big_->public_key()));

  // Own PEM back, and the traditional "RSA PRIVATE KEY" form other tools write.
  std::optional<PrivateKey> again = PrivateKey::from_pem(big_->to_pem());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->matches(big_->public_key()));
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio, fixture_->get(), nullptr, nullptr, 0, nullptr,
                                                 nullptr),
            1);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string traditional(data, static_cast<size_t>(size));
  BIO_free(bio);
  ASSERT_NE(traditional.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  std::optional<PrivateKey> old_form = PrivateKey::from_pem(traditional);
  ASSERT_TRUE(old_form);
  EXPECT_TRUE(old_form->matches(fixture_->public_key()));

  for (std::string_view bad : {std::string_view(""), std::string_view("garbage"),
                               kFixtureKey.substr(0, kFixtureKey.size() / 2)}) {
    EXPECT_FALSE(PrivateKey::from_pem(bad)) << bad;
  }
  EXPECT_FALSE(PrivateKey().public_key());
  EXPECT_EQ(PrivateKey().to_pem(), "");
}

TEST_F(Rsa, SignatureMatchesOpensslAndCatchesTampering) {
  // PKCS#1 v1.5 is deterministic: the same bytes as the command line.
  std::optional<std::string> sig = rsa_pkcs1_sha256_sign(*fixture_, kFixtureMessage);
  ASSERT_TRUE(sig);
  EXPECT_EQ(to_hex(*sig), kFixtureSignature);

  PublicKey pub = fixture_->public_key();
  EXPECT_TRUE(rsa_pkcs1_sha256_verify(pub, kFixtureMessage, *sig));
  std::string other_message(kFixtureMessage);
  other_message.back() ^= 1;
  std::string flipped = *sig;
  flipped[60] ^= 0x10;
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(pub, other_message, *sig));
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(pub, kFixtureMessage, flipped));
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(pub, kFixtureMessage, sig->substr(1)));
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(pub, kFixtureMessage, ""));
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(big_->public_key(), kFixtureMessage, *sig));
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(PublicKey(), kFixtureMessage, *sig));
  EXPECT_FALSE(rsa_pkcs1_sha256_sign(PrivateKey(), kFixtureMessage));

  std::optional<std::string> big_sig = rsa_pkcs1_sha256_sign(*big_, "data");
  ASSERT_TRUE(big_sig);
  EXPECT_EQ(big_sig->size(), 256u);
  EXPECT_TRUE(rsa_pkcs1_sha256_verify(big_->public_key(), "data", *big_sig));
}

TEST_F(Rsa, OaepDecryptsOpensslAndRoundTripsInBlocks) {
  std::optional<std::string> plain = rsa_oaep_sha1_decrypt(*fixture_, unhex(kFixtureCipher));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, range_bytes(0, 86));

  // Lengths around the block size of a 2048-bit key (214 plain bytes a block).
  for (size_t n : {size_t{0}, size_t{1}, size_t{213}, size_t{214}, size_t{215}, size_t{1000}}) {
    std::string data = random_bytes(n);
    std::optional<std::string> cipher = rsa_oaep_sha1_encrypt(big_->public_key(), data);
    ASSERT_TRUE(cipher) << n;
    EXPECT_EQ(cipher->size(), (n + 213) / 214 * 256) << n;
    EXPECT_EQ(rsa_oaep_sha1_decrypt(*big_, *cipher), data) << n;
  }
}

TEST_F(Rsa, OaepRefusesForgedOrCutCipherText) {
  std::optional<std::string> cipher = rsa_oaep_sha1_encrypt(big_->public_key(), "secret pass");
  ASSERT_TRUE(cipher);
  std::string flipped = *cipher;
  flipped[100] ^= 1;
  struct Case {
    const char* what;
    std::string data;
  };
  for (const Case& c : {Case{"flipped bit", flipped}, Case{"cut", cipher->substr(0, 255)},
                        Case{"one byte more", *cipher + "x"}, Case{"zeros", std::string(256, '\0')},
                        Case{"all ones", std::string(256, '\xff')}}) {
    EXPECT_FALSE(rsa_oaep_sha1_decrypt(*big_, c.data)) << c.what;
  }
  EXPECT_FALSE(rsa_oaep_sha1_decrypt(*fixture_, cipher->substr(0, 128)));
  EXPECT_FALSE(rsa_oaep_sha1_encrypt(PublicKey(), "x"));
  EXPECT_FALSE(rsa_oaep_sha1_decrypt(PrivateKey(), *cipher));
}

CertificateSpec client_spec() {
  CertificateSpec spec;
  spec.common_name = "Test Client";
  spec.organization = "Tests";
  spec.application_uri = "urn:test:client";
  spec.dns = {"client.local", "localhost"};
  spec.ip = {"192.168.7.2", "::1", "fd00::12"};
  spec.not_before_ms = 1700000000000;
  spec.days = 10;
  return spec;
}

TEST_F(Rsa, SelfSignedCertificateParsesBack) {
  std::string error;
  std::optional<std::string> der = make_self_signed_certificate(*big_, client_spec(), error);
  ASSERT_TRUE(der) << error;
  std::optional<CertificateInfo> info = parse_certificate(*der);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subject, "CN=Test Client, O=Tests");
  EXPECT_EQ(info->issuer, info->subject);
  EXPECT_EQ(info->common_name, "Test Client");
  EXPECT_EQ(info->organization, "Tests");
  EXPECT_EQ(info->version, 3);
  EXPECT_EQ(info->not_before, 1700000000);
  EXPECT_EQ(info->not_after, 1700000000 + 10 * 86400);
  EXPECT_EQ(info->application_uri, "urn:test:client");
  EXPECT_EQ(info->dns, (std::vector<std::string>{"client.local", "localhost"}));
  EXPECT_EQ(info->ip, (std::vector<std::string>{"192.168.7.2", "::1", "fd00::12"}));
  EXPECT_EQ(info->key_bits, 2048);
  EXPECT_EQ(info->signature_algorithm, "RSA-SHA256");
  EXPECT_EQ(info->key_usage,
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                                  KU_DATA_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  EXPECT_GE(info->serial_hex.size(), 30u);

  std::optional<PublicKey> key = PublicKey::from_certificate(*der);
  ASSERT_TRUE(key);
  EXPECT_TRUE(big_->matches(*key));
  std::optional<std::string> sig = rsa_pkcs1_sha256_sign(*big_, "nonce");
  EXPECT_TRUE(rsa_pkcs1_sha256_verify(*der, "nonce", *sig));
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(std::string_view("not a certificate"), "nonce", *sig));

  // Serial numbers are random: two certificates of the same spec differ.
  std::optional<std::string> second = make_self_signed_certificate(*big_, client_spec(), error);
  ASSERT_TRUE(second);
  EXPECT_NE(parse_certificate(*second)->serial_hex, info->serial_hex);
  EXPECT_EQ(thumbprint(*der), sha1(*der));
  EXPECT_NE(thumbprint(*der), thumbprint(*second));

  CertificateSpec bad_ip = client_spec();
  bad_ip.ip = {"300.1.1.1"};
  EXPECT_FALSE(make_self_signed_certificate(*big_, bad_ip, error));
  EXPECT_NE(error.find("300.1.1.1"), std::string::npos) << error;
  EXPECT_FALSE(make_self_signed_certificate(PrivateKey(), client_spec(), error));
}

TEST_F(Rsa, ChainsPemAndBrokenCertificates) {
  std::string error;
  std::string first = *make_self_signed_certificate(*big_, client_spec(), error);
  std::string second = *make_self_signed_certificate(*fixture_, client_spec(), error);
  std::string chain = first + second;
  EXPECT_EQ(leading_certificate(chain), first);
  EXPECT_TRUE(fixture_->matches(*PublicKey::from_certificate(second)));
  EXPECT_TRUE(big_->matches(*PublicKey::from_certificate(chain)));
  EXPECT_EQ(parse_certificate(chain)->key_bits, 2048);

  std::string pem = der_to_pem(first);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  for (size_t at = pem.find('\n') + 1, next; (next = pem.find('\n', at)) != std::string::npos;
       at = next + 1) {
    EXPECT_LE(next - at, 64u);
  }
  EXPECT_EQ(pem_to_der("junk before\n" + pem + "junk after"), first);
  EXPECT_EQ(pem_to_der(der_to_pem("ab", "X"), "X"), "ab");  // padding of both kinds
  EXPECT_EQ(pem_to_der(der_to_pem("abcd", "X"), "X"), "abcd");
  EXPECT_FALSE(pem_to_der(pem, "PRIVATE KEY"));
  EXPECT_FALSE(pem_to_der("-----BEGIN CERTIFICATE-----\nab$d\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(pem_to_der("-----BEGIN CERTIFICATE-----\nabcd"));

  // A certificate cut anywhere is refused, never read past its end.
  for (size_t n = 0; n < first.size(); ++n) {
    std::string cut = first.substr(0, n);
    ASSERT_FALSE(parse_certificate(cut)) << n;
    ASSERT_FALSE(leading_certificate(cut)) << n;
    ASSERT_FALSE(PublicKey::from_certificate(cut)) << n;
  }
}

TEST_F(Rsa, CorruptedCertificatesNeverCrash) {
  // A peer's certificate with any byte changed: whatever parses must not verify a signature
  // made for the original, and nothing reads out of bounds (the sanitizer builds watch that).
  std::string error;
  const std::string der = *make_self_signed_certificate(*fixture_, client_spec(), error);
  const std::string sig = *rsa_pkcs1_sha256_sign(*fixture_, "nonce");
  for (size_t i = 0; i < der.size(); ++i) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0xFF}}) {
      std::string bad = der;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      std::string why;
      (void)parse_certificate(bad);
      (void)acceptable_client_certificate(bad, why);
      (void)leading_certificate(bad);
      std::optional<PublicKey> key = PublicKey::from_certificate(bad);
      if (key && !fixture_->matches(*key)) {
        ASSERT_FALSE(rsa_pkcs1_sha256_verify(bad, "nonce", sig)) << i;
      }
    }
  }
}

TEST_F(Rsa, ClientCertificateRules) {
  std::string error;
  CertificateSpec spec = client_spec();
  std::string ok2048 = *make_self_signed_certificate(*big_, spec, error);
  std::string ok1024 = *make_self_signed_certificate(*fixture_, spec, error);
  std::string small = *make_self_signed_certificate(*PrivateKey::generate_rsa(512), spec, error);
  PrivateKey ec(PkeyPtr(EVP_EC_gen("P-256")));
  std::optional<std::string> ec_cert = make_self_signed_certificate(ec, spec, error);
  ASSERT_TRUE(ec_cert) << error;

  struct Case {
    const char* what;
    std::string der;
    bool accepted;
    std::string_view reason;
  };
  for (const Case& c :
       {Case{"2048 bits", ok2048, true, ""}, Case{"1024 bits", ok1024, true, ""},
        Case{"512 bits", small, false, "512 bits"}, Case{"EC key", *ec_cert, false, "no RSA key"},
        Case{"garbage", "garbage", false, "does not parse"},
        Case{"empty", "", false, "does not parse"}}) {
    std::string why;
    EXPECT_EQ(acceptable_client_certificate(c.der, why), c.accepted) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
  EXPECT_FALSE(PublicKey::from_certificate(*ec_cert));
}

}  // namespace
}  // namespace orv::ua::crypto
