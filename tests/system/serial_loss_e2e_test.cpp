// The real Orvastel binary polling three simulated stations over a serial line (the simulator's
// pty behind a link the configuration names) whose device goes away, or is not there at the
// start. Through OPC UA: every value of the line reads Bad and every station not connected as
// soon as the device is gone, well before each station could have counted its silent passes;
// back with the device, each station is interrogated first and no value from before reads Good
// until the interrogation has brought it anew. A device missing at the start is named once in
// log_service.txt, and once when it opens.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/Oprocdevice.h"
#include "support/test_ports.h"
#include "tests/system/first_request.h"
#include "tests/system/gateway_start.h"
#include "tests/system/serial_device.h"
#include "tools/sim/line_server.h"
#include "tools/sim/station_model.h"

#if defined(ORVASTEL_BINARY) && defined(FEXLOR4_LIBRARY_PATH) && defined(ORV_SOURCE_DIR)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;
using orv::sim::LineServer;
using orv::sim::StationConfig;

constexpr int kStations = 3;
constexpr auto kHang = 120s;

// Single point 1 is on before the loss; the device that comes back has it off.
StationConfig Station(int k, bool on) {
  StationConfig c;
  c.link_address = k;
  orv::sim::Point p;
  p.type = orv::sim::PointType::kSingle;
  p.ioa = 1;
  p.value = on ? 1 : 0;
  c.points = {p};
  return c;
}

std::vector<std::string> Signals(int k) {
  const std::string s = std::to_string(k);
  return {"TS,100" + s + "," + s + ",,\"A" + s + "\",8272," + s + ",1,0,0,0,0"};
}

// Each station has a first row, its indication, then its "Connected" row.
int Node(int k, int row) {
  return (k - 1) * 3 + 1 + row;
}

struct Station_Reading {
  bool good = false;  // the indication's status
  bool on = false;    // its value
  bool connected = false;
};

class SerialLossE2E : public orv::test::GatewayE2E {
 protected:
  void StartLine(bool on) {
    orv::sim::LineOptions o;
    o.transport = orv::sim::Transport::kPty;
    line_ = std::make_unique<LineServer>(o);
    for (int k = 1; k <= kStations; ++k) ASSERT_TRUE(line_->add_station(Station(k, on)));
    line_->start();
    ASSERT_TRUE(orv::test::point_link_at(line_->pty_path(), device()));
  }

  void Start() {
    std::vector<dt::TcpStation> stations;
    for (int k = 1; k <= kStations; ++k)
      stations.push_back({"KP" + std::to_string(k), device(), 0, k, Signals(k), true});
    // The exchange trace shows each attempt to open the port.
    ASSERT_NO_FATAL_FAILURE(StartGateway(stations, orv::test::held_port(), true));
    ASSERT_TRUE(dt::wait_for(
        [&] { return client_->call(R"({"op":"connect","mode":"None"})")["ok"].is_true(); }, kHang));
  }

  // Every station's indication and "Connected" row, in one read.
  bool Read(std::vector<Station_Reading>& out) {
    std::string nodes;
    for (int k = 1; k <= kStations; ++k) {
      for (int row : {1, 2})
        nodes += std::string(nodes.empty() ? "" : ",") +
                 "\"ns=1;i=" + std::to_string(Node(k, row)) + "\"";
    }
    const orv::test::Json r = client_->call(R"({"op":"read","nodes":[)" + nodes + "]}");
    out.assign(kStations + 1, Station_Reading{});
    for (int k = 1; k <= kStations; ++k) {
      const orv::test::Json& v = r["values"][static_cast<size_t>(2 * (k - 1))];
      const orv::test::Json& c = r["values"][static_cast<size_t>(2 * (k - 1) + 1)];
      if (v["status"].str().empty() || c["status"].str().empty()) return false;
      out[k] = {v["status"].str() == "Good", v["value"].is_true(), c["value"].is_true()};
    }
    return true;
  }

  bool All(const std::vector<Station_Reading>& v, bool (*pred)(const Station_Reading&)) {
    for (int k = 1; k <= kStations; ++k)
      if (!pred(v[k])) return false;
    return true;
  }

