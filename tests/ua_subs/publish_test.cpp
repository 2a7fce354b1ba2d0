// Subscriptions and Publish: parameters, sequence numbers, keep-alives, late answers,
// lifetime, acknowledgements, republish, sessions.

#include <cmath>
#include <limits>

#include "subs_fixture.h"

namespace orv::ua::test {
namespace {

class PublishTest : public SubsTest {};

TEST_F(PublishTest, SubscriptionParametersAreRevised) {
  // Each case pairs a requested interval, lifetime count and keep-alive count with the values
  // CreateSubscription should revise them to. With 1e12 the interval is capped at 3600000 ms,
  // keep-alive falls to 1 so one keep-alive period stays within the hour, and lifetime becomes 3,
  // three keep-alives; in the last case 3600 cycles of 1000 ms make exactly one hour.
  struct Case {
    double interval;
    uint32_t lifetime, keep_alive;
    double want_interval;
    uint32_t want_lifetime, want_keep_alive;
  };
  // A NaN interval is expected to be treated like the negative one and revised to the fastest
  // interval, 10 ms.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {100, 30, 5, 100, 30, 5},
      {50, 600, 20, 50, 600, 20},
      {50, 2, 20, 50, 60, 20},  // lifetime at least three keep-alives
      {0, 0, 0, 10, 30, 10},    // fastest, default keep-alive
      {-5, 10, 1, 10, 10, 1},
      {nan, 10, 1, 10, 10, 1},
      {1e12, 100, 100, 3600000, 3, 1},     // an hour at most, keep-alive within the hour
      {1000, 1u << 31, 5, 1000, 3600, 5},  // lifetime within an hour
  };
  for (const Case& c : cases) {
    // create_sub itself expects Good; the defaults ask for no notification limit, publishing
    // enabled and session kSession.
    const Revised r = create_sub(c.interval, c.lifetime, c.keep_alive);
    EXPECT_NE(r.id, 0u);
    // All expected intervals are whole milliseconds, so exact comparison of doubles holds.
    EXPECT_EQ(r.interval, c.want_interval) << c.interval;
    EXPECT_EQ(r.lifetime, c.want_lifetime) << c.interval << " " << c.lifetime;
    EXPECT_EQ(r.keep_alive, c.want_keep_alive) << c.interval << " " << c.keep_alive;
  }
}

TEST_F(PublishTest, FirstNotificationIsTheCurrentValueStampedWhenTaken) {
  const uint32_t sub = create_sub().id;
  // Read before monitor(), which leaves the clocks alone; the first sample's server time should
  // equal it even though next_answer later moves the wall clock on.
  const DateTime created = wall;
  monitor(sub, {.node = ns1(3), .handle = 33});
  const Answer a = next_answer();
  ASSERT_EQ(a.result, status::Good);
  EXPECT_EQ(a.sub, sub);
  EXPECT_EQ(a.seq, 1u);
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_EQ(a.items[0].handle, 33u);
  const DataValue& v = a.items[0].value;
  EXPECT_EQ(std::get<double>(v.value.scalar), 21.5);
  // The fixture's constructor gave Temp source time kT0 + 1 and server time kT0 + 2.
  EXPECT_EQ(v.source_time.ticks, kT0 + 1);  // as the gateway gave it
  EXPECT_TRUE(v.has_server_time);
  EXPECT_EQ(v.server_time, created);  // not the node's kT0 + 2
  // Nothing has been acknowledged, so message 1 stays available for republish.
  EXPECT_EQ(a.available, std::vector<uint32_t>{1});
}

TEST_F(PublishTest, ChangesCarryTheGatewayTimesAndNumbersGoOn) {
  const uint32_t sub = create_sub().id;
  monitor(sub, {.node = ns1(3), .handle = 1});
  monitor(sub, {.node = ns1(4), .handle = 2});
  ASSERT_EQ(next_answer().items.size(), 2u);
  set(3, 22.25, 0, 500);
  set(4, 7, 0x40000000, 600);
  // Both set() calls fall in one cycle, so one message carries both items in creation order, each
  // with the given source time and a server time one tick later (500 gives kT0 + 501).
  const Answer a = next_answer();
  EXPECT_EQ(a.seq, 2u);
  ASSERT_EQ(a.items.size(), 2u);
  EXPECT_EQ(a.items[0].handle, 1u);
  EXPECT_EQ(std::get<double>(a.items[0].value.value.scalar), 22.25);
  EXPECT_EQ(a.items[0].value.source_time.ticks, kT0 + 500);
  EXPECT_EQ(a.items[0].value.server_time.ticks, kT0 + 501);
  // A zero status is expected to be left out of the encoded value, while item 2's nonzero status
  // is carried.
  EXPECT_FALSE(a.items[0].value.has_status);
  EXPECT_EQ(a.items[1].handle, 2u);
  EXPECT_EQ(std::get<int32_t>(a.items[1].value.value.scalar), 7);
  EXPECT_EQ(a.items[1].value.status, 0x40000000u);
  // Messages 1 and 2 are both unacknowledged, so both are listed.
  EXPECT_EQ(a.available, (std::vector<uint32_t>{1, 2}));
  // Only the last change of a cycle with queue size 1.
  set(3, 1, 0, 700);
  set(3, 2, 0, 800);
  // next_answer publishes and then advances, so both set() calls above land in the same cycle.
  const Answer b = next_answer();
  ASSERT_EQ(b.items.size(), 1u);
  EXPECT_EQ(std::get<double>(b.items[0].value.value.scalar), 2.0);
  EXPECT_EQ(b.seq, 3u);
}

TEST_F(PublishTest, KeepAlivesComeAfterTheFirstCycleThenEveryKeepAliveCount) {
  // A 100 ms interval with keep-alive count 5 gives a 500 ms keep-alive period; 300 cycles of
  // lifetime (30 s) outlast the 1.6 s run.
  const uint32_t sub = create_sub(100, 300, 5).id;
  const SteadyTime start = steady;
  // One waiting request per expected keep-alive.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(publish(), status::Good);
  std::vector<SteadyTime> at;
  // 160 steps of 10 ms end exactly at 1600 ms, the fourth keep-alive (100 + 3 × 500); each answer
  // is timed at the end of its step.
  for (int i = 0; i < 160; ++i) {
    const size_t n = answers.size();
    advance(10ms);
    if (answers.size() != n) at.push_back(steady);
  }
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0] - start, 100ms);  // the first cycle tells the client it is alive
  EXPECT_EQ(at[1] - start, 600ms);
  EXPECT_EQ(at[2] - start, 1100ms);
  EXPECT_EQ(at[3] - start, 1600ms);
  for (const Answer& a : answers) {
    EXPECT_EQ(a.sub, sub);
    EXPECT_TRUE(a.keep_alive);
    EXPECT_EQ(a.seq, 1u);  // the next number, not used up
    EXPECT_TRUE(a.available.empty());
  }
  // A notification uses the number the keep-alives announced.
  monitor(sub, {.node = ns1(3)});
  // The item's initial value gives the next cycle data to send.
  EXPECT_EQ(next_answer().seq, 1u);
}

