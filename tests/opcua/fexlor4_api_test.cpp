// The library's C interface as the gateway binds it, without starting a server.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>

#include "tests/opcua/fexlor4_harness.h"

namespace orv::test {
namespace {

TEST(Fexlor4Api, BindsAllThirteenNamesAndUnloadsCleanly) {
  Fexlor4 f = Fexlor4::open(FEXLOR4_LIBRARY_PATH);
  EXPECT_EQ(f.DLL_add(2, 3), 5);
  EXPECT_EQ(f.DLL_add(INT_MAX, 1), INT_MIN);
  EXPECT_EQ(f.Add_All_perem_to_serv(80001), 0);
  EXPECT_FALSE(f.getrunning_bool(true));
  // Nothing internal leaks out of the library.
  EXPECT_EQ(dlsym(f.handle, "_ZN3orv7fexlor47Runtime8instanceEv"), nullptr);
  EXPECT_EQ(
      dlsym(f.handle, "_ZN3orv14cp1251_to_utf8B5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE"),
      nullptr);
  EXPECT_EQ(dlclose(f.handle), 0);
}

TEST(Fexlor4Api, RegistrationChecksEveryArgumentItIsGiven) {
  // A folder of its own: the refused server calls below write the library's log beside it.
  const ProgramFolder program(FEXLOR4_LIBRARY_PATH);
  Fexlor4 f = Fexlor4::open(program.library());
  ASSERT_EQ(f.create_din_arrays(3, 2), 0);
  const char name[] = "KP";
  EXPECT_EQ(f.add_new_group(-1, 80001, name), -1);
  EXPECT_EQ(f.add_new_group(2, 80001, nullptr), -1);
  EXPECT_EQ(f.add_new_group(0, 80001, nullptr), 0) << "an empty name needs no bytes";
  EXPECT_EQ(f.add_new_group(2, 80002, name), 0);
  EXPECT_EQ(f.add_new_group(2, 80003, name), -1) << "capacity of 2 groups";

  EXPECT_EQ(f.Add_new_perem(2, 1, 3, 80001, 1, 0, name), -1) << "type 3";
  EXPECT_EQ(f.Add_new_perem(2, 1, 0, 80009, 1, 0, name), -1) << "unknown group";
  EXPECT_EQ(f.Add_new_perem(-5, 1, 0, 80001, 1, 0, name), -1);
  EXPECT_EQ(f.Add_new_perem(5, 1, 0, 80001, 1, 0, nullptr), -1);
  EXPECT_EQ(f.Add_new_perem(2, -1, 0, 80001, 1, 0, name), -1);
  EXPECT_EQ(f.Add_new_perem(2, 1, 0, 80001, 1, 1, name), 0);
  EXPECT_EQ(f.Add_new_perem(2, 2, 5, 80001, 1, 1, name), 0);
  EXPECT_EQ(f.Add_new_perem(2, 3, 10, 80002, 1, 0, name), 0);
  EXPECT_EQ(f.Add_new_perem(2, 4, 10, 80002, 1, 0, name), -1) << "capacity of 3 variables";

  EXPECT_EQ(f.Set_new_val_to_perem(0, 1, 1, 1.0, 0, 0, 0), 0);
  EXPECT_EQ(f.Set_new_val_to_perem(0, 4, 1, 1.0, 0, 0, 0), -1);
  EXPECT_EQ(f.Set_new_val_to_perem(7, 1, 1, 1.0, 0, 0, 0), -1);
  EXPECT_EQ(f.Set_new_quality_to_perem(2, 0x80000000u, 0, 0), 0);
  EXPECT_EQ(f.Set_new_quality_to_perem(-1, 0x80000000u, 0, 0), -1);
  // No write yet: every getter gives 0.
  EXPECT_EQ(f.get_int32_valwrite_by_index(1), 0);
  EXPECT_EQ(f.get_double_valwrite_by_index(2), 0.0);
  EXPECT_FALSE(f.get_bool_valwrite_by_index(-7));

  // Arguments the server call refuses at once: port, credential counts and their bytes.
  // Each is one line of the library's log saying why the server stays down.
  struct Case {
    int32_t port, ulen, plen;
    const char* p;
    const char* logged;
  };
  const Case refused[] = {
      {0, 0, 0, nullptr, "port 0 is outside 1..65535"},
      {65536, 0, 0, nullptr, "port 65536 is outside 1..65535"},
      {-1, 0, 0, nullptr, "port -1 is outside 1..65535"},
      {4840, -1, 0, "x", "user name or password refused"},
      {4840, 0, -1, "x", "user name or password refused"},
      {4840, 2, 0, nullptr, "user name or password refused"},
      {4840, 2000, 0, "x", "user name or password refused"},
  };
  for (const Case& c : refused) {
    f.UA_ServerNetworkLayerTCP_dll(c.port, 0, c.ulen, c.plen, nullptr, c.p);
    EXPECT_FALSE(f.getrunning_bool(false));
  }
  std::istringstream log(read_file(program.log_file()));
  std::string line;
  for (const Case& c : refused) {
    ASSERT_TRUE(std::getline(log, line)) << c.logged;
    EXPECT_NE(line.find(std::string("OPC UA: server not started: ") + c.logged), std::string::npos)
        << line;
  }
  EXPECT_FALSE(std::getline(log, line)) << line;
  EXPECT_EQ(dlclose(f.handle), 0);
}

}  // namespace
}  // namespace orv::test