  std::vector<std::string> LogLines(const std::string& start) const {
    return orv::test::log_lines_starting(dir_.file("log_service.txt"), start);
  }

  size_t FailedOpens() const { return orv::test::failed_opens(dir_.file("Thread1.txt")); }

  // Each station got the interrogation as its first request after its first answer.
  void ExpectInterrogatedFirst() {
    const auto frames = line_->frames();
    for (int k = 1; k <= kStations; ++k) {
      auto to_k = orv::test::frames_to(frames, k);
      while (!to_k.empty() && to_k.front().answer.empty()) to_k.erase(to_k.begin());
      size_t j = 0;
      EXPECT_TRUE(orv::test::interrogation_first(to_k, j)) << "station " << k;
    }
  }

  std::string device() const { return dir_.file("ttyLINE"); }
};

bool GoodOnConnected(const Station_Reading& r) {
  return r.good && r.on && r.connected;
}
bool BadNotConnected(const Station_Reading& r) {
  return !r.good && !r.connected;
}
bool GoodOffConnected(const Station_Reading& r) {
  return r.good && !r.on && r.connected;
}

TEST_F(SerialLossE2E, DeviceGoneShowsTheWholeLineBadAtOnceAndBackInterrogatesFirst) {
  ASSERT_NO_FATAL_FAILURE(StartLine(true));
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<Station_Reading> v;
  ASSERT_TRUE(dt::wait_for([&] { return Read(v) && All(v, GoodOnConnected); }, kHang));

  // The adapter is pulled: its path goes, its terminal hangs up.
  std::remove(device().c_str());
  line_->stop();
  const size_t before = FailedOpens();
  ASSERT_TRUE(dt::wait_for([&] { return Read(v) && All(v, BadNotConnected); }, kHang));
  // Each pass of the line tries the port once before each station: counting each station's
  // own silent passes would have taken at least this many attempts.
  EXPECT_LT(FailedOpens() - before,
            static_cast<size_t>(kStations * TOpros_device::kSilentPassesBeforeBad));
  ASSERT_EQ(LogLines("WRN line 1: serial port " + device() + " lost (").size(), 1u);

  // A device under the same path, whose stations now have the point off: the value held from
  // before never reads Good again, the new one does once the interrogation has brought it.
  ASSERT_NO_FATAL_FAILURE(StartLine(false));
  bool held_good = false;
  ASSERT_TRUE(dt::wait_for(
      [&] {
        if (!Read(v)) return false;
        for (int k = 1; k <= kStations; ++k)
          if (v[k].good && v[k].on) held_good = true;
        return All(v, GoodOffConnected);
      },
      kHang));
  EXPECT_FALSE(held_good);
  ExpectInterrogatedFirst();
  EXPECT_EQ(LogLines("line 1: serial port " + device() + " open again").size(), 1u);
}

TEST_F(SerialLossE2E, DeviceMissingAtTheStartIsNamedOnceAndItsStationsAreNotConnected) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string missing = "WRN line 1: serial port " + device() +
                              " cannot be opened (No such file or directory): trying to open "
                              "it again before each pass";
  ASSERT_TRUE(dt::wait_for([&] { return !LogLines(missing).empty(); }, kHang));
  const size_t failed = FailedOpens();
  ASSERT_TRUE(dt::wait_for([&] { return FailedOpens() >= failed + 4; }, kHang));
  EXPECT_EQ(LogLines(missing).size(), 1u);
  std::vector<Station_Reading> v;
  ASSERT_TRUE(Read(v));
  EXPECT_TRUE(All(v, BadNotConnected));

  ASSERT_NO_FATAL_FAILURE(StartLine(true));
  ASSERT_TRUE(dt::wait_for([&] { return Read(v) && All(v, GoodOnConnected); }, kHang));
  const std::string opened = "line 1: serial port " + device() + " open";
  ASSERT_TRUE(dt::wait_for([&] { return !LogLines(opened).empty(); }, kHang));
  EXPECT_EQ(LogLines(opened), std::vector<std::string>{opened});
  EXPECT_EQ(LogLines(missing).size(), 1u);
  ExpectInterrogatedFirst();
}

}  // namespace

#endif