TEST_F(PublishTest, EachSubscriptionKeepsItsOwnCadence) {
  struct Case {
    double interval;
    uint32_t keep_alive;
    std::vector<std::chrono::milliseconds> want;
  };
  // After the first cycle the keep-alive period is interval times count: 70 ms with count 5 gives
  // 70, 420 and 770 ms, while 1120 ms lies past the 1000 ms window; count 1 answers every cycle.
  const Case cases[] = {
      {100, 3, {100ms, 400ms, 700ms, 1000ms}},
      {70, 5, {70ms, 420ms, 770ms}},
      {250, 1, {250ms, 500ms, 750ms, 1000ms}},
  };
  const SteadyTime start = steady;
  std::vector<uint32_t> ids;
  // Lifetime 1000 keeps all three alive through the window; none has items, so every answer is a
  // keep-alive.
  for (const Case& c : cases) ids.push_back(create_sub(c.interval, 1000, c.keep_alive).id);
  // Twenty waiting requests cover the eleven expected answers, so no subscription goes late for
  // want of a request.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(publish(), status::Good);
  std::vector<std::vector<std::chrono::milliseconds>> got(ids.size());
  for (int step = 0; step < 100; ++step) {
    const size_t n = answers.size();
    advance(10ms);
    for (size_t i = n; i < answers.size(); ++i) {
      // Answers are timed at the end of their 10 ms step; every expected time is a multiple of 10
      // ms, so this rounding does not show.
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(steady - start);
      for (size_t k = 0; k < ids.size(); ++k) {
        if (answers[i].sub == ids[k]) got[k].push_back(at);
      }
    }
  }
  for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(got[k], cases[k].want) << k;
}

