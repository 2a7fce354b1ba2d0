// The subscriptions' side of the state: publishing cycles, keep-alives, lifetimes, and the
// Publish requests that wait for them.

#include <algorithm>
#include <cmath>

#include "opcua/ua/codec/status.h"
#include "opcua/ua/subs/messages.h"
#include "opcua/ua/subs/state.h"

namespace orv::ua {
namespace {

// push_final drops the oldest of a session's final messages beyond this count.
constexpr size_t kMaxFinalMessages = 16;  // per session

}  // namespace

SteadyTime::duration subs::from_ms(double ms) {
  // duration_cast truncates toward zero to the clock's tick.
  return std::chrono::duration_cast<SteadyTime::duration>(
      std::chrono::duration<double, std::milli>(ms));
}

// ---- lookups --------------------------------------------------------------------------------

Subscriptions::State::Sub* Subscriptions::State::sub_of(uint64_t session, uint32_t id) {
  auto it = subs.find(id);
  // A session of 0 never matches, so a detached subscription cannot be reached through any
  // session's calls.
  if (it == subs.end() || session == 0 || it->second->session != session) return nullptr;
  return it->second.get();
}

Subscriptions::State::Session* Subscriptions::State::session_of(const Sub& sub) {
  if (sub.session == 0) return nullptr;
  auto it = sessions.find(sub.session);
  return it == sessions.end() ? nullptr : &it->second;
}

Subscriptions::State::Item* Subscriptions::State::item_of(Sub& sub, uint32_t item_id) {
  auto it = sub.items.find(item_id);
  return it == sub.items.end() ? nullptr : &items[it->second];
}

bool Subscriptions::State::valid(const Sub& sub, ItemRef r) const {
  const Item& it = items[r.slot];
  // A reference is live only while its slot holds an item (a nonzero id), has not been freed since
  // (the same gen), and belongs to this subscription. This lets the sampled and pending lists keep
  // stale entries and drop them lazily.
  return it.id != 0 && it.gen == r.gen && it.sub == sub.id;
}

std::vector<uint32_t> Subscriptions::State::available(const Sub& sub) const {
  std::vector<uint32_t> out;
  out.reserve(sub.retransmission.size());
  for (const auto& [seq, msg] : sub.retransmission) out.push_back(seq);
  return out;
}

void Subscriptions::State::reschedule(Sub& sub) {
  const SteadyTime w = std::min(sub.next_cycle, sub.next_sample);
  // wakeups holds at most one entry per subscription, keyed by the earlier of its next cycle and
  // next sample. The old key is erased first so that no outdated wakeup remains.
  if (w == sub.wake) return;
  if (sub.wake != SteadyTime::max()) wakeups.erase({sub.wake, sub.id});
  sub.wake = w;
  if (w != SteadyTime::max()) wakeups.insert({w, sub.id});
}

// ---- parameters -----------------------------------------------------------------------------

void Subscriptions::State::revise(Sub& sub, double interval, uint32_t lifetime, uint32_t keep_alive,
                                  uint32_t max_notifications) {
  // The negated comparison also sends NaN to the minimum.
  if (!(interval >= limits.min_publishing_interval_ms)) {
    interval = limits.min_publishing_interval_ms;
  }
  interval = std::min(interval, limits.max_publishing_interval_ms);
  // A keep-alive at least once within the longest publishing interval.
  uint64_t keep = keep_alive == 0 ? limits.default_keep_alive_count : keep_alive;
  keep = std::min<uint64_t>(keep, limits.max_keep_alive_count);
  const auto keep_by_time = static_cast<uint64_t>(
      std::max(1.0, std::floor(limits.max_publishing_interval_ms / interval)));
  // For example, with a maximum interval of 60000 ms and an interval of 1000, the count stays
  // between 1 and 60: a request of 100 becomes 60, and a request of 0 takes the default count
  // first.
  keep = std::clamp<uint64_t>(keep, 1, keep_by_time);
  // The lifetime outlasts three keep-alives, and a forgotten subscription goes within
  // max_lifetime_ms unless those take longer.
  uint64_t life = std::max<uint64_t>(lifetime, 3 * keep);
  const auto life_by_time =
      std::max<uint64_t>(3 * keep, static_cast<uint64_t>(limits.max_lifetime_ms / interval));
  // For example, with a keep count of 10, a lifetime of 20 becomes 30. With max_lifetime_ms at
  // 3600000 and a 1000 ms interval, the lifetime is capped at 3600, but never below 3 times the
  // keep count.
  life = std::min(life, life_by_time);
  sub.interval_ms = interval;
  sub.keep_alive_count = static_cast<uint32_t>(keep);
  sub.lifetime_count = static_cast<uint32_t>(std::min<uint64_t>(life, 0xFFFFFFFFu));
  sub.max_notifications = max_notifications;
}

uint32_t Subscriptions::State::take_seq(Sub& sub) {
  const uint32_t s = sub.next_seq;
  // Sequence numbers wrap to 1, skipping 0.
  sub.next_seq = sub.next_seq == 0xFFFFFFFFu ? 1 : sub.next_seq + 1;
  return s;
}

// ---- waiting Publish requests ---------------------------------------------------------------

void Subscriptions::State::add_waiting(uint64_t session, Session& ses, Waiting w) {
  // The serial lets tick find this request later, since positions in the waiting deque shift.
  w.serial = next_serial++;
  if (w.slot.deadline != SteadyTime::max()) {
    w.timed = true;
    // The deadline iterator is kept so that forget can erase the timer without searching.
    w.deadline = deadlines.emplace(w.slot.deadline, std::make_pair(session, w.serial));
  }
  ses.waiting.push_back(std::move(w));
}

void Subscriptions::State::forget(Waiting& w) {
  // Erasing the timer here keeps tick from timing out a request that has already been answered.
  if (w.timed) deadlines.erase(w.deadline);
  w.timed = false;
}

Subscriptions::State::Waiting Subscriptions::State::take_waiting(Session& ses) {
  Waiting w = std::move(ses.waiting.front());
  ses.waiting.pop_front();
  forget(w);
  return w;
}

// ---- sending --------------------------------------------------------------------------------

bool Subscriptions::State::has_notifications(Sub& sub) {
  if (!sub.enabled) return false;
  // Invalid or drained references at the head are skipped by advancing pending_head permanently.
  // When none remain, the list is reset to empty.
  while (sub.pending_head < sub.pending.size()) {
    const ItemRef r = sub.pending[sub.pending_head];
    if (valid(sub, r) && items[r.slot].pending && !items[r.slot].queue.empty()) return true;
    ++sub.pending_head;
  }
  sub.pending.clear();
  sub.pending_head = 0;
  return false;
}

void Subscriptions::State::answer(Waiting& w, uint32_t sub_id,
                                  const std::vector<uint32_t>& available, bool more,
                                  std::string_view message) {
  std::string body;
  Encoder e(body);
  subs::encode_publish_response(e, sub_id, available, more, message, w.ack_results);
  send(w.slot, status::Good, body);
}

void Subscriptions::State::retain(Sub& sub, uint32_t seq, std::string message) {
  retained_bytes += message.size();
  ++retained_count;
  sub.retransmission.emplace_back(seq, std::move(message));
  retained_order.emplace_back(sub.id, seq);
  // Each subscription keeps at least one message even if retransmission_queue is 0.
  while (sub.retransmission.size() > std::max<uint32_t>(limits.retransmission_queue, 1)) {
    unretain(sub, sub.retransmission.begin());
  }
  // Over the budget of all subscriptions, the oldest kept messages go, whoever holds them.
  while (retained_bytes > limits.max_retained_bytes && !retained_order.empty()) {
    const uint32_t id = retained_order.front().first;
    const uint32_t n = retained_order.front().second;
    retained_order.pop_front();
    auto holder = subs.find(id);
    if (holder == subs.end()) continue;
    auto& kept = holder->second->retransmission;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->first == n) {
        unretain(*holder->second, it);
        break;
      }
    }
  }
  // Entries of messages acknowledged or dropped since are cleared out now and then.
  if (retained_order.size() > 2 * retained_count + 64) {
    std::erase_if(retained_order, [this](const std::pair<uint32_t, uint32_t>& e) {
      auto holder = subs.find(e.first);
      if (holder == subs.end()) return true;
      const auto& kept = holder->second->retransmission;
      return std::none_of(kept.begin(), kept.end(),
                          [&e](const auto& m) { return m.first == e.second; });
    });
  }
}

