#pragma once
// One server run: the sidecar is started, handed the address space, fed with changed values
// by a flush thread, and its messages are read on the calling thread until a stop request,
// the sidecar's end or a malformed message.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "opcua/fexlor4_api.h"
#include "opcua/fexlor4_space.h"
#include "opcua/fexlor4_wire.h"

namespace orv::fexlor4 {

// Changes are sent this long after the first one of a push step, so that a whole step of
// setter calls goes out as one batch.
inline constexpr std::chrono::milliseconds kCoalesceWindow{5};
// How long the sidecar gets to close its sessions after the channel is closed.
inline constexpr std::chrono::milliseconds kSidecarGrace{3000};

enum class PumpEnd { kStopped, kPeerClosed, kMalformed };

struct PumpHandlers {
  std::function<void(const WriteEvent&)> on_write;
  std::function<void(std::string_view)> on_fatal;
};

// Reads the sidecar's frames from `fd` (non-blocking) until `stop` is set (checked whenever
// `wake_fd` becomes readable and after each frame), the peer closes, or a frame is malformed.
PumpEnd pump_events(int fd, int wake_fd, const std::atomic<bool>& stop,
                    const PumpHandlers& handlers);

struct ServeArgs {
  int32_t port = 0;
  bool login_required = false;
  std::string user;      // Windows-1251
  std::string password;  // Windows-1251
  fexlor4_write_callback callback = nullptr;
};

class Runtime {
 public:
  static Runtime& instance();

  Space& space() { return space_; }

  // Clears the tables for a new registration; refused while a server runs.
  int32_t reset(int32_t variables, int32_t groups);
  // Runs the server; returns when it has ended.
  void serve(ServeArgs args);
  // False asks the running server (or the next one) to stop; true withdraws a pending stop.
  bool set_running(bool run);
  bool running() const { return running_.load(); }

  ~Runtime();

 private:
  Runtime() = default;
  void run(ServeArgs& args, int wake_fd);
  void flush_loop(int fd, const std::atomic<bool>& stop);

  Space space_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool active_ = false;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
};

}  // namespace orv::fexlor4
