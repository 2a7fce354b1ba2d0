/*
 * Parses JSON text into Value trees with a recursive-descent Parser that walks one string_view
 * with a single cursor, compares two trees by content, and quotes a string as a JSON literal.
 * parse builds a Parser and calls document, which reads one value and then requires that only
 * whitespace is left. value looks at the first character and hands off to object, array, string, a
 * literal or number. object and array share members for the brackets and commas, and call value
 * again one level deeper. Every reader returns false at the first error, and the whole parse then
 * yields nullopt.
 */
#include "opcua/ua/crypto/json.h"

#include <cmath>
#include <cstdlib>

namespace orv::ua::crypto::json {
namespace {

// The top-level value is depth 0 and each enclosing bracket adds one, so a value inside 65
// brackets is refused; this bounds the recursion of value.
constexpr int kMaxDepth = 64;

// Holds the text and the cursor at_ that every reader advances; a reader starts with at_ on its
// first character and leaves it just past what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Exactly one value with only whitespace around it, so "1 2" fails because at_ stops before the
  // second value.
  std::optional<Value> document() {
    Value v;
    if (!value(v, 0)) return std::nullopt;
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return v;
  }

 private:
  // Only these four whitespace characters are skipped; any other control byte is left for the next
  // reader to refuse.
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // substr clamps at the end of the text, so a cut-off word such as "tru" compares unequal and
  // fails instead of reading past the end.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Chooses the reader by the first non-space character; anything that is not a bracket, quote, t,
  // f or n goes to number, which refuses it when no digit follows.
  bool value(Value& v, int depth) {
    if (depth > kMaxDepth) return false;
    skip_space();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = Value::Kind::String;
      return string(v.string);
    }
    if (c == 't' || c == 'f') {
      v.kind = Value::Kind::Bool;
      v.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v.kind = Value::Kind::Null;
      return literal("null");
    }
    return number(v);
  }

  // The members of an object or array: `member` reads one, the commas between them and the
  // closing bracket are read here.
  template <typename Member>
  bool members(char close, Member member) {
    ++at_;  // the opening bracket
    skip_space();
    if (at_ < text_.size() && text_[at_] == close) {
      ++at_;
      return true;
    }
    // After each member exactly one comma or the closing bracket must follow; a trailing comma
    // fails because the next member meets the bracket, e.g. "[1,]".
    for (;;) {
      if (!member()) return false;
      skip_space();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == close) return true;
      if (c != ',') return false;
    }
  }

  bool object(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    return members('}', [&] {
      // members skips space only after the opening bracket, so the space after a comma is skipped
      // here before the key is checked.
      skip_space();
      std::string key;
      if (at_ >= text_.size() || text_[at_] != '"' || !string(key)) return false;
      skip_space();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      Value item;
      if (!value(item, depth + 1)) return false;
      // A repeated key replaces the earlier value in its first position, which keeps keys unique
      // for find and equal: {"a":1,"b":2,"a":3} gives keys a, b and items 3, 2.
      for (size_t i = 0; i < v.keys.size(); ++i) {
        if (v.keys[i] == key) {
          v.items[i] = std::move(item);
          return true;
        }
      }
      v.keys.push_back(std::move(key));
      v.items.push_back(std::move(item));
      return true;
    });
  }

  bool array(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    return members(']', [&] {
      Value item;
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      return true;
    });
  }

  bool hex4(uint32_t& out) {
    // Four characters must be left; at_ never passes the end, so the subtraction cannot wrap.
    if (text_.size() - at_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // Encodes one code point in one to four bytes, e.g. 0xE9 becomes 0xC3 (0xC0 | 0xE9 >> 6) and
  // 0xA9 (0x80 | 0xE9 & 0x3F).
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads from the opening quote to the closing one, appending decoded bytes to out; bytes from
  // 0x80 up are copied as they are, while a raw byte below 0x20 or text that ends before the
  // closing quote fails.
  bool string(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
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
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            size_t back = at_;
            at_ += 2;
            uint32_t low = 0;
            if (hex4(low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              at_ = back;
            }
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Scans an optional minus, integer digits, an optional fraction and an optional exponent, each
  // requiring at least one digit, so "-", "1." and "1e" fail. A value that overflows, e.g. 1e999,
  // becomes infinity and is refused by isfinite.
  bool number(Value& v) {
    size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    if (at_ == digits) return false;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      size_t frac = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == frac) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      size_t exp = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == exp) return false;
    }
    // strtod needs a null-terminated string, which a slice of the view is not.
    std::string copy(text_.substr(start, at_ - start));
    v.kind = Value::Kind::Number;
    v.number = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(v.number);
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

// Linear search; null for a value that is not an object or a key it lacks.
const Value* Value::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

std::optional<Value> parse(std::string_view text) {
  return Parser(text).document();
}

// For objects, equal key counts plus every key of a found in b with an equal value are enough
// because parsed keys are unique. Numbers compare with ==, so 1 and 1.0 are equal.
bool equal(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.boolean == b.boolean;
    case Value::Kind::Number:
      return a.number == b.number;
    case Value::Kind::String:
      return a.string == b.string;
    case Value::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (!equal(a.items[i], b.items[i])) return false;
      }
      return true;
    case Value::Kind::Object:
      if (a.keys.size() != b.keys.size()) return false;
      for (size_t i = 0; i < a.keys.size(); ++i) {
        const Value* other = b.find(a.keys[i]);
        if (other == nullptr || !equal(a.items[i], *other)) return false;
      }
      return true;
  }
  return false;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orv::ua::crypto::json
