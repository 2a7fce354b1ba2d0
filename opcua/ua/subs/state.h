#pragma once
// What Subscriptions holds, shared by its source files only: subscriptions, monitored items
// (in one slot table, indexed from each gateway variable), sessions with their waiting
// Publish requests, and the timers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "opcua/ua/codec/ids.h"
#include "opcua/ua/subs/sample.h"
#include "opcua/ua/subs/subscriptions.h"

namespace orv::ua {

namespace subs {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;

enum class Mode : uint32_t { Disabled = 0, Sampling = 1, Reporting = 2 };

// A slot and the generation it had, so that a slot used again is not taken for the old item.
struct ItemRef {
  uint32_t slot = 0;
  uint32_t gen = 0;
};

SteadyTime::duration from_ms(double ms);

}  // namespace subs

struct Subscriptions::State {
  using Mode = subs::Mode;
  using Sample = subs::Sample;
  using ItemRef = subs::ItemRef;

  struct Sub;

  struct Item {
    uint32_t id = 0;  // 0: a free slot
    uint32_t gen = 0;
    uint32_t sub = 0;
    Sub* owner = nullptr;
    uint32_t client_handle = 0;
    VariableHandle var = kNoVariable;  // set for the gateway's values, which come as changes
    NodeRef node = kNoNode;
    uint32_t attribute = id::ValueAttr;
    Mode mode = Mode::Reporting;
    TimestampsToReturn timestamps = TimestampsToReturn::Both;
    subs::ChangeFilter filter;
    uint32_t queue_size = 1;
    bool discard_oldest = true;
    bool pending = false;  // listed in its subscription's pending list
    bool has_last = false;
    double sampling_ms = 0;
    SteadyTime next_sample;
    std::string index_range;
    Sample last;  // the last value queued, with all its times
    subs::SampleQueue queue;
    uint32_t next_watcher = subs::kNone;
    uint32_t prev_watcher = subs::kNone;
    std::vector<uint32_t> triggers;  // ids of the items this one triggers
  };

  struct Sub {
    uint32_t id = 0;
    uint64_t session = 0;  // 0: its session is gone
    double interval_ms = 0;
    uint32_t lifetime_count = 0;
    uint32_t keep_alive_count = 0;
    uint32_t max_notifications = 0;
    bool enabled = true;
    SteadyTime next_cycle;
    SteadyTime wake = SteadyTime::max();  // its key in `wakeups`
    uint32_t keep_alive_counter = 0;
    uint32_t lifetime_counter = 0;
    bool late = false;  // has something to send and waits for a Publish request
    bool message_sent = false;
    SteadyTime late_since;
    uint32_t next_seq = 1;
    std::deque<std::pair<uint32_t, std::string>> retransmission;
    std::vector<ItemRef> pending;  // items with something to report, from pending_head on
    size_t pending_head = 0;
    std::vector<ItemRef> sampled;  // items read at their sampling interval
    SteadyTime next_sample = SteadyTime::max();
    std::unordered_map<uint32_t, uint32_t> items;  // monitored item id -> slot
  };

  using Deadlines = std::multimap<SteadyTime, std::pair<uint64_t, uint64_t>>;  // session, serial

  struct Waiting {
    PublishSlot slot;
    std::vector<uint32_t> ack_results;
    uint64_t serial = 0;
    bool timed = false;
    Deadlines::iterator deadline;
  };

  // A last message of a subscription that is gone (timed out, or transferred away).
  struct Final {
    uint32_t sub = 0;
    std::string message;
  };

  struct Session {
    std::deque<Waiting> waiting;
    std::vector<uint32_t> subs;
    std::deque<Final> finals;
  };

  State(AddressSpace& s, PublishSender p, SubscriptionLimits l, SubscriptionClocks c)
      : space(s), send(std::move(p)), limits(l), clocks(std::move(c)) {}

  AddressSpace& space;
  PublishSender send;
  SubscriptionLimits limits;
  SubscriptionClocks clocks;
  SubscriptionStats stats;

  std::unordered_map<uint32_t, std::unique_ptr<Sub>> subs;
  std::unordered_map<uint64_t, Session> sessions;
  std::vector<Item> items;
  std::vector<uint32_t> free_items;
  std::vector<uint32_t> watchers;  // per gateway variable: its first watching item
  size_t item_count = 0;
  uint32_t next_sub_id = 1;
  uint32_t next_item_id = 1;
  uint64_t next_serial = 1;
  std::set<std::pair<SteadyTime, uint32_t>> wakeups;  // per subscription: cycle or sampling
  Deadlines deadlines;                                // of waiting Publish requests
  size_t queued = 0;                                  // values in all items' queues
  size_t retained_bytes = 0;                          // kept for republishing, in all
  size_t retained_count = 0;
  std::deque<std::pair<uint32_t, uint32_t>> retained_order;  // subscription, sequence number
  DataValue read_buffer;

  // ---- lookups (state.cpp) ----------------------------------------------------------------
  Sub* sub_of(uint64_t session, uint32_t id);
  Session* session_of(const Sub& sub);
  Item* item_of(Sub& sub, uint32_t item_id);
  bool valid(const Sub& sub, ItemRef r) const;
  std::vector<uint32_t> available(const Sub& sub) const;
  void reschedule(Sub& sub);

  // ---- items (items.cpp) ------------------------------------------------------------------
  uint32_t alloc_item();
  void watch(uint32_t slot);
  void free_item(uint32_t slot);
  void mark_pending(Sub& sub, uint32_t slot);
  void enqueue(Sub& sub, uint32_t slot, const Sample& raw, bool force);
  Sample current(const Item& it, DateTime wall);
  void on_change(VariableHandle var);
  void sample(Sub& sub, SteadyTime now);

  // ---- publishing (publishing.cpp) --------------------------------------------------------
  void revise(Sub& sub, double interval, uint32_t lifetime, uint32_t keep_alive,
              uint32_t max_notifications);
  uint32_t take_seq(Sub& sub);
  bool has_notifications(Sub& sub);
  void add_waiting(uint64_t session, Session& ses, Waiting w);
  Waiting take_waiting(Session& ses);
  void forget(Waiting& w);
  void serve(Session& ses);
  bool cycle(Sub& sub, SteadyTime now);
  void retain(Sub& sub, uint32_t seq, std::string message);
  void unretain(Sub& sub, std::deque<std::pair<uint32_t, std::string>>::iterator at);
  void push_final(Session& ses, uint32_t sub_id, std::string message);
  void detach(Sub& sub);
  void remove_sub(uint32_t id);
  void expire(uint32_t id);
  void answer_no_subscription(uint64_t session);
  // Frees room in the budget of monitored items (else of subscriptions) while it is full:
  // first subscriptions whose session is gone, then what `make_room` gives. False when it
  // stays full.
  bool room(const MakeRoom& make_room, bool for_items);
  // Removes the oldest subscription whose session is gone (one with items when `with_items`).
  bool drop_orphan(bool with_items);
  SteadyTime tick(SteadyTime now);

 private:
  void unwatch(uint32_t slot);
  void fire_triggers(Sub& sub, uint32_t slot);
  void answer(Waiting& w, uint32_t sub_id, const std::vector<uint32_t>& available, bool more,
              std::string_view message);
  void send_notifications(Sub& sub, Session& ses);
  void send_keep_alive(Sub& sub, Session& ses);
};

}  // namespace orv::ua
