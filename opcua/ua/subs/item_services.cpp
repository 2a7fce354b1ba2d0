// The services on monitored items.

#include <algorithm>
#include <cmath>

#include "opcua/ua/codec/status.h"
#include "opcua/ua/subs/messages.h"
#include "opcua/ua/subs/state.h"

namespace orv::ua {
namespace {

using State = Subscriptions::State;
using subs::Mode;

// The client's requested monitoring settings, in the order decode_parameters reads them. The
// server revises sampling_interval and queue_size before keeping them on an item, and the revised
// values are what the client is told.
struct MonitoringParameters {
  uint32_t client_handle = 0;
  double sampling_interval = 0;
  ExtensionObject filter;
  uint32_t queue_size = 0;
  bool discard_oldest = true;
};

// One item to create, as decoded from the request. mode stays a raw integer so that create_item
// can reject values above 2 before casting it to Mode.
struct CreateRequest {
  NodeId node;
  uint32_t attribute = 0;
  UaString index_range;
  QualifiedName encoding;
  uint32_t mode = 0;
  MonitoringParameters params;
};

// Reads the five fields in their fixed encoded order. Create and modify both decode through this
// function, so reordering these reads would shift every later field of either request.
MonitoringParameters decode_parameters(Decoder& in) {
  MonitoringParameters p;
  p.client_handle = in.u32();
  p.sampling_interval = in.f64();
  p.filter = in.extension_object();
  p.queue_size = in.u32();
  p.discard_oldest = in.boolean();
  return p;
}

// True only for an item bound to a gateway variable that watches the whole Value attribute. Such
// items are fed by on_change through the variable's watcher list rather than by the sampled list,
// so their sampling interval never drives a timer.
bool is_event_driven(const State::Item& it) {
  return it.var != kNoVariable && it.attribute == id::ValueAttr && it.index_range.empty();
}

// The gateway's values come as they change: their sampling interval only says what the client
// asked for. Anything else is read at an interval.
double revise_sampling(const SubscriptionLimits& limits, const State::Sub& sub,
                       const State::Item& it, double requested) {
  // A NaN or negative request takes the subscription's publishing interval, returned as is. For
  // example, -1 on a subscription publishing every 500 ms gives 500.
  if (std::isnan(requested) || requested < 0) return sub.interval_ms;
  // Event-driven items get only an upper bound, so a request of 0 stays 0.
  if (is_event_driven(it)) return std::min(requested, limits.max_sampling_interval_ms);
  // Polled items stay within both limits. For example, with limits of 50 and 60000 ms, a request
  // of 10 becomes 50 and a request of 90000 becomes 60000.
  return std::clamp(requested, limits.min_sampling_interval_ms, limits.max_sampling_interval_ms);
}

uint32_t revise_queue(const SubscriptionLimits& limits, uint32_t requested) {
  // The result is never below 1, even when max_queue_size is 0. Requests of 0 and 1 both give 1,
  // and a request of 500 against a limit of 100 gives 100.
  return std::clamp<uint32_t>(requested, 1, std::max<uint32_t>(limits.max_queue_size, 1));
}

// Read errors that mean the item cannot be; other statuses travel in its notifications.
bool creation_error(const DataValue& dv) {
  // Only a read that produced no value but carried a status can stop creation. A read that
  // returned any value, or carried no status, lets the item be made.
  if (dv.has_value || !dv.has_status) return false;
  switch (dv.status) {
    case status::BadNodeIdUnknown:
    case status::BadAttributeIdInvalid:
    case status::BadNotReadable:
    case status::BadIndexRangeInvalid:
      return true;
    default:
      return false;
  }
}

// For a gateway variable, its declared type decides, and only Boolean variables refuse a deadband.
// Otherwise the value just read must be a scalar whose built-in type lies between SByte and Double
// in BuiltinType order.
bool deadband_allowed(const AddressSpace& space, VariableHandle var, const DataValue& dv) {
  if (var != kNoVariable) return space.variable_type(var) != VarType::Boolean;
  if (!dv.has_value || dv.value.is_array) return false;
  const BuiltinType t = type_of(dv.value.scalar);
  return t >= BuiltinType::SByte && t <= BuiltinType::Double;
}

// What every call on a subscription's items checks first.
uint32_t check_call(State& s, uint64_t session, uint32_t id, size_t count, State::Sub*& sub) {
  // The checks run in this order. An unknown subscription is reported even for an empty list, and
  // an empty list is reported before the per-call limit. sub is null only when the first check
  // fails.
  sub = s.sub_of(session, id);
  if (!sub) return status::BadSubscriptionIdInvalid;
  if (count == 0) return status::BadNothingToDo;
  if (count > s.limits.max_items_per_call) return status::BadTooManyOperations;
  return status::Good;
}

// Does `act` (given the item's entry in its subscription) to each item named, and writes a
// result per id.
template <typename Act>
void per_item(State::Sub& sub, const std::vector<uint32_t>& ids, Encoder& out, Act&& act) {
  // Results follow the request order, one per id. An id not in this subscription gets
  // BadMonitoredItemIdInvalid and act is not called. act receives the map iterator so that it may
  // erase the entry, as delete does.
  std::vector<uint32_t> results;
  results.reserve(ids.size());
  for (uint32_t item_id : ids) {
    auto found = sub.items.find(item_id);
    if (found == sub.items.end()) {
      results.push_back(status::BadMonitoredItemIdInvalid);
      continue;
    }
    act(found);
    results.push_back(status::Good);
  }
  subs::encode_results(out, results);
}

// A MonitoredItemCreateResult with the failure status, a zero id, interval and queue size, and an
// empty filter result. This keeps exactly one result per request, in order.
void encode_failed_create(Encoder& out, uint32_t status) {
  out.status_code(status);
  out.u32(0);
  out.f64(0);
  out.u32(0);
  out.extension_object({});
}

// `exhausted`: room was looked for in vain during this call (nothing frees up meanwhile).
void create_item(State& s, State::Sub& sub, TimestampsToReturn ttr, const CreateRequest& req,
                 const MakeRoom& make_room, bool& exhausted, Encoder& out) {
  // Each check that fails writes its own result and returns. Mode values 0 to 2 map to Mode; any
  // higher value fails before the address space is touched.
  if (req.mode > 2) return encode_failed_create(out, status::BadMonitoringModeInvalid);
  const NodeRef node = s.space.find(req.node);
  if (node == kNoNode) return encode_failed_create(out, status::BadNodeIdUnknown);
  const bool value_attr = req.attribute == id::ValueAttr;
  // An encoding counts as absent when its name is null, or when both the name and the namespace
  // are empty. Only the Value attribute accepts an encoding, and only "Default Binary" in
  // namespace 0.
  const bool no_encoding =
      req.encoding.name.null || (req.encoding.name.data.empty() && req.encoding.ns == 0);
  if (!no_encoding) {
    if (!value_attr) return encode_failed_create(out, status::BadDataEncodingInvalid);
    if (req.encoding.ns != 0 || req.encoding.name.data != "Default Binary") {
      return encode_failed_create(out, status::BadDataEncodingUnsupported);
    }
  }
  // A null index range and an empty one are treated alike from here on.
  const std::string range = req.index_range.null ? std::string() : req.index_range.data;
  const DateTime wall = s.clocks.wall();
  // This one read validates the node, attribute and range. It also supplies the first value queued
  // below, which is stamped with the same wall time.
  const DataValue dv = s.space.read(node, req.attribute, range, wall);
  if (creation_error(dv)) return encode_failed_create(out, dv.status);
  subs::ChangeFilter filter;
  if (uint32_t st = subs::decode_filter(req.params.filter, value_attr, filter);
      st != status::Good) {
    return encode_failed_create(out, st);
  }
  // Only a whole Value attribute binds to a gateway variable. Any other item gets kNoVariable and
  // is polled on the sampling timer instead.
  const VariableHandle var =
      value_attr && range.empty() ? s.space.find_variable(req.node) : kNoVariable;
  if (filter.deadband != subs::Deadband::None && !deadband_allowed(s.space, var, dv)) {
    return encode_failed_create(out, status::BadFilterNotAllowed);
  }
  // Room is looked for only once item_count reaches max_items. After one search has failed,
  // exhausted skips the search for the rest of this request, so later items fail at once.
  if (s.item_count >= s.limits.max_items && (exhausted || !s.room(make_room, true))) {
    exhausted = true;
    ++s.stats.items_refused;
    return encode_failed_create(out, status::BadTooManyMonitoredItems);
  }

  // alloc_item may grow s.items, so the reference is taken only afterwards. A reused slot arrives
  // reset by free_item, with its gen already advanced.
  const uint32_t slot = s.alloc_item();
  State::Item& it = s.items[slot];
  it.id = s.next_item_id;
  // Ids wrap from 0xFFFFFFFF to 1, skipping 0, which valid() takes to mean an empty slot.
  s.next_item_id = s.next_item_id == 0xFFFFFFFFu ? 1 : s.next_item_id + 1;
  it.sub = sub.id;
  // on_change reaches the subscription through this pointer when walking a variable's watcher
  // list.
  it.owner = &sub;
  it.client_handle = req.params.client_handle;
  it.var = var;
  it.node = node;
  it.attribute = req.attribute;
  it.index_range = range;
  it.mode = static_cast<Mode>(req.mode);
  it.timestamps = ttr;
  it.filter = filter;
  it.queue_size = revise_queue(s.limits, req.params.queue_size);
  it.discard_oldest = req.params.discard_oldest;
  // The interval is revised only after var, attribute and range are set, because revise_sampling
  // asks is_event_driven about this item.
  it.sampling_ms = revise_sampling(s.limits, sub, it, req.params.sampling_interval);
  sub.items[it.id] = slot;
  // Watched items join the variable's watcher list. The others join the sampled list with their
  // generation and are first sampled one interval from now, and the subscription's wakeup moves
  // earlier if this is sooner.
  if (var != kNoVariable) {
    s.watch(slot);
  } else {
    it.next_sample = s.clocks.steady() + subs::from_ms(it.sampling_ms);
    sub.sampled.push_back({slot, it.gen});
    sub.next_sample = std::min(sub.next_sample, it.next_sample);
    s.reschedule(sub);
  }
  // A disabled item queues nothing. Otherwise the value read above is forced past the filter, and
  // its server picoseconds flag is cleared.
  if (it.mode != Mode::Disabled) {
    // The first value as read just now, stamped with the time it is taken.
    subs::Sample first = subs::Sample::from(dv);
    first.mask =
        static_cast<uint8_t>((first.mask | subs::Sample::kServer) & ~subs::Sample::kServerPico);
    first.server = wall.ticks;
    s.enqueue(sub, slot, first, true);
  }
  const State::Item& done = s.items[slot];
  // The result reports the revised interval and queue size, not the requested ones.
  out.status_code(status::Good);
  out.u32(done.id);
  out.f64(done.sampling_ms);
  out.u32(done.queue_size);
  out.extension_object({});
}

}  // namespace

uint32_t Subscriptions::create_monitored_items(uint64_t session, Decoder& in, Encoder& out,
                                               const MakeRoom& make_room) {
  // The whole list is decoded before the subscription is checked, so the body has been fully read
  // whichever status is returned.
  const uint32_t id = in.u32();
  const uint32_t ttr = in.u32();
  const int32_t n = in.length(30);
  std::vector<CreateRequest> reqs(static_cast<size_t>(n));
  for (auto& r : reqs) {
    r.node = in.node_id();
    r.attribute = in.u32();
    r.index_range = in.string();
    r.encoding = in.qualified_name();
    r.mode = in.u32();
    r.params = decode_parameters(in);
  }
  State& s = *s_;
  State::Sub* sub = nullptr;
  // A failing call returns its status without writing any results. Only ttr values 0 to 3 are
  // accepted as TimestampsToReturn.
  if (uint32_t st = check_call(s, session, id, reqs.size(), sub); st != status::Good) return st;
  if (ttr > 3) return status::BadTimestampsToReturnInvalid;
  // The result count matches the request count, because create_item writes exactly one result per
  // request.
  out.length(n);
  bool exhausted = false;
  for (const auto& r : reqs) {
    create_item(s, *sub, static_cast<TimestampsToReturn>(ttr), r, make_room, exhausted, out);
  }
  out.length(0);
  return status::Good;
}

uint32_t Subscriptions::modify_monitored_items(uint64_t session, Decoder& in, Encoder& out) {
  // Modify changes only the client handle, timestamps, filter, queue and sampling interval. An
  // item's mode, node and its place in the watcher or sampled list stay as they were.
  const uint32_t id = in.u32();
  const uint32_t ttr = in.u32();
  const int32_t n = in.length(24);
  std::vector<std::pair<uint32_t, MonitoringParameters>> reqs(static_cast<size_t>(n));
  for (auto& [item_id, params] : reqs) {
    item_id = in.u32();
    params = decode_parameters(in);
  }
  State& s = *s_;
  State::Sub* sub = nullptr;
  if (uint32_t st = check_call(s, session, id, reqs.size(), sub); st != status::Good) return st;
  if (ttr > 3) return status::BadTimestampsToReturnInvalid;
  out.length(n);
  for (const auto& [item_id, params] : reqs) {
    // An unknown id, a bad filter, or a deadband on a value that cannot take one each yield a
    // failure result and leave the item untouched.
    State::Item* it = s.item_of(*sub, item_id);
    subs::ChangeFilter filter;
    uint32_t st = it ? subs::decode_filter(params.filter, it->attribute == id::ValueAttr, filter)
                     : status::BadMonitoredItemIdInvalid;
    if (st == status::Good && filter.deadband != subs::Deadband::None &&
        !deadband_allowed(s.space, it->var, s.space.read(it->node, it->attribute, "", {}))) {
      st = status::BadFilterNotAllowed;
    }
    if (st != status::Good) {
      // A modify result carries no item id, so a failure writes only the status, zeroes and an
      // empty filter result.
      out.status_code(st);
      out.f64(0);
      out.u32(0);
      out.extension_object({});
      continue;
    }
    it->client_handle = params.client_handle;
    it->timestamps = static_cast<TimestampsToReturn>(ttr);
    it->filter = filter;
    it->discard_oldest = params.discard_oldest;
    it->queue_size = revise_queue(s.limits, params.queue_size);
    // Shrinking drops queued entries beyond the new size. The number shrink returns is taken off
    // s.queued so that the shared budget stays accurate.
    s.queued -= it->queue.shrink(it->queue_size);
    const double before = it->sampling_ms;
    it->sampling_ms = revise_sampling(s.limits, *sub, *it, params.sampling_interval);
    // Only polled items whose interval actually changed restart their timer from now. For example,
    // changing 1000 ms to 250 ms samples 250 ms after this call. sub->next_sample only moves
    // earlier here; sample() recomputes it over all items.
    if (!is_event_driven(*it) && it->sampling_ms != before) {
      it->next_sample = s.clocks.steady() + subs::from_ms(it->sampling_ms);
      sub->next_sample = std::min(sub->next_sample, it->next_sample);
      s.reschedule(*sub);
    }
    out.status_code(status::Good);
    out.f64(it->sampling_ms);
    out.u32(it->queue_size);
    out.extension_object({});
  }
  out.length(0);
  return status::Good;
}

uint32_t Subscriptions::set_monitoring_mode(uint64_t session, Decoder& in, Encoder& out) {
  const uint32_t id = in.u32();
  const uint32_t mode = in.u32();
  const std::vector<uint32_t> ids = subs::decode_ids(in);
  State& s = *s_;
  State::Sub* sub = nullptr;
  if (uint32_t st = check_call(s, session, id, ids.size(), sub); st != status::Good) return st;
  // The mode is checked after the subscription and the list, so those failures take precedence.
  if (mode > 2) return status::BadMonitoringModeInvalid;
  const auto next = static_cast<Mode>(mode);
  per_item(*sub, ids, out, [&s, sub, next](auto found) {
    const uint32_t slot = found->second;
    State::Item& it = s.items[slot];
    const Mode before = it.mode;
    it.mode = next;
    // Disabling empties the queue, clears pending and forgets the last value. Re-enabling
    // therefore starts from a freshly forced current value.
    if (next == Mode::Disabled) {
      s.queued -= it.queue.clear();
      it.pending = false;
      it.has_last = false;
    } else if (before == Mode::Disabled) {
      s.enqueue(*sub, slot, s.current(it, s.clocks.wall()), true);
    } else if (next == Mode::Reporting) {
      if (!it.queue.empty()) s.mark_pending(*sub, slot);
    } else {
      it.pending = false;  // what it queued stays for later
    }
  });
  return status::Good;
}

uint32_t Subscriptions::delete_monitored_items(uint64_t session, Decoder& in, Encoder& out) {
  const uint32_t id = in.u32();
  const std::vector<uint32_t> ids = subs::decode_ids(in);
  State& s = *s_;
  State::Sub* sub = nullptr;
  if (uint32_t st = check_call(s, session, id, ids.size(), sub); st != status::Good) return st;
  per_item(*sub, ids, out, [&s, sub](auto found) {
    // free_item unwatches the slot, takes its queue off s.queued and advances its gen. Entries for
    // it in the sampled and pending lists thereby become invalid and are dropped lazily.
    s.free_item(found->second);
    sub->items.erase(found);
  });
  return status::Good;
}

uint32_t Subscriptions::set_triggering(uint64_t session, Decoder& in, Encoder& out) {
  const uint32_t id = in.u32();
  const uint32_t trigger_id = in.u32();
  const std::vector<uint32_t> add = subs::decode_ids(in);
  const std::vector<uint32_t> remove = subs::decode_ids(in);
  State& s = *s_;
  State::Sub* sub = nullptr;
  // The operation count is the sum of both lists, so empty add and remove lists together give
  // BadNothingToDo.
  if (uint32_t st = check_call(s, session, id, add.size() + remove.size(), sub);
      st != status::Good) {
    return st;
  }
  State::Item* trigger = s.item_of(*sub, trigger_id);
  // An unknown triggering item fails the whole call, and no per-link results are written.
  if (!trigger) return status::BadMonitoredItemIdInvalid;
  std::vector<uint32_t>& links = trigger->triggers;
  std::vector<uint32_t> removed;
  removed.reserve(remove.size());
  // Removals run before additions, so an id named in both lists ends up linked.
  for (uint32_t item_id : remove) {
    auto at = std::find(links.begin(), links.end(), item_id);
    if (at == links.end()) {
      removed.push_back(status::BadMonitoredItemIdInvalid);
      continue;
    }
    links.erase(at);
    removed.push_back(status::Good);
  }
  std::vector<uint32_t> added;
  added.reserve(add.size());
  for (uint32_t item_id : add) {
    // An item cannot trigger itself and must belong to this subscription. Adding a link that
    // already exists succeeds without duplicating it.
    if (item_id == trigger_id || sub->items.count(item_id) == 0) {
      added.push_back(status::BadMonitoredItemIdInvalid);
      continue;
    }
    if (std::find(links.begin(), links.end(), item_id) == links.end()) links.push_back(item_id);
    added.push_back(status::Good);
  }
  // Add results are written before remove results, the reverse of the order they were processed
  // in.
  subs::encode_results(out, added);
  subs::encode_results(out, removed);
  return status::Good;
}

}  // namespace orv::ua
