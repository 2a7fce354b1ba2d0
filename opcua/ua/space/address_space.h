#pragma once
// The server's nodes: the standard ones every client expects in namespace 0 and the gateway's
// folders and variables in namespace 1 (ns=1;i=<index>). Built once from the init frame;
// afterwards only the values of the gateway's variables change.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "opcua/ua/codec/types.h"

namespace orv::ua {

// The wire's type codes of the gateway's variables.
enum class VarType : uint8_t { Boolean = 0, Int32 = 5, Double = 10 };

inline constexpr uint8_t kAccessRead = 0x01;   // CurrentRead
inline constexpr uint8_t kAccessWrite = 0x02;  // CurrentWrite

struct ServerDescription {
  std::string application_uri;
  std::string product_uri;
  std::string application_name;
  std::string manufacturer_name;
  std::string software_version;
  std::string build_number;
  DateTime build_date;
  DateTime start_time;
  uint32_t max_nodes_per_call = 50000;  // Read, Write, Browse, Translate, Register, monitored items
  uint32_t max_browse_continuation_points = 10;  // per session
  // A response body beyond this fails with BadResponseTooLarge while it is being written, so
  // that no request makes the server build more.
  size_t max_response_size = 16 << 20;
  // References looked at by one Browse, BrowseNext or TranslateBrowsePaths request; more
  // fails with BadTooManyOperations (the loop serves everyone else meanwhile).
  size_t max_references_visited = 10'000'000;
};

enum class TimestampsToReturn : uint32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };

// Drops the times a client did not ask for.
void apply_timestamps(DataValue& v, TimestampsToReturn which);

// Dense number of a gateway variable (0 .. variable_count() - 1), stable for the space's life.
using VariableHandle = uint32_t;
inline constexpr VariableHandle kNoVariable = 0xFFFFFFFFu;

// Any node of the space, stable for the space's life. Internal layout; compare with kNoNode.
using NodeRef = uint32_t;
inline constexpr NodeRef kNoNode = 0xFFFFFFFFu;

class AddressSpace {
 public:
  explicit AddressSpace(const ServerDescription& description);
  ~AddressSpace();
  AddressSpace(const AddressSpace&) = delete;
  AddressSpace& operator=(const AddressSpace&) = delete;

  // ns=1;i=<index>, organized by Objects. False for a negative or taken index. An empty name
  // becomes the index as text (names are UTF-8).
  bool add_folder(int32_t index, std::string_view name);
  // ns=1;i=<index>, organized by its folder; access: kAccessRead | kAccessWrite. False for a
  // negative or taken index, a folder that is not one, or an unknown type.
  bool add_variable(int32_t index, int32_t folder, VarType type, uint8_t access,
                    std::string_view name);

  // The gateway's value of a variable: converted to its type (Boolean: non-zero and not NaN;
  // Int32: truncated and wrapped, NaN and infinities 0). Calls on_change when the value, the
  // status or a time differs from what the node held. False for an unknown index.
  bool set_value(int32_t index, double value, uint32_t status, DateTime source, DateTime server);

  // Called by set_value for each change; set by the subscriptions.
  std::function<void(VariableHandle)> on_change;

  // ---- lookups --------------------------------------------------------------------------
  NodeRef find(const NodeId& id) const;                  // kNoNode when unknown
  VariableHandle find_variable(const NodeId& id) const;  // kNoVariable unless a gateway variable
  VariableHandle variable_by_index(int32_t index) const;
  size_t variable_count() const { return vars_.size(); }
  int32_t variable_index(VariableHandle h) const { return vars_[h].index; }
  VarType variable_type(VariableHandle h) const { return vars_[h].type; }
  uint8_t variable_access(VariableHandle h) const { return vars_[h].access; }
  NodeId node_id(NodeRef ref) const;

  // The Value attribute of a gateway variable as the gateway set it: value of its type, its
  // status (has_status when not Good), both times (when set). Ignores the access level.
  void read_variable(VariableHandle h, DataValue& out) const;

  // One attribute of any node as Read gives it, with both times for a Value (apply_timestamps
  // afterwards). Errors come as a DataValue with only a Bad status: BadNodeIdUnknown,
  // BadAttributeIdInvalid, BadNotReadable, BadIndexRangeInvalid, BadIndexRangeNoData.
  // `now` is the time of the read (ServerStatus.CurrentTime, times of standard values).
  DataValue read(const NodeId& id, uint32_t attribute, std::string_view index_range,
                 DateTime now) const;
  DataValue read(NodeRef node, uint32_t attribute, std::string_view index_range,
                 DateTime now) const;

  const ServerDescription& description() const { return desc_; }

  // ---- internals shared by the services (browse.cpp, read_write.cpp) --------------------
  struct Reference {
    uint32_t type = 0;  // ns 0 reference type id
    bool forward = true;
    NodeRef target = kNoNode;
  };
  // The references of a node, numbered 0 .. reference_count() - 1 in a fixed order.
  size_t reference_count(NodeRef node) const;
  Reference reference(NodeRef node, size_t i) const;
  uint32_t node_class(NodeRef node) const;  // id::NodeClass
  QualifiedName browse_name(NodeRef node) const;
  LocalizedText display_name(NodeRef node) const;
  bool has_browse_name(NodeRef node, const QualifiedName& name) const;  // without a copy
  NodeId type_definition(NodeRef node) const;  // null for nodes other than objects, variables
  // Whether the node's class has that attribute.
  bool has_attribute(NodeRef node, uint32_t attribute) const;
  bool is_reference_type(const NodeId& id) const;
  // True when `type` is `base` or (with subtypes) derives from it. Ids of ns 0.
  bool is_subtype(uint32_t type, uint32_t base) const;

 private:
  struct Node;
  struct Variable {
    double value = 0;  // already of its type
    uint32_t status = 0;
    DateTime source;
    DateTime server;
    int32_t index = 0;
    NodeRef folder = kNoNode;
    VarType type = VarType::Double;
    uint8_t access = 0;
    std::string name;
  };

  void build_standard_nodes();
  NodeRef add_node(Node node);
  void link(NodeRef from, uint32_t type, NodeRef to);
  DataValue read_node(const Node& n, uint32_t attribute, DateTime now) const;
  DataValue read_var(const Variable& v, uint32_t attribute) const;
  Variant standard_value(uint32_t numeric, DateTime now) const;
  static bool is_var_ref(NodeRef r) { return (r & 0x80000000u) != 0; }

  ServerDescription desc_;
  std::vector<Node> nodes_;     // standard nodes and the gateway's folders
  std::vector<Variable> vars_;  // the gateway's variables
  std::unordered_map<uint32_t, NodeRef> ns0_;
  std::unordered_map<uint32_t, NodeRef> ns1_;
  std::unordered_map<uint32_t, uint32_t> supertype_;  // type -> its supertype (ns 0)
  NodeRef objects_ = kNoNode;
  NodeRef base_data_variable_type_ = kNoNode;
};

}  // namespace orv::ua
