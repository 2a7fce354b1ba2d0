// Building the gateway's nodes, value conversion and change reports, and the shape of the
// standard nodes as a client walks them.

#include <cmath>
#include <limits>
#include <set>

#include "space_fixture.h"

namespace orv::ua::test {
namespace {

// Index 9 is tried five times below, each with a different flaw, so the final lookup of ns1(9)
// shows that no refused attempt left a node behind.
TEST_F(SpaceTest, RegistrationRefusesWhatCannotBeANode) {
  EXPECT_FALSE(space.add_folder(80001, "again")) << "taken by a folder";
  EXPECT_FALSE(space.add_folder(2, "again")) << "taken by a variable";
  EXPECT_FALSE(space.add_folder(-1, "negative"));
  EXPECT_FALSE(space.add_variable(2, 80001, VarType::Double, 1, "again"));
  EXPECT_FALSE(space.add_variable(80002, 80001, VarType::Double, 1, "a folder's index"));
  EXPECT_FALSE(space.add_variable(-7, 80001, VarType::Double, 1, "negative"));
  EXPECT_FALSE(space.add_variable(9, 77, VarType::Double, 1, "unknown folder"));
  EXPECT_FALSE(space.add_variable(9, 2, VarType::Double, 1, "a variable as folder"));
  // A VarType made from a raw integer stands for a type the space does not accept.
  EXPECT_FALSE(space.add_variable(9, 80001, static_cast<VarType>(3), 1, "unknown type"));
  EXPECT_EQ(space.find(ns1(9)), kNoNode) << "nothing of the refused ones stays";

  // Index 0 and an empty name are accepted because only negative indexes are refused. Folder 0
  // then lets variable 9 succeed, where folder 77 failed above.
  EXPECT_TRUE(space.add_folder(0, ""));
  // The access mask is passed as 0xFF so that the AccessLevel read below shows which bits survive
  // registration.
  EXPECT_TRUE(space.add_variable(9, 0, VarType::Int32, 0xFF, ""));
  EXPECT_EQ(read_one(ns1(0), id::BrowseNameAttr).value.scalar, Value(QualifiedName{1, "0"}))
      << "an empty name becomes the index";
  EXPECT_EQ(read_one(ns1(9), id::DisplayNameAttr).value.scalar,
            Value(LocalizedText{UaString(), "9"}));
  EXPECT_EQ(read_one(ns1(9), id::AccessLevelAttr).value.scalar, Value(uint8_t{3}))
      << "only the read and write bits";
  // Five counts the fixture's variables 2, 3, 4 and 5 plus 9; folder 0 adds nothing to the count.
  EXPECT_EQ(space.variable_count(), 5u);
  // variable_index maps a handle back to the gateway index it was registered with.
  EXPECT_EQ(space.variable_index(space.find_variable(ns1(9))), 9);
  EXPECT_EQ(space.find_variable(ns1(0)), kNoVariable) << "a folder";
  // A namespace-0 variable is a node of the space but not a gateway variable, so find_variable
  // misses it.
  EXPECT_EQ(space.find_variable(ns0(id::Server_ServiceLevel)), kNoVariable);
}

TEST_F(SpaceTest, ValuesAreConvertedAndOnlyChangesAreReported) {
  std::vector<VariableHandle> changed;
  space.on_change = [&](VariableHandle h) { changed.push_back(h); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // source and server are tick offsets from kT0, and a status of 0 means Good. A report is
  // expected whenever the stored value, status or either timestamp differs from what the previous
  // row left.
  struct Case {
    int32_t index;
    double value;
    uint32_t status;
    int64_t source, server;
    bool reported;
    Value seen;
  };
  // The rows run in order on shared state, so each row's reported flag compares it with the row
  // above. A Boolean turns any nonzero value into true and NaN into false. An Int32 truncates
  // toward zero (3.9 gives 3, -2.5 gives -2) and wraps modulo 2^32 (2^32+5 gives 5, 2^31 gives
  // -2^31); infinity and NaN both give 0. A Double is stored as given, so a second NaN is no
  // change, while -0.0 after NaN is one.
  const Case cases[] = {
      {2, 5, 0, 1, 1, true, Value(true)},
      {2, -0.5, 0, 1, 1, false, Value(true)},  // still true
      {2, nan, 0, 1, 1, true, Value(false)},
      {2, 0, 0, 1, 1, false, Value(false)},
      {2, 0, 0, 2, 1, true, Value(false)},  // source time
      {2, 0, 0, 2, 3, true, Value(false)},  // server time
      {2, 0, status::BadNoCommunication, 2, 3, true, Value(false)},
      {4, 3.9, 0, 1, 1, true, Value(int32_t{3})},
      {4, 3.2, 0, 1, 1, false, Value(int32_t{3})},
      {4, -2.5, 0, 1, 1, true, Value(int32_t{-2})},
      {4, 4294967296.0 + 5, 0, 1, 1, true, Value(int32_t{5})},
      {4, 2147483648.0, 0, 1, 1, true, Value(int32_t{-2147483647 - 1})},
      {4, inf, 0, 1, 1, true, Value(int32_t{0})},
      {4, nan, 0, 1, 1, false, Value(int32_t{0})},
      {3, nan, 0, 1, 1, true, Value(nan)},
      {3, nan, 0, 1, 1, false, Value(nan)},  // the same NaN is no change
      {3, -0.0, 0, 1, 1, true, Value(-0.0)},
      {3, 1e300, 0, 1, 1, true, Value(1e300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " <- " + std::to_string(c.value));
    changed.clear();
    // Every row targets a registered variable, so set_value succeeds each time; the failing calls
    // are at the end.
    ASSERT_TRUE(space.set_value(c.index, c.value, c.status, DateTime{kT0 + c.source},
                                DateTime{kT0 + c.server}));
    EXPECT_EQ(changed.size(), c.reported ? 1u : 0u);
    VariableHandle h = space.variable_by_index(c.index);
    if (c.reported) {
      EXPECT_EQ(changed[0], h);
    }
    DataValue v;
    space.read_variable(h, v);
    // NaN never compares equal, so a NaN expectation is checked with isnan and not by Value
    // equality.
    if (const double* d = std::get_if<double>(&c.seen); d && std::isnan(*d)) {
      EXPECT_TRUE(std::isnan(std::get<double>(v.value.scalar)));
    } else {
      EXPECT_EQ(v.value.scalar, c.seen);
      // Double equality treats -0.0 and 0.0 as equal, so the sign bit is compared separately to
      // prove -0.0 is kept.
      if (const double* d2 = std::get_if<double>(&c.seen)) {
        EXPECT_EQ(std::signbit(*d2), std::signbit(std::get<double>(v.value.scalar)));
      }
    }
    // has_status is set only for a nonzero status, so a Good value carries no status field.
    EXPECT_EQ(v.has_status, c.status != 0);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.source_time.ticks, kT0 + c.source);
    EXPECT_EQ(v.server_time.ticks, kT0 + c.server);
  }
  changed.clear();
  // The unknown index, the folder and the negative index are all refused, and none of them fires
  // on_change.
  EXPECT_FALSE(space.set_value(77, 1, 0, DateTime{kT0}, DateTime{kT0}));
  EXPECT_FALSE(space.set_value(80001, 1, 0, DateTime{kT0}, DateTime{kT0})) << "a folder";
  EXPECT_FALSE(space.set_value(-1, 1, 0, DateTime{kT0}, DateTime{kT0}));
  EXPECT_TRUE(changed.empty());
}

// Every standard node hangs below Root, answers its attributes, and each of its hierarchical
// references is seen from both ends.
TEST_F(SpaceTest, StandardNodesFormAConsistentTree) {
  // This is a depth-first walk from Root. seen skips nodes already visited, because a node can be
  // the target of more than one hierarchical reference.
  std::set<NodeRef> seen;
  std::vector<NodeRef> todo{space.find(ns0(id::RootFolder))};
  while (!todo.empty()) {
    NodeRef n = todo.back();
    todo.pop_back();
    if (!seen.insert(n).second) continue;
    // Attribute ids 1 through 22 are tried, and has_attribute filters out those the node's class
    // lacks. Only the Value attribute may fail, and only with BadNotReadable, as for the gateway's
    // variable 5, which has no access.
    for (uint32_t a = 1; a <= 22; ++a) {
      if (!space.has_attribute(n, a)) continue;
      DataValue v = space.read(n, a, "", now);
      bool unreadable = a == id::ValueAttr && v.status == status::BadNotReadable;
      EXPECT_TRUE(!v.has_status || unreadable)
          << space.node_id(n).to_string() << " attribute " << a << std::hex << " " << v.status;
    }
    for (size_t i = 0; i < space.reference_count(n); ++i) {
      AddressSpace::Reference r = space.reference(n, i);
      ASSERT_NE(r.target, kNoNode);
      // A HasTypeDefinition reference is not checked for a mirror. It must point forward and agree
      // with type_definition.
      if (r.type == id::HasTypeDefinition) {
        EXPECT_TRUE(r.forward);
        EXPECT_EQ(space.node_id(r.target), space.type_definition(n));
        continue;
      }
      // Every other reference must be mirrored at its target by one of the same type, in the
      // opposite direction, pointing back at n.
      bool back = false;
      for (size_t k = 0; k < space.reference_count(r.target); ++k) {
        AddressSpace::Reference b = space.reference(r.target, k);
        back = back || (b.type == r.type && b.forward != r.forward && b.target == n);
      }
      EXPECT_TRUE(back) << space.node_id(n).to_string() << " -> "
                        << space.node_id(r.target).to_string();
      // Only forward hierarchical references extend the walk. Inverse references lead back up the
      // tree, and non-hierarchical ones such as HasTypeDefinition are not followed.
      if (r.forward && space.is_subtype(r.type, id::HierarchicalReferences)) {
        todo.push_back(r.target);
      }
    }
  }
  // Reaching these nodes shows that server objects, data types, object and variable types, and
  // reference types are all linked below Root, not merely registered.
  for (uint32_t must : {id::ObjectsFolder, id::Server, id::Server_ServerStatus_CurrentTime,
                        id::OperationLimits_MaxNodesPerRead, id::HasProperty, id::Int32,
                        id::FolderType, id::BaseDataVariableType, id::ServerType, id::PropertyType,
                        id::GeneratesEvent, id::HasNotifier}) {
    EXPECT_TRUE(seen.count(space.find(ns0(must)))) << must;
  }
  // Reaching the empty folder G2 and variable 5, which has no access, shows that gateway nodes are
  // linked whatever their content or access.
  for (uint32_t gateway : {80001u, 80002u, 2u, 5u})
    EXPECT_TRUE(seen.count(space.find(ns1(gateway))));
}

// is_subtype is true for a type itself and for any ancestor, for example HasProperty through
// Aggregates. It is false for unrelated branches and in the reverse direction, from a base to its
// subtype.
TEST_F(SpaceTest, ReferenceTypeHierarchy) {
  using namespace id;
  struct Case {
    uint32_t type, base;
    bool is;
  };
  const Case cases[] = {
      {Organizes, HierarchicalReferences, true},
      {HasComponent, HierarchicalReferences, true},
      {HasProperty, HierarchicalReferences, true},
      {HasProperty, Aggregates, true},
      {HasSubtype, HasChild, true},
      {HasNotifier, HasEventSource, true},
      {HasTypeDefinition, NonHierarchicalReferences, true},
      {HasEncoding, References, true},
      {Organizes, Organizes, true},
      {HasTypeDefinition, HierarchicalReferences, false},
      {Organizes, HasChild, false},
      {HierarchicalReferences, Organizes, false},
  };
  for (const Case& c : cases) EXPECT_EQ(space.is_subtype(c.type, c.base), c.is) << c.type;
}

}  // namespace
}  // namespace orv::ua::test
