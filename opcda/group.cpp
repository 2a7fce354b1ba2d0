/*
 * An OPC group: it adds and removes items, reads and writes them at once or through queued
 * requests, and keeps the group's state, name, clone and data-callback connection. Items live both
 * in an ordered list and in a map by server handle, and every change updates both under mu_. The
 * group's name is guarded instead by the server link's names_mu. Async Read, Write and Refresh2
 * only queue a request on AsyncIOList. Timer, driven by the group-timer registry, drains that
 * queue and then runs a periodic refresh each time the update rate elapses. Results go to the
 * callback that on_connect stores.
 */
#include "opcda/group.h"

#include "opcda/enumerators.h"
#include "opcda/group_timer.h"
#include "opcda/log.h"
#include "opcda/server.h"
#include "platform/clock.h"

namespace opcda {

namespace {
std::string num(int64_t v) {
  return std::to_string(v);
}
// Reinterprets the DWORD as signed, so 0xFFFFFFFF logs as -1.
std::string sdec(DWORD v) {
  return std::to_string(static_cast<int32_t>(v));
}

// Result and error arrays of a per-item method; on failure neither is left allocated.
template <class R>
HRESULT alloc_pair(DWORD count, uint8_t kind, R** results, HRESULT** errors) {
  // Both allocations are tried even if the first fails. The pointers are checked rather than hr,
  // and FreeTaskMem ignores null.
  HRESULT hr = S_OK;
  *results = AllocTaskArray<R>(count, kind, hr);
  *errors = AllocTaskArray<HRESULT>(count, 0, hr);
  if (*results == nullptr || *errors == nullptr) {
    FreeTaskMem(*results);
    FreeTaskMem(*errors);
    *results = nullptr;
    *errors = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
}  // namespace

// Takes a fresh group handle and a connection point with this group as its container. It also
// registers with the group timers, keeping the slot for the destructor.
sOPCGroup::sOPCGroup(std::shared_ptr<ServerLink> server)
    : handle_(HandleGenerator().Group()), server_(std::move(server)) {
  WriteLog("sOPCGroup.Create");
  FConnectionPoint = ComPtr<com::SingleConnectionPoint>::adopt(
      new com::SingleConnectionPoint(IID_IOPCDataCallback, this));
  timer_position_ = GroupTimers().Register(this);
}

// Gives back the timer slot taken in the constructor and detaches the connection point from this
// container.
sOPCGroup::~sOPCGroup() {
  WriteLog("sOPCGroup.Destroy");
  GroupTimers().Unregister(timer_position_);
  FConnectionPoint->detach();
}

// The name is set under the server's names_mu and the rest under mu_. A null bias or deadband
// keeps the current value. The rate has a floor of 100: 50 becomes 100, 250 stays 250.
void sOPCGroup::Init(const std::string& szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                     OPCHANDLE hClientGroup, const LONG* pTimeBias, const FLOAT* pPercentDeadband,
                     DWORD dwLCID) {
  {
    std::lock_guard names(server_->names_mu);
    FName = szName;
  }
  std::lock_guard lock(mu_);
  FActive = bActive != 0;
  FRequestedUpdateRate = dwRequestedUpdateRate < 100 ? 100 : dwRequestedUpdateRate;
  FGroupTimerEnabled = true;
  FClientGroup = hClientGroup;
  if (pTimeBias != nullptr) FTimeBias = *pTimeBias;
  if (pPercentDeadband != nullptr) FPercentDeadband = *pPercentDeadband;
  FLCID = dwLCID;
}

// Same 100 ms floor as Init. It also re-enables the group timer.
void sOPCGroup::SetUpdateRate(DWORD rate) {
  std::lock_guard lock(mu_);
  FRequestedUpdateRate = rate < 100 ? 100 : rate;
  FGroupTimerEnabled = true;
}

std::string sOPCGroup::Name() const {
  std::lock_guard names(server_->names_mu);
  return FName;
}

bool sOPCGroup::IsPublic() const {
  std::lock_guard lock(mu_);
  return FPublicGroupFlag;
}

void sOPCGroup::SetPublic() {
  std::lock_guard lock(mu_);
  FPublicGroupFlag = true;
}

DWORD sOPCGroup::UpdateRate() const {
  std::lock_guard lock(mu_);
  return FRequestedUpdateRate;
}

OPCHANDLE sOPCGroup::ClientGroup() const {
  std::lock_guard lock(mu_);
  return FClientGroup;
}

// An index past the end gives null rather than throwing.
std::shared_ptr<sOPCItem> sOPCGroup::ItemAt(size_t index) const {
  std::lock_guard lock(mu_);
  return index < FOPCItemList.size() ? FOPCItemList[index] : nullptr;
}

size_t sOPCGroup::ItemCount() const {
  std::lock_guard lock(mu_);
  return FOPCItemList.size();
}

std::shared_ptr<sOPCItem> sOPCGroup::GetOPCItem(OPCHANDLE hServer) const {
  std::lock_guard lock(mu_);
  const auto it = item_by_handle_.find(hServer);
  return it == item_by_handle_.end() ? nullptr : it->second;
}

// Returns a copy of the shared pointers, so callers can iterate without holding mu_.
std::vector<std::shared_ptr<sOPCItem>> sOPCGroup::Items() const {
  std::lock_guard lock(mu_);
  return FOPCItemList;
}

// Gives null when callbacks are disabled, so a request has nowhere to report.
ComPtr<IOPCDataCallback> sOPCGroup::CallbackForResults(bool enabled) const {
  std::lock_guard lock(mu_);
  return enabled ? FDataCallback : ComPtr<IOPCDataCallback>();
}

// Holds the link's mutex while taking a reference. tryAddRef fails for a server already being
// released, and then null is returned. adopt takes over the added reference.
ComPtr<sOPCDataAccess> sOPCGroup::pin_server() const {
  std::lock_guard lock(server_->mu);
  if (server_->server != nullptr && server_->server->tryAddRef())
    return ComPtr<sOPCDataAccess>::adopt(server_->server);
  return nullptr;
}

// Does nothing once the server is gone.
void sOPCGroup::NoteDataToClient() {
  if (auto s = pin_server()) s->NoteDataToClient();
}

// First drains every queued async request, then checks whether a periodic refresh is due.
void sOPCGroup::Timer() {
  {
    std::lock_guard lock(mu_);
    // Groups whose timer hasn't been enabled by Init or SetUpdateRate do nothing.
    if (!FGroupTimerEnabled) return;
  }
  for (;;) {
    std::unique_ptr<sOPCAsyncIO2> req;
    bool enabled = false;
    {
      std::lock_guard lock(mu_);
      // Pops one request at a time, so requests queued while one runs are handled in this same
      // pass.
      if (AsyncIOList.empty()) break;
      req = std::move(AsyncIOList.front());
      AsyncIOList.pop_front();
      enabled = CallBackEnabled;
    }
    // The request runs outside mu_, with the enable flag read at the moment it was popped.
    Logged("sOPCGroup.Timer 1", [&] { req->ProcessRequest(enabled); });
  }
  bool due = false;
  bool enabled = false;
  {
    std::lock_guard lock(mu_);
    // The stopwatch runs only while the group has items. Once the elapsed time passes the rate,
    // the stopwatch is restarted even if no refresh follows. For example, with rate 1000 and 1003
    // ms elapsed, it restarts and refreshes if the group is active.
    if (FTimer.isRunning() && FTimer.msTime() > static_cast<double>(FRequestedUpdateRate)) {
      FTimer.Start();
      due = FActive && !FOPCItemList.empty();
      enabled = CallBackEnabled;
    }
  }
  if (!due) return;
  Logged("sOPCGroup.Timer 2", [&] {
    // A refresh request with no transaction and no items listed, run at once rather than queued.
    sOPCAsyncIO2 req(*this, sOPCMode::omTimerRefresh, 0, 0, 0);
    req.ProcessRequest(enabled);
  });
}

HRESULT sOPCGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                            HRESULT** ppErrors) {
  const std::string trace = "sOPCGroup.AddItems - " + num(dwCount);
  WriteLog(trace);
  // Outputs are cleared first, so every failure path leaves them null.
  if (ppAddResults != nullptr) *ppAddResults = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  // A count of 0 with a null array is accepted and returns zero-sized arrays.
  if (ppAddResults == nullptr || ppErrors == nullptr || (dwCount > 0 && pItemArray == nullptr))
    return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // Kind 2 sizes the results as OPCITEMRESULT.
    if (FAILED(alloc_pair(dwCount, 2, &results, &errors))) return E_OUTOFMEMORY;
    bool any_failed = false;
    sOPC& opc = OPCServerSingleton();
    {
      std::lock_guard lock(mu_);
      for (DWORD i = 0; i < dwCount; ++i) {
        const OPCITEMDEF& def = pItemArray[i];
        // An unknown ID gets OPC_E_UNKNOWNITEMID and keeps a zero result slot. The other items are
        // still added.
        sOPCNode* node = opc.GetOPCNode(Narrow(def.szItemID), -1);
        if (node == nullptr) {
          errors[i] = OPC_E_UNKNOWNITEMID;
          any_failed = true;
          continue;
        }
        auto item = std::make_shared<sOPCItem>(node, HandleGenerator().Item());
        item->stAccessPath = Narrow(def.szAccessPath);
        item->bActive = def.bActive != 0;
        item->hClient = def.hClient;
        item->SetRequestedDataType(def.vtRequestedDataType);
        // The first item starts the stopwatch that Timer uses for periodic refreshes.
        if (FOPCItemList.empty()) FTimer.Start();
        // The list keeps the order items were added, and the map gives lookup by handle. Both must
        // hold the same items.
        FOPCItemList.push_back(item);
        item_by_handle_[item->hServer] = item;
        results[i].hServer = item->hServer;
        results[i].vtCanonicalDataType = node->vtCanonicalDataType;
        results[i].dwAccessRights = node->dwAccessRights;
        results[i].dwBlobSize = node->dwBlobSize;
        results[i].pBlob = nullptr;
        errors[i] = S_OK;
      }
    }
    *ppAddResults = results;
    *ppErrors = errors;
    // S_FALSE still hands out both arrays. The caller reads errors to find the failed entries.
    return any_failed ? S_FALSE : S_OK;
  });
}

