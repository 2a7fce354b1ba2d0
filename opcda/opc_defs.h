/*
 * Gives the server and its clients one shared binary vocabulary: handle and code types, the
 * per-item and status structures, the identifiers, and the interfaces as abstract classes over the
 * COM base. Each interface lists its pure virtual methods in published order and pairs them with a
 * static iid() that ties the type to its identifier. Outside clients call in by vtable slot and
 * read structures by field position, so neither order may change. The server's own class, library
 * and marker identifiers are fixed here alongside the shared ones.
 */
#pragma once
// The OPC Data Access 2.0 and OPC Common interfaces, structures and codes, declared from the
// public interface definitions.

#include "platform/com/com_base.h"
#include "platform/com/connection_point.h"
#include "platform/com/variant.h"

namespace opcda {

using namespace com;  // NOLINT: the interfaces speak COM's types throughout

using OPCHANDLE = DWORD;

// Two 32-bit halves with the low half first, as the structures that embed it lay it out.
struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};
// Joins the halves into one 64-bit tick count: high 1 and low 2 give 4294967298. Widening before
// the shift keeps the high half from being lost to 32-bit arithmetic.
inline uint64_t FileTimeTicks(const FILETIME& ft) {
  return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

// Each pattern has its top bit set, which in the HRESULT layout marks a failure.
constexpr HRESULT OPC_E_INVALIDHANDLE = hr(0xC0040001);
constexpr HRESULT OPC_E_BADTYPE = hr(0xC0040004);
constexpr HRESULT OPC_E_BADRIGHTS = hr(0xC0040006);
constexpr HRESULT OPC_E_UNKNOWNITEMID = hr(0xC0040007);
constexpr HRESULT OPC_E_INVALIDITEMID = hr(0xC0040008);
constexpr HRESULT OPC_E_DUPLICATENAME = hr(0xC004000C);

// What the enumerators answer to a request for no elements: a plain positive number.
constexpr HRESULT kEnumNothingAsked = 1781;

// Quality codes are whole WORD values. sOPCItem reports OUT_OF_SERVICE for an inactive item read
// from cache, and the node's own quality otherwise.
enum : WORD {
  OPC_QUALITY_BAD = 0x00,
  OPC_QUALITY_LAST_KNOWN = 0x14,
  OPC_QUALITY_OUT_OF_SERVICE = 0x1C,
  OPC_QUALITY_GOOD = 0xC0,
  OPC_QUALITY_LOCAL_OVERRIDE = 0xD8,
};

using OPCDATASOURCE = DWORD;
// sOPCItem::Refresh acts on these two values only; any other source leaves the item untouched,
// unless the node's first read forces a device read.
constexpr OPCDATASOURCE OPC_DS_CACHE = 1;
constexpr OPCDATASOURCE OPC_DS_DEVICE = 2;

// These are bit flags: ReadAble and WriteAble test them with &, so rights of 3 mean both.
constexpr DWORD OPC_READABLE = 1;
constexpr DWORD OPC_WRITEABLE = 2;

using OPCBROWSETYPE = DWORD;
// Filters passed to BrowseOPCItemIDs as dwBrowseFilterType.
constexpr OPCBROWSETYPE OPC_BRANCH = 1;
constexpr OPCBROWSETYPE OPC_LEAF = 2;
constexpr OPCBROWSETYPE OPC_FLAT = 3;

using OPCNAMESPACETYPE = DWORD;
// The values QueryOrganization reports through pNameSpaceType.
constexpr OPCNAMESPACETYPE OPC_NS_HIERARCHIAL = 1;
constexpr OPCNAMESPACETYPE OPC_NS_FLAT = 2;

using OPCBROWSEDIRECTION = DWORD;
// Directions passed to ChangeBrowsePosition alongside szString.
constexpr OPCBROWSEDIRECTION OPC_BROWSE_UP = 1;
constexpr OPCBROWSEDIRECTION OPC_BROWSE_DOWN = 2;
constexpr OPCBROWSEDIRECTION OPC_BROWSE_TO = 3;

using OPCSERVERSTATE = DWORD;
// The only server state this header names; it goes in OPCSERVERSTATUS::dwServerState.
constexpr OPCSERVERSTATE OPC_STATUS_RUNNING = 1;

using OPCENUMSCOPE = DWORD;
// Scopes passed to CreateGroupEnumerator; the names form two sets of private, public and all.
constexpr OPCENUMSCOPE OPC_ENUM_PRIVATE_CONNECTIONS = 1;
constexpr OPCENUMSCOPE OPC_ENUM_PUBLIC_CONNECTIONS = 2;
constexpr OPCENUMSCOPE OPC_ENUM_ALL_CONNECTIONS = 3;
constexpr OPCENUMSCOPE OPC_ENUM_PRIVATE = 4;
constexpr OPCENUMSCOPE OPC_ENUM_PUBLIC = 5;
constexpr OPCENUMSCOPE OPC_ENUM_ALL = 6;

using OPCEUTYPE = DWORD;
// The only OPCEUTYPE value declared here; OPCITEMATTRIBUTES::dwEUType carries such values.
constexpr OPCEUTYPE OPC_NOENUM = 0;

// What a client passes per item to AddItems and ValidateItems. Outside callers fill it by
// position, so the fields must keep this order.
struct OPCITEMDEF {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  OPCHANDLE hClient;
  DWORD dwBlobSize;
  uint8_t* pBlob;
  VARTYPE vtRequestedDataType;
  WORD wReserved;
};

// Filled per item by AddItems and ValidateItems; hServer is the handle later item calls use to
// name the item.
struct OPCITEMRESULT {
  OPCHANDLE hServer;
  VARTYPE vtCanonicalDataType;
  WORD wReserved;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  uint8_t* pBlob;
};

// One entry of a synchronous Read. For an inactive item read from cache, sOPCItem::GetOPCItemState
// sets only hClient and an out-of-service quality, leaving the value and timestamp as the caller
// had them.
struct OPCITEMSTATE {
  OPCHANDLE hClient;
  FILETIME ftTimeStamp;
  WORD wQuality;
  WORD wReserved;
  VARIANT vDataValue;
};

// The three FILETIMEs share the two-half layout above; szVendorInfo is a string pointer held
// inside the block.
struct OPCSERVERSTATUS {
  FILETIME ftStartTime;
  FILETIME ftCurrentTime;
  FILETIME ftLastUpdateTime;
  OPCSERVERSTATE dwServerState;
  DWORD dwGroupCount;
  DWORD dwBandWidth;
  WORD wMajorVersion;
  WORD wMinorVersion;
  WORD wBuildNumber;
  WORD wReserved;
  LPWSTR szVendorInfo;
};

// sOPCItem::GetOPCItemAttributes fills this for item enumeration. Both strings are task-memory
// copies, and pBlob is always left null.
struct OPCITEMATTRIBUTES {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  OPCHANDLE hClient;
  OPCHANDLE hServer;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  uint8_t* pBlob;
  VARTYPE vtRequestedDataType;
  VARTYPE vtCanonicalDataType;
  OPCEUTYPE dwEUType;
  VARIANT vEUInfo;
};

// Every Data Access identifier here shares the last three GUID fields, so only the first differs,
// as between IID_IOPCServer and IID_IOPCServerPublicGroups.
constexpr GUID opc_guid(uint32_t d1) {
  return make_guid(d1, 0x011E, 0x11D0, 0x96750020AFD8ADB3ull);
}
inline constexpr IID IID_IOPCServer = opc_guid(0x39C13A4D);
inline constexpr IID IID_IOPCServerPublicGroups = opc_guid(0x39C13A4E);
inline constexpr IID IID_IOPCBrowseServerAddressSpace = opc_guid(0x39C13A4F);
inline constexpr IID IID_IOPCGroupStateMgt = opc_guid(0x39C13A50);
inline constexpr IID IID_IOPCPublicGroupStateMgt = opc_guid(0x39C13A51);
inline constexpr IID IID_IOPCSyncIO = opc_guid(0x39C13A52);
inline constexpr IID IID_IOPCItemMgt = opc_guid(0x39C13A54);
inline constexpr IID IID_IEnumOPCItemAttributes = opc_guid(0x39C13A55);
inline constexpr IID IID_IOPCDataCallback = opc_guid(0x39C13A70);
inline constexpr IID IID_IOPCAsyncIO2 = opc_guid(0x39C13A71);
inline constexpr IID IID_IOPCItemProperties = opc_guid(0x39C13A72);
// The OPC Common identifiers share a second set of trailing fields, distinct from the Data Access
// one.
inline constexpr IID IID_IOPCShutdown =
    make_guid(0xF31DFDE1, 0x07B6, 0x11D2, 0xB2D80060083BA1FBull);
inline constexpr IID IID_IOPCCommon = make_guid(0xF31DFDE2, 0x07B6, 0x11D2, 0xB2D80060083BA1FBull);
inline constexpr GUID CATID_OPCDAServer20 =
    make_guid(0x63D5F432, 0xCFE4, 0x11D1, 0xB2C80060083BA1FBull);

// This server's own identifiers (fixed once).
inline constexpr CLSID CLSID_OPCDataAccess20 =
    make_guid(0x6E35A58B, 0xFDBF, 0x43BF, 0xA4B8B712E26EAF2Full);
// The group's class identifier, separate from the server's own.
inline constexpr CLSID CLSID_OPCGroup =
    make_guid(0x5998433E, 0x6E7B, 0x482E, 0xA7209151FE4FD5E5ull);
inline constexpr GUID LIBID_sOPC = make_guid(0x1FB6C8DE, 0x2516, 0x40E5, 0x98AF0A4E38A13F4Aull);
inline constexpr IID IID_IOPCDataAccess20 =
    make_guid(0x239BE35E, 0x9828, 0x47D6, 0xB2C9C54F432E4266ull);
inline constexpr IID IID_IOPCGroup = make_guid(0x93995405, 0x05BC, 0x4164, 0x9D32E9EE8CB28ED5ull);

// The string enumerator that browsing hands out. Next gives up to celt strings and reports how
// many in pceltFetched. Skip, Reset and Clone move or copy the position.
class IEnumString : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IEnumString; }
  virtual HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumString** ppenum) = 0;
};

