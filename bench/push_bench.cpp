// One value-push step at full size: 980 stations on 40 lines, 10000 signals (the capacity of
// the signal records), every station's "Connected" and the lifebit. With the fake OPC UA
// library (a server call that blocks until stopped, calls counted) when the test tree built
// it, and with OPC UA off. The ColdCaches variants evict the caches between steps, as the
// 100 ms pause of the running service does: they touch a buffer larger than the last-level
// cache, outside the timing.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "service/OPC_UA_Thread.h"
#include "service/Tag_Push.h"
#include "service/U_OPC_UA.h"
#include "service/create_opc_ua_s.h"
#include "tests/service/service_fixture.h"

namespace {

using orv::svc_test::PlacedSignal;
using orv::svc_test::Plant;

struct FullPlant {
  Plant plant;
  std::vector<PlacedSignal> signals;  // station-major, the configured order
#ifdef ORV_FAKE_FEXLOR4_DIR
  orv::svc_test::FakeLib fake;
#endif

  explicit FullPlant(bool opc_ua, bool time_to_opc) {
    orv::svc_test::reset_service();
    orv::svc_test::build_full_plant(plant);
    for (int k = 1; k <= Max_Devices; ++k) {
      Station_Table[k].Time_To_OPC = time_to_opc;
      for (int n = 1; n <= Station_Table[k].Kol_TS; ++n)
        signals.push_back(plant.placed(k, stTS, n));
      for (int n = 1; n <= Station_Table[k].Kol_TI; ++n)
        signals.push_back(plant.placed(k, stTIT, n));
    }
    // Every signal received once.
    for (size_t i = 0; i < signals.size(); ++i) set(i, 0);
#ifdef ORV_FAKE_FEXLOR4_DIR
    if (opc_ua) {
      fake.reset();
      fake.log_setters(false);
      Program_Path = orv::svc_test::kFakeDir + "Orvastel";
      OPC_UA_use = true;
      OPC_UA_Port = 4840;
      Build_OPC_UA_Space();
    }
#else
    (void)opc_ua;
#endif
    Push_Tag_Values(0);
  }
  ~FullPlant() {
    orv::svc_test::reset_service();
  }

  void set(size_t i, int round) {
    const PlacedSignal& p = signals[i];
    const bool ts = p.rec_index >= 0 && ArmSignals->GetRec(p.rec_index)->st() == stTS;
    const orv::TDateTime dt = 45356.5 + round * 1e-6;
    if (ts) {
      orv::svc_test::set_value(p, dcn_SingleTS1, {static_cast<uint8_t>(round & 1)}, 0, dt);
    } else {
      const auto v = static_cast<uint8_t>(round);
      orv::svc_test::set_value(p, dcn_TITnorm, {v, 0}, 0, dt);
    }
  }
};

// A buffer 1.5 times the last-level cache (64 MiB when the size is not known).
class CacheEvictor {
 public:
  CacheEvictor() {
    long llc = 0;
    for (int name : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
      llc = ::sysconf(name);
      if (llc > 0) break;
    }
    const size_t bytes = llc > 0 ? static_cast<size_t>(llc) * 3 / 2 : size_t{64} << 20;
    buffer_.assign(bytes, 0);
  }
  void evict() {
    for (size_t i = 0; i < buffer_.size(); i += 64)
      buffer_[i] = static_cast<uint8_t>(buffer_[i] + 1);
    benchmark::DoNotOptimize(buffer_.data());
    benchmark::ClobberMemory();
  }

 private:
  std::vector<uint8_t> buffer_;
};

void run(benchmark::State& state, bool opc_ua, bool time_to_opc, int changes, bool cold = false) {
  FullPlant plant(opc_ua, time_to_opc);
  std::unique_ptr<CacheEvictor> evictor;
  if (cold) evictor = std::make_unique<CacheEvictor>();
  if (opc_ua && !OPC_UA_Started) {
    state.SkipWithError("the fake OPC UA library is not built");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    if (changes > 0 || evictor) {
      state.PauseTiming();
      ++round;
      // Spread over the plant: every fifth signal.
      for (int c = 0; c < changes; ++c)
        plant.set(static_cast<size_t>(c) * 5 % plant.signals.size(), round);
      if (evictor) evictor->evict();
      state.ResumeTiming();
    }
    Push_Tag_Values(0);
  }
  state.counters["signals"] = static_cast<double>(plant.signals.size());
  Stop_OPC_UA_Server(5000);
}

void BM_PushStep_OpcUa_NoChanges(benchmark::State& s) {
  run(s, true, false, 0);
}
void BM_PushStep_OpcUa_2000Changes(benchmark::State& s) {
  run(s, true, false, 2000);
}
void BM_PushStep_OpcUa_2000Changes_TimeTags(benchmark::State& s) {
  run(s, true, true, 2000);
}
void BM_PushStep_OpcUa_NoChanges_ColdCaches(benchmark::State& s) {
  run(s, true, false, 0, true);
}
void BM_PushStep_OpcUa_2000Changes_ColdCaches(benchmark::State& s) {
  run(s, true, false, 2000, true);
}
void BM_PushStep_OpcUaOff_NoChanges(benchmark::State& s) {
  run(s, false, false, 0);
}
void BM_PushStep_OpcUaOff_2000Changes(benchmark::State& s) {
  run(s, false, false, 2000);
}

}  // namespace

BENCHMARK(BM_PushStep_OpcUa_NoChanges)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushStep_OpcUa_2000Changes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushStep_OpcUa_2000Changes_TimeTags)->Unit(benchmark::kMicrosecond);
// Each eviction touches hundreds of MiB: a fixed, small number of steps.
BENCHMARK(BM_PushStep_OpcUa_NoChanges_ColdCaches)->Unit(benchmark::kMicrosecond)->Iterations(40);
BENCHMARK(BM_PushStep_OpcUa_2000Changes_ColdCaches)->Unit(benchmark::kMicrosecond)->Iterations(40);
BENCHMARK(BM_PushStep_OpcUaOff_NoChanges)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushStep_OpcUaOff_2000Changes)->Unit(benchmark::kMicrosecond);
