/*
 * Tests loading and unloading the OPC UA library from a directory, the registration calls made
 * through it, the conversion of local times to OPC UA time and the packing of login data. A load
 * binds every function slot or none. On a missing file or function it prints a warning and clears
 * OPC_UA_use. OPC_UA_Call_Guard tells callers whether the library is there. The time tests set the
 * zone with ScopedTz and compare the single, checked and batch conversions.
 */
#include "service/U_OPC_UA.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/date_time.h"
#include "service_fixture.h"
#include "support/scoped_tz.h"

namespace {

using orv::svc_test::kFakeDir;
using orv::svc_test::kPartialDir;

class OpcUaLibrary : public ::testing::Test {
 protected:
  void SetUp() override { orv::svc_test::reset_service(); }
  void TearDown() override { orv::svc_test::reset_service(); }
};

// True only when every listed slot is bound, which a successful load must achieve.
bool all_slots_bound() {
  const TOPC_UA_Functions& f = OPC_UA_Functions;
  return f.DLL_add && f.UA_ServerNetworkLayerTCP_dll && f.setrunning_bool && f.getrunning_bool &&
         f.add_new_group && f.Add_new_perem && f.Add_All_perem_to_serv && f.Set_new_val_to_perem &&
         f.get_int32_valwrite_by_index && f.get_double_valwrite_by_index &&
         f.get_bool_valwrite_by_index && f.Set_new_quality_to_perem && f.create_din_arrays;
}

// True only when every listed slot is cleared, as after an unload or a failed load.
bool no_slot_bound() {
  const TOPC_UA_Functions& f = OPC_UA_Functions;
  return !f.DLL_add && !f.UA_ServerNetworkLayerTCP_dll && !f.setrunning_bool &&
         !f.getrunning_bool && !f.add_new_group && !f.Add_new_perem && !f.Add_All_perem_to_serv &&
         !f.Set_new_val_to_perem && !f.get_int32_valwrite_by_index &&
         !f.get_double_valwrite_by_index && !f.get_bool_valwrite_by_index &&
         !f.Set_new_quality_to_perem && !f.create_din_arrays;
}

TEST_F(OpcUaLibrary, LoadBindsEveryFunctionAndUnloadClosesIt) {
  OPC_UA_use = true;
  // The generation counts actual loads: one more for this load, none for the repeated load below.
  const uint64_t generation = OPC_UA_Load_Generation();
  ASSERT_TRUE(Load_OPC_UA_Library(kFakeDir));
  EXPECT_NE(OPC_UA_Handle, nullptr);
  EXPECT_TRUE(all_slots_bound());
  EXPECT_TRUE(OPC_UA_use);
  EXPECT_EQ(OPC_UA_Load_Generation(), generation + 1);
  {
    // While the guard is held the library is reported loaded, and DLL_add reaches the fake,
    // returning 2 + 3.
    OPC_UA_Call_Guard guard;
    ASSERT_TRUE(guard.loaded());
    EXPECT_EQ(OPC_UA_Functions.DLL_add(2, 3), 5);
  }
  // A second load keeps the loaded library.
  EXPECT_TRUE(Load_OPC_UA_Library(kFakeDir));
  EXPECT_EQ(OPC_UA_Load_Generation(), generation + 1);

  Unload_OPC_UA_Library();
  EXPECT_EQ(OPC_UA_Handle, nullptr);
  // Whether the loader then unmaps the file is its own choice (sanitizer runtimes keep it).
  EXPECT_TRUE(no_slot_bound());
  // After the unload, a new guard sees nothing loaded.
  OPC_UA_Call_Guard guard;
  EXPECT_FALSE(guard.loaded());
}

TEST_F(OpcUaLibrary, TestRegistration) {
  orv::svc_test::FakeLib fake;
  ASSERT_TRUE(fake.ok());
  fake.reset();
  Add_Test_Groups();  // not loaded: nothing
  EXPECT_TRUE(fake.log().empty());
  ASSERT_TRUE(Load_OPC_UA_Library(kFakeDir));
  Add_Test_Groups();
  Add_Test_Perems();
  std::vector<std::string> got;
  for (const FakeFexlor4Call& c : fake.log()) {
    std::string line = std::string(c.fn) + " " + std::string(c.bytes, static_cast<size_t>(c.len));
    // add_new_group calls are printed with two integer arguments, all other calls with six, each
    // after the function name and the name bytes.
    for (int i = 0; i < (c.fn == std::string("add_new_group") ? 2 : 6); ++i)
      line += " " + std::to_string(c.a[i]);
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "add_new_group Group1 6 1",
                     "add_new_group Group2 6 2",
                     "Add_new_perem perem1 6 1 10 1 1 1",
                     "Add_new_perem perembool 9 2 0 1 1 1",
                     "Add_new_perem peremint32 10 3 5 1 1 1",
                     "Add_new_perem perem2 6 4 10 2 1 1",
                     "Add_new_perem perembool 9 5 0 2 1 1",
                     "Add_new_perem peremint32 10 6 5 2 1 1",
                 }));
}

