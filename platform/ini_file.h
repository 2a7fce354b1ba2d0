#pragma once
// INI files as the configuration needs them: Windows-1251 bytes kept as they are, section
// and key names matched in any case, values trimmed, unknown sections and keys kept in place.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace orv {

class IniFile {
 public:
  IniFile() = default;
  // Loads the file when it exists; a missing file is an empty INI.
  explicit IniFile(std::string path);

  const std::string& path() const { return path_; }
  // Re-reads the file; false when it exists but cannot be read (the content is then empty).
  bool load();
  // Parses a text (LF or CR LF lines) in place of the file's content.
  void parse(std::string_view text);
  // The content as it would be written ("\r\n" or "\n" line ends).
  std::string text(std::string_view line_end = "\n") const;
  // Writes the content atomically to path(); throws EInOutError on failure.
  void UpdateFile(mode_t mode = 0644) const;

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::vector<std::string> Sections() const;

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // A value that is not an integer gives def.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // Read as "integer != 0"; a missing or non-integer value gives def.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Updates the key in place, or appends it to its section, or appends a new section.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);  // 1 / 0

  // 1-based number of the key's line, 0 when the key is absent.
  int KeyLine(std::string_view section, std::string_view key) const;
  // 1-based number of the first line that the reading passes over although it is neither blank
  // nor a comment (no "key=value", no "[section]", or a key before any section); 0 when none.
  int FirstUnreadLine() const;

  void EraseSection(std::string_view section);
  void DeleteKey(std::string_view section, std::string_view key);

 private:
  struct Line {
    std::string raw;      // the line as read (comments, blank lines, headers)
    std::string section;  // header: section name; key line: empty
    std::string key;      // key line: key name as written
    std::string value;    // key line: trimmed value
    enum Kind { kOther, kSection, kKey } kind = kOther;
  };
  int find_section(std::string_view section) const;  // index of the header line or -1
  int find_key(std::string_view section, std::string_view key) const;  // line index or -1
  int section_end(int header) const;  // index after the section's last key line

  std::string path_;
  std::vector<Line> lines_;
};

}  // namespace orv
