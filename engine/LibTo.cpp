/*
 * Splits separated text into trimmed fields with awareness of quotes, and gathers small helpers
 * for numbers, hex and binary text, byte packing, checksums and token reading. TSplitArray and
 * SplitToArray both run split_fields, which passes each field to a callback up to a capacity. The
 * Take readers share take_first_token, which returns the first blank-separated token and the
 * unread rest. FatalHalt reports through a log hook installed by set_fatal_log, then writes to
 * stderr and ends the process.
 */
#include "engine/LibTo.h"

#include <atomic>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/date_time.h"
#include "platform/errors.h"

namespace orv {
namespace {

// Bytes 0x00..0x20 are blanks; Windows-1251 letters (>= 0x80) are not.
bool is_blank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view trim_blanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view trim_left_blanks(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && is_blank(s[b])) ++b;
  return s.substr(b);
}

// Calls emit(field) for each field of the line, at most `capacity` times.
template <class Emit>
void split_fields(std::string_view line, char dev, int32_t capacity, Emit emit) {
  const size_t len = line.size();
  bool in_quotes = false;
  size_t first = 0;  // 0-based start of the current field
  int32_t count = 0;
  // Quote characters toggle a state in which separators do not split, and the quotes stay in the
  // field. Example with ';': a;"b;c";d gives a, "b;c" and d. A separator at the very end adds no
  // empty last field, while a;;b gives a, an empty field and b.
  for (size_t p = 0; p < len; ++p) {
    if (line[p] == '"') in_quotes = !in_quotes;
    const bool is_sep = line[p] == dev;
    if ((is_sep || p + 1 == len) && !in_quotes) {
      const size_t last = is_sep ? p : p + 1;  // one past the field's end
      emit(trim_blanks(line.substr(first, last - first)));
      first = p + 1;
      // Stopping at capacity leaves the remaining text unread.
      if (++count >= capacity) return;
    }
  }
  // A quote left open: the remainder is one last field rather than lost text.
  if (in_quotes && first < len) emit(trim_blanks(line.substr(first)));
}

}  // namespace
}  // namespace orv

// A size below 1 becomes 1. split_fields never emits more than FSize fields, so List[nvar++] stays
// in range.
TSplitArray::TSplitArray(int32_t size, char dev)
    : List(static_cast<size_t>(std::max<int32_t>(size, 1))),
      FSize(std::max<int32_t>(size, 1)),
      Fdev(dev) {}

void TSplitArray::SplitString(std::string_view strInp) {
  for (auto& f : List) f.clear();
  nvar = 0;
  orv::split_fields(strInp, Fdev, FSize, [this](std::string_view f) { List[nvar++] = f; });
}

std::string TSplitArray::GetField(int32_t ind) const {
  if (ind < 0 || ind >= nvar) return {};
  return List[static_cast<size_t>(ind)];
}

bool TSplitArray::FindField(std::string_view substr, int32_t& ind) const {
  for (int32_t i = 0; i < nvar; ++i) {
    if (List[static_cast<size_t>(i)] == substr) {
      ind = i;
      return true;
    }
  }
  ind = -1;
  return false;
}

void SplitToArray(std::string_view s, char dev, splitArray1& arr) {
  for (auto& f : arr) f.clear();
  size_t n = 0;
  // Fields land from index 1 upwards, at most 60 of them; index 0 is only cleared.
  orv::split_fields(s, dev, 60, [&](std::string_view f) { arr[++n] = f; });
}

int32_t StrToIntZero(std::string_view s) {
  if (s.empty()) return 0;
  return orv::StrToInt(s);
}

double StrToFloatDev(std::string_view s, char dev) {
  char sep = dev;
  // With '_' the separator is guessed: '.' when the text holds a dot, otherwise ','.
  if (dev == '_') sep = s.find('.') != std::string_view::npos ? '.' : ',';
  if (s.empty()) return 0.0;
  return orv::StrToFloat(s, sep);
}

