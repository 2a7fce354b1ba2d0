// The library's tables: registration checks, value conversion, change tracking and batches.

#include "opcua/fexlor4_space.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace orv::fexlor4 {
namespace {

// Mirrors one record of an update frame, both times already in Unix milliseconds; decode_batch
// fills the fields in the order they sit on the wire.
struct Record {
  int32_t index;
  double value;
  uint32_t status;
  double source_ms;
  double server_ms;
};

// Copies sizeof(T) bytes from offset off and reads them in host byte order; memcpy avoids an
// unaligned read from the string buffer, and off plus sizeof(T) must lie within s.
template <typename T>
T load(const std::string& s, size_t off) {
  T v{};
  std::memcpy(&v, s.data() + off, sizeof v);
  return v;
}

// The records of one update frame.
std::vector<Record> decode_batch(const std::string& frame) {
  std::vector<Record> out;
  // The frame starts with a 4-byte length, then the type byte at offset 4 and a u32 record count
  // at 5; records begin at offset 9.
  EXPECT_EQ(frame[4], 'U');
  const uint32_t n = load<uint32_t>(frame, 5);
  // The frame must hold exactly n records and nothing more, e.g. 3 records give 9 + 3 *
  // kUpdateRecordSize bytes.
  EXPECT_EQ(frame.size(), 9 + n * kUpdateRecordSize);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t o = 9 + i * kUpdateRecordSize;
    // Within a record the index is at +0, the value at +4, the status at +12, the source time at
    // +16 and the server time at +24.
    out.push_back({load<int32_t>(frame, o), load<double>(frame, o + 4),
                   load<uint32_t>(frame, o + 12), load<double>(frame, o + 16),
                   load<double>(frame, o + 24)});
  }
  return out;
}

// Drains the pending changes into one frame; an empty vector means take_batch had nothing to send.
std::vector<Record> batch(Space& s) {
  FrameWriter w;
  if (!s.take_batch(w)) return {};
  return decode_batch(w.data());
}

// 10000 UA ticks make one millisecond, so kT0 converts to 1000.0 ms, the time several expectations
// below rely on.
constexpr int64_t kT0 = kUnixEpochAsUaTime + 10000 * 1000;  // 1970-01-01 00:00:01

class Fexlor4Space : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for 10 variables and 3 groups; the one group and three variables registered here count
    // toward both limits.
    ASSERT_EQ(s.reset(10, 3), 0);
    ASSERT_EQ(s.add_group(80001, "KP1"), 0);
    // Variables 2 (Boolean), 3 (Int32) and 4 (Double) all sit in group 80001; only 4 has the fifth
    // argument false, which the write test shows makes it read-only.
    ASSERT_EQ(s.add_variable(2, kTypeBoolean, 80001, true, true, "TS"), 0);
    ASSERT_EQ(s.add_variable(3, kTypeInt32, 80001, true, true, "TS2"), 0);
    ASSERT_EQ(s.add_variable(4, kTypeDouble, 80001, true, false, "TI"), 0);
  }
  Space s;
};

TEST_F(Fexlor4Space, RegistrationRefusesBadIndexesTypesGroupsDuplicatesAndExcess) {
  struct Case {
    const char* what;
    int32_t index;
    int32_t type;
    int32_t group;
  };
  const Case refused[] = {
      {"negative index", -1, kTypeBoolean, 80001},
      {"index too large", kMaxIndex + 1, kTypeBoolean, 80001},
      {"unknown type", 5, 7, 80001},
      {"unknown group", 5, kTypeBoolean, 80002},
      {"same as a variable", 2, kTypeBoolean, 80001},
      {"same as a group", 80001, kTypeBoolean, 80001},
  };
  // A refused call must leave the tables unchanged, or the capacity counts at the end would be
  // off.
  for (const Case& c : refused) {
    EXPECT_EQ(s.add_variable(c.index, c.type, c.group, true, false, "x"), -1) << c.what;
  }
  // Groups and variables share one number space: group 2 clashes with variable 2, as variable
  // 80001 clashed with the group.
  EXPECT_EQ(s.add_group(2, "clash"), -1);
  EXPECT_EQ(s.add_group(80001, "again"), -1);
  EXPECT_EQ(s.add_group(-3, "neg"), -1);
  EXPECT_EQ(s.add_group(80002, "G2"), 0);
  EXPECT_EQ(s.add_group(80003, "G3"), 0);
  EXPECT_EQ(s.add_group(80004, "G4"), -1) << "group capacity 3";
  for (int32_t i = 5; i < 12; ++i) {
    EXPECT_EQ(s.add_variable(i, kTypeDouble, 80002, true, false, "v"), 0) << i;
  }
  // Three from SetUp plus indexes 5 to 11 make the ten allowed.
  EXPECT_EQ(s.variable_count(), 10u);
  EXPECT_EQ(s.add_variable(12, kTypeDouble, 80002, true, false, "v"), -1) << "variable capacity";
}

