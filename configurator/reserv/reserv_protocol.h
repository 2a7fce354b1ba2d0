#pragma once
// The text lines of the redundancy link, without sockets: framing, the value line both ways,
// and the standby's command line. Texts are Windows-1251 bytes; every line ends with CR LF.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"

namespace dravelin {

// A connection sending this much without a line end is dropped.
constexpr size_t kMaxLineBytes = 64 * 1024;

// The bytes of one connection cut into lines (CR LF, a bare LF too); a line split across
// reads is kept until its end arrives.
class LineBuffer {
 public:
  // Appends the bytes and moves every complete line (without its end) into `lines`. False
  // when kMaxLineBytes arrived without a line end: the connection must go.
  bool append(std::string_view bytes, std::vector<std::string>& lines);

 private:
  std::string pending_;
};

// "<row>,<value>,<quality>,<time>,<name>" and CR LF; the time "dd.mm.yyyy hh:nn:ss", with
// ".zzz" when `with_ms`.
std::string value_line(int32_t row, double value, int32_t quality, orv::TDateTime time,
                       const std::string& name, bool with_ms);

struct ValueLine {
  int32_t row = 0;
  double value = 0.0;
  int32_t quality = 0;
  orv::TDateTime time = 0.0;
  std::string name;
};
// A value line: numbers that do not read give 0, a time that does not read gives `now`; the
// name is everything after the fourth ",".
ValueLine parse_value_line(std::string_view line, orv::TDateTime now);
// "dd.mm.yyyy h:nn:ss" with an optional ".zzz"; nullopt when it does not read.
std::optional<orv::TDateTime> parse_line_time(std::string_view text);

struct CommandLine {
  int32_t row = 0;
  bool on = false;
};
// "t", one character, the row, ",", "1" or "0": at least 5 characters, a row above 0 and a
// known state; nullopt otherwise.
std::optional<CommandLine> parse_command_line(std::string_view line);

}  // namespace dravelin