std::string DelQuotes(std::string_view s) {
  // One pair of quotes is stripped only when both ends carry one; a lone quote character stays.
  if (s.size() > 1 && s.front() == '"' && s.back() == '"') {
    return std::string(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

namespace {
std::atomic<orv::FatalLog> fatal_log{nullptr};
}  // namespace

namespace orv {
void set_fatal_log(FatalLog log) {
  // The hook is atomic, so it may be set on one thread while another thread halts.
  fatal_log.store(log);
}
}  // namespace orv

void FatalHalt(std::string_view msg) {
  if (const orv::FatalLog log = fatal_log.load()) {
    try {
      log("URG " + std::string(msg));
    } catch (...) {
      // The halt goes on whatever the log does.
    }
  }
  // Streams are flushed first so that earlier buffered output comes before the halt line.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::string line;
  try {
    line = orv::FormatDateTime("yyyy-mm-dd hh:nn:ss", orv::Now());
  } catch (...) {
    line = "0000-00-00 00:00:00";
  }
  line += " URG ";
  line += msg;
  line += "\r\n";
  // Raw write: no stdio buffer left behind when the process ends below.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  // _Exit ends the process at once with status 1 and runs no destructors or atexit handlers.
  std::_Exit(1);
}

void CountError(std::string_view /*t1*/, std::string_view /*t2*/, int32_t& counter, int32_t limit) {
  if (counter < limit) ++counter;
}

std::string PadOrCut(std::string_view s, int32_t width) {
  if (width <= 0) return {};
  const size_t w = static_cast<size_t>(width);
  // Example: width 6 pads "abc" to "abc   " and cuts "abcdefgh" to "abc..."; below width 4 the cut
  // has no dots, so width 3 gives "abc".
  if (w >= s.size()) return std::string(s) + std::string(w - s.size(), ' ');
  if (width < 4) return std::string(s.substr(0, w));
  return std::string(s.substr(0, w - 3)) + "...";
}

bool IsIPv4Str(std::string_view s) {
  // Capacity 5 lets a fifth field be seen, so "1.2.3.4.5" is rejected by the count test.
  TSplitArray sa(5, '.');
  sa.SplitString(s);
  if (sa.Count() != 4) return false;
  for (int32_t i = 0; i < 4; ++i) {
    const int32_t v = orv::StrToInt(sa.GetField(i));
    if (v < 0 || v > 255) return false;
  }
  return true;
}

void TCrcCheck::add_byte(uint8_t b) {
  FSum = static_cast<int32_t>(static_cast<uint32_t>(FSum) + b);
  // The sum is kept at or below 0x0FFFFFFF by taking 0x0FFFFFFF off whenever it goes past it.
  if (FSum > 0x0FFFFFFF) FSum -= 0x0FFFFFFF;
}

void TCrcCheck::AddStr(std::string_view s) {
  for (char c : s) add_byte(static_cast<uint8_t>(c));
}

void TCrcCheck::AddBuf(const void* buf, int32_t count) {
  if (buf == nullptr || count <= 0) return;
  const auto* p = static_cast<const uint8_t*>(buf);
  for (int32_t i = 0; i < count; ++i) add_byte(p[i]);
}

void TCrcCheck::AddInt(int32_t v) {
  FSum = static_cast<int32_t>(static_cast<uint32_t>(FSum) + static_cast<uint32_t>(v));
}

std::string TCrcCheck::ToHex() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<uint32_t>(FSum)));
  return buf;
}

// ---- small text and number routines ----

std::string VersionText(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  // Example: 0x010203 gives " (v 1.2.3)"; the top byte is not shown.
  return " (v " + std::to_string((u >> 16) & 0xFF) + "." + std::to_string((u >> 8) & 0xFF) + "." +
         std::to_string(u & 0xFF) + ")";
}

uint32_t StrBytesToInt(std::string_view s, int32_t pos, int32_t n) {
  if (n < 1 || n > 4 || pos < 1) return 0;
  // pos is 1-based and the bytes are read big-endian: "\x01\x02" from pos 1 with n 2 gives 258.
  const size_t start = static_cast<size_t>(pos) - 1;
  if (start + static_cast<size_t>(n) > s.size()) return 0;
  uint32_t v = 0;
  for (int32_t k = 0; k < n; ++k) v = (v << 8) | static_cast<uint8_t>(s[start + k]);
  return v;
}

std::string IntToStrBytes4(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  std::string r(4, '\0');
  // Most significant byte first: 0x01020304 gives the bytes 01 02 03 04.
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>((u >> (24 - 8 * i)) & 0xFF);
  return r;
}

std::string WordToStrBytes2(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  std::string r(2, '\0');
  r[0] = static_cast<char>((u >> 8) & 0xFF);
  r[1] = static_cast<char>(u & 0xFF);
  return r;
}

bool IncBelow(int32_t& count, int32_t limit) {
  if (count >= limit) return false;
  ++count;
  return true;
}

