// The real Orvastel binary against the station simulator over TCP: an OPC UA write reaches a
// station whose class 1 data never runs out, select and execute, while it keeps being polled;
// a write for a station without a link is answered Bad and never sent;
// after a link reset no value held from before the outage is served as good before the
// station has sent it again.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "service/daemon_process.h"
#include "support/command_frames.h"
#include "support/page_client.h"
#include "support/test_ports.h"
#include "tests/system/gateway_start.h"
#include "tools/sim/line_server.h"
#include "tools/sim/station_model.h"

#if defined(ORVASTEL_BINARY) && defined(FEXLOR4_LIBRARY_PATH) && defined(ORV_SOURCE_DIR)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;
using orv::sim::LineServer;

// Station 1 of the demo with a command at 501 (select first) that moves its indication at 1.
orv::sim::StationConfig CommandStation() {
  orv::sim::StationConfig c = orv::sim::demo_station_config(1);
  c.commands.push_back(orv::sim::select_first_command(501, 1));
  return c;
}

orv::test::Json ReadIndication(orv::test::UaClient& client) {
  return client.call(R"({"op":"read","nodes":["ns=1;i=2"]})")["values"][0];
}

class CommandE2E : public orv::test::GatewayE2E {
 protected:
  // The simulator's line with the station, the gateway polling it, and an OPC UA client that
  // reads the station's indication (row 2) as good.
  void Start(const orv::sim::StationConfig& station) {
    orv::sim::LineOptions o;
    o.transport = orv::sim::Transport::kTcp;
    line_ = std::make_unique<LineServer>(o);
    ASSERT_TRUE(line_->add_station(station));
    line_->start();
    // Row 2: the indication at 1 with its command at 501; row 3: a measured value.
    const std::vector<dt::TcpStation> stations = {
        {"KP1",
         "127.0.0.1",
         line_->tcp_port(),
         1,
         {"TS,1001,1,,\"TS1\",8272,1,1,1,501,0,0",
          "TIT,1001,1,,\"TI1\",8280,1,201,0,0,0,0,0,0,0,0"}}};
    ASSERT_NO_FATAL_FAILURE(StartGateway(stations, orv::test::held_port()));
    ASSERT_TRUE(dt::wait_for(
        [&] {
          if (!client_->call(R"({"op":"connect","mode":"None"})")["ok"].is_true()) return false;
          return ReadIndication(*client_)["status"].str() == "Good";
        },
        30s));
  }
};

TEST_F(CommandE2E, WriteReachesAStationWhoseClass1DataNeverRunsOut) {
  orv::sim::StationConfig c = CommandStation();
  c.endless_class1 = true;
  ASSERT_NO_FATAL_FAILURE(Start(c));
  ASSERT_GT(line_->queued(1, 1), 0u);  // every answer carries ACD

  line_->clear_logs();
  const orv::test::Json w =
      client_->call(R"({"op":"write","node":"ns=1;i=2","dataType":"Boolean","value":false})");
  EXPECT_EQ(w["status"].str(), "Good");
  ASSERT_TRUE(line_->wait_commands(2, 30000));
  const auto cmds = line_->commands();
  EXPECT_TRUE(cmds[0].select);
  EXPECT_EQ(cmds[0].ioa, 501u);
  EXPECT_FALSE(cmds[1].select);
  EXPECT_TRUE(cmds[1].positive);
  EXPECT_EQ(cmds[1].value, 0);
}

