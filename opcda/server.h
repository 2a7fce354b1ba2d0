#pragma once
// The server object a client creates: groups, status, errors, locale, client name, the
// shutdown connection point, browsing and item properties.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opcda/address_space.h"
#include "opcda/browse.h"
#include "opcda/group.h"

namespace opcda {

class sOPCDataAccess final
    : public ComObject<IOPCItemProperties, IConnectionPointContainer, IPersistFile,
                       IOPCBrowseServerAddressSpace, IOPCServerPublicGroups, IOPCCommon, IOPCServer,
                       IOPCDataAccess20>,
      public sOPCServerLink,
      public ConnectionPointOwner {
 public:
  // The factory's creator: builds the object, runs its set-up (waiting for the host's gate)
  // and hands out riid.
  static HRESULT Create(REFIID riid, void** ppv);

  // IOPCServer
  HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                   OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                   OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                   LPUNKNOWN* ppUnk) override;
  HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override;
  HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
  HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
  HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override;
  // IOPCCommon
  HRESULT SetLocaleID(LCID dwLcid) override;
  HRESULT GetLocaleID(LCID* pdwLcid) override;
  HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override;
  HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) override;
  HRESULT SetClientName(LPCWSTR szName) override;
  // IOPCServerPublicGroups
  HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
  HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
  // IPersistFile
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override;
  HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
  HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) override;
  HRESULT SaveCompleted(LPCOLESTR pszFileName) override;
  HRESULT GetCurFile(LPOLESTR* ppszFileName) override;
  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IUnknown** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;
  // IOPCBrowseServerAddressSpace
  HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                           VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                           IEnumString** ppIEnumString) override;
  HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
  HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumString) override;
  // IOPCItemProperties
  HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                   LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override;
  HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                            VARIANT** ppvData, HRESULT** ppErrors) override;
  HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                        LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) override;

  // sOPCServerLink
  bool TryPin() override { return tryAddRef(); }
  void Unpin() override { Release(); }
  bool ShutDown() override;
  int GroupCount(bool PublicFlag) override;
  // ConnectionPointOwner
  IConnectionPointContainer* container_ref() override;
  void on_connect(IUnknown* sink, bool connecting) override;

  // Group list operations.
  std::vector<std::string> GroupNameList(int kind);
  ComPtr<sOPCGroup> FindOPCGroup(const std::string& Name, int* Index = nullptr);
  // With Group given, that group when it is listed under Name; otherwise the first of that name.
  HRESULT ChangeGroupToPublic(const std::string& Name, const sOPCGroup* Group = nullptr);
  // Unique name and append in one hold of the list's lock; the new group comes with one
  // reference for the caller.
  HRESULT AddClonedGroup(const std::string& Name, sOPCGroup** clone);
  void NoteDataToClient();
  orv::TDateTime LastDataUpdateToClient() const { return FLastDataUpdateToClient.load(); }

 protected:
  void* query_more(REFIID riid) override;

 private:
  sOPCDataAccess();
  ~sOPCDataAccess() override;
  void Initialize();
  bool GenerateUniqueGroupName_locked(std::string& Name) const;
  // Appends a group under FCS and counts its name.
  void list_group_locked(const ComPtr<sOPCGroup>& g);
  HRESULT group_by_name(const std::string& trace, const std::string& name, REFIID riid,
                        LPUNKNOWN* ppUnk);
  HRESULT remove_group(OPCHANDLE h, bool must_exist);

  const uint32_t identity_;
  sOPC& opc_;
  const std::shared_ptr<ServerLink> link_;
  ComPtr<com::SingleConnectionPoint> FShutdown;
  std::mutex browse_mu_;
  sOPCBrowse FOPCBrowse;
  mutable std::mutex FCS;
  std::vector<ComPtr<sOPCGroup>> FOPCGroup;
  std::atomic<LCID> FLcid{0};
  std::string FClientName;
  orv::TDateTime FStartTime = 0;
  std::atomic<double> FLastDataUpdateToClient{0};
  std::mutex sink_mu_;
  ComPtr<IUnknown> FClientIUnknown;
};

// The vendor line of GetStatus.
extern const char* const kVendorInfo;

}  // namespace opcda
