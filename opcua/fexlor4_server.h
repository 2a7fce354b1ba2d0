#pragma once
// The server: the server process is started, handed the address space, fed with changed values by a
// flush thread, and its messages are read on the calling thread until a stop request, the
// server process's end or a malformed message. A run that ends without a stop request is logged and
// started again with the same address space and the current values, after a pause that
// grows up to kRestartMaxDelay. A client write goes to the write callback on the calling
// thread, and the callback's status goes back at once as the write's verdict.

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
// How long the server process gets to close its sessions after the channel is closed.
inline constexpr std::chrono::milliseconds kServerGrace{3000};
// Pauses before a new run: the first, the longest, and how long a run must have served for
// the next pause to start from the first again.
inline constexpr std::chrono::milliseconds kRestartFirstDelay{1000};
inline constexpr std::chrono::milliseconds kRestartMaxDelay{30000};
inline constexpr std::chrono::milliseconds kRestartStableRun{60000};

// The pause after `delay`: doubled, at most kRestartMaxDelay.
std::chrono::milliseconds next_restart_delay(std::chrono::milliseconds delay);

enum class PumpEnd { kStopped, kPeerClosed, kMalformed };

struct PumpHandlers {
  std::function<void()> on_ready;
  std::function<void(const WriteEvent&)> on_write;
  std::function<void(std::string_view)> on_fatal;
  std::function<void(std::string_view)> on_log;
};

// Reads the server process's frames from `fd` (non-blocking) until `stop` is set (checked whenever
// `wake_fd` becomes readable and after each frame), the peer closes, or a frame is malformed.
// `reader`, when given, keeps what was read and not handled yet, to be read on after a stop.
PumpEnd pump_events(int fd, int wake_fd, const std::atomic<bool>& stop,
                    const PumpHandlers& handlers, FrameReader* reader = nullptr);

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
  // Runs the server, restarting it after failures; returns after a stop request.
  void serve(ServeArgs args);
  // False asks the running server (or the next one) to stop; true withdraws a pending stop.
  bool set_running(bool run);
  bool running() const { return running_.load(); }

  ~Runtime();

 private:
  Runtime() = default;
  struct RunResult {
    bool ready = false;  // the server process reported that it serves
    std::chrono::steady_clock::duration served{};
  };
  RunResult run(ServeArgs& args, int wake_fd);
  // Waits `d` unless a stop request comes first; false on a stop request.
  bool pause_unless_stopped(int wake_fd, std::chrono::milliseconds d);
  void flush_loop(int fd, const std::atomic<bool>& stop);

  Space space_;
  // One frame at a time on the link: the flush thread's batches and the verdicts on writes.
  std::mutex send_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool active_ = false;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
};

}  // namespace orv::fexlor4
