/*
 * Parses a JSON text into a tree of Json nodes by recursive descent, with the private helpers
 * sharing one character position that each advances past what it consumed. parse accepts the input
 * only if a single value fills it, apart from surrounding whitespace. Lookups never fail: a
 * missing key, an index out of range or a lookup on the wrong kind returns the one shared null
 * node, so chained subscripts always yield a valid reference. Numbers become doubles, and strings
 * keep their raw bytes with escapes decoded to UTF-8.
 */
#pragma once
// Just enough JSON to read the answers of the test client script.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::test {

// Only the member matching kind carries data; an object keeps its members in text order, duplicate
// keys included.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> fields;

  // Linear search returning the first member with this key.
  const Json& operator[](std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    return null_value();
  }
  const Json& operator[](size_t i) const { return i < items.size() ? items[i] : null_value(); }
  // Arrays count items and everything else counts fields, so scalars give 0.
  size_t size() const { return kind == Kind::kArray ? items.size() : fields.size(); }
  bool is_null() const { return kind == Kind::kNull; }
  bool is_true() const { return kind == Kind::kBool && boolean; }
  // Returns text whatever the kind; non-strings give an empty string.
  const std::string& str() const { return text; }

  // A function-local static, so references handed to callers stay valid for the whole run.
  static const Json& null_value() {
    static const Json n;
    return n;
  }

  static std::optional<Json> parse(std::string_view s) {
    size_t pos = 0;
    Json out;
    if (!parse_value(s, pos, out, 0)) return std::nullopt;
    skip_ws(s, pos);
    // Any non-whitespace left after the value makes the whole parse fail.
    if (pos != s.size()) return std::nullopt;
    return out;
  }

 private:
  static void skip_ws(std::string_view s, size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
      ++pos;
  }

  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Starts at the opening quote and leaves pos just past the closing one; unescaped bytes are
  // copied as they are, and a missing closing quote fails.
  static bool parse_string(std::string_view s, size_t& pos, std::string& out) {
    if (pos >= s.size() || s[pos] != '"') return false;
    ++pos;
    while (pos < s.size()) {
      const char c = s[pos++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos >= s.size()) return false;
      const char e = s[pos++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          if (pos + 4 > s.size()) return false;
          // The four hex digits are copied so strtoul gets a terminated string.
          const std::string hex(s.substr(pos, 4));
          pos += 4;
          put_utf8(out, static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16)));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  static bool parse_value(std::string_view s, size_t& pos, Json& out, int depth) {
    // Caps nesting so deeply nested input fails instead of recursing without bound.
    if (depth > 64) return false;
    skip_ws(s, pos);
    if (pos >= s.size()) return false;
    const char c = s[pos];
    if (c == '{') {
      out.kind = Kind::kObject;
      ++pos;
      skip_ws(s, pos);
      // An empty object; otherwise members need commas between them, and a trailing comma fails
      // because a key string must follow.
      if (pos < s.size() && s[pos] == '}') return ++pos, true;
      for (;;) {
        skip_ws(s, pos);
        std::string key;
        if (!parse_string(s, pos, key)) return false;
        skip_ws(s, pos);
        if (pos >= s.size() || s[pos] != ':') return false;
        ++pos;
        Json v;
        if (!parse_value(s, pos, v, depth + 1)) return false;
        out.fields.emplace_back(std::move(key), std::move(v));
        skip_ws(s, pos);
        if (pos < s.size() && s[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < s.size() && s[pos] == '}') return ++pos, true;
        return false;
      }
    }
    if (c == '[') {
      out.kind = Kind::kArray;
      ++pos;
      skip_ws(s, pos);
      if (pos < s.size() && s[pos] == ']') return ++pos, true;
      for (;;) {
        Json v;
        if (!parse_value(s, pos, v, depth + 1)) return false;
        out.items.push_back(std::move(v));
        skip_ws(s, pos);
        if (pos < s.size() && s[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < s.size() && s[pos] == ']') return ++pos, true;
        return false;
      }
    }
    if (c == '"') {
      out.kind = Kind::kString;
      return parse_string(s, pos, out.text);
    }
    // Keywords match by prefix; anything stuck to them, as in trueX, fails at the caller's next
    // separator check or at the end check in parse.
    if (s.substr(pos, 4) == "true") {
      out.kind = Kind::kBool;
      out.boolean = true;
      pos += 4;
      return true;
    }
    if (s.substr(pos, 5) == "false") {
      out.kind = Kind::kBool;
      pos += 5;
      return true;
    }
    // null leaves kind at its default, kNull.
    if (s.substr(pos, 4) == "null") {
      pos += 4;
      return true;
    }
    // At most 64 characters are copied so strtod gets a terminated string; pos advances by what
    // strtod consumed, and consuming nothing fails.
    const std::string rest(s.substr(pos, 64));
    char* end = nullptr;
    out.number = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return false;
    out.kind = Kind::kNumber;
    pos += static_cast<size_t>(end - rest.c_str());
    return true;
  }
};

}  // namespace orv::test
