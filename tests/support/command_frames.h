#pragma once
// Command frames (single or double command ASDUs) a simulated line received since its logs
// were cleared, answered or not: also those that came while the line was silent.

#include <cstddef>

#include "tools/sim/line_server.h"

namespace orv::test {

inline size_t command_frames_seen(const orv::sim::LineServer& line) {
  size_t n = 0;
  for (const auto& f : line.frames()) {
    if (f.variable && !f.user_data.empty() && (f.user_data[0] == 45 || f.user_data[0] == 46)) ++n;
  }
  return n;
}

}  // namespace orv::test
