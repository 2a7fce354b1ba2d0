/*
 * Forwards service error and warning lines to Log_WriteLn at their level.
 */
#include "service/Service_Log.h"

#include "service/rpi_get_info.h"

namespace orv {

void log_err(const std::string& text) {
  Log_WriteLn(Log_ERROR, text);
}

void log_wrn(const std::string& text) {
  Log_WriteLn(Log_WARNING, text);
}

}  // namespace orv
