#pragma once
// One client's position in the address space, and the walks that browsing needs.

#include <string>
#include <vector>

#include "opcda/address_space.h"

namespace opcda {

class sOPCBrowse {
 public:
  bool BrowseUp();
  bool BrowseDown(const std::string& stBranch);
  bool BrowseTo(const std::string& stItemID);
  std::vector<std::string> BrowseOPCItems(DWORD Filter) const;
  std::string GetItemID(const std::string& stItemDataID) const;
  static int GetPropertyCount(const std::string& stItemID);
  static sOPCNode* GetProperty(const std::string& stItemID, int Index);
  static Variant GetPropertyData(const std::string& stItemID, DWORD dwPropertyID);
  int32_t Position() const { return FParent; }

 private:
  static std::vector<sOPCNode*> properties_of(const std::string& stItemID);
  int32_t FParent = 0;
};

}  // namespace opcda
