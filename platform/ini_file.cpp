/*
 * Keeps an INI file as a list of lines, each with its original text, so rewriting it keeps
 * comments, blank lines and unknown lines. load reads the file and parse marks each line as a
 * section header, a key (only after some header) or other. Lookups find the first header that
 * matches case-insensitively under cp1251, then scan its keys up to the next header. Writes change
 * a line's raw text in place or insert new lines; text() joins the raw lines back, and UpdateFile
 * writes that text to the file atomically.
 */
#include "platform/ini_file.h"

#include <cerrno>
#include <cstddef>
#include <utility>

#include "platform/convert.h"
#include "platform/cp1251.h"
#include "platform/file_system.h"
#include "platform/text_file.h"

namespace orv {

namespace {

bool is_blank(char c) {
  // Every control character and the space count as blank, so tabs and NULs are trimmed along with
  // spaces.
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A value must stay on its line: a line break inside it would start new keys or sections.
std::string one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {
  load();
}

bool IniFile::load() {
  lines_.clear();
  // An IniFile without a path starts empty and counts as loaded.
  if (path_.empty()) return true;
  std::string content;
  // A failed read still succeeds, with no lines, when errno is ENOENT: a missing file is an empty
  // file.
  if (!read_file(path_, content)) return errno == ENOENT;
  parse(content);
  return true;
}

void IniFile::parse(std::string_view text) {
  lines_.clear();
  bool in_section = false;
  for (auto& raw : split_text_lines(text)) {
    Line line;
    const std::string_view t = trim(raw);
    if (!t.empty() && t.front() != ';' && t.front() != '#') {
      if (t.front() == '[' && t.back() == ']' && t.size() >= 2) {
        line.kind = Line::kSection;
        line.section = std::string(trim(t.substr(1, t.size() - 2)));
        in_section = true;
      } else if (const size_t eq = t.find('='); eq != std::string_view::npos && in_section) {
        const std::string_view key = trim(t.substr(0, eq));
        if (!key.empty()) {
          line.kind = Line::kKey;
          line.key = std::string(key);
          line.value = std::string(trim(t.substr(eq + 1)));
        }
      }
    }
    // Every line keeps its raw text whatever its kind, which is what text() writes back.
    line.raw = std::move(raw);
    lines_.push_back(std::move(line));
  }
}

std::string IniFile::text(std::string_view line_end) const {
  size_t size = 0;
  for (const auto& line : lines_) size += line.raw.size() + line_end.size();
  std::string out;
  out.reserve(size);
  for (const auto& line : lines_) {
    out += line.raw;
    out += line_end;
  }
  return out;
}

void IniFile::UpdateFile(mode_t mode) const {
  write_file_atomic(path_, text(), mode);
}

int IniFile::find_section(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Line::kSection && cp1251_iequals(lines_[i].section, section)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int IniFile::find_key(std::string_view section, std::string_view key) const {
  const int header = find_section(section);
  if (header < 0) return -1;
  // The scan stops at the next header, so only the first copy of a repeated section is searched.
  for (size_t i = static_cast<size_t>(header) + 1; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == Line::kSection) break;
    if (line.kind == Line::kKey && cp1251_iequals(line.key, key)) return static_cast<int>(i);
  }
  return -1;
}

int IniFile::KeyLine(std::string_view section, std::string_view key) const {
  // A 1-based line number: find_key's -1 for a missing key becomes 0.
  return find_key(section, key) + 1;
}

// Reports the first kOther line that is neither blank nor a comment (a key above any header, or
// unparsed text), 1-based; 0 when every line was understood.
int IniFile::FirstUnreadLine() const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind != Line::kOther) continue;
    const std::string_view t = trim(lines_[i].raw);
    if (!t.empty() && t.front() != ';' && t.front() != '#') return static_cast<int>(i) + 1;
  }
  return 0;
}

int IniFile::section_end(int header) const {
  // The result is the index after the section's last key, so comments and blank lines that trail
  // the section stay below new keys. Example: header at 2, keys at 3 and 4, blank at 5 gives 5; a
  // header with no keys gives 3.
  int end = header + 1;
  for (size_t i = static_cast<size_t>(header) + 1; i < lines_.size(); ++i) {
    if (lines_[i].kind == Line::kSection) break;
    if (lines_[i].kind == Line::kKey) end = static_cast<int>(i) + 1;
  }
  return end;
}

bool IniFile::SectionExists(std::string_view section) const {
  return find_section(section) >= 0;
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  return find_key(section, key) >= 0;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> names;
  for (const auto& line : lines_) {
    if (line.kind != Line::kSection) continue;
    bool seen = false;
    // Names compare case-insensitively; the first spelling is kept.
    for (const auto& n : names) seen = seen || cp1251_iequals(n, line.section);
    if (!seen) names.push_back(line.section);
  }
  return names;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  const int i = find_key(section, key);
  return i >= 0 ? lines_[static_cast<size_t>(i)].value : std::string(def);
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const int i = find_key(section, key);
  if (i < 0) return def;
  int32_t v = 0;
  // A value that does not parse gives def, not 0.
  return TryStrToInt(lines_[static_cast<size_t>(i)].value, v) ? v : def;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  const int i = find_key(section, key);
  if (i < 0) return def;
  int32_t v = 0;
  return TryStrToInt(lines_[static_cast<size_t>(i)].value, v) ? v != 0 : def;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // Trimmed, with line breaks made blanks, so parse later reads back the same value.
  const std::string v(trim(one_line(value)));
  const int i = find_key(section, key);
  if (i >= 0) {
    Line& line = lines_[static_cast<size_t>(i)];
    line.value = v;
    // The line is rebuilt as key=value, which drops its original spacing around "=".
    line.raw = line.key + "=" + v;
    return;
  }
  Line line;
  line.kind = Line::kKey;
  line.key = std::string(trim(one_line(key)));
  line.value = v;
  line.raw = line.key + "=" + v;
  const int header = find_section(section);
  if (header >= 0) {
    // A new key goes into the first copy of the section, right after its last key.
    lines_.insert(lines_.begin() + section_end(header), std::move(line));
    return;
  }
  // A blank line separates a new section from text above it, unless the last line is already
  // blank.
  if (!lines_.empty() && !trim(lines_.back().raw).empty()) lines_.push_back(Line{});
  Line head;
  head.kind = Line::kSection;
  head.section = std::string(trim(one_line(section)));
  head.raw = "[" + head.section + "]";
  lines_.push_back(std::move(head));
  lines_.push_back(std::move(line));
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, IntToStr(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::EraseSection(std::string_view section) {
  // Every copy of the section goes, so that no later duplicate comes to light.
  for (int header = find_section(section); header >= 0; header = find_section(section)) {
    size_t end = static_cast<size_t>(header) + 1;
    while (end < lines_.size() && lines_[end].kind != Line::kSection) ++end;
    lines_.erase(lines_.begin() + header, lines_.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  // Searches again after each erase because indices shift; every duplicate of the key in the first
  // section copy goes.
  for (int i = find_key(section, key); i >= 0; i = find_key(section, key)) {
    lines_.erase(lines_.begin() + i);
  }
}

}  // namespace orv
