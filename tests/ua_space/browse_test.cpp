// Browse, BrowseNext, TranslateBrowsePathsToNodeIds and the registration services.

#include "space_fixture.h"

namespace orv::ua::test {
namespace {

// One reference from a Browse or BrowseNext result, filled by decode_results in the order the
// fields appear on the wire. Of each expanded node id only the inner NodeId is kept. Fields that
// the result mask leaves out come back as their null or zero values, as
// ResultMaskLeavesOutWhatWasNotAskedFor checks.
struct Ref {
  NodeId type;
  bool forward = false;
  NodeId node;
  QualifiedName browse_name;
  LocalizedText display_name;
  uint32_t node_class = 0;
  NodeId type_definition;
};

// One per-node browse result. A null point means the node's references were all sent. A non-null
// point is a continuation that the session now holds until BrowseNext spends or releases it.
struct Result {
  uint32_t status = 0;
  ByteString point;
  std::vector<Ref> refs;
};

// One browse description, written field by field by BrowseTest::browse. The tests use direction 0
// for forward, 1 for inverse and 2 for both; 3 is refused. With class_mask 0, nodes of any class
// come back. A result_mask of 63 sets all six field bits, so every Ref field is filled.
struct Browse {
  NodeId node;
  uint32_t direction = 0;
  NodeId reference_type = NodeId(0, id::HierarchicalReferences);
  bool include_subtypes = true;
  uint32_t class_mask = 0;
  uint32_t result_mask = 63;
};

// Reads the whole response body. First comes the result count. Then, for each result, come its
// status, its point, its reference count and each reference's seven fields. The count read from
// the body sizes each vector, so a count of 0 gives an empty list.
std::vector<Result> decode_results(const std::string& body) {
  Decoder d(body);
  std::vector<Result> out(static_cast<size_t>(d.length()));
  for (Result& r : out) {
    r.status = d.status_code();
    r.point = d.byte_string();
    r.refs.resize(static_cast<size_t>(d.length()));
    for (Ref& ref : r.refs) {
      ref.type = d.node_id();
      ref.forward = d.boolean();
      ref.node = d.expanded_node_id().id;
      ref.browse_name = d.qualified_name();
      ref.display_name = d.localized_text();
      ref.node_class = d.u32();
      ref.type_definition = d.expanded_node_id().id;
    }
  }
  // One more array follows the results. The server must send it empty and end the body right after
  // it, so an extra or stray byte fails the test at the place that decoded it.
  EXPECT_EQ(d.length(), 0);
  EXPECT_EQ(d.remaining(), 0u);
  return out;
}

// Target ids in the order the server listed them, so tests compare both the set and the order with
// one equality.
std::vector<NodeId> ids(const Result& r) {
  std::vector<NodeId> out;
  for (const Ref& ref : r.refs) out.push_back(ref.node);
  return out;
}

// One element of a relative path, in the order translate encodes it: the reference type, the
// inverse flag, the include-subtypes flag, and the browse name to match.
struct PathStep {
  NodeId type;
  bool inverse;
  bool subtypes;
  QualifiedName name;
};

// Adds to SpaceTest helpers that encode one service request, run it through call, and decode the
// reply that call leaves in body. The second constructor lets LimitsTest start from its own server
// description.
class BrowseTest : public SpaceTest {
 protected:
  BrowseTest() = default;
  explicit BrowseTest(const ServerDescription& d) : SpaceTest(d) {}

  // A max_refs of 0 puts no cap on references per node, as FullSizeFolderPagesThroughEveryVariable
  // shows. A non-null view id is sent as is, so tests can check that views are refused.
  uint32_t browse(const std::vector<Browse>& items, std::vector<Result>& results,
                  uint32_t max_refs = 0, NodeId view = {}) {
    uint32_t s =
        call([&](Decoder& in, Encoder& out) { return browse_service(space, session, in, out); },
             [&](Encoder& e) {
               // The three view fields go first; a null id with a zero time and version 0 browses
               // the whole space.
               e.node_id(view);
               e.date_time({});
               e.u32(0);
               e.u32(max_refs);
               e.length(static_cast<int32_t>(items.size()));
               for (const Browse& b : items) {
                 e.node_id(b.node);
                 e.u32(b.direction);
                 e.node_id(b.reference_type);
                 e.boolean(b.include_subtypes);
                 e.u32(b.class_mask);
                 e.u32(b.result_mask);
               }
             });
    // Results are decoded only on a Good service status. On a service fault the body holds no
    // result list, and clearing the vector keeps an earlier call's results from being checked by
    // mistake.
    results = s == status::Good ? decode_results(body) : std::vector<Result>{};
    return s;
  }

