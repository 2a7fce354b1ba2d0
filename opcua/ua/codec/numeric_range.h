#pragma once
// Index ranges as clients write them: "3", "1:4", "1:2,0:3" (one part per dimension).

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::ua {

struct NumericRange {
  // Per dimension the first and the last index, both inclusive ("3" -> {3, 3}).
  std::vector<std::pair<uint32_t, uint32_t>> dims;
  bool empty() const { return dims.empty(); }  // the whole value
};

// "" gives the empty range; a malformed text, or a:b with a >= b, gives nullopt.
std::optional<NumericRange> parse_numeric_range(std::string_view text);

}  // namespace orv::ua