// Registration order is the caller's: each variable is found by its own number whatever the
// order, and numbers between them stay unknown.
TEST(Fexlor4SpaceOrder, VariablesAddedInAnyOrderAreFoundByTheirNumbers) {
  Space s;
  ASSERT_EQ(s.reset(8, 1), 0);
  ASSERT_EQ(s.add_group(80001, "KP"), 0);
  // Includes 0 and kMaxIndex, the ends of the valid range, and close neighbours such as 499 and
  // 500, all added out of order.
  const int32_t order[] = {900, 7, kMaxIndex, 500, 0, 8, 499};
  for (const int32_t i : order) {
    ASSERT_EQ(s.add_variable(i, kTypeDouble, 80001, true, true, "v"), 0) << i;
  }
  for (const int32_t i : order) {
    EXPECT_EQ(s.add_variable(i, kTypeDouble, 80001, true, true, "again"), -1) << i;
    EXPECT_EQ(s.set_value(kTypeDouble, i, 0, i + 0.5, 0, kT0, kT0), 0) << i;
    EXPECT_TRUE(s.accept_write(i, i + 0.25)) << i;
    EXPECT_EQ(s.written(i), i + 0.25) << i;
  }
  // Each sits next to a registered number; all must stay unknown to both set_value and
  // accept_write.
  for (const int32_t unknown : {1, 6, 9, 498, 501, 901, kMaxIndex - 1}) {
    EXPECT_EQ(s.set_value(kTypeDouble, unknown, 0, 1, 0, kT0, kT0), -1) << unknown;
    EXPECT_FALSE(s.accept_write(unknown, 1)) << unknown;
  }
  const std::vector<Record> b = batch(s);
  ASSERT_EQ(b.size(), std::size(order));
  for (const Record& r : b) EXPECT_EQ(r.value, r.index + 0.5) << r.index;
}