void Subscriptions::State::unretain(Sub& sub,
                                    std::deque<std::pair<uint32_t, std::string>>::iterator at) {
  retained_bytes -= at->second.size();
  --retained_count;
  sub.retransmission.erase(at);
}

void Subscriptions::State::send_notifications(Sub& sub, Session& ses) {
  Waiting w = take_waiting(ses);
  uint32_t limit = limits.max_notifications_per_message;
  // A server limit of 0 means unlimited.
  if (limit == 0) limit = 0xFFFFFFFFu;
  if (sub.max_notifications != 0) limit = std::min(limit, sub.max_notifications);
  const uint32_t seq = take_seq(sub);
  std::string msg;
  subs::DataChangeWriter writer(msg, seq, clocks.wall());
  // Only the items that queued something are visited.
  size_t i = sub.pending_head;
  // Filling stops at the limit, possibly partway through an item. That item keeps its rest queued
  // and stays pending, and the break leaves it first in line next time.
  while (i < sub.pending.size() && writer.count() < limit) {
    const ItemRef r = sub.pending[i];
    ++stats.item_visits;
    Item& it = items[r.slot];
    if (!valid(sub, r) || !it.pending) {
      ++i;
      continue;
    }
    while (!it.queue.empty() && writer.count() < limit) {
      writer.add(it.client_handle, it.queue.front());
      it.queue.pop();
      --queued;
    }
    if (!it.queue.empty()) break;
    it.pending = false;
    it.queue.trim();
    ++i;
  }
  writer.finish();
  sub.pending_head = i;
  // Consumed entries are compacted only when more than half the list lies behind the head, so
  // erasing stays cheap on average.
  if (sub.pending_head * 2 > sub.pending.size()) {
    sub.pending.erase(sub.pending.begin(), sub.pending.begin() + static_cast<ptrdiff_t>(i));
    sub.pending_head = 0;
  }
  stats.notifications += writer.count();
  ++stats.messages;
  // Any message sent resets both counters and clears late.
  sub.keep_alive_counter = 0;
  sub.lifetime_counter = 0;
  sub.late = false;
  sub.message_sent = true;
  // The message is retained before answering so that available(sub) already lists its sequence
  // number.
  retain(sub, seq, msg);
  const bool more = has_notifications(sub);
  answer(w, sub.id, available(sub), more, msg);
  if (more) {
    // The rest goes with the next Publish request, at once.
    sub.late = true;
    sub.late_since = clocks.steady();
  }
}

