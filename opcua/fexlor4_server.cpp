/*
 * Runs the OPC UA server as a supervised child process and relays between it and the gateway.
 * serve marks the runtime active, and each call of run starts the child and sends it the whole
 * address space in one init frame. While a flusher thread sends batched value changes, run pumps
 * the child's frames: ready, write, fatal and log. Each client write is answered with a verdict
 * frame. When a run ends without a stop request, serve starts another after a delay that doubles
 * up to a cap. set_running(false) sets stop_ and signals an eventfd so every wait wakes.
 */
#include "opcua/fexlor4_server.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "opcua/fexlor4_log.h"
#include "opcua/fexlor4_process.h"
#include "platform/cp1251.h"

namespace orv::fexlor4 {

namespace {

void log_line(std::string_view text) {
  log_event("OPC UA: " + std::string(text));
}

// explicit_bzero clears the bytes even though the string is cleared or freed right after, so the
// secret is not left in memory.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// The eventfd is non-blocking; one read resets its counter so the next poll waits again, and a
// failed read only leaves it set.
void drain_eventfd(int fd) {
  uint64_t v = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &v, sizeof v);
}

// After our side is shut down, reads what the server process still sends (after what `reader`
// holds) until it closes the channel or `deadline` passes: the lines for the log it held back
// are written, the rest dropped.
void drain_until_closed(int fd, std::chrono::steady_clock::time_point deadline,
                        FrameReader& reader) {
  // Frames already buffered are handled before any new read, so log lines that arrived with the
  // pump's last read are still written; frames of other types are dropped here.
  uint8_t type = 0;
  std::string body;
  char buf[4096];
  for (;;) {
    FrameReader::Result res;
    while ((res = reader.next(type, body)) == FrameReader::Result::kFrame) {
      if (type == kMsgLog) log_line(body);
    }
    if (res == FrameReader::Result::kMalformed) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each turn, so EINTR and partial reads still end at the one
    // deadline.
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return;
    if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (r > 0) reader.feed(buf, static_cast<size_t>(r));
  }
}

}  // namespace

// A reader passed by the caller keeps partial frames after return, so drain_until_closed can
// continue from them. The result is kStopped once stop is set (checked before and after each poll
// and after every frame), kPeerClosed on end of stream or a socket error, and kMalformed on a bad
// frame, an unknown type or a ready frame with a body.
PumpEnd pump_events(int fd, int wake_fd, const std::atomic<bool>& stop,
                    const PumpHandlers& handlers, FrameReader* kept) {
  FrameReader own(kMaxInboundFrame);
  FrameReader& reader = kept != nullptr ? *kept : own;
  char buf[16384];
  uint8_t type = 0;
  std::string body;
  for (;;) {
    if (stop.load()) return PumpEnd::kStopped;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // The one-second timeout rechecks stop even when no wake signal arrives.
    const int n = poll(p, 2, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PumpEnd::kPeerClosed;
    }
    // The wake counter is cleared before stop is read, so a stop written after this point still
    // wakes the next poll.
    if (p[1].revents != 0) drain_eventfd(wake_fd);
    if (stop.load()) return PumpEnd::kStopped;
    if (p[0].revents == 0) continue;
    const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return PumpEnd::kPeerClosed;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return PumpEnd::kPeerClosed;
    }
    reader.feed(buf, static_cast<size_t>(r));
    for (;;) {
      const FrameReader::Result res = reader.next(type, body);
      if (res == FrameReader::Result::kNeedMore) break;
      if (res == FrameReader::Result::kMalformed) return PumpEnd::kMalformed;
      switch (type) {
        case kMsgReady:
          if (!body.empty()) return PumpEnd::kMalformed;
          if (handlers.on_ready) handlers.on_ready();
          break;
        case kMsgWrite: {
          WriteEvent ev;
          if (!decode_write(body, ev)) return PumpEnd::kMalformed;
          if (handlers.on_write) handlers.on_write(ev);
          break;
        }
        case kMsgFatal:
          if (handlers.on_fatal) handlers.on_fatal(body);
          break;
        case kMsgLog:
          if (handlers.on_log) handlers.on_log(body);
          break;
        default:
          return PumpEnd::kMalformed;
      }
      if (stop.load()) return PumpEnd::kStopped;
    }
  }
}

// Doubling, capped: from 1 s the delays run 2, 4, 8 s and so on until kRestartMaxDelay.
std::chrono::milliseconds next_restart_delay(std::chrono::milliseconds delay) {
  return std::min(delay * 2, kRestartMaxDelay);
}

