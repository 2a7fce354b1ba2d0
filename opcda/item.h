#pragma once
// A client's item: one node of the address space seen through one group.

#include <atomic>
#include <string>

#include "opcda/address_space.h"

namespace opcda {

class sOPCItem {
 public:
  sOPCItem(sOPCNode* node, DWORD handle);
  virtual ~sOPCItem();
  sOPCItem(const sOPCItem&) = delete;
  sOPCItem& operator=(const sOPCItem&) = delete;

  // Gives d this item's node settings: access path, active flag, client handle, type, quality.
  void Copy(sOPCItem& d) const;
  // The node's value; the node's first read goes to the device whatever was asked.
  Variant Read(DWORD DataSource);
  // Reads for the side effect only (refresh of the node through the host's hook).
  void Refresh(DWORD DataSource);
  void Write(const Variant& Value);
  void GetOPCItemState(DWORD DataSource, OPCITEMSTATE& state, orv::LocalZone& zone);
  // Task-memory strings inside; false when one could not be allocated.
  bool GetOPCItemAttributes(OPCITEMATTRIBUTES& oia) const;
  bool ReadAble() const { return (FOPCNode->dwAccessRights & OPC_READABLE) != 0; }
  bool WriteAble() const { return (FOPCNode->dwAccessRights & OPC_WRITEABLE) != 0; }
  virtual bool SetRequestedDataType(VARTYPE aRequestedDataType);

  sOPCNode* const FOPCNode;
  const DWORD hServer;
  std::string stAccessPath;  // set before the item is listed
  std::atomic<bool> bActive{false};
  std::atomic<DWORD> hClient{0};
  std::atomic<VARTYPE> vtRequestedDataType{0};
  std::atomic<WORD> FQuality;
  // Used by refreshes only, under the group's lock.
  orv::TDateTime FCallBackTime = 0;
  int32_t FTag = 0;
};

}  // namespace opcda
