#include "platform/zone_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/date_time.h"
#include "platform/zone_env.h"

namespace orv {
namespace {

class ZoneState : public orv::testing::ZoneTest {};

constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

std::tm local_fields(int year, int month, int day, int hour, int minute, int second, int isdst) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = isdst;
  return tm;
}

// The summer-time bit picks the instant of a local time shown twice; elsewhere the zone's rules
// decide, and the instant converts back to the same fields.
TEST_F(ZoneState, LocalToUtcTakesTheSummerTimeBitAndConvertsBack) {
  struct Case {
    const char* name;
    const char* tz;
    std::tm local;
    int64_t unix_s;
    int gmtoff;  // of the instant found
  };
  const Case cases[] = {
      {"clocks put back, summer time", kCentralEurope, local_fields(2024, 10, 27, 2, 30, 0, 1),
       1729989000, 7200},
      {"clocks put back, standard time", kCentralEurope, local_fields(2024, 10, 27, 2, 30, 0, 0),
       1729992600, 3600},
      {"summer, rules decide", kCentralEurope, local_fields(2024, 7, 15, 12, 0, 0, -1), 1721037600,
       7200},
      {"winter, rules decide", kCentralEurope, local_fields(2024, 1, 15, 12, 0, 0, -1), 1705316400,
       3600},
      // The second before 1970 is -1, mktime's error value too.
      {"second before 1970", "UTC", local_fields(1969, 12, 31, 23, 59, 59, -1), -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_zone(c.tz);
    std::tm tm = c.local;
    std::time_t t = 0;
    ASSERT_TRUE(zone::local_to_utc(tm, t));
    EXPECT_EQ(static_cast<int64_t>(t), c.unix_s);
    std::tm back{};
    ASSERT_TRUE(zone::utc_to_local(t, back));
    EXPECT_EQ(back.tm_gmtoff, c.gmtoff);
    EXPECT_EQ(back.tm_isdst > 0, c.gmtoff == 7200);
    EXPECT_EQ(back.tm_year, c.local.tm_year);
    EXPECT_EQ(back.tm_mon, c.local.tm_mon);
    EXPECT_EQ(back.tm_mday, c.local.tm_mday);
    EXPECT_EQ(back.tm_hour, c.local.tm_hour);
    EXPECT_EQ(back.tm_min, c.local.tm_min);
    EXPECT_EQ(back.tm_sec, c.local.tm_sec);
  }
}

// A local time the clock skips, taken as standard time, is the instant as far past the change
// as it is into the gap; the fields come back as the clock showed that instant.
TEST_F(ZoneState, LocalToUtcNormalisesASkippedTime) {
  use_zone(kCentralEurope);
  std::tm tm = local_fields(2024, 3, 31, 2, 30, 0, 0);
  std::time_t t = 0;
  ASSERT_TRUE(zone::local_to_utc(tm, t));
  EXPECT_EQ(static_cast<int64_t>(t), 1711848600);
  EXPECT_EQ(tm.tm_hour, 3);
  EXPECT_EQ(tm.tm_min, 30);
  EXPECT_GT(tm.tm_isdst, 0);
}

// Threads converting times while another reads the zone again: every read of the zone state
// is ordered (a race detector sees no conflicting access), and each conversion gives what it
// gave before. Nothing here touches the zone before the threads start, so the zone is first
// read by a conversion; the counters are relaxed on purpose, to order nothing but the start.
TEST(ZoneStateThreads, ConversionsAndReloadsTakeTurns) {
  constexpr int kConverters = 4;
  constexpr int kMinRounds = 500;
  std::atomic<int> converted{0};
  std::atomic<bool> reloads_done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConverters; ++i) {
    threads.emplace_back([&, i] {
      std::vector<TDateTime> first;
      for (int r = 0; r < kMinRounds || !reloads_done.load(std::memory_order_relaxed); ++r) {
        const int64_t ms = 1700000000000 + int64_t{i} * 3600000 + (r % 16) * 60000;
        const TDateTime local = UnixMsToLocalDateTime(ms);
        if (r < 16) {
          first.push_back(local);
        } else if (local != first[static_cast<size_t>(r % 16)]) {
          ++wrong;
        }
        converted.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  threads.emplace_back([&] {
    while (converted.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    for (int r = 0; r < 200; ++r) {
      zone::reload();
      LocalZone zone;
      int32_t offset = 0;
      if (!zone.OffsetSeconds(EncodeDate(2024, 7, 1), offset)) ++wrong;
    }
    reloads_done.store(true, std::memory_order_relaxed);
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The zone module is the only caller of the C library's zone functions in the program's own
// code: a call anywhere else would read the zone state beside a thread that re-reads it.
TEST(ZoneStateCallers, OnlyTheZoneModuleCallsTheCLibrary) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(ORV_TEST_DATA_DIR).parent_path().parent_path();
  const std::regex call(
      R"((^|[^\w.>:])(std::|::)?(localtime|localtime_r|mktime|timelocal|tzset|strftime|ctime|)"
      R"(ctime_r|asctime|asctime_r|put_time|strptime|getdate)\s*\()");
  const fs::path allowed = root / "platform" / "zone_state.cpp";
  std::vector<std::string> found;
  int files = 0;
  for (const char* folder :
       {"engine", "service", "platform", "opcua", "opcda", "configurator", "tools"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root / folder, ec), end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      const std::string ext = p.extension().string();
      if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
      ++files;
      if (p == allowed) continue;
      std::ifstream in(p);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        const size_t comment = line.find("//");
        if (comment != std::string::npos) line.resize(comment);
        if (std::regex_search(line, call))
          found.push_back(fs::relative(p, root).string() + ":" + std::to_string(n));
      }
    }
  }
  EXPECT_GT(files, 50) << root;
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace orv
