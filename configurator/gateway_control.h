#pragma once
// The gateway run from the window: the service's start and stop without supervision, with
// the window's own web server, and the command routine.

#include <functional>
#include <memory>
#include <string>

#include "configurator/reserv_state.h"
#include "platform/http_server.h"

namespace dravelin {

class Gateway {
 public:
  // The push of a standby station waits by `reserv` (kept by the caller).
  explicit Gateway(const ReservState& reserv);
  ~Gateway();

  // Run at each start after the polling threads and before OPC UA (the redundancy link).
  std::function<void()> before_opc_ua;
  // Where the push's change lines go (the redundancy link); none when empty.
  std::function<void(const std::string&)> change_line;
  // A standby's polling threads wait in steps of this while its main delivers data.
  int64_t standby_pause_ms = 30000;

  // Start_IEC104: configuration from the program folder, lines, OPC UA, then the web server
  // with the settings in memory (errors of the web server swallowed). Throws what the start
  // throws (a bad configuration).
  void start();
  // Stop_IEC104: the web server first (no page reads a line after it), then the service's
  // stop (OPC UA, lines joined).
  void stop();
  bool running() const { return running_; }

  // Bound port of the web server, 0 when it does not run.
  int web_port() const;

 private:
  const ReservState& reserv_;
  bool running_ = false;
  std::unique_ptr<orv::HttpServer> web_;
};

// ExecuteTU: a command for tag row `row` through the shared command routine; rows outside the
// tag table are ignored.
void ExecuteTU(int row, bool command);

}  // namespace dravelin