// Looks items up like AddItems but creates none and touches no group state, so it takes no group
// lock.
HRESULT sOPCGroup::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                 OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
  const std::string trace = "sOPCGroup.ValidateItems - " + num(dwCount);
  WriteLog(trace);
  if (ppValidationResults != nullptr) *ppValidationResults = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (ppValidationResults == nullptr || ppErrors == nullptr ||
      (dwCount > 0 && pItemArray == nullptr))
    return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    if (FAILED(alloc_pair(dwCount, 2, &results, &errors))) return E_OUTOFMEMORY;
    bool any_failed = false;
    for (DWORD i = 0; i < dwCount; ++i) {
      sOPCNode* node = OPCServerSingleton().GetOPCNode(Narrow(pItemArray[i].szItemID), -1);
      if (node == nullptr) {
        errors[i] = OPC_E_UNKNOWNITEMID;
        any_failed = true;
        continue;
      }
      // hServer stays 0 from the zero fill, since no item exists.
      results[i].vtCanonicalDataType = node->vtCanonicalDataType;
      results[i].dwAccessRights = node->dwAccessRights;
      // The blob size is reported only when the client asks for blob updates.
      if (bBlobUpdate != 0) results[i].dwBlobSize = node->dwBlobSize;
      errors[i] = S_OK;
    }
    *ppValidationResults = results;
    *ppErrors = errors;
    return any_failed ? S_FALSE : S_OK;
  });
}

