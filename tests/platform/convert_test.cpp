/*
 * Pins the behaviour of the numeric conversions. TryStrToInt reads an int32 in decimal or in '$'
 * or 0x hex, with an optional sign and leading whitespace. TryStrToFloat takes the decimal
 * separator as an argument, refuses inf, nan and overflow, and ignores the process locale.
 * FloatToStr writes up to 15 significant digits and switches to an E exponent for large or small
 * magnitudes. On failure the Try functions return false and leave their output alone, StrToInt and
 * StrToFloat throw EConvertError quoting the text, and StrToIntDef returns its default.
 */
#include "platform/convert.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/errors.h"

namespace orv {
namespace {

TEST(Convert, StrToIntAcceptsDecimalAndHex) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-15", -15},
      {"  12", 12},
      {"\t3", 3},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"$1F", 31},
      {"$ff", 255},
      {"0x10", 16},
      {"0X7fffffff", 2147483647},
      {"-$10", -16},
  };
  for (const auto& c : cases) {
    // No case yields -999, so a success that never wrote v would show.
    int32_t v = -999;
    EXPECT_TRUE(TryStrToInt(c.text, v)) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
  }
}

TEST(Convert, StrToIntRejectsOtherTexts) {
  // Trailing whitespace is refused for integers, unlike floats; 2147483648 is one past the
  // maximum, and 0x80000000 is refused instead of wrapping to a negative value.
  const char* bad[] = {
      "",  " ",  "+",  "-",    "12x", "1 2", "12 ", "1.0", "2147483648",           "-2147483649",
      "$", "0x", "$G", "0x1G", "x10", "--1", "+-1", "1e3", "99999999999999999999", "0x80000000"};
  for (const char* text : bad) {
    int32_t v = 77;
    EXPECT_FALSE(TryStrToInt(text, v)) << text;
    // A failed parse must not write even part of a value.
    EXPECT_EQ(v, 77) << "value must stay untouched: " << text;
    EXPECT_EQ(StrToIntDef(text, -5), -5) << text;
  }
  try {
    StrToInt("12x");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'12x' is not a valid integer value");
  }
  // A NUL inside the view is not a digit.
  int32_t v = 0;
  // The view's length is 3 and includes the NUL; stopping at the NUL would wrongly accept "1".
  EXPECT_FALSE(TryStrToInt(std::string_view("1\0"
                                            "2",
                                            3),
                           v));
}

TEST(Convert, StrToFloatAccepts) {
  struct Case {
    const char* text;
    char sep;
    double value;
  };
  // 1e-400 underflows to 0 and is accepted, while 1e400 in the next test overflows and is refused.
  const Case cases[] = {
      {"+7", '.', 7.0},        {"1e3", '.', 1000.0},
      {"1E20", '.', 1e20},     {"-1.5", '.', -1.5},
      {" 2.5 ", '.', 2.5},     {"0", '.', 0.0},
      {"3.25", '.', 3.25},     {"3,25", ',', 3.25},
      {".5", '.', 0.5},        {"5.", '.', 5.0},
      {"1.5E-6", '.', 1.5e-6}, {"1e+2", '.', 100.0},
      {"-0.001", '.', -0.001}, {"\t12\t", '.', 12.0},
      {"1e-400", '.', 0.0},    {"1.7976931348623157e308", '.', std::numeric_limits<double>::max()},
  };
  for (const auto& c : cases) {
    double v = -999;
    EXPECT_TRUE(TryStrToFloat(c.text, c.sep, v)) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  EXPECT_EQ(StrToFloat("0.1"), 0.1);
}

TEST(Convert, StrToFloatRejects) {
  struct Case {
    const char* text;
    char sep;
  };
  // "12,5" with '.' and "12.5" with ',' show that only the given separator counts; "1,000.5" shows
  // that no digit grouping is read.
  const Case cases[] = {
      {"inf", '.'},     {"nan", '.'},   {"INF", '.'},   {"1e", '.'},   {"", '.'},
      {"   ", '.'},     {"1.2.3", '.'}, {"12,5", '.'},  {"12.5", ','}, {".", '.'},
      {"-", '.'},       {"+", '.'},     {"1e+", '.'},   {"e5", '.'},   {"1 000", '.'},
      {"1,000.5", '.'}, {"0x10", '.'},  {"1e400", '.'}, {"--1", '.'},  {"1.5x", '.'},
      {"1e5.5", '.'},
  };
  for (const auto& c : cases) {
    double v = 42.0;
    EXPECT_FALSE(TryStrToFloat(c.text, c.sep, v)) << c.text;
    EXPECT_EQ(v, 42.0) << c.text;
  }
  try {
    StrToFloat("abc");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid floating point value");
  }
}

TEST(Convert, StrToFloatIgnoresTheProcessLocale) {
  // A locale with a decimal comma must change nothing; skip when none is installed.
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  const char* names[] = {"ru_RU.UTF-8", "ru_RU.CP1251", "de_DE.UTF-8", "fr_FR.UTF-8"};
  const char* set = nullptr;
  for (const char* n : names) {
    if (std::setlocale(LC_NUMERIC, n) != nullptr) {
      set = n;
      break;
    }
  }
  // When no candidate is installed, every setlocale call failed, so the locale is still the
  // original.
  if (set == nullptr) GTEST_SKIP() << "no locale with a decimal comma";
  double v = 0;
  const bool ok = TryStrToFloat("2.5", '.', v);
  const std::string text = FloatToStr(2.5);
  // Restored before the checks, so the changed locale covers only the two conversions.
  std::setlocale(LC_NUMERIC, old.c_str());
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 2.5);
  EXPECT_EQ(text, "2.5");
}

TEST(Convert, FloatToStrGeneralFormat) {
  struct Case {
    double value;
    const char* text;
  };
  // The cutover is 15 significant digits: 123456789012345 prints plainly, but 1234567890123456
  // needs 16 and takes exponent form; 1e14 prints plainly, 1e15 does not, and 1e-5 takes exponent
  // form where 0.0001 does not.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e20, "1E20"},
      {32767, "32767"},
      {1e-5, "1E-5"},
      {0.0001, "0.0001"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1.5e-6, "1.5E-6"},
      {1e15, "1E15"},
      {1e14, "100000000000000"},
      {999999999999999.5, "1E15"},  // rounding carries into a 16th digit
      {100, "100"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {-2.5e-10, "-2.5E-10"},
      {0.00012345, "0.00012345"},
      {12.5, "12.5"},
      {std::numeric_limits<double>::max(), "1.79769313486232E308"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.value), c.text) << c.text;
  // The separator also appears inside the mantissa of an exponent form.
  EXPECT_EQ(FloatToStr(-1.5, ','), "-1,5");
  EXPECT_EQ(FloatToStr(1.5e-6, ','), "1,5E-6");
}

TEST(Convert, FloatToStrRoundTripsTo15Digits) {
  const double values[] = {
      0.1,         -1.5,    1e20,    1.5e-6, 3.14159265358979323, 1e-5, 123.456,
      -98765.4321, 6.02e23, 2.0 / 3, 1e300,  -7.5e-300,           0.3,  1234567890123456789.0};
  for (const double x : values) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", x);  // x rounded to 15 significant digits
    const double rounded = std::strtod(buf, nullptr);
    const std::string text = FloatToStr(x);
    double back = 0;
    ASSERT_TRUE(TryStrToFloat(text, '.', back)) << text;
    // Equality is exact because both sides parse the same 15-digit decimal, e.g. 2/3 gives
    // 0.666666666666667 either way.
    EXPECT_EQ(back, rounded) << text;
  }
}

}  // namespace
}  // namespace orv
