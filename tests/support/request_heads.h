#pragma once
// Request heads of an exact size in the shapes browsers and scripts send, and a check that an
// answer read up to the server's close is one well-formed HTTP answer. Free of GoogleTest.

#include <cstddef>
#include <string>
#include <vector>

namespace orv::test {

enum class HeadShape {
  kManyCookies,      // a browser's head with cookies of some 40 bytes each
  kOneLongCookie,    // one session cookie that takes the room
  kManyHeaderLines,  // header lines of some 40 bytes each
  kLongQuery,        // one long query parameter
  kManyQueryParams,  // query parameters of some 30 bytes each
};

inline const std::vector<HeadShape>& all_head_shapes() {
  static const std::vector<HeadShape> shapes = {HeadShape::kManyCookies, HeadShape::kOneLongCookie,
                                                HeadShape::kManyHeaderLines, HeadShape::kLongQuery,
                                                HeadShape::kManyQueryParams};
  return shapes;
}

inline const char* head_shape_name(HeadShape shape) {
  switch (shape) {
    case HeadShape::kManyCookies:
      return "many cookies";
    case HeadShape::kOneLongCookie:
      return "one long cookie";
    case HeadShape::kManyHeaderLines:
      return "many header lines";
    case HeadShape::kLongQuery:
      return "long query";
    case HeadShape::kManyQueryParams:
      return "many query parameters";
  }
  return "?";
}

// `item(0)`, `item(1)`... while two more fit in `room`, then `last` padded with `pad` to fill
// the room exactly.
template <typename Item>
std::string repeated_to(std::size_t room, Item item, const std::string& last, char pad) {
  std::string out;
  for (int i = 0;; ++i) {
    const std::string next = item(i);
    if (next.empty() || room < out.size() + 2 * next.size() + last.size()) break;
    out += next;
  }
  out += last;
  if (out.size() < room) out += std::string(room - out.size(), pad);
  return out;
}

// A GET of `path` whose head (request line to the empty line) has exactly `size` bytes; the
// connection is to close after the answer. Sizes below some 500 bytes give a longer head.
inline std::string shaped_head(HeadShape shape, std::size_t size, const std::string& path = "/") {
  const std::string browser =
      "Host: 192.168.1.20\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Encoding: gzip, deflate\r\nAccept-Language: ru-RU,ru;q=0.9,en;q=0.8\r\n"
      "Connection: close\r\n";
  const auto fixed = [&](const std::string& target, const std::string& fields) {
    return "GET " + target + " HTTP/1.1\r\n" + browser + fields + "\r\n";
  };
  const auto room_beside = [&](const std::string& empty) {
    return size > empty.size() ? size - empty.size() : 0;
  };
  const auto none = [](int) { return std::string(); };
  switch (shape) {
    case HeadShape::kManyCookies: {
      const std::size_t room = room_beside(fixed(path, "Cookie: \r\n"));
      const auto cookie = [](int i) {
        return "_pref_" + std::to_string(1000 + i) + "=a1b2c3d4e5f6a7b8c9d0e1f2a3; ";
      };
      return fixed(path, "Cookie: " + repeated_to(room, cookie, "last=", 'c') + "\r\n");
    }
    case HeadShape::kOneLongCookie: {
      const std::size_t room = room_beside(fixed(path, "Cookie: \r\n"));
      return fixed(path, "Cookie: " + repeated_to(room, none, "session=", 'S') + "\r\n");
    }
    case HeadShape::kManyHeaderLines: {
      const std::size_t room = room_beside(fixed(path, "\r\n"));
      const auto line = [](int i) {
        return "X-Trace-" + std::to_string(1000 + i) + ": 0123456789abcdef0123456\r\n";
      };
      return fixed(path, repeated_to(room, line, "X-Pad: ", 'p') + "\r\n");
    }
    case HeadShape::kLongQuery: {
      const std::size_t room = room_beside(fixed(path + "?", ""));
      return fixed(path + "?" + repeated_to(room, none, "q=", 'q'), "");
    }
    case HeadShape::kManyQueryParams: {
      const std::size_t room = room_beside(fixed(path + "?", ""));
      const auto param = [](int i) {
        return "p" + std::to_string(1000 + i) + "=0123456789abcdefghijk&";
      };
      return fixed(path + "?" + repeated_to(room, param, "last=", 'l'), "");
    }
  }
  return {};
}

// One answer, read up to the server's close: one status line, a Content-Length its body
// matches. Its status, or 0 (with `why`) when it is none of that.
inline int single_answer_status(const std::string& reply, std::string& body, std::string& why) {
  body.clear();
  why.clear();
  const std::size_t end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || end == std::string::npos) {
    why = reply.empty() ? "closed without an answer" : "not an answer: " + reply.substr(0, 60);
    return 0;
  }
  std::string head = reply.substr(0, end + 2);
  body = reply.substr(end + 4);
  for (char& c : head) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::string key = "\r\ncontent-length:";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) {
    why = "no Content-Length";
    return 0;
  }
  const std::size_t length = std::stoul(head.substr(at + key.size()));
  if (body.size() != length) {
    why = "body of " + std::to_string(body.size()) + " bytes, Content-Length " +
          std::to_string(length) + ": " + body.substr(0, 80);
    return 0;
  }
  return std::stoi(reply.substr(9, 3));
}

}  // namespace orv::test
