#pragma once
// Fixture of the tests that run the real gateway in a program folder of their own, polling a
// simulated TCP line and serving OPC UA to a client script.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "service/daemon_process.h"
#include "support/opcua_folder.h"
#include "tests/opcua/fexlor4_harness.h"
#include "tools/sim/line_server.h"

#if defined(ORVASTEL_BINARY) && defined(FEXLOR4_LIBRARY_PATH) && defined(ORV_SOURCE_DIR)

namespace orv::test {

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    link_opcua_library(FEXLOR4_LIBRARY_PATH, dir_.path());
  }

  void TearDown() override {
    client_.reset();
    if (run_) {
      run_->kill_all();
      // The run shows the reports as it goes.
      EXPECT_TRUE(run_->sanitizer_reports().empty()) << "a process of the run reported a fault";
    }
    run_.reset();
    if (line_) line_->stop();
    if (HasFailure()) {
      std::fprintf(stderr, "---- log_service.txt ----\n%s\n",
                   daemon_test::read_all(dir_.file("log_service.txt")).c_str());
    }
  }

  // Writes the three files for `stations` (OPC UA on ua_port, web server off, the exchange
  // trace on when `trace`), starts the binary and, once the OPC UA port accepts, the client
  // script (not yet connected).
  void StartGateway(const std::vector<daemon_test::TcpStation>& stations, int ua_port,
                    bool trace = false) {
    namespace dt = daemon_test;
    using namespace std::chrono_literals;
    dt::write_all(dir_.file("iec101.cfg"), dt::iec101_cfg(stations, true, ua_port));
    dt::write_all(dir_.file("iec101kp.cfg"), dt::iec101kp_cfg(stations));
    dt::write_all(dir_.file("cnf.ini"), dt::cnf_ini(false, 0, "secret", trace));
    run_ = std::make_unique<dt::DaemonRun>(ORVASTEL_BINARY, dir_.file("Orvastel"),
                                           std::vector<std::string>{}, dir_.file("stderr.txt"));
    ASSERT_GT(run_->find_worker(30s), 0);
    ASSERT_TRUE(dt::wait_for([&] { return port_accepts(ua_port); }, 30s));
    client_ = std::make_unique<UaClient>(ORV_UA_CLIENT_DIR, ua_port);
  }

  orv::testing::TempDir dir_;
  std::unique_ptr<orv::sim::LineServer> line_;
  std::unique_ptr<daemon_test::DaemonRun> run_;
  std::unique_ptr<UaClient> client_;
};

}  // namespace orv::test

#endif