HRESULT sOPCGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
  const std::string trace = "sOPCGroup.RemoveItems - " + num(dwCount);
  WriteLog(trace);
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (ppErrors == nullptr || (dwCount > 0 && phServer == nullptr)) return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    HRESULT hr = S_OK;
    HRESULT* errors = AllocTaskArray<HRESULT>(dwCount, 0, hr);
    if (errors == nullptr) return E_OUTOFMEMORY;
    bool any_failed = false;
    // Items leave the list here; their last holder (a running refresh perhaps) ends them.
    std::vector<std::shared_ptr<sOPCItem>> removed;
    {
      std::lock_guard lock(mu_);
      for (DWORD i = 0; i < dwCount; ++i) {
        // A handle given twice in one call fails the second time, because the first pass already
        // erased it from the map.
        const auto it = item_by_handle_.find(phServer[i]);
        if (it == item_by_handle_.end()) {
          errors[i] = OPC_E_INVALIDHANDLE;
          any_failed = true;
          continue;
        }
        // Moves the pointer out before erasing, so the item lives on in removed until the lock is
        // released.
        removed.push_back(std::move(it->second));
        item_by_handle_.erase(it);
        errors[i] = S_OK;
      }
      // One pass over the list, keeping the order of the items that stay.
      if (!removed.empty()) {
        // Drops the list entries whose handles have just left the map, which keeps list and map in
        // step.
        std::erase_if(FOPCItemList, [this](const std::shared_ptr<sOPCItem>& item) {
          return !item_by_handle_.contains(item->hServer);
        });
      }
      // Stopping the stopwatch makes Timer's isRunning check fail, so an empty group gets no
      // periodic refresh.
      if (FOPCItemList.empty()) FTimer.Stop();
    }
    *ppErrors = errors;
    return any_failed ? S_FALSE : S_OK;
  });
}

