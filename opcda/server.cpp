/*
 * Implements the server object a client connects to: it creates groups, looks them up, lists and
 * removes them, reports status and error texts, browses the address space and answers item
 * property queries. Each instance registers with the server singleton in Initialize and
 * unregisters in its destructor. Groups live in FOPCGroup under FCS, while their names are counted
 * in the shared link under names_mu, always taken after FCS; groups keep the link, whose server
 * pointer is cleared when the object ends. A single shutdown connection point records one client
 * sink, which ShutDown uses to ask the client to disconnect. Most client calls log a trace and run
 * their body inside Guarded.
 */
#include "opcda/server.h"

#include <stdexcept>

#include "opcda/enumerators.h"
#include "opcda/globals.h"
#include "opcda/log.h"
#include "platform/clock.h"

namespace opcda {

const char* const kVendorInfo = "Dravelin. Orvastel Project https://orvastel.invalid. ";

namespace {
// Starts at 1 and grows by one per object, so the first instance logs identity 1 and the second 2.
std::atomic<uint32_t> g_next_identity{1};
std::string sdec(int64_t v) {
  return std::to_string(v);
}
}  // namespace

// The link holds a raw back pointer that the destructor clears under link_->mu.
sOPCDataAccess::sOPCDataAccess()
    : identity_(g_next_identity.fetch_add(1)),
      opc_(OPCServerSingleton()),
      link_(std::make_shared<ServerLink>()) {
  link_->server = this;
}

// Initialize runs before the object is handed out, so a client never sees an object without its
// connection point or singleton registration.
HRESULT sOPCDataAccess::Create(REFIID riid, void** ppv) {
  auto* s = new sOPCDataAccess();
  s->Initialize();
  return hand_out(s, riid, ppv);
}

// WaitForStart blocks until the singleton has started, before the start time is taken and the
// address space is initialized.
void sOPCDataAccess::Initialize() {
  WriteLog("sOPCDataAccess.Initialize - " + sdec(identity_));
  opc_.WaitForStart();
  FStartTime = orv::Now();
  FLastDataUpdateToClient = 0;
  FShutdown = ComPtr<com::SingleConnectionPoint>::adopt(
      new com::SingleConnectionPoint(IID_IOPCShutdown, this));
  opc_.InitAddressSpace();
  opc_.AddDataAccessServer(this);
  // Paired with UpAndDown(false) in on_connect when a sink disconnects.
  opc_.UpAndDown(true);
}

sOPCDataAccess::~sOPCDataAccess() {
  // Off the singleton's list first, so that nothing reaches a half-ended object from there.
  opc_.RemoveDataAccessServer(this);
  WriteLog("sOPCDataAccess.Destroy - " + sdec(identity_));
  {
    std::lock_guard lock(link_->mu);
    link_->server = nullptr;
  }
  if (FShutdown) FShutdown->detach();
  // The groups are moved out under FCS and released after the lock is dropped, when this vector
  // ends at the closing brace.
  std::vector<ComPtr<sOPCGroup>> groups;
  {
    std::lock_guard lock(FCS);
    groups.swap(FOPCGroup);
  }
}

void* sOPCDataAccess::query_more(REFIID riid) {
  // IPersist is reached through IPersistFile, so the cast is unambiguous.
  if (riid == IID_IPersist) return static_cast<IPersist*>(static_cast<IPersistFile*>(this));
  return nullptr;
}

// Callers must hold FCS; names_mu is taken inside it. A free name is kept as is; a taken one gets
// the first free suffix from _1 to _9998, e.g. with "Pump" and "Pump_1" taken the result is
// "Pump_2". When all are taken it returns false and Name is left unchanged.
bool sOPCDataAccess::GenerateUniqueGroupName_locked(std::string& Name) const {
  std::lock_guard names(link_->names_mu);
  const auto& taken = link_->listed_names;
  if (taken.count(Name) == 0) return true;
  for (int i = 1; i <= 9998; ++i) {
    std::string candidate = Name + "_" + std::to_string(i);
    if (taken.count(candidate) == 0) {
      Name = std::move(candidate);
      return true;
    }
  }
  return false;
}

// Callers hold FCS. The group goes into the list and its name into the shared count together, so
// uniqueness checks see it at once.
void sOPCDataAccess::list_group_locked(const ComPtr<sOPCGroup>& g) {
  FOPCGroup.push_back(g);
  std::lock_guard names(link_->names_mu);
  link_->count_name(g->NameLocked(), +1);
  g->SetListedLocked(true);
}

HRESULT sOPCDataAccess::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                                 OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                                 DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                                 REFIID riid, LPUNKNOWN* ppUnk) {
  std::string name = Narrow(szName);
  const std::string trace = "sOPCDataAccess.AddGroup - " + name;
  WriteLog(trace);
  // The out interface is cleared before validation, so even rejected calls leave it null.
  if (ppUnk != nullptr) *ppUnk = nullptr;
  if (phServerGroup == nullptr || pRevisedUpdateRate == nullptr || ppUnk == nullptr)
    return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    ComPtr<sOPCGroup> group;
    {
      std::lock_guard lock(FCS);
      // Name choice and listing happen under one FCS hold, so two concurrent AddGroup calls cannot
      // take the same name.
      if (!GenerateUniqueGroupName_locked(name)) return OPC_E_DUPLICATENAME;
      group = ComPtr<sOPCGroup>::adopt(new sOPCGroup(link_));
      group->Init(name, bActive, dwRequestedUpdateRate, hClientGroup, pTimeBias, pPercentDeadband,
                  dwLCID);
      // The client gets what it asked for; a refused interface leaves no group behind.
      const HRESULT h = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
      if (FAILED(h)) return h;
      list_group_locked(group);
    }
    *phServerGroup = group->Handle();
    *pRevisedUpdateRate = group->UpdateRate();
    return S_OK;
  });
}

