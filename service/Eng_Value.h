#pragma once
// The engineering value of a measured value: one rule for every reader (OPC UA value push,
// web pages), so both always show the same number.

#include "engine/u_PJoint.h"

namespace orv {

// The record's raw-to-engineering conversion of the received value when the station asks for
// it (PereschetTI), else the received value itself.
inline double engineering_value(const TArmRec& rec, bool pereschet, double fvalue) {
  return pereschet ? rec.RawToEng(fvalue) : fvalue;
}

}  // namespace orv
