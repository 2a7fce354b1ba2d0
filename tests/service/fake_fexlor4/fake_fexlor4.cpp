// A stand-in for the OPC UA server library: records every call, serves nothing.

#include "fake_fexlor4.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "opcua/fexlor4_api.h"

// Implements the server library's exported C entry points by recording each call, with its integer
// arguments and a capped copy of any string bytes, into one mutex-guarded log inside a single
// static Fake. The value and quality setters also update a per-index last-value map and a call
// counter, and can be left out of the log. UA_ServerNetworkLayerTCP_dll blocks its caller as the
// server loop: it sets server_state to 1, then waits on the condition variable for a stop, a
// serve-mode change, or a client write handed over by fake_fexlor4_client_write, which it runs
// through the registered write callback. The fake_fexlor4_* functions let tests reset state, read
// the log and last setters, pick the serve mode and inject writes.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// All shared state; each data field is read and written only under mutex, and cv is notified after
// changes that the server loop or a waiting client write depends on.
struct Fake {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<FakeFexlor4Call> log;
  // The last setter call per variable, kept small: the push benchmark counts through here.
  struct Setter {
    bool quality_only = false;
    int32_t type = 0, bool_val = 0;
    double d = 0.0;
    uint32_t quality = 0;
    int64_t t1 = 0, t2 = 0;
  };
  std::unordered_map<int32_t, Setter> last;
  bool log_setters = true;
  int64_t setter_calls = 0;
  int32_t serve_mode = 0;
  // 0 before any serve call, 1 while UA_ServerNetworkLayerTCP_dll is inside its loop, 2 after it
  // returned.
  int32_t server_state = 0;
  bool stop = false;
  // A client write waiting for the server thread, and the values the getters give.
  bool write_pending = false;
  bool write_done = false;
  int32_t write_index = 0;
  uint32_t write_status = 0;  // the callback's answer to the last write
  int32_t write_v = 0;
  double write_d = 0.0;
  bool write_b = false;
};

Fake& fake() {
  static Fake f;
  return f;
}

// The name is truncated to leave the last byte as the zero from value-initialisation; only the
// first six values are kept, so a seventh is dropped.
FakeFexlor4Call make_call(const char* fn, std::initializer_list<int32_t> a) {
  FakeFexlor4Call c{};
  std::strncpy(c.fn, fn, sizeof c.fn - 1);
  size_t i = 0;
  for (int32_t v : a) {
    if (i < 6) c.a[i++] = v;
  }
  return c;
}

// A null pointer or a length of zero or less leaves len at 0; a longer block is clamped to the
// size of bytes.
void copy_bytes(FakeFexlor4Call& c, const char* p, int32_t len) {
  if (p == nullptr || len <= 0) return;
  c.len = std::min<int32_t>(len, static_cast<int32_t>(sizeof c.bytes));
  std::memcpy(c.bytes, p, static_cast<size_t>(c.len));
}

void record(const FakeFexlor4Call& c) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  f.log.push_back(c);
}

FakeFexlor4Call setter_call(int32_t index, const Fake::Setter& s) {
  if (s.quality_only) {
    FakeFexlor4Call c = make_call("Set_new_quality_to_perem", {index});
    c.quality = s.quality;
    c.t1 = s.t1;
    c.t2 = s.t2;
    return c;
  }
  FakeFexlor4Call c = make_call("Set_new_val_to_perem", {s.type, index, s.bool_val});
  c.d = s.d;
  c.quality = s.quality;
  c.t1 = s.t1;
  c.t2 = s.t2;
  return c;
}

// The counter and last map update even when log_setters is off, so counting works with the log
// kept small.
void record_setter(int32_t index, const Fake::Setter& s) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  ++f.setter_calls;
  f.last[index] = s;
  if (f.log_setters) f.log.push_back(setter_call(index, s));
}

}  // namespace

FAKE_EXPORT int32_t DLL_add(int32_t a, int32_t b) {
  record(make_call("DLL_add", {a, b}));
  return a + b;
}