  // Browses a single description and expects the request as a whole to succeed. On failure it
  // returns an empty Result rather than indexing r[0], so the calling test reports the failure and
  // keeps running.
  Result browse_one(const Browse& b, uint32_t max_refs = 0) {
    std::vector<Result> r;
    EXPECT_EQ(browse({b}, r, max_refs), status::Good);
    return r.empty() ? Result{} : r[0];
  }

  // With release true the server frees the listed points and returns no references for them. With
  // release false each point yields the next page.
  uint32_t next(bool release, const std::vector<ByteString>& points, std::vector<Result>& results) {
    uint32_t s = call(
        [&](Decoder& in, Encoder& out) { return browse_next_service(space, session, in, out); },
        [&](Encoder& e) {
          e.boolean(release);
          e.length(static_cast<int32_t>(points.size()));
          for (const ByteString& p : points) e.byte_string(p);
        });
    results = s == status::Good ? decode_results(body) : std::vector<Result>{};
    return s;
  }

  // One browse-path result: its status and the target ids found.
  struct Outcome {
    uint32_t status;
    std::vector<NodeId> targets;
  };
  // Sends all paths in one request, each as its start node and its steps. Results are then read in
  // request order.
  uint32_t translate(const std::vector<std::pair<NodeId, std::vector<PathStep>>>& paths,
                     std::vector<Outcome>& results) {
    uint32_t s = call(
        [&](Decoder& in, Encoder& out) { return translate_browse_paths_service(space, in, out); },
        [&](Encoder& e) {
          e.length(static_cast<int32_t>(paths.size()));
          for (const auto& [start, steps] : paths) {
            e.node_id(start);
            e.length(static_cast<int32_t>(steps.size()));
            for (const PathStep& p : steps) {
              e.node_id(p.type);
              e.boolean(p.inverse);
              e.boolean(p.subtypes);
              e.qualified_name(p.name);
            }
          }
        });
    // Cleared before the status check, so a failed request leaves no outcomes behind.
    results.clear();
    if (s != status::Good) return s;
    Decoder d(body);
    int32_t n = d.length();
    for (int32_t i = 0; i < n; ++i) {
      Outcome o{d.status_code(), {}};
      int32_t t = d.length();
      for (int32_t k = 0; k < t; ++k) {
        o.targets.push_back(d.expanded_node_id().id);
        // Each target is followed by a uint32. It must be read to keep the decoder aligned, and
        // every target this server returns is expected to carry all ones there.
        EXPECT_EQ(d.u32(), 0xFFFFFFFFu);
      }
      results.push_back(o);
    }
    EXPECT_EQ(d.length(), 0);
    return s;
  }
};

TEST_F(BrowseTest, ObjectsShowTheServerAndTheGatewayFolders) {
  // No maximum is given, so the point must be null. The Server object comes first and the two
  // gateway folders follow in id order.
  Result r = browse_one({ns0(id::ObjectsFolder)});
  EXPECT_EQ(r.status, status::Good);
  EXPECT_TRUE(r.point.null);
  EXPECT_EQ(ids(r), (std::vector<NodeId>{ns0(id::Server), ns1(80001), ns1(80002)}));
  ASSERT_EQ(r.refs.size(), 3u);
  const Ref& g1 = r.refs[1];
  EXPECT_EQ(g1.type, ns0(id::Organizes));
  EXPECT_TRUE(g1.forward);
  EXPECT_EQ(g1.browse_name, (QualifiedName{1, "G1"}));
  EXPECT_EQ(g1.display_name.text.data, "G1");
  EXPECT_EQ(g1.node_class, id::ObjectClass);
  EXPECT_EQ(g1.type_definition, ns0(id::FolderType));
  EXPECT_EQ(r.refs[0].type_definition, ns0(id::ServerType));

  // Folder 80001 holds four variables, ns1(2) to ns1(5). In the base fixture folder 80002 is
  // empty.
  Result folder = browse_one({ns1(80001)});
  EXPECT_EQ(ids(folder), (std::vector<NodeId>{ns1(2), ns1(3), ns1(4), ns1(5)}));
  ASSERT_EQ(folder.refs.size(), 4u);
  EXPECT_EQ(folder.refs[1].browse_name, (QualifiedName{1, "Temp"}));
  EXPECT_EQ(folder.refs[1].node_class, id::VariableClass);
  EXPECT_EQ(folder.refs[1].type_definition, ns0(id::BaseDataVariableType));
  EXPECT_TRUE(browse_one({ns1(80002)}).refs.empty());
  EXPECT_TRUE(browse_one({ns1(2)}).refs.empty()) << "a variable has no children";
}

TEST_F(BrowseTest, DirectionReferenceTypeAndClassFilters) {
  struct Case {
    const char* what;
    Browse b;
    std::vector<NodeId> expected;
  };
  // Each Browse here is built from its fields by position: node, direction, reference type,
  // include_subtypes, then class_mask. For example, ns1(3) browsed both ways with a null type and
  // no subtypes returns every reference: its type definition going forward and folder 80001
  // through the inverse Organizes. Mask 1 on the Server keeps only its object children.
  const Case cases[] = {
      {"hierarchical without subtypes is only the abstract type itself",
       {ns0(id::ObjectsFolder), 0, ns0(id::HierarchicalReferences), false},
       {}},
      {"organizes",
       {ns0(id::ObjectsFolder), 0, ns0(id::Organizes), false},
       {ns0(id::Server), ns1(80001), ns1(80002)}},
      {"inverse from a variable", {ns1(3), 1}, {ns1(80001)}},
      {"inverse from a folder", {ns1(80002), 1}, {ns0(id::ObjectsFolder)}},
      {"both directions, every reference",
       {ns1(3), 2, NodeId(), false},
       {ns0(id::BaseDataVariableType), ns1(80001)}},
      {"type definition",
       {ns1(80001), 0, ns0(id::HasTypeDefinition), false},
       {ns0(id::FolderType)}},
      {"properties of the server",
       {ns0(id::Server), 0, ns0(id::HasProperty), false},
       {ns0(id::Server_ServerArray), ns0(id::Server_NamespaceArray), ns0(id::Server_ServiceLevel),
        ns0(2994)}},
      {"aggregates covers components and properties",
       {ns0(id::Server_ServerStatus), 0, ns0(id::Aggregates), true},
       {ns0(id::Server_ServerStatus_StartTime), ns0(id::Server_ServerStatus_CurrentTime),
        ns0(id::Server_ServerStatus_State), ns0(id::Server_ServerStatus_BuildInfo),
        ns0(id::Server_ServerStatus_SecondsTillShutdown),
        ns0(id::Server_ServerStatus_ShutdownReason)}},
      {"objects only",
       {ns0(id::Server), 0, ns0(id::HierarchicalReferences), true, 1},
       {ns0(id::Server_ServerCapabilities), ns0(2274), ns0(2295), ns0(2296), ns0(11715)}},
      {"subtypes",
       {ns0(id::HasChild), 0, ns0(id::HasSubtype), false},
       {ns0(id::Aggregates), ns0(id::HasSubtype)}},
      {"supertype", {ns0(id::Int32), 1, ns0(id::HasSubtype), false}, {ns0(id::Integer)}},
  };
  // SCOPED_TRACE tags each failure with the case text, because the table shares one set of checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = browse_one(c.b);
    EXPECT_EQ(r.status, status::Good);
    EXPECT_EQ(ids(r), c.expected);
  }
}

TEST_F(BrowseTest, ResultMaskLeavesOutWhatWasNotAskedFor) {
  Browse b{ns1(80001)};
  // A mask of 0 asks for no optional field, so only the target id is filled in.
  b.result_mask = 0;
  Result r = browse_one(b);
  ASSERT_EQ(r.refs.size(), 4u);
  EXPECT_EQ(r.refs[0].node, ns1(2)) << "the target is always there";
  EXPECT_TRUE(r.refs[0].type.is_null());
  EXPECT_FALSE(r.refs[0].forward);
  EXPECT_TRUE(r.refs[0].browse_name.name.null);
  EXPECT_TRUE(r.refs[0].display_name.text.null);
  EXPECT_EQ(r.refs[0].node_class, 0u);
  EXPECT_TRUE(r.refs[0].type_definition.is_null());
}

TEST_F(BrowseTest, ErrorsPerNodeAndPerRequest) {
  std::vector<Result> r;
  // These five items test errors found for each node: an unknown node, direction 3, a node that is
  // not a reference type, and a variable used as a reference type. None of them stops the valid
  // fifth item.
  ASSERT_EQ(browse({{ns1(999)},
                    {ns1(80001), 3},
                    {ns1(80001), 0, ns0(id::ObjectsFolder)},
                    {ns1(80001), 0, ns1(2)},
                    {ns1(80001)}},
                   r),
            status::Good);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].status, status::BadNodeIdUnknown);
  EXPECT_EQ(r[1].status, status::BadBrowseDirectionInvalid);
  EXPECT_EQ(r[2].status, status::BadReferenceTypeIdInvalid);
  EXPECT_EQ(r[3].status, status::BadReferenceTypeIdInvalid);
  EXPECT_EQ(r[4].status, status::Good);
  EXPECT_EQ(r[4].refs.size(), 4u);
  // A failed item carries neither references nor a continuation point.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r[i].refs.empty() && r[i].point.null);

  // These are request-level refusals, so no results are decoded. 50001 items is one over the 50000
  // per-browse limit that read_test reads from the Server's operation limits.
  EXPECT_EQ(browse({}, r), status::BadNothingToDo);
  EXPECT_EQ(browse(std::vector<Browse>(50001, Browse{ns1(2)}), r), status::BadTooManyOperations);
  EXPECT_EQ(browse({{ns1(80001)}}, r, 0, ns0(id::ViewsFolder)), 0x806B0000u)
      << "views are not supported";
}

