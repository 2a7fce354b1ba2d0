/*
 * Tests the step that carries polled signal values into the tag table rows and on to the OPC UA
 * library, checked against a fake library that logs each setter call. The quality tests map IEC
 * quality bytes to row and OPC UA quality without any server. The PushValues fixture lays out
 * stations with Plant, builds the address space, writes values into the lines' tag lists with
 * set_value, then runs Push_Tag_Values and compares TagValue, Tag_Table and the fake's last call
 * for each row. A ManualClock fixes "now", so server times can be compared exactly. The last test
 * runs the push, a value writer, client writes and a table reader on four threads while the server
 * stops.
 */
#include "service/Tag_Push.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/clock.h"
#include "platform/date_time.h"
#include "service/OPC_UA_Thread.h"
#include "service/U_OPC_UA.h"
#include "service/create_opc_ua_s.h"
#include "service_fixture.h"
#include "support/scoped_tz.h"

namespace {

using orv::svc_test::FakeLib;
using orv::svc_test::PlacedSignal;
using orv::svc_test::Plant;
using orv::svc_test::set_value;
using orv::svc_test::StationSpec;

// Returns the float's bytes lowest first whatever the host order, because it uses shifts. For
// example, 12.6875f gives 00 00 4B 41, the same bytes the hooks test writes by hand.
std::vector<uint8_t> float_bytes(float f) {
  const auto u = std::bit_cast<uint32_t>(f);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}

// Each case first runs effective_iec_quality, which folds in the detailed category and the failed
// flag. The result is then mapped both to the row quality and to good or bad in OPC UA. The two
// can differ: 0x01 on a float gives row 192 but is not good in OPC UA.
TEST(PushQuality, IecQualityToRowAndOpcUaQuality) {
  orv::svc_test::reset_service();
  struct Case {
    int iec;
    int dcn;  // -1: no detailed category
    bool failed;
    int row;
    bool ua_good;
  };
  // The failed flag overrides a quality byte of 0, giving row 0 for both TS and TII. With
  // TITscale1, 0x06 stays good while 0x07 is not good in OPC UA, so only some low bits are
  // ignored.
  const Case cases[] = {
      {0x00, dcn_SingleTS1, false, 192, true},
      {0x80, dcn_SingleTS1, false, 0, false},
      {0x40, dcn_SingleTS1, false, 20, false},
      {0x20, dcn_SingleTS1, false, 216, false},
      {0x10, dcn_SingleTS1, false, 28, false},
      {0xC0, dcn_SingleTS1, false, 0, false},
      {0x30, dcn_SingleTS1, false, 216, false},
      {0x00, dcn_SingleTS1, true, 0, false},
      {0x01, dcn_TITfloat, false, 192, false},  // overflow: good row, bad in OPC UA
      {0x06, dcn_TITnorm, false, 192, false},   // not a scaled value: every bit counts
      {0x1F, dcn_TII, false, 192, true},        // counter sequence number
      {0x7F, dcn_TII, false, 192, true},        // ... with CY and CA
      {0x85, dcn_TII, false, 0, false},
      {0x00, dcn_TII, true, 0, false},
      {0x06, dcn_TITscale1, false, 192, true},  // exponent bits only
      {0x07, dcn_TITscale1, false, 192, false},
      {0x46, dcn_TITscale1, false, 20, false},
      {0xFF, -1, false, 0, false},  // never received
  };
  for (const Case& c : cases) {
    // A null category stands for a signal never received. For every other case GetPtc must find
    // the category, or the case proves nothing.
    const TTagCategory* pdc =
        c.dcn < 0 ? nullptr : TagCategoryList2->GetPtc(static_cast<TagCategName>(c.dcn));
    ASSERT_TRUE(c.dcn < 0 || pdc != nullptr);
    const int q = orv::effective_iec_quality(c.iec, pdc, c.failed);
    EXPECT_EQ(orv::iec_to_row_quality(q), c.row) << std::hex << c.iec << " " << c.dcn;
    EXPECT_EQ(orv::iec_to_ua_quality(q) == FEXLOR4_QUALITY_GOOD, c.ua_good)
        << std::hex << c.iec << " " << c.dcn;
  }
  EXPECT_EQ(Bool_To_Int(true), 1);
  EXPECT_EQ(Bool_To_Int(false), 0);
}

TEST(PushLines, ThreadByNumber) {
  orv::svc_test::reset_service();
  Opros_Threads[1] = std::make_unique<orv::svc_test::SilentLine>();
  Opros_Threads[3] = std::make_unique<orv::svc_test::SilentLine>();
  // Slot Max_Lines is filled but lies beyond Thread_Count 3, so it must stay hidden until the
  // count is raised below.
  Opros_Threads[Max_Lines] = std::make_unique<orv::svc_test::SilentLine>();
  Thread_Count = 3;
  EXPECT_EQ(Opros_Thread(1), Opros_Threads[1].get());
  EXPECT_EQ(Opros_Thread(2), nullptr);  // empty slot
  EXPECT_EQ(Opros_Thread(3), Opros_Threads[3].get());
  for (int n : {0, -1, 4, Max_Lines, Max_Lines + 1}) EXPECT_EQ(Opros_Thread(n), nullptr) << n;
  // With a count far above Max_Lines, slot Max_Lines becomes reachable while Max_Lines + 1 still
  // is not. The bound is therefore the smaller of Thread_Count and Max_Lines.
  Thread_Count = 1000;
  EXPECT_EQ(Opros_Thread(Max_Lines), Opros_Threads[Max_Lines].get());
  EXPECT_EQ(Opros_Thread(Max_Lines + 1), nullptr);
  orv::svc_test::reset_service();
}

// SetUp only resets and configures the service. Each test lays out its own plant and calls build()
// after plant_.finish().
class PushValues : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::svc_test::reset_service();
    ASSERT_TRUE(fake_.ok());
    fake_.reset();
    Program_Path = orv::svc_test::kFakeDir + "Orvastel";
    OPC_UA_use = true;
    OPC_UA_writable = true;
    OPC_UA_Port = 4840;
  }
  void TearDown() override {
    EXPECT_TRUE(Stop_OPC_UA_Server(30000));
    orv::svc_test::reset_service();
  }

  void build() {
    Build_OPC_UA_Space();
    // Waits for the fake to report server state 1, so that no push runs before the server is up.
    ASSERT_TRUE(fake_.wait_server_state(1));
  }

  // Rows of one kind are consecutive from the station's first row. For example, signal n = 3 with
  // Nom_OPC_TS 2 gives row 4; for stTIT the count starts at Nom_OPC_TI.
  int row_of(int k, SignalType kind, int n) const {
    return (kind == stTS ? Station_Table[k].Nom_OPC_TS : Station_Table[k].Nom_OPC_TI) + n - 1;
  }

  // Silent exchanges with station `in_line` of a line until it has failed (> 6 unanswered).
  static void fail_station(int line, int in_line) {
    // At most 30 polls, so a line that never counts a silent exchange fails the assertions instead
    // of looping. More than 6 null answers must also raise the station alarm.
    TOpros_device* dev = Opros_Thread(line);
    for (int pass = 0; pass < 30 && dev->NullAnswers(in_line) <= 6; ++pass)
      dev->PollStation(in_line);
    ASSERT_GT(dev->NullAnswers(in_line), 6);
    ASSERT_TRUE(dev->StationAlarm(in_line));
  }

  orv::ManualClock clock_{orv::EncodeDateTime(2024, 3, 5, 14, 7, 9, 123)};
  orv::ScopedClock scoped_{clock_};
  FakeLib fake_;
  Plant plant_;
};