// The station flushes its events when its link is reset: the indication moved during the
// outage, and the change is lost with them. The gateway asks for an interrogation first, and
// serves the old position as good at no time.
TEST_F(CommandE2E, AfterALinkResetOldValuesAreNotServedAsGood) {
  orv::sim::StationConfig c = CommandStation();
  c.link.flush_on_reset = true;
  ASSERT_NO_FATAL_FAILURE(Start(c));
  ASSERT_TRUE(ReadIndication(*client_)["value"].is_true());
  line_->clear_logs();
  line_->set_silent(true);
  // More than ten silent passes of 4 s each, then the link is reset.
  const auto reset_seen = [&] {
    for (const auto& f : line_->frames())
      if (!f.variable && (f.control & 0x0F) == 0) return true;
    return false;
  };
  ASSERT_TRUE(dt::wait_for(reset_seen, 120s));
  ASSERT_TRUE(line_->set_point(1, 1, 0, 0, true));
  line_->set_silent(false);
  bool old_served = false;
  orv::test::Json v;
  const bool fresh = dt::wait_for(
      [&] {
        v = ReadIndication(*client_);
        const bool good = v["status"].str() == "Good";
        if (good && v["value"].is_true()) old_served = true;
        return good && !v["value"].is_true();
      },
      30s);
  EXPECT_TRUE(fresh) << v["status"].str();
  EXPECT_FALSE(old_served);
}

// The answer a write gets while the station has its link and while it has none: a command
// that cannot go out is answered BadNoCommunication, nothing reaches the station (neither then
// nor when its link is back) and the variable keeps its value; a read-only variable and a value
// of the wrong type are refused as before.
TEST_F(CommandE2E, AWriteIsAnsweredBadWhenItsStationHasNoLink) {
  ASSERT_NO_FATAL_FAILURE(Start(CommandStation()));
  const auto connected = [&] {
    return client_->call(R"({"op":"read","nodes":["ns=1;i=4"]})")["values"][0]["value"].is_true();
  };
  struct Case {
    bool link;
    const char* node;
    const char* type;
    const char* value;
    const char* status;
    size_t commands;  // command frames the station gets for it
  };
  const Case cases[] = {
      {true, "ns=1;i=2", "Boolean", "false", "Good", 2},  // select, execute
      {true, "ns=1;i=3", "Double", "1", "BadNotWritable", 0},
      {true, "ns=1;i=4", "Boolean", "true", "BadNotWritable", 0},
      {true, "ns=1;i=2", "Int32", "1", "BadTypeMismatch", 0},
      {false, "ns=1;i=2", "Boolean", "true", "BadNoCommunication", 0},
      {false, "ns=1;i=2", "Boolean", "false", "BadNoCommunication", 0},
      {false, "ns=1;i=3", "Double", "1", "BadNotWritable", 0},
      {false, "ns=1;i=2", "Int32", "1", "BadTypeMismatch", 0},
  };
  bool silent = false;
  for (const Case& c : cases) {
    const std::string what = std::string(c.link ? "link " : "no link ") + c.node + " " + c.type;
    if (!c.link && !silent) {
      // From here on the line's logs are kept: they must never show a command.
      line_->set_silent(true);
      silent = true;
      ASSERT_TRUE(dt::wait_for([&] { return !connected(); }, 60s)) << what;
      line_->clear_logs();
    }
    const orv::test::Json before = ReadIndication(*client_);
    if (c.link) line_->clear_logs();
    const orv::test::Json w =
        client_->call(R"({"op":"write","node":")" + std::string(c.node) + R"(","dataType":")" +
                      c.type + R"(","value":)" + c.value + "}");
    EXPECT_EQ(w["status"].str(), c.status) << what;
    if (c.commands > 0) {
      ASSERT_TRUE(line_->wait_commands(c.commands, 30000)) << what;
    } else {
      EXPECT_EQ(orv::test::command_frames_seen(*line_), 0u) << what;
    }
    const orv::test::Json after = ReadIndication(*client_);
    if (!c.link) {
      EXPECT_EQ(after["value"].is_true(), before["value"].is_true()) << what;
    }
  }

  // Back on line: whatever was refused stays unsent.
  line_->set_silent(false);
  ASSERT_TRUE(dt::wait_for([&] { return connected(); }, 60s));
  const size_t frames = line_->frames().size();
  ASSERT_TRUE(dt::wait_for([&] { return line_->frames().size() > frames + 40; }, 30s));
  EXPECT_EQ(orv::test::command_frames_seen(*line_), 0u);
  EXPECT_TRUE(line_->commands().empty());
}

}  // namespace

#endif
