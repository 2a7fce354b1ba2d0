/*
 * Ties one client item to a node of the address space. Each item adds itself to the node's
 * instance count while it lives. Reads pass through Refresh, which may ask the server singleton's
 * ItemRead for device data. Writes go through the singleton's ItemWrite. Both then copy the node's
 * quality into the item.
 */
#include "opcda/item.h"

#include "opcda/globals.h"

namespace opcda {

sOPCItem::sOPCItem(sOPCNode* node, DWORD handle)
    : FOPCNode(node), hServer(handle), FQuality(node->Quality()) {
  // The destructor subtracts the same one, so the node's count matches its live items.
  FOPCNode->Instance.fetch_add(1);
}

sOPCItem::~sOPCItem() {
  FOPCNode->Instance.fetch_sub(1);
}

// hServer and the node stay the destination's own, since both are const.
void sOPCItem::Copy(sOPCItem& d) const {
  d.stAccessPath = stAccessPath;
  d.bActive = bActive.load();
  d.hClient = hClient.load();
  d.vtRequestedDataType = vtRequestedDataType.load();
  d.FQuality = FQuality.load();
}

void sOPCItem::Refresh(DWORD DataSource) {
  // The first read of a node is forced to the device: a cache read of a never-read node still
  // calls ItemRead once.
  if (FOPCNode->TakeFirstRead()) DataSource = OPC_DS_DEVICE;
  if (DataSource == OPC_DS_CACHE) {
    // A source other than cache or device leaves the quality as it was.
    FQuality = bActive ? FOPCNode->Quality() : WORD{OPC_QUALITY_OUT_OF_SERVICE};
  } else if (DataSource == OPC_DS_DEVICE) {
    OPCServerSingleton().ItemRead(*FOPCNode, stAccessPath, vtRequestedDataType);
    FQuality = FOPCNode->Quality();
  }
}

Variant sOPCItem::Read(DWORD DataSource) {
  Refresh(DataSource);
  Variant v = FOPCNode->Value().CurrentValue;
  // Booleans go out as all bits set or none.
  if (v.type() == VT_BOOL) v.raw().boolVal = v.raw().boolVal != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

void sOPCItem::Write(const Variant& Value) {
  OPCServerSingleton().ItemWrite(*FOPCNode, Value, stAccessPath, vtRequestedDataType);
  FQuality = FOPCNode->Quality();
}

void sOPCItem::GetOPCItemState(DWORD DataSource, OPCITEMSTATE& state, orv::LocalZone& zone) {
  state.hClient = hClient;
  // Device reads go ahead even for inactive items; a cache read of an inactive item sets no value
  // or timestamp.
  if (DataSource == OPC_DS_DEVICE || bActive) {
    const Variant v = Read(DataSource);
    v.copy_to(&state.vDataValue);
    state.wQuality = FQuality;
    state.ftTimeStamp = DateTimeToFileTimeUTC(FOPCNode->LastUpdate(), zone);
  } else {
    state.wQuality = OPC_QUALITY_OUT_OF_SERVICE;
  }
}

bool sOPCItem::GetOPCItemAttributes(OPCITEMATTRIBUTES& oia) const {
  oia.szAccessPath = CoTaskStrDup(stAccessPath);
  oia.szItemID = CoTaskStrDup(FOPCNode->stItemID);
  oia.bActive = bActive ? -1 : 0;
  oia.hClient = hClient;
  oia.hServer = hServer;
  oia.dwAccessRights = FOPCNode->dwAccessRights;
  oia.dwBlobSize = FOPCNode->dwBlobSize;
  oia.pBlob = nullptr;
  oia.vtRequestedDataType = vtRequestedDataType;
  oia.vtCanonicalDataType = FOPCNode->vtCanonicalDataType;
  oia.dwEUType = FOPCNode->dwEUType;
  FOPCNode->vEUInfo.copy_to(&oia.vEUInfo);
  return oia.szAccessPath != nullptr && oia.szItemID != nullptr;
}

bool sOPCItem::SetRequestedDataType(VARTYPE aRequestedDataType) {
  vtRequestedDataType = aRequestedDataType;
  return true;
}

}  // namespace opcda
