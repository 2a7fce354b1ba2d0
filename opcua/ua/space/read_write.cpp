// Read and Write, and the registration services that only echo what they are given.

#include <vector>

#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/space/operations.h"
#include "opcua/ua/space/services.h"

namespace orv::ua {

namespace {

constexpr std::string_view kDefaultBinary = "Default Binary";

struct WriteValue {
  NodeId node;
  uint32_t attribute = 0;
  UaString range;
  DataValue value;
};

WriteValue next_write_value(Decoder& in) {
  WriteValue w;
  w.node = in.node_id();
  w.attribute = in.u32();
  w.range = in.string();
  w.value = in.data_value();
  return w;
}

// The write's status, and the number it carries (Boolean 0/1) when it is a command.
uint32_t check_one(const AddressSpace& space, const WriteValue& w, int32_t& index, double& number) {
  NodeRef ref = space.find(w.node);
  if (ref == kNoNode) return status::BadNodeIdUnknown;
  if (!space.has_attribute(ref, w.attribute)) return status::BadAttributeIdInvalid;
  if (w.attribute != id::ValueAttr) return status::BadNotWritable;
  VariableHandle h = space.find_variable(w.node);
  if (h == kNoVariable || (space.variable_access(h) & kAccessWrite) == 0) {
    return status::BadNotWritable;
  }
  // Part of a value is no command.
  if (!w.range.null && !w.range.data.empty()) return status::BadTypeMismatch;
  if (!w.value.has_value || w.value.value.is_array) return status::BadTypeMismatch;
  const Value& v = w.value.value.scalar;
  switch (space.variable_type(h)) {
    case VarType::Boolean:
      if (!std::holds_alternative<bool>(v)) return status::BadTypeMismatch;
      number = std::get<bool>(v) ? 1 : 0;
      break;
    case VarType::Int32:
      if (!std::holds_alternative<int32_t>(v)) return status::BadTypeMismatch;
      number = std::get<int32_t>(v);
      break;
    case VarType::Double:
      if (!std::holds_alternative<double>(v)) return status::BadTypeMismatch;
      number = std::get<double>(v);
      break;
  }
  index = space.variable_index(h);
  return status::Good;
}

}  // namespace

uint32_t read_service(const AddressSpace& space, Decoder& in, Encoder& out, DateTime now) {
  double max_age = in.f64();
  uint32_t timestamps = in.u32();
  // NodeId, attribute, index range, data encoding: at least 2 + 4 + 4 + 6 bytes.
  int32_t n = in.length(16);
  if (uint32_t s = check_count(n, space); s != status::Good) return s;
  if (max_age < 0) return status::BadMaxAgeInvalid;
  if (timestamps > static_cast<uint32_t>(TimestampsToReturn::Neither)) {
    return status::BadTimestampsToReturnInvalid;
  }
  auto which = static_cast<TimestampsToReturn>(timestamps);
  out.length(n);
  for (int32_t i = 0; i < n; ++i) {
    NodeId node = in.node_id();
    uint32_t attribute = in.u32();
    UaString range = in.string();
    QualifiedName encoding = in.qualified_name();
    DataValue v;
    if (!encoding.name.null && !encoding.name.data.empty()) {
      if (attribute != id::ValueAttr) {
        v.has_status = true;
        v.status = status::BadDataEncodingInvalid;
      } else if (encoding.ns != 0 || encoding.name.data != kDefaultBinary) {
        v.has_status = true;
        v.status = status::BadDataEncodingUnsupported;
      }
    }
    if (!v.has_status) {
      v = space.read(node, attribute, range.data, now);
      apply_timestamps(v, which);
    }
    out.data_value(v);
    if (out.size() > space.description().max_response_size) {
      return status::BadResponseTooLarge;
    }
  }
  out.length(0);  // no diagnostics
  return status::Good;
}

uint32_t check_writes(const AddressSpace& space, Decoder& in, std::vector<uint32_t>& results,
                      std::vector<WriteCommand>& commands) {
  results.clear();
  commands.clear();
  // NodeId, attribute, index range, DataValue: at least 2 + 4 + 4 + 1 bytes.
  int32_t n = in.length(11);
  if (uint32_t s = check_count(n, space); s != status::Good) return s;
  // The whole request is decoded before any command goes out: a request broken halfway
  // must not have carried out its first half. A second pass over the same bytes checks each
  // write, so that nothing of the size of the request is held.
  Decoder again = in;
  for (int32_t i = 0; i < n; ++i) next_write_value(in);
  results.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const WriteValue w = next_write_value(again);
    WriteCommand c{static_cast<size_t>(i), 0, 0};
    results.push_back(check_one(space, w, c.index, c.value));
    if (results.back() == status::Good) commands.push_back(c);
  }
  return status::Good;
}

void encode_write_results(Encoder& out, const std::vector<uint32_t>& results) {
  out.length(static_cast<int32_t>(results.size()));
  for (uint32_t r : results) out.status_code(r);
  out.length(0);  // no diagnostics
}

uint32_t register_nodes_service(const AddressSpace& space, Decoder& in, Encoder& out) {
  int32_t n = in.length(2);
  if (uint32_t s = check_count(n, space); s != status::Good) return s;
  out.length(n);
  for (int32_t i = 0; i < n; ++i) out.node_id(in.node_id());
  return status::Good;
}

uint32_t unregister_nodes_service(const AddressSpace& space, Decoder& in, Encoder& /*out*/) {
  int32_t n = in.length(2);
  if (uint32_t s = check_count(n, space); s != status::Good) return s;
  for (int32_t i = 0; i < n; ++i) in.node_id();
  return status::Good;
}

}  // namespace orv::ua
