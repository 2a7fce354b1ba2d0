/*
 * Moves a browse position through the singleton's node table and lists what lies under it; FParent
 * holds the Ident of the current branch, 0 at the root. Every walk visits the table in order
 * through ForEachNode. Where several nodes match, BrowseDown and BrowseTo keep the first, while
 * GetItemID and GetPropertyData keep the last. Properties are the type-2 nodes whose Parent is the
 * Ident of the named item.
 */
#include "opcda/browse.h"

#include "opcda/log.h"

namespace opcda {

bool sOPCBrowse::BrowseUp() {
  // At the root there is nothing above, so the position stays and the answer is false.
  if (FParent == 0) return false;
  sOPC& opc = OPCServerSingleton();
  const sOPCNode* n = opc.NodeAt(opc.GetIndexOfNode(FParent));
  // If the parent's node is not in the table, the position falls back to the root and the answer
  // is still true.
  FParent = n != nullptr ? n->Parent : 0;
  return true;
}

bool sOPCBrowse::BrowseDown(const std::string& stBranch) {
  sOPCNode* found = nullptr;
  OPCServerSingleton().ForEachNode([&](sOPCNode& n) {
    if (found == nullptr && n.NodeType == 0 && n.Parent == FParent && n.stItemDataID == stBranch)
      found = &n;
  });
  if (found == nullptr) return false;
  FParent = found->Ident;
  return true;
}

bool sOPCBrowse::BrowseTo(const std::string& stItemID) {
  if (stItemID.empty()) {
    FParent = 0;
    return true;
  }
  sOPCNode* found = nullptr;
  OPCServerSingleton().ForEachNode([&](sOPCNode& n) {
    if (found == nullptr && n.NodeType == 0 && n.stItemID == stItemID) found = &n;
  });
  if (found == nullptr) return false;
  FParent = found->Ident;
  return true;
}

std::vector<std::string> sOPCBrowse::BrowseOPCItems(DWORD Filter) const {
  std::vector<std::string> names;
  // Any filter other than branch or leaf gives an empty list.
  if (Filter != OPC_BRANCH && Filter != OPC_LEAF) return names;
  const int32_t type = Filter == OPC_BRANCH ? 0 : 1;
  OPCServerSingleton().ForEachNode([&](sOPCNode& n) {
    if (n.NodeType == type && n.Parent == FParent) names.push_back(n.stItemDataID);
  });
  for (const std::string& name : names) WriteLog("sOPCBrowse.BrowseOPCItems - " + name);
  return names;
}

std::string sOPCBrowse::GetItemID(const std::string& stItemDataID) const {
  // Stays "?" when no child of the current position carries that name.
  std::string id = "?";
  OPCServerSingleton().ForEachNode([&](sOPCNode& n) {
    if (n.Parent == FParent && n.stItemDataID == stItemDataID) id = n.stItemID;
  });
  return id;
}

std::vector<sOPCNode*> sOPCBrowse::properties_of(const std::string& stItemID) {
  sOPC& opc = OPCServerSingleton();
  const sOPCNode* item = opc.NodeAt(opc.GetIndexOfstItemID(stItemID));
  std::vector<sOPCNode*> props;
  if (item == nullptr) return props;
  const int32_t ident = item->Ident;
  opc.ForEachNode([&](sOPCNode& n) {
    if (n.NodeType == 2 && n.Parent == ident) props.push_back(&n);
  });
  return props;
}

int sOPCBrowse::GetPropertyCount(const std::string& stItemID) {
  return static_cast<int>(properties_of(stItemID).size());
}

sOPCNode* sOPCBrowse::GetProperty(const std::string& stItemID, int Index) {
  const auto props = properties_of(stItemID);
  // Out of range gives null.
  return Index >= 0 && static_cast<size_t>(Index) < props.size() ? props[Index] : nullptr;
}

Variant sOPCBrowse::GetPropertyData(const std::string& stItemID, DWORD dwPropertyID) {
  Variant v;
  for (const sOPCNode* p : properties_of(stItemID)) {
    if (p->dwPropertyID == dwPropertyID) v = p->vPropertyData;
  }
  return v;
}

}  // namespace opcda
