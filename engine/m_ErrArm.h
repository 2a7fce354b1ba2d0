#pragma once
// Message codes 1000..1008 with their texts, and the process-wide table.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum TErrCode : int32_t {
  err_Empty = 1000,
  err_OverMaxKpList = 1001,
  err_EmptyEthKpList = 1002,
  err_OverMAXTITARM = 1003,
  err_ErrOpenFile = 1004,
  err_NoKpInElemCode = 1005,
  err_RepNumKp_KpList = 1006,
  err_RepNameKp_KpList = 1007,
  err_Error = 1008,
};

class TErrLstArm {
 public:
  static constexpr int32_t kCapacity = 9;

  // Fills the nine rows in code order.
  TErrLstArm();

  // Stores the pair at index Count; a full table ignores the call.
  void Add(TErrCode code, std::string_view text);
  // "<code>: <text>" of the first matching entry; the last entry's text alone when none match.
  std::string GetMess(TErrCode code) const;
  // GetMess(code), CR, s.
  std::string GetMess(TErrCode code, std::string_view s) const;
  // Entries filled.
  int32_t Count() const { return FCount; }

 private:
  int32_t FCount = 0;
  std::vector<TErrCode> Code;
  std::vector<std::string> mess;
};

// Created once at start-up; read-only afterwards.
extern std::unique_ptr<TErrLstArm> ErrLstArm;
