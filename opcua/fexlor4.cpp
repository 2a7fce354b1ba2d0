// The exported C functions of libfexlor4.so (declared in fexlor4_api.h).

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "opcua/fexlor4_api.h"
#include "opcua/fexlor4_log.h"
#include "opcua/fexlor4_process.h"
#include "opcua/fexlor4_server.h"
#include "opcua/fexlor4_space.h"

#define FEXLOR4_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using orv::fexlor4::Runtime;

// Longest user name or password taken; the gateway passes at most 99 bytes of each.
constexpr int32_t kMaxCredentialBytes = 1024;

Runtime& rt() {
  return Runtime::instance();
}

// A byte count and its pointer as the caller gave them; nothing is read past the count.
bool bytes_ok(int32_t len, const char* p) {
  return len >= 0 && (len == 0 || p != nullptr);
}

std::string_view name_view(int32_t len, const char* p) {
  if (len == 0) return {};
  return {p, std::min<size_t>(static_cast<size_t>(len), orv::fexlor4::kMaxNameBytes)};
}

}  // namespace

FEXLOR4_EXPORT int32_t DLL_add(int32_t a, int32_t b) {
  // Wraps like the two's-complement machine addition, without signed overflow.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

FEXLOR4_EXPORT int32_t create_din_arrays(int32_t razmer_All_vars, int32_t razmer_All_groups) {
  return rt().reset(razmer_All_vars, razmer_All_groups);
}

FEXLOR4_EXPORT int32_t add_new_group(int32_t len, int32_t index_g, const char* p) {
  if (!bytes_ok(len, p)) return -1;
  return rt().space().add_group(index_g, name_view(len, p));
}

FEXLOR4_EXPORT int32_t Add_new_perem(int32_t len_str_perem, int32_t index_perem,
                                     int32_t UA_TYPE_OF_Perem, int32_t GROUPID, int32_t readaccess,
                                     int32_t writeaccess, const char* p) {
  if (!bytes_ok(len_str_perem, p)) return -1;
  return rt().space().add_variable(index_perem, UA_TYPE_OF_Perem, GROUPID, readaccess == 1,
                                   writeaccess == 1, name_view(len_str_perem, p));
}

FEXLOR4_EXPORT int32_t Add_All_perem_to_serv(int32_t /*GROUPID*/) {
  // The address space goes to the server as a whole when it starts.
  return 0;
}

FEXLOR4_EXPORT void* UA_ServerNetworkLayerTCP_dll(int32_t port1, int32_t disbleAnonymousLogin1,
                                                  int32_t len_str_user, int32_t len_str_pwd,
                                                  fexlor4_write_callback point_callback_func_write,
                                                  const char* p) {
  // The server stays down: the operator must see why (a missing or mistyped port line).
  if (port1 < 1 || port1 > 65535) {
    orv::fexlor4::log_event("OPC UA: server not started: port " + std::to_string(port1) +
                            " is outside 1..65535");
    return nullptr;
  }
  if (len_str_user < 0 || len_str_pwd < 0 || len_str_user > kMaxCredentialBytes ||
      len_str_pwd > kMaxCredentialBytes || (len_str_user + len_str_pwd > 0 && p == nullptr)) {
    orv::fexlor4::log_event("OPC UA: server not started: user name or password refused");
    return nullptr;
  }
  orv::fexlor4::ServeArgs args;
  args.port = port1;
  args.login_required = disbleAnonymousLogin1 != 0;
  if (len_str_user > 0) args.user.assign(p, static_cast<size_t>(len_str_user));
  if (len_str_pwd > 0) args.password.assign(p + len_str_user, static_cast<size_t>(len_str_pwd));
  args.callback = point_callback_func_write;
  rt().serve(std::move(args));
  return nullptr;
}

FEXLOR4_EXPORT bool setrunning_bool(bool p) {
  return rt().set_running(p);
}

FEXLOR4_EXPORT bool getrunning_bool(bool /*p*/) {
  return rt().running();
}

// A server time stamp is when the server took the value: now. The caller's is not used, as
// callers pass a station's time tag there too (minutes old when a station's clock lags or it
// sends buffered events).
FEXLOR4_EXPORT int32_t Set_new_val_to_perem(int32_t type_val_0_10, int32_t index_of_perem,
                                            int32_t bool_val, double d, uint32_t quality,
                                            int64_t sourceTimestamp, int64_t /*serverTimestamp*/) {
  return rt().space().set_value(type_val_0_10, index_of_perem, bool_val, d, quality,
                                sourceTimestamp, orv::fexlor4::now_as_ua_time());
}

FEXLOR4_EXPORT int32_t Set_new_quality_to_perem(int32_t index_of_perem, uint32_t quality,
                                                int64_t sourceTimestamp,
                                                int64_t /*serverTimestamp*/) {
  return rt().space().set_status(index_of_perem, quality, sourceTimestamp,
                                 orv::fexlor4::now_as_ua_time());
}

FEXLOR4_EXPORT int32_t get_int32_valwrite_by_index(int32_t p) {
  return orv::fexlor4::written_as_int32(rt().space().written(p));
}

FEXLOR4_EXPORT double get_double_valwrite_by_index(int32_t p) {
  return rt().space().written(p);
}

FEXLOR4_EXPORT bool get_bool_valwrite_by_index(int32_t p) {
  return orv::fexlor4::written_as_bool(rt().space().written(p));
}

// The definitions must keep the exact types the gateway binds them with.
static_assert(std::is_same_v<decltype(&DLL_add), fexlor4_DLL_add>);
static_assert(
    std::is_same_v<decltype(&UA_ServerNetworkLayerTCP_dll), fexlor4_UA_ServerNetworkLayerTCP_dll>);
static_assert(std::is_same_v<decltype(&setrunning_bool), fexlor4_setrunning_bool>);
static_assert(std::is_same_v<decltype(&getrunning_bool), fexlor4_getrunning_bool>);
static_assert(std::is_same_v<decltype(&add_new_group), fexlor4_add_new_group>);
static_assert(std::is_same_v<decltype(&Add_new_perem), fexlor4_Add_new_perem>);
static_assert(std::is_same_v<decltype(&Add_All_perem_to_serv), fexlor4_Add_All_perem_to_serv>);
static_assert(std::is_same_v<decltype(&Set_new_val_to_perem), fexlor4_Set_new_val_to_perem>);
static_assert(
    std::is_same_v<decltype(&get_int32_valwrite_by_index), fexlor4_get_int32_valwrite_by_index>);
static_assert(
    std::is_same_v<decltype(&get_double_valwrite_by_index), fexlor4_get_double_valwrite_by_index>);
static_assert(
    std::is_same_v<decltype(&get_bool_valwrite_by_index), fexlor4_get_bool_valwrite_by_index>);
static_assert(
    std::is_same_v<decltype(&Set_new_quality_to_perem), fexlor4_Set_new_quality_to_perem>);
static_assert(std::is_same_v<decltype(&create_din_arrays), fexlor4_create_din_arrays>);