// Adds 25 variables, ids 100 to 124, to folder 80002 and reads them in pages of 10. That gives
// pages of 10, 10 and 5. The session keeps one point while pages remain, and none after the last
// page, whose point is null.
TEST_F(BrowseTest, ContinuationPointsPageThroughALargeFolder) {
  for (int32_t i = 100; i < 125; ++i) {
    ASSERT_TRUE(space.add_variable(i, 80002, VarType::Double, kAccessRead, ""));
  }
  Result first = browse_one({ns1(80002)}, 10);
  ASSERT_EQ(first.refs.size(), 10u);
  ASSERT_FALSE(first.point.null);
  EXPECT_EQ(session.size(), 1u);

  std::vector<NodeId> all = ids(first);
  std::vector<Result> r;
  ByteString point = first.point;
  while (!point.null) {
    ASSERT_EQ(next(false, {point}, r), status::Good);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, status::Good);
    EXPECT_LE(r[0].refs.size(), 10u);
    for (const NodeId& n : ids(r[0])) all.push_back(n);
    // Each BrowseNext hands out a new point in place of the one it used, so the loop stops only
    // when a page comes back with a null point.
    EXPECT_NE(r[0].point, point) << "a used point is spent";
    point = r[0].point;
  }
  ASSERT_EQ(all.size(), 25u);
  for (int32_t i = 0; i < 25; ++i) EXPECT_EQ(all[i], ns1(100 + i));
  // Once the last page is out, the server has dropped the session's last point.
  EXPECT_EQ(session.size(), 0u);

  // A spent point, garbage, and a released one.
  ASSERT_EQ(next(false, {first.point, ByteString("junk")}, r), status::Good);
  EXPECT_EQ(r[0].status, status::BadContinuationPointInvalid);
  EXPECT_EQ(r[1].status, status::BadContinuationPointInvalid);
  // A maximum of 24 leaves one reference over, so a point is made just to be released. Releasing
  // returns Good with no references, frees the point, and makes any later use of it invalid.
  Result again = browse_one({ns1(80002)}, 24);
  ASSERT_FALSE(again.point.null);
  ASSERT_EQ(next(true, {again.point}, r), status::Good);
  EXPECT_EQ(r[0].status, status::Good);
  EXPECT_TRUE(r[0].refs.empty());
  EXPECT_EQ(session.size(), 0u);
  ASSERT_EQ(next(false, {again.point}, r), status::Good);
  EXPECT_EQ(r[0].status, status::BadContinuationPointInvalid);
  // BrowseNext with no points is refused at the request level, like an empty Browse.
  EXPECT_EQ(next(false, {}, r), status::BadNothingToDo);

  // Exactly the maximum needs no point.
  Result exact = browse_one({ns1(80002)}, 25);
  EXPECT_EQ(exact.refs.size(), 25u);
  EXPECT_TRUE(exact.point.null);
}

