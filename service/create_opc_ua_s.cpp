/*
 * Builds the OPC UA address space from the station configuration and connects it to the polling
 * side. Build_OPC_UA_Space makes one group per station plus a lifebit group, numbers the tag rows
 * through orv::Number_Tag_Rows, fills each row's run-time fields in Tag_Table, and registers
 * groups and variables with the loaded library before starting the server thread. A write arriving
 * from OPC UA goes through Route_OPC_UA_Write, which turns the row's stored type and value into a
 * telecommand, and Is_OPC_UA_Command_Row answers from the command rows recorded by the last build.
 * Names pass through Translit_Name to become Latin identifiers.
 */
#include "service/create_opc_ua_s.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <limits>
#include <mutex>

#include "engine/Arrays_and_varibles.h"
#include "service/OPC_UA_Thread.h"
#include "service/Service_Log.h"
#include "service/Tag_Numbering.h"
#include "service/Tag_Push.h"
#include "service/U_OPC_UA.h"

// Indexed by station number 1..n, with entry n + 1 for the lifebit group; the remaining entries
// stay default.
std::vector<TAll_groups_OPC_UA> OPC_UA_Groups;
std::atomic<int32_t> Lifebit_Index{0};

namespace {

// Group ids are this base plus the station number: station 3 is group 80003, and the lifebit group
// is 80000 + n + 1. Variables refer to their group by this id.
constexpr int32_t kGroupBase = 80000;
// A node name goes to the library as at most its first 99 bytes.
constexpr size_t kMaxNameBytes = 99;

// Indication rows of the last build; written before the server thread starts, read by it.
std::bitset<Max_Tags + 1> command_rows;

// Windows-1251: А..Я 0xC0..0xDF, а..я 0xE0..0xFF, Ё 0xA8, ё 0xB8. The Latin letter of each,
// in the order of the alphabet with Ё after Е.
constexpr char kLatin[] = "ABVGDEEGZIIKLMNOPRSTYFHCCSSIIIEUA";
// 33 letters plus the terminating NUL.
static_assert(sizeof kLatin == 34);

// Capital offsets 0..5 use the same kLatin index, and later offsets move one up past slot 6, which
// is kept for Ё. For example, byte 0xC6 has offset 6 and uses index 7. Lowercase letters use the
// same index and are lowered. All other bytes, including the rest of 0x80..0xBF, are returned
// unchanged.
char latin_of(unsigned char c) {
  auto lower = [](char l) { return static_cast<char>(l - 'A' + 'a'); };
  auto alphabet_pos = [](unsigned char first_letter_offset) {
    // Position in "АБВГДЕЁЖ...": Ё sits after Е (index 6), later letters move one up.
    return first_letter_offset <= 5 ? first_letter_offset : first_letter_offset + 1;
  };
  if (c == 0xA8) return kLatin[6];
  if (c == 0xB8) return lower(kLatin[6]);
  if (c >= 0xC0 && c <= 0xDF) return kLatin[alphabet_pos(c - 0xC0)];
  if (c >= 0xE0) return lower(kLatin[alphabet_pos(c - 0xE0)]);
  return static_cast<char>(c);
}

// A dot is tested first because it lies inside the 0x20..0x2F range; it survives only with
// keep_dots. Space, punctuation, '\', '^', '`' and '|' become '_'. For example, "a.b c" with
// keep_dots gives "a.b_c".
bool becomes_underscore(unsigned char c, bool keep_dots) {
  if (c == '.') return !keep_dots;
  if (c >= 0x20 && c <= 0x2F) return true;
  if (c >= 0x3A && c <= 0x40) return true;
  return c == 0x5C || c == 0x5E || c == 0x60 || c == 0x7C;
}

int32_t clamp_int32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

struct NameBytes {
  int32_t len;
  const char* p;
};

// The pointer is not terminated at the cut, so the length passed with it must be used. A 150-byte
// name is handed over as its first 99 bytes.
NameBytes name_bytes(const std::string& s) {
  return {static_cast<int32_t>(std::min(s.size(), kMaxNameBytes)), s.data()};
}

// A variable to register.
struct Perem {
  int32_t index;
  int32_t type;
  int32_t group;
  int32_t writable;
  std::string name;
};

// The thread numbers of a station row (run-time fields).
struct StationThread {
  int32_t thread = 0;
  int32_t in_thread = 0;
};

}  // namespace

// A leading digit becomes 'n' before transliteration, so a name never starts with a digit. The
// underscore test runs on the already transliterated byte.
std::string Translit_Name(const std::string& Name, bool KeepDots) {
  std::string out = Name;
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out[0] = 'n';
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    ch = latin_of(c);
    if (becomes_underscore(static_cast<unsigned char>(ch), KeepDots)) ch = '_';
  }
  return out;
}

