/*
 * Sets up a small address space and a Subscriptions object whose steady and wall clocks read two
 * fixture fields, with a sender callback that decodes every Publish answer into an Answer and
 * keeps them in order. Tests move time only through advance(), which runs the subscription timers
 * at each moment they ask for and moves the wall clock by the same amount. Each service request is
 * written with call(): it encodes the request, runs the service against the fixture's
 * Subscriptions and leaves the response in body. create_sub, create_items, monitor, publish and
 * next_answer build the common requests on top of call() and the answers list.
 */
#pragma once
// A small gateway space, manual clocks, a sender that keeps every Publish answer, and helpers
// that write requests and read responses the way a client does.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/space/address_space.h"
#include "opcua/ua/subs/subscriptions.h"

namespace orv::ua::test {

using namespace std::chrono_literals;

// Fixed wall-clock base in 100 ns ticks (10,000 per millisecond), the same unit advance() uses;
// node times in the tests are small offsets from it.
inline constexpr int64_t kT0 = kUnixEpochTicks + 1'700'000'000'000LL * 10000;
// Two session ids, so tests can check that one session cannot reach the other's subscriptions.
inline constexpr uint64_t kSession = 7;
inline constexpr uint64_t kOther = 8;

inline ServerDescription test_description() {
  ServerDescription d;
  d.application_uri = "urn:orvastel:gateway";
  d.product_uri = "urn:orvastel:gateway:product";
  d.application_name = "Orvastel";
  d.start_time = DateTime{kT0 - 5000};
  return d;
}

// Node id in namespace 1, where the constructor puts the folder's variables.
inline NodeId ns1(uint32_t i) {
  return NodeId(1, i);
}

struct Notification {
  uint32_t handle = 0;
  DataValue value;
};

// A Publish answer as a client reads it.
struct Answer {
  // The request this answer went to; tests tell connections and requests apart by it.
  PublishSlot slot;
  // Any non-Good result comes with an empty body, so every field below keeps its default.
  uint32_t result = 0;
  uint32_t sub = 0;
  // Sequence numbers the subscription still keeps for republish.
  std::vector<uint32_t> available;
  bool more = false;
  uint32_t seq = 0;
  DateTime publish_time;
  // Set when the message carries no notifications at all.
  bool keep_alive = false;
  std::vector<Notification> items;
  // Set only when the message held a StatusChangeNotification.
  std::optional<uint32_t> status_change;
  // One result per acknowledgement sent with the request, in the same order.
  std::vector<uint32_t> ack_results;
};

// Reads a NotificationMessage; fills seq, time, items or status change.
inline void decode_message(Decoder& d, Answer& a) {
  a.seq = d.u32();
  a.publish_time = d.date_time();
  // Length of the notification array; a length of 0 makes the message a keep-alive.
  const int32_t n = d.length();
  a.keep_alive = n == 0;
  for (int32_t i = 0; i < n; ++i) {
    ExtensionObject eo = d.extension_object();
    Decoder body(eo.body);
    // A data change body is an array of client handle and DataValue pairs, followed by an array
    // that must be empty.
    if (eo.type_id == NodeId(0, id::DataChangeNotification)) {
      const int32_t m = body.length();
      for (int32_t k = 0; k < m; ++k) {
        Notification note;
        note.handle = body.u32();
        note.value = body.data_value();
        a.items.push_back(note);
      }
      EXPECT_EQ(body.length(), 0);
    } else if (eo.type_id == NodeId(0, id::StatusChangeNotification)) {
      // A status change carries a status code and a diagnostic info, which is read only to reach
      // the end of the body.
      a.status_change = body.u32();
      body.diagnostic_info();
    } else {
      ADD_FAILURE() << "unexpected notification " << eo.type_id.to_string();
    }
    // Each notification body must be read to its end, so a field in the wrong place shows up as a
    // failure.
    EXPECT_EQ(body.remaining(), 0u);
  }
}

// One monitored item as create_items encodes it; the defaults ask for the Value attribute,
// sampling 0, queue size 1 with discard oldest, no filter and no index range.
struct ItemSpec {
  NodeId node{};
  uint32_t attribute = id::ValueAttr;
  uint32_t handle = 0;
  double sampling = 0;
  uint32_t queue = 1;
  bool discard_oldest = true;
  uint32_t mode = 2;  // Reporting
  ExtensionObject filter{};
  std::string range{};
};

// Per-item result with the revised sampling interval and queue size.
struct ItemResult {
  uint32_t status = 0;
  uint32_t id = 0;
  double sampling = 0;
  uint32_t queue = 0;
};

// Builds a DataChangeFilter with a binary body (encoding 1): trigger, deadband type, then deadband
// value.
inline ExtensionObject data_change_filter(uint32_t trigger, uint32_t deadband, double value) {
  ExtensionObject f;
  f.type_id = NodeId(0, id::DataChangeFilter);
  f.encoding = 1;
  Encoder e(f.body);
  e.u32(trigger);
  e.u32(deadband);
  e.f64(value);
  return f;
}

// Folder G1 (80001) with Switch (2, Boolean), Temp (3, Double), Count (4, Int32), Hidden (5,
// Double, not readable); N more Double variables 1000.. on request.
class SubsTest : public ::testing::Test {
 protected:
  // Temp is set to 21.5 before Subscriptions exists, so every test starts from that value with
  // source time kT0 + 1 and server time kT0 + 2; the clock lambdas return the fixture's steady and
  // wall fields.
  explicit SubsTest(SubscriptionLimits limits = {}) : space(test_description()) {
    EXPECT_TRUE(space.add_folder(80001, "G1"));
    EXPECT_TRUE(space.add_variable(2, 80001, VarType::Boolean, kAccessRead, "Switch"));
    EXPECT_TRUE(space.add_variable(3, 80001, VarType::Double, kAccessRead, "Temp"));
    EXPECT_TRUE(space.add_variable(4, 80001, VarType::Int32, kAccessRead, "Count"));
    EXPECT_TRUE(space.add_variable(5, 80001, VarType::Double, 0, "Hidden"));
    set(3, 21.5, 0, 1);
    SubscriptionClocks clocks;
    clocks.steady = [this] { return steady; };
    clocks.wall = [this] { return wall; };
    subs.emplace(
        space,
        [this](const PublishSlot& slot, uint32_t result, std::string_view body) {
          Answer a;
          a.slot = slot;
          a.result = result;
          if (result == status::Good) {
            Decoder d(body);
            a.sub = d.u32();
            for (int32_t i = 0, n = d.length(); i < n; ++i) a.available.push_back(d.u32());
            a.more = d.boolean();
            decode_message(d, a);
            for (int32_t i = 0, n = d.length(); i < n; ++i) a.ack_results.push_back(d.u32());
            EXPECT_EQ(d.length(), 0);
            EXPECT_EQ(d.remaining(), 0u);
          } else {
            EXPECT_TRUE(body.empty());
          }
          answers.push_back(std::move(a));
        },
        limits, clocks);
  }