// A function-local static is built once, safely from concurrent first calls, and destroyed at exit
// or library unload.
Runtime& Runtime::instance() {
  static Runtime runtime;
  return runtime;
}

// The wait is bounded by kServerGrace plus 2 s, so an unload never hangs on a server thread that
// does not finish.
Runtime::~Runtime() {
  // Unloading or exiting while the server thread is still inside the library: let it end
  // first (bounded), so it never runs on freed tables.
  set_running(false);
  std::unique_lock lock(mutex_);
  idle_.wait_for(lock, kServerGrace + std::chrono::seconds(2), [&] { return !active_; });
}

// Refused with -1 while serve runs, since the tables are in use. Clearing stop_ lets a new serve
// start after an earlier stop.
int32_t Runtime::reset(int32_t variables, int32_t groups) {
  std::lock_guard lock(mutex_);
  if (active_) return -1;
  stop_.store(false);
  return space_.reset(variables, groups);
}

// true starts nothing: it only clears stop_ and reports whether serve is running. false sets
// stop_, wakes the pump and the restart pause through the eventfd and the flusher through
// space_.wake, and returns false.
bool Runtime::set_running(bool run) {
  std::lock_guard lock(mutex_);
  if (run) {
    stop_.store(false);
    return running_.load();
  }
  stop_.store(true);
  running_.store(false);
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  space_.wake();
  return false;
}

void Runtime::serve(ServeArgs args) {
  int wake_fd = -1;
  {
    std::lock_guard lock(mutex_);
    // Only one serve runs at a time, and none while stop_ is set; the password is wiped on every
    // way out.
    if (active_ || stop_.load()) {
      wipe(args.password);
      return;
    }
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
      wipe(args.password);
      return;
    }
    // wake_fd_ is published under mutex_ so that set_running can signal it.
    wake_fd_ = wake_fd;
    active_ = true;
    running_.store(true);
  }
  std::chrono::milliseconds delay = kRestartFirstDelay;
  for (;;) {
    const RunResult r = run(args, wake_fd);
    if (stop_.load()) break;
    // Only a run that became ready and then served at least kRestartStableRun sends the delay back
    // to its first value; short or failed runs keep it growing.
    if (r.ready && r.served >= kRestartStableRun) delay = kRestartFirstDelay;
    log_line("server ended unexpectedly; next start in " + std::to_string(delay.count() / 1000) +
             " s");
    // Returns false as soon as stop_ is set, ending the loop without another start.
    if (!pause_unless_stopped(wake_fd, delay)) break;
    delay = next_restart_delay(delay);
  }
  space_.release();
  wipe(args.password);
  {
    std::lock_guard lock(mutex_);
    // Closed under the lock, so set_running never writes to a closed or reused descriptor.
    close(wake_fd_);
    wake_fd_ = -1;
    active_ = false;
    running_.store(false);
    // Notified under the lock: a waiting destructor may free the runtime right after.
    idle_.notify_all();
  }
}

// wait_changes blocks until there is a change or a stop; the pause of kCoalesceWindow gathers
// further changes into the same batch. When take_batch yields nothing to send, the loop waits
// again.
void Runtime::flush_loop(int fd, const std::atomic<bool>& stop) {
  FrameWriter batch;
  while (space_.wait_changes(stop)) {
    space_.sleep_unless_stopped(stop, kCoalesceWindow);
    if (stop.load()) return;
    batch.clear();
    if (!space_.take_batch(batch)) continue;
    std::lock_guard lock(send_mutex_);
    if (!send_all(fd, batch.data().data(), batch.data().size(), stop)) return;
  }
}

// True when the whole delay passed, false once stop_ is set; a wake signal only ends the current
// poll early so that stop_ is read again.
bool Runtime::pause_unless_stopped(int wake_fd, std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (stop_.load()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{wake_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) drain_eventfd(wake_fd);
  }
}

