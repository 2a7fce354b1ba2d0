/*
 * Tests the text and byte helpers. They cover the field splitters TSplitArray and SplitToArray,
 * number parsing with a given or guessed decimal separator, quote removal, FatalHalt, error
 * counting, column padding, IPv4 checks, the additive checksum TCrcCheck, byte and bit packing,
 * hex and binary text, token readers and key XOR. Text is handled as single bytes, and
 * Windows-1251 letters and 0xA0 count as text, not blanks. Parse errors surface as
 * orv::EConvertError. The death tests run FatalHalt in a child process and match its stderr.
 */
#include "engine/LibTo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/date_time.h"
#include "platform/errors.h"

namespace {

// Splits line with a splitter of size fields and copies the fields out in order, so a test can
// compare whole vectors.
std::vector<std::string> split(std::string_view line, int32_t size, char dev = ',') {
  TSplitArray sa(size, dev);
  sa.SplitString(line);
  std::vector<std::string> out;
  for (int32_t i = 0; i < sa.Count(); ++i) out.push_back(sa.GetField(i));
  return out;
}

// Views the string's characters as bytes without copying. The span is valid only while s lives.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- field splitter ----

TEST(LibTo, SplitterKeepsQuotedCommaInOneField) {
  // The quoted field keeps its quotes and the comma inside them. DelQuotes then strips the quotes.
  TSplitArray sa(20, ',');
  sa.SplitString("TS,1001,5,,\"Pump 1, inlet\",8272");
  ASSERT_EQ(sa.Count(), 6);
  EXPECT_EQ(sa.GetField(4), "\"Pump 1, inlet\"");
  EXPECT_EQ(DelQuotes(sa.GetField(4)), "Pump 1, inlet");
  EXPECT_EQ(sa.GetField(5), "8272");
}

TEST(LibTo, SplitterCases) {
  struct Case {
    const char* line;
    std::vector<std::string> fields;
  };
  // Fields are trimmed of bytes up to 0x20, but not of 0x7F or high bytes. A trailing separator
  // adds no field, while a leading one adds an empty field. A line of blanks gives one empty
  // field, and an empty line gives none.
  const Case cases[] = {
      {" a , b ,c", {"a", "b", "c"}},
      {"a,b,", {"a", "b"}},
      {",a", {"", "a"}},
      {"a,,b", {"a", "", "b"}},
      {"", {}},
      {"   ", {""}},
      {",", {""}},
      {"a", {"a"}},
      {"\ta\r", {"a"}},
      {"\x01 x \x1F,\x7Fy", {"x", "\x7Fy"}},
      // Windows-1251 letters and the no-break space 0xA0 are text, not blanks.
      {"\xC0\xE1\xE2,\xA0x\xA0", {"\xC0\xE1\xE2", "\xA0x\xA0"}},
      {" \xFF , \x80 ", {"\xFF", "\x80"}},
      {"\"a,b\",\"\",c", {"\"a,b\"", "\"\"", "c"}},
      // A quote still open at the end: the remainder is the last field, not dropped.
      {"a,\"b,c", {"a", "\"b,c"}},
      {"\"abc", {"\"abc"}},
      {"a,\"b, c ", {"a", "\"b, c"}},
      {"\"x\",\"y", {"\"x\"", "\"y"}},
      {"a,\"", {"a", "\""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.line, 20), c.fields) << "line: [" << c.line << "]";
  }
}

TEST(LibTo, SplitterOtherSeparator) {
  // The separator is a parameter: '.' splits an address, and with ';' a comma is ordinary text.
  EXPECT_EQ(split("1.2.3.4.", 5, '.'), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(split("a;b,c", 5, ';'), (std::vector<std::string>{"a", "b,c"}));
}

// A 25-field line against capacity 20 yields exactly 20 fields, and the 20th holds only its own
// text.
TEST(LibTo, SplitterStopsAtCapacity) {
  std::string line;
  for (int i = 0; i < 25; ++i) line += (i ? "," : "") + std::string("f") + std::to_string(i);
  const auto f = split(line, 20);
  ASSERT_EQ(f.size(), 20u);
  EXPECT_EQ(f[19], "f19");  // the rest of the line is not glued onto the last field
  // An open quote after the capacity is reached adds nothing.
  EXPECT_EQ(split("a,b,\"c", 2), (std::vector<std::string>{"a", "b"}));
  // A size below 1 still gives a usable splitter of one field.
  EXPECT_EQ(split("x,y", 0), (std::vector<std::string>{"x"}));
}

// A 100000-byte field is trimmed and kept whole. 50000 fields against capacity 50 stop at 50.
TEST(LibTo, SplitterLongLines) {
  const std::string big(100000, 'z');
  EXPECT_EQ(split(" " + big + " ,b", 20), (std::vector<std::string>{big, "b"}));
  std::string many;
  for (int i = 0; i < 50000; ++i) many += "x,";
  const auto f = split(many, 50);
  ASSERT_EQ(f.size(), 50u);
  EXPECT_EQ(f[49], "x");
}

// A new split replaces the old fields entirely, and any index outside 0..Count()-1 gives empty
// text. FindField compares case-sensitively, writes the index on a hit and -1 on a miss.
TEST(LibTo, SplitterReuseAndFieldAccess) {
  TSplitArray sa(20, ',');
  sa.SplitString("a,b,c,d");
  sa.SplitString("x,y");
  EXPECT_EQ(sa.Count(), 2);
  for (int32_t i : {-1, 2, 3, 1000, std::numeric_limits<int32_t>::min()}) {
    EXPECT_EQ(sa.GetField(i), "") << i;
  }
  int32_t ind = 77;
  EXPECT_TRUE(sa.FindField("y", ind));
  EXPECT_EQ(ind, 1);
  EXPECT_FALSE(sa.FindField("Y", ind));
  EXPECT_EQ(ind, -1);
  ind = 77;
  EXPECT_FALSE(sa.FindField("c", ind));  // from the previous split: gone
  EXPECT_EQ(ind, -1);
  sa.SplitString("");
  EXPECT_EQ(sa.Count(), 0);
  EXPECT_FALSE(sa.FindField("", ind));
}

TEST(LibTo, SplitToArrayKeepsAtMostSixty) {
  splitArray1 arr;
  std::string line;
  for (int i = 0; i < 70; ++i) line += (i ? "," : "") + std::string("f") + std::to_string(i);
  SplitToArray(line, ',', arr);
  EXPECT_EQ(arr[0], "");
  EXPECT_EQ(arr[1], "f0");
  EXPECT_EQ(arr[60], "f59");
  SplitToArray(" p ,\"q,r\"", ',', arr);
  EXPECT_EQ(arr[1], "p");
  EXPECT_EQ(arr[2], "\"q,r\"");
  for (size_t i = 3; i <= 60; ++i) EXPECT_EQ(arr[i], "") << i;
}

// ---- conversions ----

TEST(LibTo, StrToIntZero) {
  // Empty text gives 0 instead of an error. Any other text must be a whole integer.
  EXPECT_EQ(StrToIntZero(""), 0);
  EXPECT_EQ(StrToIntZero("12"), 12);
  EXPECT_EQ(StrToIntZero("-5"), -5);
  EXPECT_THROW(StrToIntZero("12x"), orv::EConvertError);
  EXPECT_THROW(StrToIntZero("abc"), orv::EConvertError);
}

// With '_', the separator is guessed from the text, so "12,5" and "12.5" both give 12.5, and empty
// text is 0. Text mixing both separators, inf, nan or trailing letters throws.
TEST(LibTo, StrToFloatDevAutomaticSeparator) {
  struct Case {
    const char* text;
    char dev;
    double value;
  };
  const Case ok[] = {{"12,5", '_', 12.5},  {"12.5", '_', 12.5}, {"+7", '_', 7.0},
                     {"1e3", '_', 1000.0}, {"", '_', 0.0},      {"3,25", '_', 3.25},
                     {"-0,5", '_', -0.5},  {"12,5", ',', 12.5}, {"12.5", '.', 12.5},
                     {"", ',', 0.0}};
  for (const auto& c : ok) {
    EXPECT_DOUBLE_EQ(StrToFloatDev(c.text, c.dev), c.value) << c.text << " dev " << c.dev;
  }
  for (const char* bad : {"abc", "inf", "nan", "1,2.3", "12x"}) {
    EXPECT_THROW(StrToFloatDev(bad, '_'), orv::EConvertError) << bad;
  }
  // An explicit separator is obeyed, not guessed.
  EXPECT_THROW(StrToFloatDev("12.5", ','), orv::EConvertError);
  EXPECT_THROW(StrToFloatDev("12,5", '.'), orv::EConvertError);
}

// The conversion must not change the process locale: localeconv reports the same decimal point
// after both a failed and a good call. Four threads alternate comma and point readers 2000 times
// each. Any value other than 1.25 would mean one reader saw the other's separator.
TEST(LibTo, StrToFloatDevLeavesProcessSettingsAlone) {
  const std::string before = std::localeconv()->decimal_point;
  EXPECT_THROW(StrToFloatDev("abc", ','), orv::EConvertError);
  EXPECT_DOUBLE_EQ(StrToFloatDev("2,5", ','), 2.5);
  EXPECT_EQ(std::string(std::localeconv()->decimal_point), before);

  // Comma and point readers side by side never see each other's separator.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        const double v = (t % 2) ? StrToFloatDev("1,25", ',') : StrToFloatDev("1.25", '.');
        if (v != 1.25) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LibTo, DelQuotes) {
  // Quotes are removed only as a pair at both ends of text of two or more characters. A lone quote
  // stays, and so does a quote inside the text.
  const std::pair<const char*, const char*> cases[] = {
      {"\"", "\""}, {"\"\"", ""}, {"\"ab\"", "ab"},     {"\"ab", "\"ab"},    {"ab\"", "ab\""},
      {"ab", "ab"}, {"", ""},     {"\"a\"b\"", "a\"b"}, {"\"\xC0\"", "\xC0"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(DelQuotes(in), out) << in;
}

// ---- fatal stop, counter, column text ----

TEST(LibTo, FatalHaltWritesOneUrgLineAndExitsWithOne) {
  // The threadsafe death-test style starts the child as a fresh run of the test binary. The child
  // uses a ManualClock, so the timestamp is known. Its output must be exactly one URG line ending
  // in CRLF, and the exit code must be 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        orv::ManualClock clock(orv::EncodeDateTime(2026, 12, 11, 6, 24, 9, 0));
        orv::ScopedClock use(clock);
        FatalHalt("list full");
      },
      testing::ExitedWithCode(1), "^2026-12-11 06:24:09 URG list full\r\n$");
}

// The fatal log hook receives the line without a timestamp or CRLF. The pattern requires the
// hook's text to appear before the console line.
TEST(LibTo, FatalHaltAlsoHandsItsLineToTheFatalLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Shown on stderr, which the death test reads, ahead of the console line.
        orv::set_fatal_log([](const std::string& line) {
          const std::string text = "log: " + line + "\n";
          // ::write goes straight to the descriptor, with no stdio buffer that the exiting child
          // might not flush.
          [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        });
        FatalHalt("table full");
      },
      testing::ExitedWithCode(1), "^log: URG table full\n[-0-9: ]+ URG table full\r\n$");
}

// The spinning thread is never stopped or joined, so FatalHalt must end the process with code 1
// without waiting for it.
TEST(LibTo, FatalHaltStopsWhileOtherThreadsRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> stop{false};
        std::thread busy([&stop] {
          while (!stop.load()) std::this_thread::yield();
        });
        FatalHalt("busy");
      },
      testing::ExitedWithCode(1), "URG busy");
}