// Returns without building when OPC UA is off, when an earlier server thread still runs, or when
// the library does not load. The thread numbers are copied under Station_Table_Lock, and the rows
// are numbered under Tag_Table_Lock.
void Build_OPC_UA_Space() {
  if (!OPC_UA_use) return;
  if (OPC_UA_Thread_Active()) {
    orv::log_err("OPC UA address space not built: the server of an earlier start still runs");
    return;
  }
  if (!Load_OPC_UA_Library(Program_Dir())) return;

  const int32_t n = std::clamp(Station_Count.load(), 0, Max_Devices);
  std::vector<StationThread> threads(static_cast<size_t>(n) + 1);
  {
    std::lock_guard lock(Station_Table_Lock);
    for (int32_t k = 1; k <= n; ++k) {
      threads[k] = {Station_Table[k].Nomer_Thread_, Station_Table[k].NomerPC_in_Thread};
    }
  }

  // Groups.
  OPC_UA_Groups.assign(static_cast<size_t>(n) + 4, TAll_groups_OPC_UA{});
  for (int32_t k = 1; k <= n; ++k) {
    OPC_UA_Groups[k].Name = Translit_Name(Station_Table[k].NameKP, false);
    OPC_UA_Groups[k].index1 = kGroupBase + k;
  }
  OPC_UA_Groups[n + 1].Name = Translit_Name("lifebit", false);
  OPC_UA_Groups[n + 1].index1 = kGroupBase + 1 + n;

  // Numbering: station fields, tag rows, and the variables in registration order.
  std::vector<Perem> perems;
  int64_t skipped = 0;
  int32_t i = 0;
  int32_t c = 0;
  const int32_t writable = OPC_UA_writable ? 1 : 0;
  command_rows.reset();
  {
    std::lock_guard lock(Tag_Table_Lock);
    i = orv::Number_Tag_Rows([&](const orv::Numbered_Row& r) {
      // Rows beyond Max_Tags do not fit Tag_Table or command_rows; they are only counted, and the
      // count is logged below.
      if (r.number > Max_Tags) {
        ++skipped;
        return;
      }
      const T_KP& kp = Station_Table[r.station];
      const int32_t group = kGroupBase + r.station;
      TIndent& row = Tag_Table[r.number];
      switch (r.kind) {
        case orv::Numbered_Kind::Indication: {
          const T_TS ts = static_cast<size_t>(r.n) < kp.TS_arr.size() ? kp.TS_arr[r.n] : T_TS{};
          // Without both command addresses a write could only be swallowed: read-only.
          const bool has_command = ts.AdrASDU_TU != 0 && ts.AdrIOA_TU != 0;
          // Type_Var 0 gives a boolean variable and stored type 11, Type_Var 1 gives int32 and
          // type 3, and any other value gives int32 with type 11. Route_OPC_UA_Write reads the
          // stored type back.
          perems.push_back({r.number, ts.Type_Var == 0 ? FEXLOR4_TYPE_BOOLEAN : FEXLOR4_TYPE_INT32,
                            group, has_command ? writable : 0, Translit_Name(ts.NameTS, false)});
          row.vtDataType_OPC_UA = ts.Type_Var == 1 ? 3 : 11;
          row.Nomer_Th = threads[r.station].thread;
          row.Asdu_Adr_TU = ts.AdrASDU_TU;
          row.Obj_addr_TU = ts.AdrIOA_TU;
          row.Type_tu_1 = ts.Type_TU;
          row.NomerKP_in_Thread = threads[r.station].in_thread;
          // c numbers only indication and measured variables; Connected variables take no
          // Nomer_Tag_OPC_UA.
          row.Nomer_Tag_OPC_UA = c++;
          if (has_command) command_rows.set(static_cast<size_t>(r.number));
          break;
        }
        case orv::Numbered_Kind::Measured: {
          const std::string name =
              static_cast<size_t>(r.n) < kp.TI_arr.size() ? kp.TI_arr[r.n].NameTI : std::string();
          row.Nomer_Tag_OPC_UA = c++;
          row.Nomer_Th = threads[r.station].thread;
          perems.push_back({r.number, FEXLOR4_TYPE_DOUBLE, group, 0, Translit_Name(name, false)});
          break;
        }
        case orv::Numbered_Kind::Connected:
          perems.push_back({r.number, FEXLOR4_TYPE_BOOLEAN, group, 0, "Connected"});
          break;
      }
    });
  }
  // Lifebit_Index is stored even when the row is skipped for lying beyond Max_Tags.
  const int32_t lifebit = i + 2;
  if (lifebit > Max_Tags) {
    ++skipped;
  } else {
    perems.push_back({lifebit, FEXLOR4_TYPE_INT32, kGroupBase + 1 + n, 0, "lifebit"});
  }
  Lifebit_Index = lifebit;
  Assign_Arm_Rows_From_Records();
  if (skipped > 0) {
    orv::log_err("OPC UA: " + std::to_string(skipped) + " variables above row " +
                 std::to_string(Max_Tags) + " skipped");
  }

  {
    OPC_UA_Call_Guard guard;
    if (!guard.loaded()) return;
    const TOPC_UA_Functions& f = OPC_UA_Functions;
    // The size is summed in 64 bits and then clamped, so a large configuration cannot overflow the
    // int32 argument. The group count is n + 4.
    f.create_din_arrays(clamp_int32(int64_t{Total_TS} + Total_TI + 5 * int64_t{n} + 3), n + 4);
    for (int32_t k = 1; k <= n + 1; ++k) {
      const NameBytes nb = name_bytes(OPC_UA_Groups[k].Name);
      f.add_new_group(nb.len, OPC_UA_Groups[k].index1, nb.p);
    }
    for (const Perem& p : perems) {
      const NameBytes nb = name_bytes(p.name);
      f.Add_new_perem(nb.len, p.index, p.type, p.group, 1, p.writable, nb.p);
    }
  }

  // Set before the thread starts. If the start fails, it is reset, the library is unloaded and
  // OPC_UA_use is cleared, so a later call returns at its first check.
  OPC_UA_Started = true;
  if (!Start_OPC_UA_Thread()) {
    OPC_UA_Started = false;
    Unload_OPC_UA_Library();
    OPC_UA_use = false;
    orv::log_err("OPC UA server thread not started");
  }
}

