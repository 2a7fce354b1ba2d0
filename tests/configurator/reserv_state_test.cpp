// When a standby station shows the main's values and when its value push waits.

#include "configurator/reserv_state.h"

#include <gtest/gtest.h>

namespace {

// Times are counted in days, so one second is 1/86400 of a day, and now - 600 * second lies ten
// minutes before now.
TEST(ReservState, StandbyViewAndPushPause) {
  const double now = 45000.5;
  const double second = 1.0 / 86400.0;
  struct Case {
    const char* what;
    bool use;
    int role;
    bool main_works;
    double last_good;
    bool view;
    bool paused;
  };
  // Only a standby (role 1, redundancy on) whose main works both shows the main's values and
  // pauses its push; a silent main clears both, even when it was heard 1 s ago.
  const Case cases[] = {
      {"redundancy off", false, 1, true, now, false, false},
      {"main station", true, 0, true, now, false, false},
      {"standby, main delivers", true, 1, true, now - 600 * second, true, true},
      {"standby, main silent 1 s", true, 1, false, now - 1 * second, false, false},
      {"standby, main silent 71 s", true, 1, false, now - 71 * second, false, false},
      {"standby, never heard", true, 1, false, 0.0, false, false},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, so no field set by an earlier case carries over.
    dravelin::ReservState s;
    s.Use_Reserv = c.use;
    s.Role_reserv = c.role;
    s.Main_Server_Works = c.main_works;
    s.Last_Good_Data = c.last_good;
    EXPECT_EQ(dravelin::standby_view(s), c.view) << c.what;
    EXPECT_EQ(dravelin::standby_push_paused(s), c.paused) << c.what;
  }
}

}  // namespace
