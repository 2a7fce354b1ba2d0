#pragma once
// The OPC UA server without its sockets: the address space, sessions and subscriptions, and
// the dispatch of each decoded request to its service. Responses leave through `send`, client
// writes through `command`, lines for the library's log through `log`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "opcua/ua/crypto/pki.h"
#include "opcua/ua/server/discovery.h"
#include "opcua/ua/server/library_link.h"
#include "opcua/ua/server/sessions.h"
#include "opcua/ua/space/address_space.h"
#include "opcua/ua/subs/subscriptions.h"

namespace orv::ua::server {

struct ServerHooks {
  // A response body (message type NodeId first) for a request of a connection.
  std::function<void(uint64_t connection, uint32_t request_id, std::string_view body)> send;
  // A client's write of a gateway variable (Boolean as 0/1), named by `ticket`; its verdict
  // comes back through Server::verdict. False when it cannot go to the library now.
  std::function<bool(uint32_t ticket, int32_t index, double value)> command;
  std::function<void(std::string_view line)> log;
  // A client certificate to keep (its client logged in).
  std::function<void(std::string_view der)> keep_certificate;
  // Each request's message type and service result, for diagnostics (may be empty).
  std::function<void(uint32_t type, uint32_t result)> trace;
};

// A write is answered once the library has decided on each of its commands, or after this
// long, its undecided commands then answered BadTimeout; other requests are served meanwhile.
inline constexpr std::chrono::milliseconds kVerdictTimeout{10000};
// Commands waiting for their verdict, and the results their writes hold meanwhile; commands
// beyond them are answered BadResourceUnavailable.
inline constexpr size_t kMaxUndecidedCommands = 4096;
inline constexpr size_t kMaxHeldWriteResults = 256 * 1024;

// The space of the init frame: its groups as folders, its variables with their first values.
void build_space(AddressSpace& space, const LinkInit& init);

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  // `identity` must outlive the server. The user name and password of `credentials` are
  // digests already.
  Server(const LinkInit& init, const crypto::ServerIdentity& identity, DiscoveryConfig discovery,
         Credentials credentials, ServerHooks hooks, SubscriptionLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A complete request of a channel (body: message type NodeId first).
  void request(const ChannelView& ch, uint32_t request_id, std::string_view body,
               Clock::time_point now);
  void connection_closed(uint64_t connection);

  // A value from the library.
  void update(int32_t index, const LinkValue& v);
  // The library's status for the command sent under `ticket`; unknown tickets (a write
  // already answered, or gone with its connection) are ignored.
  void verdict(uint32_t ticket, uint32_t status);

  // Session timeouts, login answers and log lines, publishing. When to call it next.
  Clock::time_point tick(Clock::time_point now);
  // The log lines of events counted and not written yet, due or not (the server ends).
  void flush_log(Clock::time_point now);

  AddressSpace& space() { return *space_; }
  Sessions& sessions() { return sessions_; }
  Subscriptions& subscriptions() { return *subs_; }
  const DiscoveryConfig& discovery() const { return discovery_; }

 private:
  uint32_t dispatch(const ChannelView& ch, uint32_t type, const RequestHeader& h,
                    uint32_t request_id, Decoder& in, Encoder& out, Clock::time_point now,
                    bool& answered);
  uint32_t write(const ChannelView& ch, const RequestHeader& h, uint32_t request_id, Decoder& in,
                 Encoder& out, Clock::time_point now, bool& answered);
  // Answers the write: its undecided commands with `undecided`.
  void finish_write(uint64_t write, uint32_t undecided);
  // Closes the session of a vanished client that holds monitored items (else subscriptions),
  // in the order a full session table pushes sessions out, never `asking`; false when there
  // is none.
  bool free_vanished(uint64_t asking, bool items, Clock::time_point now);
  void log_lines(const std::vector<std::string>& lines);
  static void encode_response(std::string& to, uint32_t response_type, uint32_t request_handle,
                              uint32_t result, std::string_view body_after_header);
  void send_response(uint64_t connection, uint32_t request_id, uint32_t response_type,
                     uint32_t request_handle, uint32_t result, std::string_view body_after_header);

  DiscoveryConfig discovery_;
  ServerHooks hooks_;
  const crypto::ServerIdentity& identity_;
  std::unique_ptr<AddressSpace> space_;
  Sessions sessions_;
  std::unique_ptr<Subscriptions> subs_;
  EventLog items_refused_;
  // Answers held back by the login throttle: due time -> (connection, request id, body).
  struct Held {
    uint64_t connection;
    uint32_t request_id;
    std::string body;
  };
  std::multimap<Clock::time_point, Held> held_;
  // Writes waiting for verdicts, by number (deadlines in the same order), and their commands.
  struct PendingWrite {
    uint64_t connection;
    uint32_t request_id;
    uint32_t request_handle;
    Clock::time_point deadline;
    std::vector<uint32_t> results;
    std::vector<uint32_t> tickets;
    size_t undecided = 0;
  };
  struct Ticket {
    uint64_t write;
    size_t item;
  };
  std::map<uint64_t, PendingWrite> writes_;
  std::unordered_map<uint32_t, Ticket> tickets_;
  size_t held_results_ = 0;
  uint64_t next_write_ = 0;
  uint32_t next_ticket_ = 0;
  std::string scratch_;
};

}  // namespace orv::ua::server
