#include "engine/BoxDebug.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace {

std::atomic<bool> g_hooked{false};
std::mutex g_mutex;
std::shared_ptr<const orv::DebugOutHook> g_hook;  // guarded by g_mutex

}  // namespace

void DebugOut(int32_t level, std::string_view text, double value) noexcept {
  if (!g_hooked.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const orv::DebugOutHook> hook;
  {
    std::lock_guard lock(g_mutex);
    hook = g_hook;
  }
  // Called outside the lock, so a hook may itself replace the hook.
  if (!hook) return;
  try {
    (*hook)(level, text, value);
  } catch (...) {
    // The sink never fails its caller.
  }
}

namespace orv {

void set_debug_out_hook(DebugOutHook hook) {
  std::shared_ptr<const DebugOutHook> next;
  if (hook) next = std::make_shared<const DebugOutHook>(std::move(hook));
  std::shared_ptr<const DebugOutHook> old;
  {
    std::lock_guard lock(g_mutex);
    old = std::move(g_hook);
    g_hook = next;
    g_hooked.store(next != nullptr, std::memory_order_relaxed);
  }
  // The old hook is released outside the lock.
}

}  // namespace orv