void Subscriptions::State::send_keep_alive(Sub& sub, Session& ses) {
  Waiting w = take_waiting(ses);
  std::string msg;
  // A keep-alive shows the next sequence number without taking it, so the next data message
  // carries the same number.
  subs::encode_keep_alive(msg, sub.next_seq, clocks.wall());
  ++stats.keep_alives;
  sub.keep_alive_counter = 0;
  sub.lifetime_counter = 0;
  sub.late = false;
  sub.message_sent = true;
  answer(w, sub.id, available(sub), false, msg);
}

// Answers the session's waiting requests while something wants to go out: last messages of
// gone subscriptions first, then the subscription that has waited longest.
void Subscriptions::State::serve(Session& ses) {
  while (!ses.waiting.empty()) {
    // Final messages of removed subscriptions go out before anything else.
    if (!ses.finals.empty()) {
      Waiting w = take_waiting(ses);
      Final f = std::move(ses.finals.front());
      ses.finals.pop_front();
      answer(w, f.sub, {}, false, f.message);
      continue;
    }
    Sub* late = nullptr;
    // Among late subscriptions, the one late the longest is served; on a tie, the first in
    // ses.subs wins.
    for (uint32_t id : ses.subs) {
      Sub& s = *subs.at(id);
      if (s.late && (!late || s.late_since < late->late_since)) late = &s;
    }
    // With nothing late, the remaining requests keep waiting.
    if (!late) break;
    if (has_notifications(*late)) {
      send_notifications(*late, ses);
    } else {
      send_keep_alive(*late, ses);
    }
  }
  // A session left with no subscriptions and no final messages answers every waiting request with
  // BadNoSubscription.
  if (ses.subs.empty() && ses.finals.empty()) {
    while (!ses.waiting.empty()) {
      Waiting w = take_waiting(ses);
      send(w.slot, status::BadNoSubscription, {});
    }
  }
}

// One publishing cycle; false when the subscription's lifetime ran out.
bool Subscriptions::State::cycle(Sub& sub, SteadyTime now) {
  Session* ses = session_of(sub);
  const bool waiting = ses && !ses->waiting.empty();
  // The lifetime advances only on cycles with no waiting Publish request. With a lifetime_count of
  // 30, the thirtieth such cycle in a row ends it.
  if (!waiting && ++sub.lifetime_counter >= sub.lifetime_count) return false;
  // An already late subscription is waiting for a request, so it does no further keep-alive
  // counting.
  if (sub.late) return true;
  // The first cycle always says that the subscription lives.
  if (has_notifications(sub) || !sub.message_sent ||
      ++sub.keep_alive_counter >= sub.keep_alive_count) {
    sub.late = true;
    sub.late_since = now;
    // Without a waiting request, it stays late until a later serve answers it.
    if (waiting) serve(*ses);
  }
  return true;
}

// ---- removal --------------------------------------------------------------------------------

void Subscriptions::State::push_final(Session& ses, uint32_t sub_id, std::string message) {
  ses.finals.push_back({sub_id, std::move(message)});
  while (ses.finals.size() > kMaxFinalMessages) ses.finals.pop_front();
}

