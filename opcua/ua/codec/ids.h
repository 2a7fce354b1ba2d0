/*
 * Named numeric ids in namespace 0: message encodings, structure encodings carried in
 * ExtensionObjects, data types, reference types, object and variable types, standard nodes,
 * attribute ids and node classes. The message ids are what decode_message_type returns and
 * encode_message_type writes. None of them is 0, so a message whose type is not a numeric ns-0
 * NodeId matches none of them. The data type ids Boolean (1) through ByteString (15), NodeIdType
 * (17) and StatusCodeType (19) through LocalizedTextType (21) equal the BuiltinType values of the
 * same types. Structure (22) and BaseDataType (24) share their numbers with BuiltinType's
 * ExtensionObject and Variant.
 */
#pragma once
// Numeric NodeIds of namespace 0 the server refers to: binary encodings of the messages and
// structures it speaks, and the standard nodes and types of its address space.

#include <cstdint>

namespace orv::ua::id {

// Binary encodings of the service messages (request, response).
inline constexpr uint32_t ServiceFault = 397;
// In each request and response pair here the response is 3 above the request (422 and 425).
// ServiceFault above has no request of its own.
inline constexpr uint32_t FindServersRequest = 422, FindServersResponse = 425;
// This pair differs by 1 (12208 and 12209), so a response id cannot be computed by adding 3 to its
// request id.
inline constexpr uint32_t FindServersOnNetworkRequest = 12208, FindServersOnNetworkResponse = 12209;
inline constexpr uint32_t GetEndpointsRequest = 428, GetEndpointsResponse = 431;
inline constexpr uint32_t RegisterServerRequest = 437, RegisterServerResponse = 440;
inline constexpr uint32_t OpenSecureChannelRequest = 446, OpenSecureChannelResponse = 449;
inline constexpr uint32_t CloseSecureChannelRequest = 452, CloseSecureChannelResponse = 455;
inline constexpr uint32_t CreateSessionRequest = 461, CreateSessionResponse = 464;
inline constexpr uint32_t ActivateSessionRequest = 467, ActivateSessionResponse = 470;
inline constexpr uint32_t CloseSessionRequest = 473, CloseSessionResponse = 476;
inline constexpr uint32_t CancelRequest = 479, CancelResponse = 482;
inline constexpr uint32_t AddNodesRequest = 488, AddNodesResponse = 491;
inline constexpr uint32_t BrowseRequest = 527, BrowseResponse = 530;
inline constexpr uint32_t BrowseNextRequest = 533, BrowseNextResponse = 536;
inline constexpr uint32_t TranslateBrowsePathsToNodeIdsRequest = 554,
                          TranslateBrowsePathsToNodeIdsResponse = 557;
inline constexpr uint32_t RegisterNodesRequest = 560, RegisterNodesResponse = 563;
inline constexpr uint32_t UnregisterNodesRequest = 566, UnregisterNodesResponse = 569;
inline constexpr uint32_t ReadRequest = 631, ReadResponse = 634;
inline constexpr uint32_t HistoryReadRequest = 664, HistoryReadResponse = 667;
inline constexpr uint32_t WriteRequest = 673, WriteResponse = 676;
inline constexpr uint32_t CallRequest = 712, CallResponse = 715;
inline constexpr uint32_t CreateMonitoredItemsRequest = 751, CreateMonitoredItemsResponse = 754;
inline constexpr uint32_t ModifyMonitoredItemsRequest = 763, ModifyMonitoredItemsResponse = 766;
inline constexpr uint32_t SetMonitoringModeRequest = 769, SetMonitoringModeResponse = 772;
inline constexpr uint32_t SetTriggeringRequest = 775, SetTriggeringResponse = 778;
inline constexpr uint32_t DeleteMonitoredItemsRequest = 781, DeleteMonitoredItemsResponse = 784;
inline constexpr uint32_t CreateSubscriptionRequest = 787, CreateSubscriptionResponse = 790;
inline constexpr uint32_t ModifySubscriptionRequest = 793, ModifySubscriptionResponse = 796;
inline constexpr uint32_t SetPublishingModeRequest = 799, SetPublishingModeResponse = 802;
inline constexpr uint32_t PublishRequest = 826, PublishResponse = 829;
inline constexpr uint32_t RepublishRequest = 832, RepublishResponse = 835;
inline constexpr uint32_t TransferSubscriptionsRequest = 841, TransferSubscriptionsResponse = 844;
inline constexpr uint32_t DeleteSubscriptionsRequest = 847, DeleteSubscriptionsResponse = 850;

// Binary encodings of structures carried in ExtensionObjects.
inline constexpr uint32_t AnonymousIdentityToken = 321;
inline constexpr uint32_t UserNameIdentityToken = 324;
inline constexpr uint32_t X509IdentityToken = 327;
inline constexpr uint32_t IssuedIdentityToken = 940;
inline constexpr uint32_t DataChangeFilter = 724;
inline constexpr uint32_t EventFilter = 727;
inline constexpr uint32_t AggregateFilter = 730;
// Encodings of the notification bodies that a Publish response carries inside ExtensionObjects.
inline constexpr uint32_t DataChangeNotification = 811;
inline constexpr uint32_t StatusChangeNotification = 820;
inline constexpr uint32_t EventNotificationList = 916;
// These are encoding ids, distinct from the DataType node ids of the same structures below: 864
// against 862, and 340 against 338.
inline constexpr uint32_t ServerStatusDataType = 864;
inline constexpr uint32_t BuildInfo = 340;

// Data types.
inline constexpr uint32_t Boolean = 1, SByte = 2, Byte = 3, Int16 = 4, UInt16 = 5, Int32 = 6,
                          UInt32 = 7, Int64 = 8, UInt64 = 9, Float = 10, Double = 11, String = 12,
                          DateTimeType = 13, GuidType = 14, ByteStringType = 15, NodeIdType = 17,
                          StatusCodeType = 19, QualifiedNameType = 20, LocalizedTextType = 21,
                          Structure = 22, BaseDataType = 24, Number = 26, Integer = 27,
                          UInteger = 28, Enumeration = 29, UtcTime = 294, LocaleId = 295,
                          Duration = 290;
// These are DataType node ids, not encodings. Mixing them up with ServerStatusDataType (864) or
// BuildInfo (340) above gives a different node.
inline constexpr uint32_t ServerStatusDataTypeType = 862, BuildInfoType = 338, ServerState = 852;

// Reference types.
inline constexpr uint32_t References = 31, NonHierarchicalReferences = 32,
                          HierarchicalReferences = 33, HasChild = 34, Organizes = 35,
                          HasEventSource = 36, HasModellingRule = 37, HasEncoding = 38,
                          HasDescription = 39, HasTypeDefinition = 40, GeneratesEvent = 41,
                          Aggregates = 44, HasSubtype = 45, HasProperty = 46, HasComponent = 47,
                          HasNotifier = 48;

// Object and variable types.
inline constexpr uint32_t BaseObjectType = 58, FolderType = 61, BaseVariableType = 62,
                          BaseDataVariableType = 63, PropertyType = 68, ServerType = 2004,
                          ServerStatusType = 2138, BuildInfoTypeVariable = 3051,
                          ServerCapabilitiesType = 2013, OperationLimitsType = 11564;

// Standard nodes.
inline constexpr uint32_t RootFolder = 84, ObjectsFolder = 85, TypesFolder = 86, ViewsFolder = 87,
                          ObjectTypesFolder = 88, VariableTypesFolder = 89, DataTypesFolder = 90,
                          ReferenceTypesFolder = 91;
// The Server object and the nodes beneath it. The ids run from 2254 to 2267, but the two shutdown
// variables jump to 2992 and 2993, so a child cannot be found by an offset from Server.
inline constexpr uint32_t Server = 2253, Server_ServerArray = 2254, Server_NamespaceArray = 2255,
                          Server_ServerStatus = 2256, Server_ServerStatus_StartTime = 2257,
                          Server_ServerStatus_CurrentTime = 2258, Server_ServerStatus_State = 2259,
                          Server_ServerStatus_BuildInfo = 2260,
                          Server_ServerStatus_BuildInfo_ProductName = 2261,
                          Server_ServerStatus_BuildInfo_ProductUri = 2262,
                          Server_ServerStatus_BuildInfo_ManufacturerName = 2263,
                          Server_ServerStatus_BuildInfo_SoftwareVersion = 2264,
                          Server_ServerStatus_BuildInfo_BuildNumber = 2265,
                          Server_ServerStatus_BuildInfo_BuildDate = 2266,
                          Server_ServiceLevel = 2267, Server_ServerCapabilities = 2268,
                          Server_ServerStatus_SecondsTillShutdown = 2992,
                          Server_ServerStatus_ShutdownReason = 2993;
// The OperationLimits object and its limit variables. The numbers skip values (11706, 11708) and
// continue at 12165, so each id must be named rather than counted from its neighbour.
inline constexpr uint32_t Server_ServerCapabilities_OperationLimits = 11704,
                          OperationLimits_MaxNodesPerRead = 11705,
                          OperationLimits_MaxNodesPerWrite = 11707,
                          OperationLimits_MaxNodesPerMethodCall = 11709,
                          OperationLimits_MaxNodesPerBrowse = 11710,
                          OperationLimits_MaxNodesPerRegisterNodes = 11711,
                          OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds = 11712,
                          OperationLimits_MaxNodesPerNodeManagement = 11713,
                          OperationLimits_MaxMonitoredItemsPerCall = 11714,
                          OperationLimits_MaxNodesPerHistoryReadData = 12165,
                          OperationLimits_MaxNodesPerHistoryReadEvents = 12166,
                          OperationLimits_MaxNodesPerHistoryUpdateData = 12167,
                          OperationLimits_MaxNodesPerHistoryUpdateEvents = 12168;
// Capability variables that sit directly under ServerCapabilities, outside the OperationLimits
// object.
inline constexpr uint32_t Server_ServerCapabilities_MaxBrowseContinuationPoints = 2735,
                          Server_ServerCapabilities_MaxArrayLength = 11702,
                          Server_ServerCapabilities_MaxStringLength = 11703;

// Attribute ids.
enum Attribute : uint32_t {
  // The values run from 1 to 22 without gaps, so a requested attribute id is one of these exactly
  // when it lies in 1..22, and 0 matches none. The enum is unscoped with a uint32_t base, so an
  // enumerator compares with a decoded u32 without a cast.
  NodeIdAttr = 1,
  NodeClassAttr = 2,
  BrowseNameAttr = 3,
  DisplayNameAttr = 4,
  DescriptionAttr = 5,
  WriteMaskAttr = 6,
  UserWriteMaskAttr = 7,
  IsAbstractAttr = 8,
  SymmetricAttr = 9,
  InverseNameAttr = 10,
  ContainsNoLoopsAttr = 11,
  EventNotifierAttr = 12,
  ValueAttr = 13,
  DataTypeAttr = 14,
  ValueRankAttr = 15,
  ArrayDimensionsAttr = 16,
  AccessLevelAttr = 17,
  UserAccessLevelAttr = 18,
  MinimumSamplingIntervalAttr = 19,
  HistorizingAttr = 20,
  ExecutableAttr = 21,
  UserExecutableAttr = 22,
};

enum NodeClass : uint32_t {
  // Each class other than Unspecified is a single distinct bit, so a set of classes fits in one
  // mask: ObjectClass | VariableClass is 3, and all eight together make 255.
  Unspecified = 0,
  ObjectClass = 1,
  VariableClass = 2,
  MethodClass = 4,
  ObjectTypeClass = 8,
  VariableTypeClass = 16,
  ReferenceTypeClass = 32,
  DataTypeClass = 64,
  ViewClass = 128,
};

}  // namespace orv::ua::id