namespace {

// No_Station, and any value not named here, answers "not writable".
uint32_t write_status(orv::Command_Result r) {
  switch (r) {
    case orv::Command_Result::Taken:
      return FEXLOR4_STATUS_GOOD;
    case orv::Command_Result::No_Link:
      return FEXLOR4_STATUS_NO_COMMUNICATION;
    case orv::Command_Result::Queue_Full:
      return FEXLOR4_STATUS_RESOURCE_UNAVAILABLE;
    case orv::Command_Result::No_Station:
      break;
  }
  return FEXLOR4_STATUS_NOT_WRITABLE;
}

}  // namespace

// Only v matters. The row's type is read under Tag_Table_Lock. Type 11 switches on for any
// positive v. Type 3 switches on for 2 and off for 1, and answers Good without a command for any
// other value. Any other type switches on for 1 or -1 and off otherwise.
uint32_t Route_OPC_UA_Write(int32_t row, int32_t v, double /*d*/, bool /*b*/) {
  if (!orv::tag_row_valid(row)) return FEXLOR4_STATUS_NOT_WRITABLE;
  uint16_t type = 0;
  {
    std::lock_guard lock(Tag_Table_Lock);
    type = Tag_Table[row].vtDataType_OPC_UA;
  }
  switch (type) {
    case 11:
      return write_status(orv::send_tu_command(row, v > 0));
    case 3:
      if (v == 2) return write_status(orv::send_tu_command(row, true));
      if (v == 1) return write_status(orv::send_tu_command(row, false));
      return FEXLOR4_STATUS_GOOD;
    default:
      return write_status(orv::send_tu_command(row, v == 1 || v == -1));
  }
}

// Answers from the bitset of the last build; it is false for a row outside the valid range.
bool Is_OPC_UA_Command_Row(int32_t row) {
  return orv::tag_row_valid(row) && command_rows.test(static_cast<size_t>(row));
}

void Add_Test_Groups() {
  OPC_UA_Call_Guard guard;
  if (!guard.loaded()) return;
  // Test groups use ids 1 and 2, below kGroupBase, so they cannot collide with station groups.
  for (int32_t g = 1; g <= 2; ++g) {
    const std::string name = "Group" + std::to_string(g);
    OPC_UA_Functions.add_new_group(static_cast<int32_t>(name.size()), g, name.data());
  }
}

void Add_Test_Perems() {
  OPC_UA_Call_Guard guard;
  if (!guard.loaded()) return;
  for (int32_t g = 1; g <= 2; ++g) {
    // Three writable variables per group with indices 3(g-1)+1 to 3(g-1)+3: 1..3 for group 1 and
    // 4..6 for group 2.
    const Perem perems[] = {
        {3 * (g - 1) + 1, FEXLOR4_TYPE_DOUBLE, g, 1, "perem" + std::to_string(g)},
        {3 * (g - 1) + 2, FEXLOR4_TYPE_BOOLEAN, g, 1, "perembool"},
        {3 * (g - 1) + 3, FEXLOR4_TYPE_INT32, g, 1, "peremint32"},
    };
    for (const Perem& p : perems) {
      OPC_UA_Functions.Add_new_perem(static_cast<int32_t>(p.name.size()), p.index, p.type, p.group,
                                     1, p.writable, p.name.data());
    }
  }
}
