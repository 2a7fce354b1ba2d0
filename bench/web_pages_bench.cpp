// Building the measured-values page with every row listed ("/titek.php?p_ti=all") over the
// full tag table: 20000 measured values of 500 stations on 40 lines.

#include <benchmark/benchmark.h>

#include <string>

#include "engine/Arrays_and_varibles.h"
#include "platform/date_time.h"
#include "service/Web_Server.h"
#include "tests/service/web_fixture.h"

namespace {

constexpr int kStations = 500;
constexpr int kRecordsPerStation = 20;  // 10000 signal records, the capacity
constexpr int kTagsPerRecord = 2;       // 20000 tags, the size of the tag table

void build_plant() {
  orv::web_test::reset_web_tables();
  orv::web_test::WebPlant plant;
  const orv::TDateTime t = orv::EncodeDateTime(2024, 3, 15, 10, 20, 30, 456);
  std::vector<orv::web_test::TagRef> tags;
  for (int k = 1; k <= kStations; ++k) {
    orv::web_test::StationDef def;
    def.name = "KP " + std::to_string(k);
    def.line = (k - 1) % Max_Lines + 1;
    // The flags vary the rows: even stations set pereschet, popravka cycles 0, 1, 2, and every
    // fifth station is not connected.
    def.pereschet = k % 2 == 0;
    def.popravka = k % 3;
    def.connected = k % 5 != 0;
    plant.add_station(def);
    for (int n = 1; n <= kRecordsPerStation; ++n) {
      const std::string name = "TI " + std::to_string(k) + "." + std::to_string(n);
      const int rec =
          plant.add_record(k, stTIT, name, k, 100 + n,
                           std::make_unique<TTitBound>(true, 0, 32767, 0, 1000, 0, 0, 0, 0));
      // Each record gets two tags, at 100 + n and 100 + n + 1000; station 1's first record gives
      // 101 and 1101, which makes 500 × 20 × 2 = 20000 tags.
      for (int copy = 0; copy < kTagsPerRecord; ++copy) {
        tags.push_back(plant.add_tag(def.line, k, tcn_TIT, name, k, 100 + n + 1000 * copy, rec));
      }
    }
  }
  plant.finish();
  // b is a uint8_t and wraps after 255, so the tags cycle through 256 first bytes, time offsets of
  // b / 86400, and flags where every seventh b sets 0x80.
  uint8_t b = 0;
  for (const auto& tag : tags) {
    orv::web_test::set_value(tag, dcn_TITfloat, {b, 0x80, 0x7A, 0x43}, b % 7 == 0 ? 0x80 : 0,
                             t + b / 86400.0);
    ++b;
  }
}

void BM_ValuesPageAllRows(benchmark::State& state) {
  build_plant();
  std::string content, type, cache;
  size_t rows = 0;
  for (auto _ : state) {
    Web_Dispatch(content, "GET", "/titek.php", "p_ti=all", type, cache);
    benchmark::DoNotOptimize(content.data());
  }
  // The last iteration's page is counted; each search starts one past the previous match, so every
  // row is counted once.
  for (size_t at = content.find("<tr class="); at != std::string::npos;
       at = content.find("<tr class=", at + 1)) {
    ++rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes"] = static_cast<double>(content.size());
  // Clears the plant so that later benchmarks start from empty tables.
  orv::web_test::reset_web_tables();
}
BENCHMARK(BM_ValuesPageAllRows)->Unit(benchmark::kMillisecond);

}  // namespace
