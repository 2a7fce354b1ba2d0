#pragma once
// A small gateway space and helpers that encode requests and decode responses the way a
// client does, so that the services are tested through their bytes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/space/address_space.h"
#include "opcua/ua/space/services.h"

namespace orv::ua::test {

inline constexpr int64_t kT0 = kUnixEpochTicks + 1'700'000'000'000LL * 10000;

inline ServerDescription test_description() {
  ServerDescription d;
  d.application_uri = "urn:orvastel:gateway";
  d.product_uri = "urn:orvastel:gateway:product";
  d.application_name = "Orvastel";
  d.manufacturer_name = "Orvastel";
  d.software_version = "1";
  d.build_number = "7";
  d.build_date = DateTime{kT0 - 1000};
  d.start_time = DateTime{kT0 - 5000};
  return d;
}

// The whole write service of a server that sends each command at once and answers Good.
inline uint32_t write_service(const AddressSpace& space, Decoder& in, Encoder& out,
                              const std::function<void(int32_t index, double value)>& command) {
  std::vector<uint32_t> results;
  std::vector<WriteCommand> commands;
  if (uint32_t s = check_writes(space, in, results, commands); s != status::Good) return s;
  for (const WriteCommand& c : commands) command(c.index, c.value);
  encode_write_results(out, results);
  return status::Good;
}

struct Write {
  int32_t index;
  double value;
  bool operator==(const Write&) const = default;
};

// Folders G1 (80001) and G2 (80002); in G1: Switch (2, Boolean, read+write), Temp (3, Double,
// read), Setpoint (4, Int32, write only), Hidden (5, Double, no access); G2 is empty.
class SpaceTest : public ::testing::Test {
 protected:
  SpaceTest() : SpaceTest(test_description()) {}
  explicit SpaceTest(const ServerDescription& d) : space(d) {
    EXPECT_TRUE(space.add_folder(80001, "G1"));
    EXPECT_TRUE(space.add_folder(80002, "G2"));
    EXPECT_TRUE(
        space.add_variable(2, 80001, VarType::Boolean, kAccessRead | kAccessWrite, "Switch"));
    EXPECT_TRUE(space.add_variable(3, 80001, VarType::Double, kAccessRead, "Temp"));
    EXPECT_TRUE(space.add_variable(4, 80001, VarType::Int32, kAccessWrite, "Setpoint"));
    EXPECT_TRUE(space.add_variable(5, 80001, VarType::Double, 0, "Hidden"));
    space.set_value(3, 21.5, 0, DateTime{kT0 + 1}, DateTime{kT0 + 2});
  }

  // Runs a service on a request body written by `fill`; the response body (after the header)
  // is left for `response()`.
  uint32_t call(const std::function<uint32_t(Decoder&, Encoder&)>& service,
                const std::function<void(Encoder&)>& fill) {
    request.clear();
    Encoder e(request);
    fill(e);
    body.clear();
    Decoder in(request);
    Encoder out(body);
    uint32_t result = service(in, out);
    if (result == status::Good) {
      EXPECT_EQ(in.remaining(), 0u) << "the service left request bytes unread";
    }
    return result;
  }

  uint32_t read(TimestampsToReturn ttr, const std::vector<std::pair<NodeId, uint32_t>>& nodes,
                std::vector<DataValue>& results, std::string_view range = {}) {
    uint32_t s = call([&](Decoder& in, Encoder& out) { return read_service(space, in, out, now); },
                      [&](Encoder& e) {
                        e.f64(0);
                        e.u32(static_cast<uint32_t>(ttr));
                        e.length(static_cast<int32_t>(nodes.size()));
                        for (const auto& [node, attribute] : nodes) {
                          e.node_id(node);
                          e.u32(attribute);
                          if (range.empty())
                            e.null_string();
                          else
                            e.string(range);
                          e.qualified_name(QualifiedName{});
                        }
                      });
    results.clear();
    if (s == status::Good) {
      Decoder d(body);
      int32_t n = d.length();
      for (int32_t i = 0; i < n; ++i) results.push_back(d.data_value());
      EXPECT_EQ(d.length(), 0);
      EXPECT_EQ(d.remaining(), 0u);
    }
    return s;
  }

  DataValue read_one(const NodeId& node, uint32_t attribute, std::string_view range = {}) {
    std::vector<DataValue> r;
    EXPECT_EQ(read(TimestampsToReturn::Both, {{node, attribute}}, r, range), status::Good);
    return r.empty() ? DataValue{} : r[0];
  }

  AddressSpace space;
  BrowseContinuations session;
  DateTime now{kT0 + 99};
  std::string request;
  std::string body;
};

inline NodeId ns1(uint32_t i) {
  return NodeId(1, i);
}
inline NodeId ns0(uint32_t i) {
  return NodeId(0, i);
}

}  // namespace orv::ua::test