// The full plant gives each quality and category case a station of its own. The test checks the
// rows and also which library call was chosen for each row.
TEST_F(PushValues, FullSizeStepCoversEveryQualityCase) {
  orv::svc_test::build_full_plant(plant_);
  Station_Table[18].Time_To_OPC = true;
  Station_Table[18].Popravka_Time = 3;
  build();
  fake_.log_setters(false);
  ASSERT_EQ(Lifebit_Index, 10000 + 2 * Max_Devices + 2);

  fail_station(17, 1);  // station 17 is the first of line 17 (the exchanges move the clock)
  // Read only after fail_station, so every server time below is the time of this push.
  const orv::TDateTime now = clock_.now();
  const orv::TDateTime dt = orv::EncodeDateTime(2024, 3, 5, 10, 0, 0, 0);
  enum Call { kValue, kQuality };
  struct Case {
    int k;
    SignalType kind;
    int n;
    TagCategName dcn;
    std::vector<uint8_t> bytes;
    uint8_t iec;
    double value;
    int row_quality;
    Call call;
  };
  // kValue cases expect Set_new_val_to_perem with good quality and the row's time as both times.
  // kQuality cases expect Set_new_quality_to_perem with bad quality, the row's time as source time
  // and now as server time. Station 17's good value still gets row 0 because its device failed.
  // The TITscale1 pair reads the same bytes as 123.45 or 1234.5 depending on the quality byte.
  const std::vector<Case> cases = {
      {1, stTS, 1, dcn_SingleTS1, {0x01}, 0x00, 1, 192, kValue},
      {2, stTS, 1, dcn_SingleTS1, {0x01}, 0x80, 1, 0, kQuality},
      {3, stTS, 2, dcn_SingleTS1, {0x01}, 0x40, 1, 20, kQuality},
      {4, stTS, 3, dcn_SingleTS1, {0x00}, 0x20, 0, 216, kQuality},
      {5, stTS, 4, dcn_TS8a, {0x01}, 0x10, 1, 28, kQuality},
      {6, stTIT, 1, dcn_TITfloat, float_bytes(12.5f), 0x00, 12.5, 192, kValue},
      {7, stTIT, 1, dcn_TITfloat, float_bytes(3.0f), 0x01, 3.0, 192, kQuality},  // OV only
      {8, stTIT, 2, dcn_TII, {0x10, 0x27, 0, 0}, 0x7F, 10000, 192, kValue},      // sequence, CY, CA
      {9, stTIT, 2, dcn_TII, {0x10, 0x27, 0, 0}, 0x85, 10000, 0, kQuality},
      {10, stTIT, 3, dcn_TITscale1, {0x39, 0x30}, 0x04, 123.45, 192, kValue},  // exponent only
      {11, stTIT, 3, dcn_TITscale1, {0x39, 0x30}, 0x03, 1234.5, 192, kQuality},
      {12, stTS, 1, dcn_DoubleTS, {0x02}, 0x00, 1, 192, kValue},
      {13, stTS, 1, dcn_DoubleTS, {0x01}, 0x00, 0, 192, kValue},
      {14, stTS, 1, dcn_DoubleTS, {0x00}, 0x00, 0, 20, kQuality},
      {15, stTS, 1, dcn_DoubleTS, {0x03}, 0x00, 0, 0, kQuality},
      {17, stTS, 1, dcn_SingleTS1, {0x01}, 0x00, 1, 0, kQuality},  // failed device
      {18, stTS, 1, dcn_SingleTS1, {0x01}, 0x00, 1, 192, kValue},  // time tag + 3 h
      {980, stTIT, 4, dcn_TITfloat, float_bytes(-7.25f), 0x00, -7.25, 192, kValue},
  };
  for (const Case& c : cases) set_value(plant_.placed(c.k, c.kind, c.n), c.dcn, c.bytes, c.iec, dt);

  Push_Tag_Values(0);

  const int64_t ua_now = DateTime_To_UA(now);
  for (const Case& c : cases) {
    SCOPED_TRACE("station " + std::to_string(c.k) + " signal " + std::to_string(c.n));
    const int row = row_of(c.k, c.kind, c.n);
    // Only station 18 sends its own time, shifted by its Popravka_Time of 3 hours. Every other row
    // is stamped with now.
    const orv::TDateTime row_time = c.k == 18 ? dt + 3.0 / 24.0 : now;
    EXPECT_DOUBLE_EQ(TagValue[row], c.value);
    EXPECT_EQ(Tag_Table[row].Quality, c.row_quality);
    EXPECT_TRUE(Tag_Table[row].in_work);
    EXPECT_DOUBLE_EQ(Tag_Table[row].Stamp_DateTime, row_time);
    const auto last = fake_.last(row);
    ASSERT_TRUE(last.has_value());
    const int64_t ua_time = DateTime_To_UA(row_time);
    EXPECT_EQ(last->t1, ua_time);
    if (c.call == kValue) {
      EXPECT_STREQ(last->fn, "Set_new_val_to_perem");
      // The first argument is 0 for indications and 10 for measured values. The integer argument
      // carries the TS state, while measured values travel in d with a 0 there.
      EXPECT_EQ(last->a[0], c.kind == stTS ? 0 : 10);
      EXPECT_EQ(last->a[1], row);
      EXPECT_EQ(last->a[2], c.kind == stTS ? static_cast<int>(c.value) : 0);
      EXPECT_DOUBLE_EQ(last->d, c.value);
      EXPECT_EQ(last->quality, FEXLOR4_QUALITY_GOOD);
      EXPECT_EQ(last->t2, ua_time);
    } else {
      EXPECT_STREQ(last->fn, "Set_new_quality_to_perem");
      EXPECT_EQ(last->a[0], row);
      EXPECT_EQ(last->quality, FEXLOR4_QUALITY_BAD);
      EXPECT_EQ(last->t2, ua_now);
    }
  }
  // A signal never received: invalid, no value.
  const int untouched = row_of(16, stTS, 1);
  // Station 16's first indication had no set_value, yet it is put in work with quality 0 and gets
  // a quality call.
  EXPECT_EQ(Tag_Table[untouched].Quality, 0);
  EXPECT_TRUE(Tag_Table[untouched].in_work);
  ASSERT_TRUE(fake_.last(untouched).has_value());
  EXPECT_STREQ(fake_.last(untouched)->fn, "Set_new_quality_to_perem");

  // Every station's "Connected", and the lifebit.
  for (int k = 1; k <= Max_Devices; ++k) {
    // Only station 17 failed. Each Connected row has quality 192 whatever its value and is stamped
    // with now.
    const bool connected = k != 17;
    const int alarm = Station_Table[k].Nom_OPC_Alarm;
    ASSERT_EQ(Station_Table[k].Connected, connected) << k;
    ASSERT_EQ(TagValue[alarm], connected ? 1.0 : 0.0) << k;
    ASSERT_EQ(Tag_Table[alarm].Quality, 192) << k;
    const auto last = fake_.last(alarm);
    ASSERT_TRUE(last.has_value()) << k;
    ASSERT_EQ(last->a[0], 0);
    ASSERT_EQ(last->a[2], connected ? 1 : 0) << k;
    ASSERT_EQ(last->t1, ua_now);
  }
  const auto life = fake_.last(Lifebit_Index);
  ASSERT_TRUE(life.has_value());
  EXPECT_EQ(life->a[0], 5);
  EXPECT_EQ(life->a[2], 9);
  EXPECT_DOUBLE_EQ(life->d, 9.0);
  // The first step makes one call per signal row, one per station's Connected and one for the
  // lifebit.
  EXPECT_EQ(fake_.setter_calls(), 10000 + Max_Devices + 1);

  // Unchanged signals are not handed over again; "Connected" and "lifebit" are.
  clock_.advance_ms(100);
  // After 100 ms with no new data, only the Connected rows and the lifebit are handed over again.
  Push_Tag_Values(0);
  EXPECT_EQ(fake_.setter_calls(), 10000 + 2 * (Max_Devices + 1));
  // The row's stamp still moves to the new now, although no call was made for that row.
  EXPECT_DOUBLE_EQ(Tag_Table[row_of(1, stTS, 1)].Stamp_DateTime, clock_.now());

  // A new value, a new quality, a new time tag: three more calls.
  set_value(plant_.placed(1, stTS, 1), dcn_SingleTS1, {0x00}, 0x00, dt);
  // Station 2 changes only its quality (0x80 to 0x00), so its call becomes Set_new_val_to_perem.
  // Station 6 keeps value and quality, but its time moves by 1e-5 day, and that alone counts as a
  // change.
  set_value(plant_.placed(2, stTS, 1), dcn_SingleTS1, {0x01}, 0x00, dt);
  set_value(plant_.placed(6, stTIT, 1), dcn_TITfloat, float_bytes(12.5f), 0x00, dt + 1e-5);
  const int64_t before = fake_.setter_calls();
  Push_Tag_Values(0);
  // Three signal calls, plus Connected for every station, plus the lifebit.
  EXPECT_EQ(fake_.setter_calls() - before, 3 + Max_Devices + 1);
  EXPECT_EQ(fake_.last(row_of(1, stTS, 1))->a[2], 0);
  EXPECT_STREQ(fake_.last(row_of(2, stTS, 1))->fn, "Set_new_val_to_perem");

  // Forgotten state: everything again.
  orv::reset_push_state();
  // reset_push_state drops the remembered values, so the next step sends every row as on the first
  // step.
  const int64_t before_reset = fake_.setter_calls();
  Push_Tag_Values(0);
  EXPECT_EQ(fake_.setter_calls() - before_reset, 10000 + Max_Devices + 1);
}