TEST_F(PublishTest, ALateSubscriptionAnswersTheNextPublishAtOnce) {
  const uint32_t sub = create_sub().id;
  monitor(sub, {.node = ns1(3)});
  // With no request waiting, the 100 ms cycle cannot send and the subscription goes late; 350 ms
  // stays within the 3000 ms lifetime.
  advance(350ms);
  ASSERT_TRUE(answers.empty());
  ASSERT_EQ(publish(), status::Good);
  ASSERT_EQ(answers.size(), 1u);  // within publish()
  EXPECT_EQ(answers[0].items.size(), 1u);
  // Late for a keep-alive too.
  advance(2s);
  // After 2 s the 500 ms keep-alive is overdue and the lifetime of 30 × 100 ms has not run out, so
  // this request too is answered at once.
  ASSERT_EQ(publish(), status::Good);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].keep_alive);
}

TEST_F(PublishTest, LifetimeRunsOutWithoutPublishRequests) {
  // Lifetime count 30 at 100 ms: the subscription expires after 3000 ms without a Publish request.
  const uint32_t sub = create_sub(100, 30, 5).id;
  monitor(sub, {.node = ns1(3)});
  advance(2900ms);
  ASSERT_EQ(subs->subscription_count(), 1u);
  // A Publish request resets the count.
  ASSERT_EQ(publish(), status::Good);
  // The request above was answered at once, since the subscription was late; counting from it,
  // 2900 ms later the subscription lives and 3100 ms later it is gone.
  advance(2900ms);
  ASSERT_EQ(subs->subscription_count(), 1u);
  advance(200ms);
  ASSERT_EQ(subs->subscription_count(), 0u);
  // Expiry removes the subscription's items too.
  EXPECT_EQ(subs->item_count(), 0u);
  set(3, 99);  // nobody watches any more
  // The session hears of it once, then has no subscription.
  const size_t n = answers.size();
  ASSERT_EQ(publish(), status::Good);
  // Exactly one answer, a status change for the expired subscription id.
  ASSERT_EQ(answers.size(), n + 1);
  EXPECT_EQ(answers.back().sub, sub);
  EXPECT_EQ(answers.back().status_change, status::BadTimeout);
  EXPECT_EQ(publish(), status::BadNoSubscription);
}

