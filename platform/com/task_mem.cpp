/*
 * Wraps malloc and free with an atomic count of live blocks and a countdown that makes one chosen
 * allocation return null.
 */
#include "platform/com/task_mem.h"

#include <atomic>
#include <cstdlib>

namespace com {

namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_fail_countdown{0};
}  // namespace

void* CoTaskMemAlloc(size_t size) {
  int64_t c = g_fail_countdown.load();
  while (c > 0) {
    // Concurrent allocations each take one step, so exactly one sees 1 and fails, leaving the
    // countdown at 0.
    if (g_fail_countdown.compare_exchange_weak(c, c - 1)) {
      if (c == 1) return nullptr;
      break;
    }
  }
  // A 0-byte block is still a block the caller frees.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) g_live.fetch_add(1);
  return p;
}

void CoTaskMemFree(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(1);
  std::free(p);
}

int64_t TaskMemLiveBlocks() {
  return g_live.load();
}

void TaskMemFailAfter(int64_t n) {
  g_fail_countdown.store(n < 0 ? 0 : n);
}

}  // namespace com