// A session stores at most 10 points, which matches MaxBrowseContinuationPoints in read_test. Ten
// browses of the four-child folder at one reference per page fill the store. The eleventh browse
// is refused for that node only. A browse whose result fits in one page needs no point, so it
// still succeeds.
TEST_F(BrowseTest, ASessionHoldsAtMostTheConfiguredPoints) {
  for (int i = 0; i < 10; ++i) {
    Result r = browse_one({ns1(80001)}, 1);
    EXPECT_EQ(r.status, status::Good);
    EXPECT_FALSE(r.point.null);
  }
  EXPECT_EQ(session.size(), 10u);
  Result refused = browse_one({ns1(80001)}, 1);
  EXPECT_EQ(refused.status, status::BadNoContinuationPoints);
  EXPECT_TRUE(refused.refs.empty());
  Result small = browse_one({ns1(80002)}, 1);
  EXPECT_EQ(small.status, status::Good) << "no point needed";

  BrowseContinuations other;
  std::vector<Result> r;
  // Swapping in an empty BrowseContinuations makes the next browse act as another session.
  // Swapping back restores the full store, so fresh.point is unknown to it.
  std::swap(other, session);
  Result fresh = browse_one({ns1(80001)}, 1);
  EXPECT_EQ(fresh.status, status::Good) << "points are per session";
  std::swap(other, session);
  ASSERT_EQ(next(false, {fresh.point}, r), status::Good);
  EXPECT_EQ(r[0].status, status::BadContinuationPointInvalid) << "another session's point";
}

