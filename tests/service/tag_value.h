#pragma once
// Stores a received value in one tag of a polling line, under the line's lock, as the decoder
// leaves it: for the service tests that feed the value push and the pages.

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/Oprocdevice.h"
#include "engine/u_TagList.h"
#include "platform/date_time.h"
#include "service/Opros_Threads.h"

namespace orv::test {

// dt is a station's time tag with the summer-time bit `summer` (-1: dt is the reception time).
inline void store_tag_value(int32_t line_no, int32_t tag_index, TagCategName detailed,
                            const std::vector<uint8_t>& bytes, uint8_t quality, orv::TDateTime dt,
                            int8_t summer = 0) {
  TOpros_device* line = Opros_Thread(line_no);
  if (line == nullptr) return;
  std::lock_guard lock(line->TagSignalList2.Lock());
  TTagSignal* tag = line->TagSignalList2.GetTag(tag_index);
  if (tag == nullptr) return;
  tag->Value.pdc = TagCategoryList2->GetPtc(detailed);
  tag->Value.bv = {};
  for (size_t i = 0; i < bytes.size() && i < tag->Value.bv.size(); ++i) tag->Value.bv[i] = bytes[i];
  tag->Value.Quality = quality;
  tag->Value.dt = dt;
  tag->Value.TagSU = summer;
}

}  // namespace orv::test
