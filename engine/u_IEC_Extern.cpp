/*
 * Fills a TPrmn with defaults. Protocol 104 gets the client name, the given host (cut to 32
 * characters) and port, t0–t3, the window sizes and field sizes 3/0/2/2. Any other protocol gets
 * the master name and field sizes 2/1/1/1. Both then share the retry, timeout, address and clock
 * settings.
 */
#include "engine/u_IEC_Extern.h"

void SetPrmnDefault(TPrmn& prm, int32_t protocol, std::string_view host, int32_t port) {
  if (protocol == 104) {
    prm.Name = "Client104";
    prm.Host = orv::prmn_text(host);
    prm.Port = port;
    prm.t0 = 30000;
    prm.t1 = 15000;
    prm.t2 = 10000;
    prm.t3 = 20000;
    prm.kMax = 12;
    prm.wMax = 8;
    prm.ReceiveBufferLength = 100;
    prm.sz_InfObjAddress = 3;
    prm.sz_LinkAddress = 0;
    prm.sz_ASDUAddress = 2;
    prm.sz_COT = 2;
    prm.RetryTimeOut = 20000;
  } else {
    prm.Name = "Master101";
    prm.sz_InfObjAddress = 2;
    prm.sz_LinkAddress = 1;
    prm.sz_ASDUAddress = 1;
    prm.sz_COT = 1;
    prm.RetryTimeOut = 2000;
  }
  prm.RetryCount = 3;
  prm.ConfirmationTimeout = 5000;
  prm.TerminationTimeout = 30000;
  prm.CommonAsduAddress = 3;
  prm.OriginatorAddress = 0;
  prm.ClockSinhronizationCheck = false;
  prm.ClockSinhronizationTime = 30;
}
