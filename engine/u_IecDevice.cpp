/*
 * Copies station parameters between devices and keeps a growable, owning list of devices reached
 * by index. Constructing from another device and calling Change both go through SetParam, so they
 * copy the same fields. Neither touches handshake state such as flASDU2, tu_answers or the select
 * and execute flags.
 */
#include "engine/u_IecDevice.h"

TIecDevice::TIecDevice(const TIecDevice* pdev) {
  SetParam(pdev);
}

void TIecDevice::SetParamDefault() {
  Name.clear();
  LinkAddress = 100;
  sz_InfObjAddress = 2;
  sz_LinkAddress = 1;
}

void TIecDevice::SetParam(const TIecDevice* pdev) {
  if (pdev == nullptr) return;
  Name = pdev->Name;
  LinkAddress = pdev->LinkAddress;
  LinkTimeOut = pdev->LinkTimeOut;
  PollingCycle = pdev->PollingCycle;
  Retries = pdev->Retries;
  sz_InfObjAddress = pdev->sz_InfObjAddress;
  sz_LinkAddress = pdev->sz_LinkAddress;
  sz_ASDUAddress = pdev->sz_ASDUAddress;
  sz_PrichinaPeredachi = pdev->sz_PrichinaPeredachi;
  opros_na_ustr = pdev->opros_na_ustr;
  tu_bit_QU = pdev->tu_bit_QU;
  ConfirmationTimeout = pdev->ConfirmationTimeout;
  TerminationTimeout = pdev->TerminationTimeout;
  First_opros = pdev->First_opros;
  Interval_opros_100 = pdev->Interval_opros_100;
  Interval_opros_counters_101 = pdev->Interval_opros_counters_101;
  Interval_opros_address_102 = pdev->Interval_opros_address_102;
  // The second address always follows the source's LinkAddress, not the source's own KPAddress2.
  KPAddress2 = pdev->LinkAddress;
}

PIecDevice TIecDeviceList::GetDev(int32_t ind) const {
  // Out-of-range indices, negative ones included, give null rather than throwing.
  if (ind < 0 || ind >= CountDevice()) return nullptr;
  return DeviceList[static_cast<size_t>(ind)].get();
}

void TIecDeviceList::AddDev(const TIecDevice* pdev) {
  DeviceList.push_back(std::make_unique<TIecDevice>(pdev));
}

void TIecDeviceList::Change(int32_t ind, const TIecDevice* pdev) {
  if (PIecDevice dev = GetDev(ind)) dev->SetParam(pdev);
}