// The counter goes up by one only while it is below the limit. 2/3 becomes 3, 3/3, 5/3 and 0/0
// stay as they are, and -1 with limit 10 becomes 0.
TEST(LibTo, CountErrorStopsAtLimit) {
  struct Case {
    int32_t counter, limit, after;
  };
  for (const Case c :
       {Case{3, 3, 3}, Case{2, 3, 3}, Case{5, 3, 5}, Case{0, 0, 0}, Case{-1, 10, 0}}) {
    int32_t counter = c.counter;
    CountError("caption", "text", counter, c.limit);
    EXPECT_EQ(counter, c.after) << c.counter << "/" << c.limit;
  }
}

// Text longer than the width is cut. For widths above 3, the cut ends in "...", so "abcdef" at 5
// is "ab...", while width 3 gives a plain cut. Shorter text is padded with spaces, and a width of
// 0 or less gives empty text. Bytes are counted, not letters.
TEST(LibTo, PadOrCut) {
  struct Case {
    const char* s;
    int32_t width;
    const char* out;
  };
  const Case cases[] = {{"abcdef", 3, "abc"}, {"abcdef", 5, "ab..."},
                        {"ab", 5, "ab   "},   {"abcdef", 0, ""},
                        {"abcdef", -2, ""},   {"abc", 3, "abc"},
                        {"abcd", 4, "abcd"},  {"abcde", 4, "a..."},
                        {"", 2, "  "},        {"\xC0\xC1\xC2", 2, "\xC0\xC1"}};
  for (const auto& c : cases) EXPECT_EQ(PadOrCut(c.s, c.width), c.out) << c.s << " " << c.width;
}

