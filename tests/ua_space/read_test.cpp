// Read: the attributes of every node class, the gateway's values and their times, index
// ranges, the Server object's status and limits, and the request-level checks.

#include <cmath>
#include <optional>

#include "space_fixture.h"

namespace orv::ua::test {
namespace {

// Exact field-by-field equality, so a double such as 7.25 must come back bit for bit.
bool same(const Variant& a, const Variant& b) {
  return a.is_array == b.is_array && a.type == b.type && a.scalar == b.scalar && a.array == b.array;
}

// Builds a String array Variant from plain strings, in the form the space returns for namespace
// and server arrays.
Variant strings(std::vector<std::string> items) {
  std::vector<Value> v;
  for (auto& s : items) v.emplace_back(UaString(std::move(s)));
  return Variant::array_of(BuiltinType::String, std::move(v));
}

TEST_F(SpaceTest, EveryNodeClassAnswersItsAttributesAndOnlyThose) {
  using namespace id;
  struct Case {
    NodeId node;
    uint32_t attribute;
    std::optional<Variant> value;  // nullopt: BadAttributeIdInvalid
  };
  // nullopt means the attribute does not belong to that node class: the read must give
  // BadAttributeIdInvalid and no value. Node classes appear as their NodeClass numbers: 1 for
  // object, 2 for variable, 8 for object type, 16 for variable type, 32 for reference type and 64
  // for data type. The access levels follow the read bit 1 and the write bit 2, so 3 means
  // readable and writable. Attribute ids 0 and 99 are outside the defined ones.
  const Case cases[] = {
      // A gateway variable.
      {ns1(2), NodeIdAttr, Variant::of(ns1(2))},
      {ns1(2), NodeClassAttr, Variant::of(int32_t{2})},
      {ns1(2), BrowseNameAttr, Variant::of(QualifiedName{1, "Switch"})},
      {ns1(2), DisplayNameAttr, Variant::of(LocalizedText{UaString(), "Switch"})},
      {ns1(2), DescriptionAttr, Variant::of(LocalizedText{})},
      {ns1(2), WriteMaskAttr, Variant::of(uint32_t{0})},
      {ns1(2), UserWriteMaskAttr, Variant::of(uint32_t{0})},
      {ns1(2), DataTypeAttr, Variant::of(ns0(Boolean))},
      {ns1(4), DataTypeAttr, Variant::of(ns0(Int32))},
      {ns1(3), DataTypeAttr, Variant::of(ns0(Double))},
      {ns1(2), ValueRankAttr, Variant::of(int32_t{-1})},
      {ns1(2), ArrayDimensionsAttr, Variant{}},
      {ns1(2), AccessLevelAttr, Variant::of(uint8_t{3})},
      {ns1(4), UserAccessLevelAttr, Variant::of(uint8_t{2})},
      {ns1(5), AccessLevelAttr, Variant::of(uint8_t{0})},
      {ns1(2), MinimumSamplingIntervalAttr, Variant::of(0.0)},
      {ns1(2), HistorizingAttr, Variant::of(false)},
      {ns1(2), IsAbstractAttr, std::nullopt},
      {ns1(2), EventNotifierAttr, std::nullopt},
      {ns1(2), 0, std::nullopt},
      {ns1(2), 99, std::nullopt},
      // A gateway folder.
      {ns1(80001), NodeClassAttr, Variant::of(int32_t{1})},
      {ns1(80001), BrowseNameAttr, Variant::of(QualifiedName{1, "G1"})},
      {ns1(80001), EventNotifierAttr, Variant::of(uint8_t{0})},
      {ns1(80001), ValueAttr, std::nullopt},
      {ns1(80001), DataTypeAttr, std::nullopt},
      // Standard nodes of each class.
      {ns0(ObjectsFolder), BrowseNameAttr, Variant::of(QualifiedName{0, "Objects"})},
      {ns0(Organizes), NodeClassAttr, Variant::of(int32_t{32})},
      {ns0(Organizes), IsAbstractAttr, Variant::of(false)},
      {ns0(Organizes), SymmetricAttr, Variant::of(false)},
      {ns0(Organizes), InverseNameAttr, Variant::of(LocalizedText{UaString(), "OrganizedBy"})},
      {ns0(HierarchicalReferences), IsAbstractAttr, Variant::of(true)},
      {ns0(References), SymmetricAttr, Variant::of(true)},
      {ns0(Organizes), ValueAttr, std::nullopt},
      {ns0(Int32), NodeClassAttr, Variant::of(int32_t{64})},
      {ns0(Int32), BrowseNameAttr, Variant::of(QualifiedName{0, "Int32"})},
      {ns0(BaseDataType), IsAbstractAttr, Variant::of(true)},
      {ns0(Int32), SymmetricAttr, std::nullopt},
      {ns0(FolderType), NodeClassAttr, Variant::of(int32_t{8})},
      {ns0(FolderType), IsAbstractAttr, Variant::of(false)},
      {ns0(BaseDataVariableType), NodeClassAttr, Variant::of(int32_t{16})},
      {ns0(BaseDataVariableType), DataTypeAttr, Variant::of(ns0(BaseDataType))},
      {ns0(BaseDataVariableType), ValueRankAttr, Variant::of(int32_t{-2})},
      {ns0(BaseVariableType), IsAbstractAttr, Variant::of(true)},
      {ns0(BaseDataVariableType), AccessLevelAttr, std::nullopt},
      {ns0(Server_NamespaceArray), ValueRankAttr, Variant::of(int32_t{1})},
      {ns0(Server_NamespaceArray), ArrayDimensionsAttr,
       Variant::array_of(BuiltinType::UInt32, {Value(uint32_t{0})})},
      {ns0(Server_NamespaceArray), DataTypeAttr, Variant::of(ns0(String))},
      {ns0(Server_NamespaceArray), AccessLevelAttr, Variant::of(uint8_t{1})},
      {ns0(Server_ServerStatus), DataTypeAttr, Variant::of(ns0(ServerStatusDataTypeType))},
      {ns0(Server), EventNotifierAttr, Variant::of(uint8_t{0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node.to_string() + " attribute " + std::to_string(c.attribute));
    DataValue v = read_one(c.node, c.attribute);
    if (!c.value) {
      EXPECT_TRUE(v.has_status);
      EXPECT_EQ(v.status, status::BadAttributeIdInvalid);
      EXPECT_FALSE(v.has_value);
      continue;
    }
    // A Good result is sent with no status, so any status here is printed in hex to help find the
    // failure.
    EXPECT_FALSE(v.has_status) << std::hex << v.status;
    ASSERT_TRUE(v.has_value);
    EXPECT_TRUE(same(v.value, *c.value));
    EXPECT_FALSE(v.has_source_time || v.has_server_time) << "times belong to values only";
  }
}

TEST_F(SpaceTest, UnknownNodesAreReportedPerNode) {
  NodeId text_id;
  text_id.ns = 1;
  text_id.kind = NodeId::Kind::String;
  text_id.text = "2";
  // A string id whose text is "2" does not match the numeric id 2, and the same number in
  // namespace 2 is unknown too.
  for (const NodeId& node : {ns1(999), NodeId(2, 2), ns0(999999), text_id}) {
    DataValue v = read_one(node, id::ValueAttr);
    EXPECT_EQ(v.status, status::BadNodeIdUnknown) << node.to_string();
    EXPECT_FALSE(v.has_value);
  }
}

TEST_F(SpaceTest, GatewayValuesCarryTheirStatusAndTheTimesAskedFor) {
  // ns1(2) is Boolean, so the stored 1 reads back as true with no status. ns1(3) keeps a bad
  // status alongside its value. Each call gives distinct source and server times, so a swapped
  // time would show.
  space.set_value(2, 1, 0, DateTime{kT0 + 10}, DateTime{kT0 + 20});
  space.set_value(3, 7.25, status::BadWaitingForInitialData, DateTime{kT0 + 30},
                  DateTime{kT0 + 40});
  struct Case {
    TimestampsToReturn ttr;
    bool source, server;
  };
  for (const Case& c :
       {Case{TimestampsToReturn::Source, true, false},
        Case{TimestampsToReturn::Server, false, true}, Case{TimestampsToReturn::Both, true, true},
        Case{TimestampsToReturn::Neither, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.ttr));
    std::vector<DataValue> r;
    ASSERT_EQ(read(c.ttr, {{ns1(2), id::ValueAttr}, {ns1(3), id::ValueAttr}}, r), status::Good);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(same(r[0].value, Variant::of(true)));
    EXPECT_FALSE(r[0].has_status);
    EXPECT_TRUE(same(r[1].value, Variant::of(7.25)));
    EXPECT_EQ(r[1].status, status::BadWaitingForInitialData);
    EXPECT_EQ(r[0].has_source_time, c.source);
    EXPECT_EQ(r[0].has_server_time, c.server);
    if (c.source) {
      EXPECT_EQ(r[1].source_time.ticks, kT0 + 30);
    }
    if (c.server) {
      EXPECT_EQ(r[1].server_time.ticks, kT0 + 40);
    }
  }
}

// Ranges apply only to array or string values. A scalar number with any range has no data. "x"
// does not parse, and "2:1" runs backwards. The two-element namespace array clips "0:7" to both
// entries and has nothing at "2". "0:1,0:1" asks for a second dimension it does not have.
// Characters 4 to 11 of the product URI read in ServerObjectDescribesTheServer are "orvastel".
TEST_F(SpaceTest, ValueErrorsAndIndexRanges) {
  struct Case {
    NodeId node;
    std::string range;
    uint32_t status;
    std::optional<Variant> value;
  };
  const Case cases[] = {
      {ns1(5), "", status::BadNotReadable, std::nullopt},
      {ns1(4), "", status::BadNotReadable, std::nullopt},
      {ns1(3), "1", status::BadIndexRangeNoData, std::nullopt},
      {ns1(3), "x", status::BadIndexRangeInvalid, std::nullopt},
      {ns1(3), "2:1", status::BadIndexRangeInvalid, std::nullopt},
      {ns0(id::Server_NamespaceArray), "1", status::Good, strings({"urn:orvastel:gateway"})},
      {ns0(id::Server_NamespaceArray), "0:7", status::Good,
       strings({"http://opcfoundation.org/UA/", "urn:orvastel:gateway"})},
      {ns0(id::Server_NamespaceArray), "2", status::BadIndexRangeNoData, std::nullopt},
      {ns0(id::Server_NamespaceArray), "0:1,0:1", status::BadIndexRangeNoData, std::nullopt},
      {ns0(id::Server_ServerStatus_BuildInfo_ProductUri), "4:11", status::Good,
       Variant::of(UaString("orvastel"))},
      {ns0(id::Server_ServiceLevel), "0", status::BadIndexRangeNoData, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node.to_string() + " [" + c.range + "]");
    DataValue v = read_one(c.node, id::ValueAttr, c.range);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.has_value, c.value.has_value());
    if (c.value) {
      EXPECT_TRUE(same(v.value, *c.value));
    }
  }
}

TEST_F(SpaceTest, ServerObjectDescribesTheServer) {
  // The ServerStatus value is an ExtensionObject with a binary body (encoding 1). Its fields are
  // decoded here in order: start time, current time, state, the build info strings, build time,
  // seconds until shutdown, and shutdown reason. The body must end after them.
  DataValue status_value = read_one(ns0(id::Server_ServerStatus), id::ValueAttr);
  ASSERT_TRUE(status_value.has_value);
  const auto* ext = std::get_if<ExtensionObject>(&status_value.value.scalar);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->type_id, ns0(id::ServerStatusDataType));
  EXPECT_EQ(ext->encoding, 1);
  Decoder d(ext->body);
  EXPECT_EQ(d.date_time().ticks, kT0 - 5000) << "start time";
  EXPECT_EQ(d.date_time().ticks, now.ticks) << "current time";
  EXPECT_EQ(d.i32(), 0) << "running";
  EXPECT_EQ(d.string().data, "urn:orvastel:gateway:product");
  EXPECT_EQ(d.string().data, "Orvastel");
  EXPECT_EQ(d.string().data, "Orvastel");
  EXPECT_EQ(d.string().data, "1");
  EXPECT_EQ(d.string().data, "7");
  EXPECT_EQ(d.date_time().ticks, kT0 - 1000);
  EXPECT_EQ(d.u32(), 0u);
  d.localized_text();
  EXPECT_EQ(d.remaining(), 0u);
  EXPECT_EQ(status_value.server_time.ticks, now.ticks);

  struct Case {
    uint32_t node;
    Variant value;
  };
  // The 50000 limits match the request checks in this file and in browse_test. A limit of 0 is
  // given for services this space does not offer. The 10 continuation points match
  // ASessionHoldsAtMostTheConfiguredPoints.
  const Case cases[] = {
      {id::Server_ServerArray, strings({"urn:orvastel:gateway"})},
      {id::Server_NamespaceArray,
       strings({"http://opcfoundation.org/UA/", "urn:orvastel:gateway"})},
      {id::Server_ServerStatus_CurrentTime, Variant::of(now)},
      {id::Server_ServerStatus_StartTime, Variant::of(DateTime{kT0 - 5000})},
      {id::Server_ServerStatus_State, Variant::of(int32_t{0})},
      {id::Server_ServerStatus_BuildInfo_ProductName, Variant::of(UaString("Orvastel"))},
      {id::Server_ServerStatus_SecondsTillShutdown, Variant::of(uint32_t{0})},
      {id::Server_ServiceLevel, Variant::of(uint8_t{255})},
      {id::OperationLimits_MaxNodesPerRead, Variant::of(uint32_t{50000})},
      {id::OperationLimits_MaxNodesPerWrite, Variant::of(uint32_t{50000})},
      {id::OperationLimits_MaxNodesPerBrowse, Variant::of(uint32_t{50000})},
      {id::OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds, Variant::of(uint32_t{50000})},
      {id::OperationLimits_MaxNodesPerRegisterNodes, Variant::of(uint32_t{50000})},
      {id::OperationLimits_MaxMonitoredItemsPerCall, Variant::of(uint32_t{50000})},
      {id::OperationLimits_MaxNodesPerMethodCall, Variant::of(uint32_t{0})},
      {id::OperationLimits_MaxNodesPerHistoryReadData, Variant::of(uint32_t{0})},
      {id::Server_ServerCapabilities_MaxBrowseContinuationPoints, Variant::of(uint16_t{10})},
      {2269, strings({"http://opcfoundation.org/UA-Profile/Server/EmbeddedUA2017"})},
      {2294, Variant::of(false)},       // ServerDiagnostics/EnabledFlag
      {3709, Variant::of(int32_t{0})},  // ServerRedundancy/RedundancySupport: None
  };
  for (const Case& c : cases) {
    DataValue v = read_one(ns0(c.node), id::ValueAttr);
    EXPECT_FALSE(v.has_status) << c.node;
    EXPECT_TRUE(same(v.value, c.value)) << c.node;
  }
  // The Server's objects generic clients look for, with nothing in them to report.
  const std::pair<uint32_t, const char*> objects[] = {{2274, "ServerDiagnostics"},
                                                      {2295, "VendorServerInfo"},
                                                      {2296, "ServerRedundancy"},
                                                      {11715, "Namespaces"}};
  for (const auto& [num, name] : objects) {
    DataValue v = read_one(ns0(num), id::BrowseNameAttr);
    EXPECT_FALSE(v.has_status) << name;
    EXPECT_TRUE(same(v.value, Variant::of(QualifiedName{0, name}))) << name;
  }
  EXPECT_TRUE(same(read_one(ns0(3709), id::DataTypeAttr).value, Variant::of(ns0(851))));
}

TEST_F(SpaceTest, RequestLevelChecks) {
  std::vector<DataValue> r;
  // An empty read and 50001 nodes are refused at the request level; exactly 50000 pass and give
  // one value each.
  EXPECT_EQ(read(TimestampsToReturn::Both, {}, r), status::BadNothingToDo);
  std::vector<std::pair<NodeId, uint32_t>> many(50001, {ns1(2), id::ValueAttr});
  EXPECT_EQ(read(TimestampsToReturn::Both, many, r), status::BadTooManyOperations);
  many.resize(50000);
  EXPECT_EQ(read(TimestampsToReturn::Both, many, r), status::Good);
  EXPECT_EQ(r.size(), 50000u);
  // The four defined modes are 0 to 3, so 4 is refused for the whole request.
  EXPECT_EQ(read(static_cast<TimestampsToReturn>(4), {{ns1(2), id::ValueAttr}}, r),
            status::BadTimestampsToReturnInvalid);
  // Sends one Value read of ns1(2), with timestamps set to 2, to try one max age at a time.
  auto with_age = [&](double age) {
    return call([&](Decoder& in, Encoder& out) { return read_service(space, in, out, now); },
                [&](Encoder& e) {
                  e.f64(age);
                  e.u32(2);
                  e.length(1);
                  e.node_id(ns1(2));
                  e.u32(id::ValueAttr);
                  e.null_string();
                  e.qualified_name({});
                });
  };
  EXPECT_EQ(with_age(-1), status::BadMaxAgeInvalid);
  EXPECT_EQ(with_age(1e9), status::Good) << "any age is served from the current value";
}

TEST_F(SpaceTest, DataEncodingOfARead) {
  struct Case {
    uint32_t attribute;
    QualifiedName encoding;
    uint32_t status;
  };
  // The encoding name applies only to Value. The default binary name, or an empty one, is
  // accepted. The XML name, or the same name in namespace 1, is unsupported. Any encoding on
  // another attribute is invalid.
  const Case cases[] = {
      {id::ValueAttr, {0, "Default Binary"}, status::Good},
      {id::ValueAttr, {0, ""}, status::Good},
      {id::ValueAttr, {0, "Default XML"}, status::BadDataEncodingUnsupported},
      {id::ValueAttr, {1, "Default Binary"}, status::BadDataEncodingUnsupported},
      {id::BrowseNameAttr, {0, "Default Binary"}, status::BadDataEncodingInvalid},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(call([&](Decoder& in, Encoder& out) { return read_service(space, in, out, now); },
                   [&](Encoder& e) {
                     e.f64(0);
                     e.u32(2);
                     e.length(1);
                     e.node_id(ns1(3));
                     e.u32(c.attribute);
                     e.null_string();
                     e.qualified_name(c.encoding);
                   }),
              status::Good);
    Decoder d(body);
    ASSERT_EQ(d.length(), 1);
    DataValue v = d.data_value();
    // The error comes back inside the one DataValue while the request stays Good, and only a Good
    // result carries a value.
    EXPECT_EQ(v.has_status ? v.status : status::Good, c.status) << c.encoding.name.data;
    EXPECT_EQ(v.has_value, c.status == status::Good);
  }
}

}  // namespace
}  // namespace orv::ua::test
