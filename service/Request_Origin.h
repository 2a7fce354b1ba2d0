#pragma once
// Whether a request was sent by a page of another site. A browser resends the board's Basic
// credentials with every request to the board, whichever page makes it, and names that page in
// Origin (forms, scripts) or Referer (images, links, forms). The board's own pages have the
// origin "http://" + the Host the request was sent to: the name or address and port the
// browser was given, which is also right for a board reached by name or through a forwarded
// port, where its own socket address would not be. Anything else names another site: another
// host or port, https (the board serves plain HTTP only), "null" (a sandboxed or local page, a
// page that hides its address), a value that is no http(s) URL. A request without either
// header (the configurator, scripts) names no page.

#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace orv {

// Scheme and host in lower case (an IPv6 host in brackets, in its shortest form), the port as
// a number (the scheme's default when none is given).
struct Web_Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Web_Origin&) const = default;
};

// The origin of an absolute http or https URL ("http://h:p/path?q", user info passed over);
// false for anything else ("null", a relative path, another scheme, a bad port).
bool parse_web_origin(std::string_view url, Web_Origin& origin);
// "http://" + the value of a Host header ("h", "h:p", "[v6]:p"); false when it is none.
bool parse_host_origin(std::string_view host, Web_Origin& origin);

// True when an Origin or a Referer header (every one of them) names another origin than the
// request's own, http://<Host>, or when the browser says so itself: a Sec-Fetch-Site of
// "cross-site" or "same-site" (sent where the board's address counts as secure, such as
// 127.0.0.1 or localhost through a tunnel, also by a page that hides its address). `site` is
// then what to log of the sender (origin_log_text, or the Sec-Fetch-Site). A request without
// a Host names no own origin: any Origin or Referer is another site's. An empty header value
// names nothing.
bool sent_by_other_site(const HttpRequest& request, std::string& site);

// A header's value fit for a log line: the origin it names ("http://h:p", no user info, no
// path), or else the value in quotes with bytes outside printable ASCII as "?", cut short.
std::string origin_log_text(std::string_view value);

}  // namespace orv