TEST_F(PublishTest, AcknowledgementsAndTheRetransmissionQueue) {
  const uint32_t sub = create_sub().id;
  monitor(sub, {.node = ns1(3)});
  // Each round waits for message i, then changes the value so the next cycle has data for message
  // i + 1.
  for (int i = 1; i <= 11; ++i) {
    const Answer a = next_answer();
    ASSERT_EQ(a.seq, static_cast<uint32_t>(i));
    set(3, i, 0, 1000 + i);
  }
  // Ten kept: 2..11.
  EXPECT_EQ(answers.back().available, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // Results follow request order: 1 was already dropped from the ten kept, 5 is kept, sub + 100
  // does not exist, the repeated 5 was removed by the first ack, and 11 is kept.
  ASSERT_EQ(publish({{sub, 1}, {sub, 5}, {sub + 100, 6}, {sub, 5}, {sub, 11}}), status::Good);
  // The request waits for the next cycle, which sends message 12 with the value set in the last
  // round.
  advance(100ms);
  const Answer& a = answers.back();
  EXPECT_EQ(a.ack_results, (std::vector<uint32_t>{status::BadSequenceNumberUnknown, status::Good,
                                                  status::BadSubscriptionIdInvalid,
                                                  status::BadSequenceNumberUnknown, status::Good}));
  // 5 and 11 were acknowledged and removed; 12 is the message just sent.
  EXPECT_EQ(a.available, (std::vector<uint32_t>{2, 3, 4, 6, 7, 8, 9, 10, 12}));
}

TEST_F(PublishTest, RepublishGivesAKeptMessageBack) {
  const uint32_t sub = create_sub().id;
  monitor(sub, {.node = ns1(3), .handle = 5});
  const Answer first = next_answer();
  // A Republish request is the subscription id then the sequence number; the response body is the
  // kept NotificationMessage alone.
  auto republish = [&](uint64_t session, uint32_t id, uint32_t seq) {
    return call([session](Subscriptions& s, Decoder& in,
                          Encoder& out) { return s.republish(session, in, out); },
                [&](Encoder& e) {
                  e.u32(id);
                  e.u32(seq);
                });
  };
  ASSERT_EQ(republish(kSession, sub, 1), status::Good);
  Decoder d(body);
  Answer again;
  decode_message(d, again);
  EXPECT_EQ(d.remaining(), 0u);
  EXPECT_EQ(again.seq, 1u);
  // The kept message comes back as first sent, with its original publish time.
  EXPECT_EQ(again.publish_time, first.publish_time);
  ASSERT_EQ(again.items.size(), 1u);
  EXPECT_EQ(again.items[0].handle, 5u);
  // Message 2 was never sent.
  EXPECT_EQ(republish(kSession, sub, 2), status::BadMessageNotAvailable);
  // Only kSession owns the subscription, so another session's republish is refused.
  EXPECT_EQ(republish(kOther, sub, 1), status::BadSubscriptionIdInvalid);
  // Acknowledging 1 removes it from the kept messages.
  ASSERT_EQ(publish({{sub, 1}}), status::Good);
  EXPECT_EQ(republish(kSession, sub, 1), status::BadMessageNotAvailable);
}

TEST_F(PublishTest, PublishRequestsAreBoundedTimedOutAndDropped) {
  // Keep-alive count 1000 at 100 ms puts the second keep-alive 100 s away, so only the first
  // cycle, deadlines and the request bound answer anything here.
  create_sub(100, 3000, 1000);
  // Request 1, on connection 1, due to time out 500 ms from now.
  EXPECT_EQ(publish({}, kSession, 1, steady + 500ms), status::Good);
  // Requests 2 to 21 on connection 2, without a deadline.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(publish({}, kSession, 2), status::Good);
  // The 21st pushed the oldest out.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].result, status::BadTooManyPublishRequests);
  EXPECT_EQ(answers[0].slot.request_id, 1u);
  // Request 22, due in 300 ms, pushes out request 2, now the oldest.
  EXPECT_EQ(publish({}, kSession, 1, steady + 300ms), status::Good);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].slot.request_id, 2u);
  // The first cycle takes the oldest waiting one for its keep-alive.
  advance(100ms);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2].slot.request_id, 3u);
  EXPECT_TRUE(answers[2].keep_alive);
  // At 300 ms request 22 reaches its deadline; requests 4 to 21 still wait.
  advance(200ms);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[3].result, status::BadTimeout);
  EXPECT_EQ(answers[3].slot.request_id, 22u);
  // Connection 2 goes: its requests vanish unanswered.
  subs->drop_publish_requests(2);
  // Requests 4 to 21 were all on connection 2, so once they are dropped nothing is left to answer.
  advance(1s);
  EXPECT_EQ(answers.size(), 4u);
}

