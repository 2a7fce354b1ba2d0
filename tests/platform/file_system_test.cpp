/*
 * Tests the file helpers: splitting a path into folder and name, existence checks that tell files
 * from folders and follow symbolic links, atomic writes that replace content and mode, and reads
 * that leave their output alone on failure. Each test works inside its own TempDir. The two local
 * helpers list a folder and read permission bits, so the tests can check what the writes actually
 * left on disk, such as a leftover temporary file or a wrong mode.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "temp_dir.h"

namespace orv {
namespace {

// Returns the folder's names without "." and "..". A folder that cannot be opened gives an empty
// list, which the tests then report as a mismatch. The order is whatever readdir yields, which is
// harmless because every comparison here is against a list of one name.
std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a regular
// file with st_mode 0100644 gives 0644. A failed stat gives 0, which matches no expected mode.
mode_t file_mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FileSystem, PathParts) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  };
  // Each path splits at its last slash, and the folder keeps that slash, so folder plus name gives
  // the path back: "/a/b/c.txt" gives "/a/b/" and "c.txt". A path ending in a slash has an empty
  // name, and a path without a slash has an empty folder.
  const Case cases[] = {
      {"/a/b/c.txt", "/a/b/", "c.txt"}, {"c.txt", "", "c.txt"}, {"/c.txt", "/", "c.txt"},
      {"/a/b/", "/a/b/", ""},           {"", "", ""},           {"a/b", "a/", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_file_dir(c.path), c.dir) << c.path;
    EXPECT_EQ(extract_file_name(c.path), c.name) << c.path;
  }
}

TEST(FileSystem, ExistenceChecks) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string f = tmp.file("f.txt");
  EXPECT_FALSE(file_exists(f));
  write_file_atomic(f, "x");
  EXPECT_TRUE(file_exists(f));
  EXPECT_FALSE(directory_exists(f));
  EXPECT_TRUE(directory_exists(tmp.path()));
  EXPECT_FALSE(file_exists(tmp.path()));
  const std::string link = tmp.file("link");
  // A symbolic link to a regular file counts as an existing file, so file_exists follows links
  // rather than looking at the link itself.
  ASSERT_EQ(::symlink(f.c_str(), link.c_str()), 0);
  EXPECT_TRUE(file_exists(link));
  EXPECT_FALSE(file_exists(tmp.file("missing")));
  EXPECT_FALSE(directory_exists(tmp.file("missing")));
}

TEST(FileSystem, WriteAtomicReplacesContentAndMode) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string f = tmp.file("cnf.ini");
  // The explicit length of 6 keeps the embedded NUL and the bytes after it, so the round trip
  // shows that neither the write nor the read stops at a NUL.
  const std::string bytes("a\0\xC0\xFF\r\n", 6);
  write_file_atomic(f, bytes);
  std::string back;
  ASSERT_TRUE(read_file(f, back));
  EXPECT_EQ(back, bytes);
  // With no mode argument the written file ends up with 0644. Later writes with and without a mode
  // show that the mode is replaced on each write.
  EXPECT_EQ(file_mode(f), 0644u);

  write_file_atomic(f, "new", 0600);
  ASSERT_TRUE(read_file(f, back));
  EXPECT_EQ(back, "new");
  EXPECT_EQ(file_mode(f), 0600u);

  write_file_atomic(f, "");
  ASSERT_TRUE(read_file(f, back));
  EXPECT_EQ(back, "");
  // No temporary file is left behind.
  EXPECT_EQ(folder_entries(tmp.path()), std::vector<std::string>{"cnf.ini"});

  // A large content is written whole.
  const std::string big(3 * 1024 * 1024 + 7, 'z');
  write_file_atomic(f, big);
  ASSERT_TRUE(read_file(f, back));
  EXPECT_EQ(back, big);
}

TEST(FileSystem, WriteAtomicFailureKeepsTheOldFile) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string missing_dir = tmp.file("nope/cnf.ini");
  try {
    write_file_atomic(missing_dir, "x");
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    // The error message must carry both the full path and the system's text for a missing folder.
    EXPECT_NE(std::string(e.what()).find(missing_dir), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
        << e.what();
  }

  // The target is a folder: the rename fails, the folder and its content stay.
  const std::string target = tmp.file("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  write_file_atomic(target + "/inside", "old");
  // Renaming a file over a non-empty folder fails, so the write throws. The checks that follow
  // show that the folder and its file are untouched and that no temporary file stays beside the
  // target.
  EXPECT_THROW(write_file_atomic(target, "x"), EInOutError);
  std::string back;
  ASSERT_TRUE(read_file(target + "/inside", back));
  EXPECT_EQ(back, "old");
  EXPECT_EQ(folder_entries(tmp.path()), std::vector<std::string>{"target"});

  // A folder that cannot be written (only meaningful when permissions apply to us).
  if (::geteuid() != 0) {
    const std::string ro = tmp.file("ro");
    ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
    write_file_atomic(ro + "/f", "old");
    ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
    EXPECT_THROW(write_file_atomic(ro + "/f", "new"), EInOutError);
    ::chmod(ro.c_str(), 0755);
    ASSERT_TRUE(read_file(ro + "/f", back));
    EXPECT_EQ(back, "old");
    EXPECT_EQ(folder_entries(ro), std::vector<std::string>{"f"});
  }
}

TEST(FileSystem, ReadFile) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  std::string content = "keep";
  // On failure read_file leaves the caller's string as it was, both for a missing path and for a
  // folder.
  EXPECT_FALSE(read_file(tmp.file("missing"), content));
  EXPECT_EQ(content, "keep");
  EXPECT_FALSE(read_file(tmp.path(), content));  // a folder is not a file
  EXPECT_EQ(content, "keep");
}

}  // namespace
}  // namespace orv
