// One timed refresh of a group of 10000 active items of which 1000 changed: from the group
// timer's tick until the client's OnDataChange returns. Allocations made during the tick are
// counted, to show that unchanged items cost none.

// The counting operator new below pairs with free(); GCC cannot see that it is the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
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
constexpr int kChanged = 1000;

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

void BM_TimedRefresh10000Items1000Changed(benchmark::State& state) {
  orv::ManualClock clock(orv::EncodeDateTime(2024, 3, 1, 12, 0, 0, 0));
  orv::ScopedClock scoped(clock);
  ScopedOPCSingleton singleton;
  sOPC& opc = singleton.get();
  opc.SetOnInitAddressSpace([&] {
    for (int i = 1; i <= kItems; ++i) opc.AddLeaf(0, i, item_id(i), VT_I4, 3);
  });
  RegisterFactories();
  opc.Start();
  ComPtr<IOPCServer> server;
  com::CoCreateInstance(CLSID_OPCDataAccess20, nullptr, 0, IID_IOPCServer, server.put_void());
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE h = 0;
  DWORD revised = 0;
  server->AddGroup(u"Bench", TRUE, 100, 1, nullptr, nullptr, 0, &h, &revised, IID_IOPCItemMgt,
                   reinterpret_cast<LPUNKNOWN*>(group.put()));
  auto sink = ComPtr<CountingSink>::adopt(new CountingSink());
  ComPtr<IConnectionPointContainer> cpc = group.query<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> cp;
  cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put());
  DWORD cookie = 0;
  cp->Advise(sink.get(), &cookie);
  std::vector<std::u16string> ids;
  for (int i = 1; i <= kItems; ++i) ids.push_back(Widen(item_id(i)));
  std::vector<OPCITEMDEF> defs(kItems);
  for (int i = 0; i < kItems; ++i) {
    defs[i] = OPCITEMDEF{};
    defs[i].szItemID = ids[i].data();
    defs[i].bActive = TRUE;
    defs[i].hClient = static_cast<OPCHANDLE>(i);
  }
  OPCITEMRESULT* res = nullptr;
  HRESULT* errs = nullptr;
  group->AddItems(kItems, defs.data(), &res, &errs);
  com::CoTaskMemFree(res);
  com::CoTaskMemFree(errs);
  std::vector<sOPCNode*> nodes;
  for (int i = 0; i < kItems; ++i) nodes.push_back(opc.NodeAt(i));
  // Every node gets a time once, so the first timed refresh reports all and later ones only
  // the changed.
  for (sOPCNode* n : nodes) n->SetValue(Variant::i4(0), 0xC0, orv::Now());
  clock.advance_ms(150);
  GroupTimers().TickAll();

  int round = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    clock.advance_ms(150);
    for (int i = 0; i < kChanged; ++i) {
      sOPCNode* n = nodes[(i * 10 + round) % kItems];
      n->SetValue(Variant::i4(round), 0xC0, orv::Now());
    }
    const int64_t before = g_allocations.load();
    state.ResumeTiming();
    GroupTimers().TickAll();
    state.PauseTiming();
    allocations += g_allocations.load() - before;
    if (sink->last_count != kChanged) state.SkipWithError("wrong number of changes reported");
    state.ResumeTiming();
  }
  state.counters["allocations_per_refresh"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(round));
  cp->Unadvise(cookie);
}
BENCHMARK(BM_TimedRefresh10000Items1000Changed)->Unit(benchmark::kMillisecond);

}  // namespace
