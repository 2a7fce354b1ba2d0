// Attribute reads of every node class, and index ranges applied to what was read.

#include <algorithm>
#include <optional>
#include <string>

#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/numeric_range.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/space/address_space.h"
#include "opcua/ua/space/node.h"

namespace orv::ua {

namespace {

// The same marker as in address_space.cpp; read() strips it to index vars_.
constexpr uint32_t kVarBit = 0x80000000u;

// A DataValue with only a status and no value, the form in which Read reports errors.
DataValue bad(uint32_t code) {
  DataValue v;
  v.has_status = true;
  v.status = code;
  return v;
}

DataValue good(Variant value) {
  DataValue v;
  v.has_value = true;
  v.value = std::move(value);
  return v;
}

// Sets bit a for each attribute id a that the class has. has_attribute keeps ids within 1..31 so
// the shift stays in range. An Object gets the seven common attributes plus EventNotifier, so a
// Value read of a folder fails with BadAttributeIdInvalid.
uint32_t attribute_mask(uint32_t node_class) {
  auto bit = [](uint32_t a) { return 1u << a; };
  uint32_t common = bit(id::NodeIdAttr) | bit(id::NodeClassAttr) | bit(id::BrowseNameAttr) |
                    bit(id::DisplayNameAttr) | bit(id::DescriptionAttr) | bit(id::WriteMaskAttr) |
                    bit(id::UserWriteMaskAttr);
  switch (node_class) {
    case id::ObjectClass:
      return common | bit(id::EventNotifierAttr);
    case id::VariableClass:
      return common | bit(id::ValueAttr) | bit(id::DataTypeAttr) | bit(id::ValueRankAttr) |
             bit(id::ArrayDimensionsAttr) | bit(id::AccessLevelAttr) |
             bit(id::UserAccessLevelAttr) | bit(id::MinimumSamplingIntervalAttr) |
             bit(id::HistorizingAttr);
    case id::ObjectTypeClass:
    case id::DataTypeClass:
      return common | bit(id::IsAbstractAttr);
    case id::VariableTypeClass:
      return common | bit(id::ValueAttr) | bit(id::DataTypeAttr) | bit(id::ValueRankAttr) |
             bit(id::ArrayDimensionsAttr) | bit(id::IsAbstractAttr);
    case id::ReferenceTypeClass:
      return common | bit(id::IsAbstractAttr) | bit(id::SymmetricAttr) | bit(id::InverseNameAttr);
    case id::ViewClass:
      return common | bit(id::ContainsNoLoopsAttr) | bit(id::EventNotifierAttr);
    // Other classes get only the common attributes.
    default:
      return common;
  }
}

// The attributes every node class shares; false for the others.
bool common_attribute(uint32_t attribute, const NodeId& nid, uint32_t node_class,
                      const QualifiedName& browse, const LocalizedText& display, DataValue& out) {
  switch (attribute) {
    case id::NodeIdAttr:
      out = good(Variant::of(nid));
      return true;
    case id::NodeClassAttr:
      out = good(Variant::of(static_cast<int32_t>(node_class)));
      return true;
    case id::BrowseNameAttr:
      out = good(Variant::of(browse));
      return true;
    case id::DisplayNameAttr:
      out = good(Variant::of(display));
      return true;
    case id::DescriptionAttr:
      // No descriptions are held; every node gives an empty text.
      out = good(Variant::of(LocalizedText{}));
      return true;
    case id::WriteMaskAttr:
    case id::UserWriteMaskAttr:
      // Both masks read as 0 for every node.
      out = good(Variant::of(uint32_t{0}));
      return true;
    default:
      return false;
  }
}

// Rank 1 gives one dimension of length 0. Any other rank, including the -1 of gateway scalars,
// gives an empty Variant.
Variant array_dimensions(int32_t rank) {
  if (rank == 1) return Variant::array_of(BuiltinType::UInt32, {Value(uint32_t{0})});
  return Variant{};
}

// The attributes of variables other than their Value.
bool variable_attribute(uint32_t attribute, uint32_t data_type, int32_t value_rank, uint8_t access,
                        DataValue& out) {
  switch (attribute) {
    case id::DataTypeAttr:
      out = good(Variant::of(NodeId(0, data_type)));
      return true;
    case id::ValueRankAttr:
      out = good(Variant::of(value_rank));
      return true;
    case id::ArrayDimensionsAttr:
      out = good(array_dimensions(value_rank));
      return true;
    case id::AccessLevelAttr:
    case id::UserAccessLevelAttr:
      // The same bits serve both levels; no per-user access is kept.
      out = good(Variant::of(access));
      return true;
    case id::MinimumSamplingIntervalAttr:
      out = good(Variant::of(0.0));
      return true;
    case id::HistorizingAttr:
      out = good(Variant::of(false));
      return true;
    default:
      return false;
  }
}

// Cuts the value down to the range; false when the range selects nothing of it.
bool apply_range(const NumericRange& range, Variant& v) {
  // Only the first dimension is read. read() calls this only for a non-empty range.
  const uint32_t first = range.dims[0].first;
  const uint32_t last = range.dims[0].second;
  if (v.is_array) {
    // Ranges of several dimensions, multi-dimensional arrays and a start past the end select
    // nothing.
    if (range.dims.size() != 1 || v.dimensions.size() > 1 || first >= v.array.size()) {
      return false;
    }
    // The end is clamped to the array: range 2:10 on five elements keeps elements 2, 3 and 4.
    size_t end = std::min<size_t>(static_cast<size_t>(last) + 1, v.array.size());
    std::vector<Value> part(v.array.begin() + first, v.array.begin() + static_cast<long>(end));
    v.array = std::move(part);
    return true;
  }
  if (range.dims.size() != 1) return false;
  auto cut = [&](std::string& s) {
    if (first >= s.size()) return false;
    // substr clamps the count too: range 1:9 on "abc" gives "bc".
    s = s.substr(first, static_cast<size_t>(last) - first + 1);
    return true;
  };
  // A null string or byte string has nothing to select.
  if (auto* s = std::get_if<UaString>(&v.scalar)) return !s->null && cut(s->data);
  if (auto* b = std::get_if<ByteString>(&v.scalar)) return !b->null && cut(b->data);
  // Other scalars cannot be indexed.
  return false;
}

}  // namespace

// Each picosecond field is cleared along with its time.
void apply_timestamps(DataValue& v, TimestampsToReturn which) {
  if (which == TimestampsToReturn::Server || which == TimestampsToReturn::Neither) {
    v.has_source_time = false;
    v.source_time = {};
    v.source_picoseconds = 0;
  }
  if (which == TimestampsToReturn::Source || which == TimestampsToReturn::Neither) {
    v.has_server_time = false;
    v.server_time = {};
    v.server_picoseconds = 0;
  }
}

bool AddressSpace::has_attribute(NodeRef node, uint32_t attribute) const {
  // 0 is no attribute id, and ids of 32 or more would shift past the mask.
  if (attribute == 0 || attribute >= 32) return false;
  return (attribute_mask(node_class(node)) & (1u << attribute)) != 0;
}

DataValue AddressSpace::read(const NodeId& id, uint32_t attribute, std::string_view index_range,
                             DateTime now) const {
  NodeRef r = find(id);
  if (r == kNoNode) return bad(status::BadNodeIdUnknown);
  return read(r, attribute, index_range, now);
}

DataValue AddressSpace::read(NodeRef node, uint32_t attribute, std::string_view index_range,
                             DateTime now) const {
  // Checked before the range is parsed, so an unknown attribute reports BadAttributeIdInvalid even
  // when the range is malformed.
  if (!has_attribute(node, attribute)) return bad(status::BadAttributeIdInvalid);
  std::optional<NumericRange> range = parse_numeric_range(index_range);
  if (!range) return bad(status::BadIndexRangeInvalid);
  DataValue v = is_var_ref(node) ? read_var(vars_[node & ~kVarBit], attribute)
                                 : read_node(nodes_[node], attribute, now);
  // Error results carry no value and pass through untouched; an empty range leaves the value
  // whole.
  if (!range->empty() && v.has_value) {
    if (!apply_range(*range, v.value)) return bad(status::BadIndexRangeNoData);
  }
  return v;
}

DataValue AddressSpace::read_var(const Variable& v, uint32_t attribute) const {
  DataValue out;
  if (attribute == id::ValueAttr) {
    // The hot path of monitored items: no allocation for a scalar.
    if ((v.access & kAccessRead) == 0) return bad(status::BadNotReadable);
    // Recovers the handle from the element's address, which holds because read() passes an element
    // of vars_.
    read_variable(static_cast<VariableHandle>(&v - vars_.data()), out);
    return out;
  }
  if (common_attribute(attribute, NodeId(1, static_cast<uint32_t>(v.index)), id::VariableClass,
                       QualifiedName{1, UaString(v.name)},
                       LocalizedText{UaString(), UaString(v.name)}, out)) {
    return out;
  }
  uint32_t data_type = v.type == VarType::Boolean ? id::Boolean
                       : v.type == VarType::Int32 ? id::Int32
                                                  : id::Double;
  // Gateway variables are scalars: rank -1 and no array dimensions.
  if (variable_attribute(attribute, data_type, -1, v.access, out)) return out;
  return bad(status::BadAttributeIdInvalid);
}

DataValue AddressSpace::read_node(const Node& n, uint32_t attribute, DateTime now) const {
  DataValue out;
  if (common_attribute(attribute, n.id, n.node_class, n.browse_name, n.display_name, out)) {
    return out;
  }
  switch (attribute) {
    case id::IsAbstractAttr:
      return good(Variant::of(n.is_abstract));
    case id::SymmetricAttr:
      return good(Variant::of(n.symmetric));
    case id::InverseNameAttr:
      return good(Variant::of(n.inverse_name));
    case id::ContainsNoLoopsAttr:
      return good(Variant::of(true));
    case id::EventNotifierAttr:
      return good(Variant::of(uint8_t{0}));
    case id::ValueAttr: {
      // A class that has Value but is not a variable, such as a variable type, gives an empty
      // value.
      if (n.node_class != id::VariableClass) return good(Variant{});
      // Standard values are computed on each read from now, and both times are set to that moment.
      out = good(standard_value(n.id.numeric, now));
      out.has_source_time = out.has_server_time = true;
      out.source_time = out.server_time = now;
      return out;
    }
    default:
      break;
  }
  // has_attribute() has kept the variable attributes from the other classes.
  if (variable_attribute(attribute, n.data_type, n.value_rank, kAccessRead, out)) return out;
  return bad(status::BadAttributeIdInvalid);
}

}  // namespace orv::ua
