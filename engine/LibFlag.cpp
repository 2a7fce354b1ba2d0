/*
 * Formats and edits a flag word whose set and clear are atomic read-modify-writes, so bits changed
 * at once by different threads are not lost.
 */
#include "engine/LibFlag.h"

#include <cstdio>

std::string TFLAG::ToString() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "(%04Xh)", static_cast<unsigned>(static_cast<uint32_t>(Flags())));
  return buf;
}

bool TFLAG::Operation(TFlagOperation OpName, int32_t bit) {
  // BitMask keeps bit within 0..31, so bit 33 acts on bit 1.
  const int32_t mask = static_cast<int32_t>(BitMask(bit));
  switch (OpName) {
    case FSet:
      fln.fetch_or(mask, std::memory_order_relaxed);
      return false;
    case FClear:
      fln.fetch_and(~mask, std::memory_order_relaxed);
      return false;
    case FYes:
      return (Flags() & mask) != 0;
    case FNo:
      return (Flags() & mask) == 0;
    case FClearAll:
      Reset();
      return false;
  }
  return false;
}