  // A value from the gateway with source time kT0 + s and server time kT0 + s + 1.
  void set(int32_t index, double value, uint32_t status = 0, int64_t s = 100) {
    // ASSERT_TRUE needs a void function, which is why set() returns nothing.
    ASSERT_TRUE(space.set_value(index, value, status, DateTime{kT0 + s}, DateTime{kT0 + s + 1}));
  }

  // Moves both clocks on and runs the timers.
  void advance(std::chrono::milliseconds ms) {
    // Each tick returns the next time it wants to run; stepping to that time rather than straight
    // to the end fires every timer at its own moment, e.g. a cycle due 3 ms into advance(10ms)
    // runs at +3 ms, then the loop moves on to +10 ms.
    const auto end = steady + ms;
    while (true) {
      const SteadyTime next = subs->tick(steady);
      if (next > end) break;
      // A tick that asks to run at or before now would loop forever, so it is reported and the
      // loop stops.
      if (next <= steady) {
        ADD_FAILURE() << "tick wants to run again at once";
        break;
      }
      // Microseconds times 10 gives the wall clock's 100 ns ticks, keeping wall and steady time in
      // step.
      wall.ticks +=
          std::chrono::duration_cast<std::chrono::microseconds>(next - steady).count() * 10;
      steady = next;
    }
    // Moves to the end and ticks there, so timers due exactly at the end also run before advance()
    // returns.
    wall.ticks += std::chrono::duration_cast<std::chrono::microseconds>(end - steady).count() * 10;
    steady = end;
    subs->tick(steady);
  }

