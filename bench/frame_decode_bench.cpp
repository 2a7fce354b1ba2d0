// One received user-data frame of 40 scaled measured values (SQ = 0, default station profile)
// from the bytes of a read to the values in a line tag list of 20000 tags: gathering, cutting
// and checking, the link step that turns it into an ASDU, and the decoding into the tags.
// Also the three-address tag lookup on its own.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/u_IEC101ASDU.h"
#include "engine/u_IEC101_FixedFrame.h"
#include "engine/u_IecDevice.h"
#include "engine/u_TagList.h"
#include "engine/u_TypeIdent.h"

namespace {

constexpr int32_t kStation = 5;
constexpr int32_t kTags = 20000;
constexpr int32_t kElements = 40;

void init_tables() {
  if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
  if (!TagCategoryList1) TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
  if (!TagCategoryList2) TagCategoryList2 = std::make_unique<TTagCategoryList>(2);
}

TIecDevice station() {
  TIecDevice d;
  d.SetParamDefault();  // one-byte link address, two-byte object address
  d.Name = "KP";
  d.LinkAddress = kStation;
  d.KPAddress2 = kStation;
  d.sz_ASDUAddress = 1;
  d.sz_PrichinaPeredachi = 1;
  d.LinkTimeOut = 1000;
  d.Retries = 3;
  return d;
}

// Tags 1..kTags of the station, in configuration order; built once (adding checks every
// earlier tag), shared by the benchmarks.
TTagSignalList& line_tags() {
  static TTagSignalList* tags = [] {
    auto* list = new TTagSignalList();
    const PTagCategory tit = TagCategoryList1->GetPtc(tcn_TIT);
    for (int32_t obj = 1; obj <= kTags; ++obj) {
      TTagSignal t;
      t.SetParam(kStation, kStation, obj, "TIT" + std::to_string(obj), tit, obj);
      list->AddTag(&t);
    }
    return list;
  }();
  return *tags;
}

// Object address of element e: spread over the whole list, the last ones near its end.
int32_t element_address(int32_t e) {
  return kTags - e * (kTags / kElements);
}

// 68 L L 68 | 08 05 | 0B 28 03 05 | 40 x (address lo hi, value lo hi, quality) | CS 16
std::vector<uint8_t> user_data_frame() {
  std::vector<uint8_t> body = {0x08, kStation, 11, kElements, 3, kStation};
  for (int32_t e = 0; e < kElements; ++e) {
    const int32_t a = element_address(e);
    body.insert(body.end(), {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                             static_cast<uint8_t>(e * 7), 0x30, 0x00});
  }
  const auto L = static_cast<uint8_t>(body.size());
  std::vector<uint8_t> f = {0x68, L, L, 0x68};
  uint8_t cs = 0;
  for (const uint8_t b : body) {
    f.push_back(b);
    cs = static_cast<uint8_t>(cs + b);
  }
  f.push_back(cs);
  f.push_back(0x16);
  return f;
}

void BM_UserDataFrameIntoTagList(benchmark::State& state) {
  init_tables();
  TIecDevice dev = station();
  TTagSignalList* tags = &line_tags();
  auto link = std::make_unique<TIEC101>();
  TASDUBuf r_buf, t_buf;
  const std::vector<uint8_t> frame = user_data_frame();
  // The link is up and a class 2 poll is out: the frame answers it.
  link->Start(&dev);
  link->fl101 |= fl_Active | fl_ResetDone | fl_LinkStatusDone;
  dev.flASDU2 |= fl_DeviceReady;
  link->FormKadr1(11, &dev);
  link->ClearWaitSend();

  int64_t decoded = 0;
  for (auto _ : state) {
    link->ReceivePut(frame);
    const bool good = link->ReceiveGetKadr(&dev);
    if (good) link->SetReseiveKadr();
    link->last_good_crc = good;
    link->Work(&dev, r_buf, t_buf, false);
    link->ClearWaitSend();  // the next poll went out
    TIEC_ASDU asdu;
    if (r_buf.Get(asdu)) {
      asdu.ReceiveRaspak(&dev, 1, *tags);
      ++decoded;
    }
  }
  PTagSignal last = nullptr;
  if (decoded != static_cast<int64_t>(state.iterations()) ||
      tags->FindTag(kStation, kStation, element_address(kElements - 1), last) < 0 ||
      last->Value.pdc == nullptr) {
    state.SkipWithError("the frame was not decoded into the tags");
  }
  state.SetItemsProcessed(state.iterations() * kElements);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_UserDataFrameIntoTagList)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// The lookup of one element, at addresses spread over the list.
void BM_FindTagThreeAddresses(benchmark::State& state) {
  init_tables();
  TTagSignalList* tags = &line_tags();
  int32_t i = 0;
  for (auto _ : state) {
    PTagSignal ptg = nullptr;
    const int32_t obj = 1 + (i * 7919) % kTags;
    benchmark::DoNotOptimize(tags->FindTag(kStation, kStation, obj, ptg));
    benchmark::DoNotOptimize(ptg);
    ++i;
  }
}
BENCHMARK(BM_FindTagThreeAddresses)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// An address that is not configured (the "no address" path of decoding).
void BM_FindTagMissing(benchmark::State& state) {
  init_tables();
  TTagSignalList* tags = &line_tags();
  for (auto _ : state) {
    PTagSignal ptg = nullptr;
    benchmark::DoNotOptimize(tags->FindTag(kStation, kStation, kTags + 1, ptg));
  }
}
BENCHMARK(BM_FindTagMissing)->Unit(benchmark::kNanosecond);

// For scale: the linear lookup by object address alone over the same list.
void BM_FindTagByAddressLinear(benchmark::State& state) {
  init_tables();
  TTagSignalList* tags = &line_tags();
  int32_t i = 0;
  for (auto _ : state) {
    PTagSignal ptg = nullptr;
    const int32_t obj = 1 + (i * 7919) % kTags;
    benchmark::DoNotOptimize(tags->FindTag(obj, ptg));
    ++i;
  }
}
BENCHMARK(BM_FindTagByAddressLinear)->Unit(benchmark::kMicrosecond);

}  // namespace
