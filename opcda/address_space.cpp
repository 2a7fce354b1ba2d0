/*
 * Keeps the OPC DA server's address space as one table of branch, leaf and property nodes,
 * together with a start gate, the user hooks and the list of attached server links. Nodes are
 * indexed as they are appended. InitAddressSpace runs the init hook once, then BuildItemIDs
 * composes each dotted item ID by walking parents and rebuilds the item-ID index from those IDs.
 * Each node guards its own value with its own mutex. Hooks are copied under hooks_mu_ and then
 * called without that lock. OPCServerSingleton returns the instance of the innermost
 * ScopedOPCSingleton if there is one, else the process-wide one.
 */
#include "opcda/address_space.h"

#include <unistd.h>

#include <filesystem>

#include "opcda/log.h"
#include "opcda/registration.h"
#include "platform/clock.h"
#include "platform/com/runtime.h"

namespace opcda {

// vEUInfo and vPropertyData start as a four-byte integer zero, not as an empty Variant.
sOPCNode::sOPCNode() : vEUInfo(Variant::i4(0)), vPropertyData(Variant::i4(0)) {}

// The copy is taken under the node's mutex, so value, quality and time always come from the same
// update.
NodeValue sOPCNode::Value() const {
  std::lock_guard lock(mu_);
  return value_;
}

void sOPCNode::SetValue(Variant v, WORD quality, orv::TDateTime time) {
  std::lock_guard lock(mu_);
  value_.CurrentValue = std::move(v);
  value_.Quality = quality;
  value_.LastUpdate = time;
}

// The quality is left as it was; ItemWrite uses this when no write hook is set.
void sOPCNode::SetCurrent(Variant v, orv::TDateTime time) {
  std::lock_guard lock(mu_);
  value_.CurrentValue = std::move(v);
  value_.LastUpdate = time;
}

WORD sOPCNode::Quality() const {
  std::lock_guard lock(mu_);
  return value_.Quality;
}

orv::TDateTime sOPCNode::LastUpdate() const {
  std::lock_guard lock(mu_);
  return value_.LastUpdate;
}

// Only the first call for a node returns true, even when calls run concurrently. Every later call
// sees InitCurrent set and returns false.
bool sOPCNode::TakeFirstRead() {
  std::lock_guard lock(mu_);
  if (InitCurrent) return false;
  InitCurrent = true;
  return true;
}

sOPC::sOPC() = default;

sOPC::~sOPC() {
  SetLoggingInstance(nullptr);
}

// Names are stored under names_mu_ because ServerName and ServerDescription read them from other
// threads. SetExePath moves the working directory to the folder of the running executable. On any
// error the working directory stays as it was.
void sOPC::Init(const std::string& ServerName, const std::string& ServerDescription,
                bool SetExePath, bool LogFlag) {
  {
    std::lock_guard lock(names_mu_);
    FServerName = ServerName;
    FServerDescription = ServerDescription;
  }
  if (SetExePath) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) std::filesystem::current_path(exe.parent_path(), ec);
  }
  if (LogFlag && !LoggingInstance()) {
    auto log = std::make_shared<TLogging>("OPCLog.txt");
    log->WriteWithTimeStamp(true);
    SetLoggingInstance(log);
    log->WriteIntoFile("Start Log");
  }
}

// The flag is set while gate_mu_ is held, so a waiter between its check and its sleep cannot miss
// the notification.
void sOPC::Start() {
  {
    std::lock_guard lock(gate_mu_);
    FCanStart.store(true);
  }
  gate_cv_.notify_all();
}

void sOPC::WaitForStart() {
  std::unique_lock lock(gate_mu_);
  gate_cv_.wait(lock, [this] { return FCanStart.load(); });
}

// The connect hook is cleared first. Servers are pinned under FCS and shut down only after FCS is
// released. A server whose TryPin fails is skipped.
void sOPC::ShutDown() {
  SetOnConnect(nullptr);
  std::vector<sOPCServerLink*> pinned;
  {
    std::lock_guard lock(FCS);
    for (sOPCServerLink* s : FDataAccessServers) {
      if (s->TryPin()) pinned.push_back(s);
    }
  }
  for (sOPCServerLink* s : pinned) {
    s->ShutDown();
    s->Unpin();
  }
}

