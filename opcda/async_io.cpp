/*
 * Carries out one queued asynchronous request of a group. The handles and values are copied in
 * when the request is queued, and ProcessRequest later dispatches by mode to Read, Write or
 * Refresh. Each of these allocates the task-memory result arrays in Init, fills one entry per
 * handle, hands the arrays to the callback the group supplies, and releases them in Done. Done
 * resets every pointer, so its later call from the destructor does not free the same arrays twice.
 * Refresh chooses its own items and replaces dwCount with their number.
 */
#include "opcda/async_io.h"

#include "opcda/globals.h"
#include "opcda/group.h"
#include "opcda/log.h"
#include "platform/clock.h"

namespace opcda {

sOPCAsyncIO2::sOPCAsyncIO2(sOPCGroup& aOPCGroup, sOPCMode aOPCMode, DWORD adwTransactionID,
                           DWORD adwCount, DWORD aDataSource)
    : OPCMode(aOPCMode),
      dwTransactionID(adwTransactionID),
      dwCount(adwCount),
      DataSource(aDataSource),
      pdwCancelID(HandleGenerator().CancelID()),
      OPCGroup(aOPCGroup) {}

sOPCAsyncIO2::~sOPCAsyncIO2() {
  Done();
}

void sOPCAsyncIO2::Copy_phServer(const OPCHANDLE* aphServer) {
  // Copies exactly dwCount handles, so the caller's array must hold at least that many.
  hServer.assign(aphServer, aphServer + dwCount);
}

void sOPCAsyncIO2::Copy_pItemValues(const VARIANT* apItemValues) {
  ItemValues.resize(dwCount);
  // Starts every entry at S_OK so Write can read the conversion result at the same position as the
  // handle in hServer.
  value_errors_.assign(dwCount, S_OK);
  for (DWORD i = 0; i < dwCount; ++i)
    value_errors_[i] = Variant::from(apItemValues[i], ItemValues[i]);
}

bool sOPCAsyncIO2::Init() {
  HRESULT hr = S_OK;
  // All the allocations share one hr, so success is judged only by the pointers being non-null.
  mClientID = AllocTaskArray<OPCHANDLE>(dwCount, 4, hr);
  mError = AllocTaskArray<HRESULT>(dwCount, 0, hr);
  bool ok = mClientID != nullptr && mError != nullptr;
  // A write answers with client handles and errors only, so the value, quality and time arrays
  // exist only for reads and refreshes.
  if (OPCMode != sOPCMode::omWrite) {
    mVariant = AllocTaskArray<VARIANT>(dwCount, 7, hr);
    mQuality = AllocTaskArray<WORD>(dwCount, 8, hr);
    mTime = AllocTaskArray<FILETIME>(dwCount, 9, hr);
    ok = ok && mVariant != nullptr && mQuality != nullptr && mTime != nullptr;
  }
  if (!ok) {
    // Frees whatever part was allocated before the failure.
    Done();
    // Nothing can be sent without the arrays; the log says why the callback never came.
    WriteLog("sOPCAsyncIO2.Init - out of memory");
  }
  return ok;
}

void sOPCAsyncIO2::Done() {
  if (mVariant != nullptr) {
    for (DWORD i = 0; i < dwCount; ++i) VariantClear(&mVariant[i]);
  }
  FreeTaskMem(mClientID);
  FreeTaskMem(mVariant);
  FreeTaskMem(mQuality);
  FreeTaskMem(mTime);
  FreeTaskMem(mError);
  mClientID = nullptr;
  mVariant = nullptr;
  mQuality = nullptr;
  mTime = nullptr;
  mError = nullptr;
}

void sOPCAsyncIO2::Read(bool bEnable) {
  if (!Init()) return;
  Logged("sOPCAsyncIO2.Read", [&] {
    HRESULT master = S_OK;
    orv::LocalZone zone;
    // One entry per handle: an unknown handle, an inactive item or missing read rights fills
    // quality and error without a value, and any entry other than S_OK turns the master result
    // into S_FALSE.
    for (DWORD j = 0; j < dwCount; ++j) {
      const auto item = OPCGroup.GetOPCItem(hServer[j]);
      if (!item) {
        mQuality[j] = OPC_QUALITY_BAD;
        mError[j] = OPC_E_INVALIDHANDLE;
      } else if (!item->bActive) {
        mQuality[j] = OPC_QUALITY_OUT_OF_SERVICE;
        mError[j] = E_FAIL;
      } else if (item->ReadAble()) {
        mClientID[j] = item->hClient;
        // Always reads from the device, whatever DataSource the request carried.
        const Variant v = item->Read(OPC_DS_DEVICE);
        v.copy_to(&mVariant[j]);
        mQuality[j] = item->FQuality;
        // Stamped after the device read, so the time belongs to the value handed out.
        mTime[j] = DateTimeToFileTimeUTC(item->FOPCNode->LastUpdate(), zone);
        mError[j] = S_OK;
      } else {
        mQuality[j] = OPC_QUALITY_BAD;
        mError[j] = OPC_E_BADRIGHTS;
      }
      if (mError[j] != S_OK) master = S_FALSE;
    }
    // Every request is answered, even when no item could be read.
    if (auto cb = OPCGroup.CallbackForResults(bEnable)) {
      OPCGroup.NoteDataToClient();
      cb->OnReadComplete(dwTransactionID, OPCGroup.ClientGroup(), OPC_QUALITY_GOOD, master, dwCount,
                         mClientID, mVariant, mQuality, mTime, mError);
    }
  });
  Done();
}

// Same ladder as Read. For example, with three handles where the second item is inactive, mError
// becomes {S_OK, E_FAIL, S_OK}, only the first and third values are written, and master is
// S_FALSE.
void sOPCAsyncIO2::Write(bool bEnable) {
  if (!Init()) return;
  Logged("sOPCAsyncIO2.Write", [&] {
    HRESULT master = S_OK;
    for (DWORD j = 0; j < dwCount; ++j) {
      const auto item = OPCGroup.GetOPCItem(hServer[j]);
      if (!item) {
        mError[j] = OPC_E_INVALIDHANDLE;
      } else if (!item->bActive) {
        mError[j] = E_FAIL;
      } else if (!item->WriteAble()) {
        mError[j] = OPC_E_BADRIGHTS;
      } else if (value_errors_[j] != S_OK) {
        mClientID[j] = item->hClient;
        mError[j] = value_errors_[j];
      } else {
        mClientID[j] = item->hClient;
        item->Write(ItemValues[j]);
        mError[j] = S_OK;
      }
      if (mError[j] != S_OK) master = S_FALSE;
    }
    if (auto cb = OPCGroup.CallbackForResults(bEnable)) {
      OPCGroup.NoteDataToClient();
      cb->OnWriteComplete(dwTransactionID, OPCGroup.ClientGroup(), master, dwCount, mClientID,
                          mError);
    }
  });
  Done();
}

void sOPCAsyncIO2::Refresh(bool bEnable) {
  const bool timed = OPCMode == sOPCMode::omTimerRefresh;
  // Shared pointers keep the marked items alive while the group's lock is released for the device
  // reads; selected later holds raw pointers into this same set.
  std::vector<std::shared_ptr<sOPCItem>> marked;
  const auto items = OPCGroup.Items();
  {
    std::lock_guard lock(OPCGroup.Mutex());
    marked.reserve(items.size());
    for (const auto& it : items) {
      it->FTag = it->bActive && it->ReadAble() ? 1 : 0;
      if (it->FTag == 1) marked.push_back(it);
    }
  }
  // Device reads run the host's hooks: outside the group's lock.
  if (timed || DataSource == OPC_DS_DEVICE) {
    for (const auto& it : marked) it->Refresh(OPC_DS_DEVICE);
  }
  std::vector<sOPCItem*> selected;
  {
    std::lock_guard lock(OPCGroup.Mutex());
    for (const auto& it : marked) {
      const orv::TDateTime t = it->FOPCNode->LastUpdate();
      // A timed refresh sends only items whose node has a newer update time than the one last
      // sent. For example, with five marked items of which two changed since the last callback,
      // dwCount becomes 2.
      if (timed && it->FCallBackTime == t) continue;
      if (timed) it->FCallBackTime = t;
      it->FTag = 2;
      selected.push_back(it.get());
    }
  }
  dwCount = static_cast<DWORD>(selected.size());
  // Init must follow the new dwCount, since the arrays are sized from it; with nothing selected no
  // callback is made.
  if (dwCount == 0 || !Init()) return;
  orv::LocalZone zone;
  for (DWORD j = 0; j < dwCount; ++j) {
    sOPCItem& it = *selected[j];
    const Variant v = it.Read(OPC_DS_CACHE);
    v.copy_to(&mVariant[j]);
    mQuality[j] = it.FQuality;
    // After the read: a node's first read goes to the device and stamps it anew.
    mTime[j] = DateTimeToFileTimeUTC(it.FOPCNode->LastUpdate(), zone);
    mClientID[j] = it.hClient;
    mError[j] = S_OK;
  }
  if (auto cb = OPCGroup.CallbackForResults(bEnable)) {
    OPCGroup.NoteDataToClient();
    Logged("sOPCAsyncIO2.Refresh", [&] {
      cb->OnDataChange(dwTransactionID, OPCGroup.ClientGroup(), OPC_QUALITY_GOOD, S_OK, dwCount,
                       mClientID, mVariant, mQuality, mTime, mError);
    });
  }
  Done();
}

void sOPCAsyncIO2::ProcessRequest(bool bEnable) {
  // A cancelled request returns before anything is allocated or sent.
  if (FCancelFlag) return;
  switch (OPCMode) {
    case sOPCMode::omRead:
      Read(bEnable);
      break;
    case sOPCMode::omWrite:
      Write(bEnable);
      break;
    case sOPCMode::omRefresh:
    case sOPCMode::omTimerRefresh:
      Refresh(bEnable);
      break;
  }
}

}  // namespace opcda
