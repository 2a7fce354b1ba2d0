// The monitored items' side of the state: the slot table, the index from each gateway
// variable to the items that watch it, and what a new value does to an item.

#include <algorithm>

#include "opcua/ua/subs/state.h"

namespace orv::ua {

using subs::kNone;

uint32_t Subscriptions::State::alloc_item() {
  uint32_t slot;
  if (!free_items.empty()) {
    slot = free_items.back();
    free_items.pop_back();
  } else {
    slot = static_cast<uint32_t>(items.size());
    items.emplace_back();
  }
  ++item_count;
  return slot;
}

void Subscriptions::State::watch(uint32_t slot) {
  Item& it = items[slot];
  if (it.var >= watchers.size()) {
    watchers.resize(std::max<size_t>(it.var + 1, space.variable_count()), kNone);
  }
  it.prev_watcher = kNone;
  it.next_watcher = watchers[it.var];
  if (it.next_watcher != kNone) items[it.next_watcher].prev_watcher = slot;
  watchers[it.var] = slot;
}

void Subscriptions::State::unwatch(uint32_t slot) {
  Item& it = items[slot];
  if (it.var == kNoVariable) return;
  if (it.prev_watcher != kNone) {
    items[it.prev_watcher].next_watcher = it.next_watcher;
  } else {
    watchers[it.var] = it.next_watcher;
  }
  if (it.next_watcher != kNone) items[it.next_watcher].prev_watcher = it.prev_watcher;
  it.next_watcher = it.prev_watcher = kNone;
}

void Subscriptions::State::free_item(uint32_t slot) {
  unwatch(slot);
  queued -= items[slot].queue.size();
  const uint32_t gen = items[slot].gen + 1;
  items[slot] = Item{};
  items[slot].gen = gen;
  free_items.push_back(slot);
  --item_count;
}

void Subscriptions::State::mark_pending(Sub& sub, uint32_t slot) {
  Item& it = items[slot];
  if (it.pending) return;
  it.pending = true;
  sub.pending.push_back({slot, it.gen});
}

// Queues a value of an item when its filter lets it through (always when `force`).
void Subscriptions::State::enqueue(Sub& sub, uint32_t slot, const Sample& raw, bool force) {
  Item& it = items[slot];
  if (!force && it.has_last && !it.filter.passes(it.last, raw)) return;
  it.last = raw;
  it.has_last = true;
  Sample q = raw;
  if (it.timestamps == TimestampsToReturn::Server || it.timestamps == TimestampsToReturn::Neither) {
    q.mask &= static_cast<uint8_t>(~(Sample::kSource | Sample::kSourcePico));
  }
  if (it.timestamps == TimestampsToReturn::Source || it.timestamps == TimestampsToReturn::Neither) {
    q.mask &= static_cast<uint8_t>(~(Sample::kServer | Sample::kServerPico));
  }
  // Past the budget of all queues, a queue no longer grows: the client hears of what was lost.
  uint32_t capacity = it.queue_size;
  if (queued >= limits.max_queued_samples && !it.queue.empty()) {
    capacity = std::min<uint32_t>(capacity, static_cast<uint32_t>(it.queue.size()));
  }
  const size_t before = it.queue.size();
  it.queue.push(std::move(q), capacity, it.discard_oldest, it.queue_size > 1);
  queued = queued + it.queue.size() - before;
  if (it.mode == Mode::Reporting) mark_pending(sub, slot);
  if (!it.triggers.empty()) fire_triggers(sub, slot);
}

// Items linked to a triggering item report what they have sampled when it reports.
void Subscriptions::State::fire_triggers(Sub& sub, uint32_t slot) {
  for (size_t i = 0; i < items[slot].triggers.size(); ++i) {
    auto found = sub.items.find(items[slot].triggers[i]);
    if (found == sub.items.end()) continue;
    const Item& linked = items[found->second];
    if (linked.mode == Mode::Sampling && !linked.queue.empty()) mark_pending(sub, found->second);
  }
}

// The current value of an item as its first notification: stamped with the time it is taken,
// not with the node's own server time (that of its last change, maybe long ago).
Subscriptions::State::Sample Subscriptions::State::current(const Item& it, DateTime wall) {
  Sample s = Sample::from(space.read(it.node, it.attribute, it.index_range, wall));
  s.mask = static_cast<uint8_t>((s.mask | Sample::kServer) & ~Sample::kServerPico);
  s.server = wall.ticks;
  s.server_pico = 0;
  return s;
}

void Subscriptions::State::on_change(VariableHandle var) {
  if (var >= watchers.size() || watchers[var] == kNone) return;
  space.read_variable(var, read_buffer);
  const Sample raw = Sample::from(read_buffer);
  for (uint32_t w = watchers[var]; w != kNone; w = items[w].next_watcher) {
    Item& it = items[w];
    if (it.mode == Mode::Disabled) continue;
    enqueue(*it.owner, w, raw, false);
  }
}

void Subscriptions::State::sample(Sub& sub, SteadyTime now) {
  const DateTime wall = clocks.wall();
  SteadyTime next = SteadyTime::max();
  size_t keep = 0;
  for (size_t i = 0; i < sub.sampled.size(); ++i) {
    const ItemRef r = sub.sampled[i];
    if (!valid(sub, r)) continue;
    sub.sampled[keep++] = r;
    Item& it = items[r.slot];
    ++stats.item_visits;
    if (now >= it.next_sample) {
      if (it.mode != Mode::Disabled) {
        enqueue(sub, r.slot, Sample::from(space.read(it.node, it.attribute, it.index_range, wall)),
                false);
      }
      it.next_sample += subs::from_ms(it.sampling_ms);
      if (it.next_sample <= now) it.next_sample = now + subs::from_ms(it.sampling_ms);
    }
    next = std::min(next, it.next_sample);
  }
  sub.sampled.resize(keep);
  sub.next_sample = next;
}

}  // namespace orv::ua
