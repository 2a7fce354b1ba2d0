/*
 * Parses and prints numbers in a fixed, locale-free text form. TryStrToInt and TryStrToFloat scan
 * the whole text by hand and write to their out parameter only once the text is accepted. The
 * throwing and defaulting forms just wrap them. Float parsing copies the accepted text into a
 * normalized buffer for std::from_chars. FloatToStr works the other way: it splits std::to_chars
 * scientific output into digits and a decimal exponent, then lays them out again.
 */
#include "platform/convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/errors.h"

namespace orv {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool TryStrToInt(std::string_view s, int32_t& value) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  // A "$" or "0x"/"0X" prefix, taken after the sign, switches to hex digits, so "-$10" gives -16.
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // No digits left means failure: an empty or all-blank text, a lone sign, or a bare prefix.
  // Trailing blanks are not skipped, so "12 " fails in the loop below.
  if (i >= s.size()) return false;
  // Accumulate as a magnitude; the limit allows -2147483648.
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  int64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    const int d = base == 16 ? hex_digit(s[i]) : (is_digit(s[i]) ? s[i] - '0' : -1);
    if (d < 0) return false;
    magnitude = magnitude * base + d;
    // Checking after every digit keeps magnitude at most limit*16+15, far from int64 overflow.
    // "-2147483648" reaches the negative limit exactly and passes; "2147483648" exceeds 2147483647
    // and fails.
    if (magnitude > limit) return false;
  }
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

int32_t StrToInt(std::string_view s) {
  int32_t v = 0;
  if (!TryStrToInt(s, v)) {
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
  }
  return v;
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
  int32_t v = 0;
  return TryStrToInt(s, v) ? v : def;
}

bool TryStrToFloat(std::string_view s, char decimal_separator, double& value) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  s = s.substr(b, e - b);

  // Validate the shape and copy it with '.' as the separator (from_chars takes no '+').
  std::string norm;
  norm.reserve(s.size());
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') norm += '-';
    ++i;
  }
  size_t int_digits = 0, frac_digits = 0;
  bool separator = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      norm += c;
      (separator ? frac_digits : int_digits)++;
    } else if (c == decimal_separator && !separator) {
      separator = true;
      norm += '.';
    } else {
      break;
    }
  }
  // A digit is needed on at least one side of the separator: "." and "-" fail, while ".5" and "5."
  // pass.
  if (int_digits + frac_digits == 0) return false;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    norm += 'e';
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      if (exp_negative) norm += '-';
      ++i;
    }
    size_t exp_digits = 0;
    for (; i < s.size() && is_digit(s[i]); ++i, ++exp_digits) {
      norm += s[i];
      // The exponent stops growing once it passes 100000, which is enough to tell underflow from
      // overflow below; its digits still go to from_chars unchanged.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exp_digits == 0) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return false;

  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(norm.data(), norm.data() + norm.size(), v);
  if (ptr != norm.data() + norm.size()) return false;
  // On out of range, from_chars leaves v as it was. Integer digits plus exponent above zero means
  // the value is too large: "1e400" (1 + 400) fails, while "1e-400" (1 - 400) becomes a signed
  // zero.
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent is zero; too large is not a number we can hold.
    if (exponent + static_cast<int64_t>(int_digits) > 0) return false;
    v = norm[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  if (!std::isfinite(v)) return false;
  value = v;
  return true;
}

double StrToFloat(std::string_view s, char decimal_separator) {
  double v = 0.0;
  if (!TryStrToFloat(s, decimal_separator, v)) {
    throw EConvertError("'" + std::string(s) + "' is not a valid floating point value");
  }
  return v;
}

std::string FloatToStr(double v, char decimal_separator) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  if (v == 0.0) return "0";

  // 15 significant digits, correctly rounded, independent of the locale: "d.dddddddddddddde±x".
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, 14);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t epos = sci.find('e');
  std::string digits;
  digits += sci[0];
  // The mantissa is read without its point, and trailing zeros are dropped, leaving "12345" in the
  // example.
  digits.append(sci.substr(2, epos - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  // A "+" after "e" is skipped because from_chars for integers takes no "+"; a "-" is kept. exp10
  // is 3 in the example.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);

  std::string out;
  if (v < 0) out += '-';
  // At exp10 15 or more, the integer part would exceed 15 digits; below -4, the value is under
  // 1e-4. For example, 1e20 gives "1E20".
  if (exp10 >= 15 || exp10 < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += decimal_separator;
      out.append(digits, 1);
    }
    out += 'E';
    out += std::to_string(exp10);
  } else if (exp10 >= 0) {
    const size_t int_len = static_cast<size_t>(exp10) + 1;
    // Too few digits are padded with zeros (1.5e3 gives "1500"); otherwise the separator splits
    // them (the example gives "1234.5").
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += decimal_separator;
      out.append(digits, int_len);
    }
  } else {
    // exp10 of -1 to -4 gives "0", the separator, then -exp10-1 zeros: 1.5e-4 becomes "0.00015".
    out += '0';
    out += decimal_separator;
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace orv
