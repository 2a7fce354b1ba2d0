/*
 * Recognises a line's trace file by its name and returns the one shared size-capped group that all
 * trace writing goes through, built on the first call.
 */
#include "engine/Exchange_Trace.h"

namespace orv {

bool is_trace_file_name(std::string_view name) {
  constexpr std::string_view kStart = "Thread";
  constexpr std::string_view kEnd = ".txt";
  // At least one character must stand between the two parts, so "Thread.txt" fails here while
  // "Thread7.txt" passes.
  if (name.size() <= kStart.size() + kEnd.size() || !name.starts_with(kStart) ||
      !name.ends_with(kEnd)) {
    return false;
  }
  const std::string_view number =
      name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
  return number.find_first_not_of("0123456789") == std::string_view::npos;
}

CappedLogGroup& exchange_traces() {
  static CappedLogGroup group(kTraceTotalCapBytes, &is_trace_file_name);
  return group;
}

}  // namespace orv
