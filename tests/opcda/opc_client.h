/*
 * Provides the fixture and recording helpers the OPC DA tests share. OpcTest::SetUp points
 * XDG_CONFIG_HOME at a fresh temporary directory, so the registry file lands there, and pins a
 * manual clock. It then registers the class factories, notes the task allocator's live-block count
 * and only then creates the scoped singleton. TearDown undoes these steps in reverse and fails the
 * test when the live-block count differs. The recording sinks copy each callback into vectors
 * under their own mutex and notify a condition variable, so a test can block in WaitFor until
 * enough calls have arrived.
 */
#pragma once
// The tests' OPC DA client: a fresh singleton and registry per test, servers created through
// the run-time, recording sinks, and the task allocator's live-block count checked at the end.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "opcda/address_space.h"
#include "opcda/factories.h"
#include "opcda/globals.h"
#include "opcda/group_timer.h"
#include "opcda/log.h"
#include "opcda/opc_defs.h"
#include "platform/clock.h"
#include "platform/com/registry.h"
#include "platform/com/runtime.h"
#include "platform/com/task_mem.h"
#include "platform/date_time.h"
#include "platform/temp_dir.h"

namespace opcda::testing {

// Widens UTF-8 into the u16string the COM calls take; the caller must keep the result alive for as
// long as its c_str() pointer is passed on.
inline std::u16string U(const std::string& s) {
  return Widen(s);
}

// Takes a task-memory string, frees it, answers its text.
inline std::string Take(LPWSTR s) {
  // The text is copied out before the block is freed; the freeing keeps the live-block check in
  // TearDown balanced.
  std::string out = Narrow(s);
  FreeTaskMem(s);
  return out;
}

// The three vectors grow together, so index i of messages, types and button_sets describes the
// same call.
class RecordingPresenter : public MessagePresenter {
 public:
  uint16_t Show(const std::string& msg, TMsgDlgType type, unsigned buttons, int) override {
    std::lock_guard lock(mu);
    messages.push_back(msg);
    types.push_back(type);
    button_sets.push_back(buttons);
    // Answering mrYes lets any confirmation the code under test asks for go ahead without a
    // person.
    return mrYes;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return messages;
  }
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<TMsgDlgType> types;
  std::vector<unsigned> button_sets;
};

// Waits on a condition with a generous bound; never a timing assertion.
template <class Pred>
bool WaitFor(std::mutex& mu, std::condition_variable& cv, Pred pred, int seconds = 20) {
  std::unique_lock lock(mu);
  // The predicate is checked under the lock before any wait, so a condition already met returns at
  // once; false means the bound ran out with the predicate still false.
  return cv.wait_for(lock, std::chrono::seconds(seconds), pred);
}

class RecordingShutdownSink : public ComObject<IOPCShutdown> {
 public:
  HRESULT ShutdownRequest(LPCWSTR szReason) override {
    std::lock_guard lock(mu);
    reasons.push_back(Narrow(szReason));
    // Wakes any WaitFor blocked on this sink's mu and cv.
    cv.notify_all();
    return S_OK;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return reasons;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
};

// time holds FileTimeTicks of the server's FILETIME; value is a copy, so it outlives the
// callback's array.
struct ItemReport {
  OPCHANDLE hClient;
  Variant value;
  WORD quality;
  uint64_t time;
  HRESULT error;
};

struct CallbackRecord {
  enum Kind { DataChange, ReadComplete, WriteComplete, CancelComplete } kind;
  DWORD transaction;
  OPCHANDLE group;
  HRESULT master_quality;
  HRESULT master_error;
  std::vector<ItemReport> items;
};

// Copies every argument: the arrays belong to the server and end with the call.
class RecordingDataCallback : public ComObject<IOPCDataCallback> {
 public:
  HRESULT OnDataChange(DWORD t, OPCHANDLE g, HRESULT q, HRESULT e, DWORD n, OPCHANDLE* h,
                       VARIANT* v, WORD* qs, FILETIME* ts, HRESULT* es) override {
    record(CallbackRecord::DataChange, t, g, q, e, n, h, v, qs, ts, es);
    // The hook runs after record has released mu, so it may call all() or count() without
    // deadlocking.
    if (on_data_change) on_data_change();
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD t, OPCHANDLE g, HRESULT q, HRESULT e, DWORD n, OPCHANDLE* h,
                         VARIANT* v, WORD* qs, FILETIME* ts, HRESULT* es) override {
    record(CallbackRecord::ReadComplete, t, g, q, e, n, h, v, qs, ts, es);
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD t, OPCHANDLE g, HRESULT e, DWORD n, OPCHANDLE* h,
                          HRESULT* es) override {
    // A write completion carries no values, qualities or times, so its items keep an empty
    // Variant, quality 0 and time 0, and master_quality is 0.
    record(CallbackRecord::WriteComplete, t, g, 0, e, n, h, nullptr, nullptr, nullptr, es);
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD t, OPCHANDLE g) override {
    // With n = 0 the loop in record never runs, so the null arrays are never read.
    record(CallbackRecord::CancelComplete, t, g, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
           nullptr);
    return S_OK;
  }
  std::vector<CallbackRecord> all() {
    std::lock_guard lock(mu);
    return records;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return records.size();
  }
  // Returns true once at least n callbacks of any kind have arrived; e.g. one data change plus one
  // read completion satisfies wait_count(2).
  bool wait_count(size_t n) {
    return WaitFor(mu, cv, [&] { return records.size() >= n; });
  }
  std::function<void()> on_data_change;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CallbackRecord> records;

