// What the desktop build adds to the value push: the pause of a standby station, the change
// lines for the standby link, and the window in which a station's time tag counts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/date_time.h"
#include "service/OPC_UA_Thread.h"
#include "service/Tag_Push.h"
#include "service/create_opc_ua_s.h"
#include "service_fixture.h"

namespace {

using orv::svc_test::Plant;
using orv::svc_test::set_value;
using orv::svc_test::StationSpec;

class PushHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::svc_test::reset_service();
    ASSERT_TRUE(fake_.ok());
    fake_.reset();
    Program_Path = orv::svc_test::kFakeDir + "Orvastel";
    OPC_UA_use = true;
    OPC_UA_Port = 4840;
    StationSpec s;
    s.n_ts = 1;
    s.n_ti = 1;
    s.time_to_opc = true;
    s.popravka = 3;
    plant_.add_station(s);
    plant_.finish();
    Build_OPC_UA_Space();
    ASSERT_TRUE(fake_.wait_server_state(1));
    ts_ = Station_Table[1].Nom_OPC_TS;
    ti_ = Station_Table[1].Nom_OPC_TI;
  }
  void TearDown() override {
    orv::set_push_hooks({});
    EXPECT_TRUE(Stop_OPC_UA_Server(30000));
    orv::svc_test::reset_service();
  }

  orv::ManualClock clock_{orv::EncodeDateTime(2024, 3, 5, 14, 7, 9, 123)};
  orv::ScopedClock scoped_{clock_};
  orv::svc_test::FakeLib fake_;
  Plant plant_;
  int ts_ = 0;
  int ti_ = 0;
};

TEST_F(PushHooks, StationTimeCountsOnlyWithinThreeHoursOfNow) {
  orv::Push_Hooks hooks;
  hooks.time_tag_window = true;
  orv::set_push_hooks(hooks);
  const orv::TDateTime now = clock_.now();
  struct Case {
    const char* what;
    orv::TDateTime tag;
    orv::TDateTime row_time;
  };
  // The correction is 3 hours: the corrected tag must lie within now +- 3 hours.
  const Case cases[] = {
      {"an hour old", now - 1 * One_Hour, now + 2 * One_Hour},
      {"five hours old", now - 5 * One_Hour, now - 2 * One_Hour},
      {"seven hours old", now - 7 * One_Hour, now},
      {"an hour ahead", now + 1 * One_Hour, now},
      {"never received", 0.0, now},
  };
  for (const Case& c : cases) {
    set_value(plant_.placed(1, stTS, 1), dcn_SingleTS1, {1}, 0, c.tag);
    Push_Tag_Values(0);
    EXPECT_NEAR(Tag_Table[ts_].Stamp_DateTime, c.row_time, 1e-9) << c.what;
  }
  // Without the window the corrected tag is taken as it is.
  orv::set_push_hooks({});
  set_value(plant_.placed(1, stTS, 1), dcn_SingleTS1, {1}, 0, now + One_Hour);
  Push_Tag_Values(0);
  EXPECT_NEAR(Tag_Table[ts_].Stamp_DateTime, now + 4 * One_Hour, 1e-9);
}

TEST_F(PushHooks, ChangeLinesForChangedRowsOnly) {
  std::vector<std::string> lines;
  orv::Push_Hooks hooks;
  hooks.change_line = [&](const std::string& l) { lines.push_back(l); };
  orv::set_push_hooks(hooks);
  // The standby link's numbering names the rows.
  Tag_Table[ts_].Name = "KP1.TS1";
  Tag_Table[ti_].Name = "KP1.TI1";
  const int alarm = Station_Table[1].Nom_OPC_Alarm;
  Tag_Table[alarm].Name = "KP1.Connected";
  const orv::TDateTime tag = orv::EncodeDateTime(2024, 3, 5, 12, 0, 0, 250);
  set_value(plant_.placed(1, stTS, 1), dcn_SingleTS1, {1}, 0, tag);
  set_value(plant_.placed(1, stTIT, 1), dcn_TITfloat, {0x00, 0x00, 0x4B, 0x41}, 0, tag);  // 12.6875
  Push_Tag_Values(0);
  // Both signals (the station's corrected time) and the link row (now).
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::to_string(ts_) + ",1,192,05.03.2024 15:00:00.250,KP1.TS1\r\n");
  EXPECT_EQ(lines[1], std::to_string(ti_) + ",12.6875,192,05.03.2024 15:00:00.250,KP1.TI1\r\n");
  EXPECT_EQ(lines[2], std::to_string(alarm) + ",1,192,05.03.2024 14:07:09.123,KP1.Connected\r\n");

  lines.clear();
  Push_Tag_Values(0);
  EXPECT_TRUE(lines.empty()) << lines.front();

  // A quality change alone makes a line too.
  set_value(plant_.placed(1, stTS, 1), dcn_SingleTS1, {1}, 0x40, tag);
  Push_Tag_Values(0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find(",05.")), std::to_string(ts_) + ",1,20");
}

TEST_F(PushHooks, PausedStepChangesNothing) {
  bool paused = true;
  orv::Push_Hooks hooks;
  hooks.paused = [&] { return paused; };
  orv::set_push_hooks(hooks);
  set_value(plant_.placed(1, stTS, 1), dcn_SingleTS1, {1}, 0, 1000.0);
  fake_.reset();
  Push_Tag_Values(0);
  EXPECT_EQ(TagValue[ts_], 0.0);
  EXPECT_FALSE(Tag_Table[ts_].in_work);
  EXPECT_TRUE(fake_.log().empty());
  paused = false;
  Push_Tag_Values(0);
  EXPECT_EQ(TagValue[ts_], 1.0);
}

}  // namespace
