// The OPC DA server with 10000 items in one group:
// - a timed refresh in which every item changed, from the group timer's tick until the client's
//   OnDataChange returns, once with TZ unset (the zone read from /etc/localtime, as on most
//   desktops) and once with TZ set; allocations made during the tick are counted;
// - AddItems of all 10000 items into an empty group;
// - RemoveItems of all 10000 items of a group, in the order they were added.
// Goals: a refresh at most 5 ms in either TZ case, AddItems at most 20 ms, RemoveItems at most
// 5 ms.

// The counting operator new below pairs with free(); GCC cannot see that it is the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "opcda/address_space.h"
#include "opcda/factories.h"
#include "opcda/group_timer.h"
#include "opcda/opc_defs.h"
#include "platform/clock.h"
#include "platform/com/runtime.h"
#include "platform/com/task_mem.h"

namespace {
std::atomic<int64_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using namespace opcda;

constexpr int kItems = 10000;

class CountingSink : public ComObject<IOPCDataCallback> {
 public:
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD n, OPCHANDLE*, VARIANT*, WORD*,
                       FILETIME*, HRESULT*) override {
    last_count = n;
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
  DWORD last_count = 0;
};

// "T1", "T2", ...: appended, as GCC 12 warns falsely (-Wrestrict) on "T" + std::string.
std::string item_id(int i) {
  std::string id = "T";
  id += std::to_string(i);
  return id;
}

// TZ unset (nullptr) or set for the life of the object; the shell's value comes back after.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (tz == nullptr)
      unsetenv("TZ");
    else
      setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

// A started server with kItems leaves "T1".."T10000" and one client connection.
class Server {
 public:
  explicit Server(orv::Clock& clock) : scoped_(clock), opc_(singleton_.get()) {
    opc_.SetOnInitAddressSpace([this] {
      for (int i = 1; i <= kItems; ++i) opc_.AddLeaf(0, i, item_id(i), VT_I4, 3);
    });
    RegisterFactories();
    opc_.Start();
    com::CoCreateInstance(CLSID_OPCDataAccess20, nullptr, 0, IID_IOPCServer, server_.put_void());
    for (int i = 1; i <= kItems; ++i) ids_.push_back(Widen(item_id(i)));
    defs_.resize(kItems);
    for (int i = 0; i < kItems; ++i) {
      defs_[i] = OPCITEMDEF{};
      defs_[i].szItemID = ids_[i].data();
      defs_[i].bActive = TRUE;
      defs_[i].hClient = static_cast<OPCHANDLE>(i);
    }
  }

  sOPC& opc() { return opc_; }

  ComPtr<IOPCItemMgt> AddGroup(OPCHANDLE* handle) {
    ComPtr<IOPCItemMgt> group;
    DWORD revised = 0;
    server_->AddGroup(u"Bench", TRUE, 100, 1, nullptr, nullptr, 0, handle, &revised,
                      IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(group.put()));
    return group;
  }
  void RemoveGroup(OPCHANDLE handle) { server_->RemoveGroup(handle, FALSE); }

  // All kItems items; false when any failed. Their server handles go to *handles when given.
  bool AddItems(IOPCItemMgt& group, std::vector<OPCHANDLE>* handles = nullptr) {
    OPCITEMRESULT* res = nullptr;
    HRESULT* errs = nullptr;
    const HRESULT hr = group.AddItems(kItems, defs_.data(), &res, &errs);
    if (handles != nullptr && hr == S_OK) {
      handles->clear();
      for (int i = 0; i < kItems; ++i) handles->push_back(res[i].hServer);
    }
    com::CoTaskMemFree(res);
    com::CoTaskMemFree(errs);
    return hr == S_OK;
  }

 private:
  orv::ScopedClock scoped_;
  ScopedOPCSingleton singleton_;
  sOPC& opc_;
  ComPtr<IOPCServer> server_;
  std::vector<std::u16string> ids_;
  std::vector<OPCITEMDEF> defs_;
};

// Argument 0: TZ unset; 1: TZ set.
void BM_TimedRefresh10000ItemsAllChanged(benchmark::State& state) {
  ScopedTz tz(state.range(0) == 0 ? nullptr : "Europe/Berlin");
  orv::ManualClock clock(orv::EncodeDateTime(2024, 3, 1, 12, 0, 0, 0));
  Server server(clock);
  OPCHANDLE h = 0;
  ComPtr<IOPCItemMgt> group = server.AddGroup(&h);
  auto sink = ComPtr<CountingSink>::adopt(new CountingSink());
  ComPtr<IConnectionPointContainer> cpc = group.query<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> cp;
  cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put());
  DWORD cookie = 0;
  cp->Advise(sink.get(), &cookie);
  if (!server.AddItems(*group.get())) state.SkipWithError("AddItems failed");
  std::vector<sOPCNode*> nodes;
  for (int i = 0; i < kItems; ++i) nodes.push_back(server.opc().NodeAt(i));
  // The first tick takes every node's first read.
  clock.advance_ms(150);
  GroupTimers().TickAll();

  int round = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    clock.advance_ms(150);
    const orv::TDateTime now = orv::Now();
    for (sOPCNode* n : nodes) n->SetValue(Variant::i4(round), 0xC0, now);
    const int64_t before = g_allocations.load();
    state.ResumeTiming();
    GroupTimers().TickAll();
    state.PauseTiming();
    allocations += g_allocations.load() - before;
    if (sink->last_count != kItems) state.SkipWithError("wrong number of changes reported");
    state.ResumeTiming();
  }
  state.counters["allocations_per_refresh"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(round));
  cp->Unadvise(cookie);
}
BENCHMARK(BM_TimedRefresh10000ItemsAllChanged)
    ->ArgName("tz_set")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_AddItems10000(benchmark::State& state) {
  orv::ManualClock clock(orv::EncodeDateTime(2024, 3, 1, 12, 0, 0, 0));
  Server server(clock);
  for (auto _ : state) {
    state.PauseTiming();
    OPCHANDLE h = 0;
    ComPtr<IOPCItemMgt> group = server.AddGroup(&h);
    state.ResumeTiming();
    const bool ok = server.AddItems(*group.get());
    state.PauseTiming();
    if (!ok) state.SkipWithError("AddItems failed");
    server.RemoveGroup(h);
    group = nullptr;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddItems10000)->Unit(benchmark::kMillisecond);

void BM_RemoveItems10000(benchmark::State& state) {
  orv::ManualClock clock(orv::EncodeDateTime(2024, 3, 1, 12, 0, 0, 0));
  Server server(clock);
  OPCHANDLE h = 0;
  ComPtr<IOPCItemMgt> group = server.AddGroup(&h);
  std::vector<OPCHANDLE> handles;
  for (auto _ : state) {
    state.PauseTiming();
    if (!server.AddItems(*group.get(), &handles)) state.SkipWithError("AddItems failed");
    HRESULT* errs = nullptr;
    state.ResumeTiming();
    const HRESULT hr = group->RemoveItems(kItems, handles.data(), &errs);
    state.PauseTiming();
    com::CoTaskMemFree(errs);
    if (hr != S_OK) state.SkipWithError("RemoveItems failed");
    state.ResumeTiming();
  }
  server.RemoveGroup(h);
}
BENCHMARK(BM_RemoveItems10000)->Unit(benchmark::kMillisecond);

}  // namespace