// Rows must come from each tag's record, not from its place in the list. So reordering slots or
// adding a stray tag must not move any value.
TEST_F(PushValues, RowsFollowTheConfiguredPositionNotTheListOrder) {
  StationSpec s1;
  s1.n_ts = 3;
  s1.n_ti = 2;
  plant_.skip_tag(1, stTS, 2);  // its tag was refused by the line's list
  plant_.add_station(s1);
  StationSpec s2;
  s2.n_ts = 2;
  plant_.add_station(s2);
  StationSpec s3;
  s3.line = 2;
  s3.n_ts = 1;
  plant_.add_station(s3);
  plant_.finish();
  build();

  TTagSignalList& list1 = Opros_Thread(1)->TagSignalList2;
  {
    // Station 1's measured values first, its indications after: list order must not matter.
    std::lock_guard lock(list1.Lock());
    // The swaps are made under the list lock, like any other change to the list.
    list1.Swap(0, 2);
    list1.Swap(1, 3);
    // A tag on line 1 whose record is station 3's (on line 2): never pushed.
    TTagSignal stray;
    stray.SetParam(3, 3, 99, "stray", TagCategoryList1->GetPtc(tcn_TS),
                   plant_.placed(3, stTS, 1).rec_index);
    ASSERT_TRUE(list1.AddTag(&stray));
  }
  // Finds the tag by station and address in the given list. It writes category, bytes, quality 0
  // and a fixed time under the list lock.
  auto set_by_address = [](TTagSignalList& list, int kp, int ioa, TagCategName dcn,
                           std::vector<uint8_t> bytes) {
    std::lock_guard lock(list.Lock());
    PTagSignal tag = nullptr;
    ASSERT_GE(list.FindTag(kp, kp, ioa, tag), 0);
    tag->Value.pdc = TagCategoryList2->GetPtc(dcn);
    for (size_t i = 0; i < bytes.size(); ++i) tag->Value.bv[i] = bytes[i];
    tag->Value.Quality = 0;
    tag->Value.dt = 1000.0;
  };
  set_by_address(list1, 1, 1, dcn_SingleTS1, {1});
  set_by_address(list1, 1, 3, dcn_SingleTS1, {1});
  set_by_address(list1, 1, 501, dcn_TITfloat, float_bytes(5.0f));
  set_by_address(list1, 1, 502, dcn_TITfloat, float_bytes(6.0f));
  set_by_address(list1, 2, 2, dcn_SingleTS1, {1});
  set_by_address(list1, 3, 99, dcn_SingleTS1, {1});
  set_by_address(Opros_Thread(2)->TagSignalList2, 3, 1, dcn_SingleTS1, {0});

  Push_Tag_Values(0);

  // Station 1: rows 2..4 indications (row 3 has no tag), 5..6 measured values.
  EXPECT_EQ(TagValue[2], 1.0);
  EXPECT_EQ(Tag_Table[2].Quality, 192);
  // Row 3 has no tag, so it is never put in work and the library never hears of it.
  EXPECT_FALSE(Tag_Table[3].in_work);
  EXPECT_FALSE(fake_.last(3).has_value());
  EXPECT_EQ(TagValue[4], 1.0);
  EXPECT_EQ(Tag_Table[4].Quality, 192);
  EXPECT_EQ(TagValue[5], 5.0);
  EXPECT_EQ(TagValue[6], 6.0);
  // Station 2: rows 9, 10; station 3: row 13 from its own line only.
  EXPECT_EQ(Tag_Table[9].Quality, 0);  // never received
  EXPECT_EQ(TagValue[10], 1.0);
  EXPECT_EQ(Station_Table[3].Nom_OPC_TS, 13);
  EXPECT_EQ(TagValue[13], 0.0);
  EXPECT_EQ(Tag_Table[13].Quality, 192);
  EXPECT_EQ(fake_.last(13)->a[2], 0);
}

