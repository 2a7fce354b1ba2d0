#pragma once
// The server process: one epoll loop over the link to the library (fd 3), the listening
// socket and the client connections, with the timers of the server. Ends when the library
// closes the link (exit code 0) or on a fatal error (reported on the link, exit code 2).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/ua/channel/secure_connection.h"
#include "opcua/ua/crypto/pki.h"
#include "opcua/ua/server/event_log.h"
#include "opcua/ua/server/library_link.h"
#include "opcua/ua/server/net.h"
#include "opcua/ua/server/server.h"

namespace orv::ua::server {

// Open secure channels.
inline constexpr size_t kMaxConnections = 32;
// Connections that have not opened their channel yet; when all are taken, a new one pushes
// out the oldest of the address that holds the most.
inline constexpr size_t kMaxHandshakes = 64;
// A connection that has not opened its channel this long after it came is closed.
inline constexpr uint32_t kHandshakeTimeoutMs = 10000;
// Connections of one client address, open or not.
inline constexpr size_t kMaxConnectionsPerAddress = 8;
// Refused connections wait this long, at most this many, for the client to read the ERR.
inline constexpr std::chrono::milliseconds kRefusedLinger{2000};
inline constexpr size_t kMaxRefused = 64;
inline constexpr std::chrono::milliseconds kRefusedCheck{100};
// A client that reads nothing is dropped once this much waits for it.
inline constexpr size_t kMaxPendingOutput = 64u * 1024 * 1024;
// While this much of a client's answers waits, its further requests wait unread.
inline constexpr size_t kOutputHighWater = 64u * 1024;
// A request over a channel without an activated session. A 4096-bit certificate takes about
// 1.6 KiB: a CreateSession with a chain of four is below 8 KiB, an ActivateSession smaller.
inline constexpr uint32_t kSessionLessRequestSize = 64u * 1024;
// A request of a logged-in client (reading 10000 nodes takes about 250 KiB).
inline constexpr uint32_t kMaxRequestSize = 4u * 1024 * 1024;
// Partly received requests: each channel holds up to its share, beyond it they draw on one
// budget together.
inline constexpr size_t kPartialShare = 256u * 1024;
inline constexpr size_t kPartialBudget = 8u * 1024 * 1024;
// Client writes wait for the library up to this many bytes; later ones are refused.
inline constexpr size_t kMaxLinkBacklog = 16u * 1024 * 1024;

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // `link_fd` is the library's socket; it is made non-blocking and closed by the process.
  explicit Process(int link_fd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Runs until the link ends; the process's exit code.
  int run();
  // `fd` turns readable at SIGTERM: the loop then sends the log lines of the events it counted
  // and ends (stop_signalled()). Before run(); -1: none.
  void watch_stop_signal(int fd) { stop_fd_ = fd; }
  bool stop_signalled() const { return stop_signalled_; }

 private:
  struct Connection {
    uint64_t id = 0;
    Fd fd;
    std::string peer;
    SecureConnection channel;
    uint32_t events = 0;  // registered with epoll
    bool closing = false;
    bool open = false;  // counted among the open channels
    Clock::time_point accepted;
    // Requests read and not served yet: the client's answers are piling up.
    std::deque<IncomingRequest> waiting;
    Connection(uint64_t i, Fd f, std::string p, const ChannelSettings& s, uint32_t channel_id)
        : id(i), fd(std::move(f)), peer(std::move(p)), channel(s, channel_id) {}
  };

  void on_init(LinkInit& init);
  bool start(LinkInit& init, std::string& error);
  void read_link();
  void write_link();
  void accept_clients();
  // Sends ERR BadTcpServerTooBusy on a connection not taken and lets it linger to be read.
  void refuse(Fd fd, const std::string& peer, Clock::time_point now);
  // Closes the handshaking connection of the address that holds the most (the oldest).
  void push_out_handshake(Clock::time_point now);
  // A channel just opened: counted, or refused when all are taken.
  void opened(Connection& c, Clock::time_point now);
  void tick_refusals(Clock::time_point now);
  // Sends every log line of events counted and not written yet (the process ends).
  void flush_logs(Clock::time_point now);
  void read_client(Connection& c, Clock::time_point now);
  static bool reading(Connection& c);
  // Serves the waiting requests of `c` while its answers do not pile up.
  void serve(Connection& c, Clock::time_point now);
  void write_client(Connection& c);
  void close_client(uint64_t id);
  void send_to(uint64_t connection, uint32_t request_id, std::string_view body);
  void fatal(const std::string& text);
  int next_timeout_ms(Clock::time_point now) const;

  Fd link_fd_;
  Epoll epoll_;
  LibraryLink link_;
  bool link_out_registered_ = false;
  bool link_open_ = true;
  std::optional<int> exit_code_;
  int stop_fd_ = -1;
  bool stop_signalled_ = false;

  crypto::ServerIdentity identity_;
  ChannelSettings channel_settings_;
  PartialBudget partial_budget_{kPartialBudget};
  std::unique_ptr<crypto::TrustedClients> trusted_;
  std::unique_ptr<Server> server_;
  Fd listener_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<uint64_t> dirty_;
  std::unordered_map<std::string, size_t> per_address_;
  size_t open_channels_ = 0;
  struct Refused {
    Fd fd;
    Clock::time_point until;
  };
  std::deque<Refused> refused_;
  Clock::time_point next_refused_check_{};
  EventLog refusals_{"connection refused", "refused"};
  uint64_t next_connection_ = 16;
  uint32_t next_channel_ = 1;
  Clock::time_point next_tick_ = Clock::time_point::max();
};

}  // namespace orv::ua::server