// The enumerator over a group's items that CreateEnumerator hands out. Next returns an array of up
// to celt attribute blocks.
class IEnumOPCItemAttributes : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IEnumOPCItemAttributes; }
  virtual HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) = 0;
};

// AddGroup hands back the new group's server handle, the revised update rate and the interface
// named by riid. RemoveGroup takes that server handle back.
class IOPCServer : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCServer; }
  virtual HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                           OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                           DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                           REFIID riid, LPUNKNOWN* ppUnk) = 0;
  virtual HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) = 0;
  virtual HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
  virtual HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) = 0;
  virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
  virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) = 0;
};

// Locale, client name and error-text calls shared by the OPC interfaces.
class IOPCCommon : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCCommon; }
  virtual HRESULT SetLocaleID(LCID dwLcid) = 0;
  virtual HRESULT GetLocaleID(LCID* pdwLcid) = 0;
  virtual HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) = 0;
  virtual HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) = 0;
  virtual HRESULT SetClientName(LPCWSTR szName) = 0;
};

// Public groups are looked up by name and removed by server handle, like the private ones on
// IOPCServer.
class IOPCServerPublicGroups : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCServerPublicGroups; }
  virtual HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
  virtual HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
};

// Browses the address space from a current position that ChangeBrowsePosition moves.
// BrowseOPCItemIDs filters by browse type, name criteria, data type and access rights.
class IOPCBrowseServerAddressSpace : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCBrowseServerAddressSpace; }
  virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) = 0;
  virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) = 0;
  virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                   VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                   IEnumString** ppIEnumString) = 0;
  virtual HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) = 0;
  virtual HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumString) = 0;
};

