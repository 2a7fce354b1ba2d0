#pragma once
// The exchange traces of the lines ("Thread<N>.txt" in the program folder, written while
// Save_Obmen_v_File is on): each file capped with one previous generation, and all of them
// together, a previous run's included, under one total cap, the oldest generation going first.
// A trace left on by anyone on the network must not fill the board's flash, however many lines
// there are.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/capped_log.h"

namespace orv {

inline constexpr uint64_t kTraceTotalCapBytes = 64 * 1024 * 1024;

// "Thread<N>.txt" (N decimal digits): a line's trace file.
bool is_trace_file_name(std::string_view name);

// The group every line's trace is written through (total cap kTraceTotalCapBytes).
CappedLogGroup& exchange_traces();

}  // namespace orv