TEST_F(OpcUaLibrary, MissingFileOrFunctionMeansNotLoadable) {
  struct Case {
    std::string dir;
    const char* what;
  };
  // A missing file and a library without one function must both fail in the same way.
  const Case cases[] = {{"/nonexistent-orv-dir/", "missing file"},
                        {kPartialDir, "create_din_arrays missing"}};
  for (const Case& c : cases) {
    OPC_UA_use = true;
    // The warning is written to stdout, so it is captured and searched.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Load_OPC_UA_Library(c.dir)) << c.what;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" WRN OPC UA library not loaded: "), std::string::npos) << out;
    // A failed load turns OPC_UA_use off and leaves no slot bound.
    EXPECT_FALSE(OPC_UA_use) << c.what;
    EXPECT_EQ(OPC_UA_Handle, nullptr) << c.what;
    EXPECT_TRUE(no_slot_bound()) << c.what;
  }
}

using orv::test::ScopedTz;

TEST(OpcUaTime, LocalTimeToUaDateTime) {
  struct Case {
    const char* tz;
    orv::TDateTime t;
    int64_t ua;
  };
  // Ticks are 100 ns since 1601 UTC, so 999 ms after the 1970 epoch adds 9990000 ticks. MSK-3 is a
  // POSIX zone three hours east of UTC.
  const Case cases[] = {
      {"UTC", orv::EncodeDateTime(1970, 1, 1, 0, 0, 0, 999), 116444736009990000},
      {"UTC", orv::EncodeDateTime(1970, 1, 1, 0, 0, 1, 0), 116444736010000000},
      {"UTC", orv::EncodeDateTime(1601, 1, 1, 0, 0, 0, 0), 0},
      {"UTC", orv::EncodeDateTime(2024, 3, 5, 14, 7, 9, 123), 133541212291230000},
      // Three hours east of UTC: local 03:00 is the epoch.
      {"MSK-3", orv::EncodeDateTime(1970, 1, 1, 3, 0, 0, 0), 116444736000000000},
      {"MSK-3", orv::EncodeDateTime(2024, 3, 5, 17, 7, 9, 123), 133541212291230000},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(DateTime_To_UA(c.t), c.ua)
        << c.tz << " " << orv::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", c.t);
  }
}