// The shared shape of per-item setters: it checks arguments, finds each handle, calls apply and
// collects the per-item results. For example, handles {5, 99} where 99 is unknown give {S_OK,
// OPC_E_INVALIDHANDLE} and S_FALSE.
HRESULT sOPCGroup::item_errors(const char* trace_name, DWORD dwCount, OPCHANDLE* phServer,
                               const void* values, HRESULT** ppErrors,
                               const std::function<HRESULT(sOPCItem&, DWORD)>& apply) {
  const std::string trace = std::string(trace_name) + " - " + num(dwCount);
  WriteLog(trace);
  if (ppErrors != nullptr) *ppErrors = nullptr;
  // values is only tested for null here. Its element type is known only to apply.
  if (ppErrors == nullptr || (dwCount > 0 && (phServer == nullptr || values == nullptr)))
    return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    HRESULT hr = S_OK;
    HRESULT* errors = AllocTaskArray<HRESULT>(dwCount, 0, hr);
    if (errors == nullptr) return E_OUTOFMEMORY;
    bool any_failed = false;
    for (DWORD i = 0; i < dwCount; ++i) {
      // GetOPCItem locks mu_ for each lookup, so apply runs without the group lock.
      const auto item = GetOPCItem(phServer[i]);
      errors[i] = item ? apply(*item, i) : OPC_E_INVALIDHANDLE;
      if (errors[i] != S_OK) any_failed = true;
    }
    *ppErrors = errors;
    return any_failed ? S_FALSE : S_OK;
  });
}

HRESULT sOPCGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                  HRESULT** ppErrors) {
  // &bActive is passed only to satisfy the non-null check. The lambda ignores the index.
  return item_errors("sOPCGroup.SetActiveState", dwCount, phServer, &bActive, ppErrors,
                     [&](sOPCItem& it, DWORD) {
                       it.bActive = bActive != 0;
                       return S_OK;
                     });
}

HRESULT sOPCGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                    HRESULT** ppErrors) {
  return item_errors("sOPCGroup.SetClientHandles", dwCount, phServer, phClient, ppErrors,
                     [&](sOPCItem& it, DWORD i) {
                       it.hClient = phClient[i];
                       return S_OK;
                     });
}

HRESULT sOPCGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                HRESULT** ppErrors) {
  return item_errors("sOPCGroup.SetDatatypes", dwCount, phServer, pRequestedDatatypes, ppErrors,
                     [&](sOPCItem& it, DWORD i) {
                       it.SetRequestedDataType(pRequestedDatatypes[i]);
                       return S_OK;
                     });
}

