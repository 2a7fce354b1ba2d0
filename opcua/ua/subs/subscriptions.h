#pragma once
// Subscriptions and monitored items of all sessions, and the Publish requests that carry
// their notifications. Single-threaded: the server's loop calls everything here, including
// tick() whenever the time it returned has come (and after any handler call, since a handler
// may make an earlier deadline; tick() is cheap when nothing is due).
//
// Handlers have the shape of the other services: the request after its RequestHeader is
// decoded from `in` (the whole request before anything changes), the response body after the
// ResponseHeader is written to `out`, and the service result is returned (on Bad the caller
// sends a ServiceFault and drops what was written; DecodeError means BadDecodingError).
//
// Publish responses go out through the PublishSender from inside publish(), tick(),
// close_session() and the handlers (so the sender must not call back in here); a change of a
// value (AddressSpace::set_value) only queues its notifications.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/types.h"
#include "opcua/ua/space/address_space.h"

namespace orv::ua {

using SteadyTime = std::chrono::steady_clock::time_point;

// A Publish request that waits for something to send.
struct PublishSlot {
  uint64_t connection = 0;  // the server's own number of the connection it came on
  uint32_t request_id = 0;
  uint32_t request_handle = 0;
  SteadyTime deadline = SteadyTime::max();  // from the timeout hint; max() = never
};

// Answers a Publish request: Good with the PublishResponse body after its ResponseHeader, or
// a Bad service result (BadTimeout, BadTooManyPublishRequests, BadNoSubscription,
// BadSessionClosed) with an empty body, for which the server sends a ServiceFault.
using PublishSender = std::function<void(const PublishSlot&, uint32_t service_result,
                                         std::string_view response_body_after_header)>;

struct SubscriptionLimits {
  double min_publishing_interval_ms = 10;
  double max_publishing_interval_ms = 3600000;
  uint32_t default_keep_alive_count = 10;  // when a client asks for 0
  uint32_t max_keep_alive_count = 10000;   // and keep-alive time at most an hour
  double max_lifetime_ms = 3600000;        // unless 3 keep-alives take longer
  uint32_t max_subscriptions_per_session = 100;
  uint32_t max_subscriptions = 1000;  // all sessions
  uint32_t max_items_per_call = 50000;
  uint32_t max_items = 200000;     // all subscriptions
  uint32_t max_queue_size = 1000;  // of one monitored item
  // Values queued in all items together: beyond, queues only replace (and flag the overflow).
  size_t max_queued_samples = 500000;
  uint32_t max_notifications_per_message = 10000;  // also when the client asks for 0
  uint32_t max_publish_requests_per_session = 20;  // beyond: the oldest is answered Bad
  uint32_t retransmission_queue = 10;              // messages kept per subscription
  size_t max_retained_bytes = 16 << 20;            // all kept messages; the oldest go first
  double min_sampling_interval_ms = 100;  // for sampled items (not the gateway's variables)
  double max_sampling_interval_ms = 3600000;
};

// The server's clocks; tests put manual ones in.
struct SubscriptionClocks {
  std::function<SteadyTime()> steady = [] { return std::chrono::steady_clock::now(); };
  std::function<DateTime()> wall = [] { return ::orv::ua::now(); };
};

// Counters for tests and diagnostics.
struct SubscriptionStats {
  uint64_t item_visits = 0;    // items looked at while publishing and sampling
  uint64_t notifications = 0;  // monitored item notifications sent
  uint64_t messages = 0;       // notification messages sent (keep-alives not counted)
  uint64_t keep_alives = 0;
  uint64_t items_refused = 0;  // monitored items refused for want of room in the budget
};

// Called when a new subscription or monitored item does not fit in its budget: frees what
// another session holds and says whether it did (the request is then tried again).
using MakeRoom = std::function<bool()>;

class Subscriptions {
 public:
  // Takes the space's on_change hook for itself (and gives it back when destroyed).
  Subscriptions(AddressSpace& space, PublishSender sender, SubscriptionLimits limits = {},
                SubscriptionClocks clocks = {});
  ~Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // Beyond the budgets, subscriptions whose session is gone give way first (oldest first),
  // then whatever `make_room` frees; what still does not fit is refused.
  uint32_t create_subscription(uint64_t session, Decoder& in, Encoder& out,
                               const MakeRoom& make_room = {});
  uint32_t modify_subscription(uint64_t session, Decoder& in, Encoder& out);
  uint32_t set_publishing_mode(uint64_t session, Decoder& in, Encoder& out);
  uint32_t delete_subscriptions(uint64_t session, Decoder& in, Encoder& out);
  uint32_t create_monitored_items(uint64_t session, Decoder& in, Encoder& out,
                                  const MakeRoom& make_room = {});
  uint32_t modify_monitored_items(uint64_t session, Decoder& in, Encoder& out);
  uint32_t set_monitoring_mode(uint64_t session, Decoder& in, Encoder& out);
  uint32_t delete_monitored_items(uint64_t session, Decoder& in, Encoder& out);
  uint32_t set_triggering(uint64_t session, Decoder& in, Encoder& out);
  uint32_t republish(uint64_t session, Decoder& in, Encoder& out);
  // Any session may take over any subscription (there is one identity per server: anonymous
  // or the configured user). The former session is told with a status change.
  uint32_t transfer_subscriptions(uint64_t session, Decoder& in, Encoder& out);

  // A Publish request after its RequestHeader: its acknowledgements are processed, then it is
  // answered at once (a subscription waits for it) or queued until one of the session's
  // subscriptions sends or its deadline passes. Good: taken (the answer goes through the
  // sender, maybe already done). Bad (BadNoSubscription): the caller sends a ServiceFault.
  uint32_t publish(uint64_t session, const PublishSlot& slot, Decoder& in);

  // The session is gone: its queued Publish requests are answered BadSessionClosed; its
  // subscriptions are deleted, or else left to a later TransferSubscriptions or their lifetime.
  void close_session(uint64_t session, bool delete_subscriptions);
  // A connection went away: its queued Publish requests are dropped without an answer.
  void drop_publish_requests(uint64_t connection);

  // Publishing cycles, keep-alives, lifetime expiry, sampling, Publish request timeouts.
  // Returns when it wants to be called next (SteadyTime::max() when never).
  SteadyTime tick(SteadyTime now);

  size_t subscription_count() const;
  size_t subscription_count(uint64_t session) const;
  size_t item_count() const;
  size_t item_count(uint64_t session) const;  // in the session's subscriptions
  const SubscriptionStats& stats() const;

  struct State;  // opaque outside opcua/ua/subs

 private:
  std::unique_ptr<State> s_;
};

}  // namespace orv::ua