TEST_F(PublishTest, NoSubscriptionNoPublish) {
  // With no subscription the request is refused, not queued.
  EXPECT_EQ(publish(), status::BadNoSubscription);
  const uint32_t sub = create_sub(100, 3000, 1000).id;
  advance(100ms);
  // The 100 ms cycle found no request, so this one is answered at once.
  ASSERT_EQ(publish(), status::Good);  // the first keep-alive, late
  ASSERT_EQ(answers.size(), 1u);
  answers.clear();
  // Both wait: the next keep-alive is 100 s away.
  ASSERT_EQ(publish(), status::Good);
  ASSERT_EQ(publish(), status::Good);
  ASSERT_TRUE(answers.empty());
  // Deleting the last subscription answers what waits.
  ASSERT_EQ(call([](Subscriptions& s, Decoder& in,
                    Encoder& out) { return s.delete_subscriptions(kSession, in, out); },
                 [&](Encoder& e) {
                   // Two ids, the second unknown; one result comes back per id, in order.
                   e.length(2);
                   e.u32(sub);
                   e.u32(sub + 1);
                 }),
            status::Good);
  EXPECT_EQ(results_of(body),
            (std::vector<uint32_t>{status::Good, status::BadSubscriptionIdInvalid}));
  // Deleting the session's last subscription answers both waiting requests with BadNoSubscription.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].result, status::BadNoSubscription);
  EXPECT_EQ(answers[1].result, status::BadNoSubscription);
  EXPECT_EQ(call([](Subscriptions& s, Decoder& in,
                    Encoder& out) { return s.delete_subscriptions(kSession, in, out); },
                 [&](Encoder& e) { e.length(0); }),
            status::BadNothingToDo);
}

