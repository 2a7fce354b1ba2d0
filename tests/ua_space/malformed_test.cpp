// A client's bytes: every service given a cut, bloated or scrambled request fails with a
// decoding error or answers, and never reads past the request or acts on half of it.

#include <cstring>
#include <random>

#include "space_fixture.h"

namespace orv::ua::test {
namespace {

using Service = std::function<uint32_t(Decoder&, Encoder&)>;

// A complete, valid request for one service, together with a callable that runs it against this
// fixture's space, session and clock.
struct Sample {
  const char* name;
  Service service;
  std::string request;
};

class MalformedTest : public SpaceTest {
 protected:
  // Each request is encoded into its own string. The service lambdas capture this fixture, so the
  // samples are valid only within the test that built them.
  std::vector<Sample> samples() {
    std::vector<Sample> out;
    auto add = [&](const char* name, Service s, const std::function<void(Encoder&)>& fill) {
      std::string bytes;
      Encoder e(bytes);
      fill(e);
      out.push_back({name, std::move(s), std::move(bytes)});
    };
    add(
        "read", [&](Decoder& in, Encoder& o) { return read_service(space, in, o, now); },
        [](Encoder& e) {
          e.f64(0);
          e.u32(2);
          e.length(2);
          for (uint32_t n : {2u, 3u}) {
            e.node_id(ns1(n));
            e.u32(id::ValueAttr);
            e.string(std::string_view("0:1"));
            e.qualified_name({0, "Default Binary"});
          }
        });
    add(
        "write",
        [&](Decoder& in, Encoder& o) {
          // Each command the write would issue bumps commands, so the count shows whether a broken
          // request acted.
          return write_service(space, in, o, [&](int32_t, double) { ++commands; });
        },
        [](Encoder& e) {
          e.length(1);
          e.node_id(ns1(2));
          e.u32(id::ValueAttr);
          e.null_string();
          DataValue v;
          v.has_value = true;
          v.value = Variant::of(true);
          v.has_source_time = true;
          e.data_value(v);
        });
    add(
        "browse", [&](Decoder& in, Encoder& o) { return browse_service(space, session, in, o); },
        [](Encoder& e) {
          e.node_id({});
          e.date_time({});
          e.u32(0);
          // A maximum of 1 makes browsing the four-child folder store a point. That gives the
          // session check after the cuts something to catch.
          e.u32(1);
          e.length(2);
          for (uint32_t n : {80001u, 85u}) {
            e.node_id(NodeId(n == 85 ? 0 : 1, n));
            e.u32(0);
            e.node_id(ns0(id::HierarchicalReferences));
            e.boolean(true);
            e.u32(0);
            e.u32(63);
          }
        });
    add(
        "browse next",
        [&](Decoder& in, Encoder& o) { return browse_next_service(space, session, in, o); },
        [](Encoder& e) {
          e.boolean(false);
          e.length(1);
          // This point was never issued by the session. The request still decodes in full and
          // answers with a per-item error.
          e.byte_string(std::string_view("12345678"));
        });
    add(
        "translate",
        [&](Decoder& in, Encoder& o) { return translate_browse_paths_service(space, in, o); },
        [](Encoder& e) {
          e.length(1);
          e.node_id(ns0(id::ObjectsFolder));
          e.length(2);
          for (const char* name : {"G1", "Temp"}) {
            e.node_id(ns0(id::HierarchicalReferences));
            e.boolean(false);
            e.boolean(true);
            e.qualified_name({1, name});
          }
        });
    add(
        "register", [&](Decoder& in, Encoder& o) { return register_nodes_service(space, in, o); },
        [](Encoder& e) {
          e.length(2);
          e.node_id(ns1(2));
          e.node_id(ns0(id::Server));
        });
    add(
        "unregister",
        [&](Decoder& in, Encoder& o) { return unregister_nodes_service(space, in, o); },
        [](Encoder& e) {
          e.length(1);
          e.node_id(ns1(2));
        });
    return out;
  }

  int commands = 0;
};

TEST_F(MalformedTest, EveryCutRequestIsADecodingError) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    {
      std::string out;
      Decoder in(s.request);
      Encoder e(out);
      // The full request must succeed and use every byte; otherwise a failure at some cut could
      // come from the sample and not the cut.
      ASSERT_EQ(s.service(in, e), status::Good) << "the whole sample works";
      ASSERT_EQ(in.remaining(), 0u);
    }
    // The full run may have stored a point or issued a command, so both are reset before the cuts
    // are counted.
    session.clear();
    commands = 0;
    // Every strict prefix is tried, from 0 bytes to size − 1. Each one must throw DecodeError and
    // not return a status.
    for (size_t cut = 0; cut < s.request.size(); ++cut) {
      std::string prefix = s.request.substr(0, cut);  // its own buffer: ASan sees overreads
      std::string out;
      Decoder in(prefix);
      Encoder e(out);
      EXPECT_THROW(s.service(in, e), DecodeError) << "cut at " << cut;
    }
    // Nothing acted and no point was stored for any prefix, so each service decodes its whole
    // request before it acts.
    EXPECT_EQ(commands, 0);
    EXPECT_EQ(session.size(), 0u) << "no continuation point from a broken request";
  }
}

TEST_F(MalformedTest, HugeCountsFailBeforeAllocating) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    // The first count of each sample is at a known place; set it to the maximum.
    size_t at = std::string_view(s.name) == "read"          ? 12
                : std::string_view(s.name) == "browse"      ? 2 + 8 + 4 + 4
                : std::string_view(s.name) == "browse next" ? 1
                                                            : 0;
    // The largest int32; a count above the 50000 limit; and −2, which is below the −1 that marks a
    // null array in the binary encoding. Each must throw before any element is read.
    for (int32_t huge : {0x7FFFFFFF, 50001 * 4, -2}) {
      std::string bytes = s.request;
      std::memcpy(bytes.data() + at, &huge, 4);
      std::string out;
      Decoder in(bytes);
      Encoder e(out);
      EXPECT_THROW(s.service(in, e), DecodeError) << huge;
    }
  }
}

TEST_F(MalformedTest, ScrambledRequestsNeverCrash) {
  // A fixed seed makes every run flip the same bytes, so a failure can be reproduced.
  std::mt19937 rng(20261213);
  int answered = 0, refused = 0;
  for (const Sample& s : samples()) {
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = s.request;
      // Between 1 and 4 positions per round are overwritten with random bytes; one position may be
      // hit twice.
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < flips; ++k) {
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
      }
      std::string out;
      Decoder in(bytes);
      Encoder e(out);
      // Only two outcomes are allowed: an answer, or a DecodeError. Any other exception escapes
      // and fails the test.
      try {
        s.service(in, e);
        ++answered;
      } catch (const DecodeError&) {
        ++refused;
      }
    }
    // Points that answered browses stored are cleared, so the next sample does not run against a
    // full session.
    session.clear();
  }
  // Both counts above zero show that the flips reached both the accepting and the refusing paths.
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace orv::ua::test
