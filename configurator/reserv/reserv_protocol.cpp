/*
 * Implements the redundancy link's text protocol without sockets. LineBuffer cuts incoming bytes
 * into lines, value_line writes a value line, and the parsers read value lines, their time field
 * and standby command lines. Bad input never makes the parsers throw: numbers that do not read
 * become 0, a time that does not read becomes the caller's now, and a malformed command gives
 * nullopt.
 */
#include "configurator/reserv/reserv_protocol.h"

#include "platform/convert.h"

namespace dravelin {

bool LineBuffer::append(std::string_view bytes, std::vector<std::string>& lines) {
  pending_.append(bytes);
  size_t start = 0;
  // Each turn takes one complete line: "a\r\nb" yields "a" and keeps "b" for the next append.
  for (size_t lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n', start)) {
    size_t end = lf;
    // A CR is stripped only when it comes just before the LF, so a bare LF ends a line too.
    if (end > start && pending_[end - 1] == '\r') --end;
    lines.emplace_back(pending_, start, end - start);
    start = lf + 1;
  }
  pending_.erase(0, start);
  // Only the unfinished tail is measured, so the call fails only on 64 KiB or more without a line
  // end; those bytes are discarded.
  if (pending_.size() >= kMaxLineBytes) {
    pending_.clear();
    return false;
  }
  return true;
}

std::string value_line(int32_t row, double value, int32_t quality, orv::TDateTime time,
                       const std::string& name, bool with_ms) {
  return std::to_string(row) + "," + orv::FloatToStr(value) + "," + std::to_string(quality) + "," +
         orv::FormatDateTime(with_ms ? "dd.mm.yyyy hh:nn:ss.zzz" : "dd.mm.yyyy hh:nn:ss", time) +
         "," + name + "\r\n";
}

std::optional<orv::TDateTime> parse_line_time(std::string_view t) {
  // dd.mm.yyyy h[h]:nn:ss[.zzz]
  size_t i = 0;
  // Reads min to max digits: with (1, 2), "7." reads 7 and stops at the dot.
  auto number = [&](size_t min, size_t max, int& out) {
    size_t n = 0;
    out = 0;
    while (i < t.size() && n < max && t[i] >= '0' && t[i] <= '9')
      out = out * 10 + (t[i++] - '0'), ++n;
    return n >= min;
  };
  // A separator character is consumed even when it does not match, but a mismatch fails the whole
  // parse anyway.
  auto sep = [&](char c) { return i < t.size() && t[i++] == c; };
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!(number(1, 2, d) && sep('.') && number(1, 2, mo) && sep('.') && number(4, 4, y) &&
        sep(' ') && number(1, 2, h) && sep(':') && number(2, 2, mi) && sep(':') && number(2, 2, s)))
    return std::nullopt;
  // Anything after the seconds must be exactly "." and three digits; ".5" or a trailing space
  // fails.
  if (i < t.size()) {
    if (!(sep('.') && number(3, 3, ms)) || i != t.size()) return std::nullopt;
  }
  orv::TDateTime dt = 0.0;
  // Numbers that read but form no real date, such as day 31 of month 2, fail here.
  if (!orv::TryEncodeDateTime({y, mo, d, h, mi, s, ms}, dt)) return std::nullopt;
  return dt;
}

ValueLine parse_value_line(std::string_view line, orv::TDateTime now) {
  std::string_view field[4];
  size_t start = 0;
  // Splits the first four fields on commas; a missing field is empty, and start moves past the
  // end.
  for (auto& f : field) {
    const size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      f = start <= line.size() ? line.substr(start) : std::string_view();
      start = line.size() + 1;
      continue;
    }
    f = line.substr(start, comma - start);
    start = comma + 1;
  }
  ValueLine v;
  v.row = orv::StrToIntDef(field[0], 0);
  if (!orv::TryStrToFloat(field[1], '.', v.value)) v.value = 0.0;
  v.quality = orv::StrToIntDef(field[2], 0);
  v.time = parse_line_time(field[3]).value_or(now);
  // The name is the whole rest and may itself contain commas; with fewer than four commas it stays
  // empty.
  if (start <= line.size()) v.name = std::string(line.substr(start));
  return v;
}

std::optional<CommandLine> parse_command_line(std::string_view line) {
  // The second character is never checked: "t 12,1" gives row 12, on.
  if (line.size() < 5 || line[0] != 't') return std::nullopt;
  const std::string_view rest = line.substr(2);
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos || comma == 0 || comma + 1 >= rest.size())
    return std::nullopt;
  const int32_t row = orv::StrToIntDef(rest.substr(0, comma), 0);
  if (row <= 0) return std::nullopt;
  // Only the character right after the comma counts; whatever follows it is ignored.
  const char state = rest[comma + 1];
  if (state != '1' && state != '0') return std::nullopt;
  return CommandLine{row, state == '1'};
}

}  // namespace dravelin
