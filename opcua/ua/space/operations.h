#pragma once
// Checks every service of the module makes of its list of operations. Private to the module.

#include <cstdint>

#include "opcua/ua/codec/status.h"
#include "opcua/ua/space/address_space.h"

namespace orv::ua {

// None, or more than the server takes in one call.
inline uint32_t check_count(int32_t n, const AddressSpace& space) {
  if (n == 0) return status::BadNothingToDo;
  if (static_cast<uint32_t>(n) > space.description().max_nodes_per_call) {
    return status::BadTooManyOperations;
  }
  return status::Good;
}

}  // namespace orv::ua
