#pragma once
// A node of the space other than a gateway variable: the standard nodes and the gateway's
// folders. Private to the space module.

#include <cstdint>
#include <vector>

#include "opcua/ua/space/address_space.h"

namespace orv::ua {

struct AddressSpace::Node {
  NodeId id;
  uint32_t node_class = 0;
  QualifiedName browse_name;
  LocalizedText display_name;
  NodeId type_definition;  // objects and variables
  std::vector<Reference> refs;
  std::vector<VariableHandle> variables;  // a gateway folder's variables, after refs
  // Variables and variable types.
  uint32_t data_type = 0;
  int32_t value_rank = -1;
  // Types.
  bool is_abstract = false;
  // Reference types.
  bool symmetric = false;
  LocalizedText inverse_name;
};

}  // namespace orv::ua