TEST(OpcUaTime, CheckedFormReplacesImplausibleTimesByNow) {
  ScopedTz tz("UTC");
  orv::ManualClock clock(orv::EncodeDateTime(2024, 3, 5, 14, 7, 9, 123));
  orv::ScopedClock scoped(clock);
  const int64_t now = DateTime_To_UA(clock.now());
  EXPECT_EQ(now, 133541212291230000);
  // Times below 3.0, NaN and infinity become now. 3.0 itself is kept, so the bound is exclusive.
  for (double t : {0.0, 2.999, -5.0, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(DateTime_To_UA_Checked(t), now) << t;
  }
  const orv::TDateTime t = orv::EncodeDateTime(2020, 1, 2, 3, 4, 5, 6);
  EXPECT_EQ(DateTime_To_UA_Checked(t), DateTime_To_UA(t));
  EXPECT_EQ(DateTime_To_UA_Checked(3.0), DateTime_To_UA(3.0));
}

TEST(OpcUaTime, BatchEqualsTheSingleConversionAcrossZoneChanges) {
  orv::ManualClock clock(orv::EncodeDateTime(2024, 3, 5, 14, 7, 9, 123));
  orv::ScopedClock scoped(clock);
  struct Span {
    const char* tz;
    orv::TDateTime from;
  };
  const Span spans[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", orv::EncodeDateTime(2024, 3, 29, 0, 0, 0, 0)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", orv::EncodeDateTime(2024, 10, 25, 0, 0, 0, 0)},
      {"UTC", orv::EncodeDateTime(1999, 12, 31, 0, 0, 0, 0)},
      {"MSK-3", orv::EncodeDateTime(1970, 1, 1, 0, 0, 0, 0)},
  };
  for (const Span& span : spans) {
    ScopedTz tz(span.tz);
    // The batch is given now for implausible times. For every other time it must match
    // DateTime_To_UA, across both daylight-saving changes of the CET spans.
    orv::Ua_Time_Batch batch(clock.now());
    // Four days in uneven steps, hours visited out of order now and then.
    for (int i = 0; i < 1200; ++i) {
      const double step = (7 * 60 + 13.457) / 86400.0;
      // Steps of 7 min 13.457 s; every fifth time jumps back half a day, so the batch cannot count
      // on times only rising.
      const orv::TDateTime t = span.from + i * step + (i % 5 == 0 ? -0.5 : 0.0);
      ASSERT_EQ(batch.checked(t), DateTime_To_UA(t))
          << span.tz << " " << orv::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t);
    }
    EXPECT_EQ(batch.checked(0.0), DateTime_To_UA(clock.now()));
    EXPECT_EQ(batch.checked(std::numeric_limits<double>::quiet_NaN()), DateTime_To_UA(clock.now()));
  }
}

TEST(OpcUaCredentials, BlockHoldsExactlyTheAnnouncedBytes) {
  struct Case {
    std::string user, pwd;
    std::string bytes;
    int32_t user_len, pwd_len;
  };
  const std::string u120(120, 'u'), p150(150, 'p');
  // Each part keeps at most 99 bytes, cut by bytes: 120 u and 150 p become 99 each. A four-byte
  // non-ASCII user stays four bytes.
  const Case cases[] = {
      {"user", "secret", "usersecret", 4, 6},
      {"", "", "", 0, 0},
      {"", "pw", "pw", 0, 2},
      {std::string(99, 'a'), std::string(99, 'b'), std::string(99, 'a') + std::string(99, 'b'), 99,
       99},
      {u120, p150, std::string(99, 'u') + std::string(99, 'p'), 99, 99},
      {"\xC8\xE2\xE0\xED", u120, "\xC8\xE2\xE0\xED" + std::string(99, 'u'), 4, 99},
  };
  for (const Case& c : cases) {
    const orv::Credentials_Block b = orv::make_credentials_block(c.user, c.pwd);
    EXPECT_EQ(b.bytes, c.bytes);
    EXPECT_EQ(b.user_len, c.user_len);
    EXPECT_EQ(b.pwd_len, c.pwd_len);
    // The block holds the user bytes, then the password bytes, with nothing between. So the two
    // lengths add up to its size.
    EXPECT_EQ(b.bytes.size(), static_cast<size_t>(b.user_len + b.pwd_len));
  }
}

}  // namespace