// For error code 5 the text is "Error 5"; the locale is ignored.
HRESULT sOPCDataAccess::GetErrorString(HRESULT dwError, LCID, LPWSTR* ppString) {
  WriteLog("sOPCDataAccess.GetErrorString 1 - " + sdec(dwError));
  if (ppString == nullptr) return E_INVALIDARG;
  *ppString = CoTaskStrDup("Error " + sdec(dwError));
  return *ppString != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Shared by the private and public lookups; an unknown name gives E_INVALIDARG and a null
// interface.
HRESULT sOPCDataAccess::group_by_name(const std::string& trace, const std::string& name,
                                      REFIID riid, LPUNKNOWN* ppUnk) {
  if (ppUnk != nullptr) *ppUnk = nullptr;
  return Guarded(trace, [&]() -> HRESULT {
    if (ppUnk == nullptr) return E_INVALIDARG;
    const auto g = FindOPCGroup(name);
    if (!g) return E_INVALIDARG;
    return g->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
  });
}

HRESULT sOPCDataAccess::GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  const std::string name = Narrow(szName);
  const std::string trace = "sOPCDataAccess.GetGroupByName - " + name;
  WriteLog(trace);
  return group_by_name(trace, name, riid, ppUnk);
}

HRESULT sOPCDataAccess::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
  const std::string trace = "sOPCDataAccess.GetStatus";
  WriteLog(trace);
  if (ppServerStatus == nullptr) return E_INVALIDARG;
  *ppServerStatus = nullptr;
  return Guarded(trace, [&]() -> HRESULT {
    HRESULT hr = S_OK;
    auto* st = AllocTaskArray<OPCSERVERSTATUS>(1, 3, hr);
    if (st == nullptr) return hr;
    st->szVendorInfo = CoTaskStrDup(kVendorInfo);
    if (st->szVendorInfo == nullptr) {
      FreeTaskMem(st);
      return E_OUTOFMEMORY;
    }
    orv::LocalZone zone;
    st->ftStartTime = DateTimeToFileTimeUTC(FStartTime, zone);
    st->ftCurrentTime = DateTimeToFileTimeUTC(orv::Now(), zone);
    st->ftLastUpdateTime = DateTimeToFileTimeUTC(FLastDataUpdateToClient.load(), zone);
    st->dwServerState = OPC_STATUS_RUNNING;
    // The sum of the private and public counts, each taken under its own FCS hold.
    st->dwGroupCount = static_cast<DWORD>(GroupCount(false) + GroupCount(true));
    st->dwBandWidth = 0xFFFFFFFF;
    st->wMajorVersion = 1;
    st->wMinorVersion = 1;
    st->wBuildNumber = 1;
    *ppServerStatus = st;
    return S_OK;
  });
}