TEST(LibTo, IsIPv4Str) {
  // Four dotted numbers 0..255 pass, with spaces around the parts and one trailing dot allowed.
  // Fewer or more parts, values above 255 or negatives answer false. An empty part or letters
  // throw instead.
  for (const char* yes : {"10.0.0.255", "1.2.3.4.", " 1 . 2 . 3 . 4 ", "0.0.0.0"}) {
    EXPECT_TRUE(IsIPv4Str(yes)) << yes;
  }
  for (const char* no : {"10.0.0.256", "1.2.3", "1.2.3.4.5", "1.2.3.4.5.6.7", "-1.2.3.4", ""}) {
    EXPECT_FALSE(IsIPv4Str(no)) << no;
  }
  EXPECT_THROW(IsIPv4Str("1..2.3"), orv::EConvertError);
  EXPECT_THROW(IsIPv4Str("a.b.c.d"), orv::EConvertError);
}

// ---- checksum ----

TEST(LibTo, CrcCheckAddsBytesUnsignedWithReduction) {
  // Each byte is added as unsigned, 0..255: "AB" is 0x41 + 0x42 = 0x83. ToHex gives eight
  // upper-case hex digits.
  TCrcCheck crc;
  crc.AddStr("AB");
  EXPECT_EQ(crc.Sum(), 0x83);
  EXPECT_EQ(crc.ToHex(), "00000083");
  crc.Clear();
  crc.AddStr("\xFF\x80");  // bytes, not signed chars
  EXPECT_EQ(crc.Sum(), 0xFF + 0x80);

  // The reduction subtracts 0x0FFFFFFF, not 0x10000000.
  crc.Clear();
  // 0x0FFFFFFF plus 1 exceeds the limit, and subtracting 0x0FFFFFFF leaves 1.
  crc.AddInt(0x0FFFFFFF);
  crc.AddStr("\x01");
  EXPECT_EQ(crc.Sum(), 1);

  crc.Clear();
  // Ten thousand 0xFF bytes on top of 0x0FFFFF00 keep crossing the limit. The sum must stay within
  // 0..0x0FFFFFFF throughout.
  crc.AddInt(0x0FFFFF00);
  crc.AddStr(std::string(10000, '\xFF'));
  EXPECT_LE(crc.Sum(), 0x0FFFFFFF);
  EXPECT_GE(crc.Sum(), 0);

  const uint8_t buf[] = {0x10, 0xF0, 0x01};
  TCrcCheck a, b;
  a.AddBuf(buf, 3);
  b.AddStr(std::string("\x10\xF0\x01", 3));
  EXPECT_EQ(a.Sum(), b.Sum());
  // A zero or negative length and a null pointer each add nothing.
  a.AddBuf(buf, 0);
  a.AddBuf(buf, -5);
  a.AddBuf(nullptr, 3);
  EXPECT_EQ(a.Sum(), b.Sum());
}