void Subscriptions::State::detach(Sub& sub) {
  if (sub.session == 0) return;
  auto it = sessions.find(sub.session);
  if (it != sessions.end()) std::erase(it->second.subs, sub.id);
  sub.session = 0;
}

void Subscriptions::State::remove_sub(uint32_t id) {
  auto found = subs.find(id);
  if (found == subs.end()) return;
  Sub& sub = *found->second;
  // Each item is freed through its slot, so its watch, queue count and generation are handled by
  // free_item.
  for (const auto& [item_id, slot] : sub.items) free_item(slot);
  while (!sub.retransmission.empty()) unretain(sub, sub.retransmission.begin());
  detach(sub);
  // The wakeup entry is removed so that tick never looks up an erased id.
  if (sub.wake != SteadyTime::max()) wakeups.erase({sub.wake, sub.id});
  subs.erase(found);
}

// A subscription whose session closed and kept it for a later transfer: the oldest goes.
bool Subscriptions::State::drop_orphan(bool with_items) {
  uint32_t oldest = 0;
  for (const auto& [id, sub] : subs) {
    // Only detached subscriptions qualify. With with_items set, those holding no items are
    // skipped, since removing them frees no item room.
    if (sub->session != 0 || (with_items && sub->items.empty())) continue;
    // The smallest id is taken as the oldest.
    if (oldest == 0 || id < oldest) oldest = id;
  }
  if (oldest == 0) return false;
  remove_sub(oldest);
  return true;
}

bool Subscriptions::State::room(const MakeRoom& make_room, bool for_items) {
  const auto used = [this, for_items] { return for_items ? item_count : subs.size(); };
  const size_t limit = for_items ? limits.max_items : limits.max_subscriptions;
  while (used() >= limit) {
    const size_t before = used();
    if (!drop_orphan(for_items) && !(make_room && make_room())) return false;
    // Each round must lower the count; when neither an orphan nor make_room frees anything, room
    // is refused.
    if (used() >= before) return false;
  }
  return true;
}

void Subscriptions::State::expire(uint32_t id) {
  Sub& sub = *subs.at(id);
  // The session is saved here because remove_sub detaches the subscription and zeroes it.
  const uint64_t session = sub.session;
  if (Session* ses = session_of(sub)) {
    std::string msg;
    // The BadTimeout status change takes a real sequence number and waits among the session's
    // finals for the next Publish request.
    subs::encode_status_change(msg, take_seq(sub), clocks.wall(), status::BadTimeout);
    push_final(*ses, id, std::move(msg));
  }
  remove_sub(id);
  answer_no_subscription(session);
}

// Serves what the session still has to send; with nothing left, its requests get
// BadNoSubscription.
void Subscriptions::State::answer_no_subscription(uint64_t session) {
  auto it = sessions.find(session);
  if (it != sessions.end()) serve(it->second);
}

// ---- timers ---------------------------------------------------------------------------------

SteadyTime Subscriptions::State::tick(SteadyTime now) {
  // Timed-out Publish requests are handled first. A timer entry whose request was already answered
  // finds no matching serial and is skipped.
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    const uint64_t session = deadlines.begin()->second.first;
    const uint64_t serial = deadlines.begin()->second.second;
    deadlines.erase(deadlines.begin());
    auto ses = sessions.find(session);
    if (ses == sessions.end()) continue;
    auto& waiting = ses->second.waiting;
    auto w = std::find_if(waiting.begin(), waiting.end(),
                          [serial](const Waiting& x) { return x.serial == serial; });
    if (w == waiting.end()) continue;
    Waiting expired = std::move(*w);
    waiting.erase(w);
    send(expired.slot, status::BadTimeout, {});
  }
  while (!wakeups.empty() && wakeups.begin()->first <= now) {
    const uint32_t id = wakeups.begin()->second;
    Sub& sub = *subs.at(id);
    // Sampling runs before the cycle so that values read now can go out in this cycle's message.
    if (sub.next_sample <= now) sample(sub, now);
    if (sub.next_cycle <= now) {
      const auto step = subs::from_ms(sub.interval_ms);
      sub.next_cycle += step;
      if (sub.next_cycle <= now) sub.next_cycle = now + step;  // fell behind: no catching up
      if (!cycle(sub, now)) {
        expire(id);
        // expire already removed the wakeup, so reschedule is skipped.
        continue;
      }
    }
    reschedule(sub);
  }
  // The earlier of the next request deadline and the next subscription wakeup, or max when neither
  // exists.
  SteadyTime next = SteadyTime::max();
  if (!deadlines.empty()) next = deadlines.begin()->first;
  if (!wakeups.empty()) next = std::min(next, wakeups.begin()->first);
  return next;
}

}  // namespace orv::ua
