// The real Orvastel binary against a TCP line of three simulated stations whose simulator is
// stopped once their values are shown Bad, and started again on the same port with other
// states: through OPC UA no value from before the outage reads good again, the new states read
// good once the interrogation has brought them, a point the restarted stations no longer send
// stays bad, and each station gets the interrogation as its first request after its first
// answer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/test_ports.h"
#include "tests/system/first_request.h"
#include "tests/system/gateway_start.h"
#include "tools/sim/line_server.h"
#include "tools/sim/station_model.h"

#if defined(ORVASTEL_BINARY) && defined(FEXLOR4_LIBRARY_PATH) && defined(ORV_SOURCE_DIR)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;
using orv::sim::LineServer;
using orv::sim::StationConfig;

constexpr int kStations = 3;

// Before the outage single points 1 and 2 are on; the restarted station has 1 off and no
// longer sends 2.
StationConfig Station(int k, bool restarted) {
  StationConfig c;
  c.link_address = k;
  auto single = [](uint32_t ioa, double value) {
    orv::sim::Point p;
    p.type = orv::sim::PointType::kSingle;
    p.ioa = ioa;
    p.value = value;
    return p;
  };
  c.points = {single(1, restarted ? 0 : 1)};
  if (!restarted) c.points.push_back(single(2, 1));
  return c;
}

std::vector<std::string> Signals(int k) {
  const std::string s = std::to_string(k);
  return {"TS,100" + s + "," + s + ",,\"A" + s + "\",8272," + s + ",1,0,0,0,0",
          "TS,100" + s + "," + s + ",,\"B" + s + "\",8272," + s + ",2,0,0,0,0"};
}

// Each station has a first row, its two indications, then its "Connected" row.
int Node(int k, int point) {
  return (k - 1) * 4 + 1 + point;
}

struct Reading {
  bool good = false;
  bool on = false;
};

class LinkReturnE2E : public orv::test::GatewayE2E {
 protected:
  void StartLine(bool restarted) {
    orv::sim::LineOptions o;
    o.transport = orv::sim::Transport::kTcp;
    o.port = port_;
    line_ = std::make_unique<LineServer>(o);
    for (int k = 1; k <= kStations; ++k) ASSERT_TRUE(line_->add_station(Station(k, restarted)));
    line_->start();
  }

  // Both indications of every station, in one read.
  bool Read(std::vector<std::vector<Reading>>& out) {
    std::string nodes;
    for (int k = 1; k <= kStations; ++k) {
      for (int p = 1; p <= 2; ++p) {
        nodes +=
            std::string(nodes.empty() ? "" : ",") + "\"ns=1;i=" + std::to_string(Node(k, p)) + "\"";
      }
    }
    const orv::test::Json r = client_->call(R"({"op":"read","nodes":[)" + nodes + "]}");
    out.assign(kStations + 1, std::vector<Reading>(3));
    size_t i = 0;
    for (int k = 1; k <= kStations; ++k) {
      for (int p = 1; p <= 2; ++p, ++i) {
        const orv::test::Json& v = r["values"][i];
        if (v["status"].str().empty()) return false;
        out[k][p] = {v["status"].str() == "Good", v["value"].is_true()};
      }
    }
    return true;
  }

  int port_ = orv::test::held_port();
};

TEST_F(LinkReturnE2E, RestartedStationsShowNoHeldValueAsGoodAndAreInterrogatedFirst) {
  ASSERT_NO_FATAL_FAILURE(StartLine(false));
  std::vector<dt::TcpStation> stations;
  for (int k = 1; k <= kStations; ++k)
    stations.push_back({"KP" + std::to_string(k), "127.0.0.1", port_, k, Signals(k)});
  ASSERT_NO_FATAL_FAILURE(StartGateway(stations, orv::test::held_port()));
  std::vector<std::vector<Reading>> v;
  auto all = [&](int point, auto pred) {
    for (int k = 1; k <= kStations; ++k)
      if (!pred(v[k][point])) return false;
    return true;
  };
  auto good_on = [](const Reading& r) { return r.good && r.on; };
  auto bad = [](const Reading& r) { return !r.good; };
  ASSERT_TRUE(dt::wait_for(
      [&] {
        if (!client_->call(R"({"op":"connect","mode":"None"})")["ok"].is_true()) return false;
        return Read(v) && all(1, good_on) && all(2, good_on);
      },
      60s));

  // The outage: more than six passes of each station without an answer show its values Bad.
  line_->stop();
  ASSERT_TRUE(dt::wait_for([&] { return Read(v) && all(1, bad) && all(2, bad); }, 120s));
  ASSERT_NO_FATAL_FAILURE(StartLine(true));

  // Until every new state is in: nothing from before reads good meanwhile.
  bool held_good = false;
  const bool fresh = dt::wait_for(
      [&] {
        if (!Read(v)) return false;
        for (int k = 1; k <= kStations; ++k) {
          if (good_on(v[k][1]) || v[k][2].good) held_good = true;
        }
        return all(1, [](const Reading& r) { return r.good && !r.on; });
      },
      120s);
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(held_good);

  // Every interrogation has ended: point 2, never sent again, is still bad.
  ASSERT_TRUE(dt::wait_for(
      [&] {
        for (int k = 1; k <= kStations; ++k)
          if (line_->queued(k, 1) != 0) return false;
        return true;
      },
      30s));
  ASSERT_TRUE(Read(v));
  EXPECT_TRUE(all(2, bad));

  // Behind the station's first answer only the link's reset and status may come before the
  // interrogation.
  const auto frames = line_->frames();
  for (int k = 1; k <= kStations; ++k) {
    SCOPED_TRACE("station " + std::to_string(k));
    const auto to_k = orv::test::frames_to(frames, k);
    ASSERT_FALSE(to_k.empty());
    EXPECT_FALSE(to_k[0].answer.empty());
    size_t j = 0;
    ASSERT_TRUE(orv::test::interrogation_first(to_k, j));
    RecordProperty("station" + std::to_string(k) + "_first_function",
                   std::to_string(to_k[0].control & 0x0F));
    RecordProperty("station" + std::to_string(k) + "_gi_after_ms",
                   std::to_string(to_k[j].steady_ms - to_k[0].steady_ms));
  }
}

}  // namespace

#endif