// Builds 20000 variables with long names. Without a maximum all of them come back in one result.
// Pages of 1000 then walk the same folder in id order, 1000 to 20999, over 20 pages.
TEST_F(BrowseTest, FullSizeFolderPagesThroughEveryVariable) {
  for (int32_t i = 0; i < 20000; ++i) {
    ASSERT_TRUE(space.add_variable(1000 + i, 80002, VarType::Double, kAccessRead,
                                   "signal_with_a_long_name_" + std::to_string(i)));
  }
  Result all = browse_one({ns1(80002)});
  EXPECT_EQ(all.refs.size(), 20000u) << "no maximum: everything at once";
  EXPECT_TRUE(all.point.null);

  size_t seen = 0;
  Result page = browse_one({ns1(80002)}, 1000);
  while (true) {
    // seen counts across pages, so the check covers both the order and the total with no gap or
    // repeat.
    for (const Ref& r : page.refs) EXPECT_EQ(r.node, ns1(1000 + static_cast<uint32_t>(seen++)));
    if (page.point.null) break;
    std::vector<Result> r;
    ASSERT_EQ(next(false, {page.point}, r), status::Good);
    page = r[0];
  }
  EXPECT_EQ(seen, 20000u);
}

// One request may not make the server build or scan without bound.
class LimitsTest : public BrowseTest {
 protected:
  // Caps a response at 1000 bytes and allows 200 references to be visited per request. The bodies
  // sent are unchanged, so each limit is reached by asking for more work in one request.
  static ServerDescription limited() {
    ServerDescription d = test_description();
    d.max_response_size = 1000;
    d.max_references_visited = 200;
    return d;
  }
  // Adds 150 variables, ids 100 to 249, to folder 80002, so that one scan of it stays under the
  // 200 budget but two scans go over.
  LimitsTest() : BrowseTest(limited()) {
    for (int32_t i = 0; i < 150; ++i) {
      EXPECT_TRUE(space.add_variable(100 + i, 80002, VarType::Double, kAccessRead, ""));
    }
  }
};