// With no items it returns S_FALSE and leaves *ppUnk null. Otherwise the enumerator holds this
// group, and hand_out gives the client the riid interface.
HRESULT sOPCGroup::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) {
  const std::string trace = "sOPCGroup.CreateEnumerator";
  WriteLog(trace);
  if (ppUnk != nullptr) *ppUnk = nullptr;
  if (ppUnk == nullptr) return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    if (ItemCount() == 0) return S_FALSE;
    auto* e = new sOPCItemEnumerator(ComPtr<sOPCGroup>(this));
    return hand_out(e, riid, reinterpret_cast<void**>(ppUnk));
  });
}

HRESULT sOPCGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                            FLOAT* pPercentDeadband, LCID* pLCID, OPCHANDLE* phClientGroup,
                            OPCHANDLE* phServerGroup) {
  const std::string trace = "sOPCGroup.GetState";
  WriteLog(trace);
  // Only the name is cleared up front, since it is the only output that is allocated.
  if (ppName != nullptr) *ppName = nullptr;
  if (pUpdateRate == nullptr || pActive == nullptr || ppName == nullptr || pTimeBias == nullptr ||
      pPercentDeadband == nullptr || pLCID == nullptr || phClientGroup == nullptr ||
      phServerGroup == nullptr)
    return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    // The name is copied under names_mu before mu_ is taken, so the two locks aren't held together
    // here.
    LPWSTR name = CoTaskStrDup(Name());
    std::lock_guard lock(mu_);
    if (name == nullptr) return E_OUTOFMEMORY;
    *pUpdateRate = FRequestedUpdateRate;
    *pActive = FActive ? -1 : 0;
    *ppName = name;
    *pTimeBias = FTimeBias;
    *pPercentDeadband = FPercentDeadband;
    *pLCID = FLCID;
    *phClientGroup = FClientGroup;
    *phServerGroup = handle_;
    return S_OK;
  });
}

// Each null pointer leaves its field unchanged. The rate goes through SetUpdateRate and its 100 ms
// floor, so a request of 20 revises to 100.
HRESULT sOPCGroup::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                            LONG* pTimeBias, FLOAT* pPercentDeadband, LCID* pLCID,
                            OPCHANDLE* phClientGroup) {
  const std::string trace = "sOPCGroup.SetState";
  WriteLog(trace);
  if (pRequestedUpdateRate != nullptr) {
    const HRESULT h = Guarded(trace, [&]() -> HRESULT {
      SetUpdateRate(*pRequestedUpdateRate);
      return S_OK;
    });
    // If setting the rate fails, the other fields are left as they were.
    if (h != S_OK) return h;
  }
  std::lock_guard lock(mu_);
  if (pActive != nullptr) FActive = *pActive != 0;
  if (pTimeBias != nullptr) FTimeBias = *pTimeBias;
  if (pPercentDeadband != nullptr) FPercentDeadband = *pPercentDeadband;
  if (pLCID != nullptr) FLCID = *pLCID;
  if (phClientGroup != nullptr) FClientGroup = *phClientGroup;
  if (pRevisedUpdateRate != nullptr) *pRevisedUpdateRate = FRequestedUpdateRate;
  return S_OK;
}

// Logs before the null check. The rename happens under names_mu.
HRESULT sOPCGroup::SetName(LPCWSTR szName) {
  const std::string name = Narrow(szName);
  WriteLog("sOPCGroup.SetName - " + name);
  if (szName == nullptr) return E_INVALIDARG;
  std::lock_guard names(server_->names_mu);
  // While the group is listed with the server, the old name's count goes down and the new one's
  // goes up. A same-name rename therefore nets to zero.
  if (listed_) {
    server_->count_name(FName, -1);
    server_->count_name(name, +1);
  }
  FName = name;
  return S_OK;
}