// What one step works out from the lists and the rows is kept for the next steps: a change of
// either must reach the very next step.
TEST_F(PushValues, StepsFollowChangedRowsAndListSlots) {
  StationSpec s1;
  s1.n_ts = 2;
  plant_.add_station(s1);
  // Station 2's only indication gets no tag, so its row rc stays out of work until a tag is added
  // by hand below.
  plant_.skip_tag(2, stTS, 1);
  StationSpec s2;
  s2.n_ts = 1;
  plant_.add_station(s2);
  plant_.finish();
  build();
  const PlacedSignal a = plant_.placed(1, stTS, 1);
  const PlacedSignal b = plant_.placed(1, stTS, 2);
  const int ra = row_of(1, stTS, 1), rb = row_of(1, stTS, 2), rc = row_of(2, stTS, 1);
  set_value(a, dcn_SingleTS1, {1}, 0, 1000.0);
  set_value(b, dcn_SingleTS1, {0}, 0, 1000.0);
  Push_Tag_Values(0);
  EXPECT_EQ(std::vector<double>({TagValue[ra], TagValue[rb]}), std::vector<double>({1, 0}));
  EXPECT_FALSE(Tag_Table[rc].in_work);

  // The two records trade rows.
  Assign_Arm_Row(a.rec_index, rb);
  // The records exchange rows, so the very next step must write a's 1 to rb and b's 0 to ra.
  Assign_Arm_Row(b.rec_index, ra);
  Push_Tag_Values(0);
  EXPECT_EQ(std::vector<double>({TagValue[ra], TagValue[rb]}), std::vector<double>({0, 1}));
  EXPECT_EQ(fake_.last(ra)->a[2], 0);
  EXPECT_EQ(fake_.last(rb)->a[2], 1);

  // A tag added for station 2, then rewritten in place to no record at all.
  TTagSignalList& list = Opros_Thread(1)->TagSignalList2;
  TTagSignal added;
  added.SetParam(2, 2, 1, "TS1", TagCategoryList1->GetPtc(tcn_TS),
                 plant_.placed(2, stTS, 1).rec_index);
  int32_t index = -1;
  {
    std::lock_guard lock(list.Lock());
    ASSERT_TRUE(list.AddTag(&added));
    // The new tag is last in the list; its slot index is kept for the rewrite below.
    index = list.Count() - 1;
    PTagSignal tag = list.GetTag(index);
    tag->Value.pdc = TagCategoryList2->GetPtc(dcn_SingleTS1);
    tag->Value.bv[0] = 1;
    tag->Value.Quality = 0;
    tag->Value.dt = 1000.0;
  }
  Push_Tag_Values(0);
  EXPECT_TRUE(Tag_Table[rc].in_work);
  EXPECT_EQ(TagValue[rc], 1.0);
  {
    std::lock_guard lock(list.Lock());
    TTagSignal none;
    // With record index -1 the rewritten slot points at no record, so its new value 0 must not
    // reach rc.
    none.SetParam(2, 2, 1, "TS1", TagCategoryList1->GetPtc(tcn_TS), -1);
    list.Change(index, &none);
    PTagSignal tag = list.GetTag(index);
    tag->Value.pdc = TagCategoryList2->GetPtc(dcn_SingleTS1);
    tag->Value.bv[0] = 0;
    tag->Value.Quality = 0;
  }
  Push_Tag_Values(0);
  EXPECT_EQ(TagValue[rc], 1.0);  // no longer this tag's row
}

