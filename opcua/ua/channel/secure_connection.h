#pragma once
// One client connection's transport and secure channel, without the socket: the server feeds
// in what it read and writes out what output() holds. Security None, and Basic256Sha256 in
// mode SignAndEncrypt.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::ua {

namespace crypto {
struct ServerIdentity;
}

enum class SecurityMode : uint32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };

inline constexpr std::string_view kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::string_view kPolicyBasic256Sha256 =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

// Memory that the partly received requests of all connections may hold together beyond each
// one's own share. Not thread-safe: the connections sharing it live on one thread.
class PartialBudget {
 public:
  explicit PartialBudget(size_t bytes) : left_(bytes) {}
  bool take(size_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }
  void give(size_t n) { left_ += n; }
  size_t left() const { return left_; }

 private:
  size_t left_;
};

struct ChannelSettings {
  // The server's certificate and key; needed only when Basic256Sha256 is allowed. Must outlive
  // the connections.
  const crypto::ServerIdentity* identity = nullptr;
  bool allow_none = true;                // policy None, mode None
  bool allow_basic256sha256 = true;      // Basic256Sha256, mode SignAndEncrypt only
  uint32_t buffer_size = 65536;          // our receive and send buffer (chunk) size
  uint32_t max_message_size = 16 << 20;  // a whole request, all chunks
  // Until set_session_active(true), requests are held to this (0: max_message_size): a
  // stranger gets no more than the handshake and the session services need.
  uint32_t session_less_message_size = 0;
  // Partly received requests take memory beyond `partial_share` bytes from this budget (none:
  // no budget). A request that finds it spent closes its connection with BadTcpServerTooBusy.
  PartialBudget* partial_budget = nullptr;
  size_t partial_share = 0;
  uint32_t max_chunk_count = 4096;
  uint32_t min_token_lifetime_ms = 10000, max_token_lifetime_ms = 3600000;
  // A connection that has not opened its channel this long after its first tick is closed.
  uint32_t open_timeout_ms = 60000;
};

// A complete request: `body` starts with the NodeId of the message type.
struct IncomingRequest {
  uint32_t request_id = 0;
  std::string body;
};

class SecureConnection {
 public:
  using Clock = std::chrono::steady_clock;

  SecureConnection(const ChannelSettings&, uint32_t channel_id);
  ~SecureConnection();
  // A copy carries the same channel on by itself (to replay one opened channel many times).
  SecureConnection(const SecureConnection& other);
  SecureConnection& operator=(const SecureConnection&) = delete;
  SecureConnection(SecureConnection&&) noexcept;
  SecureConnection& operator=(SecureConnection&&) noexcept;

  // Bytes read from the socket. Complete MSG requests are appended to `out`. False once the
  // connection must close (an ERR message may then be waiting in output()). `now` dates the
  // security tokens the channel issues.
  bool receive(std::string_view bytes, std::vector<IncomingRequest>& out,
               Clock::time_point now = Clock::now());

  // A response body (type NodeId + message) for a request: chunked to the peer's buffer
  // size, signed and encrypted as the channel's mode asks. A body beyond the peer's max
  // message size or chunk count is replaced by a ServiceFault BadResponseTooLarge. Ignored
  // once the connection is closed.
  void send(uint32_t request_id, std::string_view body);

  // Whether an activated session uses this channel: lifts the session-less message limit.
  void set_session_active(bool active);

  // Bytes for the socket; the caller erases what it wrote.
  std::string& output();

  // Sends ERR with the status and reason and closes.
  void fail(uint32_t status, std::string_view reason);

  bool established() const;  // a secure channel is open
  bool closed() const;       // CLO received, fatal error, or token expired
  // Closes on token expiry (lifetime * 1.25) or when the channel was not opened in time.
  void tick(Clock::time_point now);
  // When tick() next has something to do; Clock::time_point::max() for never.
  Clock::time_point next_deadline() const;

  SecurityMode mode() const;
  const std::string& policy_uri() const;
  const std::string& client_certificate() const;  // DER, empty for None
  const std::string& endpoint_url() const;        // from the HEL message
  uint32_t channel_id() const;
  uint32_t token_id() const;  // the newest token, 0 before OPN

  // Why the connection closed (Good for CLO or not closed), for the server's log.
  uint32_t close_status() const;
  const std::string& close_reason() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace orv::ua
