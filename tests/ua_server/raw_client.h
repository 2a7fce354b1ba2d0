#pragma once
// A client of the server process over a plain socket, bound to a loopback address of its own
// (127.0.0.x), speaking UA TCP with security None through the channel tests' client role:
// for what a library client never does (idle connections, sessions left unactivated).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/server/discovery.h"
#include "tests/ua_channel/client_role.h"
#include "tests/ua_server/messages.h"

namespace orv::ua::test {

// A TCP connection from `local` (a loopback address) to the server's port; -1 on failure.
inline int connect_from(const std::string& local, int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, local.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The body of a CreateSessionRequest (anonymous client, no certificate).
inline std::string create_session_request(double timeout_ms = 60000) {
  std::string body;
  Encoder e(body);
  encode_message_type(e, id::CreateSessionRequest);
  encode_request_header(e, RequestHeader{});
  server::test::encode_create_session(e, std::string(32, 'n'), {}, timeout_ms);
  return body;
}

// Starts a request body of `type` in the session of `token`.
inline void begin_request(Encoder& e, uint32_t type, const NodeId& token) {
  encode_message_type(e, type);
  RequestHeader h;
  h.authentication_token = token;
  encode_request_header(e, h);
}

// The body of an anonymous ActivateSessionRequest over security None.
inline std::string activate_session_request(const NodeId& token) {
  std::string body;
  Encoder e(body);
  begin_request(e, id::ActivateSessionRequest, token);
  e.null_string();  // clientSignature
  e.byte_string(ByteString());
  e.length(0);  // clientSoftwareCertificates
  e.length(0);  // localeIds
  ExtensionObject anonymous;
  anonymous.type_id = NodeId(0, id::AnonymousIdentityToken);
  anonymous.encoding = 1;
  Encoder(anonymous.body).string(server::kAnonymousPolicyId);
  e.extension_object(anonymous);
  e.null_string();  // userTokenSignature
  e.byte_string(ByteString());
  return body;
}

// The body of a ReadRequest of the Value of `node`, `count` times over.
inline std::string read_value_request(const NodeId& token, const NodeId& node, int count = 1) {
  std::string body;
  Encoder e(body);
  begin_request(e, id::ReadRequest, token);
  e.f64(0);  // maxAge
  e.i32(0);  // timestampsToReturn: source
  e.length(count);
  for (int k = 0; k < count; ++k) {
    e.node_id(node);
    e.u32(13);  // Value
    e.null_string();
    e.u16(0);
    e.null_string();
  }
  return body;
}

// The fields of a CreateSubscriptionRequest after its header: 100 ms, lifetime 6000 and
// keep-alive 10 cycles, enabled.
inline std::string create_subscription_fields() {
  std::string b;
  Encoder e(b);
  e.f64(100);
  e.u32(6000);
  e.u32(10);
  e.u32(0);
  e.boolean(true);
  e.u8(0);
  return b;
}

// The fields of a CreateMonitoredItemsRequest after its header: the Value of each node, in
// subscription `sub`, reporting.
inline std::string create_items_fields(uint32_t sub, const std::vector<NodeId>& nodes) {
  std::string b;
  Encoder e(b);
  e.u32(sub);
  e.u32(2);  // timestamps: both
  e.length(static_cast<int32_t>(nodes.size()));
  for (size_t k = 0; k < nodes.size(); ++k) {
    e.node_id(nodes[k]);
    e.u32(id::ValueAttr);
    e.null_string();
    e.qualified_name({});
    e.u32(2);  // reporting
    e.u32(static_cast<uint32_t>(k));
    e.f64(0);
    e.extension_object({});
    e.u32(1);
    e.boolean(true);
  }
  return b;
}

// The status of each item of a CreateMonitoredItemsResponse, read from its results on.
inline std::vector<uint32_t> decode_item_statuses(Decoder& d) {
  std::vector<uint32_t> statuses(static_cast<size_t>(d.length(23)));
  for (uint32_t& st : statuses) {
    st = d.status_code();
    d.u32();
    d.f64();
    d.u32();
    d.extension_object();
  }
  return statuses;
}

// The message type and service result of an answer body.
struct Answer {
  uint32_t type = 0;
  uint32_t result = 0;
};
inline Answer answer_of(std::string_view body) {
  Decoder d(body);
  Answer a;
  a.type = decode_message_type(d);
  d.date_time();
  d.u32();  // requestHandle
  a.result = d.u32();
  return a;
}

// A request body of `type` in the session of `token` with the fields after its header.
inline std::string with_header(uint32_t type, const NodeId& token, std::string_view fields) {
  std::string body;
  Encoder e(body);
  begin_request(e, type, token);
  body.append(fields);
  return body;
}

inline void skip_response_header(Decoder& d) {
  d.date_time();
  d.u32();  // requestHandle
  d.u32();  // serviceResult
  d.diagnostic_info();
  d.length();  // stringTable
  d.extension_object();
}

class RawClient {
 public:
  RawClient(const std::string& local, int port) : fd_(connect_from(local, port)) {}
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // HEL and OPN: true once the channel is open.
  bool open_channel() {
    if (!send(role_.hello()) || !await(1) || role_.messages.back().type != "ACK") return false;
    return send(role_.open_request()) && await(2) && role_.messages.back().type == "OPN";
  }
  // HEL only: what the server answers (ACK, or ERR with its status).
  std::optional<ServerMessage> hello() {
    if (!send(role_.hello()) || !await(role_.messages.size() + 1)) return std::nullopt;
    return role_.messages.back();
  }
  // A request body (type first) in chunks of `chunk_size`: the server's answer.
  std::optional<ServerMessage> call(std::string_view body, uint32_t chunk_size = 65536) {
    const size_t before = role_.messages.size();
    if (!send(role_.message(body, chunk_size)) || !await(before + 1)) return std::nullopt;
    return role_.messages.back();
  }
  // A request without waiting for its answer (false once the server closed).
  bool send_request(std::string_view body) { return send(role_.message(body)); }
  // Intermediate chunks of one request, `bytes` of body in all (false once the server closed).
  bool send_partial(uint32_t request_id, size_t bytes) {
    const size_t chunk_body = 65536 - 32;
    for (size_t sent = 0; sent < bytes; sent += chunk_body) {
      if (!send(role_.raw_chunk('C', request_id,
                                std::string(std::min(chunk_body, bytes - sent), 'x')))) {
        return false;
      }
    }
    return true;
  }
  // The final chunk of that request (its body never decodes), then the server's next message.
  std::optional<ServerMessage> finish_partial(uint32_t request_id) {
    const size_t before = role_.messages.size();
    send(role_.raw_chunk('F', request_id, "x"));
    if (!await(before + 1)) return std::nullopt;
    return role_.messages.back();
  }
  // CreateSession and an anonymous ActivateSession: the session's token, or the status
  // that refused it.
  struct Opened {
    uint32_t result = status::BadCommunicationError;
    NodeId token;
  };
  Opened session(double timeout_ms = 3600000) {
    if (!send_create_session(timeout_ms)) return {};
    Opened o = session_created();
    if (o.result == status::Good) o.result = activate(o.token);
    return o;
  }
  // The steps of session(), for clients that interleave them.
  bool send_create_session(double timeout_ms = 3600000) {
    awaited_ = role_.messages.size() + 1;
    return send_request(create_session_request(timeout_ms));
  }
  // The answer to CreateSession: Good with the token, or the status that refused it.
  Opened session_created() {
    Opened o;
    if (!await(awaited_) || role_.messages.back().type != "MSG") return o;
    const std::string& body = role_.messages.back().body;
    Decoder d(body);
    if (decode_message_type(d) != id::CreateSessionResponse) {
      o.result = answer_of(body).result;
      return o;
    }
    skip_response_header(d);
    d.node_id();  // sessionId
    o.token = d.node_id();
    o.result = status::Good;
    return o;
  }
  // The service result of an anonymous ActivateSession of `token`.
  uint32_t activate(const NodeId& token) {
    const auto activated = call(activate_session_request(token));
    if (!activated || activated->type != "MSG") return status::BadCommunicationError;
    return answer_of(activated->body).result;
  }
  // The service result of a read of `node` in the session of `token`.
  uint32_t read(const NodeId& token, const NodeId& node) {
    const auto answer = call(read_value_request(token, node));
    if (!answer || answer->type != "MSG") return status::BadCommunicationError;
    return answer_of(answer->body).result;
  }

  // A subscription in the session of `token` monitoring the Value of each node: the status of
  // each item (empty when the subscription or the call was refused).
  std::vector<uint32_t> subscribe(const NodeId& token, const std::vector<NodeId>& nodes) {
    const auto created =
        call(with_header(id::CreateSubscriptionRequest, token, create_subscription_fields()));
    if (!created || created->type != "MSG") return {};
    Decoder d(created->body);
    if (decode_message_type(d) != id::CreateSubscriptionResponse) return {};
    skip_response_header(d);
    const uint32_t sub = d.u32();
    const auto items =
        call(with_header(id::CreateMonitoredItemsRequest, token, create_items_fields(sub, nodes)));
    if (!items || items->type != "MSG") return {};
    Decoder r(items->body);
    if (decode_message_type(r) != id::CreateMonitoredItemsResponse) return {};
    skip_response_header(r);
    return decode_item_statuses(r);
  }

  // A Publish in the session of `token`: the number of item values its answer carries, or
  // nullopt when it was answered with a fault (or not at all).
  std::optional<size_t> publish(const NodeId& token) {
    std::string fields;
    Encoder(fields).length(0);  // no acknowledgements
    const auto answer = call(with_header(id::PublishRequest, token, fields));
    if (!answer || answer->type != "MSG") return std::nullopt;
    Decoder d(answer->body);
    if (decode_message_type(d) != id::PublishResponse) return std::nullopt;
    skip_response_header(d);
    d.u32();  // subscriptionId
    for (int32_t i = 0, n = d.length(4); i < n; ++i) d.u32();
    d.boolean();    // moreNotifications
    d.u32();        // sequenceNumber
    d.date_time();  // publishTime
    size_t values = 0;
    for (int32_t i = 0, n = d.length(1); i < n; ++i) {
      const ExtensionObject eo = d.extension_object();
      if (eo.type_id != NodeId(0, id::DataChangeNotification)) continue;
      Decoder body(eo.body);
      values += static_cast<size_t>(body.length(1));
    }
    return values;
  }

  // The server's first message without sending anything (an ERR sent at once).
  std::optional<ServerMessage> first_message() {
    if (!await(1)) return std::nullopt;
    return role_.messages.front();
  }

 private:
  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the role holds `count` messages; false on close, garbage or after 30 s.
  bool await(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[65536];
    while (role_.messages.size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
      if (!role_.absorb(in_)) return false;
    }
    return true;
  }

  int fd_ = -1;
  size_t awaited_ = 0;  // messages held once the CreateSession answer is in
  ClientRole role_;
  std::string in_;
};

}  // namespace orv::ua::test
