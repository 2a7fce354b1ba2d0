#pragma once
// Console log lines of the service: "YYYY-MM-DD hh:mm:ss LVL text" + CR LF on standard output.
// The console log module replaces the bodies (threshold, detached output) later; callers only
// use these two entry points.

#include <string>

namespace orv {

void log_err(const std::string& text);
void log_wrn(const std::string& text);

}  // namespace orv
