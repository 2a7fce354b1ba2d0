// Discovery answers: the endpoints of each login setting and the URLs of the address a client
// used.

#include "opcua/ua/server/discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opcua/ua/channel/secure_connection.h"
#include "opcua/ua/codec/status.h"
#include "tests/ua_server/messages.h"

namespace orv::ua::server {
namespace {

// Every test starts from this configuration, and `login` picks which endpoint set is offered. Only
// the names listed under dns, ipv4 and ipv6 are echoed back by host_for. Any other URL host falls
// back to `names.host`, which is "board" here.
DiscoveryConfig config(bool login) {
  DiscoveryConfig c;
  c.port = 4840;
  c.login_required = login;
  c.certificate_der = "DER";
  c.names.host = "board";
  c.names.dns = {"board", "localhost"};
  c.names.ipv4 = {"127.0.0.1", "192.0.2.7"};
  c.names.ipv6 = {"fd00::7"};
  return c;
}

// The cases show the rules host_for follows. Hosts match without regard to case, so LOCALHOST
// gives localhost. An IPv6 host comes back with its brackets. A path or a missing port changes
// nothing. An unknown address, an unclosed bracket, an empty URL or text that is not a URL all
// give the host name.
TEST(Discovery, HostOfTheUrlWhenTheBoardHasItElseTheHostName) {
  const DiscoveryConfig c = config(false);
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"opc.tcp://localhost:4840", "localhost"},
      {"opc.tcp://LOCALHOST:4840/path", "localhost"},
      {"opc.tcp://192.0.2.7:4840", "192.0.2.7"},
      {"opc.tcp://[fd00::7]:4840", "[fd00::7]"},
      {"opc.tcp://board", "board"},
      {"opc.tcp://203.0.113.1:4840", "board"},
      {"opc.tcp://[fd00::8]:4840", "board"},
      {"opc.tcp://[fd00::7", "board"},
      {"", "board"},
      {"garbage", "board"},
  };
  // The URL is streamed on failure so the failing case is named in the output.
  for (const auto& k : cases) EXPECT_EQ(host_for(c, k.url), k.host) << k.url;
}

// Encodes a request body in three parts: the endpoint URL, a zero-length array, then the profile
// URIs as a length-prefixed string array. With no profiles given, that array has length 0.
std::string get_endpoints_request(std::string_view url, std::vector<std::string> profiles = {}) {
  std::string b;
  Encoder e(b);
  e.string(url);
  e.length(0);
  e.length(static_cast<int32_t>(profiles.size()));
  for (const auto& p : profiles) e.string(std::string_view(p));
  return b;
}

// Runs get_endpoints_service on the request and decodes its reply. The check on remaining bytes
// makes sure the reply holds the endpoint array and nothing after it.
std::vector<test::Endpoint> endpoints(const DiscoveryConfig& c, const std::string& request) {
  Decoder in(request);
  std::string out;
  Encoder e(out);
  EXPECT_EQ(get_endpoints_service(c, in, e), status::Good);
  Decoder d(out);
  auto eps = test::decode_endpoints(d);
  EXPECT_EQ(d.remaining(), 0u);
  return eps;
}

TEST(Discovery, LoginOffOffersAnonymousOverNoneAndSignAndEncrypt) {
  const auto eps = endpoints(config(false), get_endpoints_request("opc.tcp://192.0.2.7:4840"));
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].mode, static_cast<uint32_t>(SecurityMode::None));
  EXPECT_EQ(eps[0].policy, kPolicyNone);
  EXPECT_EQ(eps[1].mode, static_cast<uint32_t>(SecurityMode::SignAndEncrypt));
  EXPECT_EQ(eps[1].policy, kPolicyBasic256Sha256);
  for (const auto& e : eps) {
    EXPECT_EQ(e.url, "opc.tcp://192.0.2.7:4840");
    EXPECT_EQ(e.server.uri, "urn:orvastel:gateway");
    EXPECT_EQ(e.server.product_uri, "urn:orvastel:gateway:product");
    EXPECT_EQ(e.server.name, "Orvastel");
    EXPECT_EQ(e.server.locale, "en");
    EXPECT_EQ(e.server.type, 0);
    EXPECT_EQ(e.server.discovery_urls, std::vector<std::string>{"opc.tcp://192.0.2.7:4840"});
    EXPECT_EQ(e.certificate, "DER");
    EXPECT_EQ(e.transport, kTransportProfile);
    ASSERT_EQ(e.tokens.size(), 1u);
    EXPECT_EQ(e.tokens[0].type, static_cast<int32_t>(UserTokenType::Anonymous));
  }
}

