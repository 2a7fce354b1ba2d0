#pragma once
// What a station got first once it answered again, read from the simulator's frame log.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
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

// Frames of the line's log sent to link address k, oldest first.
inline std::vector<orv::sim::FrameRecord> frames_to(
    const std::vector<orv::sim::FrameRecord>& frames, int k) {
  std::vector<orv::sim::FrameRecord> out;
  for (const auto& f : frames)
    if (f.address == k) out.push_back(f);
  return out;
}

// The first request after the answer that `to_station` begins with (first_request_after_answer)
// is a general interrogation; `at` receives its index.
inline ::testing::AssertionResult interrogation_first(
    const std::vector<orv::sim::FrameRecord>& to_station, size_t& at) {
  if (to_station.empty()) return ::testing::AssertionFailure() << "no frame to the station";
  at = first_request_after_answer(to_station);
  if (at >= to_station.size()) return ::testing::AssertionFailure() << "no request after it";
  const auto& f = to_station[at];
  if (!f.variable || f.user_data.empty() || f.user_data[0] != 100) {
    return ::testing::AssertionFailure()
           << "first request " << at << ": function " << (f.control & 0x0F) << ", type "
           << (f.user_data.empty() ? -1 : static_cast<int>(f.user_data[0]));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orv::test
