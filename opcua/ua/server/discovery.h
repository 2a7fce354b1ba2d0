#pragma once
// What the server tells clients about itself: its application description and its endpoints,
// answered with the URL of the name or address the client used (GetEndpoints, FindServers,
// and the endpoints of CreateSession).

#include <cstdint>
#include <string>
#include <string_view>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/crypto/pki.h"

namespace orv::ua::server {

inline constexpr std::string_view kTransportProfile =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
inline constexpr std::string_view kAnonymousPolicyId = "anonymous";
inline constexpr std::string_view kUserNamePolicyId = "username_basic256sha256";

enum class UserTokenType : int32_t { Anonymous = 0, UserName = 1, Certificate = 2, Issued = 3 };

struct DiscoveryConfig {
  uint16_t port = 0;
  bool login_required = false;
  std::string certificate_der;
  crypto::BoardNames names;
};

// The host of an "opc.tcp://host:port/..." URL, lower-case, IPv6 without brackets; empty when
// the URL has none.
std::string url_host(std::string_view url);

// The host to name in URLs for a client that asked with `endpoint_url`: its host when the
// board has that name or address, else the board's host name. IPv6 comes back bracketed.
std::string host_for(const DiscoveryConfig& cfg, std::string_view endpoint_url);

std::string server_url(const DiscoveryConfig& cfg, const std::string& host);

void encode_application_description(Encoder& e, const DiscoveryConfig& cfg,
                                    const std::string& host);
// The endpoint descriptions as an array (count first).
void encode_endpoints(Encoder& e, const DiscoveryConfig& cfg, const std::string& host);

// Services: decode the rest of the request, write the response body after its header.
uint32_t get_endpoints_service(const DiscoveryConfig& cfg, Decoder& d, Encoder& e);
uint32_t find_servers_service(const DiscoveryConfig& cfg, Decoder& d, Encoder& e);

}  // namespace orv::ua::server
