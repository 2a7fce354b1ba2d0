// The redundancy link's numbering against the OPC UA address space built for the same stations
// (each row the variable of the same signal), and the standby's values handed to the library,
// both with the service tests' recording library.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "configurator/reserv/reserv_link.h"
#include "configurator/reserv/reserv_settings.h"
#include "engine/Arrays_and_varibles.h"
#include "platform/date_time.h"
#include "service/create_opc_ua_s.h"
#include "service/service_fixture.h"

namespace {

using orv::svc_test::FakeLib;

void AddStation(int k, const std::string& name, int ts, int ti) {
  T_KP& kp = Station_Table[k];
  kp.NameKP = name;
  kp.Kol_TS = ts;
  kp.Kol_TI = ti;
  kp.TS_arr.assign(static_cast<size_t>(ts) + 1, T_TS{});
  kp.TI_arr.assign(static_cast<size_t>(ti) + 1, T_TI{});
  for (int i = 1; i <= ts; ++i) kp.TS_arr[i].NameTS = "S" + std::to_string(i);
  for (int i = 1; i <= ti; ++i) kp.TI_arr[i].NameTI = "U" + std::to_string(i);
  Station_Count = k;
}

class ReservOpcUa : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::svc_test::reset_service();
    ASSERT_TRUE(fake_.ok());
    fake_.reset();
    Program_Path = orv::svc_test::kFakeDir + "Dravelin";
    OPC_UA_use = true;
    OPC_UA_Port = 4840;
    AddStation(1, "A", 2, 1);
    AddStation(2, "B", 0, 3);
    AddStation(3, "C", 1, 0);
  }
  void TearDown() override { orv::svc_test::reset_service(); }
  FakeLib fake_;
};

TEST_F(ReservOpcUa, RowsAreTheVariablesOfTheSameSignals) {
  const int32_t count = dravelin::Build_Reserv_Tag_Table();
  std::vector<std::vector<int>> numbers;
  for (int k = 1; k <= 3; ++k) {
    const T_KP& kp = Station_Table[k];
    numbers.push_back({kp.Nom_OPC_1st, kp.Nom_OPC_TS, kp.Nom_OPC_TI, kp.Nom_OPC_Alarm});
  }
  Build_OPC_UA_Space();
  ASSERT_TRUE(fake_.wait_server_state(1));
  for (int k = 1; k <= 3; ++k) {
    const T_KP& kp = Station_Table[k];
    EXPECT_EQ(numbers[k - 1],
              (std::vector<int>{kp.Nom_OPC_1st, kp.Nom_OPC_TS, kp.Nom_OPC_TI, kp.Nom_OPC_Alarm}));
  }
  // Every variable but "lifebit" is the row of the same name; "lifebit" follows the last row.
  const auto perems = fake_.log_of("Add_new_perem");
  ASSERT_EQ(perems.size(), 11u);
  for (const FakeFexlor4Call& c : perems) {
    const std::string name(c.bytes, static_cast<size_t>(c.len));
    const int32_t row = c.a[1];
    SCOPED_TRACE(name);
    if (name == "lifebit") {
      EXPECT_EQ(row, count + 1);
      continue;
    }
    const std::string& row_name = Tag_Table[row].Name;
    EXPECT_EQ(row_name.substr(row_name.find('.') + 1), name);
    EXPECT_EQ(row_name.substr(0, 1), std::string(1, static_cast<char>('A' + c.a[3] - 80001)));
  }
}

