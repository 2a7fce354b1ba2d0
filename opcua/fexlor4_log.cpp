/*
 * Formats and appends time-stamped lines to the library's own log file through a size-capped
 * append. log_event finds the path, append_log_line builds the line and log_time_text formats the
 * local time.
 */
#include "opcua/fexlor4_log.h"

#include <cstdio>

#include "opcua/fexlor4_process.h"
#include "platform/zone_state.h"

namespace orv::fexlor4 {

namespace {

constexpr size_t kMaxTextBytes = 500;

}  // namespace

std::string log_time_text(std::time_t t) {
  std::tm tm{};
  // When local time cannot be computed the line still gets a fixed all-zero stamp.
  if (!zone::utc_to_local(t, tm)) return "0000-00-00 00:00:00";
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A negative snprintf result means a format error and gives an empty stamp.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool append_log_line(const std::string& path, std::string_view text) {
  std::string line = log_time_text(std::time(nullptr));
  line.push_back(' ');
  for (const char c : text.substr(0, kMaxTextBytes)) {
    // Blanking bytes below 0x20 and DEL keeps an embedded newline from splitting one event over
    // two lines; bytes 0x80 and above pass unchanged.
    line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
  }
  // Keeps the flash from filling when a failure repeats for months.
  return append_capped_line(path, line, kLogLimitBytes);
}

std::string library_log_path() {
  const std::string folder = library_folder();
  if (folder.empty()) return {};
  return folder + "/" + kLogFileName;
}

void log_event(std::string_view text) {
  const std::string path = library_log_path();
  if (!path.empty()) append_log_line(path, text);
}

}  // namespace orv::fexlor4