// Each station must get exactly one Connected call per step. This holds for a station with only
// measured values, one with no signals, a silent station and one whose line has no thread.
TEST_F(PushValues, ConnectedOncePerStationEveryStep) {
  StationSpec only_ti;
  only_ti.n_ti = 2;
  plant_.add_station(only_ti);        // 1: measured values only
  plant_.add_station(StationSpec{});  // 2: no signals
  StationSpec lost;
  lost.line = 2;
  lost.n_ts = 3;
  plant_.add_station(lost);           // 3: no answer
  plant_.add_station(StationSpec{});  // 4: its line is gone
  plant_.finish();
  build();
  {
    std::lock_guard lock(Station_Table_Lock);
    // No thread 39 exists, so station 4 is expected to count as not connected.
    Station_Table[4].Nomer_Thread_ = 39;
  }
  // Here a single unanswered poll is enough to raise the station alarm.
  Opros_Thread(2)->PollStation(1);
  ASSERT_TRUE(Opros_Thread(2)->StationAlarm(1));

  // Indexed by station number; entry 0 is unused.
  const bool expected[] = {false, true, true, false, false};
  for (int step = 0; step < 3; ++step) {
    fake_.reset();
    Push_Tag_Values(0);
    std::map<int, int> calls;
    // Counts value calls by row, since a[1] holds the row in Set_new_val_to_perem.
    for (const FakeFexlor4Call& c : fake_.log_of("Set_new_val_to_perem")) ++calls[c.a[1]];
    for (int k = 1; k <= 4; ++k) {
      const int alarm = Station_Table[k].Nom_OPC_Alarm;
      EXPECT_EQ(calls[alarm], 1) << "station " << k << " step " << step;
      EXPECT_EQ(Station_Table[k].Connected, expected[k]) << k;
      EXPECT_EQ(TagValue[alarm], expected[k] ? 1.0 : 0.0) << k;
      EXPECT_EQ(Tag_Table[alarm].Quality, 192);
      EXPECT_TRUE(Tag_Table[alarm].in_work);
      EXPECT_EQ(fake_.last(alarm)->a[2], expected[k] ? 1 : 0) << k;
    }
    clock_.advance_ms(100);
  }
}