 private:
  void record(CallbackRecord::Kind k, DWORD t, OPCHANDLE g, HRESULT q, HRESULT e, DWORD n,
              OPCHANDLE* h, VARIANT* v, WORD* qs, FILETIME* ts, HRESULT* es) {
    // The record is built before the lock is taken, so the lock is held only for the push.
    CallbackRecord r{k, t, g, q, e, {}};
    for (DWORD i = 0; i < n; ++i) {
      // es is read for every item, so any callback with n > 0 must pass an error array.
      ItemReport it{h[i], Variant(), 0, 0, es[i]};
      if (v != nullptr) Variant::from(v[i], it.value);
      if (qs != nullptr) it.quality = qs[i];
      if (ts != nullptr) it.time = FileTimeTicks(ts[i]);
      r.items.push_back(std::move(it));
    }
    std::lock_guard lock(mu);
    records.push_back(std::move(r));
    cv.notify_all();
  }
};

struct GroupState {
  // E_FAIL stays in hr only if GetState is never reached.
  HRESULT hr = E_FAIL;
  DWORD rate = 0;
  BOOL active = 0;
  std::string name;
  LONG bias = 0;
  FLOAT band = 0;
  LCID lcid = 0;
  OPCHANDLE client = 0, server = 0;
};

// IOPCGroupStateMgt::GetState of any interface of a group.
inline GroupState GetGroupState(IUnknown* group) {
  ComPtr<IOPCGroupStateMgt> st;
  group->QueryInterface(IID_IOPCGroupStateMgt, st.put_void());
  GroupState g;
  LPWSTR name = nullptr;
  g.hr = st->GetState(&g.rate, &g.active, &name, &g.bias, &g.band, &g.lcid, &g.client, &g.server);
  // Take frees the name the server allocated, which keeps the task-memory count even.
  g.name = Take(name);
  return g;
}

// handles, errors and results have the same length: one entry per requested ID, or none when the
// server gave back no result array.
struct AddedItems {
  std::vector<OPCHANDLE> handles;
  std::vector<HRESULT> errors;
  std::vector<OPCITEMRESULT> results;
  HRESULT hr;
};

class OpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // An unset variable is saved as empty, and TearDown restores an empty saved value by
    // unsetting.
    old_xdg_ = std::getenv("XDG_CONFIG_HOME") != nullptr ? std::getenv("XDG_CONFIG_HOME") : "";
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    // A fixed clock makes the timestamps the server reports the same on every run.
    clock_.set(orv::EncodeDateTime(2024, 3, 1, 12, 0, 0, 0));
    RegisterFactories();
    // The baseline is taken before the singleton exists, so anything the singleton allocates must
    // be freed again by the time TearDown compares.
    live_at_start_ = com::TaskMemLiveBlocks();
    opc_ = std::make_unique<ScopedOPCSingleton>();
  }
  void TearDown() override {
    // The singleton is destroyed first so that its task memory is freed before the count is
    // compared. The next lines reset the failure injections and the presenter so that none of them
    // carries into the next test.
    opc_.reset();
    com::TaskMemFailAfter(0);
    com::RegClearFailures();
    com::CategoryManagerFailCreate(false);
    SetMessagePresenter(nullptr);
    // A leak raises the count above the baseline and a double free lowers it below; either one
    // fails the test.
    EXPECT_EQ(com::TaskMemLiveBlocks(), live_at_start_) << "task memory leaked or freed twice";
    if (old_xdg_.empty())
      unsetenv("XDG_CONFIG_HOME");
    else
      setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
  }

