/*
 * Parses an index-range text into one inclusive pair per comma-separated part, and rejects the
 * whole text if any part is malformed. For example, "1:2,0:3" gives {1,2} then {0,3}.
 */
#include "opcua/ua/codec/numeric_range.h"

#include <charconv>

namespace orv::ua {

namespace {

std::optional<uint32_t> parse_index(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;  // from_chars alone would take a sign
  }
  uint32_t v = 0;
  // A number of 4294967296 or more makes from_chars report out of range, which yields nullopt.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<NumericRange> parse_numeric_range(std::string_view text) {
  NumericRange range;
  if (text.empty()) return range;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    const size_t colon = part.find(':');
    if (colon == std::string_view::npos) {
      const auto index = parse_index(part);
      if (!index) return std::nullopt;
      range.dims.emplace_back(*index, *index);
    } else {
      const auto first = parse_index(part.substr(0, colon));
      const auto last = parse_index(part.substr(colon + 1));
      // The first index must be strictly below the last, so "2:2" and "3:1" fail. A single index
      // is written as "2".
      if (!first || !last || *first >= *last) return std::nullopt;
      range.dims.emplace_back(*first, *last);
    }
    if (comma == std::string_view::npos) break;
    // A trailing comma leaves an empty final part, which parse_index rejects.
    text.remove_prefix(comma + 1);
  }
  return range;
}

}  // namespace orv::ua