char DosToWinChar(char c) {
  const unsigned u = static_cast<unsigned char>(c);
  // Maps bytes 128..175 to 192..239 and 224..239 to 240..255, maps 240 and 241 to 168 and 184, and
  // passes every other byte through.
  if (u >= 128 && u <= 175) return static_cast<char>(u + 64);
  if (u >= 224 && u <= 239) return static_cast<char>(u + 16);
  if (u == 240) return static_cast<char>(168);
  if (u == 241) return static_cast<char>(184);
  return c;
}

bool StartsWithTrimmed(std::string_view prefix, std::string_view s) {
  const std::string_view p = orv::trim_blanks(prefix);
  // The prefix loses blanks at both ends but s only at its start, so "ab" matches "  abc".
  return orv::trim_left_blanks(s).starts_with(p);
}

std::string HexDumpStr(std::string_view s) {
  return HexDumpBuf(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                    static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX)));
}

std::string HexDumpBuf(std::span<const uint8_t> buf, int32_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t cnt = n <= 0 ? 0 : std::min(static_cast<size_t>(n), buf.size());
  std::string r;
  r.reserve(cnt * 3);
  for (size_t i = 0; i < cnt; ++i) {
    // Each byte gives two upper-case digits and a space, including a trailing one: 0x0A, 0xFF
    // gives "0A FF ".
    r += kHex[buf[i] >> 4];
    r += kHex[buf[i] & 0x0F];
    r += ' ';
  }
  return r;
}

std::string HexDumpBufPrefix(std::span<const uint8_t> buf, int32_t n, std::string_view prefix) {
  return std::string(prefix) + HexDumpBuf(buf, n);
}

int32_t FindStrInBuf(std::string_view pattern, std::span<const uint8_t> buf, int32_t size) {
  // size is clipped to the buffer; the first matching offset is returned, and -1 for an empty
  // pattern or no match.
  const size_t sz = size <= 0 ? 0 : std::min(static_cast<size_t>(size), buf.size());
  const size_t m = pattern.size();
  if (m == 0 || m > sz) return -1;
  for (size_t p = 0; p + m <= sz; ++p) {
    if (std::memcmp(buf.data() + p, pattern.data(), m) == 0) return static_cast<int32_t>(p);
  }
  return -1;
}

void FillBuf(std::span<uint8_t> buf, int32_t n, uint8_t value) {
  const size_t cnt = n <= 0 ? 0 : std::min(static_cast<size_t>(n), buf.size());
  std::fill_n(buf.begin(), cnt, value);
}

int32_t BitsToBytes(int32_t n) {
  if (n <= 0) return 0;
  // Rounds up: 9 bits need 2 bytes.
  return n / 8 + (n % 8 > 0 ? 1 : 0);
}

void BitPosition(int32_t n, int32_t& byteIndex, int32_t& bitIndex, uint32_t& mask) {
  if (n < 0) {
    byteIndex = 0;
    bitIndex = 0;
    mask = 0;
    return;
  }
  // Example: bit 13 is in byte 1 at bit 5, with mask 0x20.
  byteIndex = n / 8;
  bitIndex = n % 8;
  mask = 1u << bitIndex;
}

bool IsHexDigit(char c) {
  // Lower-case letters do not count here; HexStrToInt upper-cases its text before calling
  // HexDigitValue.
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool HexDigitValue(char c, int32_t& v) {
  if (c >= '0' && c <= '9') {
    v = c - '0';
    return true;
  }
  if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
    return true;
  }
  return false;
}

bool HexStrToInt(std::string_view s, int32_t& v) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view digits(u);
  if (digits.starts_with("0X")) digits.remove_prefix(2);
  // Digits are counted after the prefix: "0x1f" becomes "1F" and gives 31, while nine digits fail.
  // A bare "0x" has no digits and gives 0 with true.
  if (digits.size() > 8) return false;  // would not fit in 32 bits
  uint32_t value = 0;
  for (char c : digits) {
    int32_t d = 0;
    if (!HexDigitValue(c, d)) return false;
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  v = static_cast<int32_t>(value);
  return true;
}

std::string NibbleToBinText(int32_t v) {
  std::string r = "0000";
  for (int i = 0; i < 4; ++i) {
    // Only the low four bits are shown: 5 gives "0101".
    if (v & (1 << (3 - i))) r[i] = '1';
  }
  return r;
}

