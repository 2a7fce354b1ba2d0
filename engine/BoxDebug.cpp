#include "engine/BoxDebug.h"

void DebugOut(int32_t /*level*/, std::string_view /*text*/, double /*value*/) noexcept {}