// Unlisting updates the name count and the group's listed flag under names_mu inside FCS, in the
// same order as list_group_locked. The removed group is released after FCS is dropped.
HRESULT sOPCDataAccess::remove_group(OPCHANDLE h, bool must_exist) {
  ComPtr<sOPCGroup> removed;
  {
    std::lock_guard lock(FCS);
    for (auto it = FOPCGroup.begin(); it != FOPCGroup.end(); ++it) {
      if ((*it)->Handle() == h) {
        removed = std::move(*it);
        FOPCGroup.erase(it);
        std::lock_guard names(link_->names_mu);
        link_->count_name(removed->NameLocked(), -1);
        removed->SetListedLocked(false);
        break;
      }
    }
  }
  // Only RemovePublicGroup asks for this; its throw is handed to Guarded.
  if (!removed && must_exist) throw std::out_of_range("List index out of bounds");
  return S_OK;
}

HRESULT sOPCDataAccess::RemoveGroup(OPCHANDLE hServerGroup, BOOL) {
  WriteLog("sOPCDataAccess.RemoveGroup");
  // An unknown handle still returns S_OK here.
  return remove_group(hServerGroup, false);
}

HRESULT sOPCDataAccess::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) {
  const std::string trace = "sOPCDataAccess.CreateGroupEnumerator - " + sdec(dwScope);
  WriteLog(trace);
  if (ppUnk == nullptr) return E_INVALIDARG;
  *ppUnk = nullptr;
  return Guarded(trace, [&]() -> HRESULT {
    // Scope 2 or 5 lists public groups only, 3 or 6 lists all, and any other value lists private
    // groups only.
    int kind = 0;
    if (dwScope == 2 || dwScope == 5)
      kind = 1;
    else if (dwScope == 3 || dwScope == 6)
      kind = 2;
    auto list = std::make_shared<const std::vector<std::string>>(GroupNameList(kind));
    return hand_out(new sOPCStringEnumerator(std::move(list)), riid,
                    reinterpret_cast<void**>(ppUnk));
  });
}

HRESULT sOPCDataAccess::SetLocaleID(LCID dwLcid) {
  WriteLog("sOPCDataAccess.SetLocaleID");
  FLcid = dwLcid;
  return S_OK;
}

HRESULT sOPCDataAccess::GetLocaleID(LCID* pdwLcid) {
  WriteLog("sOPCDataAccess.GetLocaleID");
  if (pdwLcid == nullptr) return E_INVALIDARG;
  *pdwLcid = FLcid;
  return S_OK;
}

HRESULT sOPCDataAccess::QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) {
  WriteLog("sOPCDataAccess.QueryAvailableLocaleIDs");
  // The call always reports S_FALSE with a zero count and null list.
  if (pdwCount != nullptr) *pdwCount = 0;
  if (pdwLcid != nullptr) *pdwLcid = nullptr;
  return S_FALSE;
}

