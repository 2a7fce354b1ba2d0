/*
 * Tests a line-oriented file wrapper and the free helpers built over it. TextFile opens in mode
 * 'r', 'w' or 'a', records errno when an open fails, and returns lines through read_line until
 * eof. write_line adds LF unless another end is given. read_text_lines, split_text_lines,
 * write_text_lines and append_text_line are checked to split lines the same way and to report
 * failure by return value.
 */
#include "platform/text_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "temp_dir.h"

namespace orv {
namespace {

using Lines = std::vector<std::string>;

// Reads a whole file for comparison; a failed read is recorded against the test together with the
// path.
std::string slurp(const std::string& path) {
  std::string s;
  EXPECT_TRUE(read_file(path, s)) << path;
  return s;
}

// Reads line by line with TextFile, then requires eof, so a loop stopped by an error rather than
// the file end shows up.
Lines read_all(const std::string& path) {
  TextFile f;
  EXPECT_TRUE(f.open(path, 'r')) << path;
  Lines lines;
  std::string line;
  while (f.read_line(line)) lines.push_back(line);
  EXPECT_TRUE(f.eof());
  return lines;
}

TEST(TextFile, ReadLinesSplitsLikeTheTextSplitter) {
  struct Case {
    std::string content;
    Lines lines;
  };
  // Only LF ends a line, and a single CR right before it is removed while any other CR stays. A
  // last line without LF still counts, an empty file gives no lines, and NUL or high bytes pass
  // through.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r", {"a\r"}},  // a CR without LF is not a line end
      {"a\rb\n", {"a\rb"}},
      {"x\r\r\n", {"x\r"}},  // only one CR before the LF goes
      {std::string("n\0ul\nz", 6), {std::string("n\0ul", 4), "z"}},
      {"\xCF\xF0\xE8\r\n\xFF", {"\xCF\xF0\xE8", "\xFF"}},
  };
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.file("t.txt");
  for (const auto& c : cases) {
    write_file_atomic(path, c.content);
    EXPECT_EQ(read_all(path), c.lines) << c.content;
    EXPECT_EQ(split_text_lines(c.content), c.lines) << c.content;
    // The vector starts non-empty to show that read_text_lines replaces its content instead of
    // appending to it.
    Lines lines{"stale"};
    EXPECT_TRUE(read_text_lines(path, lines));
    EXPECT_EQ(lines, c.lines) << c.content;
  }
  // Lines of 100000 bytes check that read_line handles a line far longer than any small buffer.
  const std::string long_line(100000, 'q');
  write_file_atomic(path, long_line + "\n" + long_line);
  EXPECT_EQ(read_all(path), (Lines{long_line, long_line}));
}

TEST(TextFile, OpenModes) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.file("log.txt");
  TextFile f;

  EXPECT_FALSE(f.open(path, 'r'));
  // A failed open leaves the file closed, and last_error holds the errno, here ENOENT.
  EXPECT_EQ(f.last_error(), ENOENT);
  EXPECT_FALSE(f.is_open());
  // Appending never creates the file.
  EXPECT_FALSE(f.open(path, 'a'));
  EXPECT_EQ(f.last_error(), ENOENT);
  EXPECT_FALSE(file_exists(path));
  // 'x' is not a known mode, so open refuses it.
  EXPECT_FALSE(f.open(path, 'x'));
  EXPECT_FALSE(f.is_open());

  ASSERT_TRUE(f.open(path, 'w'));
  EXPECT_TRUE(f.is_open());
  EXPECT_EQ(f.path(), path);
  // 'w' creates the file; write_line ends the line with LF or the given end, while write adds no
  // end.
  EXPECT_TRUE(f.write_line("one"));
  EXPECT_TRUE(f.write_line("two", "\r\n"));
  EXPECT_TRUE(f.write("three"));
  f.close();
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(slurp(path), "one\ntwo\r\nthree");

  ASSERT_TRUE(f.open(path, 'a'));
  // 'a' writes after the existing bytes, and the empty line only ends the unterminated 'three'.
  EXPECT_TRUE(f.write_line(""));
  EXPECT_TRUE(f.write_line("four"));
  EXPECT_TRUE(f.flush());
  f.close();
  EXPECT_EQ(slurp(path), "one\ntwo\r\nthree\nfour\n");

  ASSERT_TRUE(f.open(path, 'w'));  // 'w' empties
  f.close();
  EXPECT_EQ(slurp(path), "");

  // Reading a closed or a write-only file gives nothing, writing a closed one fails.
  std::string line;
  // After close, read_line returns false with eof set, so a loop like read_all's ends at once.
  EXPECT_FALSE(f.read_line(line));
  EXPECT_TRUE(f.eof());
  EXPECT_FALSE(f.write("x"));
  EXPECT_FALSE(f.flush());
  ASSERT_TRUE(f.open(path, 'a'));
  // A file opened for appending cannot be read from.
  EXPECT_FALSE(f.read_line(line));
}

TEST(TextFile, ReopenClosesThePreviousFile) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  write_file_atomic(tmp.file("a"), "A\n");
  write_file_atomic(tmp.file("b"), "B\n");
  TextFile f;
  ASSERT_TRUE(f.open(tmp.file("a"), 'r'));
  // Opening b closes a without an explicit close, and reading then returns b's line only.
  ASSERT_TRUE(f.open(tmp.file("b"), 'r'));
  std::string line;
  ASSERT_TRUE(f.read_line(line));
  EXPECT_EQ(line, "B");
  EXPECT_TRUE(f.eof());
}

TEST(TextFile, WriteTextLines) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.file("w.txt");
  // Every line, the last included, gets LF or the given end, and an empty list gives an empty
  // file.
  ASSERT_TRUE(write_text_lines(path, {"a", "", "\xC0"}));
  EXPECT_EQ(slurp(path), "a\n\n\xC0\n");
  ASSERT_TRUE(write_text_lines(path, {"x"}, "\r\n"));
  EXPECT_EQ(slurp(path), "x\r\n");
  ASSERT_TRUE(write_text_lines(path, {}));
  EXPECT_EQ(slurp(path), "");
  // A missing folder makes the call return false instead of throwing.
  EXPECT_FALSE(write_text_lines(tmp.file("no/dir.txt"), {"x"}));
  Lines lines{"keep"};
  // A failed read leaves the output vector as it was.
  EXPECT_FALSE(read_text_lines(tmp.file("missing"), lines));
  EXPECT_EQ(lines, Lines{"keep"});
}

TEST(TextFile, AppendTextLineCreatesAndNeverThrows) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.file("log_service.txt");
  // Unlike open with 'a', append_text_line creates a missing file.
  EXPECT_TRUE(append_text_line(path, "first"));
  EXPECT_TRUE(append_text_line(path, "\xD1\xF2\xE0\xF0\xF2"));
  EXPECT_TRUE(append_text_line(path, ""));
  EXPECT_EQ(slurp(path), "first\n\xD1\xF2\xE0\xF0\xF2\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and restored at once; the new file
  // must carry 0644 less the mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // A missing folder, a folder given as the path and an empty path all return false; a throw would
  // fail the test.
  EXPECT_FALSE(append_text_line(tmp.file("no/such/dir.txt"), "x"));
  EXPECT_FALSE(append_text_line(tmp.path(), "x"));  // a folder
  EXPECT_FALSE(append_text_line("", "x"));
}

}  // namespace
}  // namespace orv
