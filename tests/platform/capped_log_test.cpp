#include "platform/capped_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/file_system.h"
#include "temp_dir.h"

namespace orv {
namespace {

std::string slurp(const std::string& path) {
  std::string text;
  return read_file(path, text) ? text : std::string("<missing>");
}

// Size of every file in the folder, by name.
std::map<std::string, uint64_t> sizes(const testing::TempDir& dir) {
  std::map<std::string, uint64_t> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    out[e.path().filename().string()] = e.file_size();
  }
  return out;
}

uint64_t total(const std::map<std::string, uint64_t>& files) {
  uint64_t n = 0;
  for (const auto& [name, bytes] : files) n += bytes;
  return n;
}

void make_file(const std::string& path, size_t bytes, std::time_t modified) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'o');
  const timespec times[2] = {{modified, 0}, {modified, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

const std::string kLine29(29, 'a');  // 30 bytes with its line end

TEST(CappedLog, AFileThatWouldPassItsCapBecomesThePreviousGeneration) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("log_service.txt");
  for (int n = 0; n < 10; ++n) {
    ASSERT_TRUE(append_capped_line(path, std::to_string(n) + kLine29.substr(1), 100));
  }
  // Three lines fit into 100 bytes; the tenth begins a new file.
  EXPECT_EQ(slurp(path), "9" + kLine29.substr(1) + "\n");
  const std::string previous = slurp(path + ".1");
  EXPECT_EQ(previous.size(), 90u);
  EXPECT_EQ(previous.substr(0, 1), "6");
  EXPECT_EQ(sizes(dir).size(), 2u);
  // A line longer than the cap still goes into an empty file.
  std::filesystem::remove(path);
  ASSERT_TRUE(append_capped_line(path, std::string(300, 'b'), 100));
  EXPECT_EQ(slurp(path).size(), 301u);
  EXPECT_FALSE(append_capped_line(dir.file("no/such/log.txt"), "x", 100));
}

TEST(CappedLog, AGroupDeletesTheOldestGenerationFirst) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  CappedLogGroup group(250, [](std::string_view) { return false; });
  // A: 3 lines, B: 3 lines, C: 2 lines = 240 bytes.
  for (const char* name : {"A", "A", "A", "B", "B", "B", "C", "C"}) {
    ASSERT_TRUE(group.append(dir.file(name), kLine29, 100));
  }
  EXPECT_EQ(total(sizes(dir)), 240u);
  // The next line would pass 250: A, written least recently, goes.
  ASSERT_TRUE(group.append(dir.file("C"), kLine29, 100));
  EXPECT_EQ(sizes(dir), (std::map<std::string, uint64_t>{{"B", 90}, {"C", 90}}));
  // B fills its file and begins a new one; the group's total stays under the cap throughout.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(group.append(dir.file(i % 3 == 0 ? "C" : "B"), kLine29, 100));
    const auto now = sizes(dir);
    ASSERT_LE(total(now), 250u) << i;
    EXPECT_EQ(group.total_bytes(), total(now)) << i;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("B.1")));
}

TEST(CappedLog, AGroupCountsWhatAnEarlierRunLeft) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::time_t now = std::time(nullptr);
  make_file(dir.file("Thread1.txt.1"), 200, now - 3600);
  make_file(dir.file("Thread2.txt"), 100, now - 60);
  make_file(dir.file("notes.txt"), 500, now - 7200);  // not one of the group
  CappedLogGroup group(350, [](std::string_view name) { return name.starts_with("Thread"); });
  ASSERT_TRUE(group.append(dir.file("Thread3.txt"), kLine29, 1000));
  EXPECT_EQ(group.total_bytes(), 330u);
  ASSERT_TRUE(group.append(dir.file("Thread3.txt"), kLine29, 1000));
  EXPECT_EQ(sizes(dir), (std::map<std::string, uint64_t>{
                            {"Thread2.txt", 100}, {"Thread3.txt", 60}, {"notes.txt", 500}}));
  EXPECT_EQ(group.total_bytes(), 160u);
}

}  // namespace
}  // namespace orv
