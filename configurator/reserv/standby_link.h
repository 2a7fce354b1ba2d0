#pragma once
// The standby station's view of the main: one pass of its client thread over a connection
// seam, without sockets. It asks for a dump first (and again after the main was taken as
// gone), polls with "c" after 5 s without a good
// line, takes value lines, and counts the main as working while the last good line is at most
// Timeout_razriv_svyazi old or a reconnection has just succeeded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "configurator/reserv/reserv_protocol.h"
#include "platform/date_time.h"

namespace dravelin {

class StandbyConnection {
 public:
  virtual ~StandbyConnection() = default;
  virtual bool connected() const = 0;
  // One attempt; true when connected.
  virtual bool connect(int64_t timeout_ms) = 0;
  virtual void disconnect() = 0;
  virtual void send(const std::string& bytes) = 0;
  // What arrives within timeout_ms ("" when nothing did); "" at once when not connected.
  virtual std::string read(int64_t timeout_ms) = 0;
  virtual void sleep(int64_t ms) = 0;
};

class StandbyLink {
 public:
  StandbyLink(StandbyConnection& c, int32_t timeout_razriv_s, int32_t timeout_reaktivacii_s);

  std::function<orv::TDateTime()> now;
  // Sync_Data: a value line for a row 1..Max_Tags with a name.
  std::function<void(const ValueLine&)> on_value;
  // Sync_Main_State: the view changed at the end of a pass.
  std::function<void(bool works)> on_state;
  // Trace lines of "reserv.txt" (the text after the time).
  std::function<void(const std::string&)> trace;

  // The first connection (errors swallowed).
  void start();
  void pass();

  bool works() const { return works_.load(); }
  // Date_TimeLastOprosGood.
  orv::TDateTime last_good() const { return last_good_.load(); }

  static constexpr int64_t kReadTimeoutMs = 6000;

 private:
  void read_lines();
  bool check_main_link();
  void log(const std::string& text) {
    if (trace) trace(text);
  }

  StandbyConnection& c_;
  int32_t razriv_s_;
  int32_t reakt_s_;
  bool first_connect_ = true;
  std::atomic<bool> works_{false};
  std::atomic<double> last_good_{0.0};
  LineBuffer buffer_;
};

}  // namespace dravelin
