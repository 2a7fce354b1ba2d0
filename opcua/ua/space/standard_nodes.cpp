// The nodes of namespace 0 a client looks for: the folders, the type hierarchies it browses
// with subtypes, and the Server object with its status and limits.

#include <string>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/ids.h"
#include "opcua/ua/space/address_space.h"
#include "opcua/ua/space/node.h"

namespace orv::ua {

namespace {

// Standard nodes not in the shared id table.
constexpr uint32_t kAuditing = 2994;
// Each of these numbers is used twice, once as a node id in build_standard_nodes and once as a
// case label in standard_value, so a node added here without a case in standard_value reads as the
// default UInt32 zero.
constexpr uint32_t kServerProfileArray = 2269;
constexpr uint32_t kLocaleIdArray = 2271;
constexpr uint32_t kMinSupportedSampleRate = 2272;
constexpr uint32_t kMaxQueryContinuationPoints = 2736;
constexpr uint32_t kMaxHistoryContinuationPoints = 2737;
constexpr uint32_t kMaxByteStringLength = 12911;
// The Server object's parts every client may look for, even when they say "none here".
constexpr uint32_t kServerDiagnosticsType = 2020, kVendorServerInfoType = 2033,
                   kServerRedundancyType = 2034, kNamespacesType = 11645;
// Serves both as the id of the RedundancySupport data type node and as the data type of the
// RedundancySupport property below.
constexpr uint32_t kRedundancySupport = 851;  // the enumeration
constexpr uint32_t kServerDiagnostics = 2274, kServerDiagnostics_EnabledFlag = 2294,
                   kVendorServerInfo = 2295, kServerRedundancy = 2296,
                   kServerRedundancy_RedundancySupport = 3709, kNamespaces = 11715;
// Data type ids that are only added as leaves under BaseDataType; nothing else here refers to
// them.
constexpr uint32_t kXmlElement = 16, kExpandedNodeId = 18, kDataValue = 23, kDiagnosticInfo = 25;

// Entry 0 of NamespaceArray; the server's application URI follows as entry 1, the index its own
// nodes' namespace gets.
constexpr std::string_view kUaNamespace = "http://opcfoundation.org/UA/";
// What the server offers: UA TCP binary, security None and Basic256Sha256, data change
// subscriptions, its types exposed.
constexpr std::string_view kEmbeddedServerProfile =
    "http://opcfoundation.org/UA-Profile/Server/EmbeddedUA2017";

// Builds a LocalizedText with a null locale and the given text, which is the form every display
// name and inverse name here takes.
LocalizedText text(std::string_view s) {
  return {UaString(), UaString(std::string(s))};
}

// Wraps an already encoded structure body as an ExtensionObject whose type id is the given
// encoding node in namespace 0; encoding 1 marks the body as a binary ByteString in the OPC UA
// binary encoding, and the body is moved in, not copied.
ExtensionObject encoded(uint32_t encoding_id, std::string body) {
  ExtensionObject e;
  e.type_id = NodeId(0, encoding_id);
  e.encoding = 1;
  e.body = std::move(body);
  return e;
}

}  // namespace

// Node order matters throughout: type nodes go in before anything that points at them, because
// object and variable read nodes_[type].id, and each ns0_.at(num) lookup needs that number added
// already. Most of the objects and variables here have their values supplied by standard_value,
// keyed by the same numbers. objects_ and base_data_variable_type_ are filled in here for use
// outside this method.
void AddressSpace::build_standard_nodes() {
  // The fields every standard node shares: a namespace-0 numeric id, a browse name in namespace 0
  // and a display name with the same text.
  auto base = [&](uint32_t num, std::string_view name, uint32_t cls) {
    Node n;
    n.id = NodeId(0, num);
    n.node_class = cls;
    n.browse_name = {0, UaString(std::string(name))};
    n.display_name = text(name);
    return n;
  };
  // Type nodes first: instances point at them.
  auto ref_type = [&](uint32_t num, std::string_view name, std::string_view inverse, bool abstract,
                      bool symmetric) {
    // A row with an empty inverse, such as References or the two abstract bases, keeps the default
    // inverse name.
    Node n = base(num, name, id::ReferenceTypeClass);
    n.is_abstract = abstract;
    n.symmetric = symmetric;
    if (!inverse.empty()) n.inverse_name = text(inverse);
    return add_node(std::move(n));
  };
  auto object_type = [&](uint32_t num, std::string_view name, bool abstract) {
    Node n = base(num, name, id::ObjectTypeClass);
    n.is_abstract = abstract;
    return add_node(std::move(n));
  };
  auto variable_type = [&](uint32_t num, std::string_view name, uint32_t data_type, int32_t rank,
                           bool abstract) {
    Node n = base(num, name, id::VariableTypeClass);
    n.data_type = data_type;
    n.value_rank = rank;
    n.is_abstract = abstract;
    return add_node(std::move(n));
  };
  auto data_type = [&](uint32_t num, std::string_view name, bool abstract) {
    Node n = base(num, name, id::DataTypeClass);
    n.is_abstract = abstract;
    return add_node(std::move(n));
  };
  // Adds a HasSubtype reference from super to derived.
  auto sub = [&](NodeRef super, NodeRef derived) { link(super, id::HasSubtype, derived); };

  // Reference types, each after its supertype.
  struct RefTypeRow {
    uint32_t num;
    std::string_view name, inverse;
    bool abstract, symmetric;
    // A supertype of 0 marks the root of the hierarchy; only References has none.
    uint32_t supertype;  // 0: none
  };
  // The rows are ordered so that each supertype precedes every row naming it: for example
  // Aggregates comes after HasChild and before HasComponent and HasProperty. Reordering them makes
  // ns0_.at throw for a supertype not yet added.
  const RefTypeRow ref_types[] = {
      {id::References, "References", "", true, true, 0},
      {id::HierarchicalReferences, "HierarchicalReferences", "", true, false, id::References},
      {id::NonHierarchicalReferences, "NonHierarchicalReferences", "", true, true, id::References},
      {id::HasChild, "HasChild", "ChildOf", true, false, id::HierarchicalReferences},
      {id::Organizes, "Organizes", "OrganizedBy", false, false, id::HierarchicalReferences},
      {id::HasEventSource, "HasEventSource", "EventSourceOf", false, false,
       id::HierarchicalReferences},
      {id::Aggregates, "Aggregates", "AggregatedBy", true, false, id::HasChild},
      {id::HasSubtype, "HasSubtype", "SubtypeOf", false, false, id::HasChild},
      {id::HasComponent, "HasComponent", "ComponentOf", false, false, id::Aggregates},
      {id::HasProperty, "HasProperty", "PropertyOf", false, false, id::Aggregates},
      {id::HasNotifier, "HasNotifier", "NotifierOf", false, false, id::HasEventSource},
      {id::HasTypeDefinition, "HasTypeDefinition", "TypeDefinitionOf", false, false,
       id::NonHierarchicalReferences},
      {id::HasModellingRule, "HasModellingRule", "ModellingRuleOf", false, false,
       id::NonHierarchicalReferences},
      {id::HasEncoding, "HasEncoding", "EncodingOf", false, false, id::NonHierarchicalReferences},
      {id::HasDescription, "HasDescription", "DescriptionOf", false, false,
       id::NonHierarchicalReferences},
      {id::GeneratesEvent, "GeneratesEvent", "GeneratedBy", false, false,
       id::NonHierarchicalReferences},
  };
  // Creates each reference type, then hangs it under its supertype, which the row order guarantees
  // is already in ns0_.
  for (const RefTypeRow& row : ref_types) {
    NodeRef r = ref_type(row.num, row.name, row.inverse, row.abstract, row.symmetric);
    if (row.supertype != 0) sub(ns0_.at(row.supertype), r);
  }
  // Looked up again to be organized under the ReferenceTypes folder further down.
  NodeRef references = ns0_.at(id::References);

  // Object types.
  NodeRef base_object_type = object_type(id::BaseObjectType, "BaseObjectType", false);
  // None of the object types is abstract.
  NodeRef folder_type = object_type(id::FolderType, "FolderType", false);
  NodeRef server_type = object_type(id::ServerType, "ServerType", false);
  NodeRef capabilities_type =
      object_type(id::ServerCapabilitiesType, "ServerCapabilitiesType", false);
  NodeRef limits_type = object_type(id::OperationLimitsType, "OperationLimitsType", false);
  NodeRef diagnostics_type = object_type(kServerDiagnosticsType, "ServerDiagnosticsType", false);
  NodeRef vendor_type = object_type(kVendorServerInfoType, "VendorServerInfoType", false);
  NodeRef redundancy_type = object_type(kServerRedundancyType, "ServerRedundancyType", false);
  NodeRef namespaces_type = object_type(kNamespacesType, "NamespacesType", false);
  // FolderType, ServerType, ServerCapabilitiesType and the four Server part types are direct
  // subtypes of BaseObjectType.
  sub(base_object_type, folder_type);
  sub(base_object_type, server_type);
  sub(base_object_type, capabilities_type);
  for (NodeRef t : {diagnostics_type, vendor_type, redundancy_type, namespaces_type}) {
    sub(base_object_type, t);
  }
  // OperationLimitsType is made a subtype of FolderType, not of BaseObjectType.
  sub(folder_type, limits_type);

  // Variable types.
  NodeRef base_variable_type =
      variable_type(id::BaseVariableType, "BaseVariableType", id::BaseDataType, -2, true);
  // Value rank -2 means any rank, so these base types accept scalars and arrays; the two structure
  // variable types below take -1, a scalar.
  NodeRef base_data_variable_type =
      variable_type(id::BaseDataVariableType, "BaseDataVariableType", id::BaseDataType, -2, false);
  NodeRef property_type =
      variable_type(id::PropertyType, "PropertyType", id::BaseDataType, -2, false);
  NodeRef server_status_type = variable_type(id::ServerStatusType, "ServerStatusType",
                                             id::ServerStatusDataTypeType, -1, false);
  NodeRef build_info_type =
      variable_type(id::BuildInfoTypeVariable, "BuildInfoType", id::BuildInfoType, -1, false);
  // BaseVariableType is the only abstract variable type; everything else derives from
  // BaseDataVariableType or PropertyType.
  sub(base_variable_type, base_data_variable_type);
  sub(base_variable_type, property_type);
  sub(base_data_variable_type, server_status_type);
  sub(base_data_variable_type, build_info_type);
  // Stored in a member so code outside this method can use it.
  base_data_variable_type_ = base_data_variable_type;

  // Data types.
  NodeRef base_data = data_type(id::BaseDataType, "BaseDataType", true);
  // The abstract numeric bases: Integer and UInteger sit under Number, which sits under
  // BaseDataType.
  NodeRef number = data_type(id::Number, "Number", true);
  NodeRef integer = data_type(id::Integer, "Integer", true);
  NodeRef uinteger = data_type(id::UInteger, "UInteger", true);
  NodeRef structure = data_type(id::Structure, "Structure", true);
  NodeRef enumeration = data_type(id::Enumeration, "Enumeration", true);
  sub(base_data, number);
  sub(number, integer);
  sub(number, uinteger);
  struct Leaf {
    uint32_t num;
    std::string_view name;
    NodeRef super;
  };
  // The supertypes are the NodeRefs just created, so this table needs no lookups; Float and Double
  // go under Number rather than Integer or UInteger.
  const Leaf leaves[] = {
      {id::Boolean, "Boolean", base_data},
      {id::SByte, "SByte", integer},
      {id::Int16, "Int16", integer},
      {id::Int32, "Int32", integer},
      {id::Int64, "Int64", integer},
      {id::Byte, "Byte", uinteger},
      {id::UInt16, "UInt16", uinteger},
      {id::UInt32, "UInt32", uinteger},
      {id::UInt64, "UInt64", uinteger},
      {id::Float, "Float", number},
      {id::Double, "Double", number},
      {id::String, "String", base_data},
      {id::DateTimeType, "DateTime", base_data},
      {id::GuidType, "Guid", base_data},
      {id::ByteStringType, "ByteString", base_data},
      {kXmlElement, "XmlElement", base_data},
      {id::NodeIdType, "NodeId", base_data},
      {kExpandedNodeId, "ExpandedNodeId", base_data},
      {id::StatusCodeType, "StatusCode", base_data},
      {id::QualifiedNameType, "QualifiedName", base_data},
      {id::LocalizedTextType, "LocalizedText", base_data},
      {kDataValue, "DataValue", base_data},
      {kDiagnosticInfo, "DiagnosticInfo", base_data},
  };
  // Creates each leaf data type and links it under its supertype in one step.
  for (const Leaf& l : leaves) sub(l.super, data_type(l.num, l.name, false));
  sub(base_data, structure);
  sub(base_data, enumeration);
  // These subtypes hang under leaves, so they can only be added after the loop above: Duration
  // under Double, LocaleId under String, UtcTime under DateTime.
  sub(ns0_.at(id::Double), data_type(id::Duration, "Duration", false));
  sub(ns0_.at(id::String), data_type(id::LocaleId, "LocaleId", false));
  sub(ns0_.at(id::DateTimeType), data_type(id::UtcTime, "UtcTime", false));
  // The BuildInfo data type takes id::BuildInfoType, while the BuildInfoType variable type above
  // took id::BuildInfoTypeVariable.
  sub(structure, data_type(id::BuildInfoType, "BuildInfo", false));
  sub(structure, data_type(id::ServerStatusDataTypeType, "ServerStatusDataType", false));
  sub(enumeration, data_type(id::ServerState, "ServerState", false));
  sub(enumeration, data_type(kRedundancySupport, "RedundancySupport", false));

  // Instances.
  auto object = [&](uint32_t num, std::string_view name, NodeRef type) {
    // Sets the type definition both as a field, holding the type's NodeId, and as a
    // HasTypeDefinition reference pushed straight into refs rather than added through link.
    Node n = base(num, name, id::ObjectClass);
    n.type_definition = nodes_[type].id;
    n.refs.push_back({id::HasTypeDefinition, true, type});
    return add_node(std::move(n));
  };
  auto variable = [&](NodeRef parent, uint32_t ref, uint32_t num, std::string_view name,
                      uint32_t dtype, int32_t rank, NodeRef type) {
    // Unlike object, attaches the new node to its parent with the given reference type, so callers
    // never link variables themselves.
    Node n = base(num, name, id::VariableClass);
    n.type_definition = nodes_[type].id;
    n.data_type = dtype;
    n.value_rank = rank;
    n.refs.push_back({id::HasTypeDefinition, true, type});
    NodeRef r = add_node(std::move(n));
    link(parent, ref, r);
    return r;
  };
  auto property = [&](NodeRef parent, uint32_t num, std::string_view name, uint32_t dtype,
                      int32_t rank = -1) {
    // Properties always take PropertyType; rank defaults to -1 (scalar) and the array properties
    // pass 1.
    return variable(parent, id::HasProperty, num, name, dtype, rank, property_type);
  };
  auto component = [&](NodeRef parent, uint32_t num, std::string_view name, uint32_t dtype,
                       NodeRef type = kNoNode) {
    // Components are always scalars and default to BaseDataVariableType unless a structured
    // variable type is passed in.
    return variable(parent, id::HasComponent, num, name, dtype, -1,
                    type == kNoNode ? base_data_variable_type : type);
  };

  // Root organizes Objects, Types and Views; Objects is kept in objects_, while the other folders
  // are only used within this method.
  NodeRef root = object(id::RootFolder, "Root", folder_type);
  objects_ = object(id::ObjectsFolder, "Objects", folder_type);
  NodeRef types = object(id::TypesFolder, "Types", folder_type);
  NodeRef views = object(id::ViewsFolder, "Views", folder_type);
  link(root, id::Organizes, objects_);
  link(root, id::Organizes, types);
  link(root, id::Organizes, views);
  NodeRef object_types = object(id::ObjectTypesFolder, "ObjectTypes", folder_type);
  NodeRef variable_types = object(id::VariableTypesFolder, "VariableTypes", folder_type);
  NodeRef data_types = object(id::DataTypesFolder, "DataTypes", folder_type);
  NodeRef reference_types = object(id::ReferenceTypesFolder, "ReferenceTypes", folder_type);
  link(types, id::Organizes, object_types);
  link(types, id::Organizes, variable_types);
  link(types, id::Organizes, data_types);
  link(types, id::Organizes, reference_types);
  // Each type folder organizes the root of its hierarchy, so a browse that follows HasSubtype from
  // there reaches every type added above.
  link(object_types, id::Organizes, base_object_type);
  link(variable_types, id::Organizes, base_variable_type);
  link(data_types, id::Organizes, base_data);
  link(reference_types, id::Organizes, references);

  // Server sits under Objects.
  NodeRef server = object(id::Server, "Server", server_type);
  link(objects_, id::Organizes, server);
  // Both arrays are one-dimensional String properties; standard_value gives one entry for
  // ServerArray and two for NamespaceArray.
  property(server, id::Server_ServerArray, "ServerArray", id::String, 1);
  property(server, id::Server_NamespaceArray, "NamespaceArray", id::String, 1);
  // ServerStatus uses the ServerStatusType variable type and the structure data type; its fields
  // follow as scalar components.
  NodeRef status = component(server, id::Server_ServerStatus, "ServerStatus",
                             id::ServerStatusDataTypeType, server_status_type);
  component(status, id::Server_ServerStatus_StartTime, "StartTime", id::UtcTime);
  component(status, id::Server_ServerStatus_CurrentTime, "CurrentTime", id::UtcTime);
  component(status, id::Server_ServerStatus_State, "State", id::ServerState);
  // BuildInfo is itself a component of ServerStatus, with its six fields as components of it.
  NodeRef build = component(status, id::Server_ServerStatus_BuildInfo, "BuildInfo",
                            id::BuildInfoType, build_info_type);
  component(build, id::Server_ServerStatus_BuildInfo_ProductUri, "ProductUri", id::String);
  component(build, id::Server_ServerStatus_BuildInfo_ManufacturerName, "ManufacturerName",
            id::String);
  component(build, id::Server_ServerStatus_BuildInfo_ProductName, "ProductName", id::String);
  component(build, id::Server_ServerStatus_BuildInfo_SoftwareVersion, "SoftwareVersion",
            id::String);
  component(build, id::Server_ServerStatus_BuildInfo_BuildNumber, "BuildNumber", id::String);
  component(build, id::Server_ServerStatus_BuildInfo_BuildDate, "BuildDate", id::UtcTime);
  // SecondsTillShutdown and ShutdownReason complete the ServerStatus fields, matching the order
  // encoded in standard_value.
  component(status, id::Server_ServerStatus_SecondsTillShutdown, "SecondsTillShutdown", id::UInt32);
  component(status, id::Server_ServerStatus_ShutdownReason, "ShutdownReason",
            id::LocalizedTextType);
  // ServiceLevel and Auditing are properties of Server itself rather than of ServerStatus.
  property(server, id::Server_ServiceLevel, "ServiceLevel", id::Byte);
  property(server, kAuditing, "Auditing", id::Boolean);

  // ServerCapabilities is a component of Server, added through link because object does not attach
  // to a parent.
  NodeRef capabilities =
      object(id::Server_ServerCapabilities, "ServerCapabilities", capabilities_type);
  link(server, id::HasComponent, capabilities);
  // The profile and locale lists are one-dimensional arrays; the rest of the capabilities are
  // scalars.
  property(capabilities, kServerProfileArray, "ServerProfileArray", id::String, 1);
  property(capabilities, kLocaleIdArray, "LocaleIdArray", id::LocaleId, 1);
  property(capabilities, kMinSupportedSampleRate, "MinSupportedSampleRate", id::Duration);
  property(capabilities, id::Server_ServerCapabilities_MaxBrowseContinuationPoints,
           "MaxBrowseContinuationPoints", id::UInt16);
  property(capabilities, kMaxQueryContinuationPoints, "MaxQueryContinuationPoints", id::UInt16);
  property(capabilities, kMaxHistoryContinuationPoints, "MaxHistoryContinuationPoints", id::UInt16);
  property(capabilities, id::Server_ServerCapabilities_MaxArrayLength, "MaxArrayLength",
           id::UInt32);
  property(capabilities, id::Server_ServerCapabilities_MaxStringLength, "MaxStringLength",
           id::UInt32);
  property(capabilities, kMaxByteStringLength, "MaxByteStringLength", id::UInt32);
  // Diagnostics, VendorServerInfo, ServerRedundancy and Namespaces are added so a client finds
  // them; only diagnostics and redundancy get a property each.
  NodeRef diagnostics = object(kServerDiagnostics, "ServerDiagnostics", diagnostics_type);
  link(server, id::HasComponent, diagnostics);
  property(diagnostics, kServerDiagnostics_EnabledFlag, "EnabledFlag", id::Boolean);
  link(server, id::HasComponent, object(kVendorServerInfo, "VendorServerInfo", vendor_type));
  NodeRef redundancy = object(kServerRedundancy, "ServerRedundancy", redundancy_type);
  link(server, id::HasComponent, redundancy);
  // The property's data type is the RedundancySupport enumeration added above.
  property(redundancy, kServerRedundancy_RedundancySupport, "RedundancySupport",
           kRedundancySupport);
  link(server, id::HasComponent, object(kNamespaces, "Namespaces", namespaces_type));

  // OperationLimits sits under ServerCapabilities, typed by OperationLimitsType.
  NodeRef limits =
      object(id::Server_ServerCapabilities_OperationLimits, "OperationLimits", limits_type);
  link(capabilities, id::HasComponent, limits);
  // Every standard operation limit is listed, including ones for services this server does not
  // offer; standard_value decides which report a number.
  const std::pair<uint32_t, std::string_view> limit_names[] = {
      {id::OperationLimits_MaxNodesPerRead, "MaxNodesPerRead"},
      {id::OperationLimits_MaxNodesPerHistoryReadData, "MaxNodesPerHistoryReadData"},
      {id::OperationLimits_MaxNodesPerHistoryReadEvents, "MaxNodesPerHistoryReadEvents"},
      {id::OperationLimits_MaxNodesPerWrite, "MaxNodesPerWrite"},
      {id::OperationLimits_MaxNodesPerHistoryUpdateData, "MaxNodesPerHistoryUpdateData"},
      {id::OperationLimits_MaxNodesPerHistoryUpdateEvents, "MaxNodesPerHistoryUpdateEvents"},
      {id::OperationLimits_MaxNodesPerMethodCall, "MaxNodesPerMethodCall"},
      {id::OperationLimits_MaxNodesPerBrowse, "MaxNodesPerBrowse"},
      {id::OperationLimits_MaxNodesPerRegisterNodes, "MaxNodesPerRegisterNodes"},
      {id::OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds,
       "MaxNodesPerTranslateBrowsePathsToNodeIds"},
      {id::OperationLimits_MaxNodesPerNodeManagement, "MaxNodesPerNodeManagement"},
      {id::OperationLimits_MaxMonitoredItemsPerCall, "MaxMonitoredItemsPerCall"},
  };
  // All limits are UInt32 scalar properties of the OperationLimits object.
  for (const auto& [num, name] : limit_names) property(limits, num, name, id::UInt32);
}

// The value of a standard variable, chosen by its namespace-0 number and built fresh on every call
// from desc_ and now. Structured values are encoded into ExtensionObjects; any number without a
// case, not only the unsupported limits, reads as UInt32 zero.
Variant AddressSpace::standard_value(uint32_t num, DateTime now) const {
  const ServerDescription& d = desc_;
  // Turns a list of strings into a one-dimensional String array Variant.
  auto strings = [](std::vector<std::string> items) {
    std::vector<Value> values;
    values.reserve(items.size());
    for (auto& s : items) values.emplace_back(UaString(std::move(s)));
    return Variant::array_of(BuiltinType::String, std::move(values));
  };
  // Writes the six BuildInfo fields in the structure's order; ServerStatus and BuildInfo share it
  // so both encodings stay identical. The product name is taken from application_name.
  auto build_info = [&](Encoder& e) {
    e.string(std::string_view(d.product_uri));
    e.string(std::string_view(d.manufacturer_name));
    e.string(std::string_view(d.application_name));
    e.string(std::string_view(d.software_version));
    e.string(std::string_view(d.build_number));
    e.date_time(d.build_date);
  };
  // The same max_nodes_per_call that check_count compares every request's operation count against.
  uint32_t limit = d.max_nodes_per_call;
  switch (num) {
    case id::Server_ServerArray:
      // The server lists only itself, by its application URI.
      return strings({d.application_uri});
    case id::Server_NamespaceArray:
      return strings({std::string(kUaNamespace), d.application_uri});
    // ServerStatusDataType fields in order: start time, current time, state, build info, seconds
    // till shutdown and shutdown reason; state 0 and the zero and empty values that close it match
    // the single-field cases below.
    case id::Server_ServerStatus: {
      std::string body;
      Encoder e(body);
      e.date_time(d.start_time);
      e.date_time(now);
      e.i32(0);  // Running
      build_info(e);
      e.u32(0);
      e.localized_text(LocalizedText{});
      // Typed with the structure's encoding id, id::ServerStatusDataType, not the data type id
      // used for the variable's DataType.
      return Variant::of(encoded(id::ServerStatusDataType, std::move(body)));
    }
    case id::Server_ServerStatus_StartTime:
      return Variant::of(d.start_time);
    case id::Server_ServerStatus_CurrentTime:
      return Variant::of(now);
    case id::Server_ServerStatus_State:
      // Running, the same state encoded inside ServerStatus.
      return Variant::of(int32_t{0});
    case id::Server_ServerStatus_BuildInfo: {
      std::string body;
      Encoder e(body);
      build_info(e);
      // Same body as the BuildInfo part of ServerStatus, typed with the BuildInfo encoding id.
      return Variant::of(encoded(id::BuildInfo, std::move(body)));
    }
    case id::Server_ServerStatus_BuildInfo_ProductUri:
      return Variant::of(UaString(d.product_uri));
    case id::Server_ServerStatus_BuildInfo_ManufacturerName:
      return Variant::of(UaString(d.manufacturer_name));
    case id::Server_ServerStatus_BuildInfo_ProductName:
      // ProductName reads the application name, as in build_info.
      return Variant::of(UaString(d.application_name));
    case id::Server_ServerStatus_BuildInfo_SoftwareVersion:
      return Variant::of(UaString(d.software_version));
    case id::Server_ServerStatus_BuildInfo_BuildNumber:
      return Variant::of(UaString(d.build_number));
    case id::Server_ServerStatus_BuildInfo_BuildDate:
      return Variant::of(d.build_date);
    case id::Server_ServerStatus_SecondsTillShutdown:
      return Variant::of(uint32_t{0});
    case id::Server_ServerStatus_ShutdownReason:
      return Variant::of(LocalizedText{});
    case id::Server_ServiceLevel:
      // 255, the top of the Byte range.
      return Variant::of(uint8_t{255});
    case kAuditing:
      return Variant::of(false);
    case kServerProfileArray:
      return strings({std::string(kEmbeddedServerProfile)});
    case kServerDiagnostics_EnabledFlag:
      return Variant::of(false);
    case kServerRedundancy_RedundancySupport:
      // Entry 0 of the RedundancySupport enumeration.
      return Variant::of(int32_t{0});  // None
    case kLocaleIdArray:
      return strings({"en"});
    case kMinSupportedSampleRate:
      return Variant::of(0.0);
    case id::Server_ServerCapabilities_MaxBrowseContinuationPoints:
      // Clamped to the UInt16 the property declares: a configured 70000 reads as 65535, while 10
      // reads as 10.
      return Variant::of(static_cast<uint16_t>(
          d.max_browse_continuation_points > 0xFFFF ? 0xFFFF : d.max_browse_continuation_points));
    case kMaxQueryContinuationPoints:
    case kMaxHistoryContinuationPoints:
      // No query or history services here; both report zero.
      return Variant::of(uint16_t{0});
    case id::Server_ServerCapabilities_MaxArrayLength:
    case id::Server_ServerCapabilities_MaxStringLength:
    case kMaxByteStringLength:
      // The length capabilities all report zero.
      return Variant::of(uint32_t{0});
    case id::OperationLimits_MaxNodesPerRead:
    case id::OperationLimits_MaxNodesPerWrite:
    case id::OperationLimits_MaxNodesPerBrowse:
    case id::OperationLimits_MaxNodesPerRegisterNodes:
    case id::OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds:
    case id::OperationLimits_MaxMonitoredItemsPerCall:
      // Only the limits of operations this module handles report the configured count.
      return Variant::of(limit);
    // Besides the listed limits, this also answers any other number without a case.
    default:
      // The remaining operation limits: not supported.
      return Variant::of(uint32_t{0});
  }
}

}  // namespace orv::ua