std::string IntToBinText(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  std::string r;
  r.reserve(39);
  // Eight nibbles from the top, joined by dots, make 39 characters.
  for (int g = 7; g >= 0; --g) {
    r += NibbleToBinText(static_cast<int32_t>((u >> (4 * g)) & 0x0F));
    if (g > 0) r += '.';
  }
  return r;
}

bool IntToBool(int32_t v) {
  // Only exactly 1 is true; 2 gives false.
  return v == 1;
}

bool ByteToBool(uint8_t b) {
  return b != 0;
}

bool FirstToken(std::string_view s, int32_t& pos, std::string& tok) {
  const size_t p = s.find_first_of(std::string_view(" \t\n", 3));
  // pos is the 1-based position of the separator (its index plus one), or 0 when there is none;
  // only space, tab and newline separate.
  pos = p == std::string_view::npos ? 0 : static_cast<int32_t>(p + 1);
  const size_t len = p == std::string_view::npos ? s.size() : p;
  if (len == 0) {
    tok.clear();
    return false;
  }
  tok.assign(s.substr(0, len));
  return true;
}

std::string CutAtChar(std::string_view s, std::string& head, char ch) {
  const size_t p = s.find(ch);
  const size_t n = p == std::string_view::npos ? s.size() : p;
  // Text that is empty or starts with ch clears head and gives an empty rest. Example with '=': "a
  // = b" gives head "a" and rest " b".
  if (n == 0) {
    head.clear();
    return {};
  }
  head.assign(orv::trim_blanks(s.substr(0, n)));
  if (p == std::string_view::npos) return {};
  return std::string(s.substr(p + 1));
}

bool AfterSubstr(std::string_view sub, std::string_view s, std::string& rest) {
  if (sub.empty()) return false;
  const size_t p = s.find(sub);
  if (p == std::string_view::npos) return false;
  rest.assign(s.substr(p + sub.size()));
  return true;
}

namespace orv {
namespace {

// Steps 1-2 and 5 of the token readers: the token and the rest after it.
bool take_first_token(std::string_view s, std::string& tok, std::string& rest) {
  // Every byte up to 0x20 is trimmed from the start, but FirstToken ends a token only at space,
  // tab or newline, so an inner '\r' stays in the token.
  const std::string_view t = trim_left_blanks(s);
  int32_t pos = 0;
  rest.clear();
  if (!FirstToken(t, pos, tok)) return false;
  // The rest starts at the separator itself: "12 34" gives the token "12" and the rest " 34".
  if (pos != 0) rest.assign(t.substr(static_cast<size_t>(pos) - 1));
  return true;
}

}  // namespace
}  // namespace orv

std::string TakeInt(std::string_view s, int32_t& v) {
  std::string tok, rest;
  if (!orv::take_first_token(s, tok, rest)) {
    v = 0;
    return {};
  }
  v = orv::StrToInt(tok);
  return rest;
}

std::string TakeHexInt(std::string_view s, int32_t& v) {
  std::string tok, rest;
  // A token that is not hex gives v 0 and loses the rest as well.
  if (!orv::take_first_token(s, tok, rest) || !HexStrToInt(tok, v)) {
    v = 0;
    return {};
  }
  return rest;
}

std::string TakeToken(std::string_view s, std::string& tok) {
  std::string rest;
  // With no token, tok is cleared and the rest is empty.
  orv::take_first_token(s, tok, rest);
  return rest;
}

std::string TakeFloat(std::string_view s, double& v) {
  std::string tok, rest;
  if (!orv::take_first_token(s, tok, rest)) {
    v = 0.0;
    return {};
  }
  // A bad number gives 0 but, unlike TakeHexInt, the rest is still returned.
  try {
    v = StrToFloatDev(tok, '_');
  } catch (const orv::EConvertError&) {
    v = 0.0;
  }
  return rest;
}

std::string XorWithKey(std::string_view s, std::string_view key) {
  std::string r(s);
  // Applying the same key twice gives back s. Example with a two-byte key: byte 0 pairs with key
  // byte 1, and byte 1 with key byte 0.
  if (key.empty()) return r;
  for (size_t i = 0; i < r.size(); ++i) {
    // 1-based byte i+1 pairs with 1-based key byte ((i+1) mod len) + 1.
    r[i] = static_cast<char>(static_cast<uint8_t>(r[i]) ^
                             static_cast<uint8_t>(key[(i + 1) % key.size()]));
  }
  return r;
}