// A node's index is its position in FNodes. Properties (NodeType 2) never enter entry_by_ident_.
// try_emplace keeps the first node for a repeated Ident, so a later duplicate can be reached only
// by its position.
void sOPC::append(std::unique_ptr<sOPCNode> n) {
  std::unique_lock lock(nodes_mu_);
  FNodes.push_back(std::move(n));
  const size_t index = FNodes.size() - 1;
  if (FNodes[index]->NodeType != 2)
    entry_by_ident_.try_emplace(FNodes[index]->Ident, static_cast<int>(index));
  index_id_locked(index);
}

// any records the first node of any kind with this ID, and entry the first branch or leaf.
// Example: a property at 3 and a leaf at 5 with the same ID give any 3 and entry 5.
void sOPC::index_id_locked(size_t index) {
  FirstWithId& first = by_id_[FNodes[index]->stItemID];
  if (first.any < 0) first.any = static_cast<int>(index);
  if (first.entry < 0 && FNodes[index]->NodeType != 2) first.entry = static_cast<int>(index);
}

void sOPC::AddBranch(int32_t Parent, int32_t Ident, const std::string& stItemID) {
  auto n = std::make_unique<sOPCNode>();
  n->NodeType = 0;
  n->Parent = Parent;
  n->Ident = Ident;
  n->stItemDataID = stItemID;
  append(std::move(n));
}

void sOPC::AddLeaf(int32_t Parent, int32_t Ident, const std::string& stItemID, VARTYPE vtDataType,
                   DWORD dwAccessRights) {
  auto n = std::make_unique<sOPCNode>();
  n->NodeType = 1;
  n->Parent = Parent;
  n->Ident = Ident;
  n->stItemDataID = stItemID;
  n->vtCanonicalDataType = vtDataType;
  n->dwAccessRights = dwAccessRights;
  append(std::move(n));
}

void sOPC::AddProperty(int32_t Parent, DWORD dwPropertyID, const std::string& stItemID,
                       const std::string& stDescription, VARTYPE vtDataType,
                       const Variant& vPropertyData) {
  auto n = std::make_unique<sOPCNode>();
  n->NodeType = 2;
  n->Ident = -1;
  n->Parent = Parent;
  n->dwPropertyID = dwPropertyID;
  n->stItemDataID = stItemID;
  n->stDescription = stDescription;
  n->vtPropertyDataType = vtDataType;
  n->vPropertyData = vPropertyData;
  append(std::move(n));
}

// With Ident -1 the lookup goes by item ID and can return a property.
sOPCNode* sOPC::GetOPCNode(const std::string& stItemID, int32_t Ident) const {
  std::shared_lock lock(nodes_mu_);
  int index = -1;
  if (Ident == -1) {
    const auto it = by_id_.find(stItemID);
    if (it != by_id_.end()) index = it->second.any;
  } else {
    // Properties all have Ident -1: only branches and leaves can match here.
    index = index_of_node_locked(Ident);
  }
  return index < 0 ? nullptr : FNodes[index].get();
}

int sOPC::index_of_node_locked(int32_t Ident) const {
  const auto it = entry_by_ident_.find(Ident);
  return it == entry_by_ident_.end() ? -1 : it->second;
}

int sOPC::GetIndexOfNode(int32_t Ident) const {
  std::shared_lock lock(nodes_mu_);
  return index_of_node_locked(Ident);
}

int sOPC::GetIndexOfstItemID(const std::string& stItemID) const {
  std::shared_lock lock(nodes_mu_);
  const auto it = by_id_.find(stItemID);
  return it == by_id_.end() ? -1 : it->second.entry;
}