// Copies the source's state while holding the source lock, then fills the clone while holding the
// clone's lock, so the two locks are never held together.
void sOPCGroup::CopyInto(sOPCGroup& clone) const {
  std::vector<std::shared_ptr<sOPCItem>> items;
  DWORD rate;
  OPCHANDLE client;
  LONG bias;
  FLOAT deadband;
  LCID lcid;
  bool callbacks;
  bool timer_enabled;
  {
    std::lock_guard lock(mu_);
    items = FOPCItemList;
    rate = FRequestedUpdateRate;
    client = FClientGroup;
    bias = FTimeBias;
    deadband = FPercentDeadband;
    lcid = FLCID;
    callbacks = CallBackEnabled;
    timer_enabled = FGroupTimerEnabled;
  }
  std::lock_guard lock(clone.mu_);
  // A clone always starts inactive and private, whatever the source's flags are.
  clone.FActive = false;
  clone.FPublicGroupFlag = false;
  clone.FRequestedUpdateRate = rate;
  clone.FClientGroup = client;
  clone.FTimeBias = bias;
  clone.FPercentDeadband = deadband;
  clone.FLCID = lcid;
  clone.CallBackEnabled = callbacks;
  for (const auto& src : items) {
    // Each copied item gets a new server handle, so handles are never shared between groups.
    auto item = std::make_shared<sOPCItem>(src->FOPCNode, HandleGenerator().Item());
    src->Copy(*item);
    clone.FOPCItemList.push_back(item);
    clone.item_by_handle_[item->hServer] = item;
  }
  // A clone with items ticks like any group.
  clone.FGroupTimerEnabled = timer_enabled;
  // As in AddItems, the stopwatch runs only while items exist.
  if (!clone.FOPCItemList.empty()) clone.FTimer.Start();
}

HRESULT sOPCGroup::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  const std::string name = Narrow(szName);
  const std::string trace = "sOPCGroup.CloneGroup - " + name;
  WriteLog(trace);
  if (ppUnk != nullptr) *ppUnk = nullptr;
  if (ppUnk == nullptr) return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    // Only IOPCItemMgt and IUnknown can be asked for. Any other riid fails before a group is made.
    if (!(riid == IID_IOPCItemMgt) && !(riid == IID_IUnknown)) return E_NOINTERFACE;
    const auto server = pin_server();
    if (!server) return E_FAIL;
    sOPCGroup* clone = nullptr;
    // The server creates the clone under the new name. Its failure code is passed on unchanged.
    const HRESULT h = server->AddClonedGroup(name, &clone);
    if (FAILED(h)) return h;
    CopyInto(*clone);
    return hand_out(clone, riid, reinterpret_cast<void**>(ppUnk));
  });
}

HRESULT sOPCGroup::GetState(BOOL* pPublic) {
  WriteLog("sOPCGroup.GetState");
  if (pPublic == nullptr) return E_INVALIDARG;
  *pPublic = IsPublic() ? -1 : 0;
  return S_OK;
}

HRESULT sOPCGroup::MoveToPublic() {
  const std::string trace = "sOPCGroup.MoveToPublic";
  WriteLog(trace);
  return Guarded(trace, [&]() -> HRESULT {
    // A group that is already public gives E_FAIL.
    if (IsPublic()) return E_FAIL;
    const auto server = pin_server();
    if (!server) return E_FAIL;
    const HRESULT h = server->ChangeGroupToPublic(Name(), this);
    // The flag is set only on an exact S_OK, so an S_FALSE from the server leaves the group
    // private.
    if (h == S_OK) SetPublic();
    return h;
  });
}

// Synchronous read into OPCITEMSTATE entries (kind 1). The active flag is read once and one zone
// serves the whole batch.
HRESULT sOPCGroup::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                        OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) {
  const std::string trace = "sOPCGroup.Read - " + num(dwSource) + " - " + num(dwCount);
  WriteLog(trace);
  if (ppItemValues != nullptr) *ppItemValues = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (ppItemValues == nullptr || ppErrors == nullptr || (dwCount > 0 && phServer == nullptr))
    return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    if (FAILED(alloc_pair(dwCount, 1, &states, &errors))) return E_OUTOFMEMORY;
    bool active;
    {
      std::lock_guard lock(mu_);
      active = FActive;
    }
    bool any_failed = false;
    orv::LocalZone zone;
    for (DWORD i = 0; i < dwCount; ++i) {
      const auto item = GetOPCItem(phServer[i]);
      if (!item) {
        errors[i] = OPC_E_INVALIDHANDLE;
      } else if (item->ReadAble()) {
        // Device reads always run. Cache reads need an active group, or else they report
        // out-of-service quality with S_OK.
        if (dwSource == OPC_DS_DEVICE || active) {
          item->GetOPCItemState(dwSource, states[i], zone);
          NoteDataToClient();
        } else {
          states[i].wQuality = OPC_QUALITY_OUT_OF_SERVICE;
        }
        errors[i] = S_OK;
      } else {
        states[i].wQuality = OPC_QUALITY_BAD;
        errors[i] = OPC_E_BADRIGHTS;
      }
      if (errors[i] != S_OK) any_failed = true;
    }
    *ppItemValues = states;
    *ppErrors = errors;
    return any_failed ? S_FALSE : S_OK;
  });
}

