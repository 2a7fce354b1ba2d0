// Monitored items: what is queued and reported, with which times, and what a request may not
// ask for.

#include <algorithm>
#include <cmath>
#include <limits>

#include "opcua/ua/subs/sample.h"
#include "subs_fixture.h"

namespace orv::ua::test {
namespace {

using subs::ChangeFilter;
using subs::Deadband;
using subs::Sample;
using subs::Trigger;

// Fixture whose helpers put one item on node 3 of namespace 1 and keep the ids in sub and item, so
// tests can call set to change values and next_answer to read what was reported.
class ItemsTest : public SubsTest {
 protected:
  // One subscription with an item on Temp; its first value already published.
  uint32_t watch_temp(ItemSpec spec, TimestampsToReturn ttr = TimestampsToReturn::Both) {
    // Table-driven tests call watch_temp once per case, so the session is closed first and each
    // case starts with no subscriptions left over from the case before.
    fresh_session();
    sub = create_sub().id;
    // The node is overwritten, so callers only fill in the fields they vary, such as queue, filter
    // and handle.
    spec.node = ns1(3);
    item = monitor(sub, spec, ttr);
    // Taking the first answer here clears the value the node already held. The next answer then
    // holds only the changes the test makes.
    EXPECT_EQ(next_answer().items.size(), 1u);
    return item;
  }

  // Reads each notification's scalar as a double. std::get throws if a notification holds another
  // type, so this suits only items on double nodes.
  std::vector<double> doubles(const Answer& a) {
    std::vector<double> out;
    for (const auto& n : a.items) out.push_back(std::get<double>(n.value.value.scalar));
    return out;
  }

  // Cases of a table each start without the subscriptions of the one before.
  void fresh_session() {
    // Passing true removes the session's subscriptions instead of keeping them for transfer; the
    // budget tests below rely on the same difference between true and false.
    subs->close_session(kSession, true);
    // The answers from earlier cases are dropped so that next_answer and the checks see only this
    // case's answers.
    answers.clear();
  }