HRESULT sOPCDataAccess::GetErrorString(HRESULT dwError, LPWSTR* ppString) {
  WriteLog("sOPCDataAccess.GetErrorString 2 - " + sdec(dwError));
  if (ppString == nullptr) return E_INVALIDARG;
  *ppString = CoTaskStrDup("Data Access Error " + sdec(dwError) + " ");
  return *ppString != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT sOPCDataAccess::SetClientName(LPCWSTR szName) {
  if (szName == nullptr) {
    WriteLog("sOPCDataAccess.SetClientName - Invalid Argument");
    return E_INVALIDARG;
  }
  const std::string name = Narrow(szName);
  WriteLog("sOPCDataAccess.SetClientName - " + name);
  std::lock_guard lock(FCS);
  FClientName = name;
  return S_OK;
}

HRESULT sOPCDataAccess::GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  const std::string name = Narrow(szName);
  const std::string trace = "sOPCDataAccess.GetPublicGroupByName - " + name;
  // The name is looked up here and again in group_by_name; a group removed in between gives
  // E_INVALIDARG there.
  if (ppUnk == nullptr || !FindOPCGroup(name)) {
    WriteLog("sOPCDataAccess.GetPublicGroupByName - Invalid Argument");
    if (ppUnk != nullptr) *ppUnk = nullptr;
    return E_INVALIDARG;
  }
  WriteLog(trace);
  return group_by_name(trace, name, riid, ppUnk);
}

HRESULT sOPCDataAccess::RemovePublicGroup(OPCHANDLE hServerGroup, BOOL) {
  const std::string trace = "sOPCDataAccess.RemovePublicGroup";
  WriteLog(trace);
  return Guarded(trace, [&]() -> HRESULT { return remove_group(hServerGroup, true); });
}

HRESULT sOPCDataAccess::GetClassID(CLSID*) {
  WriteLog("sOPCDataAccess.GetClassID - not implemented");
  return S_FALSE;
}
HRESULT sOPCDataAccess::IsDirty() {
  WriteLog("sOPCDataAccess.IsDirty - not implemented");
  return S_FALSE;
}
HRESULT sOPCDataAccess::Load(LPCOLESTR, DWORD) {
  WriteLog("sOPCDataAccess.Load - not implemented");
  return S_FALSE;
}
HRESULT sOPCDataAccess::Save(LPCOLESTR, BOOL) {
  WriteLog("sOPCDataAccess.Save - not implemented");
  return S_FALSE;
}
HRESULT sOPCDataAccess::SaveCompleted(LPCOLESTR) {
  WriteLog("sOPCDataAccess.SaveCompleted - not implemented");
  return S_FALSE;
}
HRESULT sOPCDataAccess::GetCurFile(LPOLESTR* ppszFileName) {
  WriteLog("sOPCDataAccess.GetCurFile - not implemented");
  if (ppszFileName != nullptr) *ppszFileName = nullptr;
  return S_FALSE;
}

HRESULT sOPCDataAccess::EnumConnectionPoints(IUnknown** ppEnum) {
  WriteLog("sOPCDataAccess.EnumConnectionPoints - not implemented");
  if (ppEnum != nullptr) *ppEnum = nullptr;
  return E_NOTIMPL;
}

HRESULT sOPCDataAccess::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  WriteLog("sOPCDataAccess.FindConnectionPoint");
  if (ppCP == nullptr) return E_INVALIDARG;
  *ppCP = nullptr;
  if (!(riid == IID_IOPCShutdown)) return E_NOINTERFACE;
  // The reference added here belongs to the caller, as the interface contract requires.
  FShutdown->AddRef();
  *ppCP = FShutdown.get();
  return S_OK;
}

IConnectionPointContainer* sOPCDataAccess::container_ref() {
  // Returns null when tryAddRef fails; otherwise the caller owns the added reference.
  return tryAddRef() ? static_cast<IConnectionPointContainer*>(this) : nullptr;
}

