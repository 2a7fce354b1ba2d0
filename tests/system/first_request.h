#pragma once
// What a station got first once it answered again, read from the simulator's frame log.

#include <cstddef>
#include <vector>

#include "tools/sim/line_server.h"

namespace orv::test {

// Index in `frames` (those sent to one station, oldest first, beginning with the one it first
// answered) of the first request after that answer: repeats of a frame (the master missed its
// answer) and the link's reset and status of link are passed over. frames.size() when none.
inline size_t first_request_after_answer(const std::vector<orv::sim::FrameRecord>& frames) {
  auto repeat = [&](size_t j) {
    const auto& a = frames[j - 1];
    const auto& b = frames[j];
    return a.variable == b.variable && a.control == b.control && a.user_data == b.user_data;
  };
  auto link_frame = [&](size_t j) {
    const int fc = frames[j].control & 0x0F;
    return !frames[j].variable && (fc == 0 || fc == 9);
  };
  size_t j = 1;
  while (j < frames.size() && (repeat(j) || link_frame(j))) ++j;
  return j;
}

}  // namespace orv::test