  // Id of the subscription most recently made by a helper or a test; ModifyAndDelete and
  // MonitoringModes encode it into their requests.
  uint32_t sub = 0;
  uint32_t item = 0;
};

// Builds a sample with value v and source time `source`. The status flag is set only when status
// is nonzero. The default source of 1 makes two samples differ only in the field a case changes.
Sample sample_of(double v, uint32_t status = 0, int64_t source = 1) {
  DataValue dv;
  dv.has_value = true;
  dv.value = Variant::of(v);
  dv.has_status = status != 0;
  dv.status = status;
  dv.has_source_time = true;
  dv.source_time = DateTime{source};
  return Sample::from(dv);
}

// Checks ChangeFilter::passes on its own, without a subscription, for each pair of last reported
// and next sample.
TEST(ChangeFilterTest, TriggersAndDeadbands) {
  struct Case {
    Trigger trigger;
    Deadband deadband;
    double band;
    Sample last, next;
    bool passes;
  };
  // Traces: with no deadband, a change in source time alone (1 to 9) passes only under
  // StatusValueTimestamp. An absolute band of 0.5 drops 1 to 1.5, so the difference must exceed
  // the band, and keeps 1 to 0.4, a difference of 0.6. A status change passes even inside the
  // band. NaN after a number passes; NaN after NaN does not. With band 5, the step from 1 to 2
  // still passes because its timestamp changed.
  const Case cases[] = {
      {Trigger::StatusValue, Deadband::None, 0, sample_of(1), sample_of(1), false},
      {Trigger::StatusValue, Deadband::None, 0, sample_of(1), sample_of(1, 0, 9), false},
      {Trigger::StatusValue, Deadband::None, 0, sample_of(1), sample_of(1.5), true},
      {Trigger::StatusValue, Deadband::None, 0, sample_of(1), sample_of(1, 0x80000000), true},
      {Trigger::Status, Deadband::None, 0, sample_of(1), sample_of(2), false},
      {Trigger::Status, Deadband::None, 0, sample_of(1), sample_of(1, 0x40000000), true},
      {Trigger::StatusValueTimestamp, Deadband::None, 0, sample_of(1), sample_of(1, 0, 9), true},
      {Trigger::StatusValueTimestamp, Deadband::None, 0, sample_of(1), sample_of(1), false},
      {Trigger::StatusValue, Deadband::Absolute, 0.5, sample_of(1), sample_of(1.5), false},
      {Trigger::StatusValue, Deadband::Absolute, 0.5, sample_of(1), sample_of(0.4), true},
      {Trigger::StatusValue, Deadband::Absolute, 0.5, sample_of(1), sample_of(1.2, 0x80000000),
       true},
      {Trigger::StatusValue, Deadband::Absolute, 0.5, sample_of(1), sample_of(std::nan("")), true},
      {Trigger::StatusValue, Deadband::Absolute, 0.5, sample_of(std::nan("")),
       sample_of(std::nan("")), false},
      {Trigger::StatusValueTimestamp, Deadband::Absolute, 5, sample_of(1), sample_of(2, 0, 9),
       true},
  };
  int i = 0;
  for (const Case& c : cases) {
    const ChangeFilter f{c.trigger, c.deadband, c.band};
    // The index identifies which table row failed.
    EXPECT_EQ(f.passes(c.last, c.next), c.passes) << "case " << i;
    ++i;
  }
}

// For each DataValue, the encoding produced through Sample must be the same bytes as encoding the
// DataValue directly.
TEST(SampleTest, EncodesAsTheDataValueItStandsFor) {
  auto with = [](Variant v) {
    DataValue dv;
    dv.has_value = true;
    dv.value = std::move(v);
    return dv;
  };
  // Covers signed and unsigned widths, float, negative zero, date, status, string and array
  // values. It also covers an empty Variant that is flagged as present and a DataValue with
  // nothing set.
  std::vector<DataValue> values = {
      with(Variant::of(true)),
      with(Variant::of(int32_t{-5})),
      with(Variant::of(uint8_t{200})),
      with(Variant::of(int16_t{-300})),
      with(Variant::of(uint64_t{1} << 63)),
      with(Variant::of(1.5f)),
      with(Variant::of(-0.0)),
      with(Variant::of(DateTime{kT0})),
      with(Variant::of(StatusCode{0x80340000})),
      with(Variant::of(UaString("text"))),
      with(Variant::array_of(BuiltinType::Int32, {Value(int32_t{1}), Value(int32_t{2})})),
      with(Variant{}),
      DataValue{},
  };
  // Sets every optional field, including both picosecond fields, so each mask bit and trailing
  // field is encoded.
  DataValue full = with(Variant::of(2.5));
  full.has_status = true;
  full.status = 0x80320000;
  full.has_source_time = true;
  full.source_time = DateTime{kT0 + 1};
  full.source_picoseconds = 17;
  full.has_server_time = true;
  full.server_time = DateTime{kT0 + 2};
  full.server_picoseconds = 18;
  values.push_back(full);
  // A second full value with no value and zero source picoseconds, which changes which fields are
  // present while the rest stays set.
  full.source_picoseconds = 0;
  full.has_value = false;
  values.push_back(full);
  for (const DataValue& dv : values) {
    std::string want, got;
    Encoder(want).data_value(dv);
    Encoder e(got);
    Sample::from(dv).encode(e);
    // On a mismatch, the message prints the variant's type number.
    EXPECT_EQ(got, want) << static_cast<int>(dv.value.type);
  }
}

TEST_F(ItemsTest, QueueOverflowKeepsTheNewestOrTheOldest) {
  struct Case {
    uint32_t queue;
    bool discard_oldest;
    std::vector<double> want;
    std::vector<bool> overflow;
  };
  // Five values go into each queue. With size 3 and discard_oldest, 1 and 2 are dropped and the
  // oldest kept value, 3, carries the overflow bits. Without discard_oldest, 3 and then 4 are
  // overwritten in the last slot, so 5 ends there with the bits. A queue of 1 keeps only 5 and
  // sets no bits.
  const Case cases[] = {
      {1, true, {5}, {false}},
      {1, false, {5}, {false}},
      {3, true, {3, 4, 5}, {true, false, false}},
      {3, false, {1, 2, 5}, {false, false, true}},
      {10, true, {1, 2, 3, 4, 5}, {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    watch_temp({.queue = c.queue, .discard_oldest = c.discard_oldest});
    // set takes node, value, status and a source time offset from kT0, so each value has its own
    // source time, 1001 to 1005.
    for (int v = 1; v <= 5; ++v) set(3, v, 0, 1000 + v);
    const Answer a = next_answer();
    EXPECT_EQ(doubles(a), c.want) << c.queue << " " << c.discard_oldest;
    // Both bounds are checked so that an answer of the wrong length fails the check above instead
    // of indexing past either vector.
    for (size_t i = 0; i < a.items.size() && i < c.overflow.size(); ++i) {
      // The values were set with status 0, so a kept value's status is either exactly
      // kOverflowBits or 0.
      EXPECT_EQ(a.items[i].value.status, c.overflow[i] ? subs::kOverflowBits : 0u)
          << c.queue << " " << c.discard_oldest << " " << i;
    }
  }
}

// Each mode decides which of the two timestamps the item's notifications carry.
TEST_F(ItemsTest, TimestampsToReturnPerItem) {
  struct Case {
    TimestampsToReturn ttr;
    bool source, server;
  };
  for (const Case c :
       {Case{TimestampsToReturn::Both, true, true}, Case{TimestampsToReturn::Source, true, false},
        Case{TimestampsToReturn::Server, false, true},
        Case{TimestampsToReturn::Neither, false, false}}) {
    fresh_session();
    sub = create_sub().id;
    // No answer is taken before set here, so the next answer may hold both the first value and the
    // change; the loop checks every notification.
    monitor(sub, {.node = ns1(3)}, c.ttr);
    set(3, 77 + static_cast<int>(c.ttr), 0, 5000 + static_cast<int>(c.ttr));
    const Answer a = next_answer();
    for (const auto& n : a.items) {
      EXPECT_EQ(n.value.has_source_time, c.source) << static_cast<int>(c.ttr);
      EXPECT_EQ(n.value.has_server_time, c.server) << static_cast<int>(c.ttr);
    }
    if (c.source) {
      // The last notification is the change the test made, with the source time passed to set.
      EXPECT_EQ(a.items.back().value.source_time.ticks, kT0 + 5000 + static_cast<int>(c.ttr));
    }
    if (c.server) {
      // The expected server time is one tick after the source time given to set. For example, a
      // source time of kT0 + 5002 expects a server time of kT0 + 5003.
      EXPECT_EQ(a.items.back().value.server_time.ticks, kT0 + 5001 + static_cast<int>(c.ttr));
    }
  }
  std::vector<ItemResult> r;
  // A value outside the four modes above fails the whole request, not one item.
  EXPECT_EQ(create_items(sub, {{.node = ns1(3)}}, r, static_cast<TimestampsToReturn>(4)),
            status::BadTimestampsToReturnInvalid);
}

TEST_F(ItemsTest, EveryChangeThatPassesIsQueued) {
  // The third argument of the filter is a band of 1.0 and the queue holds up to 10, so every value
  // that passes stays queued.
  watch_temp({.queue = 10, .filter = data_change_filter(1, 1, 1.0)});
  for (double v : {22.0, 22.4, 23.0, 22.6, 21.0, 21.0}) {
    set(3, v, 0, static_cast<int64_t>(v * 100));
  }
  set(3, 21.0, 0x80000000, 9999);
  const Answer a = next_answer();
  // Against the last kept value 23.0, 22.6 is dropped and 21.0 is kept. The repeated 21.0 is
  // dropped. The final 21.0 passes only because its status changed, which the next check confirms.
  EXPECT_EQ(doubles(a), (std::vector<double>{23.0, 21.0, 21.0}));
  EXPECT_EQ(a.items.back().value.status, 0x80000000u);
}

TEST_F(ItemsTest, RequestsThatCannotBeMonitored) {
  sub = create_sub(200).id;
  // An extension object typed as an event filter but with no body; a data item must not accept it.
  ExtensionObject event_filter;
  event_filter.type_id = NodeId(0, id::EventFilter);
  event_filter.encoding = 1;
  ExtensionObject garbage = data_change_filter(1, 1, 1);
  // A valid filter body cut to 5 bytes, which must be reported as an invalid filter rather than
  // failing the whole request.
  garbage.body.resize(5);
  struct Case {
    ItemSpec spec;
    uint32_t status;
  };
  // Each bad spec is refused in its own result: an unknown node or namespace, an attribute id out
  // of range or not monitorable, an unreadable node, a bad mode, filters that are unsupported,
  // invalid or not allowed for the node or attribute, and an unparsable index range.
  const Case cases[] = {
      {{.node = ns1(999)}, status::BadNodeIdUnknown},
      {{.node = NodeId(3, 3)}, status::BadNodeIdUnknown},
      {{.node = ns1(3), .attribute = 99}, status::BadAttributeIdInvalid},
      {{.node = ns1(3), .attribute = id::EventNotifierAttr}, status::BadAttributeIdInvalid},
      {{.node = ns1(5)}, status::BadNotReadable},
      {{.node = ns1(3), .mode = 3}, status::BadMonitoringModeInvalid},
      {{.node = ns1(3), .filter = data_change_filter(1, 2, 10)},
       status::BadMonitoredItemFilterUnsupported},
      {{.node = ns1(3), .filter = data_change_filter(3, 0, 0)},
       status::BadMonitoredItemFilterInvalid},
      {{.node = ns1(3), .filter = data_change_filter(1, 1, -1)}, status::BadDeadbandFilterInvalid},
      {{.node = ns1(3), .filter = garbage}, status::BadMonitoredItemFilterInvalid},
      {{.node = ns1(3), .filter = event_filter}, status::BadFilterNotAllowed},
      {{.node = ns1(2), .filter = data_change_filter(1, 1, 1)}, status::BadFilterNotAllowed},
      {{.node = ns1(3), .attribute = id::DisplayNameAttr, .filter = data_change_filter(1, 0, 0)},
       status::BadFilterNotAllowed},
      {{.node = ns1(3), .range = "x"}, status::BadIndexRangeInvalid},
  };
  std::vector<ItemSpec> specs;
  for (const Case& c : cases) specs.push_back(c.spec);
  std::vector<ItemResult> r;
  // The request as a whole succeeds even though every item in it fails.
  ASSERT_EQ(create_items(sub, specs, r), status::Good);
  ASSERT_EQ(r.size(), specs.size());
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].status, cases[i].status) << "case " << i;
    // A refused item gets id 0, and item_count below confirms none was created.
    EXPECT_EQ(r[i].id, 0u);
  }
  EXPECT_EQ(subs->item_count(), 0u);

