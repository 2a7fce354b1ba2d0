// The names and addresses a client may use for this board, as the certificate lists them.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "opcua/ua/crypto/pki.h"

namespace orv::ua::crypto {
namespace {

// Sorts first so that std::unique, which only drops neighbours, removes every duplicate; the lists
// then come out in a fixed order whatever order the interfaces report.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A link-local address is useless without its zone, which a certificate cannot hold.
bool link_local(const in6_addr& a) {
  return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80;
}

}  // namespace

BoardNames board_names() {
  BoardNames names;
  char host[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer keeps its last byte zero, so the name stays
  // terminated even when gethostname truncates it.
  if (gethostname(host, sizeof host - 1) == 0) names.host = host;
  names.dns.push_back("localhost");
  if (!names.host.empty()) names.dns.push_back(names.host);
  // The fallback comes after dns is filled, so an unknown host name adds no second localhost
  // entry.
  if (names.host.empty()) names.host = "localhost";
  names.ipv4.push_back("127.0.0.1");

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr) continue;
      // Interfaces that are down or have no link are skipped, so their addresses never reach the
      // list.
      if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_RUNNING) == 0) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
          names.ipv4.emplace_back(text);
        }
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        if (!link_local(in->sin6_addr) &&
            inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text) != nullptr) {
          names.ipv6.emplace_back(text);
        }
      }
    }
    freeifaddrs(list);
  }
  sort_unique(names.dns);
  sort_unique(names.ipv4);
  sort_unique(names.ipv6);
  return names;
}

}  // namespace orv::ua::crypto
