#pragma once
// Extra functions of the fake OPC UA library used by the service tests. The fake records each
// call of the 13 library functions; a test reaches the records through dlsym on the same
// library the gateway loaded.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One recorded call. Integer arguments in their order; texts copied (at most 128 bytes).
struct FakeFexlor4Call {
  char fn[40];
  int32_t a[6];
  double d;
  uint32_t quality;
  int64_t t1;
  int64_t t2;
  int32_t len;
  char bytes[128];
};

// Forget the calls; the server mode back to "block until stopped"; a server call in progress
// goes on.
typedef void (*fake_fexlor4_reset_t)(void);
// Calls recorded in order (setter calls only while setter logging is on, the default).
typedef int32_t (*fake_fexlor4_log_size_t)(void);
typedef bool (*fake_fexlor4_log_entry_t)(int32_t i, struct FakeFexlor4Call* out);
typedef void (*fake_fexlor4_log_setters_t)(bool on);
// Set_new_val_to_perem and Set_new_quality_to_perem calls since the reset.
typedef int64_t (*fake_fexlor4_setter_calls_t)(void);
// The last setter call for a variable; false when it got none.
typedef bool (*fake_fexlor4_last_t)(int32_t index, struct FakeFexlor4Call* out);
// 0: the server call blocks until setrunning_bool(false); 1: it returns at once.
typedef void (*fake_fexlor4_serve_mode_t)(int32_t mode);
// 0: the server call never entered, 1: running, 2: returned.
typedef int32_t (*fake_fexlor4_server_state_t)(void);
// A client write of variable `index`: the server thread calls the write callback, the getters
// give v, d and b. 0 once the callback has returned; -1 when no server runs or on timeout.
typedef int32_t (*fake_fexlor4_client_write_t)(int32_t index, int32_t v, double d, bool b,
                                               int32_t timeout_ms);
// The write callback's result for the last client write.
typedef uint32_t (*fake_fexlor4_write_status_t)(void);

#ifdef __cplusplus
}
#endif
