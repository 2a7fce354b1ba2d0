#pragma once
// "reserv.ini" and the numbering of the tag rows for the redundancy link, without widgets.

#include <cstdint>
#include <string>

namespace dravelin {

struct ReservSettings {
  bool Use_Reserv = false;
  int32_t Role_reserv = 0;                          // 0 main, 1 standby
  std::string IP_adr_Osn_komp = "127.0.0.1";        // the main's address (UTF-8)
  std::string IP_adr_Reserv_komp = "192.168.42.5";  // commands come only from here
  int32_t IP_Port_Osn_komp = 4000;
  int32_t Timeout_razriv_svyazi = 30;  // seconds
  int32_t Timeout_reaktivacii = 30;    // seconds
};

// Read_Reserv_Ini: "reserv.ini" of `dir` (ending in "/"); a missing file gives the defaults.
ReservSettings Read_Reserv_Ini(const std::string& dir);
// The seven keys in their order. Throws orv::EInOutError.
void Write_Reserv_Ini(const std::string& dir, const ReservSettings& s);

// Build_Reserv_Tag_Table: the shared numbering, each row named "<station>.<signal>" (the
// "Connected" row "<station>.Connected") with its command fields, signal number and variant
// type, marked in work; the signal records get their rows. Returns Reserv_Tag_Count (one past
// the last row), or 0 when the stations need more rows than the tag table holds (nothing is
// numbered then).
int32_t Build_Reserv_Tag_Table();

}  // namespace dravelin