// The index is bounds-checked; any index outside the table gives nullptr.
sOPCNode* sOPC::NodeAt(int index) const {
  std::shared_lock lock(nodes_mu_);
  if (index < 0 || static_cast<size_t>(index) >= FNodes.size()) return nullptr;
  return FNodes[index].get();
}

int sOPC::NodeCount() const {
  std::shared_lock lock(nodes_mu_);
  return static_cast<int>(FNodes.size());
}

void sOPC::ForEachNode(const std::function<void(sOPCNode&)>& f) const {
  std::shared_lock lock(nodes_mu_);
  for (const auto& n : FNodes) f(*n);
}

// init_mu_ stays held while the hook runs. If the hook throws, nodes it already added stay, and a
// placeholder leaf with Ident 1 under parent 0 is added after them.
void sOPC::InitAddressSpace() {
  // Concurrent first servers wait here and then see the whole table.
  std::lock_guard lock(init_mu_);
  // A nested call from the hook returns at once, as a later call does.
  if (FAddressSpaceInit.load() || building_) return;
  building_ = true;
  sOnInitAddressSpace hook;
  {
    std::lock_guard hl(hooks_mu_);
    hook = FOnInitAddressSpace;
  }
  try {
    if (hook)
      hook();
    else
      AddLeaf(0, 1, "No address space defined!", VT_I4, 3);
  } catch (const std::exception& e) {
    WriteExceptionLog("InitAddressSpace", e);
    AddLeaf(0, 1, "No address space defined (Exception)!", VT_I4, 3);
  } catch (...) {
    WriteExceptionLog("InitAddressSpace");
    AddLeaf(0, 1, "No address space defined (Exception)!", VT_I4, 3);
  }
  BuildItemIDs();
  FAddressSpaceInit.store(true);
  building_ = false;
}

void sOPC::BuildItemIDs() {
  std::unique_lock lock(nodes_mu_);
  for (auto& n : FNodes) {
    std::string id = n->stItemDataID;
    int parent = n->Parent;
    // A parent cycle would never end: a walk is at most as long as the table.
    for (size_t steps = 0; steps < FNodes.size(); ++steps) {
      // The walk stops at a Parent that matches no branch or leaf Ident. Example: leaf "Temp"
      // under branch Ident 5 named "Line1", whose Parent 0 matches nothing, gets "Line1.Temp".
      const int idx = index_of_node_locked(parent);
      if (idx < 0) break;
      id = FNodes[idx]->stItemDataID + "." + id;
      parent = FNodes[idx]->Parent;
    }
    n->stItemID = id;
  }
  // The index is built again from scratch, because the composed IDs replace the values that were
  // indexed at append.
  by_id_.clear();
  for (size_t i = 0; i < FNodes.size(); ++i) index_id_locked(i);
}

void sOPC::ItemRead(sOPCNode& node, const std::string& Path, VARTYPE DataType) {
  // The hook is held by shared_ptr, so it survives a concurrent SetOnRead while it runs. If it
  // throws, the node is marked out of service with an empty value and the current time.
  std::shared_ptr<const sOnRead> hook;
  {
    std::lock_guard hl(hooks_mu_);
    hook = FOnRead;
  }
  if (!hook) return;
  try {
    (*hook)(node, Path, DataType);
  } catch (const std::exception& e) {
    WriteExceptionLog("sOPC.ItemRead", e);
    node.SetValue(Variant(), OPC_QUALITY_OUT_OF_SERVICE, orv::Now());
  } catch (...) {
    WriteExceptionLog("sOPC.ItemRead");
    node.SetValue(Variant(), OPC_QUALITY_OUT_OF_SERVICE, orv::Now());
  }
}

void sOPC::ItemWrite(sOPCNode& node, const Variant& Value, const std::string& Path,
                     VARTYPE DataType) {
  std::shared_ptr<const sOnWrite> hook;
  {
    std::lock_guard hl(hooks_mu_);
    hook = FOnWrite;
  }
  // Without a hook, the value is stored as current and the quality is kept. With a hook, the hook
  // gets a copy it may change, and nothing is stored if it throws.
  if (!hook) {
    node.SetCurrent(Value, orv::Now());
    return;
  }
  try {
    Variant v = Value;
    (*hook)(node, v, Path, DataType);
  } catch (const std::exception& e) {
    WriteExceptionLog("sOPC.ItemWrite", e);
  } catch (...) {
    WriteExceptionLog("sOPC.ItemWrite");
  }
}

