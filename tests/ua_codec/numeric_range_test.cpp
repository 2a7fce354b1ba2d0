// Index range texts: accepted forms and the malformed ones.

#include <gtest/gtest.h>

#include "opcua/ua/codec/numeric_range.h"

namespace orv::ua {
namespace {

using Dims = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(UaCodecNumericRange, ValidTexts) {
  struct Case {
    const char* text;
    Dims dims;
  };
  const Case cases[] = {
      {"", {}},
      {"3", {{3, 3}}},
      {"0", {{0, 0}}},
      {"1:4", {{1, 4}}},
      {"1:2,0:3", {{1, 2}, {0, 3}}},
      {"5,0:1,7", {{5, 5}, {0, 1}, {7, 7}}},
      {"0:4294967295", {{0, 4294967295u}}},
  };
  for (const Case& c : cases) {
    const auto r = parse_numeric_range(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->dims, c.dims) << c.text;
  }
}

TEST(UaCodecNumericRange, InvalidTexts) {
  const char* cases[] = {"4:4",   "4:1", "-1",    "+1",         "1:",           ":2", ",",
                         "1,",    ",1",  "1:2:3", "a",          "1 :2",         " 1", "1;2",
                         "1:2,,", "0x1", "1:-2",  "4294967296", "0:4294967296", "1.5"};
  for (const char* text : cases) EXPECT_FALSE(parse_numeric_range(text).has_value()) << text;
}

}  // namespace
}  // namespace orv::ua
