/*
 * Keeps the server's nodes in two stores: standard nodes and gateway folders sit in a vector of
 * Node, and gateway variables sit in a separate vector of Variable. Both are reached through
 * per-namespace maps from a numeric id to a NodeRef. A NodeRef with its top bit set is a variable
 * handle rather than a position in the node vector, so every accessor first asks is_var_ref and
 * then reads the matching store. The constructor builds the standard nodes; after that, each
 * folder must exist before the variables it holds are added.
 */
#include "opcua/ua/space/address_space.h"

#include <bit>
#include <cmath>
#include <string>

#include "opcua/ua/codec/ids.h"
#include "opcua/ua/space/node.h"

namespace orv::ua {

namespace {

// Marks a NodeRef as a variable handle; add_variable keeps handles below it so the two kinds of
// reference never collide.
constexpr NodeRef kVarBit = 0x80000000u;

double to_type(VarType type, double v) {
  switch (type) {
    case VarType::Boolean:
      // NaN compares unequal to zero, so without the isnan test it would become true.
      return (v != 0 && !std::isnan(v)) ? 1.0 : 0.0;
    case VarType::Int32: {
      // fmod of an infinity is NaN, so non-finite input is mapped to 0 before it.
      if (!std::isfinite(v)) return 0;
      double m = std::fmod(std::trunc(v), 4294967296.0);
      if (m < 0) m += 4294967296.0;
      if (m >= 2147483648.0) m -= 4294967296.0;
      return m;
    }
    case VarType::Double:
      return v;
  }
  // Reached only for a VarType value outside its enumerators.
  return 0;
}

// Gives an unnamed folder or variable a name: index 7 with an empty name is named "7".
std::string name_or_index(std::string_view name, int32_t index) {
  return name.empty() ? std::to_string(index) : std::string(name);
}

}  // namespace

AddressSpace::AddressSpace(const ServerDescription& description) : desc_(description) {
  build_standard_nodes();
}

AddressSpace::~AddressSpace() = default;

// The new NodeRef is the node's position in nodes_, taken before push_back. emplace leaves an
// existing map entry alone, so a duplicate id keeps pointing at the first node.
NodeRef AddressSpace::add_node(Node node) {
  auto ref = static_cast<NodeRef>(nodes_.size());
  if (node.id.ns == 0)
    ns0_.emplace(node.id.numeric, ref);
  else
    ns1_.emplace(node.id.numeric, ref);
  nodes_.push_back(std::move(node));
  return ref;
}

// Stores each reference twice, forward on the source and inverse on the target, so browsing either
// end finds it. A HasSubtype link also records the target's supertype for is_subtype.
void AddressSpace::link(NodeRef from, uint32_t type, NodeRef to) {
  nodes_[from].refs.push_back({type, true, to});
  nodes_[to].refs.push_back({type, false, from});
  if (type == id::HasSubtype) supertype_[nodes_[to].id.numeric] = nodes_[from].id.numeric;
}

bool AddressSpace::add_folder(int32_t index, std::string_view name) {
  // Fails when the index is negative or already held by any ns 1 folder or variable.
  if (index < 0 || ns1_.count(static_cast<uint32_t>(index)) != 0) return false;
  std::string text = name_or_index(name, index);
  Node n;
  n.id = NodeId(1, static_cast<uint32_t>(index));
  n.node_class = id::ObjectClass;
  n.browse_name = {1, UaString(text)};
  n.display_name = {UaString(), UaString(text)};
  n.type_definition = NodeId(0, id::FolderType);
  // at throws std::out_of_range if the standard nodes hold no FolderType.
  n.refs.push_back({id::HasTypeDefinition, true, ns0_.at(id::FolderType)});
  NodeRef ref = add_node(std::move(n));
  link(objects_, id::Organizes, ref);
  return true;
}

bool AddressSpace::add_variable(int32_t index, int32_t folder, VarType type, uint8_t access,
                                std::string_view name) {
  // Variables share the ns 1 id space with folders, so a folder's index is taken too.
  if (index < 0 || folder < 0 || ns1_.count(static_cast<uint32_t>(index)) != 0) return false;
  if (type != VarType::Boolean && type != VarType::Int32 && type != VarType::Double) return false;
  auto f = ns1_.find(static_cast<uint32_t>(folder));
  // The folder index must name a folder; an ns 1 entry carrying the variable bit is refused.
  if (f == ns1_.end() || is_var_ref(f->second)) return false;
  auto h = static_cast<VariableHandle>(vars_.size());
  if (h >= kVarBit) return false;
  Variable v;
  v.index = index;
  v.folder = f->second;
  v.type = type;
  // Bits other than read and write are dropped.
  v.access = access & (kAccessRead | kAccessWrite);
  v.name = name_or_index(name, index);
  vars_.push_back(std::move(v));
  // Variables get no Node; the folder only lists their handles, which reference() turns into
  // Organizes references after the folder's own.
  ns1_.emplace(static_cast<uint32_t>(index), kVarBit | h);
  nodes_[f->second].variables.push_back(h);
  return true;
}

bool AddressSpace::set_value(int32_t index, double value, uint32_t status, DateTime source,
                             DateTime server) {
  VariableHandle h = variable_by_index(index);
  if (h == kNoVariable) return false;
  Variable& v = vars_[h];
  // Compared after conversion, so 1.2 and 1.9 on an Int32 variable both become 1 and the second is
  // no change.
  double typed = to_type(v.type, value);
  // Compares bit patterns rather than using ==, so a stored NaN equals the same NaN, while 0.0 and
  // -0.0 differ.
  if (std::bit_cast<uint64_t>(typed) == std::bit_cast<uint64_t>(v.value) && status == v.status &&
      source == v.source && server == v.server) {
    return true;
  }
  v.value = typed;
  v.status = status;
  v.source = source;
  v.server = server;
  // Called after all four fields are stored, so the callback sees the new state.
  if (on_change) on_change(h);
  return true;
}

NodeRef AddressSpace::find(const NodeId& id) const {
  // Only numeric ids exist here; string, GUID or opaque ids are unknown.
  if (id.kind != NodeId::Kind::Numeric) return kNoNode;
  if (id.ns == 0) {
    auto it = ns0_.find(id.numeric);
    return it == ns0_.end() ? kNoNode : it->second;
  }
  if (id.ns == 1) {
    auto it = ns1_.find(id.numeric);
    return it == ns1_.end() ? kNoNode : it->second;
  }
  return kNoNode;
}

VariableHandle AddressSpace::find_variable(const NodeId& id) const {
  if (id.ns != 1 || id.kind != NodeId::Kind::Numeric) return kNoVariable;
  NodeRef r = find(id);
  return (r != kNoNode && is_var_ref(r)) ? (r & ~kVarBit) : kNoVariable;
}

VariableHandle AddressSpace::variable_by_index(int32_t index) const {
  if (index < 0) return kNoVariable;
  auto it = ns1_.find(static_cast<uint32_t>(index));
  if (it == ns1_.end() || !is_var_ref(it->second)) return kNoVariable;
  return it->second & ~kVarBit;
}

NodeId AddressSpace::node_id(NodeRef ref) const {
  // Variables have no Node, so their NodeId is rebuilt from the index.
  if (is_var_ref(ref)) return NodeId(1, static_cast<uint32_t>(vars_[ref & ~kVarBit].index));
  return nodes_[ref].id;
}

void AddressSpace::read_variable(VariableHandle h, DataValue& out) const {
  const Variable& v = vars_[h];
  // Reset first so fields from an earlier use of out do not carry over.
  out = DataValue{};
  out.has_value = true;
  switch (v.type) {
    case VarType::Boolean:
      out.value = Variant::of(v.value != 0);
      break;
    case VarType::Int32:
      // to_type already wrapped the value into the Int32 range, so this cast is exact.
      out.value = Variant::of(static_cast<int32_t>(v.value));
      break;
    case VarType::Double:
      out.value = Variant::of(v.value);
      break;
  }
  // Status 0 is Good, so has_status is set only for other codes.
  out.has_status = v.status != 0;
  out.status = v.status;
  // A zero tick count stands for a time never set.
  out.has_source_time = v.source.ticks != 0;
  out.source_time = v.source;
  out.has_server_time = v.server.ticks != 0;
  out.server_time = v.server;
}

size_t AddressSpace::reference_count(NodeRef node) const {
  // A variable always has exactly two: its type definition and the inverse Organizes to its
  // folder.
  if (is_var_ref(node)) return 2;
  const Node& n = nodes_[node];
  return n.refs.size() + n.variables.size();
}

// A node's own refs come first, then one forward Organizes per variable in the order added. For a
// folder with 3 refs and 2 variables, i = 3 and 4 are the variables. Callers keep i below
// reference_count.
AddressSpace::Reference AddressSpace::reference(NodeRef node, size_t i) const {
  if (is_var_ref(node)) {
    if (i == 0) return {id::HasTypeDefinition, true, base_data_variable_type_};
    return {id::Organizes, false, vars_[node & ~kVarBit].folder};
  }
  const Node& n = nodes_[node];
  if (i < n.refs.size()) return n.refs[i];
  return {id::Organizes, true, kVarBit | n.variables[i - n.refs.size()]};
}

uint32_t AddressSpace::node_class(NodeRef node) const {
  return is_var_ref(node) ? static_cast<uint32_t>(id::VariableClass) : nodes_[node].node_class;
}

QualifiedName AddressSpace::browse_name(NodeRef node) const {
  if (is_var_ref(node)) return {1, UaString(vars_[node & ~kVarBit].name)};
  return nodes_[node].browse_name;
}

bool AddressSpace::has_browse_name(NodeRef node, const QualifiedName& name) const {
  // A null name matches no node.
  if (name.name.null) return false;
  // Compares against the stored string without building a QualifiedName.
  if (is_var_ref(node)) return name.ns == 1 && vars_[node & ~kVarBit].name == name.name.data;
  const QualifiedName& own = nodes_[node].browse_name;
  return own.ns == name.ns && own.name.data == name.name.data;
}

LocalizedText AddressSpace::display_name(NodeRef node) const {
  if (is_var_ref(node)) return {UaString(), UaString(vars_[node & ~kVarBit].name)};
  return nodes_[node].display_name;
}

NodeId AddressSpace::type_definition(NodeRef node) const {
  if (is_var_ref(node)) return NodeId(0, id::BaseDataVariableType);
  return nodes_[node].type_definition;
}

bool AddressSpace::is_reference_type(const NodeId& id) const {
  NodeRef r = find(id);
  return r != kNoNode && node_class(r) == id::ReferenceTypeClass;
}

// Climbs supertype_ one parent per step, true on reaching base and false at a root. type == base
// is true even without any subtype.
bool AddressSpace::is_subtype(uint32_t type, uint32_t base) const {
  // The hierarchy is a tree of a few levels; the bound only guards against a cycle.
  for (int depth = 0; depth < 32; ++depth) {
    if (type == base) return true;
    auto it = supertype_.find(type);
    if (it == supertype_.end()) return false;
    type = it->second;
  }
  // Reached only after 32 steps without meeting base or a root.
  return false;
}

}  // namespace orv::ua
