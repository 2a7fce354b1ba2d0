/*
 * Helpers shared by the server: zero-filled task-memory arrays sized by a kind code, local time to
 * UTC file time, wrapping handle counters, and a millisecond stopwatch. AllocTaskMem gets its
 * element size from TaskMemElementSize.
 */
#include "opcda/globals.h"

#include <cstring>
#include <limits>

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
  // A server status block is always one element, whatever count is passed.
  if (kind == 3) count = 1;
  const size_t elem = TaskMemElementSize(kind);
  // Keeps the byte total within 32 bits even where size_t is wider. For example, DWORDs (elem 4)
  // allow at most 1073741823 elements. An unknown kind (elem 0) skips the division and allocates 0
  // bytes.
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
  // Zero fill, so entries the caller never sets read as 0, which for HRESULT arrays is S_OK.
  std::memset(p, 0, bytes);
  return p;
}

void FreeTaskMem(void* p) {
  if (p != nullptr) CoTaskMemFree(p);
}

FILETIME DateTimeToFileTimeUTC(orv::TDateTime local, orv::LocalZone& zone) {
  // 1601-01-01 to 1970-01-01 in milliseconds.
  constexpr int64_t kEpochDifferenceMs = 11644473600000;
  FILETIME ft;
  int64_t unix_ms = 0;
  // Returns early when local is 0.0, when the zone can't convert it, or when the time falls at or
  // before 1601.
  if (local == 0.0 || !zone.ToUnixMs(local, unix_ms) || unix_ms <= -kEpochDifferenceMs) return ft;
  // Milliseconds become 100-ns ticks (×10000). For example, unix_ms 0 gives 116444736000000000.
  const uint64_t ticks = static_cast<uint64_t>(unix_ms + kEpochDifferenceMs) * 10000;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// Builds a fresh zone on each call. A batch should pass one zone to the other overload.
FILETIME DateTimeToFileTimeUTC(orv::TDateTime local) {
  orv::LocalZone zone;
  return DateTimeToFileTimeUTC(local, zone);
}

DWORD sCreateHandles::next(std::atomic<DWORD>& c) {
  DWORD old = c.load();
  for (;;) {
    // After 0xFFFFFFFF the next value is 2, so 0 and 1 are never handed out again.
    const DWORD n = old == 0xFFFFFFFFu ? 2 : old + 1;
    // On failure the exchange reloads old and the loop retries, so concurrent callers each get a
    // distinct value.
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

// Measured from the last Start even after Stop. With Freq 1000, a difference of 1500 gives 1500.0.
double sTimer::msTime() const {
  return static_cast<double>(GetCounter() - Time) * 1000.0 / static_cast<double>(Freq);
}

// Integer division: 1999 ms gives 1.
int64_t sTimer::secTime() const {
  return (GetCounter() - Time) / Freq;
}

int64_t sTimer::GetCounter() {
  return orv::SteadyMs();
}

// While running, counts to now. When stopped, counts to the stop time, and gives 0 if start lies
// after it.
int64_t sTimer::ElapsedTicks(int64_t start) const {
  if (FRunning) return GetCounter() - start;
  return FStopTime > start ? FStopTime - start : 0;
}

int64_t sTimer::ElapsedMs(int64_t start) const {
  return ElapsedTicks(start) * 1000 / Freq;
}

// Polls in 1 ms sleeps, so the wait can overrun ms by about one sleep.
void sTimer::Delay(int64_t ms) {
  const int64_t start = GetCounter();
  while ((GetCounter() - start) * 1000 / Freq < ms) orv::SleepMs(1);
}

}  // namespace opcda