// Station 1 has a 3-hour correction and recalculation from raw 0..1000 to 0..100, so raw 500
// becomes 50. Station 2 has ranges but no recalculation, so it keeps 500 and the gateway's time.
TEST_F(PushValues, TimeTagsAndEngineeringValues) {
  StationSpec s1;
  s1.n_ts = 2;
  s1.n_ti = 2;
  s1.time_to_opc = true;
  s1.popravka = 3;
  s1.pereschet = true;
  s1.raw_min = 0;
  s1.raw_max = 1000;
  s1.eng_min = 0;
  s1.eng_max = 100;
  plant_.add_station(s1);
  StationSpec s2;
  s2.n_ti = 1;
  s2.raw_max = 1000;  // ranges without the recalculation setting: raw value stays
  s2.eng_max = 100;
  plant_.add_station(s2);
  plant_.finish();
  build();

  const orv::TDateTime dt = orv::EncodeDateTime(2024, 3, 5, 10, 0, 0, 250);
  set_value(plant_.placed(1, stTS, 1), dcn_SingleTS1, {1}, 0, dt);
  set_value(plant_.placed(1, stTIT, 1), dcn_TITnorm, {0xF4, 0x01}, 0, dt);  // 500
  set_value(plant_.placed(1, stTIT, 2), dcn_TITnorm, {0xF4, 0x01}, 0x80, dt);
  set_value(plant_.placed(2, stTIT, 1), dcn_TITnorm, {0xF4, 0x01}, 0, dt);
  Push_Tag_Values(0);

  const int64_t ua_now = DateTime_To_UA(clock_.now());
  const orv::TDateTime shifted = dt + 3 * One_Hour;
  const int64_t ua_shifted = DateTime_To_UA(shifted);
  const int ts1 = Station_Table[1].Nom_OPC_TS;
  const int ti1 = Station_Table[1].Nom_OPC_TI;
  EXPECT_DOUBLE_EQ(Tag_Table[ts1].Stamp_DateTime, shifted);
  EXPECT_EQ(fake_.last(ts1)->t1, ua_shifted);
  EXPECT_EQ(fake_.last(ts1)->t2, ua_shifted);
  EXPECT_DOUBLE_EQ(TagValue[ti1], 50.0);
  EXPECT_DOUBLE_EQ(fake_.last(ti1)->d, 50.0);
  // Bad quality: the row's time as source time, now as server time.
  EXPECT_STREQ(fake_.last(ti1 + 1)->fn, "Set_new_quality_to_perem");
  // Even with bad quality, the corrected tag time is the source time.
  EXPECT_EQ(fake_.last(ti1 + 1)->t1, ua_shifted);
  EXPECT_EQ(fake_.last(ti1 + 1)->t2, ua_now);
  // Never received: time tag 0 plus 3 hours is before 1900-01-02: now.
  EXPECT_EQ(fake_.last(ts1 + 1)->t1, ua_now);
  // Station 2 uses the gateway's time and its raw value.
  const int ti2 = Station_Table[2].Nom_OPC_TI;
  EXPECT_DOUBLE_EQ(TagValue[ti2], 500.0);
  EXPECT_DOUBLE_EQ(Tag_Table[ti2].Stamp_DateTime, clock_.now());
  EXPECT_EQ(fake_.last(ti2)->t1, ua_now);
}

