#pragma once
// Sessions: CreateSession, ActivateSession (signatures, identity tokens, the login throttle),
// CloseSession, and the check every other service makes of its request's session. No
// sockets: the server passes what it knows of the channel a request came on.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/ua/channel/secure_connection.h"
#include "opcua/ua/codec/binary.h"
#include "opcua/ua/crypto/pki.h"
#include "opcua/ua/server/credentials.h"
#include "opcua/ua/server/discovery.h"
#include "opcua/ua/server/event_log.h"
#include "opcua/ua/server/login_throttle.h"
#include "opcua/ua/space/services.h"

namespace orv::ua::server {

inline constexpr size_t kMaxSessions = 32;
// A session not activated this long after its creation is closed.
inline constexpr std::chrono::milliseconds kActivationTimeout{10000};
// A new session on a live channel is not pushed out this long after its creation: a client
// activates it one round trip later, even over a slow link from a loaded machine; and a
// stranger's unactivated sessions keep others out no longer than this.
inline constexpr std::chrono::milliseconds kActivationWindow{3000};
inline constexpr double kMinSessionTimeoutMs = 10000;
inline constexpr double kMaxSessionTimeoutMs = 3600000;
inline constexpr size_t kNonceSize = 32;

inline constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";

// The channel a request came on.
struct ChannelView {
  uint64_t connection = 0;
  SecurityMode mode = SecurityMode::None;
  std::string_view policy;
  std::string_view client_certificate;  // DER, empty for None
  std::string peer_address;             // for the login throttle
};

struct Session {
  uint64_t id = 0;  // the subscriptions' name of the session
  NodeId session_id;
  NodeId auth_token;
  uint64_t connection = 0;  // the channel it is bound to
  SecurityMode mode = SecurityMode::None;
  std::string policy;
  std::string client_certificate;
  std::string server_nonce;
  bool activated = false;
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point last_used{};  // creation until activated
  bool channel_live = true;                           // its channel is still open
  std::string peer_address;                           // of its client, for the log
  BrowseContinuations browse;

  std::chrono::steady_clock::time_point deadline() const {
    return last_used + (activated ? timeout : std::min(timeout, kActivationTimeout));
  }
};

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;

  // `identity` and `discovery` must outlive the sessions.
  Sessions(const crypto::ServerIdentity& identity, const DiscoveryConfig& discovery,
           Credentials credentials);

  // A new session. When all are taken, one makes room: first one whose channel is gone (its
  // client vanished without CloseSession), never activated before activated, each the one
  // unused longest; else the oldest never activated on a live channel, once it is
  // kActivationWindow old; never an activated session with a live channel. The id of an
  // activated session pushed out is appended to `gone`.
  uint32_t create(const ChannelView& ch, Decoder& in, Encoder& out, Clock::time_point now,
                  std::vector<uint64_t>& gone);

  struct Activation {
    uint32_t result = 0;
    Clock::time_point answer_at{};  // a login attempt is answered when the throttle says
    std::string keep_certificate;   // a client certificate to store (a login succeeded)
  };
  // A session whose first activation is refused is closed at once.
  Activation activate(const ChannelView& ch, const RequestHeader& h, Decoder& in, Encoder& out,
                      Clock::time_point now);

  // CloseSession: the id of the closed session (for its subscriptions) and whether they go.
  struct Closed {
    uint32_t result = 0;
    uint64_t session = 0;
    bool delete_subscriptions = true;
  };
  Closed close(const ChannelView& ch, const RequestHeader& h, Decoder& in);

  // The activated session of a request on this channel; nullptr with the reason in `result`.
  // A found session counts as used now.
  Session* check(const ChannelView& ch, const RequestHeader& h, uint32_t& result,
                 Clock::time_point now);

  // Whether an activated session is bound to the channel of `connection`.
  bool active_on(uint64_t connection) const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const auto& s) { return s->activated && s->connection == connection; });
  }

  // A session of a vanished client (its channel gone) for which `holds` is true is closed to
  // free what it holds, in the order a full table pushes sessions out: its id, nullopt when
  // there is none.
  std::optional<uint64_t> give_way(Clock::time_point now,
                                   const std::function<bool(uint64_t)>& holds);

  // The channel of `connection` closed: its sessions wait for their client to come back on
  // another one, and may be pushed out meanwhile.
  void channel_closed(uint64_t connection);

  // Sessions whose timeout passed, or not activated in time, are removed; their ids are
  // appended to `gone`.
  void expire(Clock::time_point now, std::vector<uint64_t>& gone);
  std::optional<Clock::time_point> next_deadline() const;

  LoginThrottle& throttle() { return throttle_; }
  // Lines about sessions pushed out or closed to free what they held, due at `now`.
  void tick_log(Clock::time_point now, std::vector<std::string>& lines) {
    pushed_out_.tick(now, lines);
    gave_way_.tick(now, lines);
  }
  std::optional<Clock::time_point> next_log_deadline() const {
    return earliest(pushed_out_.next_deadline(), gave_way_.next_deadline());
  }
  void flush_log(Clock::time_point now, std::vector<std::string>& lines) {
    pushed_out_.flush(now, lines);
    gave_way_.flush(now, lines);
  }
  size_t size() const { return sessions_.size(); }

 private:
  Session* by_token(const NodeId& token);
  uint32_t accept_activation(const Session& s, const ChannelView& ch, Decoder& in,
                             Clock::time_point now, Activation& a);
  void remove(const Session* s);
  // Makes room for one more session; false when every session is in use.
  bool make_room(Clock::time_point now, std::vector<uint64_t>& gone);
  // The session a full table pushes out first among those `may_go` lets go; end() if none.
  std::vector<std::unique_ptr<Session>>::iterator first_to_go(
      Clock::time_point now, const std::function<bool(const Session&)>& may_go);

  const crypto::ServerIdentity& identity_;
  const DiscoveryConfig& discovery_;
  Credentials credentials_;
  LoginThrottle throttle_;
  EventLog pushed_out_{"session pushed out", "pushed out"};
  EventLog gave_way_{"vanished client's session closed to free its subscriptions", "closed"};
  std::vector<std::unique_ptr<Session>> sessions_;
  uint64_t next_id_ = 1;
};

}  // namespace orv::ua::server