TEST_F(Fexlor4Space, ValuesAreConvertedToTheVariableTypeAndOnlyChangesArePending) {
  // Boolean and Int32 type codes take the value from the third argument, Double from the fourth: 5
  // into Boolean 2 becomes 1.0, 3.9 into Int32 3 truncates to 3.0, -2 into Double 4 gives -2.0.
  EXPECT_EQ(s.set_value(kTypeBoolean, 2, 5, 0, 0, kT0, kT0), 0);
  EXPECT_EQ(s.set_value(kTypeDouble, 3, 0, 3.9, 0, kT0, kT0), 0);
  EXPECT_EQ(s.set_value(kTypeInt32, 4, -2, 99, 0, kT0, kT0), 0);
  const std::vector<Record> b = batch(s);
  // Records come in the order the variables first became pending, here 2, 3, 4.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].index, 2);
  EXPECT_EQ(b[0].value, 1.0);
  EXPECT_EQ(b[1].value, 3.0);
  EXPECT_EQ(b[2].value, -2.0) << "type 5 passes the value in bool_val";
  EXPECT_EQ(b[2].source_ms, 1000.0);

  // Same value and status: nothing to send, whatever the times (the push stamps unchanged
  // rows with the current time every step).
  EXPECT_EQ(s.set_value(kTypeBoolean, 2, 1, 1, 0, kT0 + 10000, kT0 + 50000), 0);
  // An unchanged status is not a change either, whatever its times.
  EXPECT_EQ(s.set_status(2, 0, kT0 + 20000, kT0 + 20000), 0);
  EXPECT_EQ(s.pending_changes(), 0u);
  // A change of value or of status makes the variable pending, once, with the times of the
  // last call.
  EXPECT_EQ(s.set_value(kTypeDouble, 4, 0, -2.5, 0, kT0, kT0), 0);
  // Variable 4 changes twice yet stays one pending entry with the last value and times: kT0 +
  // 30000 and kT0 + 40000 ticks give 1003 and 1004 ms.
  EXPECT_EQ(s.set_value(kTypeDouble, 4, 0, 8.0, 0, kT0 + 30000, kT0 + 40000), 0);
  EXPECT_EQ(s.set_status(3, 0x80000000u, kT0, kT0), 0);
  // Variable 2 goes from 1 to 0 and back to 1; it was marked at the first change, so it is still
  // sent, with the times of the last call, 1009 ms.
  EXPECT_EQ(s.set_value(kTypeBoolean, 2, 0, 0, 0, kT0 + 70000, kT0 + 70000), 0);
  EXPECT_EQ(s.set_value(kTypeBoolean, 2, 1, 1, 0, kT0 + 90000, kT0 + 90000), 0);
  // Three entries, 4, 3 and 2, in the order of their first change, which is the order of the batch
  // below.
  EXPECT_EQ(s.pending_changes(), 3u);
  const std::vector<Record> c = batch(s);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].index, 4);
  EXPECT_EQ(c[0].value, 8.0) << "the last value of the step";
  EXPECT_EQ(c[0].source_ms, 1003.0);
  EXPECT_EQ(c[0].server_ms, 1004.0);
  EXPECT_EQ(c[1].index, 3);
  EXPECT_EQ(c[1].value, 3.0) << "a status keeps the value";
  EXPECT_EQ(c[1].status, 0x80000000u);
  EXPECT_EQ(c[2].index, 2);
  EXPECT_EQ(c[2].value, 1.0) << "changed and back within the step: still sent";
  EXPECT_EQ(c[2].source_ms, 1009.0);
  // take_batch emptied the pending set, so a second batch right away has nothing.
  EXPECT_TRUE(batch(s).empty());

  // Conversions into Int32 saturate; NaN gives 0 and false.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1e12 is beyond Int32, so variable 3 saturates at 2147483647.
  EXPECT_EQ(s.set_value(kTypeDouble, 3, 0, 1e12, 0, kT0, kT0), 0);
  EXPECT_EQ(batch(s)[0].value, 2147483647.0);
  // NaN gives 0 for Int32 and false for Boolean; both differ from the previous values (2147483647
  // and 1), so both are pending.
  EXPECT_EQ(s.set_value(kTypeDouble, 3, 0, nan, 0, kT0, kT0), 0);
  EXPECT_EQ(s.set_value(kTypeDouble, 2, 0, nan, 0, kT0, kT0), 0);
  const std::vector<Record> n = batch(s);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].value, 0.0);
  EXPECT_EQ(n[1].value, 0.0);

  // Unknown variables and type codes are refused.
  EXPECT_EQ(s.set_value(kTypeDouble, 99, 0, 1, 0, kT0, kT0), -1);
  // Type code 3 is refused although variable 2 exists.
  EXPECT_EQ(s.set_value(3, 2, 0, 1, 0, kT0, kT0), -1);
  EXPECT_EQ(s.set_status(80001, 0, kT0, kT0), -1);
}