// Every failure before the child is started returns the default result (not ready, nothing
// served), which serve treats as an unexpected end.
Runtime::RunResult Runtime::run(ServeArgs& args, int wake_fd) {
  RunResult result;
  const std::string folder = library_folder();
  if (folder.empty()) {
    log_line("cannot tell the library's folder");
    return result;
  }
  const std::string program = folder + "/" + kServerProgram;
  // Checked before forking so a missing program gets its own log line instead of a child that
  // exits with 127.
  if (access(program.c_str(), X_OK) != 0) {
    log_line("server program missing: " + program);
    return result;
  }

  ServerProcess proc;
  std::string error;
  if (!spawn_server(program, proc, error)) {
    log_line("cannot start the server process: " + error);
    return result;
  }

  InitSettings settings;
  // The exported entry point refuses ports outside 1..65535, so the narrowing keeps the value.
  settings.port = static_cast<uint16_t>(args.port);
  settings.login_required = args.login_required;
  // The gateway's texts are converted from CP1251 to UTF-8 for the server process.
  settings.user = cp1251_to_utf8(args.user);
  settings.password = cp1251_to_utf8(args.password);
  settings.pki_dir = folder + "/pki";
  bool sent = false;
  {  // the init frame is as large as the address space: not kept while the server runs
    FrameWriter init;
    space_.build_init(settings, now_as_ua_time(), init);
    // The password copy is wiped as soon as it is inside the init frame, and the frame right after
    // sending.
    wipe(settings.password);
    sent = send_all(proc.fd, init.data().data(), init.data().size(), stop_);
    wipe(init.data());
  }

  FrameReader reader(kMaxInboundFrame);
  std::atomic<bool> flush_stop{false};
  std::thread flusher;
  std::chrono::steady_clock::time_point ready_at{};
  // If the init frame was not fully sent, neither the flusher nor the pump runs; the child is only
  // shut down and reaped.
  if (sent) {
    flusher = std::thread([&] { flush_loop(proc.fd, flush_stop); });
    PumpHandlers handlers;
    handlers.on_write = [&](const WriteEvent& ev) {
      // The client waits for this verdict: every write gets one.
      Verdict v{ev.ticket, FEXLOR4_STATUS_GOOD};
      // A write the address space refuses gets BadNotWritable without calling the gateway.
      if (!space_.accept_write(ev.index, ev.value)) {
        v.status = FEXLOR4_STATUS_NOT_WRITABLE;
      } else if (args.callback != nullptr) {
        // An exception from the callback is caught so that the pump keeps running and the client
        // still gets a verdict.
        try {
          v.status = args.callback(ev.index);
        } catch (...) {
          log_line("write callback raised an exception");
          v.status = FEXLOR4_STATUS_INTERNAL_ERROR;
        }
      }
      FrameWriter out;
      verdict_frame(out, v);
      std::lock_guard lock(send_mutex_);
      // send_mutex_ keeps this verdict from being spliced into a batch the flusher is sending; the
      // send result is not checked.
      send_all(proc.fd, out.data().data(), out.data().size(), stop_);
    };
    handlers.on_ready = [&] {
      result.ready = true;
      ready_at = std::chrono::steady_clock::now();
    };
    bool reason_logged = false;
    // reason_logged stops a generic "ended" line from following the reason the process already
    // gave.
    handlers.on_fatal = [&](std::string_view text) {
      log_line(text);
      reason_logged = true;
    };
    handlers.on_log = [](std::string_view text) { log_line(text); };
    switch (pump_events(proc.fd, wake_fd, stop_, handlers, &reader)) {
      case PumpEnd::kMalformed:
        log_line("malformed message from the server process");
        break;
      case PumpEnd::kPeerClosed:
        // The process says why it ends when it can; otherwise it was killed or crashed.
        if (!stop_.load() && !reason_logged) log_line("the server process ended");
        break;
      case PumpEnd::kStopped:
        break;
    }
    if (result.ready) result.served = std::chrono::steady_clock::now() - ready_at;
  } else if (!stop_.load()) {
    log_line("cannot hand the address space to the server process");
  }

  // The flusher is stopped and joined before the shutdown, so no batch is sent into a closed
  // direction; space_.wake releases it from wait_changes.
  flush_stop.store(true);
  space_.wake();
  if (flusher.joinable()) flusher.join();
  // Closing our direction is the server process's signal to close its sessions and exit.
  shutdown(proc.fd, SHUT_WR);
  // One deadline covers both the draining and the wait for exit; end_child gets whatever is left
  // of it, but at least 100 ms.
  const auto deadline = std::chrono::steady_clock::now() + kServerGrace;
  drain_until_closed(proc.fd, deadline, reader);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  end_child(proc.pid, std::max(left, std::chrono::milliseconds(100)));
  close(proc.fd);
  return result;
}

}  // namespace orv::fexlor4