void sOPCDataAccess::on_connect(IUnknown* sink, bool connecting) {
  WriteLog(std::string("sOPCDataAccess.ConnectEvent - ") + (connecting ? "1" : "0"));
  // The previous sink is moved out under the lock and released after it, when this function
  // returns.
  ComPtr<IUnknown> old;
  {
    std::lock_guard lock(sink_mu_);
    old = std::move(FClientIUnknown);
    // After Unadvise the client hears no shutdown request.
    if (connecting) FClientIUnknown = ComPtr<IUnknown>(sink);
  }
  if (!connecting) opc_.UpAndDown(false);
}

// The sink is copied under the lock and called outside it; false means no sink is registered or it
// lacks IOPCShutdown.
bool sOPCDataAccess::ShutDown() {
  ComPtr<IUnknown> sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = FClientIUnknown;
  }
  if (!sink) return false;
  const auto shutdown = sink.query<IOPCShutdown>();
  if (!shutdown) return false;
  shutdown->ShutdownRequest(u"Terminated by User.");
  return true;
}

int sOPCDataAccess::GroupCount(bool PublicFlag) {
  std::lock_guard lock(FCS);
  int n = 0;
  for (const auto& g : FOPCGroup) n += g->IsPublic() == PublicFlag ? 1 : 0;
  return n;
}

std::vector<std::string> sOPCDataAccess::GroupNameList(int kind) {
  std::lock_guard lock(FCS);
  std::vector<std::string> names;
  for (const auto& g : FOPCGroup) {
    const bool pub = g->IsPublic();
    // Kind 2 keeps every group, kind 1 only public ones and kind 0 only private ones.
    if (kind == 2 || (kind == 0 && !pub) || (kind == 1 && pub)) names.push_back(g->Name());
  }
  return names;
}

// Returns the first group with that name and its index, or null with index -1.
ComPtr<sOPCGroup> sOPCDataAccess::FindOPCGroup(const std::string& Name, int* Index) {
  std::lock_guard lock(FCS);
  for (size_t i = 0; i < FOPCGroup.size(); ++i) {
    if (FOPCGroup[i]->Name() == Name) {
      if (Index != nullptr) *Index = static_cast<int>(i);
      return FOPCGroup[i];
    }
  }
  if (Index != nullptr) *Index = -1;
  return nullptr;
}

HRESULT sOPCDataAccess::ChangeGroupToPublic(const std::string& Name, const sOPCGroup* Group) {
  ComPtr<sOPCGroup> g;
  if (Group == nullptr) {
    g = FindOPCGroup(Name);
  } else {
    // Several groups may share a name after SetName: only the asking one goes public.
    std::lock_guard lock(FCS);
    for (const auto& listed : FOPCGroup) {
      if (listed.get() == Group && listed->Name() == Name) g = listed;
    }
  }
  if (!g) return E_FAIL;
  g->SetPublic();
  return S_OK;
}

HRESULT sOPCDataAccess::AddClonedGroup(const std::string& Name, sOPCGroup** clone) {
  std::string name = Name;
  std::lock_guard lock(FCS);
  if (!GenerateUniqueGroupName_locked(name)) return OPC_E_DUPLICATENAME;
  auto g = ComPtr<sOPCGroup>::adopt(new sOPCGroup(link_));
  // Clones start inactive with rate 0 and no client handle, time bias or deadband.
  g->Init(name, FALSE, 0, 0, nullptr, nullptr, 0);
  list_group_locked(g);
  *clone = g.detach();
  return S_OK;
}

void sOPCDataAccess::NoteDataToClient() {
  FLastDataUpdateToClient = orv::Now();
}

HRESULT sOPCDataAccess::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
  WriteLog("sOPCDataAccess.QueryOrganization");
  if (pNameSpaceType == nullptr) return E_INVALIDARG;
  *pNameSpaceType = OPC_NS_HIERARCHIAL;
  return S_OK;
}