// A tag's SU bit settles which instant of the repeated autumn hour goes to OPC UA; the station's
// correction applies to its tags, never to the gateway's own reception times.
TEST_F(PushValues, SummerBitAndReceptionTimesReachOpcUa) {
  // In this zone the clocks go back at the end of summer time, so the local time `repeated` occurs
  // twice.
  orv::test::ScopedTz zone("Europe/Berlin");
  plant_.add_station({.n_ts = 2, .time_to_opc = true});
  plant_.add_station({.n_ti = 2, .time_to_opc = true, .popravka = 3});
  plant_.finish();
  build();

  // Turns Unix milliseconds into 100 ns ticks since 1601, the scale DateTime_To_UA yields.
  // 116444736000000000 is the 1970 epoch on that scale, as the U_OPC_UA time test also expects.
  auto ua_of_unix_ms = [](int64_t ms) { return ms * 10000 + 116444736000000000; };
  const orv::TDateTime repeated = orv::EncodeDateTime(2026, 10, 25, 2, 30, 15, 250);
  const orv::TDateTime received = clock_.now() - 2.0 / 86400;
  // The last argument is the SU bit. 1 picks the summer-time instant of the repeated hour, and 0
  // the standard-time one an hour later. -1 goes with the gateway's reception time, which gets no
  // 3-hour shift.
  set_value(plant_.placed(1, stTS, 1), dcn_SingleTS1, {1}, 0, repeated, 1);
  set_value(plant_.placed(1, stTS, 2), dcn_SingleTS1, {1}, 0, repeated, 0);
  set_value(plant_.placed(2, stTIT, 1), dcn_TITfloat, float_bytes(1.5f), 0, received, -1);
  set_value(plant_.placed(2, stTIT, 2), dcn_TITfloat, float_bytes(2.5f), 0, repeated, 0);
  Push_Tag_Values(0);

  const int ts1 = Station_Table[1].Nom_OPC_TS;
  const int ti2 = Station_Table[2].Nom_OPC_TI;
  EXPECT_EQ(fake_.last(ts1)->t1, ua_of_unix_ms(1792888215250));      // 00:30:15.250Z
  EXPECT_EQ(fake_.last(ts1 + 1)->t1, ua_of_unix_ms(1792891815250));  // 01:30:15.250Z
  EXPECT_EQ(fake_.last(ti2)->t1, DateTime_To_UA(received));
  EXPECT_DOUBLE_EQ(Tag_Table[ti2].Stamp_DateTime, received);
  // 02:30 standard time plus 3 hours: 04:30:15.250Z.
  EXPECT_EQ(fake_.last(ti2 + 1)->t1, ua_of_unix_ms(1792902615250));
  EXPECT_DOUBLE_EQ(Tag_Table[ti2 + 1].Stamp_DateTime, repeated + 3 * One_Hour);

  // The same local time with the other SU bit is a new time for OPC UA.
  set_value(plant_.placed(1, stTS, 1), dcn_SingleTS1, {1}, 0, repeated, 0);
  // Only the SU bit changed, yet the instant moved by an hour, so the tag is sent again with the
  // later time.
  Push_Tag_Values(0);
  EXPECT_EQ(fake_.last(ts1)->t1, ua_of_unix_ms(1792891815250));
}

// The push may call the library only while it is loaded, but must keep the rows current in any
// case.
TEST_F(PushValues, NoLibraryCallsUnlessTheServerRuns) {
  StationSpec s;
  s.n_ts = 1;
  plant_.add_station(s);
  plant_.finish();
  build();
  set_value(plant_.placed(1, stTS, 1), dcn_SingleTS1, {1}, 0, 1000.0);
  const int row = Station_Table[1].Nom_OPC_TS;

  // Stopped: the library is gone although the start procedure may set the flag again.
  ASSERT_TRUE(Stop_OPC_UA_Server(30000));
  // Raising the flag again shows that the push does not go by OPC_UA_Started alone.
  OPC_UA_Started = true;
  fake_.reset();
  Push_Tag_Values(0);
  EXPECT_TRUE(fake_.log().empty());
  EXPECT_EQ(TagValue[row], 1.0);
  EXPECT_EQ(Tag_Table[row].Quality, 192);

  // Built again: a new library load hands every row over again.
  fake_.reset();
  OPC_UA_use = true;
  // The value is unchanged, yet a fresh load must receive the row again.
  build();
  Push_Tag_Values(0);
  ASSERT_TRUE(fake_.last(row).has_value());

  // OPC UA off: rows only.
  OPC_UA_use = false;
  fake_.reset();
  // A changed value with OPC_UA_use off updates the row but makes no value call.
  set_value(plant_.placed(1, stTS, 1), dcn_SingleTS1, {0}, 0, 1000.0);
  Push_Tag_Values(0);
  EXPECT_TRUE(fake_.log_of("Set_new_val_to_perem").empty());
  EXPECT_EQ(TagValue[row], 0.0);
}