  // Only one subscription exists, so sub + 1 names none.
  EXPECT_EQ(create_items(sub + 1, {{.node = ns1(3)}}, r), status::BadSubscriptionIdInvalid);
  EXPECT_EQ(create_items(sub, {}, r), status::BadNothingToDo);
  // 50001 specs exceed the per-request limit, so the whole request is refused and no item is made.
  std::vector<ItemSpec> many(50001, ItemSpec{.node = ns1(3)});
  EXPECT_EQ(create_items(sub, many, r), status::BadTooManyOperations);
  EXPECT_EQ(subs->item_count(), 0u);
}

TEST_F(ItemsTest, RevisedSamplingIntervalAndQueueSize) {
  sub = create_sub(200).id;
  struct Case {
    ItemSpec spec;
    double sampling;
    uint32_t queue;
  };
  // Traces: sampling 0 is kept, and queue 0 becomes 1. A negative interval takes the publishing
  // interval of 200. 1e10 is clamped to 3600000 and queue 5000 to 1000. CurrentTime with 0 and the
  // display name with 10 are both raised to 100, while ServiceLevel keeps its requested 250.
  const Case cases[] = {
      {{.node = ns1(3), .sampling = 0, .queue = 0}, 0, 1},     // changes as they come
      {{.node = ns1(3), .sampling = -1, .queue = 5}, 200, 5},  // the publishing interval
      {{.node = ns1(3), .sampling = 1e10, .queue = 5000}, 3600000, 1000},
      {{.node = NodeId(0, id::Server_ServerStatus_CurrentTime), .sampling = 0}, 100, 1},
      {{.node = NodeId(0, id::Server_ServiceLevel), .sampling = 250}, 250, 1},
      {{.node = ns1(3), .attribute = id::DisplayNameAttr, .sampling = 10}, 100, 1},
  };
  for (const Case& c : cases) {
    std::vector<ItemResult> r;
    ASSERT_EQ(create_items(sub, {c.spec}, r), status::Good);
    ASSERT_EQ(r[0].status, status::Good);
    EXPECT_EQ(r[0].sampling, c.sampling) << c.spec.sampling;
    EXPECT_EQ(r[0].queue, c.queue) << c.spec.queue;
  }
}

TEST_F(ItemsTest, SampledItemsReportWhatTheyReadWhenItDiffers) {
  sub = create_sub(100, 300, 100).id;
  monitor(sub, {.node = NodeId(0, id::Server_ServerStatus_CurrentTime),
                .handle = 1,
                .sampling = 100,
                .queue = 100});
  monitor(sub, {.node = ns1(3), .attribute = id::DisplayNameAttr, .handle = 2});
  // Twenty publish requests are queued before time moves, and then two seconds pass.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(publish(), status::Good);
  advance(2000ms);
  // The current time changes at every read; the display name never does.
  size_t times = 0, names = 0;
  for (const Answer& a : answers) {
    for (const auto& n : a.items) {
      if (n.handle == 1) {
        ++times;
      } else {
        ++names;
        EXPECT_EQ(std::get<LocalizedText>(n.value.value.scalar).text.data, "Temp");
      }
    }
  }
  EXPECT_EQ(names, 1u);
  // Over 2000 ms at 100 ms each, CurrentTime gives 20 new reads plus its first value, 21 in all.
  // The unchanging display name is sent once.
  EXPECT_EQ(times, 21u);  // the first value and one every 100 ms
}

TEST_F(ItemsTest, MonitoringModes) {
  sub = create_sub().id;
  // The item starts in mode 0 with a queue of 10; the test's comments call mode 0 disabled, 1
  // sampling and 2 reporting.
  const uint32_t id = monitor(sub, {.node = ns1(3), .handle = 3, .queue = 10, .mode = 0});
  // Encodes subscription id, mode and a counted list of item ids; the per-id results are left in
  // body.
  auto set_mode = [&](uint32_t mode, std::vector<uint32_t> ids) {
    return call([](Subscriptions& s, Decoder& in,
                   Encoder& out) { return s.set_monitoring_mode(kSession, in, out); },
                [&](Encoder& e) {
                  e.u32(sub);
                  e.u32(mode);
                  e.length(static_cast<int32_t>(ids.size()));
                  for (uint32_t i : ids) e.u32(i);
                });
  };
  // Disabled: nothing at all.
  set(3, 1, 0, 501);
  EXPECT_TRUE(next_answer().keep_alive);
  // Sampling: queued, not reported.
  ASSERT_EQ(set_mode(1, {id, id + 50}), status::Good);
  EXPECT_EQ(results_of(body),
            (std::vector<uint32_t>{status::Good, status::BadMonitoredItemIdInvalid}));
  set(3, 2, 0, 502);
  advance(600ms);
  ASSERT_EQ(publish(), status::Good);
  EXPECT_TRUE(answers.back().keep_alive);
  // Reporting: what was sampled goes out.
  ASSERT_EQ(set_mode(2, {id}), status::Good);
  // Value 1, set while disabled, is present, so switching to sampling queued the current value; 2
  // was then queued as a change.
  EXPECT_EQ(doubles(next_answer()), (std::vector<double>{1, 2}));
  // Disabled again drops the queue; enabled again starts with the current value.
  set(3, 3, 0, 503);
  ASSERT_EQ(set_mode(0, {id}), status::Good);
  ASSERT_EQ(set_mode(2, {id}), status::Good);
  const Answer a = next_answer();
  // Disabling dropped nothing reported yet, and enabling again queued only the current value 3,
  // with its source time of 503.
  EXPECT_EQ(doubles(a), (std::vector<double>{3}));
  EXPECT_EQ(a.items[0].value.source_time.ticks, kT0 + 503);
  EXPECT_EQ(set_mode(5, {id}), status::BadMonitoringModeInvalid);
  EXPECT_EQ(set_mode(2, {}), status::BadNothingToDo);
}

TEST_F(ItemsTest, ModifyAndDelete) {
  watch_temp({.handle = 1, .queue = 5});
  // Encodes a modify request: subscription, Neither as timestamps to return, and per change the
  // item id, handle, sampling, filter, queue size and discard_oldest.
  auto modify = [&](std::vector<std::pair<uint32_t, ItemSpec>> changes) {
    return call([](Subscriptions& s, Decoder& in,
                   Encoder& out) { return s.modify_monitored_items(kSession, in, out); },
                [&](Encoder& e) {
                  e.u32(sub);
                  e.u32(static_cast<uint32_t>(TimestampsToReturn::Neither));
                  e.length(static_cast<int32_t>(changes.size()));
                  for (const auto& [id, p] : changes) {
                    e.u32(id);
                    e.u32(p.handle);
                    e.f64(p.sampling);
                    e.extension_object(p.filter);
                    e.u32(p.queue);
                    e.boolean(p.discard_oldest);
                  }
                });
  };
  // Four values queue up in the item's queue of five before the modify.
  for (int v = 1; v <= 4; ++v) set(3, v, 0, 700 + v);
  // The first change succeeds, the second names an unknown id, and the third names the item again
  // with a filter that is refused.
  ASSERT_EQ(modify({{item, {.handle = 8, .queue = 2}},
                    {item + 9, {.handle = 8}},
                    {item, {.handle = 8, .filter = data_change_filter(1, 2, 1)}}}),
            status::Good);
  // Each result holds status, revised sampling, revised queue size and a filter result, read in
  // that order.
  Decoder d(body);
  ASSERT_EQ(d.length(), 3);
  EXPECT_EQ(d.u32(), status::Good);
  EXPECT_EQ(d.f64(), 0.0);
  EXPECT_EQ(d.u32(), 2u);
  // The filter result is read only to move past it.
  d.extension_object();
  EXPECT_EQ(d.u32(), status::BadMonitoredItemIdInvalid);
  // The failed result's fields are skipped without checking.
  d.f64();
  d.u32();
  d.extension_object();
  EXPECT_EQ(d.u32(), status::BadMonitoredItemFilterUnsupported);
  // The queue shrank to the newest two; new values come with the new handle, without times.
  set(3, 5, 0, 705);
  const Answer a = next_answer();
  // After shrinking to two, the queue holds 3 and 4; the expected {4, 5} means that 5 pushed out
  // 3.
  EXPECT_EQ(doubles(a), (std::vector<double>{4, 5}));
  // Value 4 was queued before the modify; only value 5 is checked for the new handle and the
  // missing timestamps.
  EXPECT_EQ(a.items[1].handle, 8u);
  EXPECT_FALSE(a.items[1].value.has_source_time);
  EXPECT_FALSE(a.items[1].value.has_server_time);

  auto remove = [&](std::vector<uint32_t> ids) {
    return call([](Subscriptions& s, Decoder& in,
                   Encoder& out) { return s.delete_monitored_items(kSession, in, out); },
                [&](Encoder& e) {
                  e.u32(sub);
                  e.length(static_cast<int32_t>(ids.size()));
                  for (uint32_t i : ids) e.u32(i);
                });
  };
  set(3, 6, 0, 706);
  // The same id twice: the first deletes the item and the second finds nothing.
  ASSERT_EQ(remove({item, item}), status::Good);
  EXPECT_EQ(results_of(body),
            (std::vector<uint32_t>{status::Good, status::BadMonitoredItemIdInvalid}));
  EXPECT_EQ(subs->item_count(), 0u);
  set(3, 7, 0, 707);
  // Value 6 was queued before the delete and is not sent, because it went with the item.
  EXPECT_TRUE(next_answer().keep_alive);
  EXPECT_EQ(remove({}), status::BadNothingToDo);
}

TEST_F(ItemsTest, TriggeredItemsReportWithTheirTrigger) {
  sub = create_sub().id;
  const uint32_t trigger = monitor(sub, {.node = ns1(3), .handle = 1});
  // The linked item is only sampling, so its changes are queued but not reported on their own.
  const uint32_t linked = monitor(sub, {.node = ns1(4), .handle = 2, .queue = 5, .mode = 1});
  ASSERT_EQ(next_answer().items.size(), 1u);
  // The request adds links to the linked item and to id 4444, and removes a link to id 5555.
  // Neither 4444 nor 5555 exists.
  ASSERT_EQ(call([](Subscriptions& s, Decoder& in,
                    Encoder& out) { return s.set_triggering(kSession, in, out); },
                 [&](Encoder& e) {
                   e.u32(sub);
                   e.u32(trigger);
                   e.length(2);
                   e.u32(linked);
                   e.u32(4444);
                   e.length(1);
                   e.u32(5555);
                 }),
            status::Good);
  Decoder d(body);
  ASSERT_EQ(d.length(), 2);
  EXPECT_EQ(d.u32(), status::Good);
  EXPECT_EQ(d.u32(), status::BadMonitoredItemIdInvalid);
  // An empty array comes after the two add results and before the remove results.
  EXPECT_EQ(d.length(), 0);
  ASSERT_EQ(d.length(), 1);
  EXPECT_EQ(d.u32(), status::BadMonitoredItemIdInvalid);
  set(4, 10, 0, 800);
  EXPECT_TRUE(next_answer().keep_alive);  // sampled only
  set(3, 30, 0, 801);
  const Answer a = next_answer();
  ASSERT_EQ(a.items.size(), 3u);  // the trigger, and the linked item's first value and change
  EXPECT_EQ(a.items[0].handle, 1u);
  EXPECT_EQ(a.items[1].handle, 2u);
  // The linked node holds an int32, and the change of 10 comes after its first value.
  EXPECT_EQ(std::get<int32_t>(a.items[2].value.value.scalar), 10);
}

// Many items: a change costs a visit of the items that watch it, not of all items.
class ManyItemsTest : public SubsTest {};

// Checks that publishing cost grows with the number of changed items, not with the number of
// items, using the item_visits statistic.
TEST_F(ManyItemsTest, TwentyThousandItemsAndTwoThousandChangesPerCycle) {
  constexpr int kCount = 20000;
  for (int i = 0; i < kCount; ++i) {
    // Adds 20000 readable double variables with ids starting at 1000.
    ASSERT_TRUE(space.add_variable(1000 + i, 80001, VarType::Double, kAccessRead, "v"));
  }
  const uint32_t sub = create_sub(100, 600, 20).id;
  std::vector<ItemSpec> specs;
  for (int i = 0; i < kCount; ++i) {
    // The handle equals the variable's index, and a queue of 100 leaves room for every change made
    // below.
    specs.push_back({.node = ns1(1000 + i), .handle = static_cast<uint32_t>(i), .queue = 100});
  }
  std::vector<ItemResult> r;
  ASSERT_EQ(create_items(sub, specs, r), status::Good);
  for (const ItemResult& x : r) ASSERT_EQ(x.status, status::Good);
  // The first values: more than one message holds.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(publish(), status::Good);
  advance(100ms);
  // Three publish requests were queued, but the 20000 first values fill exactly two messages; the
  // first one sets more.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].items.size() + answers[1].items.size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(answers[0].more);
  EXPECT_FALSE(answers[1].more);

  answers.clear();
  uint64_t visits = subs->stats().item_visits;
  int64_t t = 1;
  for (int round = 0; round < 10; ++round) {
    for (int k = 0; k < 2000; ++k) {
      // Within a round, k*7 stays below 14000, so the 2000 indexes are distinct modulo 20000. For
      // example, round 1 with k = 3 gives 2021. Each round therefore changes exactly 2000
      // different items.
      const int i = (round * 2000 + k * 7) % kCount;
      set(1000 + i, round * 10000 + k + 1, 0, ++t);
    }
    ASSERT_EQ(publish(), status::Good);
    advance(100ms);
    ASSERT_EQ(answers.size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(answers.back().items.size(), 2000u);
    const uint64_t now_visits = subs->stats().item_visits;
    // The visits added in one cycle are at most the 2000 changed items, far fewer than the 20000
    // monitored ones.
    EXPECT_LE(now_visits - visits, 2000u);
    visits = now_visits;
  }
  // Quiet cycles visit nothing.
  ASSERT_EQ(publish(), status::Good);
  advance(1s);
  // With no changes during a second of cycles, the count must not move.
  EXPECT_EQ(subs->stats().item_visits, visits);
}

// Each prefix of a valid two-item create request must throw, and none may leave an item behind.
TEST_F(ItemsTest, ACutRequestChangesNothing) {
  sub = create_sub().id;
  std::string request;
  Encoder e(request);
  e.u32(sub);
  e.u32(2);
  e.length(2);
  for (uint32_t i = 3; i <= 4; ++i) {
    e.node_id(ns1(i));
    e.u32(id::ValueAttr);
    e.null_string();
    e.qualified_name({});
    e.u32(2);
    e.u32(i);
    e.f64(0);
    e.extension_object(data_change_filter(1, 0, 0));
    e.u32(1);
    e.boolean(true);
  }
  // Cuts run from an empty buffer to one byte short of the full request, so a cut can fall between
  // the two items.
  for (size_t cut = 0; cut < request.size(); ++cut) {
    Decoder in(std::string_view(request).substr(0, cut));
    std::string out;
    Encoder o(out);
    EXPECT_THROW(subs->create_monitored_items(kSession, in, o), DecodeError) << cut;
  }
  // Zero items even after cuts that leave the first item whole shows that nothing is created until
  // the whole request has decoded.
  EXPECT_EQ(subs->item_count(), 0u);
  // A count beyond the bytes is refused before anything is allocated.
  std::string huge;
  Encoder h(huge);
  h.u32(sub);
  h.u32(2);
  // A count near the int32 maximum with no bytes behind it must throw instead of reserving room
  // for that many items.
  h.length(0x7FFFFFFF);
  Decoder in(huge);
  std::string out;
  Encoder o(out);
  EXPECT_THROW(subs->create_monitored_items(kSession, in, o), DecodeError);
  std::string acks;
  Encoder a(acks);
  // The same rule holds for publish: a million acknowledgements with no bytes behind them throw.
  a.length(1000000);
  Decoder pin(acks);
  EXPECT_THROW(subs->publish(kSession, PublishSlot{}, pin), DecodeError);
}

}  // namespace
}  // namespace orv::ua::test

