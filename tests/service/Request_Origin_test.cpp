// Which page a request names in its Origin and Referer, against the board's own origin, the
// Host it was sent to: ports, default ports, case, IPv6 spellings, "null", user info, no Host;
// and what the browser says of it in Sec-Fetch-Site.

#include "service/Request_Origin.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

orv::HttpRequest with_headers(const Headers& headers) {
  orv::HttpRequest r;
  r.command = "POST";
  r.document = "/cnf.ini";
  r.headers = headers;
  return r;
}

TEST(RequestOrigin, OriginAndRefererAreJudgedAgainstTheHostTheRequestWasSentTo) {
  struct Case {
    Headers headers;
    bool other;
    std::string site = "";  // what is logged of the sender when other
  };
  const std::string board = "http://127.0.0.1:8080";
  const std::vector<Case> cases = {
      // Nothing names a page: the configurator, curl, scripts.
      {{{"Host", "127.0.0.1:8080"}}, false},
      {{}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", ""}, {"Referer", " "}}, false},
      // The board's own pages.
      {{{"Host", "127.0.0.1:8080"}, {"Origin", board}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Referer", board + "/help.html?x=1#top"}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", board}, {"Referer", board + "/"}}, false},
      {{{"host", "127.0.0.1:8080"}, {"origin", board + " "}, {"REFERER", board + "/"}}, false},
      {{{"Host", "Board.Local"}, {"Origin", "http://board.local"}}, false},
      {{{"Host", "board.local"}, {"Origin", "HTTP://BOARD.LOCAL:80"}}, false},
      {{{"Host", "board.local:80"}, {"Referer", "http://board.local/config.php"}}, false},
      {{{"Host", "board.local:"}, {"Origin", "http://board.local"}}, false},
      {{{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, false},
      {{{"Host", "[0:0:0:0:0:0:0:1]:8080"}, {"Origin", "http://[::1]:8080"}}, false},
      {{{"Host", "[FE80::A]"}, {"Referer", "http://[fe80::a]/"}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:08080"}}, false},
      // Another site.
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8081"}},
       true,
       "http://127.0.0.1:8081"},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.2:8080"}},
       true,
       "http://127.0.0.2:8080"},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8080"}},
       true,
       "http://localhost:8080"},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}},
       true,
       "https://127.0.0.1:8080"},
      {{{"Host", "board.local"}, {"Origin", "http://board.local:8080"}},
       true,
       "http://board.local:8080"},
      {{{"Host", "board.local"}, {"Origin", "http://board.local.evil.example"}},
       true,
       "http://board.local.evil.example"},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, true, "\"null\""},
      {{{"Host", "127.0.0.1:8080"}, {"Referer", "http://evil.example/page.html"}},
       true,
       "http://evil.example"},
      {{{"Host", "127.0.0.1:8080"}, {"Referer", "/config.php"}}, true, "\"/config.php\""},
      {{{"Host", "127.0.0.1:8080"}, {"Referer", "file:///home/user/page.html"}},
       true,
       "\"file:///home/user/page.html\""},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:99999"}},
       true,
       "\"http://127.0.0.1:99999\""},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080:8080"}},
       true,
       "\"http://127.0.0.1:8080:8080\""},
      // The host is what follows the user info.
      {{{"Host", "127.0.0.1:8080"}, {"Referer", board + "@evil.example/"}},
       true,
       "http://evil.example"},
      {{{"Host", "[::1]:8080"}, {"Origin", "http://[::2]:8080"}}, true, "http://[::2]:8080"},
      {{{"Host", "[::1]:8080"}, {"Origin", "http://::1:8080"}}, true, "\"http://::1:8080\""},
      // One header of another site is enough, whichever comes first.
      {{{"Host", "127.0.0.1:8080"}, {"Origin", board}, {"Referer", "http://evil.example/"}},
       true,
       "http://evil.example"},
      {{{"Host", "127.0.0.1:8080"}, {"Referer", "http://evil.example/"}, {"Origin", board}},
       true,
       "http://evil.example"},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", board}, {"Origin", "http://evil.example"}},
       true,
       "http://evil.example"},
      // The browser's own word, where it gives it: also for a page that hides its address.
      {{{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}},
       true,
       "another site (Sec-Fetch-Site: cross-site)"},
      {{{"Host", "127.0.0.1:8080"}, {"sec-fetch-site", "Same-Site"}},
       true,
       "another site (Sec-Fetch-Site: Same-Site)"},
      {{{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", board}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "none"}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}},
       true,
       "\"null\""},
      // Without a Host (an HTTP/1.0 request) nothing is the board's own.
      {{{"Origin", board}}, true, board},
      {{{"Host", "bad host"}, {"Origin", "http://bad host"}}, true, "\"http://bad host\""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.headers) trace += name + ": " + value + " | ";
    SCOPED_TRACE(trace);
    std::string site = "stale";
    EXPECT_EQ(orv::sent_by_other_site(with_headers(c.headers), site), c.other);
    EXPECT_EQ(site, c.site);
  }
}

TEST(RequestOrigin, ParsesTheOriginOfAUrl) {
  struct Case {
    std::string url;
    bool ok;
    orv::Web_Origin origin = {};
  };
  const std::vector<Case> cases = {
      {"http://Board.Local", true, {"http", "board.local", 80}},
      {"https://board.local/x", true, {"https", "board.local", 443}},
      {"http://u:p@board.local:81/x", true, {"http", "board.local", 81}},
      {"http://[0::1]:81?x", true, {"http", "[::1]", 81}},
      {"http://[::ffff:127.0.0.1]/", true, {"http", "[::ffff:127.0.0.1]", 80}},
      {"http://board.local#frag", true, {"http", "board.local", 80}},
      {"http://board.local\\x", true, {"http", "board.local", 80}},
      {"null", false},
      {"ftp://board.local", false},
      {"http://", false},
      {"http://:80", false},
      {"http://[::1", false},
      {"http://[::1]x", false},
      {"http://[fe80::1%25eth0]/", false},
      {std::string("http://[::1\0x]/", 15), false},
      {std::string("http://a\0b/", 11), false},
      {"http://board.local:-1", false},
      {"http://board.local:123456", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    orv::Web_Origin o;
    EXPECT_EQ(orv::parse_web_origin(c.url, o), c.ok);
    EXPECT_EQ(o, c.origin);
  }
}

// A log line shows the site, never user info or a path, and no byte that could break the line.
TEST(RequestOrigin, LogTextShowsTheSiteOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://Evil.Example/", "http://evil.example"},
      {"http://user:secret@evil.example:8000/a?b", "http://evil.example:8000"},
      {"https://evil.example:443", "https://evil.example"},
      {"http://[::1]:81", "http://[::1]:81"},
      {"null", "\"null\""},
      {std::string("x\x01\"\xC0y", 5), "\"x???y\""},
      {std::string(100, 'a'), "\"" + std::string(64, 'a') + "...\""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(orv::origin_log_text(value), text) << value;
}

}  // namespace