TEST(Discovery, LoginOnOffersOnlyAUserNameOverSignAndEncrypt) {
  const auto eps = endpoints(config(true), get_endpoints_request("opc.tcp://elsewhere:4840"));
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].url, "opc.tcp://board:4840");
  EXPECT_EQ(eps[0].mode, static_cast<uint32_t>(SecurityMode::SignAndEncrypt));
  ASSERT_EQ(eps[0].tokens.size(), 1u);
  EXPECT_EQ(eps[0].tokens[0].type, static_cast<int32_t>(UserTokenType::UserName));
  EXPECT_EQ(eps[0].tokens[0].security_policy, kPolicyBasic256Sha256);
  EXPECT_FALSE(eps[0].tokens[0].policy_id.empty());
}

// A profile filter that names only another profile leaves no endpoints. A filter naming the
// transport profile keeps both endpoints.
TEST(Discovery, ProfileAndServerFiltersThatDoNotNameUsGiveNothing) {
  EXPECT_TRUE(endpoints(config(false),
                        get_endpoints_request("opc.tcp://localhost:4840", {"http://other/profile"}))
                  .empty());
  EXPECT_EQ(endpoints(config(false), get_endpoints_request("opc.tcp://localhost:4840",
                                                           {std::string(kTransportProfile)}))
                .size(),
            2u);

  // Builds a find-servers request in the same layout as get_endpoints_request, with server URIs
  // where the profiles go. It then decodes the length-prefixed application array from the reply.
  const auto find = [](std::vector<std::string> uris) {
    std::string req;
    Encoder e(req);
    e.string(std::string_view("opc.tcp://localhost:4840"));
    e.length(0);
    e.length(static_cast<int32_t>(uris.size()));
    for (const auto& u : uris) e.string(std::string_view(u));
    Decoder in(req);
    std::string out;
    Encoder o(out);
    EXPECT_EQ(find_servers_service(config(false), in, o), status::Good);
    Decoder d(out);
    std::vector<test::Application> apps;
    const int32_t n = d.length(4);
    for (int32_t i = 0; i < n; ++i) apps.push_back(test::decode_application(d));
    return apps;
  };
  // An empty URI list means no filtering, so the one application comes back. Its discovery URL is
  // taken from the localhost URL of the request.
  const auto all = find({});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].discovery_urls, std::vector<std::string>{"opc.tcp://localhost:4840"});
  EXPECT_EQ(find({"urn:orvastel:gateway"}).size(), 1u);
  // A URI that is not the server's own removes the application.
  EXPECT_TRUE(find({"urn:other"}).empty());
}

// Tries every proper prefix of a valid request, from zero bytes up to one byte short. Each must
// throw DecodeError rather than return a status, whichever field it stops inside.
TEST(Discovery, TruncatedRequestsThrowDecodeError) {
  const std::string full = get_endpoints_request("opc.tcp://localhost:4840", {"p"});
  for (size_t n = 0; n < full.size(); ++n) {
    Decoder in(std::string_view(full).substr(0, n));
    std::string out;
    Encoder e(out);
    // The prefix length is streamed so a failure shows where the cut fell.
    EXPECT_THROW(get_endpoints_service(config(false), in, e), DecodeError) << n;
  }
}

}  // namespace
}  // namespace orv::ua::server