// Synchronous write. A value that fails conversion returns the conversion's code, and the item
// isn't written.
HRESULT sOPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                         HRESULT** ppErrors) {
  return item_errors("sOPCGroup.Write", dwCount, phServer, pItemValues, ppErrors,
                     [&](sOPCItem& item, DWORD i) -> HRESULT {
                       if (!item.WriteAble()) return OPC_E_BADRIGHTS;
                       Variant v;
                       const HRESULT hr = Variant::from(pItemValues[i], v);
                       if (hr == S_OK) item.Write(v);
                       return hr;
                     });
}

// Callers have already checked pdwCancelID. The ID is copied before the request is moved into the
// queue.
HRESULT sOPCGroup::queue_request(std::unique_ptr<sOPCAsyncIO2> req, DWORD* pdwCancelID) {
  *pdwCancelID = req->pdwCancelID;
  std::lock_guard lock(mu_);
  AsyncIOList.push_back(std::move(req));
  return S_OK;
}

// A client with no connection gets CONNECT_E_NOCONNECTION before any argument check. The errors
// array comes back zero-filled, all S_OK, because handles are checked only when Timer runs the
// request.
HRESULT sOPCGroup::Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                        DWORD* pdwCancelID, HRESULT** ppErrors) {
  const std::string trace = "sOPCGroup.Read - " + num(dwCount);
  WriteLog(trace);
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (pdwCancelID != nullptr) *pdwCancelID = 0;
  {
    std::lock_guard lock(mu_);
    if (!FClientIUnknown) return CONNECT_E_NOCONNECTION;
  }
  if (dwCount == 0 || dwTransactionID == 0) return E_INVALIDARG;
  if (phServer == nullptr || pdwCancelID == nullptr || ppErrors == nullptr) return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    HRESULT hr = S_OK;
    HRESULT* errors = AllocTaskArray<HRESULT>(dwCount, 0, hr);
    if (errors == nullptr) return E_OUTOFMEMORY;
    auto req = std::make_unique<sOPCAsyncIO2>(*this, sOPCMode::omRead, dwTransactionID, dwCount,
                                              OPC_DS_DEVICE);
    req->Copy_phServer(phServer);
    *ppErrors = errors;
    return queue_request(std::move(req), pdwCancelID);
  });
}

// Like the async Read, but the values are copied into the request as well.
HRESULT sOPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                         DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) {
  const std::string trace = "sOPCGroup.Write - " + num(dwCount);
  WriteLog(trace);
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (pdwCancelID != nullptr) *pdwCancelID = 0;
  {
    std::lock_guard lock(mu_);
    if (!FClientIUnknown) return CONNECT_E_NOCONNECTION;
  }
  if (dwCount == 0 || dwTransactionID == 0) return E_INVALIDARG;
  if (phServer == nullptr || pItemValues == nullptr || pdwCancelID == nullptr ||
      ppErrors == nullptr)
    return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    HRESULT hr = S_OK;
    HRESULT* errors = AllocTaskArray<HRESULT>(dwCount, 0, hr);
    if (errors == nullptr) return E_OUTOFMEMORY;
    auto req = std::make_unique<sOPCAsyncIO2>(*this, sOPCMode::omWrite, dwTransactionID, dwCount,
                                              OPC_DS_DEVICE);
    req->Copy_phServer(phServer);
    req->Copy_pItemValues(pItemValues);
    *ppErrors = errors;
    return queue_request(std::move(req), pdwCancelID);
  });
}

