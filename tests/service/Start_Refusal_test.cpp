#include "service/Start_Refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/file_system.h"
#include "platform/temp_dir.h"

namespace {

const std::string kBad = "KP,1,1,A,h\nTS,1001,1,,\"x\",8272,1,3x\n";
const std::string kGood = "KP,1,1,A,h\nTS,1001,1,,\"x\",8272,1,3\n";

class StartRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    Reset_Global_Tables();
  }
  // Replaced as an upload replaces it: a new file under the name.
  void put(const std::string& name, const std::string& text) {
    orv::write_file_atomic(tmp_.file(name), text, 0600);
  }
  std::string dir() const { return tmp_.path() + "/"; }

  orv::testing::TempDir tmp_;
};

TEST_F(StartRefusal, StationFilesAreReadAsTheStartReadsThem) {
  std::string error;
  EXPECT_FALSE(orv::station_files_refused(dir(), error)) << "no files: nothing to refuse";
  put("iec101.cfg", kBad);
  ASSERT_TRUE(orv::station_files_refused(dir(), error));
  EXPECT_EQ(error, "iec101.cfg:2: bad number in field AdrIOA: '3x'");
  put("iec101.cfg", kGood);
  EXPECT_FALSE(orv::station_files_refused(dir(), error));
  put("iec101kp.cfg", "");
  ASSERT_TRUE(orv::station_files_refused(dir(), error));
  EXPECT_TRUE(error.starts_with("iec101kp.cfg:1: the file is empty")) << error;
}

// The watch answers only for files that changed since the refusal and then stood still for a
// whole interval: the first of two uploads never starts a worker that misses the second.
TEST_F(StartRefusal, WatchWaitsForFilesThatStandAndRead) {
  put("iec101.cfg", kBad);
  orv::Station_Files_Watch watch(dir());
  EXPECT_FALSE(watch.check()) << "unchanged";
  put("iec101.cfg", kGood);
  EXPECT_FALSE(watch.check()) << "just changed";
  put("iec101kp.cfg", "0\n");  // the second upload of a pair
  EXPECT_FALSE(watch.check()) << "changed again";
  EXPECT_TRUE(watch.check());

  orv::Station_Files_Watch refused_again(dir());
  put("iec101.cfg", kBad);
  EXPECT_FALSE(refused_again.check());
  orv::clear_start_refusal();
  EXPECT_FALSE(refused_again.check()) << "stands, but is refused";
  // The pages tell the cause of the files as they are now.
  EXPECT_EQ(orv::start_refusal().text, "iec101.cfg:2: bad number in field AdrIOA: '3x'");
  EXPECT_EQ(orv::start_refusal().line, 2);
  orv::clear_start_refusal();
  EXPECT_FALSE(refused_again.check());
  put("iec101.cfg", kGood);
  EXPECT_FALSE(refused_again.check());
  EXPECT_TRUE(refused_again.check());
}

TEST_F(StartRefusal, LastStartIsToldByTheLastRefusalOrTakenLine) {
  const std::string refused = "7-3-21 14:05:09 ERR iec101.cfg:2: bad number in field AdrIOA";
  const std::string refused_kp = "7-3-21 14:05:09 ERR iec101kp.cfg:1: station count";
  const std::string taken = "7-3-21 14:06:00 " + std::string(orv::kStationFilesTakenAgain);
  const std::string other = "7-3-21 14:05:19 End stop ";
  const std::string web = "7-3-21 14:05:19 ERR web server: port busy; trying again every 10 s";
  struct Case {
    std::vector<std::string> lines;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{other}, false},
      {{refused}, true},
      {{refused_kp, other, web}, true},
      {{refused, other, taken}, false},
      {{taken, other, refused, other}, true},
      {{refused, taken, web, other}, false},
  };
  for (const Case& c : cases) {
    std::string log;
    for (const std::string& l : c.lines) log += l + "\n";
    SCOPED_TRACE(log);
    EXPECT_EQ(orv::last_start_refused(log), c.refused);
  }
}

}  // namespace
