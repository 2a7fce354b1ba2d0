#pragma once
// Diagnostic sink of the protocol modules. Shows and keeps nothing; callable from any thread.

#include <cstdint>
#include <string_view>

// level 1: faults; 4 and 32: notices.
void DebugOut(int32_t level, std::string_view text, double value) noexcept;
