#pragma once
// The address space (a flat table of branches, leaves and properties) and the process-wide
// server singleton: hooks of the host, the gate, and the list of live server objects.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcda/opc_defs.h"
#include "platform/date_time.h"

namespace opcda {

struct NodeValue {
  Variant CurrentValue;
  WORD Quality = OPC_QUALITY_OUT_OF_SERVICE;
  orv::TDateTime LastUpdate = 0;
};

class sOPCNode {
 public:
  sOPCNode();

  // Fixed once the address space is built.
  int32_t NodeType = 0;  // 0 branch, 1 leaf, 2 property
  int32_t Ident = 0;
  int32_t Parent = 0;
  std::atomic<int32_t> Instance{0};
  std::string stItemDataID;
  std::string stItemID;
  std::optional<std::vector<std::string>> slAddressPathList;
  VARTYPE vtCanonicalDataType = VT_EMPTY;
  DWORD dwAccessRights = 0;
  DWORD dwBlobSize = 0;
  uint8_t* pBlob = nullptr;
  OPCEUTYPE dwEUType = OPC_NOENUM;
  Variant vEUInfo;
  DWORD dwPropertyID = 0;
  std::string stDescription;
  VARTYPE vtPropertyDataType = VT_EMPTY;
  Variant vPropertyData;

  // The value, guarded: hooks and clients reach it from several threads.
  NodeValue Value() const;
  void SetValue(Variant v, WORD quality, orv::TDateTime time);
  // A write without a hook: value and time; the quality stays.
  void SetCurrent(Variant v, orv::TDateTime time);
  WORD Quality() const;
  orv::TDateTime LastUpdate() const;
  // True once: the first read of the node goes to the device.
  bool TakeFirstRead();

 private:
  mutable std::mutex mu_;
  NodeValue value_;
  bool InitCurrent = false;
};

using sOnRead = std::function<void(sOPCNode& node, const std::string& path, VARTYPE type)>;
using sOnWrite =
    std::function<void(sOPCNode& node, Variant& value, const std::string& path, VARTYPE type)>;
using sOnSetDataType = std::function<bool(sOPCNode& node, VARTYPE type)>;
using sOnInitAddressSpace = std::function<void()>;
using sOnConnectEvent = std::function<void(bool aConnecting)>;

// What the singleton needs of a server object.
class sOPCServerLink {
 public:
  // A counted reference while the object is alive; false once it is ending.
  virtual bool TryPin() = 0;
  virtual void Unpin() = 0;
  virtual bool ShutDown() = 0;
  virtual int GroupCount(bool PublicFlag) = 0;

 protected:
  ~sOPCServerLink() = default;
};

class sOPC {
 public:
  sOPC();
  ~sOPC();
  sOPC(const sOPC&) = delete;
  sOPC& operator=(const sOPC&) = delete;

  void Init(const std::string& ServerName, const std::string& ServerDescription, bool SetExePath,
            bool LogFlag);
  void Start();
  // Blocks until Start.
  void WaitForStart();
  bool CanStart() const { return FCanStart.load(); }
  void ShutDown();

  void AddBranch(int32_t Parent, int32_t Ident, const std::string& stItemID);
  void AddLeaf(int32_t Parent, int32_t Ident, const std::string& stItemID, VARTYPE vtDataType,
               DWORD dwAccessRights);
  void AddProperty(int32_t Parent, DWORD dwPropertyID, const std::string& stItemID,
                   const std::string& stDescription, VARTYPE vtDataType,
                   const Variant& vPropertyData);

  sOPCNode* GetOPCNode(const std::string& stItemID, int32_t Ident) const;
  int GetIndexOfNode(int32_t Ident) const;
  int GetIndexOfstItemID(const std::string& stItemID) const;
  // Nodes by index (stable addresses); null outside the table.
  sOPCNode* NodeAt(int index) const;
  int NodeCount() const;
  // Visits the table in order under its read lock.
  void ForEachNode(const std::function<void(sOPCNode&)>& f) const;

  void InitAddressSpace();
  bool AddressSpaceInit() const { return FAddressSpaceInit.load(); }
  void BuildItemIDs();
  void ItemRead(sOPCNode& node, const std::string& Path, VARTYPE DataType);
  void ItemWrite(sOPCNode& node, const Variant& Value, const std::string& Path, VARTYPE DataType);
  void UpAndDown(bool aUp);

  void AddDataAccessServer(sOPCServerLink* Server);
  void RemoveDataAccessServer(sOPCServerLink* Server);
  int GetServerCount();
  int GetGroupCount();
  bool RegisterByStartMode();

  std::string ServerName() const;
  std::string ServerDescription() const;

  void SetOnRead(sOnRead f);
  void SetOnWrite(sOnWrite f);
  void SetOnSetDataType(sOnSetDataType f);
  void SetOnInitAddressSpace(sOnInitAddressSpace f);
  void SetOnConnect(sOnConnectEvent f);

 private:
  void append(std::unique_ptr<sOPCNode> n);
  void index_id_locked(size_t index);
  int index_of_node_locked(int32_t Ident) const;

  std::mutex FCS;
  std::vector<sOPCServerLink*> FDataAccessServers;
  mutable std::mutex names_mu_;
  std::string FServerName;
  std::string FServerDescription;
  // Recursive: a host hook may itself reach InitAddressSpace while the table is being built.
  std::recursive_mutex init_mu_;
  bool building_ = false;  // under init_mu_
  std::atomic<bool> FAddressSpaceInit{false};
  mutable std::shared_mutex nodes_mu_;
  std::vector<std::unique_ptr<sOPCNode>> FNodes;
  // Lookups of the table by ID and by Ident, each giving the first node in table order as a
  // walk through the table would; under nodes_mu_.
  struct FirstWithId {
    int any = -1;    // any kind of node
    int entry = -1;  // a branch or leaf
  };
  std::unordered_map<std::string, FirstWithId> by_id_;
  std::unordered_map<int32_t, int> entry_by_ident_;  // branches and leaves
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  std::atomic<bool> FCanStart{false};
  mutable std::mutex hooks_mu_;
  // Shared, so that a refresh of many items copies no function objects.
  std::shared_ptr<const sOnRead> FOnRead;
  std::shared_ptr<const sOnWrite> FOnWrite;
  sOnSetDataType FOnSetDataType;
  sOnInitAddressSpace FOnInitAddressSpace;
  sOnConnectEvent FOnConnect;
};

// The singleton in use. Tests install a fresh one for each case.
sOPC& OPCServerSingleton();
class ScopedOPCSingleton {
 public:
  ScopedOPCSingleton();
  ~ScopedOPCSingleton();
  sOPC& get() { return *own_; }

 private:
  std::unique_ptr<sOPC> own_;
  sOPC* previous_;
};

}  // namespace opcda
