// The real Orvastel binary polling two stations over a serial line whose device goes away and
// comes back under the same path: the simulator's pty behind a link that the configuration
// names, as an adapter behind a path that stays the same.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "service/daemon_process.h"
#include "tests/system/serial_device.h"
#include "tools/sim/line_server.h"

#if defined(ORVASTEL_BINARY)

namespace {

using namespace std::chrono_literals;
namespace dt = orv::daemon_test;
using orv::sim::LineServer;

constexpr auto kHang = 60s;

class SerialReturnE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  void TearDown() override {
    if (run_) run_->kill_all();
    run_.reset();
    if (line_) line_->stop();
    if (HasFailure()) {
      std::fprintf(stderr, "---- log_service.txt ----\n%s\n",
                   dt::read_all(dir_.file("log_service.txt")).c_str());
    }
  }

  // A new simulator with stations 1 and 2 on a pty, and the link pointed at it in one step.
  void StartLine() {
    orv::sim::LineOptions o;
    o.transport = orv::sim::Transport::kPty;
    line_ = std::make_unique<LineServer>(o);
    for (int la : {1, 2}) ASSERT_TRUE(line_->add_station(orv::sim::demo_station_config(la)));
    line_->start();
    ASSERT_TRUE(orv::test::point_link_at(line_->pty_path(), device()));
  }

  // Both stations have answered the current simulator.
  bool BothAnswered() const {
    bool seen[3] = {false, false, false};
    for (const auto& f : line_->frames()) {
      if (f.served && !f.answer.empty() && (f.address == 1 || f.address == 2))
        seen[f.address] = true;
    }
    return seen[1] && seen[2];
  }

  // Lines of log_service.txt with text after their time that starts with `start`.
  std::vector<std::string> LogLines(const std::string& start) const {
    return orv::test::log_lines_starting(dir_.file("log_service.txt"), start);
  }

  size_t FailedOpens() const { return orv::test::failed_opens(dir_.file("Thread1.txt")); }

  // The worker's descriptors of pty terminals (the line's port).
  std::vector<std::string> Terminals(pid_t worker) const {
    std::vector<std::string> out;
    const std::string fds = "/proc/" + std::to_string(worker) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd) {
      const std::string target = dt::link_target(fds + std::to_string(fd));
      if (target.starts_with("/dev/pts/")) out.push_back(target);
    }
    return out;
  }

  std::string device() const { return dir_.file("ttyLINE"); }

  orv::testing::TempDir dir_;
  std::unique_ptr<LineServer> line_;
  std::unique_ptr<dt::DaemonRun> run_;
};

TEST_F(SerialReturnE2E, DeviceBackUnderTheSamePathIsOpenedAgainAndBothStationsArePolled) {
  StartLine();
  std::vector<dt::TcpStation> stations = {{"KP1", device(), 0, 1, {}, true},
                                          {"KP2", device(), 0, 2, {}, true}};
  dt::write_all(dir_.file("iec101.cfg"), dt::iec101_cfg(stations, false, 0));
  dt::write_all(dir_.file("iec101kp.cfg"), dt::iec101kp_cfg(stations));
  // The exchange trace shows each attempt to open the port.
  dt::write_all(dir_.file("cnf.ini"), dt::cnf_ini(false, 0, "secret", true));
  run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, dir_.file("Orvastel"),
                                         std::vector<std::string>{}, dir_.file("stderr.txt"));
  const pid_t worker = run_->find_worker(kHang);
  ASSERT_GT(worker, 0);
  ASSERT_TRUE(dt::wait_for([&] { return BothAnswered(); }, kHang));
  EXPECT_EQ(Terminals(worker), std::vector<std::string>{line_->pty_path()});

  // The device goes away with its name (which another pty of the machine may take next): the
  // port is let go and the loss logged once, however many attempts to open it again fail. A
  // write finds the loss as an error, a read as a hang-up.
  std::remove(device().c_str());
  line_->stop();
  const std::string loss = "WRN line 1: serial port " + device() + " lost (";
  ASSERT_TRUE(dt::wait_for([&] { return !LogLines(loss).empty(); }, kHang));
  const size_t failed = FailedOpens();
  ASSERT_TRUE(dt::wait_for([&] { return FailedOpens() >= failed + 4; }, kHang));
  EXPECT_TRUE(Terminals(worker).empty());
  const std::vector<std::string> lost = LogLines(loss);
  ASSERT_EQ(lost.size(), 1u);
  const std::string then = "): closed, trying to open it again before each pass";
  EXPECT_TRUE(lost[0] == loss + "Input/output error" + then || lost[0] == loss + "hang-up" + then)
      << lost[0];

  // Another device under the same path: both stations are polled on it, through one handle.
  StartLine();
  ASSERT_TRUE(dt::wait_for([&] { return BothAnswered(); }, kHang));
  const std::string back = "line 1: serial port " + device() + " open again";
  ASSERT_TRUE(dt::wait_for([&] { return !LogLines(back).empty(); }, kHang));
  EXPECT_EQ(Terminals(worker), std::vector<std::string>{line_->pty_path()});
  EXPECT_EQ(LogLines(back).size(), 1u);
  EXPECT_EQ(LogLines(loss).size(), 1u);
}

}  // namespace

#endif
