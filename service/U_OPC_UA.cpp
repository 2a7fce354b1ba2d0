/*
 * Checks an uploaded configuration text in stages: its raw bytes, an unterminated last line, a
 * full read into scratch tables through the start-up's reader (whose warnings are refused too),
 * and the polling-line limits. For a station file the read pairs the new text with the current
 * partner file from the directory, and reads the new text alone only when the partner is itself to
 * blame. Every refusal is an EConfigError carrying file, line and field, and no live table or file
 * is changed.
 */
#include "service/U_OPC_UA.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "engine/Arrays_and_varibles.h"
#include "platform/clock.h"
#include "platform/date_time.h"
#include "service/Service_Log.h"
#include "service/create_opc_ua_s.h"

void* OPC_UA_Handle = nullptr;
TOPC_UA_Functions OPC_UA_Functions;
std::atomic<bool> OPC_UA_Started{false};

namespace {

// Built on first use, so the mutex exists before any caller reaches it, whatever order the globals
// are initialised in. Load and unload take it exclusively; each OPC_UA_Call_Guard takes it shared.
std::shared_mutex& gate() {
  static std::shared_mutex m;
  return m;
}

// Bumped only by a successful load; an unload leaves it as it is. A caller that compares a saved
// value with the current one can therefore tell that a load happened since.
std::atomic<uint64_t> load_generation{0};

// OPC UA DateTime of 1970-01-01 00:00:00 UTC.
constexpr int64_t kUnixEpochUA = 116444736000000000;
// 1 ms is 10000 ticks of 100 ns. For example, Unix ms 1000 becomes 10,000,000 + kUnixEpochUA.
constexpr int64_t kTicksPerMs = 10000;

template <typename F>
bool bind(void* handle, const char* name, F& slot) {
  // The void* from dlsym is cast to the slot's function pointer type. A name the library does not
  // export leaves the slot null.
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

// Binds in the library's order; false at the first missing name.
bool bind_all(void* h, TOPC_UA_Functions& f, std::string& missing) {
  struct Entry {
    const char* name;
    bool ok;
  };
  // Every bind in the array runs while the array is built, so all 13 slots are tried. The loop
  // then reports only the first failure in table order. The slots go into the caller's local set,
  // so a failed bind never reaches OPC_UA_Functions.
  const Entry entries[] = {
      {kFexlor4Names[0], bind(h, kFexlor4Names[0], f.DLL_add)},
      {kFexlor4Names[1], bind(h, kFexlor4Names[1], f.UA_ServerNetworkLayerTCP_dll)},
      {kFexlor4Names[2], bind(h, kFexlor4Names[2], f.setrunning_bool)},
      {kFexlor4Names[3], bind(h, kFexlor4Names[3], f.getrunning_bool)},
      {kFexlor4Names[4], bind(h, kFexlor4Names[4], f.add_new_group)},
      {kFexlor4Names[5], bind(h, kFexlor4Names[5], f.Add_new_perem)},
      {kFexlor4Names[6], bind(h, kFexlor4Names[6], f.Add_All_perem_to_serv)},
      {kFexlor4Names[7], bind(h, kFexlor4Names[7], f.Set_new_val_to_perem)},
      {kFexlor4Names[8], bind(h, kFexlor4Names[8], f.get_int32_valwrite_by_index)},
      {kFexlor4Names[9], bind(h, kFexlor4Names[9], f.get_double_valwrite_by_index)},
      {kFexlor4Names[10], bind(h, kFexlor4Names[10], f.get_bool_valwrite_by_index)},
      {kFexlor4Names[11], bind(h, kFexlor4Names[11], f.Set_new_quality_to_perem)},
      {kFexlor4Names[12], bind(h, kFexlor4Names[12], f.create_din_arrays)},
  };
  for (const Entry& e : entries) {
    if (!e.ok) {
      missing = e.name;
      return false;
    }
  }
  return true;
}

}  // namespace

OPC_UA_Call_Guard::OPC_UA_Call_Guard() : lock_(gate()) {}

bool Load_OPC_UA_Library(const std::string& Dir) {
  std::unique_lock lock(gate());
  // A second load is a no-op and leaves the generation unchanged.
  if (OPC_UA_Handle != nullptr) return true;
  const std::string path = Dir + kOPC_UA_Library_Name;
  // RTLD_NOW resolves the library's symbols at open, so a broken dependency fails here rather than
  // at a later call. RTLD_LOCAL keeps its symbols out of the global namespace.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror can return null; the path is logged instead.
    const char* why = ::dlerror();
    OPC_UA_use = false;
    orv::log_wrn("OPC UA library not loaded: " + std::string(why != nullptr ? why : path));
    return false;
  }
  TOPC_UA_Functions f;
  std::string missing;
  if (!bind_all(h, f, missing)) {
    ::dlclose(h);
    OPC_UA_use = false;
    orv::log_wrn("OPC UA library not loaded: " + path + " lacks " + missing);
    return false;
  }
  // Handle and slots are published together under the exclusive lock, so a guard holder sees
  // either no library or all 13 slots.
  OPC_UA_Handle = h;
  OPC_UA_Functions = f;
  load_generation.fetch_add(1);
  return true;
}

