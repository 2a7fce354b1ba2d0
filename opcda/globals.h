#pragma once
// Task-memory arrays for clients, client time stamps, handles and the stopwatch.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "opcda/opc_defs.h"
#include "platform/date_time.h"

namespace opcda {

// Kinds of element: 0 HRESULT, 1 OPCITEMSTATE, 2 OPCITEMRESULT, 3 OPCSERVERSTATUS (always one),
// 4 DWORD, 5 pointer, 6 VARTYPE, 7 VARIANT, 8 quality word, 9 FILETIME; above 9 a 0-byte block.
size_t TaskMemElementSize(uint8_t kind);
// A zero-filled block of count elements. Null with hr := E_OUTOFMEMORY when the allocator
// fails or the size overflows; hr is not touched otherwise.
void* AllocTaskMem(size_t count, uint8_t kind, HRESULT& hr);
void FreeTaskMem(void* p);

template <class T>
T* AllocTaskArray(size_t count, uint8_t kind, HRESULT& hr) {
  return static_cast<T*>(AllocTaskMem(count, kind, hr));
}

// Local date-time to the UTC file time clients get; 0 (never) gives a zero file time. A run of
// conversions shares one zone.
FILETIME DateTimeToFileTimeUTC(orv::TDateTime local, orv::LocalZone& zone);
FILETIME DateTimeToFileTimeUTC(orv::TDateTime local);

// Handles: each counter starts at 1, so the first handle is 2; after 0xFFFFFFFF it is 2 again.
class sCreateHandles {
 public:
  DWORD Group() { return next(GroupIndex); }
  DWORD Item() { return next(ItemIndex); }
  DWORD CancelID() { return next(CancelIndex); }
  // Test hook: set a counter's value.
  void SetForTest(DWORD group, DWORD item, DWORD cancel) {
    GroupIndex = group;
    ItemIndex = item;
    CancelIndex = cancel;
  }

 private:
  static DWORD next(std::atomic<DWORD>& c);
  std::atomic<DWORD> GroupIndex{1};
  std::atomic<DWORD> ItemIndex{1};
  std::atomic<DWORD> CancelIndex{1};
};
sCreateHandles& HandleGenerator();

// Stopwatch on the process's steady clock (replaceable in tests), counting milliseconds.
class sTimer {
 public:
  explicit sTimer(bool AutoStart = false);
  void Start();
  void Stop();
  bool isRunning() const { return FRunning; }
  double msTime() const;
  int64_t secTime() const;
  static int64_t GetCounter();
  int64_t ElapsedTicks(int64_t start) const;
  int64_t ElapsedMs(int64_t start) const;
  void Delay(int64_t ms);
  int64_t StartCount() const { return Time; }

 private:
  int64_t Freq = 1000;
  int64_t Time = 0;
  int64_t FStopTime = 0;
  bool FRunning = false;
};

}  // namespace opcda
