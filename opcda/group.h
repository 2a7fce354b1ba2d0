#pragma once
// A client's group: its items, state, synchronous and asynchronous reads and writes, and the
// connection point of the client's data callback.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcda/async_io.h"
#include "opcda/globals.h"
#include "opcda/group_timer.h"
#include "opcda/item.h"

namespace opcda {

class sOPCDataAccess;

// The group's non-owning way back to its server: cleared when the server ends. The groups'
// names share one lock, so that the server compares them all in one hold.
struct ServerLink {
  std::mutex mu;
  sOPCDataAccess* server = nullptr;
  std::mutex names_mu;
  // Names of the groups in the server's list, with their counts (under names_mu).
  std::unordered_map<std::string, int> listed_names;
  void count_name(const std::string& name, int delta) {
    if ((listed_names[name] += delta) <= 0) listed_names.erase(name);
  }
};

class sOPCGroup final
    : public ComObject<IOPCAsyncIO2, IConnectionPointContainer, IOPCSyncIO, IOPCPublicGroupStateMgt,
                       IOPCGroupStateMgt, IOPCItemMgt, IOPCGroup>,
      public ConnectionPointOwner {
 public:
  explicit sOPCGroup(std::shared_ptr<ServerLink> server);

  void Init(const std::string& szName, BOOL bActive, DWORD dwRequestedUpdateRate,
            OPCHANDLE hClientGroup, const LONG* pTimeBias, const FLOAT* pPercentDeadband,
            DWORD dwLCID);
  void SetUpdateRate(DWORD rate);
  DWORD Handle() const { return handle_; }
  std::string Name() const;
  // The server's list: the caller holds the server link's names_mu.
  const std::string& NameLocked() const { return FName; }
  void SetListedLocked(bool listed) { listed_ = listed; }
  bool IsPublic() const;
  void SetPublic();
  DWORD UpdateRate() const;
  // The group timer's tick: queued requests in order, then the timed refresh when due.
  void Timer();
  // Items by position, for enumerators (null past the end).
  std::shared_ptr<sOPCItem> ItemAt(size_t index) const;
  size_t ItemCount() const;
  std::shared_ptr<sOPCItem> GetOPCItem(OPCHANDLE hServer) const;
  std::vector<std::shared_ptr<sOPCItem>> Items() const;
  OPCHANDLE ClientGroup() const;
  // The data callback, when one is connected and callbacks are enabled.
  ComPtr<IOPCDataCallback> CallbackForResults(bool enabled) const;
  void NoteDataToClient();
  // Guards the items' refresh marks.
  std::mutex& Mutex() const { return mu_; }

  // IOPCItemMgt
  HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                   HRESULT** ppErrors) override;
  HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                        OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
  HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
  HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                         HRESULT** ppErrors) override;
  HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                           HRESULT** ppErrors) override;
  HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                       HRESULT** ppErrors) override;
  HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override;
  // IOPCGroupStateMgt
  HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                   FLOAT* pPercentDeadband, LCID* pLCID, OPCHANDLE* phClientGroup,
                   OPCHANDLE* phServerGroup) override;
  HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                   LONG* pTimeBias, FLOAT* pPercentDeadband, LCID* pLCID,
                   OPCHANDLE* phClientGroup) override;
  HRESULT SetName(LPCWSTR szName) override;
  HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
  // IOPCPublicGroupStateMgt
  HRESULT GetState(BOOL* pPublic) override;
  HRESULT MoveToPublic() override;
  // IOPCSyncIO
  HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
               OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override;
  HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                HRESULT** ppErrors) override;
  // IOPCAsyncIO2
  HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
               HRESULT** ppErrors) override;
  HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                DWORD* pdwCancelID, HRESULT** ppErrors) override;
  HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override;
  HRESULT Cancel2(DWORD dwCancelID) override;
  HRESULT SetEnable(BOOL bEnable) override;
  HRESULT GetEnable(BOOL* pbEnable) override;
  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IUnknown** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;
  // ConnectionPointOwner
  IConnectionPointContainer* container_ref() override;
  void on_connect(IUnknown* sink, bool connecting) override;

  // Copies state and items into a clone (the clone's name is already set).
  void CopyInto(sOPCGroup& clone) const;

 private:
  ~sOPCGroup() override;
  ComPtr<sOPCDataAccess> pin_server() const;
  HRESULT queue_request(std::unique_ptr<sOPCAsyncIO2> req, DWORD* pdwCancelID);
  // values: the per-item array the method needs (required when dwCount is above 0).
  HRESULT item_errors(const char* trace, DWORD dwCount, OPCHANDLE* phServer, const void* values,
                      HRESULT** ppErrors, const std::function<HRESULT(sOPCItem&, DWORD)>& apply);

  const DWORD handle_;
  const std::shared_ptr<ServerLink> server_;
  ComPtr<com::SingleConnectionPoint> FConnectionPoint;

  mutable std::mutex mu_;
  std::string FName;     // guarded by server_->names_mu
  bool listed_ = false;  // guarded by server_->names_mu
  bool FActive = false;
  DWORD FRequestedUpdateRate = 0;
  OPCHANDLE FClientGroup = 0;
  LONG FTimeBias = 0;
  FLOAT FPercentDeadband = 0;
  LCID FLCID = 0;
  bool FPublicGroupFlag = false;
  std::vector<std::shared_ptr<sOPCItem>> FOPCItemList;
  std::unordered_map<OPCHANDLE, std::shared_ptr<sOPCItem>> item_by_handle_;
  std::deque<std::unique_ptr<sOPCAsyncIO2>> AsyncIOList;
  bool CallBackEnabled = true;
  ComPtr<IUnknown> FClientIUnknown;
  ComPtr<IOPCDataCallback> FDataCallback;
  bool FGroupTimerEnabled = false;
  GroupTimerService::Position timer_position_;
  sTimer FTimer;
};

}  // namespace opcda