// Property queries by item ID. GetItemProperties and LookupItemIDs fill ppErrors alongside the
// requested property IDs.
class IOPCItemProperties : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCItemProperties; }
  virtual HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                           LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) = 0;
  virtual HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                    VARIANT** ppvData, HRESULT** ppErrors) = 0;
  virtual HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) = 0;
};

class IPersist : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IPersist; }
  virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};

// Derives from IPersist, so GetClassID comes first in the vtable, ahead of the file methods.
class IPersistFile : public IPersist {
 public:
  static constexpr const IID& iid() { return IID_IPersistFile; }
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
  virtual HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
  virtual HRESULT SaveCompleted(LPCOLESTR pszFileName) = 0;
  virtual HRESULT GetCurFile(LPOLESTR* ppszFileName) = 0;
};

// The type library's marker interfaces: no methods of their own.
class IOPCDataAccess20 : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCDataAccess20; }
};
class IOPCGroup : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCGroup; }
};

// Implemented on the client side; the server passes its reason as a string in szReason.
class IOPCShutdown : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCShutdown; }
  virtual HRESULT ShutdownRequest(LPCWSTR szReason) = 0;
};

// Item management on one group. The calls that take arrays of server handles answer through
// ppErrors alongside them.
class IOPCItemMgt : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCItemMgt; }
  virtual HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                           HRESULT** ppErrors) = 0;
  virtual HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) = 0;
  virtual HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
  virtual HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                 HRESULT** ppErrors) = 0;
  virtual HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                   HRESULT** ppErrors) = 0;
  virtual HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                               HRESULT** ppErrors) = 0;
  virtual HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) = 0;
};