TEST_F(PublishTest, MaxNotificationsPerPublishSplitsIntoMoreMessages) {
  // At most two notifications per message.
  const uint32_t sub = create_sub(100, 30, 5, 2).id;
  // Handles 1 to 3 watch Temp and 4 to 5 Count, so five initial values are due in the first cycle.
  for (uint32_t h = 1; h <= 5; ++h) {
    monitor(sub, {.node = ns1(h <= 3 ? 3 : 4), .handle = h});
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(publish(), status::Good);
  advance(100ms);
  // Five notifications at two per message make three messages, 2 + 2 + 1, numbered 1 to 3, with
  // more set on all but the last.
  ASSERT_EQ(answers.size(), 3u);  // all in the same cycle
  std::vector<uint32_t> handles;
  for (const Answer& a : answers) {
    for (const auto& n : a.items) handles.push_back(n.handle);
  }
  EXPECT_EQ(handles, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(answers[0].items.size(), 2u);
  EXPECT_TRUE(answers[0].more);
  EXPECT_TRUE(answers[1].more);
  EXPECT_FALSE(answers[2].more);
  EXPECT_EQ(answers[2].seq, 3u);
}

TEST_F(PublishTest, DisabledPublishingKeepsNotificationsAndSendsKeepAlives) {
  // Publishing disabled, keep-alive count 2.
  const uint32_t sub = create_sub(100, 300, 2, 0, false).id;
  // Queue size 10 keeps the initial value and the change side by side instead of only the latest.
  monitor(sub, {.node = ns1(3), .queue = 10});
  set(3, 1);
  // Data is queued but publishing is off, so the first cycle sends only a keep-alive.
  const Answer k = next_answer();
  EXPECT_TRUE(k.keep_alive);
  // SetPublishingMode request: the enabled flag, then the subscription ids; results come one per
  // id.
  auto mode = [&](bool enabled, std::vector<uint32_t> ids) {
    return call([](Subscriptions& s, Decoder& in,
                   Encoder& out) { return s.set_publishing_mode(kSession, in, out); },
                [&](Encoder& e) {
                  e.boolean(enabled);
                  e.length(static_cast<int32_t>(ids.size()));
                  for (uint32_t id : ids) e.u32(id);
                });
  };
  ASSERT_EQ(mode(true, {sub, 999}), status::Good);
  EXPECT_EQ(results_of(body),
            (std::vector<uint32_t>{status::Good, status::BadSubscriptionIdInvalid}));
  const Answer a = next_answer();
  ASSERT_EQ(a.items.size(), 2u);  // the first value and the change
  EXPECT_EQ(std::get<double>(a.items[1].value.value.scalar), 1.0);
  EXPECT_EQ(mode(true, {}), status::BadNothingToDo);
}

TEST_F(PublishTest, SessionsSeeOnlyTheirOwnSubscriptions) {
  const uint32_t mine = create_sub().id;
  // Owned by kOther.
  const uint32_t theirs = create_sub(100, 30, 5, 0, true, kOther).id;
  monitor(mine, {.node = ns1(3), .handle = 1});
  std::vector<ItemResult> r;
  // create_items defaults to kSession, which does not own this subscription.
  EXPECT_EQ(create_items(theirs, {{.node = ns1(3)}}, r), status::BadSubscriptionIdInvalid);
  ASSERT_EQ(
      create_items(theirs, {{.node = ns1(3), .handle = 2}}, r, TimestampsToReturn::Both, kOther),
      status::Good);
  // Each session's request sits on its own connection, which tells the answers apart below.
  ASSERT_EQ(publish({}, kOther, 2), status::Good);
  ASSERT_EQ(publish({}, kSession, 1), status::Good);
  advance(100ms);
  ASSERT_EQ(answers.size(), 2u);
  for (const Answer& a : answers) {
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.sub, a.slot.connection == 1 ? mine : theirs);
    EXPECT_EQ(a.items[0].handle, a.slot.connection == 1 ? 1u : 2u);
  }
  EXPECT_EQ(subs->subscription_count(kSession), 1u);
  EXPECT_EQ(subs->subscription_count(kOther), 1u);
}

TEST_F(PublishTest, ClosingASessionDeletesOrKeepsItsSubscriptions) {
  const uint32_t sub = create_sub().id;
  monitor(sub, {.node = ns1(3)});
  advance(100ms);
  // The 100 ms cycle found no request, so the first is answered at once with the initial value.
  ASSERT_EQ(publish(), status::Good);  // answered: late
  ASSERT_EQ(publish(), status::Good);  // waits
  // true deletes the session's subscriptions, and its waiting request is answered with
  // BadSessionClosed.
  subs->close_session(kSession, true);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].result, status::BadSessionClosed);
  EXPECT_EQ(subs->subscription_count(), 0u);
  EXPECT_EQ(subs->item_count(), 0u);
  set(3, 5);
  // With subscription and items gone, neither the change nor a further second produces an answer.
  advance(1s);
  EXPECT_EQ(answers.size(), 2u);

  // Kept: another session takes it over with its current values.
  const uint32_t kept = create_sub().id;
  monitor(kept, {.node = ns1(3), .handle = 9});
  // false keeps the subscription and its items after the session closes.
  subs->close_session(kSession, false);
  EXPECT_EQ(subs->subscription_count(), 1u);
  set(3, 6, 0, 900);
  // TransferSubscriptions request: the ids, then the send-initial-values flag; each result is a
  // status followed by the list of available sequence numbers.
  auto transfer = [&](uint64_t session, std::vector<uint32_t> ids, bool initial) {
    return call([session](Subscriptions& s, Decoder& in,
                          Encoder& out) { return s.transfer_subscriptions(session, in, out); },
                [&](Encoder& e) {
                  e.length(static_cast<int32_t>(ids.size()));
                  for (uint32_t id : ids) e.u32(id);
                  e.boolean(initial);
                });
  };
  // With initial values asked for, they should carry the wall time of the transfer.
  const DateTime at_transfer = wall;
  ASSERT_EQ(transfer(kOther, {kept, 4242}, true), status::Good);
  Decoder d(body);
  ASSERT_EQ(d.length(), 2);
  EXPECT_EQ(d.u32(), status::Good);
  EXPECT_EQ(d.length(), 0);  // nothing sent yet
  EXPECT_EQ(d.u32(), status::BadSubscriptionIdInvalid);
  EXPECT_EQ(d.length(), 0);
  answers.clear();
  ASSERT_EQ(publish({}, kOther, 3), status::Good);
  advance(100ms);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].items.size(), 1u);  // the value again, in place of the queued change
  EXPECT_EQ(answers[0].items[0].handle, 9u);
  EXPECT_EQ(std::get<double>(answers[0].items[0].value.value.scalar), 6.0);
  // The transfer's wall time, not the kT0 + 901 the change itself carried.
  EXPECT_EQ(answers[0].items[0].value.server_time, at_transfer);

  // Transferred away from a live session: that session hears of it.
  ASSERT_EQ(publish({}, kOther, 3), status::Good);
  // kOther's waiting request on connection 3 is answered with GoodSubscriptionTransferred as the
  // subscription moves back to kSession.
  ASSERT_EQ(transfer(kSession, {kept}, false), status::Good);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].slot.connection, 3u);
  EXPECT_EQ(answers[1].status_change, status::GoodSubscriptionTransferred);
  EXPECT_EQ(subs->subscription_count(kSession), 1u);
  EXPECT_EQ(subs->subscription_count(kOther), 0u);
  EXPECT_EQ(publish({}, kOther, 3), status::BadNoSubscription);
}

