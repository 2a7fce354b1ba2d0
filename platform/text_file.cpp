/*
 * Wraps a C stdio stream for line-by-line byte reading and writing, keeping the last errno in
 * errno_ for the caller. open closes any earlier stream first, so one TextFile can be reused.
 * read_line strips LF or CR LF, and split_text_lines strips them the same way from text already in
 * memory. write_text_lines goes open, write_line for each line, flush, close, and judges success
 * by last_error only after close, because close records an fclose failure there. append_text_line
 * skips stdio and writes through an O_APPEND descriptor.
 */
#include "platform/text_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "platform/file_system.h"

namespace orv {

TextFile::~TextFile() {
  close();
}

// The 'e' in the fopen modes asks for close-on-exec, as O_CLOEXEC does on the append path.
bool TextFile::open(const std::string& path, char mode) {
  close();
  path_ = path;
  // Cleared so that a failed open reports only its own error, not one left from the previous
  // stream.
  errno_ = 0;
  std::FILE* f = nullptr;
  switch (mode) {
    case 'r':
      f = std::fopen(path.c_str(), "rbe");
      break;
    case 'w':
      f = std::fopen(path.c_str(), "wbe");
      break;
    case 'a': {
      // Appending never creates: a missing file is the caller's decision.
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) {
        f = ::fdopen(fd, "ab");
        if (f == nullptr) {
          // No stream owns the descriptor, so it is closed here; errno is saved around close so
          // the check below reports the fdopen cause.
          const int err = errno;
          ::close(fd);
          errno = err;
        }
      }
      break;
    }
    default:
      errno_ = EINVAL;
      return false;
  }
  if (f == nullptr) {
    errno_ = errno;
    return false;
  }
  f_ = f;
  return true;
}

void TextFile::close() {
  if (f_ == nullptr) return;
  // An fclose failure, such as a buffered write that fails on the final flush, is kept for
  // write_text_lines to read after close.
  if (std::fclose(f_) != 0) errno_ = errno;
  f_ = nullptr;
}

bool TextFile::read_line(std::string& line) {
  if (f_ == nullptr) return false;
  char* buf = nullptr;
  size_t cap = 0;
  errno = 0;
  // getline returns -1 both at end of file and on error; only ferror tells them apart, and only an
  // error records errno.
  const ssize_t n = ::getline(&buf, &cap, f_);
  if (n < 0) {
    if (std::ferror(f_)) errno_ = errno;
    std::free(buf);
    return false;
  }
  size_t len = static_cast<size_t>(n);
  // Only a final LF is stripped, then one CR before it: "ab\r\n" gives "ab", while "ab\r" at the
  // end of the file keeps its CR.
  if (len > 0 && buf[len - 1] == '\n') {
    --len;
    if (len > 0 && buf[len - 1] == '\r') --len;
  }
  line.assign(buf, len);
  std::free(buf);
  return true;
}

bool TextFile::eof() {
  if (f_ == nullptr) return true;
  // Peeks one byte and pushes it back, so the end is seen before a read_line would fail.
  const int c = std::getc(f_);
  if (c == EOF) return true;
  std::ungetc(c, f_);
  return false;
}

bool TextFile::write(std::string_view text) {
  if (f_ == nullptr) {
    errno_ = EBADF;
    return false;
  }
  if (text.empty()) return true;
  if (std::fwrite(text.data(), 1, text.size(), f_) != text.size()) {
    errno_ = errno;
    return false;
  }
  return true;
}

bool TextFile::write_line(std::string_view line, std::string_view line_end) {
  return write(line) && write(line_end);
}

bool TextFile::flush() {
  if (f_ == nullptr) {
    errno_ = EBADF;
    return false;
  }
  if (std::fflush(f_) != 0) {
    errno_ = errno;
    return false;
  }
  return true;
}

std::vector<std::string> split_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // An empty text gives no lines, and a final "\n" adds no empty line: "a\r\nb\n" and "a\r\nb"
  // both give "a", "b". A CR is dropped only before an LF.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const bool has_end = nl != std::string_view::npos;
    if (!has_end) nl = text.size();
    size_t len = nl - pos;
    if (has_end && len > 0 && text[nl - 1] == '\r') --len;
    lines.emplace_back(text.substr(pos, len));
    pos = nl + 1;
  }
  return lines;
}

bool read_text_lines(const std::string& path, std::vector<std::string>& lines) {
  std::string content;
  if (!read_file(path, content)) return false;
  lines = split_text_lines(content);
  return true;
}

bool write_text_lines(const std::string& path, const std::vector<std::string>& lines,
                      std::string_view line_end) {
  TextFile f;
  if (!f.open(path, 'w')) return false;
  for (const auto& line : lines) {
    if (!f.write_line(line, line_end)) return false;
  }
  if (!f.flush()) return false;
  f.close();
  // close may have recorded an fclose error, which the earlier checks cannot see.
  return f.last_error() == 0;
}

bool append_text_line(const std::string& path, std::string_view line) {
  try {
    std::string data;
    data.reserve(line.size() + 1);
    data.append(line);
    data += '\n';
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // One write call, so that lines from several threads do not interleave.
    std::string_view rest(data);
    bool ok = true;
    while (!rest.empty()) {
      // A short write goes on with the rest of the data, and EINTR retries the same call.
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // A close error counts as a failure too.
    if (::close(fd) != 0) ok = false;
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace orv
