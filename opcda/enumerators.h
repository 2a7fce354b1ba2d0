#pragma once
// Enumerators handed to clients: over a group's items and over lists of names.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opcda/opc_defs.h"

namespace opcda {

class sOPCGroup;

// Reads its group's live item list; holds the group so that it outlives a released group.
class sOPCItemEnumerator final : public ComObject<IEnumOPCItemAttributes> {
 public:
  explicit sOPCItemEnumerator(ComPtr<sOPCGroup> group) : group_(std::move(group)) {}
  HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) override;

 private:
  const ComPtr<sOPCGroup> group_;
  std::mutex mu_;
  uint64_t nextIndex = 0;
};

// Over a list of names; a clone gets its own copy.
class sOPCStringEnumerator final : public ComObject<IEnumString> {
 public:
  explicit sOPCStringEnumerator(std::shared_ptr<const std::vector<std::string>> list)
      : FList(std::move(list)) {}
  HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumString** ppenum) override;
  // The list the enumerator reads (clones own separate lists).
  const std::vector<std::string>* ListForTest() const { return FList.get(); }

 private:
  const std::shared_ptr<const std::vector<std::string>> FList;
  std::mutex mu_;
  uint64_t nextIndex = 0;
};

// Skip over a list of count elements: the position never passes the end.
HRESULT SkipClamped(uint64_t& position, ULONG celt, uint64_t count);

}  // namespace opcda