TEST_F(PublishTest, ModifySubscriptionChangesTheCadence) {
  const uint32_t sub = create_sub(100, 300, 5).id;
  // ModifySubscription request: id, interval 250, lifetime 0, keep-alive 2, max notifications 0,
  // then priority 0.
  auto modify = [&](uint64_t session) {
    return call([session](Subscriptions& s, Decoder& in,
                          Encoder& out) { return s.modify_subscription(session, in, out); },
                [&](Encoder& e) {
                  e.u32(sub);
                  e.f64(250);
                  e.u32(0);
                  e.u32(2);
                  e.u32(0);
                  e.u8(0);
                });
  };
  ASSERT_EQ(modify(kSession), status::Good);
  Decoder d(body);
  // Response: revised interval, lifetime and keep-alive; lifetime 0 is raised to 6, three
  // keep-alive counts of 2.
  EXPECT_EQ(d.f64(), 250.0);
  EXPECT_EQ(d.u32(), 6u);
  EXPECT_EQ(d.u32(), 2u);
  // The first cycle comes at 250 ms and the next keep-alive 2 × 250 ms later, at 750 ms; two
  // requests cover both.
  const SteadyTime start = steady;
  ASSERT_EQ(publish(), status::Good);
  ASSERT_EQ(publish(), status::Good);
  std::vector<SteadyTime> at;
  for (int i = 0; i < 100; ++i) {
    const size_t n = answers.size();
    advance(10ms);
    if (answers.size() != n) at.push_back(steady);
  }
  EXPECT_EQ(at, (std::vector<SteadyTime>{start + 250ms, start + 750ms}));
  // kOther does not own the subscription.
  EXPECT_EQ(modify(kOther), status::BadSubscriptionIdInvalid);
}

}  // namespace
}  // namespace orv::ua::test
