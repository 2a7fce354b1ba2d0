#pragma once
// Text <-> number conversions with the rules the configuration files rely on.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

// Decimal integer: optional leading blanks, optional sign, digits; a leading "$" or "0x"
// takes hexadecimal digits. Anything else, or a value outside int32, fails.
bool TryStrToInt(std::string_view s, int32_t& value);
// Throws EConvertError ("'<s>' is not a valid integer value").
int32_t StrToInt(std::string_view s);
int32_t StrToIntDef(std::string_view s, int32_t def);

// Real number with the given decimal separator: optional blanks around it, sign, digits with
// at most one separator, optional exponent ("E" or "e", sign, digits). No "inf"/"nan",
// no thousands separators. The process-wide locale is never consulted or changed.
bool TryStrToFloat(std::string_view s, char decimal_separator, double& value);
// Throws EConvertError ("'<s>' is not a valid floating point value").
double StrToFloat(std::string_view s, char decimal_separator = '.');

// General format with 15 significant digits: fixed notation while the integer part has at
// most 15 digits and |v| >= 1e-4, else "d.dddE±x" without exponent padding ("1E20", "1.5E-6").
// Trailing zeros are dropped; "0" for zero; "NAN", "INF", "-INF" for the specials.
std::string FloatToStr(double v, char decimal_separator = '.');

// Truncated toward zero, held within int32 (a cast of a double out of range is undefined);
// NaN gives 0.
inline int32_t Trunc_To_Int32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

inline std::string IntToStr(int64_t v) {
  return std::to_string(v);
}

}  // namespace orv
