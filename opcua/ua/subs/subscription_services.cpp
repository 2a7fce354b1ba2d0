// The services on subscriptions as a whole, Publish, and the sessions' coming and going.

#include <algorithm>

#include "opcua/ua/codec/status.h"
#include "opcua/ua/subs/messages.h"
#include "opcua/ua/subs/state.h"

namespace orv::ua {
namespace {

using State = Subscriptions::State;

// The four values that CreateSubscription and ModifySubscription both carry, in the same wire
// order. decode_requested reads them, and apply uses them.
struct Requested {
  double interval = 0;
  uint32_t lifetime = 0;
  uint32_t keep_alive = 0;
  uint32_t max_notifications = 0;
};

// Reads only these four fields: the interval as a double, then the lifetime, keep-alive and
// notification counts as u32. The caller then reads whatever follows them in its own request, such
// as the enabled flag or the priority byte.
Requested decode_requested(Decoder& in) {
  Requested r;
  r.interval = in.f64();
  r.lifetime = in.u32();
  r.keep_alive = in.u32();
  r.max_notifications = in.u32();
  return r;
}

// Does `act` to each of the session's subscriptions named, and writes a result per id.
template <typename Act>
void per_subscription(State& s, uint64_t session, const std::vector<uint32_t>& ids, Encoder& out,
                      Act&& act) {
  // Results keep the request's order and length, duplicates included, so the client can match each
  // status to its id. An id that sub_of does not find for this session gets
  // BadSubscriptionIdInvalid, and `act` is not run for it.
  std::vector<uint32_t> results;
  results.reserve(ids.size());
  for (uint32_t id : ids) {
    State::Sub* sub = s.sub_of(session, id);
    if (sub) act(*sub);
    results.push_back(sub ? status::Good : status::BadSubscriptionIdInvalid);
  }
  subs::encode_results(out, results);
}

// Revised values, and a new first cycle.
void apply(State& s, State::Sub& sub, const Requested& r, Encoder& out) {
  // The response below reads the values back from `sub` after revise, so the client gets what is
  // stored, not what it asked for.
  s.revise(sub, r.interval, r.lifetime, r.keep_alive, r.max_notifications);
  // Resetting the counter makes the new lifetime count from this call. With a revised interval of
  // 500 ms, the first cycle falls 500 ms after now, and it is set before reschedule runs.
  sub.lifetime_counter = 0;
  sub.next_cycle = s.clocks.steady() + subs::from_ms(sub.interval_ms);
  s.reschedule(sub);
  out.f64(sub.interval_ms);
  out.u32(sub.lifetime_count);
  out.u32(sub.keep_alive_count);
}

}  // namespace

// The hook captures the State pointer rather than `this`. State is heap-owned by s_, so its
// address is fixed for the object's life.
Subscriptions::Subscriptions(AddressSpace& space, PublishSender sender, SubscriptionLimits limits,
                             SubscriptionClocks clocks)
    : s_(std::make_unique<State>(space, std::move(sender), limits, std::move(clocks))) {
  State* s = s_.get();
  space.on_change = [s](VariableHandle var) { s->on_change(var); };
}

Subscriptions::~Subscriptions() {
  // Cleared in the destructor body, before s_ frees State, so the space cannot call into freed
  // state.
  s_->space.on_change = nullptr;
}

size_t Subscriptions::subscription_count() const {
  return s_->subs.size();
}

size_t Subscriptions::subscription_count(uint64_t session) const {
  auto it = s_->sessions.find(session);
  // A session never seen, or already erased by close_session, counts 0.
  return it == s_->sessions.end() ? 0 : it->second.subs.size();
}

size_t Subscriptions::item_count() const {
  return s_->item_count;
}

size_t Subscriptions::item_count(uint64_t session) const {
  auto found = s_->sessions.find(session);
  if (found == s_->sessions.end()) return 0;
  size_t n = 0;
  // at() expects every id in a session's list to exist in subs, and throws if one does not.
  for (uint32_t id : found->second.subs) n += s_->subs.at(id)->items.size();
  return n;
}

const SubscriptionStats& Subscriptions::stats() const {
  return s_->stats;
}

SteadyTime Subscriptions::tick(SteadyTime now) {
  return s_->tick(now);
}

uint32_t Subscriptions::create_subscription(uint64_t session, Decoder& in, Encoder& out,
                                            const MakeRoom& make_room) {
  // The whole body is decoded first, so the early returns below still leave the decoder past the
  // request.
  const Requested requested = decode_requested(in);
  const bool enabled = in.boolean();
  in.u8();  // priority: all subscriptions are equal
  State& s = *s_;
  if (session == 0) return status::BadSessionIdInvalid;
  auto found = s.sessions.find(session);
  const size_t own = found == s.sessions.end() ? 0 : found->second.subs.size();
  // The per-session count is checked first. If it is already at the limit (for example 100 held
  // with a limit of 100), room() and so make_room are never called.
  if (own >= s.limits.max_subscriptions_per_session || !s.room(make_room, false)) {
    return status::BadTooManySubscriptions;
  }
  // The loop skips 0 and any id still held in subs, so a live subscription's id is never handed
  // out twice, even after next_sub_id wraps.
  auto made = std::make_unique<State::Sub>();
  while (s.next_sub_id == 0 || s.subs.count(s.next_sub_id) != 0) ++s.next_sub_id;
  made->id = s.next_sub_id++;
  made->session = session;
  made->enabled = enabled;
  // The reference stays valid after later map changes, because the Sub itself is owned by the
  // unique_ptr stored in the map.
  State::Sub& sub = *s.subs.emplace(made->id, std::move(made)).first->second;
  s.sessions[session].subs.push_back(sub.id);
  // The id goes first, then apply appends the interval, lifetime and keep-alive, which is the
  // response's field order.
  out.u32(sub.id);
  apply(s, sub, requested, out);
  return status::Good;
}

uint32_t Subscriptions::modify_subscription(uint64_t session, Decoder& in, Encoder& out) {
  const uint32_t id = in.u32();
  const Requested requested = decode_requested(in);
  // Priority byte, read and ignored as in create_subscription.
  in.u8();
  State& s = *s_;
  State::Sub* sub = s.sub_of(session, id);
  if (!sub) return status::BadSubscriptionIdInvalid;
  apply(s, *sub, requested, out);
  return status::Good;
}

uint32_t Subscriptions::set_publishing_mode(uint64_t session, Decoder& in, Encoder& out) {
  const bool enabled = in.boolean();
  const std::vector<uint32_t> ids = subs::decode_ids(in);
  // An empty list writes nothing and returns BadNothingToDo.
  if (ids.empty()) return status::BadNothingToDo;
  per_subscription(*s_, session, ids, out, [enabled](State::Sub& sub) { sub.enabled = enabled; });
  return status::Good;
}

uint32_t Subscriptions::delete_subscriptions(uint64_t session, Decoder& in, Encoder& out) {
  const std::vector<uint32_t> ids = subs::decode_ids(in);
  if (ids.empty()) return status::BadNothingToDo;
  State& s = *s_;
  per_subscription(s, session, ids, out, [&s](State::Sub& sub) { s.remove_sub(sub.id); });
  // Called once, after every listed deletion has been done.
  s.answer_no_subscription(session);
  return status::Good;
}

uint32_t Subscriptions::republish(uint64_t session, Decoder& in, Encoder& out) {
  const uint32_t id = in.u32();
  const uint32_t seq = in.u32();
  State& s = *s_;
  State::Sub* sub = s.sub_of(session, id);
  if (!sub) return status::BadSubscriptionIdInvalid;
  // Any Republish for the subscription resets its lifetime, even when the sequence number is not
  // kept. The kept message is appended to the response byte for byte.
  sub->lifetime_counter = 0;
  for (const auto& [n, msg] : sub->retransmission) {
    if (n == seq) {
      out.buffer().append(msg);
      return status::Good;
    }
  }
  return status::BadMessageNotAvailable;
}

uint32_t Subscriptions::transfer_subscriptions(uint64_t session, Decoder& in, Encoder& out) {
  const std::vector<uint32_t> ids = subs::decode_ids(in);
  const bool send_initial = in.boolean();
  if (ids.empty()) return status::BadNothingToDo;
  if (session == 0) return status::BadSessionIdInvalid;
  State& s = *s_;
  // One entry per requested id: a status, then the sequence numbers still available. Failed ids
  // get an empty list.
  out.length(static_cast<int32_t>(ids.size()));
  std::vector<uint64_t> former;
  for (uint32_t id : ids) {
    // Looked up among all subscriptions, not just this session's; see the header on why any
    // session may take any subscription.
    auto found = s.subs.find(id);
    if (found == s.subs.end()) {
      out.status_code(status::BadSubscriptionIdInvalid);
      out.length(0);
      continue;
    }
    State::Sub& sub = *found->second;
    // A subscription already owned by this session skips the limit check and the status change. It
    // only has its lifetime reset and, if asked, its initial values sent.
    if (sub.session != session) {
      auto& ses = s.sessions[session];
      if (ses.subs.size() >= s.limits.max_subscriptions_per_session) {
        out.status_code(status::BadTooManySubscriptions);
        out.length(0);
        continue;
      }
      if (State::Session* old = s.session_of(sub)) {
        // Its last word to the session that loses it; the number is not used up.
        std::string msg;
        subs::encode_status_change(msg, sub.next_seq, s.clocks.wall(),
                                   status::GoodSubscriptionTransferred);
        s.push_final(*old, id, std::move(msg));
        former.push_back(sub.session);
      }
      // detach runs while sub.session still names the old owner; only then is the new session
      // assigned.
      s.detach(sub);
      sub.session = session;
      ses.subs.push_back(id);
    }
    sub.lifetime_counter = 0;
    // Each item not Disabled has its current value queued, using one wall time read for all of
    // them.
    if (send_initial) {
      const DateTime wall = s.clocks.wall();
      for (const auto& [item_id, slot] : sub.items) {
        if (s.items[slot].mode != subs::Mode::Disabled) {
          s.enqueue(sub, slot, s.current(s.items[slot], wall), true);
        }
      }
    }
    out.status_code(status::Good);
    const std::vector<uint32_t> avail = s.available(sub);
    out.length(static_cast<int32_t>(avail.size()));
    for (uint32_t n : avail) out.u32(n);
  }
  // Empty diagnostic infos array.
  out.length(0);
  // Former sessions are answered only after the whole loop. A session that lost several
  // subscriptions appears once per loss.
  for (uint64_t old : former) s.answer_no_subscription(old);
  return status::Good;
}

uint32_t Subscriptions::publish(uint64_t session, const PublishSlot& slot, Decoder& in) {
  const int32_t n = in.length(8);
  // All acknowledgements are decoded before the session is checked, so a refused request is still
  // read whole.
  std::vector<std::pair<uint32_t, uint32_t>> acks(static_cast<size_t>(n));
  for (auto& [id, seq] : acks) {
    id = in.u32();
    seq = in.u32();
  }
  State& s = *s_;
  auto found = s.sessions.find(session);
  // A session with no subscriptions but pending final messages (such as a transfer's status
  // change) is still served.
  if (found == s.sessions.end() || (found->second.subs.empty() && found->second.finals.empty())) {
    return status::BadNoSubscription;
  }
  State::Session& ses = found->second;
  State::Waiting w;
  w.slot = slot;
  w.ack_results.reserve(acks.size());
  // One ack result per acknowledgement, in request order. An unknown sequence number leaves the
  // retransmission queue unchanged.
  for (const auto& ack : acks) {
    const uint32_t seq = ack.second;
    State::Sub* sub = s.sub_of(session, ack.first);
    if (!sub) {
      w.ack_results.push_back(status::BadSubscriptionIdInvalid);
      continue;
    }
    auto& kept = sub->retransmission;
    auto at =
        std::find_if(kept.begin(), kept.end(), [seq](const auto& m) { return m.first == seq; });
    if (at == kept.end()) {
      w.ack_results.push_back(status::BadSequenceNumberUnknown);
    } else {
      s.unretain(*sub, at);
      w.ack_results.push_back(status::Good);
    }
  }
  // Every Publish counts as activity for all of the session's subscriptions.
  for (uint32_t id : ses.subs) s.subs.at(id)->lifetime_counter = 0;
  s.add_waiting(session, ses, std::move(w));
  // The max with 1 keeps one request queueable even when the limit is 0. With a limit of 20, the
  // 21st queued request makes take_waiting's pick answered BadTooManyPublishRequests.
  if (ses.waiting.size() > std::max<uint32_t>(s.limits.max_publish_requests_per_session, 1)) {
    State::Waiting oldest = s.take_waiting(ses);
    s.send(oldest.slot, status::BadTooManyPublishRequests, {});
  }
  s.serve(ses);
  return status::Good;
}

void Subscriptions::close_session(uint64_t session, bool delete_subscriptions) {
  State& s = *s_;
  auto found = s.sessions.find(session);
  if (found == s.sessions.end()) return;
  // Requests are moved out and forgotten first, but are answered only after the session is erased,
  // so the sender never sees a half-closed session.
  std::deque<State::Waiting> waiting = std::move(found->second.waiting);
  for (auto& w : waiting) s.forget(w);
  // Copied, because remove_sub or detach may change the session's own list during the loop.
  const std::vector<uint32_t> ids = found->second.subs;
  for (uint32_t id : ids) {
    if (delete_subscriptions) {
      s.remove_sub(id);
    } else {
      s.detach(*s.subs.at(id));
    }
  }
  s.sessions.erase(session);
  for (auto& w : waiting) s.send(w.slot, status::BadSessionClosed, {});
}

void Subscriptions::drop_publish_requests(uint64_t connection) {
  State& s = *s_;
  for (auto& [id, ses] : s.sessions) {
    // Matching requests are forgotten and erased with no answer sent, since their connection
    // cannot carry one.
    std::erase_if(ses.waiting, [&s, connection](State::Waiting& w) {
      if (w.slot.connection != connection) return false;
      s.forget(w);
      return true;
    });
  }
}

}  // namespace orv::ua
