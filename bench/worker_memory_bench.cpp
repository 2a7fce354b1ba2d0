// Resident memory of the worker at full size: 980 stations on 40 TCP lines with 10000 signals,
// put onto their lines by the service's start procedure (threads built, not started; OPC UA
// and the web server off), then each line's per-station state made as its thread makes it
// when it begins. Reports the process's resident set as counters (MiB): after the build, and
// the growth the build caused.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "engine/u_TagList.h"
#include "engine/u_TypeIdent.h"
#include "service/Opros_Threads.h"
#include "service/Opros_start_stop.h"

namespace {

constexpr int32_t kLines = 40;

double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

// Station k: TCP line (k - 1) % 40 + 1, link address and common address k, 7 indications at
// the first 200 stations and 6 at the others, 4 measured values each: 10000 signals.
void fill_station_table() {
  Reset_Global_Tables();
  for (int32_t k = 1; k <= Max_Devices; ++k) {
    T_KP& kp = Station_Table[static_cast<size_t>(k)];
    const int32_t line = (k - 1) % kLines + 1;
    kp.NameKP = "KP" + std::to_string(k);
    kp.ASDU_Adr = k;
    kp.RTU_TCP = 1;
    kp.PortTCP = 2400 + line;
    TIecDeviceVV& vv = kp.IecDeviceVV;
    vv.ComPort = "127.0.0.1";
    vv.LinkAddress = k % 250 + 1;
    vv.sz_LinkAddress = 1;
    vv.sz_ASDUAddress = 1;
    vv.sz_PrichinaPeredachi = 1;
    vv.sz_InfObjAddress = 2;
    vv.opros_na_ustr = 10;
    vv.LinkTimeOut = 200;
    vv.Interval_opros_100 = 15;
    kp.Kol_TS = k <= 200 ? 7 : 6;
    kp.Kol_TI = 4;
    kp.TS_arr.assign(static_cast<size_t>(kp.Kol_TS) + 1, T_TS{});
    kp.TI_arr.assign(static_cast<size_t>(kp.Kol_TI) + 1, T_TI{});
    // The fields indications and measured values share.
    auto place = [&](auto& sig, std::string& name, const char* what, int32_t n, int32_t ioa) {
      sig.NomerKP = k;
      sig.NameKP = kp.NameKP;
      name = what + std::to_string(n);
      sig.AdrASDU = vv.LinkAddress;
      sig.AdrIOA = ioa;
    };
    for (int32_t n = 1; n <= kp.Kol_TS; ++n) {
      T_TS& ts = kp.TS_arr[static_cast<size_t>(n)];
      place(ts, ts.NameTS, "Breaker position ", n, n);
      ts.AdrASDU_TU = vv.LinkAddress;
      ts.AdrIOA_TU = 1000 + n;
    }
    for (int32_t n = 1; n <= kp.Kol_TI; ++n) {
      T_TI& ti = kp.TI_arr[static_cast<size_t>(n)];
      place(ti, ti.NameTI, "Feeder current ", n, 500 + n);
      ti.Max_TM_Diap = 32767;
      ti.Max_Eng_Diap = 600;
    }
  }
  Station_Count = Max_Devices;
}

void BM_WorkerRss_FullSize(benchmark::State& state) {
  char dir[] = "/tmp/orv_rss_XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  Program_Path = std::string(dir) + "/Orvastel";
  OPC_UA_use = false;
  UseWebServer = false;
  if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
  if (!TagCategoryList1) TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
  if (!TagCategoryList2) TagCategoryList2 = std::make_unique<TTagCategoryList>(2);

  const double before = rss_mib();
  double tables = 0;
  double lines = 0;
  int64_t signals = 0;
  for (auto _ : state) {
    fill_station_table();
    tables = rss_mib();
    orv::start_opros(orv::Opros_Start_Options{false});
    lines = rss_mib();
    signals = 0;
    for (int32_t j = 1; j <= Thread_Count.load(); ++j) {
      TOpros_device& t = *Opros_Threads[static_cast<size_t>(j)];
      t.Setup();  // what the thread builds when it begins
      signals += t.TagSignalList2.Count();
    }
    benchmark::DoNotOptimize(signals);
  }
  const double after = rss_mib();
  state.counters["rss_mib"] = after;
  state.counters["rss_growth_mib"] = after - before;
  // Where the growth went: the configuration tables, the lines with their records and tags,
  // the per-station state of the polling threads.
  state.counters["rss_tables_mib"] = tables - before;
  state.counters["rss_lines_mib"] = lines - tables;
  state.counters["rss_stations_mib"] = after - lines;
  state.counters["lines"] = Thread_Count.load();
  state.counters["signals"] = static_cast<double>(signals);
  for (auto& t : Opros_Threads) t.reset();
  Thread_Count = 0;
  const std::string rm = std::string(dir);
  std::remove((rm + "/log_iec104.txt").c_str());
  ::rmdir(dir);
}

}  // namespace

BENCHMARK(BM_WorkerRss_FullSize)->Iterations(1)->Unit(benchmark::kMillisecond);