// Gives E_FAIL unless the group is active and at least one item is active. The request lists no
// items (count 0).
HRESULT sOPCGroup::Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) {
  const std::string trace = "sOPCGroup.Refresh2 - " + num(dwSource);
  WriteLog(trace);
  if (pdwCancelID != nullptr) *pdwCancelID = 0;
  {
    std::lock_guard lock(mu_);
    if (!FClientIUnknown) return CONNECT_E_NOCONNECTION;
  }
  if (dwTransactionID == 0 || pdwCancelID == nullptr) return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    {
      std::lock_guard lock(mu_);
      bool any_active = false;
      for (const auto& it : FOPCItemList) any_active = any_active || it->bActive;
      if (!FActive || !any_active) return E_FAIL;
    }
    auto req =
        std::make_unique<sOPCAsyncIO2>(*this, sOPCMode::omRefresh, dwTransactionID, 0, dwSource);
    return queue_request(std::move(req), pdwCancelID);
  });
}

// Only marks the first queued request with a matching ID. A request that Timer has already popped
// is no longer found, and the result is E_FAIL.
HRESULT sOPCGroup::Cancel2(DWORD dwCancelID) {
  WriteLog("sOPCGroup.Cancel2 - " + sdec(dwCancelID));
  std::lock_guard lock(mu_);
  for (auto& req : AsyncIOList) {
    if (req->pdwCancelID == dwCancelID) {
      req->FCancelFlag = true;
      return S_OK;
    }
  }
  return E_FAIL;
}

// Timer reads this flag as it pops each request.
HRESULT sOPCGroup::SetEnable(BOOL bEnable) {
  WriteLog("sOPCGroup.SetEnable - " + num(bEnable));
  std::lock_guard lock(mu_);
  CallBackEnabled = bEnable != 0;
  return S_OK;
}

HRESULT sOPCGroup::GetEnable(BOOL* pbEnable) {
  WriteLog("sOPCGroup.GetEnable");
  if (pbEnable == nullptr) return E_INVALIDARG;
  std::lock_guard lock(mu_);
  *pbEnable = CallBackEnabled ? -1 : 0;
  return S_OK;
}

HRESULT sOPCGroup::EnumConnectionPoints(IUnknown** ppEnum) {
  WriteLog("sOPCGroup.EnumConnectionPoints - not implemented");
  if (ppEnum != nullptr) *ppEnum = nullptr;
  return E_NOTIMPL;
}

// Only IOPCDataCallback is offered. The reference added here belongs to the caller.
HRESULT sOPCGroup::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  WriteLog("sOPCGroup.FindConnectionPoint");
  if (ppCP == nullptr) return E_INVALIDARG;
  *ppCP = nullptr;
  if (!(riid == IID_IOPCDataCallback)) return E_NOINTERFACE;
  FConnectionPoint->AddRef();
  *ppCP = FConnectionPoint.get();
  return S_OK;
}

// Gives null once the group's count can no longer be raised.
IConnectionPointContainer* sOPCGroup::container_ref() {
  return tryAddRef() ? static_cast<IConnectionPointContainer*>(this) : nullptr;
}

// The sink is queried before the lock is taken. The old sink and callback move into locals
// declared before the lock_guard, so they are released only after mu_ is unlocked. A disconnect
// leaves both fields null.
void sOPCGroup::on_connect(IUnknown* sink, bool connecting) {
  ComPtr<IUnknown> old_sink;
  ComPtr<IOPCDataCallback> old_cb;
  ComPtr<IOPCDataCallback> cb;
  if (connecting) sink->QueryInterface(IID_IOPCDataCallback, cb.put_void());
  std::lock_guard lock(mu_);
  old_sink = std::move(FClientIUnknown);
  old_cb = std::move(FDataCallback);
  // After Unadvise the sink hears nothing more.
  if (connecting) {
    FClientIUnknown = ComPtr<IUnknown>(sink);
    FDataCallback = std::move(cb);
  }
}

}  // namespace opcda