// SetState hands the rate actually used back in pRevisedUpdateRate; CloneGroup makes a new group
// under szName.
class IOPCGroupStateMgt : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCGroupStateMgt; }
  virtual HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                           FLOAT* pPercentDeadband, LCID* pLCID, OPCHANDLE* phClientGroup,
                           OPCHANDLE* phServerGroup) = 0;
  virtual HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                           LONG* pTimeBias, FLOAT* pPercentDeadband, LCID* pLCID,
                           OPCHANDLE* phClientGroup) = 0;
  virtual HRESULT SetName(LPCWSTR szName) = 0;
  virtual HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
};

// sOPCGroup implements this GetState and the one on IOPCGroupStateMgt side by side, told apart
// only by their parameters.
class IOPCPublicGroupStateMgt : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCPublicGroupStateMgt; }
  virtual HRESULT GetState(BOOL* pPublic) = 0;
  virtual HRESULT MoveToPublic() = 0;
};

// Synchronous reads pick cache or device through dwSource; writes take no source.
class IOPCSyncIO : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCSyncIO; }
  virtual HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                       OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) = 0;
  virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                        HRESULT** ppErrors) = 0;
};

// Read, Write and Refresh2 answer with a cancel ID that Cancel2 takes. SetEnable and GetEnable set
// and query whether callbacks are sent.
class IOPCAsyncIO2 : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCAsyncIO2; }
  virtual HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                       DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                        DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  virtual HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;
  virtual HRESULT Cancel2(DWORD dwCancelID) = 0;
  virtual HRESULT SetEnable(BOOL bEnable) = 0;
  virtual HRESULT GetEnable(BOOL* pbEnable) = 0;
};

// Implemented by the client and reached through the group's connection point. Each call passes
// dwCount entries in parallel arrays, one slot per item.
class IOPCDataCallback : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IOPCDataCallback; }
  virtual HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                               HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                               VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                               HRESULT* pErrors) = 0;
  virtual HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                 HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                 VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                 HRESULT* pErrors) = 0;
  virtual HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr,
                                  DWORD dwCount, OPCHANDLE* pClienthandles, HRESULT* pErrors) = 0;
  virtual HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;
};

}  // namespace opcda