  uint32_t call(const std::function<uint32_t(Subscriptions&, Decoder&, Encoder&)>& service,
                const std::function<void(Encoder&)>& fill) {
    std::string request;
    Encoder e(request);
    fill(e);
    // body holds only the latest response; earlier responses are lost here.
    body.clear();
    Decoder in(request);
    Encoder out(body);
    const uint32_t result = service(*subs, in, out);
    if (result == status::Good) {
      // On Good the service must have read the whole request, which catches requests the helper
      // encoded with extra or missing fields.
      EXPECT_EQ(in.remaining(), 0u);
    }
    return result;
  }

  struct Revised {
    uint32_t id = 0;
    double interval = 0;
    uint32_t lifetime = 0;
    uint32_t keep_alive = 0;
  };

  Revised create_sub(double interval = 100, uint32_t lifetime = 30, uint32_t keep_alive = 5,
                     uint32_t max_notifications = 0, bool enabled = true,
                     uint64_t session = kSession) {
    Revised r;
    EXPECT_EQ(
        try_create_sub(r, interval, lifetime, keep_alive, max_notifications, enabled, session),
        status::Good);
    return r;
  }

  // CreateSubscription's result; when Good, what it revised in `r`.
  uint32_t try_create_sub(Revised& r, double interval = 100, uint32_t lifetime = 30,
                          uint32_t keep_alive = 5, uint32_t max_notifications = 0,
                          bool enabled = true, uint64_t session = kSession) {
    const uint32_t st = call(
        [this, session](Subscriptions& s, Decoder& in, Encoder& out) {
          return s.create_subscription(session, in, out, room);
        },
        [&](Encoder& e) {
          // Request order: publishing interval, lifetime count, keep-alive count, max
          // notifications per publish, publishing enabled, then a priority byte.
          e.f64(interval);
          e.u32(lifetime);
          e.u32(keep_alive);
          e.u32(max_notifications);
          e.boolean(enabled);
          e.u8(0);
        });
    if (st != status::Good) return st;
    Decoder d(body);
    // Response order: subscription id, then the revised interval, lifetime count and keep-alive
    // count.
    r.id = d.u32();
    r.interval = d.f64();
    r.lifetime = d.u32();
    r.keep_alive = d.u32();
    return st;
  }

