#pragma once
// C interface of libfexlor4.so, the OPC UA server library loaded at run time with dlopen.
// The gateway binds every function by the name in kFexlor4Names and calls it through the
// matching pointer type below. All functions use the C calling convention; int is int32_t,
// Boolean is a one-byte bool, texts are a pointer to bytes plus a separate byte count (no
// terminator), times are OPC UA DateTime (100 ns units since 1601-01-01 UTC).
//
// Order of use: create_din_arrays, add_new_group per group, Add_new_perem per variable,
// then UA_ServerNetworkLayerTCP_dll on a thread of its own (it blocks while the server runs).
// Meanwhile any thread may call the value setters; setrunning_bool(false) ends the server.
// Registration functions return 0 on success and -1 when the arguments are refused.

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Value-type codes of Add_new_perem and Set_new_val_to_perem.
enum {
  FEXLOR4_TYPE_BOOLEAN = 0,
  FEXLOR4_TYPE_INT32 = 5,
  FEXLOR4_TYPE_DOUBLE = 10,
};

// OPC UA status codes the gateway passes as quality.
#define FEXLOR4_QUALITY_GOOD 0x00000000u
#define FEXLOR4_QUALITY_BAD 0x80000000u

// OPC UA statuses a write callback answers with: Good, the station cannot be reached
// (BadNoCommunication), the command cannot be taken now (BadResourceUnavailable), the
// variable takes no command (BadNotWritable), the callback failed (BadInternalError).
#define FEXLOR4_STATUS_GOOD 0x00000000u
#define FEXLOR4_STATUS_NO_COMMUNICATION 0x80310000u
#define FEXLOR4_STATUS_RESOURCE_UNAVAILABLE 0x80040000u
#define FEXLOR4_STATUS_NOT_WRITABLE 0x803B0000u
#define FEXLOR4_STATUS_INTERNAL_ERROR 0x80020000u

// Called on the thread running UA_ServerNetworkLayerTCP_dll when a client wrote the variable
// `index`; the written value is read back with the get_*_valwrite_by_index functions. The
// result is the OPC UA status the client's write is answered with: 0 (Good) when the write
// was taken, a Bad status when it was not. The client waits for it: return promptly.
typedef uint32_t (*fexlor4_write_callback)(int32_t index);

typedef int32_t (*fexlor4_DLL_add)(int32_t a, int32_t b);
typedef void* (*fexlor4_UA_ServerNetworkLayerTCP_dll)(
    int32_t port1, int32_t disbleAnonymousLogin1, int32_t len_str_user, int32_t len_str_pwd,
    fexlor4_write_callback point_callback_func_write, const char* p);
typedef bool (*fexlor4_setrunning_bool)(bool p);
typedef bool (*fexlor4_getrunning_bool)(bool p);
typedef int32_t (*fexlor4_add_new_group)(int32_t len, int32_t index_g, const char* p);
typedef int32_t (*fexlor4_Add_new_perem)(int32_t len_str_perem, int32_t index_perem,
                                         int32_t UA_TYPE_OF_Perem, int32_t GROUPID,
                                         int32_t readaccess, int32_t writeaccess, const char* p);
typedef int32_t (*fexlor4_Add_All_perem_to_serv)(int32_t GROUPID);
typedef int32_t (*fexlor4_Set_new_val_to_perem)(int32_t type_val_0_10, int32_t index_of_perem,
                                                int32_t bool_val, double d, uint32_t quality,
                                                int64_t sourceTimestamp, int64_t serverTimestamp);
typedef int32_t (*fexlor4_get_int32_valwrite_by_index)(int32_t p);
typedef double (*fexlor4_get_double_valwrite_by_index)(int32_t p);
typedef bool (*fexlor4_get_bool_valwrite_by_index)(int32_t p);
typedef int32_t (*fexlor4_Set_new_quality_to_perem)(int32_t index_of_perem, uint32_t quality,
                                                    int64_t sourceTimestamp,
                                                    int64_t serverTimestamp);
typedef int32_t (*fexlor4_create_din_arrays)(int32_t razmer_All_vars, int32_t razmer_All_groups);

#ifdef __cplusplus
}  // extern "C"

// The 13 exported names, in the order the gateway binds them.
inline constexpr const char* kFexlor4Names[13] = {
    "DLL_add",
    "UA_ServerNetworkLayerTCP_dll",
    "setrunning_bool",
    "getrunning_bool",
    "add_new_group",
    "Add_new_perem",
    "Add_All_perem_to_serv",
    "Set_new_val_to_perem",
    "get_int32_valwrite_by_index",
    "get_double_valwrite_by_index",
    "get_bool_valwrite_by_index",
    "Set_new_quality_to_perem",
    "create_din_arrays",
};
#endif