TEST_F(LimitsTest, ResponsesAndScansAreBoundedPerRequest) {
  std::vector<DataValue> values;
  using Reads = std::vector<std::pair<NodeId, uint32_t>>;
  // Ten Value reads fit in 1000 bytes; a hundred do not, and the whole request fails.
  EXPECT_EQ(read(TimestampsToReturn::Both, Reads(10, {ns1(100), id::ValueAttr}), values),
            status::Good);
  EXPECT_EQ(read(TimestampsToReturn::Both, Reads(100, {ns1(100), id::ValueAttr}), values),
            status::BadResponseTooLarge);

  std::vector<Result> r;
  const Browse g2{ns1(80002)};
  // Each page of 5 stores one point, giving 1 point, then 1 + 3 = 4.
  EXPECT_EQ(browse({g2}, r, 5), status::Good);
  EXPECT_EQ(session.size(), 1u);
  EXPECT_EQ(browse({g2, g2, g2}, r, 5), status::Good) << "small pages fit";
  EXPECT_EQ(session.size(), 4u);
  // Four items at 20 references each would put 80 references in the response, more than 1000 bytes
  // holds. The points those items would have stored are dropped with the response.
  EXPECT_EQ(browse({g2, g2, g2, g2}, r, 20), status::BadResponseTooLarge);
  EXPECT_EQ(session.size(), 4u) << "the failed request's points are gone";
  Browse methods = g2;
  methods.class_mask = id::MethodClass;
  // No method is in the folder, but every reference is still scanned. Two such items need 2 × 152
  // = 304 visits, past the 200 budget, so the budget covers the whole request and not each item.
  EXPECT_EQ(browse({methods}, r), status::Good) << "152 references looked at";
  EXPECT_EQ(browse({methods, methods}, r), status::BadTooManyOperations);

  // Matching name "249", the last variable added, makes the path look through the folder's
  // references. Two such paths in one request go past the visit budget.
  const PathStep to_last{ns0(id::Organizes), false, false, {1, "249"}};
  std::vector<Outcome> found;
  EXPECT_EQ(translate({{ns1(80002), {to_last}}}, found), status::Good);
  EXPECT_EQ(translate({{ns1(80002), {to_last}}, {ns1(80002), {to_last}}}, found),
            status::BadTooManyOperations);
}

class TranslateTest : public BrowseTest {};

