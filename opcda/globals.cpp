#include "opcda/globals.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/clock.h"
#include "platform/com/task_mem.h"

namespace opcda {

size_t TaskMemElementSize(uint8_t kind) {
  switch (kind) {
    case 0:
      return sizeof(HRESULT);
    case 1:
      return sizeof(OPCITEMSTATE);
    case 2:
      return sizeof(OPCITEMRESULT);
    case 3:
      return sizeof(OPCSERVERSTATUS);
    case 4:
      return sizeof(DWORD);
    case 5:
      return sizeof(void*);
    case 6:
      return sizeof(VARTYPE);
    case 7:
      return sizeof(VARIANT);
    case 8:
      return sizeof(WORD);
    case 9:
      return sizeof(FILETIME);
    default:
      return 0;
  }
}

void* AllocTaskMem(size_t count, uint8_t kind, HRESULT& hr) {
  if (kind == 3) count = 1;
  const size_t elem = TaskMemElementSize(kind);
  if (elem != 0 && count > std::numeric_limits<uint32_t>::max() / elem) {
    hr = E_OUTOFMEMORY;
    return nullptr;
  }
  const size_t bytes = count * elem;
  void* p = CoTaskMemAlloc(bytes);
  if (p == nullptr) {
    hr = E_OUTOFMEMORY;
    return nullptr;
  }
  std::memset(p, 0, bytes);
  return p;
}

void FreeTaskMem(void* p) {
  if (p != nullptr) CoTaskMemFree(p);
}

FILETIME DateTimeToFileTimeUTC(orv::TDateTime local) {
  FILETIME ft;
  if (local == 0.0 || !std::isfinite(local)) return ft;
  // Milliseconds from 1601-01-01 (109205 days before 1899-12-30), then 100 ns ticks.
  const double ms_d = std::round(local * orv::kMsPerDay) + 109205.0 * orv::kMsPerDay;
  if (ms_d <= 0 || ms_d > 9.0e14) return ft;
  int64_t ticks = static_cast<int64_t>(ms_d) * 10000;
  int offset_minutes;
  {
    // The C library's time-zone state is locked inside the library, out of the race
    // detector's sight: our callers take turns here.
    static std::mutex tz_mu;
    std::lock_guard lock(tz_mu);
    offset_minutes = orv::LocalUtcOffsetMinutes(local);
  }
  ticks -= int64_t{offset_minutes} * 60 * 10000000;
  if (ticks < 0) ticks = 0;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

DWORD sCreateHandles::next(std::atomic<DWORD>& c) {
  DWORD old = c.load();
  for (;;) {
    const DWORD n = old == 0xFFFFFFFFu ? 2 : old + 1;
    if (c.compare_exchange_weak(old, n)) return n;
  }
}

sCreateHandles& HandleGenerator() {
  static sCreateHandles h;
  return h;
}

sTimer::sTimer(bool AutoStart) {
  if (AutoStart) Start();
}

void sTimer::Start() {
  FRunning = true;
  Time = GetCounter();
}

void sTimer::Stop() {
  if (FRunning) FStopTime = GetCounter();
  FRunning = false;
}

double sTimer::msTime() const {
  return static_cast<double>(GetCounter() - Time) * 1000.0 / static_cast<double>(Freq);
}

int64_t sTimer::secTime() const {
  return (GetCounter() - Time) / Freq;
}

int64_t sTimer::GetCounter() {
  return orv::SteadyMs();
}

int64_t sTimer::ElapsedTicks(int64_t start) const {
  if (FRunning) return GetCounter() - start;
  return FStopTime > start ? FStopTime - start : 0;
}

int64_t sTimer::ElapsedMs(int64_t start) const {
  return ElapsedTicks(start) * 1000 / Freq;
}

void sTimer::Delay(int64_t ms) {
  const int64_t start = GetCounter();
  while ((GetCounter() - start) * 1000 / Freq < ms) orv::SleepMs(1);
}

}  // namespace opcda
