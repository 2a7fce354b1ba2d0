#pragma once
// Line-oriented text files: bytes in, bytes out, no code-page conversion.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class TextFile {
 public:
  TextFile() = default;
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // 'r': read an existing file; 'w': create or empty; 'a': append to an existing file.
  // Returns false (errno kept in last_error()) on failure or an unknown mode.
  bool open(const std::string& path, char mode);
  void close();
  bool is_open() const { return f_ != nullptr; }
  const std::string& path() const { return path_; }
  int last_error() const { return errno_; }

  // Reads the next line without its LF or CR LF. False at the end of the file.
  bool read_line(std::string& line);
  bool eof();
  // Writes the text and then the line end. False when the write fails.
  bool write_line(std::string_view line, std::string_view line_end = "\n");
  bool write(std::string_view text);
  bool flush();

 private:
  std::FILE* f_ = nullptr;
  std::string path_;
  int errno_ = 0;
};

// Every line of the file (LF or CR LF stripped); false when it cannot be read.
bool read_text_lines(const std::string& path, std::vector<std::string>& lines);
// Splits a text into lines the same way (a last line without an end is kept).
std::vector<std::string> split_text_lines(std::string_view text);
// Writes the lines, each followed by line_end, replacing the file.
bool write_text_lines(const std::string& path, const std::vector<std::string>& lines,
                      std::string_view line_end = "\n");
// Appends one line (and LF), creating the file when missing. False on any I/O error.
bool append_text_line(const std::string& path, std::string_view line);

}  // namespace orv