FAKE_EXPORT void* UA_ServerNetworkLayerTCP_dll(int32_t port1, int32_t disbleAnonymousLogin1,
                                               int32_t len_str_user, int32_t len_str_pwd,
                                               fexlor4_write_callback point_callback_func_write,
                                               const char* p) {
  FakeFexlor4Call c = make_call("UA_ServerNetworkLayerTCP_dll",
                                {port1, disbleAnonymousLogin1, len_str_user, len_str_pwd});
  // Reads exactly the announced bytes: a shorter block shows under the address sanitizer.
  copy_bytes(c, p, len_str_user + len_str_pwd);
  // t1 carries no timestamp here, only whether a write callback was passed (1) or not (0).
  c.t1 = point_callback_func_write != nullptr ? 1 : 0;
  record(c);

  Fake& f = fake();
  std::unique_lock lock(f.mutex);
  f.server_state = 1;
  f.cv.notify_all();
  // Mode 0 ends on a stop, 1 at once, 2 never (until the mode changes).
  auto ends = [&] { return f.serve_mode == 1 || (f.serve_mode == 0 && f.stop); };
  while (!ends()) {
    // Wakes on an end condition or a pending write; a spurious wake just loops back here.
    f.cv.wait(lock, [&] { return ends() || f.write_pending; });
    if (f.write_pending) {
      f.write_pending = false;
      // The index is copied because the lock is released for the callback and another client write
      // may then overwrite write_index.
      const int32_t index = f.write_index;
      // The callback may call the get_*_valwrite_by_index functions, which take the same
      // non-recursive mutex, so holding it here would deadlock.
      lock.unlock();
      const uint32_t status =
          point_callback_func_write != nullptr ? point_callback_func_write(index) : 0;
      lock.lock();
      f.write_status = status;
      f.write_done = true;
      f.cv.notify_all();
    }
  }
  // Moving to state 2 wakes a client write still waiting for its completion, which then returns
  // -1.
  f.server_state = 2;
  f.cv.notify_all();
  return nullptr;
}

FAKE_EXPORT bool setrunning_bool(bool p) {
  record(make_call("setrunning_bool", {p ? 1 : 0}));
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  // Passing false requests a stop, which ends the loop only in serve mode 0; the return value is
  // always false.
  f.stop = !p;
  f.cv.notify_all();
  return false;
}

FAKE_EXPORT bool getrunning_bool(bool p) {
  record(make_call("getrunning_bool", {p ? 1 : 0}));
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  // True only while a serve call sits in its loop.
  return f.server_state == 1;
}

FAKE_EXPORT int32_t add_new_group(int32_t len, int32_t index_g, const char* p) {
  FakeFexlor4Call c = make_call("add_new_group", {len, index_g});
  copy_bytes(c, p, len);
  record(c);
  return 0;
}

FAKE_EXPORT int32_t Add_new_perem(int32_t len_str_perem, int32_t index_perem,
                                  int32_t UA_TYPE_OF_Perem, int32_t GROUPID, int32_t readaccess,
                                  int32_t writeaccess, const char* p) {
  FakeFexlor4Call c = make_call("Add_new_perem", {len_str_perem, index_perem, UA_TYPE_OF_Perem,
                                                  GROUPID, readaccess, writeaccess});
  copy_bytes(c, p, len_str_perem);
  record(c);
  return 0;
}

FAKE_EXPORT int32_t Add_All_perem_to_serv(int32_t GROUPID) {
  record(make_call("Add_All_perem_to_serv", {GROUPID}));
  return 0;
}

FAKE_EXPORT int32_t Set_new_val_to_perem(int32_t type_val_0_10, int32_t index_of_perem,
                                         int32_t bool_val, double d, uint32_t quality,
                                         int64_t sourceTimestamp, int64_t serverTimestamp) {
  record_setter(index_of_perem,
                {false, type_val_0_10, bool_val, d, quality, sourceTimestamp, serverTimestamp});
  return 0;
}

FAKE_EXPORT int32_t Set_new_quality_to_perem(int32_t index_of_perem, uint32_t quality,
                                             int64_t sourceTimestamp, int64_t serverTimestamp) {
  record_setter(index_of_perem, {true, 0, 0, 0.0, quality, sourceTimestamp, serverTimestamp});
  return 0;
}