TEST_F(ReservOpcUa, StandbyValuesReachTheLibraryWithTheirRowsTypes) {
  dravelin::Build_Reserv_Tag_Table();
  Build_OPC_UA_Space();
  ASSERT_TRUE(fake_.wait_server_state(1));
  dravelin::ReservState state;
  dravelin::ReservLink link(state);
  const double t = orv::EncodeDateTime(2025, 3, 5, 14, 7, 31, 250);
  link.Data_From_main_server({4, 12.7, 192, t, "A.U1"}, true);  // measured value
  link.Data_From_main_server({2, 1, 0, t, "A.S1"}, true);       // indication, bad
  link.Data_From_main_server({3, 1, 192, t, "A.S9"}, true);     // another name: nothing
  const auto value = fake_.last(4);
  ASSERT_TRUE(value.has_value());
  EXPECT_STREQ(value->fn, "Set_new_val_to_perem");
  EXPECT_EQ(value->a[0], 10);
  EXPECT_DOUBLE_EQ(value->d, 12.7);
  EXPECT_EQ(value->quality, 0u);
  EXPECT_EQ(value->t1, DateTime_To_UA(t));
  const auto bad = fake_.last(2);
  ASSERT_TRUE(bad.has_value());
  EXPECT_STREQ(bad->fn, "Set_new_quality_to_perem");
  EXPECT_EQ(bad->quality, 0x80000000u);
  EXPECT_FALSE(fake_.last(3).has_value());

  // The whole-number part of a value from the link stays within int32, whatever arrives.
  for (const auto& [sent, whole] : std::vector<std::pair<double, int32_t>>{
           {-7.9, -7}, {1e300, INT32_MAX}, {-1e300, INT32_MIN}}) {
    link.Data_From_main_server({4, sent, 192, t, "A.U1"}, true);
    ASSERT_TRUE(fake_.last(4).has_value());
    EXPECT_EQ(fake_.last(4)->a[2], whole) << sent;
    EXPECT_EQ(fake_.last(4)->d, sent);
  }
}

// A standby's changes of side: when the main starts to deliver, every row is Bad until a line
// from the main sets it (the rows of a station the main does not poll stay Bad); when the main
// is taken as gone, every row is Bad at once, the main's last values included.
TEST_F(ReservOpcUa, ChangesOfSideLeaveNoRowGoodThatItsSourceDidNotSend) {
  dravelin::ReservState state;
  dravelin::ReservLink link(state);
  link.Start_Reserv();  // the numbering (redundancy off in the folder's settings)
  Build_OPC_UA_Space();
  ASSERT_TRUE(fake_.wait_server_state(1));
  state.Use_Reserv = true;
  state.Role_reserv = 1;
  std::vector<int32_t> named;
  for (int32_t r = 1; r < link.tag_count(); ++r)
    if (!Tag_Table[r].Name.empty()) named.push_back(r);
  ASSERT_EQ(named.size(), 10u);
  auto good = [&](int32_t row) {
    const auto c = fake_.last(row);
    return c.has_value() && std::string(c->fn) == "Set_new_val_to_perem" && c->quality == 0;
  };
  auto bad = [&](int32_t row) {
    const auto c = fake_.last(row);
    return c.has_value() && std::string(c->fn) == "Set_new_quality_to_perem" &&
           c->quality == 0x80000000u;
  };
  const double t = orv::EncodeDateTime(2025, 3, 5, 14, 7, 31, 250);

  // The main's first line: that row Good, every other row Bad; only that row is backed.
  link.Data_From_main_server({4, 12.7, 192, t, "A.U1"}, true);
  EXPECT_TRUE(state.Main_Server_Works);
  for (int32_t r : named) {
    EXPECT_EQ(good(r), r == 4) << r;
    EXPECT_EQ(bad(r), r != 4) << r;
    EXPECT_EQ(link.backed(r), r == 4) << r;
  }
  link.Data_From_main_server({2, 1, 192, t, "A.S1"}, true);
  EXPECT_TRUE(good(2));
  EXPECT_TRUE(good(4)) << "a further line changes no other row";

  // The main is gone: every row Bad, nothing backed.
  link.set_main_works(false);
  for (int32_t r : named) {
    EXPECT_TRUE(bad(r)) << r;
    EXPECT_FALSE(link.backed(r)) << r;
  }
  // Back: Bad again until its lines come.
  link.set_main_works(true);
  EXPECT_TRUE(bad(4));
  link.Data_From_main_server({4, 13.1, 192, t, "A.U1"}, true);
  EXPECT_TRUE(good(4));
  EXPECT_TRUE(bad(2));

  // Not a standby: the view changes nothing in the library.
  state.Role_reserv = 0;
  const int64_t calls = fake_.setter_calls();
  link.set_main_works(false);
  link.set_main_works(true);
  EXPECT_EQ(fake_.setter_calls(), calls);
}

}  // namespace
