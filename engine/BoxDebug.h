#pragma once
// Diagnostic sink of the protocol modules. Shows and keeps nothing; callable from any thread.

#include <cstdint>
#include <functional>
#include <string_view>

// level 1: faults; 4 and 32: notices. Without a hook this is one relaxed atomic load.
void DebugOut(int32_t level, std::string_view text, double value) noexcept;

namespace orv {

using DebugOutHook = std::function<void(int32_t level, std::string_view text, double value)>;

// Lets tests see what the sink receives. An empty function removes the hook (the default).
// Thread-safe; a hook may be called from several threads at once and must not throw. A call to
// DebugOut that runs while the hook is replaced may still reach the old hook.
void set_debug_out_hook(DebugOutHook hook);

}  // namespace orv