HRESULT sOPCDataAccess::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                             LPCWSTR szString) {
  const std::string s = Narrow(szString);
  const std::string trace =
      "sOPCDataAccess.ChangeBrowsePosition - " + sdec(dwBrowseDirection) + " - " + s;
  WriteLog(trace);
  return Guarded(trace, [&]() -> HRESULT {
    std::lock_guard lock(browse_mu_);
    // A failed move up or down gives E_FAIL, a failed jump E_INVALIDARG; other directions succeed
    // without moving.
    switch (dwBrowseDirection) {
      case OPC_BROWSE_UP:
        return FOPCBrowse.BrowseUp() ? S_OK : E_FAIL;
      case OPC_BROWSE_DOWN:
        return FOPCBrowse.BrowseDown(s) ? S_OK : E_FAIL;
      case OPC_BROWSE_TO:
        return FOPCBrowse.BrowseTo(s) ? S_OK : E_INVALIDARG;
      default:
        return S_OK;
    }
  });
}

HRESULT sOPCDataAccess::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR, VARTYPE, DWORD,
                                         IEnumString** ppIEnumString) {
  const std::string trace = "sOPCDataAccess.BrowseOPCItemIDs - " + sdec(dwBrowseFilterType);
  WriteLog(trace);
  if (ppIEnumString == nullptr) return E_INVALIDARG;
  *ppIEnumString = nullptr;
  return Guarded(trace, [&]() -> HRESULT {
    std::vector<std::string> names;
    {
      std::lock_guard lock(browse_mu_);
      names = FOPCBrowse.BrowseOPCItems(dwBrowseFilterType);
    }
    *ppIEnumString = new sOPCStringEnumerator(
        std::make_shared<const std::vector<std::string>>(std::move(names)));
    return S_OK;
  });
}

HRESULT sOPCDataAccess::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
  const std::string name = Narrow(szItemDataID);
  const std::string trace = "sOPCDataAccess.GetItemID - " + name;
  WriteLog(trace);
  if (szItemID == nullptr) return E_INVALIDARG;
  *szItemID = nullptr;
  return Guarded(trace, [&]() -> HRESULT {
    std::string id;
    {
      std::lock_guard lock(browse_mu_);
      id = FOPCBrowse.GetItemID(name);
    }
    *szItemID = CoTaskStrDup(id);
    return *szItemID != nullptr ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT sOPCDataAccess::BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumString) {
  const std::string id = Narrow(szItemID);
  const std::string trace = "sOPCDataAccess.BrowseAccessPaths - " + id;
  WriteLog(trace);
  if (ppIEnumString == nullptr) return E_INVALIDARG;
  *ppIEnumString = nullptr;
  return Guarded(trace, [&]() -> HRESULT {
    const sOPCNode* node = opc_.GetOPCNode(id, -1);
    if (node == nullptr) throw std::runtime_error("no such item");
    // An item without an access path list gives S_FALSE and a null enumerator; an unknown item
    // throws into Guarded.
    if (!node->slAddressPathList) return S_FALSE;
    *ppIEnumString = new sOPCStringEnumerator(
        std::make_shared<const std::vector<std::string>>(*node->slAddressPathList));
    return S_OK;
  });
}

HRESULT sOPCDataAccess::QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount,
                                                 DWORD** ppPropertyIDs, LPWSTR** ppDescriptions,
                                                 VARTYPE** ppvtDataTypes) {
  const std::string id = Narrow(szItemID);
  const std::string trace = "sOPCDataAccess.QueryAvailableProperties - " + id;
  WriteLog(trace);
  if (pdwCount != nullptr) *pdwCount = 0;
  if (ppPropertyIDs != nullptr) *ppPropertyIDs = nullptr;
  if (ppDescriptions != nullptr) *ppDescriptions = nullptr;
  if (ppvtDataTypes != nullptr) *ppvtDataTypes = nullptr;
  if (pdwCount == nullptr || ppPropertyIDs == nullptr || ppDescriptions == nullptr ||
      ppvtDataTypes == nullptr)
    return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    if (opc_.GetOPCNode(id, -1) == nullptr) return OPC_E_INVALIDITEMID;
    const int count = sOPCBrowse::GetPropertyCount(id);
    // Zero properties succeed with a zero count and null arrays, as cleared above.
    if (count == 0) return S_OK;
    HRESULT hr = S_OK;
    auto* ids = AllocTaskArray<DWORD>(count, 4, hr);
    auto* descs = AllocTaskArray<LPWSTR>(count, 5, hr);
    auto* types = AllocTaskArray<VARTYPE>(count, 6, hr);
    if (ids == nullptr || descs == nullptr || types == nullptr) {
      FreeTaskMem(ids);
      FreeTaskMem(descs);
      FreeTaskMem(types);
      return E_OUTOFMEMORY;
    }
    for (int i = 0; i < count; ++i) {
      const sOPCNode* p = sOPCBrowse::GetProperty(id, i);
      // A property the browser cannot supply leaves its slot as allocated.
      if (p == nullptr) continue;
      ids[i] = p->dwPropertyID;
      descs[i] = CoTaskStrDup(p->stDescription);
      types[i] = p->vtPropertyDataType;
    }
    *pdwCount = static_cast<DWORD>(count);
    *ppPropertyIDs = ids;
    *ppDescriptions = descs;
    *ppvtDataTypes = types;
    return S_OK;
  });
}

