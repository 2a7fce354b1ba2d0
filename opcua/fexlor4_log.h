#pragma once
// The library's own log: "log_opcua.txt" in the folder of the library (the program folder),
// one line per event, starting with the local date and time "YYYY-MM-DD hh:mm:ss". The
// gateway's standard error goes to /dev/null, so failures that must be seen go here.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/capped_log.h"

namespace orv::fexlor4 {

inline constexpr const char* kLogFileName = "log_opcua.txt";
// A file that reaches this size is moved to "<name>.1" (replacing the one before).
inline constexpr uint64_t kLogLimitBytes = kLogCapBytes;

// "YYYY-MM-DD hh:mm:ss" of `t` in local time.
std::string log_time_text(std::time_t t);

// Appends "<time> <text>" to `path`, control characters blanked and the text cut at 500
// bytes; false on an I/O error. Safe from any thread.
bool append_log_line(const std::string& path, std::string_view text);

// The log file beside the loaded library (empty when its folder cannot be told).
std::string library_log_path();

// append_log_line to library_log_path(); failures are dropped.
void log_event(std::string_view text);

}  // namespace orv::fexlor4