  sOPC& opc() { return opc_->get(); }

  // Start runs before CoCreateInstance creates the server. When creation fails, the EXPECT records
  // the failure and the test goes on with an empty pointer.
  ComPtr<IOPCServer> CreateServer() {
    opc().Start();
    ComPtr<IOPCServer> s;
    EXPECT_EQ(
        com::CoCreateInstance(CLSID_OPCDataAccess20, nullptr, 0, IID_IOPCServer, s.put_void()),
        S_OK);
    return s;
  }

  // A group; its server handle and revised rate in the out-parameters when asked.
  ComPtr<IOPCItemMgt> AddGroup(IOPCServer* s, const std::string& name, bool active = true,
                               DWORD rate = 100, OPCHANDLE client = 7,
                               OPCHANDLE* server_handle = nullptr, DWORD* revised = nullptr) {
    ComPtr<IOPCItemMgt> g;
    OPCHANDLE h = 0;
    DWORD r = 0;
    const std::u16string w = U(name);
    // No time bias and no dead band are passed, and the locale is 0.
    EXPECT_EQ(s->AddGroup(w.c_str(), active ? TRUE : FALSE, rate, client, nullptr, nullptr, 0, &h,
                          &r, IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(g.put())),
              S_OK);
    if (server_handle != nullptr) *server_handle = h;
    if (revised != nullptr) *revised = r;
    return g;
  }

  // Client handles count up from first_client; e.g. three IDs with the default give 100, 101 and
  // 102.
  AddedItems AddItems(IOPCItemMgt* g, const std::vector<std::string>& ids, bool active = true,
                      DWORD first_client = 100) {
    std::vector<std::u16string> wide;
    // wide is fully built before any data() pointer is taken, so no later push_back can move the
    // strings that szItemID points into.
    for (const auto& id : ids) wide.push_back(U(id));
    std::vector<OPCITEMDEF> defs(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      defs[i] = OPCITEMDEF{};
      defs[i].szItemID = wide[i].data();
      defs[i].bActive = active ? TRUE : FALSE;
      defs[i].hClient = first_client + static_cast<DWORD>(i);
    }
    OPCITEMRESULT* res = nullptr;
    HRESULT* errs = nullptr;
    AddedItems out;
    out.hr = g->AddItems(static_cast<DWORD>(ids.size()), defs.data(), &res, &errs);
    // The error array is read only when the result array came back.
    for (size_t i = 0; res != nullptr && i < ids.size(); ++i) {
      out.handles.push_back(res[i].hServer);
      out.results.push_back(res[i]);
      out.errors.push_back(errs[i]);
    }
    FreeTaskMem(res);
    FreeTaskMem(errs);
    return out;
  }

  // Advises a sink on a container's point; answers the cookie.
  static DWORD Advise(IUnknown* container_owner, const IID& iid, IUnknown* sink) {
    ComPtr<IConnectionPointContainer> cpc;
    container_owner->QueryInterface(IID_IConnectionPointContainer, cpc.put_void());
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(iid, cp.put()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(sink, &cookie), S_OK);
    return cookie;
  }
  // The HRESULT is handed back unchecked so that a test can assert on failing cookies.
  static HRESULT Unadvise(IUnknown* container_owner, const IID& iid, DWORD cookie) {
    ComPtr<IConnectionPointContainer> cpc;
    container_owner->QueryInterface(IID_IConnectionPointContainer, cpc.put_void());
    ComPtr<IConnectionPoint> cp;
    cpc->FindConnectionPoint(iid, cp.put());
    return cp->Unadvise(cookie);
  }

  orv::testing::TempDir dir_;
  orv::ManualClock clock_;
  // Declared after clock_, so it is constructed after it and destroyed before it, which keeps the
  // manual clock installed for the whole test.
  orv::ScopedClock scoped_clock_{clock_};
  std::unique_ptr<ScopedOPCSingleton> opc_;
  int64_t live_at_start_ = 0;
  std::string old_xdg_;
};

}  // namespace opcda::testing