HRESULT sOPCDataAccess::GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                          VARIANT** ppvData, HRESULT** ppErrors) {
  const std::string id = Narrow(szItemID);
  const std::string trace = "sOPCDataAccess.GetItemProperties - " + id;
  WriteLog(trace);
  if (ppvData != nullptr) *ppvData = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  // A zero count may come with a null ID array; the loop then reads nothing.
  if (ppvData == nullptr || ppErrors == nullptr || (dwCount > 0 && pdwPropertyIDs == nullptr))
    return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    if (opc_.GetOPCNode(id, -1) == nullptr) return OPC_E_INVALIDITEMID;
    HRESULT hr = S_OK;
    auto* values = AllocTaskArray<VARIANT>(dwCount, 7, hr);
    auto* errors = AllocTaskArray<HRESULT>(dwCount, 0, hr);
    if (values == nullptr || errors == nullptr) {
      FreeTaskMem(values);
      FreeTaskMem(errors);
      return E_OUTOFMEMORY;
    }
    for (DWORD i = 0; i < dwCount; ++i) {
      sOPCBrowse::GetPropertyData(id, pdwPropertyIDs[i]).copy_to(&values[i]);
      errors[i] = S_OK;
    }
    *ppvData = values;
    *ppErrors = errors;
    return S_OK;
  });
}

HRESULT sOPCDataAccess::LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD*,
                                      LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) {
  const std::string id = Narrow(szItemID);
  const std::string trace = "sOPCDataAccess.LookupItemIDs - " + id + " - " + sdec(dwCount);
  WriteLog(trace);
  if (ppszNewItemIDs != nullptr) *ppszNewItemIDs = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (ppszNewItemIDs == nullptr || ppErrors == nullptr) return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    if (opc_.GetOPCNode(id, -1) == nullptr) return OPC_E_INVALIDITEMID;
    // The item is checked before the count, so an unknown item with count 0 gives
    // OPC_E_INVALIDITEMID.
    if (dwCount == 0) return E_INVALIDARG;
    HRESULT hr = S_OK;
    auto* errors = AllocTaskArray<HRESULT>(dwCount, 0, hr);
    auto* ids = AllocTaskArray<LPWSTR>(dwCount, 5, hr);
    if (errors == nullptr || ids == nullptr) {
      FreeTaskMem(errors);
      FreeTaskMem(ids);
      return E_OUTOFMEMORY;
    }
    *ppszNewItemIDs = ids;
    *ppErrors = errors;
    return S_OK;
  });
}

}  // namespace opcda
