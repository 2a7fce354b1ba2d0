#pragma once
// A polling thread's station record with the default link profile (1-byte link address, common
// address and cause, 2-byte object address), for the polling tests.

#include <string>

#include "engine/Oprocdevice.h"

namespace orv::test {

inline T_KP_thred station_record(int addr, int opros, int baud, const char* parity,
                                 int link_timeout_ms, int gi_minutes) {
  T_KP_thred r;
  r.NameKP = "KP" + std::to_string(addr);
  TIecDeviceVV& vv = r.IecDeviceVV;
  vv.LinkAddress = addr;
  vv.sz_LinkAddress = 1;
  vv.sz_ASDUAddress = 1;
  vv.sz_PrichinaPeredachi = 1;
  vv.sz_InfObjAddress = 2;
  vv.opros_na_ustr = opros;
  vv.BaudRate = baud;
  vv.Parity = std::string(parity);  // a move: GCC 12 misreads the char* assign (-Wrestrict)
  vv.LinkTimeOut = link_timeout_ms;
  vv.Retries = 3;
  vv.Interval_opros_100 = gi_minutes;
  return r;
}

}  // namespace orv::test
