/*
 * Builds the OPC UA discovery answers: the application description, the endpoint list, and the
 * GetEndpoints and FindServers services. Each answer names the server by a host taken from the URL
 * the client used, but only when that host is one of the board's configured names or addresses;
 * otherwise the configured host name or "localhost" is used. The endpoints offered depend only on
 * whether login is required. The services read the request fields in wire order and return Good
 * even when a filter matches nothing.
 */
#include "opcua/ua/server/discovery.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "opcua/ua/channel/secure_connection.h"
#include "opcua/ua/codec/status.h"

namespace orv::ua::server {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7F out of the negative range, where std::tolower
  // is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `host` must already be lower-case; each configured entry is lowered here, so the match ignores
// case on both sides.
bool listed(const std::vector<std::string>& list, const std::string& host) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return lower(s) == host; });
}

struct EndpointKind {
  SecurityMode mode;
  std::string_view policy;
  UserTokenType token;
  // Written as the endpoint's security level byte; the encrypted endpoint ranks above the
  // unsecured one.
  uint8_t level;
};

// Login on: only a user name, over the encrypted channel. Login off: only anonymous (a user
// name could never succeed). Never user certificates.
std::vector<EndpointKind> endpoint_kinds(bool login_required) {
  if (login_required) {
    return {{SecurityMode::SignAndEncrypt, kPolicyBasic256Sha256, UserTokenType::UserName, 3}};
  }
  return {{SecurityMode::None, kPolicyNone, UserTokenType::Anonymous, 0},
          {SecurityMode::SignAndEncrypt, kPolicyBasic256Sha256, UserTokenType::Anonymous, 3}};
}

// Writes the fields of one UserTokenPolicy in order: policy id, token type, issued token type,
// issuer URL and security policy. The user-name policy names Basic256Sha256 for the password, and
// the anonymous policy leaves it null.
void encode_token_policy(Encoder& e, UserTokenType token) {
  if (token == UserTokenType::UserName) {
    e.string(kUserNamePolicyId);
    e.i32(static_cast<int32_t>(token));
    e.null_string();  // issuedTokenType
    e.null_string();  // issuerEndpointUrl
    e.string(kPolicyBasic256Sha256);
  } else {
    e.string(kAnonymousPolicyId);
    e.i32(static_cast<int32_t>(token));
    e.null_string();
    e.null_string();
    e.null_string();
  }
}

// String arrays of a request that only filter the answer.
std::vector<std::string> string_array(Decoder& d) {
  // A count, then that many strings, each kept as its data.
  const int32_t n = d.length(4);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) out.push_back(d.string().data);
  return out;
}

}  // namespace

std::string url_host(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return {};
    return lower(rest.substr(1, close - 1));
  }
  // With none of ":/?#" present, find returns npos and substr keeps the rest of the string.
  const size_t end = rest.find_first_of(":/?#");
  return lower(rest.substr(0, end));
}

std::string host_for(const DiscoveryConfig& cfg, std::string_view endpoint_url) {
  const std::string host = url_host(endpoint_url);
  if (!host.empty()) {
    // DNS names and IPv4 addresses go into URLs as they are. IPv6 needs brackets so that its
    // colons are not read as a port separator.
    if (listed(cfg.names.dns, host) || listed(cfg.names.ipv4, host)) return host;
    if (listed(cfg.names.ipv6, host)) return "[" + host + "]";
  }
  // An empty host, or one the board does not have, is never echoed back to the client.
  return cfg.names.host.empty() ? std::string("localhost") : cfg.names.host;
}

std::string server_url(const DiscoveryConfig& cfg, const std::string& host) {
  return "opc.tcp://" + host + ":" + std::to_string(cfg.port);
}

void encode_application_description(Encoder& e, const DiscoveryConfig& cfg,
                                    const std::string& host) {
  // The fields of an ApplicationDescription in order: application URI, product URI, name, type,
  // gateway, discovery profile and discovery URLs, here a single URL.
  e.string(crypto::kApplicationUri);
  e.string(crypto::kProductUri);
  LocalizedText name;
  name.locale = UaString("en");
  name.text = UaString(std::string(crypto::kApplicationName));
  e.localized_text(name);
  e.i32(0);         // applicationType Server
  e.null_string();  // gatewayServerUri
  e.null_string();  // discoveryProfileUri
  e.length(1);      // discoveryUrls
  e.string(std::string_view(server_url(cfg, host)));
}

void encode_endpoints(Encoder& e, const DiscoveryConfig& cfg, const std::string& host) {
  // One EndpointDescription per kind, each carrying the full application description, the server
  // certificate, a single token policy, the transport profile and the level.
  const std::vector<EndpointKind> kinds = endpoint_kinds(cfg.login_required);
  e.length(static_cast<int32_t>(kinds.size()));
  for (const EndpointKind& k : kinds) {
    e.string(std::string_view(server_url(cfg, host)));
    encode_application_description(e, cfg, host);
    e.byte_string(std::string_view(cfg.certificate_der));
    e.u32(static_cast<uint32_t>(k.mode));
    e.string(k.policy);
    e.length(1);
    encode_token_policy(e, k.token);
    e.string(kTransportProfile);
    e.u8(k.level);
  }
}

// Reads the request fields in order: endpoint URL, locale ids, then profile URIs. An empty profile
// list asks for every endpoint. A list that lacks the single transport profile gets an empty array
// and a Good status.
uint32_t get_endpoints_service(const DiscoveryConfig& cfg, Decoder& d, Encoder& e) {
  const UaString url = d.string();
  string_array(d);  // localeIds: one language anyway
  const std::vector<std::string> profiles = string_array(d);
  if (!profiles.empty() &&
      std::find(profiles.begin(), profiles.end(), kTransportProfile) == profiles.end()) {
    e.length(0);
    return status::Good;
  }
  encode_endpoints(e, cfg, host_for(cfg, url.data));
  return status::Good;
}

// Same shape as GetEndpoints, filtered by server URIs. The server lists only itself, or nothing
// when the filter does not contain its application URI.
uint32_t find_servers_service(const DiscoveryConfig& cfg, Decoder& d, Encoder& e) {
  const UaString url = d.string();
  string_array(d);  // localeIds
  const std::vector<std::string> uris = string_array(d);
  if (!uris.empty() && std::find(uris.begin(), uris.end(), crypto::kApplicationUri) == uris.end()) {
    e.length(0);
    return status::Good;
  }
  e.length(1);
  encode_application_description(e, cfg, host_for(cfg, url.data));
  return status::Good;
}

}  // namespace orv::ua::server
