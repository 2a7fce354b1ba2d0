/*
 * Turns Origin and Referer URLs and Host header values into lower-case scheme, host and port, and
 * compares them to tell whether a request came from a page of another site. parse_authority does
 * the host and port work for both parse_web_origin and parse_host_origin, and each of those resets
 * its output on failure. sent_by_other_site walks the headers once and returns at the first Origin
 * or Referer that differs from the Host-derived origin. Only when no such header turns up does it
 * fall back on a cross-site or same-site Sec-Fetch-Site.
 */
#include "service/Request_Origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace orv {

namespace {

char lower(char c) {
  // Only ASCII A-Z change; every other byte, non-ASCII ones included, passes through as it is.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host", "host:port", "[v6]" or "[v6]:port"; an empty port is the default.
bool parse_authority(std::string_view text, int default_port, Web_Origin& origin) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // host keeps both brackets: for "[::1]:8080", close is 4, host is "[::1]", rest is ":8080" and
    // port is "8080".
    host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    // One spelling per address: "[::1]" and "[0:0::1]" are the same host.
    const std::string literal(host.substr(1, host.size() - 2));
    in6_addr a{};
    char shortest[INET6_ADDRSTRLEN];
    if (literal.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET6, literal.c_str(), &a) != 1 ||
        ::inet_ntop(AF_INET6, &a, shortest, sizeof shortest) == nullptr) {
      return false;
    }
    // The address goes to binary and back, so each spelling of the same address gives one stored
    // host.
    origin.host = "[" + std::string(shortest) + "]";
  } else {
    // The last colon splits, and a bare IPv6 address fails: "::1" gives host ":" and port "1", and
    // the ':' in the host is then refused.
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    if (host.empty()) return false;
    for (const char c : host) {
      // No blank, control byte or delimiter belongs in a host name.
      if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == ':' || c == '[' ||
          c == ']' || c == '\\' || c == 0x7F) {
        return false;
      }
    }
    origin.host.assign(host);
    // Host names are lowered so that "Board" and "board" compare equal.
    std::transform(origin.host.begin(), origin.host.end(), origin.host.begin(), lower);
  }
  if (port.empty()) {
    origin.port = default_port;
    return true;
  }
  // At most five digits keeps the number within int before the 65535 check. "65536" fails there, a
  // sign fails the digit check, and "080" gives 80.
  if (port.size() > 5) return false;
  int number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (number > 65535) return false;
  origin.port = number;
  return true;
}

// The board's own origin: the Host header's, over plain HTTP.
bool own_origin(const HttpRequest& request, Web_Origin& own) {
  for (const auto& [name, value] : request.headers) {
    // Only the first Host header counts; if it does not parse, own stays empty and the caller gets
    // false.
    if (same_name(name, "Host")) return parse_host_origin(trim(value), own);
  }
  return false;
}

}  // namespace

bool parse_web_origin(std::string_view url, Web_Origin& origin) {
  origin = Web_Origin{};
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
  int default_port = 0;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else {
    return false;
  }
  std::string_view authority = url.substr(sep + 3);
  // The authority ends at the first '/', '?', '#' or backslash, so a path never reaches the port
  // parse.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!parse_authority(authority, default_port, origin)) {
    origin = Web_Origin{};
    return false;
  }
  origin.scheme = std::move(scheme);
  return true;
}

bool parse_host_origin(std::string_view host, Web_Origin& origin) {
  origin = Web_Origin{};
  // A Host value has no scheme, so the default port is 80 and the scheme is http.
  if (!parse_authority(host, 80, origin)) {
    origin = Web_Origin{};
    return false;
  }
  origin.scheme = "http";
  return true;
}

bool sent_by_other_site(const HttpRequest& request, std::string& site) {
  site.clear();
  Web_Origin own;
  const bool has_own = own_origin(request, own);
  std::string fetch_site;
  for (const auto& [name, raw] : request.headers) {
    const std::string_view value = trim(raw);
    if (same_name(name, "Sec-Fetch-Site")) {
      // Only the first cross-site or same-site value is kept, and it is not returned at once,
      // because a differing Origin or Referer later in the headers takes precedence.
      if (fetch_site.empty() && (same_name(value, "cross-site") || same_name(value, "same-site")))
        fetch_site = "another site (Sec-Fetch-Site: " + std::string(value) + ")";
      continue;
    }
    if (!same_name(name, "Origin") && !same_name(name, "Referer")) continue;
    if (value.empty()) continue;
    Web_Origin sender;
    if (has_own && parse_web_origin(value, sender) && sender == own) continue;
    site = origin_log_text(value);
    return true;
  }
  // The Sec-Fetch-Site text is used only when no Origin or Referer differed, and an empty text
  // means false.
  site = std::move(fetch_site);
  return !site.empty();
}

std::string origin_log_text(std::string_view value) {
  Web_Origin o;
  if (parse_web_origin(value, o)) {
    const bool default_port = o.port == (o.scheme == "https" ? 443 : 80);
    return o.scheme + "://" + o.host + (default_port ? "" : ":" + std::to_string(o.port));
  }
  constexpr size_t kMax = 64;
  std::string text = "\"";
  // At most 64 bytes are kept. Control bytes, bytes above '~' and the quote itself become '?', and
  // "..." marks a cut.
  for (const char c : value.substr(0, kMax)) {
    text += c >= ' ' && c <= '~' && c != '"' ? c : '?';
  }
  if (value.size() > kMax) text += "...";
  return text + "\"";
}

}  // namespace orv