TEST_F(Fexlor4Space, InitCarriesCurrentValuesAndFreezesRegistrationUntilRelease) {
  // Making 4 pending before build_init lets the test check that the init frame takes over pending
  // changes.
  ASSERT_EQ(s.set_value(kTypeDouble, 4, 0, 6.5, 0, kT0, kT0), 0);
  InitSettings settings;
  settings.port = 4840;
  settings.login_required = true;
  settings.user = "u";
  settings.password = "pw";
  settings.pki_dir = "/p";
  FrameWriter w;
  s.build_init(settings, kT0 + 20000 * 1000, w);
  const std::string& f = w.data();
  // The length prefix counts everything after its own four bytes.
  EXPECT_EQ(load<uint32_t>(f, 0), f.size() - 4);
  EXPECT_EQ(f[4], 'I');
  EXPECT_EQ(load<uint32_t>(f, 5), kProtocolVersion);
  EXPECT_EQ(load<uint16_t>(f, 9), 4840);
  EXPECT_EQ(f[11], kInitLoginRequired);
  // The variables come last: TI holds its value, TS2 was never set (waiting, current time).
  const size_t ti_record = f.size() - 28;
  // Each variable ends with a 28-byte value record (value 8, status 4, two times of 8), so the
  // last one, TI, starts 28 bytes from the end.
  EXPECT_EQ(load<double>(f, ti_record), 6.5);
  EXPECT_EQ(load<uint32_t>(f, ti_record + 8), 0u);
  // Steps back over the 14 bytes that precede TI's value record, then over TS2's 28-byte value
  // record.
  const size_t ts2_record = ti_record - (4 + 4 + 1 + 1 + 2 + 2) - 28;
  EXPECT_EQ(load<uint32_t>(f, ts2_record + 8), kStatusWaitingForInitialData);
  // A never-set variable takes the init time: kT0 + 20000 * 1000 ticks is 1000 + 2000 = 3000 ms.
  EXPECT_EQ(load<double>(f, ts2_record + 12), 3000.0);
  // The init frame carried variable 4's value, so nothing stays pending.
  EXPECT_EQ(s.pending_changes(), 0u);

  // After build_init, reset and registration are refused until release.
  EXPECT_EQ(s.reset(5, 5), -1);
  EXPECT_EQ(s.add_group(80005, "late"), -1);
  EXPECT_EQ(s.add_variable(9, kTypeBoolean, 80001, true, false, "late"), -1);
  // Values still flow while frozen.
  EXPECT_EQ(s.set_value(kTypeDouble, 4, 0, 7.5, 0, kT0, kT0), 0);
  EXPECT_EQ(batch(s).size(), 1u);
  s.release();
  EXPECT_EQ(s.add_variable(9, kTypeBoolean, 80001, true, false, "late"), 0);
}

TEST_F(Fexlor4Space, WritesAreKeptOnlyForWritableVariablesInTheirType) {
  // Refused writes are not stored, so written(4) still reads 0.0.
  EXPECT_FALSE(s.accept_write(4, 1.0)) << "read-only";
  EXPECT_FALSE(s.accept_write(77, 1.0)) << "unknown";
  EXPECT_FALSE(s.accept_write(80001, 1.0)) << "a group";
  EXPECT_EQ(s.written(4), 0.0);
  // A write is converted to the variable's type before it is kept: 5.0 into Boolean 2 reads back
  // 1.0, -3.7 into Int32 3 truncates toward zero to -3.0.
  EXPECT_TRUE(s.accept_write(2, 5.0));
  EXPECT_EQ(s.written(2), 1.0);
  EXPECT_TRUE(s.accept_write(3, -3.7));
  EXPECT_EQ(s.written(3), -3.0);
  EXPECT_EQ(written_as_int32(-3.7), -3);
  // Below the Int32 range the conversion saturates at the minimum; -0.5 is nonzero and so true.
  EXPECT_EQ(written_as_int32(-1e20), std::numeric_limits<int32_t>::min());
  EXPECT_FALSE(written_as_bool(0.0));
  EXPECT_TRUE(written_as_bool(-0.5));
  ASSERT_EQ(s.reset(1, 1), 0);
  EXPECT_EQ(s.written(2), 0.0) << "a new registration forgets old writes";
}

TEST_F(Fexlor4Space, NamesAreCutAndWaitsEndOnStop) {
  // A 1000-byte name is accepted and cut to kMaxNameBytes, as the init frame at the end checks.
  ASSERT_EQ(s.add_group(80002, std::string(1000, 'n')), 0);
  std::atomic<bool> stop{false};
  // With nothing pending wait_changes blocks; stop set before wake makes it return false.
  std::thread waiter([&] { EXPECT_FALSE(s.wait_changes(stop)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.store(true);
  s.wake();
  waiter.join();

  std::atomic<bool> never{false};
  std::thread setter([&] { s.set_value(kTypeDouble, 4, 0, 1.25, 0, kT0, kT0); });
  // never stays false, so only the setter's change to variable 4 can end this wait, and then it
  // returns true.
  EXPECT_TRUE(s.wait_changes(never));
  setter.join();

  InitSettings settings;
  settings.port = 1;
  FrameWriter w;
  s.build_init(settings, kT0, w);
  // The name appears at exactly kMaxNameBytes and no longer.
  EXPECT_NE(w.data().find(std::string(kMaxNameBytes, 'n')), std::string::npos);
  EXPECT_EQ(w.data().find(std::string(kMaxNameBytes + 1, 'n')), std::string::npos);
}

}  // namespace
}  // namespace orv::fexlor4
