// The library's log file: dated lines, control characters blanked, bounded size.

#include "opcua/fexlor4_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace orv::fexlor4 {
namespace {

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Fexlor4Log : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so each test gets its own directory. That keeps the
    // log and its ".1" sibling apart from other runs, and TearDown deletes them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "fexlor4-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/" + kLogFileName;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(Fexlor4Log, LinesStartWithLocalDateAndTimeAndStayOneLineEach) {
  ASSERT_TRUE(append_log_line(path_, "first"));
  ASSERT_TRUE(append_log_line(path_,
                              "two\nlines\tand\x7f"
                              "control"));
  ASSERT_TRUE(append_log_line(path_, std::string(2000, 'x')));
  const std::vector<std::string> lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, stamp)) << lines[0];
  EXPECT_EQ(m[1].str(), "first");
  ASSERT_TRUE(std::regex_match(lines[1], m, stamp)) << lines[1];
  // The newline, the tab and the DEL byte each come out as a single space, so the message stays on
  // one line.
  EXPECT_EQ(m[1].str(), "two lines and control");
  ASSERT_TRUE(std::regex_match(lines[2], m, stamp));
  // The 2000-character message is expected back cut to its first 500 characters.
  EXPECT_EQ(m[1].str(), std::string(500, 'x'));

  // 2024-05-06 07:08:09 in the zone of the process.
  std::tm tm{};
  // tm_year counts from 1900 (124 gives 2024) and tm_mon counts from 0 (4 gives May).
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // A value of -1 lets mktime decide daylight saving, so the local time round-trips to the same
  // text.
  tm.tm_isdst = -1;
  EXPECT_EQ(log_time_text(std::mktime(&tm)), "2024-05-06 07:08:09");
}

TEST_F(Fexlor4Log, AFullFileMakesWayForANewOneAndOnlyOneOldOneIsKept) {
  for (const char* previous : {"older", "old"}) {
    {
      std::ofstream out(path_, std::ios::trunc);
      // The file already holds more than kLogLimitBytes, so the next append moves it to ".1" and
      // starts a new one. The second pass replaces "older" with "old", leaving two files.
      out << previous << "\n" << std::string(kLogLimitBytes, 'y') << "\n";
    }
    ASSERT_TRUE(append_log_line(path_, "fresh"));
    const std::vector<std::string> now = lines_of(path_);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].find(" fresh"), std::string::npos);
    EXPECT_EQ(lines_of(path_ + ".1").front(), previous);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            2);
  // Below the limit nothing moves.
  ASSERT_TRUE(append_log_line(path_, "again"));
  // The new file holds only one short line, so this append stays below the limit.
  EXPECT_EQ(lines_of(path_).size(), 2u);
}

}  // namespace
}  // namespace orv::fexlor4
