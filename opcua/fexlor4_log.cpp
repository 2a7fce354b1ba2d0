#include "opcua/fexlor4_log.h"

#include "opcua/fexlor4_process.h"

namespace orv::fexlor4 {

namespace {

constexpr size_t kMaxTextBytes = 500;

}  // namespace

std::string log_time_text(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

bool append_log_line(const std::string& path, std::string_view text) {
  std::string line = log_time_text(std::time(nullptr));
  line.push_back(' ');
  for (const char c : text.substr(0, kMaxTextBytes)) {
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
