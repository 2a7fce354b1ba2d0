#include "platform/cp1251.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

TEST(Cp1251, PinnedBytesFromUtf8) {
  struct Case {
    const char* utf8;
    const char* cp1251;
  };
  const Case cases[] = {
      {"А", "\xC0"},      {"я", "\xFF"},
      {"Ё", "\xA8"},      {"ё", "\xB8"},
      {"№", "\xB9"},      {"Я", "\xDF"},
      {"а", "\xE0"},      {"€", "\x88"},
      {"Ў", "\xA1"},      {"ў", "\xA2"},
      {"«»", "\xAB\xBB"}, {"—", "\x97"},
      {"abc", "abc"},     {"Привет", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"Ґ", "\xA5"},      {"\xC2\xA0", "\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cp1251_from_utf8(c.utf8), c.cp1251) << c.utf8;
    EXPECT_EQ(cp1251_to_utf8(c.cp1251), c.utf8) << c.utf8;
  }
}

TEST(Cp1251, RoundTripOfEveryAssignedByte) {
  for (int b = 1; b < 256; ++b) {
    if (b == 0x98) continue;
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(cp1251_from_utf8(cp1251_to_utf8(one)), one) << "byte " << b;
  }
  // The unassigned byte has no character.
  EXPECT_EQ(cp1251_to_utf8("\x98"), "?");
  // NUL bytes pass through in both directions.
  const std::string with_nul("a\0\xC0", 3);
  EXPECT_EQ(cp1251_from_utf8(cp1251_to_utf8(with_nul)), with_nul);
}

TEST(Cp1251, UnmappedAndMalformedBecomeQuestionMarks) {
  struct Case {
    std::string utf8;
    std::string cp1251;
  };
  const Case cases[] = {
      {"中", "?"},                      // no code in the page
      {"\xF0\x9F\x98\x80x", "?x"},      // 4-byte character
      {"\xD0", "?"},                    // truncated at the end
      {"\xD0x", "?x"},                  // truncated before ASCII
      {"\x80\xBF", "??"},               // stray continuation bytes
      {"\xC0\xAF", "??"},               // overlong lead bytes are invalid
      {"\xE0\x80\xAF", "?"},            // overlong 3-byte form
      {"\xED\xA0\x80", "?"},            // surrogate
      {"\xF4\x90\x80\x80", "?"},        // above U+10FFFF
      {"\xFF\xFE", "??"},               // never valid in UTF-8
      {"\xE2\x84", "?"},                // truncated 3-byte form
      {"a\xE2\x84\xD0\x90", "a?\xC0"},  // truncated, then a valid character
  };
  for (const auto& c : cases) EXPECT_EQ(cp1251_from_utf8(c.utf8), c.cp1251) << c.utf8;
}

TEST(Cp1251, CaseFolding) {
  // Latin and the whole Russian alphabet, Ё/ё included, plus the other paired letters.
  const std::string upper =
      "ABCXYZ\xC0\xC1\xCF\xD0\xDF\xA8\xA1\xA3\xA5\xAA\xAF\xB2\xBD\x80\x81\x8A\x8C\x8D\x8E\x8F";
  const std::string lower =
      "abcxyz\xE0\xE1\xEF\xF0\xFF\xB8\xA2\xBC\xB4\xBA\xBF\xB3\xBE\x90\x83\x9A\x9C\x9D\x9E\x9F";
  ASSERT_EQ(upper.size(), lower.size());
  for (size_t i = 0; i < upper.size(); ++i) {
    EXPECT_EQ(cp1251_upper(lower[i]), upper[i]) << i;
    EXPECT_EQ(cp1251_lower(upper[i]), lower[i]) << i;
    EXPECT_EQ(cp1251_upper(upper[i]), upper[i]) << i;
    EXPECT_EQ(cp1251_lower(lower[i]), lower[i]) << i;
  }
  EXPECT_EQ(cp1251_upper(lower), upper);
  // Non-letters stay.
  for (const char c : std::string("019 _-[]\xB9\x98\xA0\xA9\xB0")) {
    EXPECT_EQ(cp1251_upper(c), c);
    EXPECT_EQ(cp1251_lower(c), c);
  }
  // Every byte folds to a fixed point.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(cp1251_upper(cp1251_upper(c)), cp1251_upper(c));
    EXPECT_EQ(cp1251_upper(cp1251_lower(c)), cp1251_upper(c));
  }
}

TEST(Cp1251, CaseInsensitiveEquality) {
  EXPECT_TRUE(cp1251_iequals("Main", "MAIN"));
  EXPECT_TRUE(cp1251_iequals("\xCF\xF0\xE8\xB8\xEC", "\xEF\xD0\xC8\xA8\xCC"));  // Приём / ПРИЁМ
  EXPECT_TRUE(cp1251_iequals("", ""));
  EXPECT_FALSE(cp1251_iequals("Main", "Mains"));
  EXPECT_FALSE(cp1251_iequals("\xC5", "\xA8"));  // Е is not Ё
  EXPECT_FALSE(cp1251_iequals("a", "b"));
}

TEST(Cp1251, SourceLiteralHelper) {
  EXPECT_EQ(W("Ошибка №1"),
            "\xCE\xF8\xE8\xE1\xEA\xE0 \xB9"
            "1");
}

}  // namespace
}  // namespace orv