void Unload_OPC_UA_Library() {
  std::unique_lock lock(gate());
  if (OPC_UA_Handle == nullptr) return;
  ::dlclose(OPC_UA_Handle);
  OPC_UA_Handle = nullptr;
  // Emptied slots make the write callback's null check see no library.
  OPC_UA_Functions = TOPC_UA_Functions{};
}

uint64_t OPC_UA_Load_Generation() {
  return load_generation.load();
}

int64_t DateTime_To_UA(orv::TDateTime t) {
  return orv::LocalDateTimeToUnixMs(t) * kTicksPerMs + kUnixEpochUA;
}

int64_t DateTime_To_UA_Checked(orv::TDateTime t) {
  // TDateTime counts days, so below 3.0 lies before 1900-01-02. NaN and infinity fail isfinite.
  if (!std::isfinite(t) || t < 3.0) t = orv::Now();
  return DateTime_To_UA(t);
}

extern "C" uint32_t OPC_UA_Write_Callback(int32_t index) {
  // Called from C code: nothing may escape.
  try {
    // The row is checked before the library is asked for the written value, so a refused row reads
    // nothing.
    if (!OPC_UA_writable || !Is_OPC_UA_Command_Row(index)) {
      orv::log_err("OPC UA write to variable " + std::to_string(index) + " refused");
      return FEXLOR4_STATUS_NOT_WRITABLE;
    }
    const TOPC_UA_Functions& f = OPC_UA_Functions;
    if (f.get_int32_valwrite_by_index == nullptr) return FEXLOR4_STATUS_INTERNAL_ERROR;
    const int32_t v = f.get_int32_valwrite_by_index(index);
    const double d = f.get_double_valwrite_by_index(index);
    const bool b = f.get_bool_valwrite_by_index(index);
    // Route_OPC_UA_Write's status goes back unchanged as the client's answer.
    return Route_OPC_UA_Write(index, v, d, b);
  } catch (...) {
    return FEXLOR4_STATUS_INTERNAL_ERROR;
  }
}

namespace orv {

int64_t Ua_Time_Batch::checked(TDateTime t) {
  // The batch's own now stands in, not a fresh clock reading, so every time in one batch shares
  // one fallback.
  if (!std::isfinite(t) || t < 3.0) t = now_;
  int64_t ms = 0;
  // If the zone cannot convert, ms stays 0 and the result is kUnixEpochUA, the OPC UA time of
  // 1970-01-01.
  if (!zone_.ToUnixMs(t, ms)) ms = 0;
  return ms * kTicksPerMs + kUnixEpochUA;
}

int64_t Ua_Time_Batch::checked(TDateTime t, int summer) {
  if (summer < 0 || !std::isfinite(t) || t < 3.0) return checked(t);
  // Only where the offset changes within a day can a local time be shown twice; elsewhere the
  // batch's zone answers without asking the C library again.
  int32_t before = 0, after = 0;
  int64_t ms = 0;
  // t ± 1.0 is one day either side. Only when the zone's offset differs across that span (a day
  // holding a clock change) does the SU flag pick the instance. If it cannot, the plain conversion
  // is used.
  if (zone_.OffsetSeconds(t - 1.0, before) && zone_.OffsetSeconds(t + 1.0, after) &&
      before != after && SummerFlaggedLocalToUnixMs(t, summer > 0, ms))
    return ms * kTicksPerMs + kUnixEpochUA;
  return checked(t);
}

Credentials_Block make_credentials_block(const std::string& user, const std::string& pwd) {
  Credentials_Block c;
  // Each length is capped before copying. For example, a 120-byte user and a 5-byte password give
  // user_len 99, pwd_len 5 and 104 bytes.
  c.user_len = static_cast<int32_t>(std::min<size_t>(user.size(), Credentials_Block::kMaxPart));
  c.pwd_len = static_cast<int32_t>(std::min<size_t>(pwd.size(), Credentials_Block::kMaxPart));
  c.bytes.reserve(static_cast<size_t>(c.user_len + c.pwd_len));
  c.bytes.append(user, 0, static_cast<size_t>(c.user_len));
  c.bytes.append(pwd, 0, static_cast<size_t>(c.pwd_len));
  return c;
}

}  // namespace orv
