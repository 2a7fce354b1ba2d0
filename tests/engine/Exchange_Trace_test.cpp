// The exchange traces of all lines together under one cap, a previous run's files included.

#include "engine/Exchange_Trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "platform/temp_dir.h"

namespace {

// The fixture points Program_Path into a temporary folder so traces land there, and turns tracing
// on. It saves and later restores the flag, the path and the total cap, because all three are
// process-wide, and it resets the group's state both before and after each test.
class ExchangeTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    saved_trace_ = Save_Obmen_v_File.load();
    saved_path_ = Program_Path;
    saved_cap_ = orv::exchange_traces().total_cap();
    Save_Obmen_v_File = true;
    Program_Path = dir_.path() + "/Orvastel";
    orv::exchange_traces().reset();
  }
  void TearDown() override {
    Save_Obmen_v_File = saved_trace_;
    Program_Path = saved_path_;
    orv::exchange_traces().set_total_cap(saved_cap_);
    orv::exchange_traces().reset();
  }

  // The sum covers every file in the folder, trace or not, which is why the bound below adds the
  // 1000 bytes of notes.txt.
  uint64_t BytesOnDisk() const {
    uint64_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) n += e.file_size();
    return n;
  }

  orv::testing::TempDir dir_;
  bool saved_trace_ = false;
  std::string saved_path_;
  uint64_t saved_cap_ = 0;
};

TEST_F(ExchangeTrace, AllLinesTogetherStayUnderTheTotalCapOldestFirst) {
  EXPECT_EQ(orv::kTraceTotalCapBytes, 64u * 1024 * 1024);
  // Left by an earlier run an hour ago.
  const std::string old_file = dir_.file("Thread9.txt.1");
  std::ofstream(old_file) << std::string(199, 'o') << "\n";
  const std::time_t hour_ago = std::time(nullptr) - 3600;
  const timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
  // Setting both access and modification times an hour back makes this file older than any trace
  // written during the test.
  ASSERT_EQ(::utimensat(AT_FDCWD, old_file.c_str(), times, 0), 0);
  std::ofstream(dir_.file("notes.txt")) << std::string(1000, 'n');  // not a trace

  // The five per-line caps of 100 add up to 500, more than the total of 300, so only the total cap
  // can keep the folder in bounds, by deleting the oldest files, the old file included.
  orv::exchange_traces().set_total_cap(300);
  std::vector<std::unique_ptr<TOpros_device>> lines;
  for (int n = 1; n <= 5; ++n) {
    lines.push_back(std::make_unique<TOpros_device>());
    lines.back()->Number_of_Thread = n;
    lines.back()->TraceCapBytes = 100;
  }
  const std::string text(29, 'a');  // 30 bytes with its line end
  for (int i = 0; i < 50; ++i) {
    // Each write is 30 bytes with its line end, and its first character is i mod 10, so the last
    // line in a file shows which write it was.
    lines[static_cast<size_t>(i % 5)]->Trace(std::to_string(i % 10) + text.substr(1));
    ASSERT_LE(BytesOnDisk(), 1000u + 300u) << i;
  }
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("notes.txt")));
  // The newest lines are kept: every line's last one.
  for (int n = 1; n <= 5; ++n) {
    std::ifstream in(dir_.file("Thread" + std::to_string(n) + ".txt"));
    std::string last, line;
    while (std::getline(in, line)) last = line;
    EXPECT_EQ(last.substr(0, 1), std::to_string((45 + n - 1) % 10)) << n;
  }
}

TEST(ExchangeTraceName, OnlyLineTraceFilesBelongToTheGroup) {
  // Any run of digits counts, leading zeros included; a missing number, another letter case,
  // another extension or anything after ".txt" does not.
  for (const char* name : {"Thread1.txt", "Thread40.txt", "Thread007.txt"}) {
    EXPECT_TRUE(orv::is_trace_file_name(name)) << name;
  }
  for (const char* name : {"Thread.txt", "ThreadX.txt", "Thread1.txt.1", "thread1.txt",
                           "Thread1.log", "log_service.txt", "Thread1.txtx"}) {
    EXPECT_FALSE(orv::is_trace_file_name(name)) << name;
  }
}

}  // namespace
