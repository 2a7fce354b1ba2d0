/*
 * Builds the error log's lines from the clock's current time and appends them to the log file
 * through the service's line appender. It also turns typeid names into readable class names for
 * those lines.
 */
#include "configurator/app/error_log.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "platform/clock.h"
#include "platform/date_time.h"
#include "service/Opros_start_stop.h"

namespace dravelin {

std::string error_log_line(const std::string& message, const std::string& class_name) {
  return orv::FormatDateTime("dd.mm.yyyy hh:nn:ss", orv::Now()) + ": " + message +
         " . Class Name = " + class_name;
}

void log_error(const std::string& message, const std::string& class_name) {
  Append_Line_To_File(error_log_line(message, class_name), "error_iec104.log");
}

std::string demangled(const char* type_name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so the pointer releases it with std::free.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type_name, nullptr, nullptr, &status), std::free);
  // A failed status or a null result falls back to the raw mangled name.
  return status == 0 && name ? std::string(name.get()) : std::string(type_name);
}

}  // namespace dravelin
