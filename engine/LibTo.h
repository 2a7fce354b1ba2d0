#pragma once
// Field splitting of configuration lines, text <-> number conversions and small byte and text
// routines. Texts are Windows-1251 bytes; positions in texts are 1-based where a caller sees
// them, positions in buffers 0-based.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Quote-aware splitter of one line into at most `size` fields. A separator inside double
// quotes does not split; quotes stay in the field; bytes 0x00..0x20 around a field are trimmed.
// A line that ends inside an open quote gives the text after the last separator outside
// quotes as its last field, so nothing is lost silently.
class TSplitArray {
 public:
  // A size below 1 is taken as 1.
  TSplitArray(int32_t size, char dev);

  void SplitString(std::string_view strInp);
  // Field `ind` of the last split; "" outside 0..Count()-1.
  std::string GetField(int32_t ind) const;
  // First index whose field equals `substr` exactly; ind := -1 and false when none.
  bool FindField(std::string_view substr, int32_t& ind) const;
  int32_t Count() const { return nvar; }

 private:
  std::vector<std::string> List;
  int32_t FSize;
  int32_t nvar = 0;
  char Fdev;
};

// Entries 1..60 are used; entry 0 stays empty.
using splitArray1 = std::array<std::string, 61>;

// Splits as TSplitArray with capacity 60 into arr[1..n]; arr[n+1..60] become empty.
void SplitToArray(std::string_view s, char dev, splitArray1& arr);

// "" gives 0; anything else must be a decimal integer (orv::EConvertError otherwise).
int32_t StrToIntZero(std::string_view s);

// Real number whose decimal separator is `dev`; '_' chooses '.' when the text holds one,
// else ','. "" gives 0.0. Raises orv::EConvertError. No process-wide setting is touched.
double StrToFloatDev(std::string_view s, char dev);

// Text between a surrounding pair of double quotes; otherwise the text unchanged.
std::string DelQuotes(std::string_view s);

// Flushes the standard streams, writes one "URG" console line with msg to stderr (and "URG msg"
// to the fatal log when one is set) and ends the process at once with exit code 1 (other
// threads may still be running, so no exit handlers).
[[noreturn]] void FatalHalt(std::string_view msg);

namespace orv {
// Where FatalHalt's line also goes (the service's log file: its stderr is /dev/null once it has
// detached); none when null. Must not throw.
using FatalLog = void (*)(const std::string& line);
void set_fatal_log(FatalLog log);
}  // namespace orv

// counter := counter + 1 while below limit. The texts describe the fault; they are not shown.
void CountError(std::string_view t1, std::string_view t2, int32_t& counter, int32_t limit);

// Display column of exactly `width` characters (blanks added, or cut with "..." when
// width >= 4); "" for width <= 0.
std::string PadOrCut(std::string_view s, int32_t width);

// Dotted quad of 0..255; a field that is not an integer raises orv::EConvertError.
bool IsIPv4Str(std::string_view s);

// Additive byte sum, reduced by 0x0FFFFFFF whenever it climbs above it.
class TCrcCheck {
 public:
  TCrcCheck() = default;
  void Clear() { FSum = 0; }
  void AddStr(std::string_view s);
  // Adds `count` bytes from buf; count <= 0 adds nothing.
  void AddBuf(const void* buf, int32_t count);
  // Plain 32-bit wrapping addition, without the reduction.
  void AddInt(int32_t v);
  // Eight upper-case hexadecimal digits of the 32-bit pattern.
  std::string ToHex() const;
  int32_t Sum() const { return FSum; }

 private:
  void add_byte(uint8_t b);
  int32_t FSum = 0;
};

// Frame buffer of the link layer. A frame is at most 261 bytes and the link discards a
// gathering beyond 512 bytes, so a little more than that is enough: every station holds three.
inline constexpr int32_t PROT_BUF_SIZE = 520;
using ProtBuf = std::array<uint8_t, PROT_BUF_SIZE>;

// " (v a.b.c)" of bits 16-23, 8-15 and 0-7.
std::string VersionText(int32_t v);
// Big-endian value of the n bytes of s from 1-based pos. Gives 0 unless 1 <= n <= 4 and all
// n bytes lie within s.
uint32_t StrBytesToInt(std::string_view s, int32_t pos, int32_t n);
std::string IntToStrBytes4(int32_t v);
std::string WordToStrBytes2(int32_t v);
// count := count + 1 and true while count < limit.
bool IncBelow(int32_t& count, int32_t limit);
// One character from code page 866 to Windows-1251.
char DosToWinChar(char c);
bool StartsWithTrimmed(std::string_view prefix, std::string_view s);
// "41 42 " for "AB".
std::string HexDumpStr(std::string_view s);
// The first n bytes of buf (n is clamped to 0..buf.size()).
std::string HexDumpBuf(std::span<const uint8_t> buf, int32_t n);
std::string HexDumpBufPrefix(std::span<const uint8_t> buf, int32_t n, std::string_view prefix);
// First 0-based position p where the whole pattern lies in buf[0..size-1]; -1 when absent or
// when the pattern is empty. size is clamped to buf.size().
int32_t FindStrInBuf(std::string_view pattern, std::span<const uint8_t> buf, int32_t size);
// Sets the first n bytes (clamped to 0..buf.size()) to value.
void FillBuf(std::span<uint8_t> buf, int32_t n, uint8_t value);
// Bytes that hold n bits; 0 for n <= 0.
int32_t BitsToBytes(int32_t n);
// Byte index, bit index and mask of bit n; a negative n gives 0, 0 and the empty mask.
void BitPosition(int32_t n, int32_t& byteIndex, int32_t& bitIndex, uint32_t& mask);
// '0'..'9' and 'A'..'F' only.
bool IsHexDigit(char c);
bool HexDigitValue(char c, int32_t& v);
// Hexadecimal text (any case, optional "0x") to v; false, v unchanged, on a bad digit or on
// more than eight digits. "" and "0x" give 0.
bool HexStrToInt(std::string_view s, int32_t& v);
std::string NibbleToBinText(int32_t v);
// "0000.0000.0000.0000.0000.0000.0000.0001" for 1.
std::string IntToBinText(int32_t v);
bool IntToBool(int32_t v);
bool ByteToBool(uint8_t b);
// tok := text before the first blank, tab or line feed; pos := 1-based position of that
// separator, 0 when there is none. False (tok empty) when the token is empty.
bool FirstToken(std::string_view s, int32_t& pos, std::string& tok);
// head := trimmed text before the first ch; returns the text after it.
std::string CutAtChar(std::string_view s, std::string& head, char ch);
// rest := text after the first occurrence of sub (an empty sub is never found).
bool AfterSubstr(std::string_view sub, std::string_view s, std::string& rest);
// Token readers: take the first word of s (leading bytes <= 0x20 skipped), convert it and
// return the rest from the separator on. TakeInt raises orv::EConvertError on a bad number;
// the others give 0 on a bad token.
std::string TakeInt(std::string_view s, int32_t& v);
std::string TakeHexInt(std::string_view s, int32_t& v);
std::string TakeToken(std::string_view s, std::string& tok);
std::string TakeFloat(std::string_view s, double& v);
// Byte i (1-based) of s XOR key byte (i mod len(key)) + 1; an empty key leaves s unchanged.
std::string XorWithKey(std::string_view s, std::string_view key);