void sOPC::UpAndDown(bool aUp) {
  sOnConnectEvent hook;
  {
    std::lock_guard hl(hooks_mu_);
    hook = FOnConnect;
  }
  if (!hook) return;
  // The hook is called only while exactly one server is listed.
  if (GetServerCount() == 1) hook(aUp);
}

void sOPC::AddDataAccessServer(sOPCServerLink* Server) {
  std::lock_guard lock(FCS);
  FDataAccessServers.push_back(Server);
}

void sOPC::RemoveDataAccessServer(sOPCServerLink* Server) {
  std::lock_guard lock(FCS);
  std::erase(FDataAccessServers, Server);
}

int sOPC::GetServerCount() {
  std::lock_guard lock(FCS);
  return static_cast<int>(FDataAccessServers.size());
}

int sOPC::GetGroupCount() {
  // A server removes itself from the list before it tears anything down, so every listed
  // server is whole while the lock is held.
  std::lock_guard lock(FCS);
  int n = 0;
  for (sOPCServerLink* s : FDataAccessServers) n += s->GroupCount(false) + s->GroupCount(true);
  return n;
}

// Any start mode other than the two registration modes returns false.
bool sOPC::RegisterByStartMode() {
  switch (com::ComServerStartMode()) {
    case com::StartMode::RegServer:
      return RegisterOPCServer();
    case com::StartMode::UnregServer:
      return UnRegisterOPCServer();
    default:
      return false;
  }
}

std::string sOPC::ServerName() const {
  std::lock_guard lock(names_mu_);
  return FServerName;
}

std::string sOPC::ServerDescription() const {
  std::lock_guard lock(names_mu_);
  return FServerDescription;
}

void sOPC::SetOnRead(sOnRead f) {
  // An empty function is stored as null, so ItemRead returns at once. A set function is shared, so
  // readers that copied it keep it alive after it is replaced.
  auto shared = f ? std::make_shared<const sOnRead>(std::move(f)) : nullptr;
  std::lock_guard hl(hooks_mu_);
  FOnRead = std::move(shared);
}
void sOPC::SetOnWrite(sOnWrite f) {
  auto shared = f ? std::make_shared<const sOnWrite>(std::move(f)) : nullptr;
  std::lock_guard hl(hooks_mu_);
  FOnWrite = std::move(shared);
}
void sOPC::SetOnSetDataType(sOnSetDataType f) {
  std::lock_guard hl(hooks_mu_);
  FOnSetDataType = std::move(f);
}
void sOPC::SetOnInitAddressSpace(sOnInitAddressSpace f) {
  std::lock_guard hl(hooks_mu_);
  FOnInitAddressSpace = std::move(f);
}
void sOPC::SetOnConnect(sOnConnectEvent f) {
  std::lock_guard hl(hooks_mu_);
  FOnConnect = std::move(f);
}

namespace {
sOPC& process_singleton() {
  // Never destroyed: server objects on other threads may outlive static destruction.
  static sOPC* s = new sOPC();
  return *s;
}
std::atomic<sOPC*> g_current{nullptr};
}  // namespace

// Each ScopedOPCSingleton swaps its own instance in and puts back the previous one when destroyed,
// so nested scopes must end in reverse order.
sOPC& OPCServerSingleton() {
  sOPC* s = g_current.load();
  return s != nullptr ? *s : process_singleton();
}

ScopedOPCSingleton::ScopedOPCSingleton()
    : own_(std::make_unique<sOPC>()), previous_(g_current.exchange(own_.get())) {}

ScopedOPCSingleton::~ScopedOPCSingleton() {
  g_current.store(previous_);
}

}  // namespace opcda
