#pragma once
// Link and polling parameters of one controlled station with its command handshake state,
// and the stations of one polling thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One polled station. A device list and its devices belong to one polling thread, so the
// handshake flags and flASDU2 are plain fields.
class TIecDevice {
 public:
  TIecDevice() = default;
  // A new device with the parameters of pdev (SetParam); all zero when pdev is null.
  explicit TIecDevice(const TIecDevice* pdev);

  // Name empty, LinkAddress 100, sz_InfObjAddress 2, sz_LinkAddress 1; nothing else.
  void SetParamDefault();
  // Copies the 18 station parameters; KPAddress2 takes the source's LinkAddress.
  void SetParam(const TIecDevice* pdev);
  bool ParamOk() const { return !Name.empty(); }

  bool First_opros = false;
  std::string Name;
  int32_t LinkTimeOut = 0;
  int32_t Retries = 0;
  int32_t PollingCycle = 0;
  int32_t LinkAddress = 0;
  int32_t KPAddress2 = 0;
  int32_t ConfirmationTimeout = 0;
  int32_t TerminationTimeout = 0;
  int32_t sz_LinkAddress = 0;
  uint32_t sz_InfObjAddress = 0;
  uint32_t flASDU2 = 0;
  int32_t sz_ASDUAddress = 0;
  int32_t indLst = 0;
  int32_t tu_asdu_addr = 0;
  int32_t tu_obj_addr = 0;
  int32_t tu_bit_QU = 0;  // stored as given; the frame builder masks it
  int32_t sz_PrichinaPeredachi = 0;
  int32_t opros_na_ustr = 0;
  bool select_get = false;
  bool error_tu = false;
  bool exec_get = false;
  uint32_t tu_answers = 0;  // activation confirmations of commands received, positive or negative
  int32_t tek_type_tu_t = 0;
  int32_t Interval_opros_100 = 0;
  int32_t Interval_opros_counters_101 = 0;
  int32_t Interval_opros_address_102 = 0;
  int32_t Adddres_obj_102 = 0;
};

using PIecDevice = TIecDevice*;

// The stations of one polling thread; index = the station's index in the thread.
// Devices are held by pointer, so a PIecDevice stays valid while the list grows.
class TIecDeviceList {
 public:
  TIecDeviceList() = default;
  TIecDeviceList(const TIecDeviceList&) = delete;
  TIecDeviceList& operator=(const TIecDeviceList&) = delete;

  void Clear() { DeviceList.clear(); }
  int32_t CountDevice() const { return static_cast<int32_t>(DeviceList.size()); }
  // Null when ind is outside 0..CountDevice()-1.
  PIecDevice GetDev(int32_t ind) const;
  // Appends a copy of pdev's parameters.
  void AddDev(const TIecDevice* pdev);
  // SetParam(pdev) on the device at ind; nothing when ind is out of range.
  void Change(int32_t ind, const TIecDevice* pdev);

 private:
  std::vector<std::unique_ptr<TIecDevice>> DeviceList;
};
