#pragma once
// Parameter record of a protocol client (IEC 104 client or IEC 101 master) and its defaults.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv {
// Name and Host hold at most this many characters.
constexpr std::size_t kPrmnTextMax = 32;
// The text cut to kPrmnTextMax characters.
inline std::string prmn_text(std::string_view s) {
  return std::string(s.substr(0, kPrmnTextMax));
}
}  // namespace orv

// Times (t0..t3, ConfirmationTimeout, TerminationTimeout, RetryTimeOut) in milliseconds.
struct TPrmn {
  std::string Name;  // at most 32 characters
  std::string Host;  // at most 32 characters
  int32_t Port = 0;
  int32_t t0 = 0;
  int32_t t1 = 0;
  int32_t t2 = 0;
  int32_t t3 = 0;
  int32_t kMax = 0;
  int32_t wMax = 0;
  int32_t ReceiveBufferLength = 0;
  int32_t OriginatorAddress = 0;
  int32_t LinkAddress1 = 0;
  int32_t sz_LinkAddress = 0;
  int32_t PollingCycle = 0;
  int32_t ConfirmationTimeout = 0;
  int32_t TerminationTimeout = 0;
  int32_t RetryCount = 0;
  int32_t RetryTimeOut = 0;
  int32_t CommonAsduAddress = 0;
  int32_t sz_ASDUAddress = 0;
  int32_t sz_InfObjAddress = 0;
  int32_t sz_COT = 0;
  bool ClockSinhronizationCheck = false;
  int32_t ClockSinhronizationTime = 0;
  int32_t prWork1 = 0;
};

// protocol 104: "Client104" defaults with the given host and port; any other protocol:
// "Master101" defaults, host, port and the 104 timers left as they are.
void SetPrmnDefault(TPrmn& prm, int32_t protocol, std::string_view host, int32_t port);