FAKE_EXPORT int32_t get_int32_valwrite_by_index(int32_t p) {
  record(make_call("get_int32_valwrite_by_index", {p}));
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  // Only the latest write's index gives its value: after a write of v=7 to index 5, index 5 gives
  // 7 and index 3 gives 0.
  return p == f.write_index ? f.write_v : 0;
}

FAKE_EXPORT double get_double_valwrite_by_index(int32_t p) {
  record(make_call("get_double_valwrite_by_index", {p}));
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  return p == f.write_index ? f.write_d : 0.0;
}

FAKE_EXPORT bool get_bool_valwrite_by_index(int32_t p) {
  record(make_call("get_bool_valwrite_by_index", {p}));
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  return p == f.write_index && f.write_b;
}

#ifndef FAKE_FEXLOR4_OMIT_CREATE_DIN_ARRAYS
// Logged only, and compiled only when FAKE_FEXLOR4_OMIT_CREATE_DIN_ARRAYS is not defined.
FAKE_EXPORT int32_t create_din_arrays(int32_t razmer_All_vars, int32_t razmer_All_groups) {
  record(make_call("create_din_arrays", {razmer_All_vars, razmer_All_groups}));
  return 0;
}
#endif

// ---- What the tests use ----------------------------------------------------------------------

FAKE_EXPORT void fake_fexlor4_reset(void) {
  // Leaves write_pending, write_done, write_status and the written values as they are; the notify
  // lets a running server loop re-check mode 0 with stop cleared, so it keeps waiting.
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  f.log.clear();
  f.last.clear();
  f.log_setters = true;
  f.setter_calls = 0;
  f.serve_mode = 0;
  f.stop = false;
  // A server call in progress stays in progress.
  if (f.server_state != 1) f.server_state = 0;
  f.write_index = 0;
  f.cv.notify_all();
}

FAKE_EXPORT int32_t fake_fexlor4_log_size(void) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  return static_cast<int32_t>(f.log.size());
}

FAKE_EXPORT bool fake_fexlor4_log_entry(int32_t i, FakeFexlor4Call* out) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  // An out-of-range index returns false and leaves out untouched.
  if (i < 0 || static_cast<size_t>(i) >= f.log.size()) return false;
  *out = f.log[static_cast<size_t>(i)];
  return true;
}

FAKE_EXPORT void fake_fexlor4_log_setters(bool on) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  f.log_setters = on;
}

FAKE_EXPORT int64_t fake_fexlor4_setter_calls(void) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  return f.setter_calls;
}

// Returns false for an index no setter has touched since the last reset; works even while setter
// logging is off.
FAKE_EXPORT bool fake_fexlor4_last(int32_t index, FakeFexlor4Call* out) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  const auto it = f.last.find(index);
  if (it == f.last.end()) return false;
  *out = setter_call(index, it->second);
  return true;
}

// The notify lets a running loop re-check: mode 1 ends it at once, mode 0 ends it if a stop is
// already set.
FAKE_EXPORT void fake_fexlor4_serve_mode(int32_t mode) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  f.serve_mode = mode;
  f.cv.notify_all();
}

FAKE_EXPORT int32_t fake_fexlor4_server_state(void) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  return f.server_state;
}

FAKE_EXPORT uint32_t fake_fexlor4_write_status(void) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  return f.write_status;
}

// Both waits share one deadline: with timeout_ms 100, 60 ms spent waiting for a free running
// server leaves 40 ms for the callback. Returns 0 once the callback has run, its status readable
// through fake_fexlor4_write_status, and -1 otherwise.
FAKE_EXPORT int32_t fake_fexlor4_client_write(int32_t index, int32_t v, double d, bool b,
                                              int32_t timeout_ms) {
  Fake& f = fake();
  std::unique_lock lock(f.mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!f.cv.wait_until(lock, deadline, [&] { return f.server_state == 1 && !f.write_pending; })) {
    return -1;
  }
  f.write_pending = true;
  f.write_done = false;
  f.write_index = index;
  f.write_v = v;
  f.write_d = d;
  f.write_b = b;
  f.cv.notify_all();
  if (!f.cv.wait_until(lock, deadline, [&] { return f.write_done || f.server_state != 1; })) {
    return -1;
  }
  // The second wait can also end because the server left state 1 before finishing the write, which
  // yields -1.
  return f.write_done ? 0 : -1;
}