  uint32_t create_items(uint32_t sub, const std::vector<ItemSpec>& specs,
                        std::vector<ItemResult>& results,
                        TimestampsToReturn ttr = TimestampsToReturn::Both,
                        uint64_t session = kSession) {
    const uint32_t st = call(
        [this, session](Subscriptions& s, Decoder& in, Encoder& out) {
          return s.create_monitored_items(session, in, out, room);
        },
        [&](Encoder& e) {
          // Subscription id, timestamps to return, then one entry per item in ItemSpec order.
          e.u32(sub);
          e.u32(static_cast<uint32_t>(ttr));
          e.length(static_cast<int32_t>(specs.size()));
          for (const ItemSpec& s : specs) {
            e.node_id(s.node);
            e.u32(s.attribute);
            // An empty range goes out as a null string, not an empty one.
            if (s.range.empty()) {
              e.null_string();
            } else {
              e.string(std::string_view(s.range));
            }
            // The data encoding is always sent as an empty qualified name.
            e.qualified_name({});
            e.u32(s.mode);
            e.u32(s.handle);
            e.f64(s.sampling);
            e.extension_object(s.filter);
            e.u32(s.queue);
            e.boolean(s.discard_oldest);
          }
        });
    // Cleared before the early return, so a failed call never leaves stale results.
    results.clear();
    if (st != status::Good) return st;
    Decoder d(body);
    for (int32_t i = 0, n = d.length(); i < n; ++i) {
      ItemResult r;
      r.status = d.u32();
      r.id = d.u32();
      r.sampling = d.f64();
      r.queue = d.u32();
      // Every filter result must be empty, since no filter in these tests asks for one.
      EXPECT_EQ(d.extension_object(), ExtensionObject{});
      results.push_back(r);
    }
    EXPECT_EQ(d.length(), 0);
    EXPECT_EQ(d.remaining(), 0u);
    return st;
  }

  // One item; its id (0 on failure).
  uint32_t monitor(uint32_t sub, ItemSpec spec, TimestampsToReturn ttr = TimestampsToReturn::Both) {
    std::vector<ItemResult> r;
    EXPECT_EQ(create_items(sub, {spec}, r, ttr), status::Good);
    if (r.size() != 1 || r[0].status != status::Good) {
      ADD_FAILURE() << "item not created";
      return 0;
    }
    return r[0].id;
  }

  uint32_t publish(std::vector<std::pair<uint32_t, uint32_t>> acks = {},
                   uint64_t session = kSession, uint64_t connection = 1,
                   SteadyTime deadline = SteadyTime::max()) {
    std::string request;
    Encoder e(request);
    e.length(static_cast<int32_t>(acks.size()));
    for (const auto& [sub, seq] : acks) {
      e.u32(sub);
      e.u32(seq);
    }
    Decoder in(request);
    PublishSlot slot;
    slot.connection = connection;
    // request_id rises by one per publish() and doubles as the request handle; tests refer to
    // requests by this count, e.g. the 22nd request.
    slot.request_id = ++request_id;
    slot.request_handle = request_id;
    // The default deadline SteadyTime::max() means the request never times out.
    slot.deadline = deadline;
    // Returns only the immediate status; the answer reaches answers through the sender, either
    // inside this call when a subscription is late or on a later tick.
    return subs->publish(session, slot, in);
  }

  // Publishes once and runs the clock until an answer came (at most `limit`); the answer.
  Answer next_answer(std::chrono::milliseconds limit = 10s) {
    const size_t before = answers.size();
    EXPECT_EQ(publish(), status::Good);
    // Advances in 10 ms steps, stopping at the first step that adds an answer or when `limit` is
    // reached.
    for (auto waited = 0ms; answers.size() == before && waited < limit; waited += 10ms) {
      advance(10ms);
    }
    if (answers.size() == before) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    // Returns the newest answer, even if one step brought several.
    return answers.back();
  }

  std::vector<uint32_t> results_of(const std::string& b) {
    Decoder d(b);
    std::vector<uint32_t> out;
    for (int32_t i = 0, n = d.length(); i < n; ++i) out.push_back(d.u32());
    return out;
  }

  AddressSpace space;
  std::optional<Subscriptions> subs;
  MakeRoom room;  // given to the services that create subscriptions and items
  // Steady time starts at 1000 hours.
  SteadyTime steady{std::chrono::hours(1000)};
  // Wall time starts 1e9 ticks (100 s) after kT0, so wall-clock stamps differ from node times set
  // with small offsets.
  DateTime wall{kT0 + 1'000'000'000};
  // Every answer the sender received, in arrival order; tests index and clear it directly.
  std::vector<Answer> answers;
  std::string body;
  uint32_t request_id = 0;
};

}  // namespace orv::ua::test