// AddInt adds with 32-bit wraparound: the maximum plus 1 becomes INT32_MIN, and -1 plus INT32_MIN
// becomes 0x7FFFFFFF.
TEST(LibTo, CrcCheckAddIntWrapsAt32Bits) {
  TCrcCheck crc;
  crc.AddInt(std::numeric_limits<int32_t>::max());
  EXPECT_EQ(crc.ToHex(), "7FFFFFFF");
  crc.AddInt(1);
  EXPECT_EQ(crc.Sum(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(crc.ToHex(), "80000000");
  crc.AddStr("\xFF");  // a negative sum takes bytes without reduction and without UB
  EXPECT_EQ(crc.ToHex(), "800000FF");
  crc.Clear();
  crc.AddInt(-1);
  EXPECT_EQ(crc.ToHex(), "FFFFFFFF");
  crc.AddInt(std::numeric_limits<int32_t>::min());
  EXPECT_EQ(crc.ToHex(), "7FFFFFFF");
  crc.AddStr("\x01");  // the byte wraps the sum negative: no reduction, no UB
  EXPECT_EQ(crc.Sum(), std::numeric_limits<int32_t>::min());
  // Above the limit after AddInt: each byte subtracts 0x0FFFFFFF once.
  crc.Clear();
  crc.AddInt(0x20000000);
  crc.AddStr("\x01");
  // 0x20000001 less 0x0FFFFFFF is 0x10000002. The next byte makes 0x10000003, and less 0x0FFFFFFF
  // that is 4.
  EXPECT_EQ(crc.Sum(), 0x10000002);
  crc.AddStr("\x01");
  EXPECT_EQ(crc.Sum(), 0x04);
}

// ---- small routines ----

TEST(LibTo, VersionAndByteTexts) {
  // VersionText prints the low three bytes as dotted numbers, high byte first. IntToStrBytes4
  // writes big-endian, and WordToStrBytes2 keeps only the low 16 bits. StrBytesToInt reads
  // big-endian from a 1-based position, so it reverses IntToStrBytes4.
  EXPECT_EQ(VersionText(0x010203), " (v 1.2.3)");
  EXPECT_EQ(VersionText(-1), " (v 255.255.255)");
  EXPECT_EQ(IntToStrBytes4(0x01020304), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(IntToStrBytes4(-2), "\xFF\xFF\xFF\xFE");
  EXPECT_EQ(IntToStrBytes4(0), std::string(4, '\0'));
  EXPECT_EQ(WordToStrBytes2(0x12345), "\x23\x45");
  EXPECT_EQ(StrBytesToInt(IntToStrBytes4(-2), 1, 4), 0xFFFFFFFEu);
}

// pos is 1-based and n must be 1..4, with all n bytes inside the text. Otherwise the result is 0.
// A position of INT32_MAX with n of 4 must also give 0.
TEST(LibTo, StrBytesToIntStaysInsideText) {
  const std::string s("\x01\x02\x03\xFF", 4);
  struct Case {
    int32_t pos, n;
    uint32_t value;
  };
  const Case cases[] = {{1, 4, 0x010203FFu},
                        {1, 1, 0x01u},
                        {2, 2, 0x0203u},
                        {4, 1, 0xFFu},
                        {3, 2, 0x03FFu},
                        // outside the text or an unusable width: 0, nothing read
                        {4, 2, 0},
                        {0, 1, 0},
                        {-3, 2, 0},
                        {1, 0, 0},
                        {1, 5, 0},
                        {5, 1, 0},
                        {std::numeric_limits<int32_t>::max(), 4, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(StrBytesToInt(s, c.pos, c.n), c.value) << c.pos << "," << c.n;
  }
  EXPECT_EQ(StrBytesToInt("", 1, 1), 0u);
}

// IncBelow adds one only while the value is below the limit and answers whether it did. At
// INT32_MAX it must neither wrap nor answer true.
TEST(LibTo, IncBelow) {
  int32_t c = 1;
  EXPECT_TRUE(IncBelow(c, 2));
  EXPECT_EQ(c, 2);
  EXPECT_FALSE(IncBelow(c, 2));
  EXPECT_EQ(c, 2);
  c = std::numeric_limits<int32_t>::max();
  EXPECT_FALSE(IncBelow(c, std::numeric_limits<int32_t>::max()));
}

TEST(LibTo, DosToWinChar) {
  // The pairs sample the ends of each remapped range and some bytes that pass unchanged. Every
  // byte below 128 must come back as it was.
  const std::pair<unsigned, unsigned> map[] = {
      {0x80, 0xC0}, {0x9F, 0xDF}, {0xA0, 0xE0}, {0xAF, 0xEF}, {0xE0, 0xF0}, {0xEF, 0xFF},
      {0xF0, 0xA8}, {0xF1, 0xB8}, {0xB0, 0xB0}, {0xDF, 0xDF}, {0xF2, 0xF2}, {0xFF, 0xFF}};
  for (const auto& [dos, win] : map) {
    EXPECT_EQ(static_cast<unsigned char>(DosToWinChar(static_cast<char>(dos))), win) << dos;
  }
  for (int c = 0; c < 128; ++c) EXPECT_EQ(DosToWinChar(static_cast<char>(c)), c);
}

TEST(LibTo, StartsWithTrimmed) {
  // Leading bytes up to 0x20 are skipped in both texts, and the prefix is trimmed at its end too,
  // before a case-sensitive prefix test. An empty trimmed prefix matches anything.
  EXPECT_TRUE(StartsWithTrimmed(" ab ", "  \tabc"));
  EXPECT_TRUE(StartsWithTrimmed("", "x"));
  EXPECT_TRUE(StartsWithTrimmed("  ", ""));
  EXPECT_FALSE(StartsWithTrimmed("ab", "xab"));
  EXPECT_FALSE(StartsWithTrimmed("AB", "abc"));
  EXPECT_FALSE(StartsWithTrimmed("abc", "ab"));
  EXPECT_FALSE(StartsWithTrimmed("\xC0", "\xA0\xC0"));  // 0xA0 is not a blank
  EXPECT_TRUE(StartsWithTrimmed("\xC0\xE1 ", "\x01\xC0\xE1\xE2"));
}

TEST(LibTo, HexDumps) {
  // Each byte becomes two upper-case hex digits and a space, trailing space included. The count is
  // clamped to the buffer, a negative count gives empty text, and the prefix goes first.
  EXPECT_EQ(HexDumpStr(std::string("\x00\xAB\xFF", 3)), "00 AB FF ");
  EXPECT_EQ(HexDumpStr(""), "");
  const std::string b("\x01\x02\x03", 3);
  EXPECT_EQ(HexDumpBuf(bytes(b), 2), "01 02 ");
  EXPECT_EQ(HexDumpBuf(bytes(b), 100), "01 02 03 ");  // clamped to the buffer
  EXPECT_EQ(HexDumpBuf(bytes(b), -1), "");
  EXPECT_EQ(HexDumpBuf({}, 5), "");
  EXPECT_EQ(HexDumpBufPrefix(bytes(b), 1, "TX: "), "TX: 01 ");
}

TEST(LibTo, FindStrInBuf) {
  // The result is the 0-based start of the first match lying wholly within the first size bytes,
  // or -1. size is clamped to the buffer, and an empty pattern never matches.
  const std::string b("\x68\x10\x01\x16\x68\x10", 6);
  struct Case {
    std::string pattern;
    int32_t size;
    int32_t pos;
  };
  const Case cases[] = {
      {"\x68\x10", 6, 0},
      {std::string("\x01\x16", 2), 6, 2},
      {"\x16\x68", 6, 3},
      {"\x68\x10", 5, 0},
      {std::string("\x10\x01", 2), 6, 1},
      {"\x16\x68", 4, -1},   // would run past size
      {"\x10\x11", 6, -1},   // absent
      {"", 6, -1},           // nothing to find
      {"\x68\x10", 100, 0},  // size clamped to the buffer
      {std::string("\x68\x10\x01\x16\x68\x10\x00", 7), 100, -1},
      {"\x68", 0, -1},
      {"\x68", -4, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindStrInBuf(c.pattern, bytes(b), c.size), c.pos)
        << HexDumpStr(c.pattern) << " size " << c.size;
  }
  // The last byte position is found when the pattern fits exactly.
  EXPECT_EQ(FindStrInBuf("\x10", bytes(b).subspan(2), 4), 3);
}

TEST(LibTo, FillBufNeverWritesPastTheSpan) {
  // Counts beyond the span are clamped to it, and a negative count writes nothing. raw[1] and
  // raw[6] are the guard bytes on either side.
  uint8_t raw[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const std::span<uint8_t> inner(raw + 2, 4);
  FillBuf(inner, 2, 0xAA);
  EXPECT_EQ(raw[2], 0xAA);
  EXPECT_EQ(raw[3], 0xAA);
  EXPECT_EQ(raw[4], 0);
  FillBuf(inner, 1000, 0x55);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(raw[i], 0x55);
  EXPECT_EQ(raw[1], 0);
  EXPECT_EQ(raw[6], 0);
  FillBuf(inner, -1, 0x11);
  EXPECT_EQ(raw[2], 0x55);
}

TEST(LibTo, BitArithmetic) {
  // BitsToBytes rounds up, and negatives give 0. BitPosition splits a bit number into byte n/8,
  // bit n%8 and mask 1 << bit, so 10 gives byte 1, bit 2 and mask 4. A negative number zeroes all
  // three.
  const std::pair<int32_t, int32_t> bytes_for_bits[] = {{0, 0}, {1, 1},  {8, 1},
                                                        {9, 2}, {16, 2}, {-5, 0}};
  for (const auto& [n, b] : bytes_for_bits) EXPECT_EQ(BitsToBytes(n), b) << n;
  int32_t byte_index = 9, bit_index = 9;
  uint32_t mask = 9;
  BitPosition(10, byte_index, bit_index, mask);
  EXPECT_EQ(byte_index, 1);
  EXPECT_EQ(bit_index, 2);
  EXPECT_EQ(mask, 4u);
  BitPosition(7, byte_index, bit_index, mask);
  EXPECT_EQ(mask, 0x80u);
  BitPosition(-1, byte_index, bit_index, mask);
  EXPECT_EQ(byte_index, 0);
  EXPECT_EQ(bit_index, 0);
  EXPECT_EQ(mask, 0u);
}

TEST(LibTo, HexDigits) {
  // Only '0'..'9' and upper-case 'A'..'F' count as hex digits. On a miss, HexDigitValue leaves its
  // output untouched.
  int32_t v = -7;
  EXPECT_TRUE(HexDigitValue('0', v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(HexDigitValue('F', v));
  EXPECT_EQ(v, 15);
  v = -7;
  for (char c : {'a', 'f', 'G', ' ', '\xC0'}) {
    EXPECT_FALSE(HexDigitValue(c, v)) << c;
    EXPECT_FALSE(IsHexDigit(c)) << c;
  }
  EXPECT_EQ(v, -7);
  EXPECT_TRUE(IsHexDigit('9'));
  EXPECT_TRUE(IsHexDigit('A'));
}

TEST(LibTo, HexStrToInt) {
  // An optional 0x or 0X is followed by at most eight digits of either case, read as 32 bits, so
  // FFFFFFFF is -1. Empty text and a bare prefix give 0. Blanks, signs, longer text or other
  // characters answer false and leave v unchanged.
  const std::pair<const char*, int32_t> good[] = {{"0x1f", 31},
                                                  {"1F", 31},
                                                  {"1f", 31},
                                                  {"0X1F", 31},
                                                  {"", 0},
                                                  {"0x", 0},
                                                  {"0", 0},
                                                  {"FFFFFFFF", -1},
                                                  {"7fffffff", 0x7FFFFFFF},
                                                  {"0x80000000", INT32_MIN}};
  for (const auto& [text, value] : good) {
    int32_t v = 12345;
    EXPECT_TRUE(HexStrToInt(text, v)) << text;
    EXPECT_EQ(v, value) << text;
  }
  for (const char* bad : {"1G", " 1F", "0x-1", "123456789", "0x123456789", "FFFFFFFFF", "\xC0"}) {
    int32_t v = 12345;
    EXPECT_FALSE(HexStrToInt(bad, v)) << bad;
    EXPECT_EQ(v, 12345) << bad;
  }
}

TEST(LibTo, BinaryTexts) {
  // NibbleToBinText uses only the low four bits, so 0x1A gives 1010. IntToBinText writes all 32
  // bits in groups of four joined by dots: 32 digits plus 7 dots is 39 characters. IntToBool is
  // true only for exactly 1, and ByteToBool is true for 0x80 and false for 0.
  EXPECT_EQ(NibbleToBinText(5), "0101");
  EXPECT_EQ(NibbleToBinText(0x1A), "1010");
  const std::string one = IntToBinText(1);
  EXPECT_EQ(one.size(), 39u);
  EXPECT_EQ(one, "0000.0000.0000.0000.0000.0000.0000.0001");
  EXPECT_EQ(IntToBinText(0), "0000.0000.0000.0000.0000.0000.0000.0000");
  EXPECT_EQ(IntToBinText(-1), "1111.1111.1111.1111.1111.1111.1111.1111");
  EXPECT_EQ(IntToBinText(INT32_MIN), "1000.0000.0000.0000.0000.0000.0000.0000");
  EXPECT_TRUE(IntToBool(1));
  EXPECT_FALSE(IntToBool(2));
  EXPECT_FALSE(IntToBool(-1));
  EXPECT_FALSE(IntToBool(0));
  EXPECT_TRUE(ByteToBool(0x80));
  EXPECT_FALSE(ByteToBool(0));
}

TEST(LibTo, FirstTokenAndCuts) {
  // FirstToken takes the text before the first blank and sets pos to 3 for "ab\tcd", 2 for "a\nb"
  // and 0 when there is no blank. A leading blank answers false with an empty token. CutAtChar
  // returns the text after the separator, leading space kept, and puts the trimmed text before it
  // in head. AfterSubstr gives the text after the first match and leaves rest untouched on a miss
  // or an empty needle.
  int32_t pos = -1;
  std::string tok = "old";
  EXPECT_TRUE(FirstToken("ab\tcd", pos, tok));
  EXPECT_EQ(tok, "ab");
  EXPECT_EQ(pos, 3);
  EXPECT_TRUE(FirstToken("a\nb", pos, tok));
  EXPECT_EQ(pos, 2);
  EXPECT_TRUE(FirstToken("abc", pos, tok));
  EXPECT_EQ(tok, "abc");
  EXPECT_EQ(pos, 0);
  EXPECT_FALSE(FirstToken(" ab", pos, tok));
  EXPECT_EQ(tok, "");
  EXPECT_EQ(pos, 1);
  EXPECT_FALSE(FirstToken("", pos, tok));

  std::string head = "old";
  EXPECT_EQ(CutAtChar(" key = value", head, '='), " value");
  EXPECT_EQ(head, "key");
  EXPECT_EQ(CutAtChar("=value", head, '='), "");
  EXPECT_EQ(head, "");
  EXPECT_EQ(CutAtChar(" key ", head, '='), "");
  EXPECT_EQ(head, "key");
  EXPECT_EQ(CutAtChar("key=", head, '='), "");
  EXPECT_EQ(head, "key");
  EXPECT_EQ(CutAtChar("", head, '='), "");
  EXPECT_EQ(head, "");

  std::string rest = "old";
  EXPECT_TRUE(AfterSubstr("=", "a=b=c", rest));
  EXPECT_EQ(rest, "b=c");
  rest = "old";
  EXPECT_FALSE(AfterSubstr("", "abc", rest));
  EXPECT_FALSE(AfterSubstr("x", "abc", rest));
  EXPECT_EQ(rest, "old");
  EXPECT_TRUE(AfterSubstr("abc", "abc", rest));
  EXPECT_EQ(rest, "");
}

TEST(LibTo, TokenReaders) {
  // Each reader skips leading blanks, takes one token and returns the rest, starting at the blank
  // after the token. TakeInt throws on a non-number but gives 0 for empty text. For a bad token,
  // TakeHexInt gives 0 and returns empty text, while TakeFloat gives 0 and goes on. TakeFloat
  // accepts either decimal separator.
  int32_t v = -1;
  EXPECT_EQ(TakeInt("  12 34", v), " 34");
  EXPECT_EQ(v, 12);
  EXPECT_EQ(TakeInt("12", v), "");
  EXPECT_EQ(v, 12);
  v = -1;
  EXPECT_EQ(TakeInt("", v), "");
  EXPECT_EQ(v, 0);
  v = -1;
  EXPECT_EQ(TakeInt(" \t ", v), "");
  EXPECT_EQ(v, 0);
  EXPECT_EQ(TakeInt("\t-7\tx", v), "\tx");
  EXPECT_EQ(v, -7);
  EXPECT_THROW(TakeInt("x1 2", v), orv::EConvertError);

  EXPECT_EQ(TakeHexInt(" 1F rest", v), " rest");
  EXPECT_EQ(v, 31);
  v = -1;
  EXPECT_EQ(TakeHexInt("ZZ rest", v), "");
  EXPECT_EQ(v, 0);

  std::string tok;
  EXPECT_EQ(TakeToken("\t abc def", tok), " def");
  EXPECT_EQ(tok, "abc");
  EXPECT_EQ(TakeToken("  ", tok), "");
  EXPECT_EQ(tok, "");

  double d = -1;
  EXPECT_EQ(TakeFloat("3,25 x", d), " x");
  EXPECT_DOUBLE_EQ(d, 3.25);
  EXPECT_EQ(TakeFloat("1.5", d), "");
  EXPECT_DOUBLE_EQ(d, 1.5);
  d = -1;
  EXPECT_EQ(TakeFloat("abc def", d), " def");  // a bad number gives 0 and reading goes on
  EXPECT_DOUBLE_EQ(d, 0.0);
  d = -1;
  EXPECT_EQ(TakeFloat("", d), "");
  EXPECT_DOUBLE_EQ(d, 0.0);
}

TEST(LibTo, XorWithKey) {
  // Byte i (1-based) pairs with key byte (i mod len) + 1: "BAB" for key "AB".
  EXPECT_EQ(XorWithKey(std::string(3, '\0'), "AB"), "BAB");
  // XOR with the same key twice restores the text, zero and high bytes included, and the length
  // never changes. An empty key leaves the text as it is.
  const std::string text("\xC0\x00\xFF secret", 10);
  const std::string key("k\x80y", 3);
  const std::string once = XorWithKey(text, key);
  EXPECT_EQ(once.size(), text.size());
  EXPECT_NE(once, text);
  EXPECT_EQ(XorWithKey(once, key), text);
  EXPECT_EQ(XorWithKey(text, ""), text);  // no key: unchanged
  EXPECT_EQ(XorWithKey("", "k"), "");
}

}  // namespace