TEST_F(TranslateTest, PathsByBrowseName) {
  const NodeId hier = ns0(id::HierarchicalReferences);
  // A downward step along any hierarchical reference, subtypes included, matched by browse name.
  auto down = [&](uint16_t ns, const char* name) {
    return PathStep{hier, false, true, {ns, name}};
  };
  // Objects -> G1 -> Objects -> ... -> G1: 2 * n elements.
  auto up_and_down = [&](int n) {
    std::vector<PathStep> path;
    for (int i = 0; i < n; ++i) {
      path.push_back(down(1, "G1"));
      path.push_back(PathStep{hier, true, true, {0, "Objects"}});
    }
    path.pop_back();
    return path;
  };
  struct Case {
    const char* what;
    NodeId start;
    std::vector<PathStep> path;
    uint32_t status;
    std::vector<NodeId> targets;
  };
  // Unlike Browse, a reference type that is not a reference type, or an abstract type without
  // subtypes, gives BadNoMatch and not an id error. An empty path, an empty name and an unknown
  // start are errors for that path only.
  const Case cases[] = {
      {"standard",
       ns0(id::RootFolder),
       {down(0, "Objects"), down(0, "Server"), down(0, "ServerStatus"), down(0, "CurrentTime")},
       status::Good,
       {ns0(id::Server_ServerStatus_CurrentTime)}},
      {"gateway", ns0(id::ObjectsFolder), {down(1, "G1"), down(1, "Temp")}, status::Good, {ns1(3)}},
      {"inverse",
       ns1(3),
       {PathStep{ns0(id::Organizes), true, false, {1, "G1"}}},
       status::Good,
       {ns1(80001)}},
      {"any reference type",
       ns1(80001),
       {PathStep{NodeId(), false, false, {0, "FolderType"}}},
       status::Good,
       {ns0(id::FolderType)}},
      {"wrong namespace", ns0(id::ObjectsFolder), {down(0, "G1")}, status::BadNoMatch, {}},
      {"no such child",
       ns0(id::ObjectsFolder),
       {down(1, "G1"), down(1, "Nope")},
       status::BadNoMatch,
       {}},
      {"type without subtypes",
       ns0(id::ObjectsFolder),
       {PathStep{hier, false, false, {1, "G1"}}},
       status::BadNoMatch,
       {}},
      {"not a reference type",
       ns0(id::ObjectsFolder),
       {PathStep{ns0(id::ObjectsFolder), false, true, {1, "G1"}}},
       status::BadNoMatch,
       {}},
      {"empty path", ns0(id::ObjectsFolder), {}, status::BadNothingToDo, {}},
      {"empty name", ns0(id::ObjectsFolder), {down(1, "")}, status::BadBrowseNameInvalid, {}},
      {"unknown start", ns1(4242), {down(1, "G1")}, status::BadNodeIdUnknown, {}},
      {"a long path", ns0(id::ObjectsFolder), up_and_down(32), status::Good, {ns1(80001)}},
      {"too deep", ns0(id::ObjectsFolder), up_and_down(33), status::BadTooManyOperations, {}},
  };
  // All cases go in one request, so outcome i belongs to case i and a bad path never fails the
  // request as a whole.
  std::vector<std::pair<NodeId, std::vector<PathStep>>> all;
  for (const Case& c : cases) all.emplace_back(c.start, c.path);
  std::vector<Outcome> r;
  ASSERT_EQ(translate(all, r), status::Good);
  ASSERT_EQ(r.size(), std::size(cases));
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(r[i].status, cases[i].status);
    EXPECT_EQ(r[i].targets, cases[i].targets);
  }
  EXPECT_EQ(translate({}, r), status::BadNothingToDo);
}

// RegisterNodes returns each id unchanged and in order, including a string id in namespace 3 that
// the space does not hold, so no lookup is checked. UnregisterNodes answers with an empty body.
// Both refuse a zero count with BadNothingToDo.
TEST_F(SpaceTest, RegisterGivesTheIdsBack) {
  NodeId text_id;
  text_id.ns = 3;
  text_id.kind = NodeId::Kind::String;
  text_id.text = "anything";
  const std::vector<NodeId> nodes{ns1(2), ns0(id::Server), text_id};
  auto fill = [&](Encoder& e) {
    e.length(static_cast<int32_t>(nodes.size()));
    for (const NodeId& n : nodes) e.node_id(n);
  };
  ASSERT_EQ(
      call([&](Decoder& in, Encoder& out) { return register_nodes_service(space, in, out); }, fill),
      status::Good);
  Decoder d(body);
  ASSERT_EQ(d.length(), 3);
  for (const NodeId& n : nodes) EXPECT_EQ(d.node_id(), n);
  EXPECT_EQ(d.remaining(), 0u);

  ASSERT_EQ(
      call([&](Decoder& in, Encoder& out) { return unregister_nodes_service(space, in, out); },
           fill),
      status::Good);
  EXPECT_TRUE(body.empty());
  // Both services take the same arguments, so one loop over the two function pointers checks the
  // empty request for each.
  for (auto service : {register_nodes_service, unregister_nodes_service}) {
    EXPECT_EQ(call([&](Decoder& in, Encoder& out) { return service(space, in, out); },
                   [](Encoder& e) { e.length(0); }),
              status::BadNothingToDo);
  }
}

}  // namespace
}  // namespace orv::ua::test
