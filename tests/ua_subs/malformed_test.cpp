// A client's bytes never crash the subscriptions: every service's request cut short or with
// bytes changed either throws DecodeError or gets an answer, and the state stays usable.

#include <random>

#include "subs_fixture.h"

namespace orv::ua::test {
namespace {

// Fixture with no additions; each request below is made against the subscription and item the test
// creates first.
class MalformedTest : public SubsTest {};

using Service = std::function<uint32_t(Subscriptions&, Decoder&, Encoder&)>;

// A named service call together with the bytes of a valid request for it.
struct Request {
  const char* name;
  Service service;
  std::string bytes;
};

// Returns the bytes the filler encodes.
std::string bytes_of(const std::function<void(Encoder&)>& fill) {
  std::string out;
  Encoder e(out);
  fill(e);
  return out;
}

TEST_F(MalformedTest, CutAndChangedRequestsOfEveryService) {
  const uint32_t sub = create_sub().id;
  const uint32_t item = monitor(sub, {.node = ns1(3), .queue = 4});
  ASSERT_EQ(next_answer().items.size(), 1u);
  // Each request is valid for the subscription and item made above, so cuts and byte changes start
  // from well-formed input.
  const std::vector<Request> requests = {
      {"create subscription",
       [](Subscriptions& s, Decoder& in, Encoder& out) {
         return s.create_subscription(kSession, in, out);
       },
       bytes_of([](Encoder& e) {
         e.f64(100);
         e.u32(30);
         e.u32(5);
         e.u32(0);
         e.boolean(true);
         e.u8(0);
       })},
      {"modify subscription",
       [](Subscriptions& s, Decoder& in, Encoder& out) {
         return s.modify_subscription(kSession, in, out);
       },
       bytes_of([&](Encoder& e) {
         e.u32(sub);
         e.f64(100);
         e.u32(30);
         e.u32(5);
         e.u32(0);
         e.u8(0);
       })},
      {"publishing mode",
       [](Subscriptions& s, Decoder& in, Encoder& out) {
         return s.set_publishing_mode(kSession, in, out);
       },
       bytes_of([&](Encoder& e) {
         e.boolean(true);
         e.length(1);
         e.u32(sub);
       })},
      {"create items",
       [](Subscriptions& s, Decoder& in, Encoder& out) {
         return s.create_monitored_items(kSession, in, out);
       },
       bytes_of([&](Encoder& e) {
         e.u32(sub);
         e.u32(2);
         e.length(1);
         e.node_id(ns1(4));
         e.u32(id::ValueAttr);
         e.string(std::string_view("0:1"));
         e.qualified_name({0, UaString("Default Binary")});
         e.u32(2);
         e.u32(1);
         e.f64(0);
         e.extension_object(data_change_filter(2, 1, 0.5));
         e.u32(3);
         e.boolean(false);
       })},
      {"modify items",
       [](Subscriptions& s, Decoder& in, Encoder& out) {
         return s.modify_monitored_items(kSession, in, out);
       },
       bytes_of([&](Encoder& e) {
         e.u32(sub);
         e.u32(1);
         e.length(1);
         e.u32(item);
         e.u32(5);
         e.f64(10);
         e.extension_object(data_change_filter(0, 0, 0));
         e.u32(2);
         e.boolean(true);
       })},
      {"monitoring mode",
       [](Subscriptions& s, Decoder& in, Encoder& out) {
         return s.set_monitoring_mode(kSession, in, out);
       },
       bytes_of([&](Encoder& e) {
         e.u32(sub);
         e.u32(2);
         e.length(1);
         e.u32(item);
       })},
      {"triggering",
       [](Subscriptions& s, Decoder& in, Encoder& out) {
         return s.set_triggering(kSession, in, out);
       },
       bytes_of([&](Encoder& e) {
         e.u32(sub);
         e.u32(item);
         e.length(1);
         e.u32(item + 1);
         e.length(1);
         e.u32(item + 1);
       })},
      {"republish",
       [](Subscriptions& s, Decoder& in, Encoder& out) { return s.republish(kSession, in, out); },
       bytes_of([&](Encoder& e) {
         e.u32(sub);
         e.u32(1);
       })},
      {"transfer",
       [](Subscriptions& s, Decoder& in, Encoder& out) {
         return s.transfer_subscriptions(kSession, in, out);
       },
       bytes_of([&](Encoder& e) {
         e.length(1);
         e.u32(sub);
         e.boolean(true);
       })},
      {"delete items",
       [](Subscriptions& s, Decoder& in, Encoder& out) {
         return s.delete_monitored_items(kSession, in, out);
       },
       bytes_of([&](Encoder& e) {
         e.u32(sub);
         e.length(1);
         e.u32(item + 1000);
       })},
      {"delete subscriptions",
       [](Subscriptions& s, Decoder& in, Encoder& out) {
         return s.delete_subscriptions(kSession, in, out);
       },
       bytes_of([&](Encoder& e) {
         e.length(1);
         e.u32(sub + 1000);
       })},
      {"publish",
       [](Subscriptions& s, Decoder& in, Encoder&) {
         return s.publish(kSession, PublishSlot{}, in);
       },
       bytes_of([&](Encoder& e) {
         // Two acknowledgements for the same subscription, with sequence numbers 1 and 99.
         e.length(2);
         e.u32(sub);
         e.u32(1);
         e.u32(sub);
         e.u32(99);
       })},
  };
  // The fixed seed makes every run change the same bytes.
  std::mt19937 rng(12345);
  // Only DecodeError is caught, so any other exception escapes and fails the test.
  auto run = [&](const Request& r, std::string_view bytes) {
    Decoder in(bytes);
    std::string out;
    Encoder o(out);
    try {
      r.service(*subs, in, o);
    } catch (const DecodeError&) {
    }
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.name);
    for (size_t cut = 0; cut < r.bytes.size(); ++cut) {
      Decoder in(std::string_view(r.bytes).substr(0, cut));
      std::string out;
      Encoder o(out);
      // Every cut must throw; returning a status for a cut request fails the test.
      EXPECT_THROW(r.service(*subs, in, o), DecodeError) << cut;
    }
    for (int round = 0; round < 300; ++round) {
      std::string bytes = r.bytes;
      // round % 4 gives one to four changed bytes per round. A write may put back the same byte,
      // so some rounds send the request unchanged.
      for (int k = 0; k < 1 + round % 4; ++k) {
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
      }
      run(r, bytes);
      set(3, round, 0, 10000 + round);
      advance(10ms);
    }
  }
  // Still in working order.
  subs->close_session(kSession, true);
  answers.clear();
  const uint32_t fresh = create_sub().id;
  monitor(fresh, {.node = ns1(3), .handle = 77});
  const Answer a = next_answer();
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_EQ(a.items[0].handle, 77u);
}

}  // namespace
}  // namespace orv::ua::test