// Count_Signal_Totals sums Kol_TS and Kol_TI over stations 1..Station_Count: 1 + 2 + 3 = 6 and 10
// + 20 + 30 = 60. Station 4's 1000 lies beyond the count and is left out.
TEST_F(PushValues, SignalTotals) {
  for (int k = 1; k <= 3; ++k) {
    Station_Table[k].Kol_TS = k;
    Station_Table[k].Kol_TI = 10 * k;
  }
  Station_Table[4].Kol_TS = 1000;  // beyond Station_Count
  Station_Count = 3;
  Count_Signal_Totals();
  EXPECT_EQ(Total_TS, 6);
  EXPECT_EQ(Total_TI, 60);
}

// ---------------------------------------------------------------------------------------------
// Threads: the push, a polling thread writing values and client writes at once; the server
// stops (and unloads the library) while the push still runs.

TEST(PushThreads, PushValueWritesAndClientWritesRunTogether) {
  orv::svc_test::reset_service();
  FakeLib fake;
  ASSERT_TRUE(fake.ok());
  fake.reset();
  fake.log_setters(false);
  Program_Path = orv::svc_test::kFakeDir + "Orvastel";
  OPC_UA_use = true;
  OPC_UA_writable = true;
  OPC_UA_Port = 4840;
  Plant plant;
  for (int k = 1; k <= 6; ++k) {
    StationSpec s;
    s.line = (k - 1) % 2 + 1;
    s.n_ts = 4;
    s.n_ti = 4;
    plant.add_station(s);
  }
  plant.finish();
  Build_OPC_UA_Space();
  ASSERT_TRUE(fake.wait_server_state(1));

  std::atomic<bool> stop_push{false};
  std::atomic<int> steps{0};
  std::thread pusher([&] {
    while (!stop_push) {
      Push_Tag_Values(0);
      ++steps;
    }
  });
  std::thread poller([&] {
    for (int i = 0; i < 2000; ++i) {
      const int k = i % 6 + 1;
      // Every iteration writes a new value with a rising time tag, so nearly every push has work.
      set_value(plant.placed(k, stTS, i % 4 + 1), dcn_SingleTS1, {static_cast<uint8_t>(i & 1)}, 0,
                1000.0 + i);
      set_value(plant.placed(k, stTIT, i % 4 + 1), dcn_TITfloat, float_bytes(i * 0.5f), 0,
                1000.0 + i);
    }
  });
  std::thread client([&] {
    for (int i = 0; i < 100; ++i) {
      const int k = i % 6 + 1;
      // Each write targets one of a station's four indication rows and must return 0.
      EXPECT_EQ(fake.client_write(Station_Table[k].Nom_OPC_TS + i % 4, i % 2), 0);
    }
  });
  // A web-page reader of the tag table.
  std::thread reader([&] {
    double sum = 0;
    for (int i = 0; i < 200; ++i) {
      // Reads under Tag_Table_Lock while the pusher writes the same rows.
      std::lock_guard lock(Tag_Table_Lock);
      for (int r = 1; r < 60; ++r) sum += TagValue[r] + Tag_Table[r].Quality;
    }
    EXPECT_GE(sum, 0.0);
  });
  poller.join();
  client.join();
  reader.join();
  const int before_stop = steps;
  // The server stops while the pusher runs. Waiting for three more steps makes the push run with
  // the library unloaded.
  EXPECT_TRUE(Stop_OPC_UA_Server(30000));
  while (steps < before_stop + 3) std::this_thread::yield();
  stop_push = true;
  pusher.join();
  // After those steps the handle is still null.
  EXPECT_EQ(OPC_UA_Handle, nullptr);

  uint64_t commands = 0;
  for (int line = 1; line <= 2; ++line)
    for (int k = 1; k <= 3; ++k) {
      // The first command of a station takes its slot, the others (16 or 17) wait behind it.
      const TIEC101* link = Opros_Thread(line)->Link(k);
      // The 100 client writes must all become commands. Per station, the current command's
      // Generation plus the queued ones add up to the writes sent.
      commands += link->GetCommand().Generation + link->QueuedCommands();
    }
  EXPECT_EQ(commands, 100u);
  orv::svc_test::reset_service();
}

}  // namespace
