/*
 * Reads and writes the [reserv] section of reserv.ini and numbers the tag rows the redundancy link
 * uses. Reading converts both addresses from Windows-1251 to UTF-8 and takes each missing key from
 * a default-constructed ReservSettings. Writing converts them back and then flushes the file.
 * Build_Reserv_Tag_Table first copies each station's thread numbers under Station_Table_Lock.
 * Then, under Tag_Table_Lock, it fills one Tag_Table row per numbered signal from the callback of
 * Number_Tag_Rows, and only after that assigns rows to the signal records.
 */
#include "configurator/reserv/reserv_settings.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/cp1251.h"
#include "platform/ini_file.h"
#include "service/Tag_Numbering.h"
#include "service/Tag_Push.h"

namespace dravelin {

namespace {

constexpr const char* kFile = "reserv.ini";
constexpr const char* kSection = "reserv";
// Codes stored in vtDataType; Data_From_main_server registers a row typed 5 as a double.
constexpr uint16_t kVtBool = 11;
constexpr uint16_t kVtDouble = 5;

}  // namespace

ReservSettings Read_Reserv_Ini(const std::string& dir) {
  const orv::IniFile ini(dir + kFile);
  // d only supplies defaults, so every missing key keeps the struct's initial value.
  ReservSettings d;
  ReservSettings s;
  s.Use_Reserv = ini.ReadBool(kSection, "Use_Reserv", d.Use_Reserv);
  s.Role_reserv = ini.ReadInteger(kSection, "Role_reserv", d.Role_reserv);
  s.IP_adr_Osn_komp =
      orv::cp1251_to_utf8(ini.ReadString(kSection, "IP_adr_Osn_komp", d.IP_adr_Osn_komp));
  s.IP_adr_Reserv_komp =
      orv::cp1251_to_utf8(ini.ReadString(kSection, "IP_adr_Reserv_komp", d.IP_adr_Reserv_komp));
  s.IP_Port_Osn_komp = ini.ReadInteger(kSection, "IP_Port_Osn_komp", d.IP_Port_Osn_komp);
  s.Timeout_razriv_svyazi =
      ini.ReadInteger(kSection, "Timeout_razriv_svyazi", d.Timeout_razriv_svyazi);
  s.Timeout_reaktivacii = ini.ReadInteger(kSection, "Timeout_reaktivacii", d.Timeout_reaktivacii);
  return s;
}

void Write_Reserv_Ini(const std::string& dir, const ReservSettings& s) {
  orv::IniFile ini(dir + kFile);
  ini.WriteBool(kSection, "Use_Reserv", s.Use_Reserv);
  ini.WriteInteger(kSection, "Role_reserv", s.Role_reserv);
  ini.WriteString(kSection, "IP_adr_Osn_komp", orv::cp1251_from_utf8(s.IP_adr_Osn_komp));
  ini.WriteString(kSection, "IP_adr_Reserv_komp", orv::cp1251_from_utf8(s.IP_adr_Reserv_komp));
  ini.WriteInteger(kSection, "IP_Port_Osn_komp", s.IP_Port_Osn_komp);
  ini.WriteInteger(kSection, "Timeout_razriv_svyazi", s.Timeout_razriv_svyazi);
  ini.WriteInteger(kSection, "Timeout_reaktivacii", s.Timeout_reaktivacii);
  // Nothing reaches the file until UpdateFile.
  ini.UpdateFile();
}

int32_t Build_Reserv_Tag_Table() {
  // Returns 0 before any row is touched when the numbering would overflow the table.
  if (orv::Numbered_Row_Count() > Max_Tags) return 0;
  // Clamped to 0..Max_Devices so threads is never indexed past its size; stations count from 1,
  // and slot 0 stays unused.
  const int32_t n = std::clamp(Station_Count.load(), 0, Max_Devices);
  struct Thread {
    int32_t thread = 0, in_thread = 0;
  };
  std::vector<Thread> threads(static_cast<size_t>(n) + 1);
  {
    std::lock_guard lock(Station_Table_Lock);
    for (int32_t k = 1; k <= n; ++k)
      threads[k] = {Station_Table[k].Nomer_Thread_, Station_Table[k].NomerPC_in_Thread};
  }
  int32_t last = 0;
  {
    std::lock_guard lock(Tag_Table_Lock);
    // u gives Indication and Measured rows consecutive Nomer_Tag values from 0; Connected rows do
    // not advance it.
    int32_t u = 0;
    last = orv::Number_Tag_Rows([&](const orv::Numbered_Row& r) {
      const T_KP& kp = Station_Table[r.station];
      TIndent& row = Tag_Table[r.number];
      row.in_work = true;
      switch (r.kind) {
        case orv::Numbered_Kind::Indication: {
          // A signal index past the station's array gets a default T_TS, so that row has default
          // command fields and an empty signal name.
          const T_TS ts = static_cast<size_t>(r.n) < kp.TS_arr.size() ? kp.TS_arr[r.n] : T_TS{};
          row.Nomer_Tag = u++;
          row.Asdu_Adr_TU = ts.AdrASDU_TU;
          row.Obj_addr_TU = ts.AdrIOA_TU;
          row.Type_tu_1 = ts.Type_TU;
          row.Nomer_Th = threads[r.station].thread;
          row.NomerKP_in_Thread = threads[r.station].in_thread;
          row.vtDataType = kVtBool;
          row.Name = kp.NameKP + "." + ts.NameTS;
          break;
        }
        case orv::Numbered_Kind::Measured:
          row.Nomer_Tag = u++;
          row.vtDataType = kVtDouble;
          row.Name = kp.NameKP + "." +
                     (static_cast<size_t>(r.n) < kp.TI_arr.size() ? kp.TI_arr[r.n].NameTI : "");
          break;
        case orv::Numbered_Kind::Connected:
          row.vtDataType = kVtBool;
          row.Name = kp.NameKP + ".Connected";
          break;
      }
    });
  }
  Assign_Arm_Rows_From_Records();
  // last is the highest row number written, so rows 1..20 return 21.
  return last + 1;
}

}  // namespace dravelin
