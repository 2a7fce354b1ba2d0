#pragma once
// "error_iec104.log": one line per error that reaches the event loop.

#include <string>

namespace dravelin {

// "<dd.mm.yyyy hh:nn:ss>: <message> . Class Name = <class>"; the time is now.
std::string error_log_line(const std::string& message, const std::string& class_name);
// Appends that line to "error_iec104.log" in the program folder; failures are ignored.
void log_error(const std::string& message, const std::string& class_name);
// The readable class name of a C++ type name as typeid gives it.
std::string demangled(const char* type_name);

}  // namespace dravelin