namespace orv::ua::test {
namespace {

// Six queued samples and 150 retained bytes, shared by all subscriptions of the server.
SubscriptionLimits small_budgets() {
  SubscriptionLimits l;
  l.max_queued_samples = 6;
  l.max_retained_bytes = 150;  // two messages of one notification each
  return l;
}

// The budgets shared by all subscriptions bound memory whatever the clients ask for.
class BudgetTest : public SubsTest {
 protected:
  BudgetTest() : SubsTest(small_budgets()) {}
};

TEST_F(BudgetTest, QueuesStopGrowingPastTheBudgetOfAllQueues) {
  const uint32_t sub = create_sub().id;
  monitor(sub, {.node = ns1(3), .handle = 1, .queue = 10});
  monitor(sub, {.node = ns1(4), .handle = 2, .queue = 10});
  ASSERT_EQ(next_answer().items.size(), 2u);
  // Eight values for the first item and then one for the second, while the shared budget is six
  // samples.
  for (int v = 1; v <= 8; ++v) set(3, v, 0, 100 + v);
  set(4, 5, 0, 200);  // an empty queue still takes one
  const Answer a = next_answer();
  std::vector<double> temp;
  for (const auto& n : a.items) {
    if (n.handle == 1) temp.push_back(std::get<double>(n.value.value.scalar));
  }
  // The first item keeps its newest six. The oldest kept one carries the overflow bits, and the
  // second item's one value is the seventh notification.
  EXPECT_EQ(temp, (std::vector<double>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(a.items[0].value.status, subs::kOverflowBits);
  ASSERT_EQ(a.items.size(), 7u);
  EXPECT_EQ(a.items[6].handle, 2u);
  // Published: the budget is free again.
  for (int v = 11; v <= 15; ++v) set(3, v, 0, 300 + v);
  const Answer b = next_answer();
  // After publishing, the budget is free again, so all five new values stay and none is flagged.
  EXPECT_EQ(b.items.size(), 5u);
  EXPECT_EQ(b.items[0].value.status, 0u);
}

TEST_F(BudgetTest, KeptMessagesStayWithinTheirBudget) {
  const uint32_t sub = create_sub().id;
  monitor(sub, {.node = ns1(3)});
  for (int i = 1; i <= 5; ++i) {
    // Each round first takes an answer and then sets a value, so the five answers hold the first
    // value and values 1 to 4.
    next_answer();
    set(3, i, 0, 100 + i);
  }
  // The last answer's list of kept sequence numbers must include its own (5) but not all five.
  const std::vector<uint32_t> kept = answers.back().available;
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 5u);
  EXPECT_EQ(kept.back(), 5u);
  size_t bytes = 0;
  // Republish succeeds exactly for the listed sequence numbers; the bodies of those that succeed
  // are summed.
  for (uint32_t seq = 1; seq <= 5; ++seq) {
    const uint32_t st = call(
        [](Subscriptions& s, Decoder& in, Encoder& out) { return s.republish(kSession, in, out); },
        [&](Encoder& e) {
          e.u32(sub);
          e.u32(seq);
        });
    const bool listed = std::find(kept.begin(), kept.end(), seq) != kept.end();
    EXPECT_EQ(st, listed ? status::Good : status::BadMessageNotAvailable) << seq;
    if (st == status::Good) bytes += body.size();
  }
  EXPECT_LE(bytes, 150u);
  // body is the last republish, for sequence 5, so one more message of that size would have passed
  // 150 bytes.
  EXPECT_GT(bytes + body.size(), 150u);  // one more would not have fitted
}

// Limits of four items and three subscriptions across all sessions.
SubscriptionLimits few_items() {
  SubscriptionLimits l;
  l.max_items = 4;
  l.max_subscriptions = 3;
  return l;
}

// Four monitored items and three subscriptions for all sessions together.
class ItemBudgetTest : public SubsTest {
 protected:
  ItemBudgetTest() : SubsTest(few_items()) {}

  // A subscription of `session` with an item per node; its id.
  uint32_t holder(uint64_t session, const std::vector<uint32_t>& nodes) {
    const uint32_t sub = create_sub(100, 30, 5, 0, true, session).id;
    std::vector<ItemSpec> specs;
    for (uint32_t n : nodes) specs.push_back({.node = ns1(n)});
    std::vector<ItemResult> r;
    EXPECT_EQ(create_items(sub, specs, r, TimestampsToReturn::Both, session), status::Good);
    for (const ItemResult& x : r) EXPECT_EQ(x.status, status::Good);
    return sub;
  }

  // Asks for n items on node 3 in `sub` for kSession and returns the status of each.
  std::vector<uint32_t> statuses(uint32_t sub, size_t n) {
    std::vector<ItemSpec> specs(n, ItemSpec{.node = ns1(3)});
    std::vector<ItemResult> r;
    EXPECT_EQ(create_items(sub, specs, r), status::Good);
    std::vector<uint32_t> out;
    for (const ItemResult& x : r) out.push_back(x.status);
    return out;
  }

  // Returns the status of a create attempt instead of an id.
  uint32_t new_subscription() {
    Revised r;
    return try_create_sub(r);
  }
};

TEST_F(ItemBudgetTest, ItemsBeyondTheBudgetTakeTheRoomTheServerMakesElseAreRefused) {
  // The other session holds three of the four items, and this session's subscription starts with
  // none.
  const uint32_t other = holder(kOther, {2, 3, 4});
  const uint32_t sub = create_sub().id;
  int asked = 0;
  struct Case {
    const char* what;
    std::function<bool()> make_room;
    size_t requested;
    std::vector<uint32_t> expected;
    size_t other_items_after;
    int asked;  // times room was asked for
  };
  const uint32_t good = status::Good;
  const uint32_t full = status::BadTooManyMonitoredItems;
  // The budget allows one more item. The first case fills it and refuses the second item without
  // asking, since room is empty. Later cases ask room once per request. Only the last case frees
  // the other session's three items, so all three of its items fit and this session ends with
  // four.
  const std::vector<Case> cases = {
      {"nobody makes room", {}, 2, {good, full}, 3, 0},
      {"room claimed, none freed",
       [&] {
         ++asked;
         return true;
       },
       2,
       {full, full},
       3,
       1},
      {"nothing to free",
       [&] {
         ++asked;
         return false;
       },
       1,
       {full},
       3,
       1},
      {"the other session gives way",
       [&] {
         ++asked;
         subs->close_session(kOther, true);
         return true;
       },
       3,
       {good, good, good},
       0,
       1},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    asked = 0;
    // room is the fixture's callback, asked for space when the budget is full; empty means there
    // is none to ask.
    room = c.make_room;
    EXPECT_EQ(statuses(sub, c.requested), c.expected) << c.what;
    EXPECT_EQ(subs->item_count(kOther), c.other_items_after) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    // Refusals add up over the cases: 1 + 2 + 1 + 0 = 4.
    refused += static_cast<uint64_t>(std::count(c.expected.begin(), c.expected.end(), full));
    EXPECT_EQ(subs->stats().items_refused, refused) << c.what;
  }
  EXPECT_EQ(subs->item_count(), 4u);
  EXPECT_EQ(subs->item_count(kSession), 4u);
  EXPECT_EQ(subs->subscription_count(kOther), 0u);
  // The other session's subscription is gone with its items; the new ones report.
  const Answer a = next_answer();
  EXPECT_EQ(a.sub, sub);
  EXPECT_EQ(a.items.size(), 4u);
  // Closing with true removed the other session's subscription, so republishing on it finds no
  // such id.
  EXPECT_EQ(
      call([](Subscriptions& s, Decoder& in, Encoder& out) { return s.republish(kOther, in, out); },
           [&](Encoder& e) {
             e.u32(other);
             e.u32(1);
           }),
      status::BadSubscriptionIdInvalid);
}

// Subscriptions kept by a closed session for a later transfer go first, the oldest first, and
// only those that hold items when items are short; a live session is never asked to give way.
TEST_F(ItemBudgetTest, SubscriptionsOfClosedSessionsGiveWayFirstOldestFirst) {
  // The other session keeps two subscriptions with two items and one item, closed without deleting
  // them. This session's one item makes four.
  const uint32_t older = holder(kOther, {2, 3});
  const uint32_t newer = holder(kOther, {4});
  subs->close_session(kOther, false);
  const uint32_t sub = holder(kSession, {2});
  room = [] {
    ADD_FAILURE() << "room asked for while kept subscriptions hold items";
    return false;
  };
  // The budget is full, so the older kept subscription is removed with its two items; the newer
  // one stays because one item was enough.
  EXPECT_EQ(statuses(sub, 1), std::vector<uint32_t>{status::Good});
  EXPECT_EQ(subs->subscription_count(), 2u);  // the newer kept one and the live one
  EXPECT_EQ(subs->item_count(), 3u);
  // The newer one may still be taken over; the older one is gone.
  const auto transfer = [this](uint32_t id) {
    const uint32_t st =
        call([](Subscriptions& s, Decoder& in,
                Encoder& out) { return s.transfer_subscriptions(kSession, in, out); },
             [id](Encoder& e) {
               e.length(1);
               e.u32(id);
               e.boolean(false);
             });
    EXPECT_EQ(st, status::Good);
    Decoder d(body);
    EXPECT_EQ(d.length(), 1);
    return d.status_code();
  };
  EXPECT_EQ(transfer(older), status::BadSubscriptionIdInvalid);
  // The newer one moves to this session and becomes live, so it is not removed later.
  EXPECT_EQ(transfer(newer), status::Good);
  // Two more fill the budget; beyond it the live sessions' items stay and the request is refused.
  room = {};
  // Three items plus one fill the budget; the next is refused because only live subscriptions
  // remain.
  EXPECT_EQ(statuses(sub, 2),
            (std::vector<uint32_t>{status::Good, status::BadTooManyMonitoredItems}));
  EXPECT_EQ(subs->item_count(kSession), 4u);
}

TEST_F(ItemBudgetTest, SubscriptionsBeyondTheBudgetTakeTheRoomTheServerMakes) {
  // Two subscriptions for the other session and one for this one fill the budget of three.
  create_sub(100, 30, 5, 0, true, kOther);
  create_sub(100, 30, 5, 0, true, kOther);
  create_sub();
  EXPECT_EQ(new_subscription(), status::BadTooManySubscriptions);
  room = [this] {
    subs->close_session(kOther, true);
    return true;
  };
  // room closes the other session, removing both its subscriptions, so this one is created and two
  // remain in all.
  EXPECT_EQ(new_subscription(), status::Good);
  EXPECT_EQ(subs->subscription_count(kSession), 2u);
  EXPECT_EQ(subs->subscription_count(), 2u);
}

}  // namespace
}  // namespace orv::ua::test
