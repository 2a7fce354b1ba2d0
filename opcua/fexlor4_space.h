#pragma once
// The library's tables: groups and variables registered by the gateway, the latest value of
// each variable with what was last sent to the server process, and the last value a client wrote.
// Every method is safe to call from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "opcua/fexlor4_wire.h"

namespace orv::fexlor4 {

inline constexpr int32_t kTypeBoolean = 0;
inline constexpr int32_t kTypeInt32 = 5;
inline constexpr int32_t kTypeDouble = 10;

// Node numbers share one numeric range in the server's namespace; the gateway uses up to
// 30000 for variables and 80000 + station row for groups.
inline constexpr int32_t kMaxIndex = 1'000'000;
// Capacities beyond this are clamped: the gateway needs about 21000 variables and 1000 groups.
inline constexpr int32_t kMaxCapacity = 200'000;
// Names are cut to this many bytes.
inline constexpr size_t kMaxNameBytes = 255;
// Status of a variable that has not received a value yet (BadWaitingForInitialData).
inline constexpr uint32_t kStatusWaitingForInitialData = 0x80320000u;

bool valid_type_code(int32_t type);

// Settings of one server run that travel in the init frame (texts already UTF-8).
struct InitSettings {
  uint16_t port = 0;
  bool login_required = false;
  std::string user;
  std::string password;
  std::string pki_dir;
};

class Space {
 public:
  // Empties every table and sets the capacities (counts of variables and groups).
  int32_t reset(int32_t variables, int32_t groups);
  int32_t add_group(int32_t index, std::string_view name_cp1251);
  int32_t add_variable(int32_t index, int32_t type, int32_t group, bool readable, bool writable,
                       std::string_view name_cp1251);

  // A new value; `type_code` says whether `int_value` (0, 5) or `double_value` (10) holds it.
  // The variable is sent at the next batch when its value or status differs from what was
  // sent last; times alone do not make it pending.
  int32_t set_value(int32_t type_code, int32_t index, int32_t int_value, double double_value,
                    uint32_t status, int64_t source_time, int64_t server_time);
  // A new status (and times) keeping the value.
  int32_t set_status(int32_t index, uint32_t status, int64_t source_time, int64_t server_time);

  // Appends the init frame with every group and variable and their current values, marks
  // everything as sent and refuses registrations until release() (the address space is
  // fixed while a server runs).
  void build_init(const InitSettings& settings, int64_t now_ua, FrameWriter& out);
  void release();

  // Appends one update frame with every variable changed since the last batch; false when
  // nothing changed.
  bool take_batch(FrameWriter& out);
  // Blocks until a change is pending or `stop` is set; returns false on stop.
  bool wait_changes(const std::atomic<bool>& stop);
  // Sleeps up to `d` unless `stop` is set in between.
  void sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds d);
  // Wakes the waits above (after setting their stop flag).
  void wake();

  // A client wrote `value` to variable `index`: kept, converted to the variable's type, when
  // the variable exists and is writable.
  bool accept_write(int32_t index, double value);
  // The last value written to `index` (0 when none).
  double written(int32_t index) const;

  size_t variable_count() const;
  size_t pending_changes() const;

 private:
  struct Value {
    double value = 0;
    uint32_t status = kStatusWaitingForInitialData;
    int64_t source_time = 0;
    int64_t server_time = 0;
  };
  // What decides whether a value travels again (the times never do).
  struct Sent {
    double value = 0;
    uint32_t status = kStatusWaitingForInitialData;
  };
  struct Variable {
    int32_t index = 0;
    int32_t group = 0;
    int32_t type = kTypeBoolean;
    bool readable = true;
    bool writable = false;
    bool ever_set = false;
    bool dirty = false;
    std::string name;
    Value current;
    Sent sent;
  };
  struct Group {
    int32_t index = 0;
    std::string name;
  };

  bool index_taken(int32_t index) const;
  // The variable with that node number, nullptr when none.
  Variable* find_variable(int32_t index);
  void store(Variable& v, double value, uint32_t status, int64_t source_time, int64_t server_time,
             bool& notify);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int32_t variable_capacity_ = 0;
  int32_t group_capacity_ = 0;
  bool frozen_ = false;
  std::vector<Group> groups_;
  std::unordered_map<int32_t, size_t> group_pos_;
  std::vector<Variable> variables_;
  // (node number, position in variables_) sorted by node number: a fifth of a hash map's
  // memory at some 20000 variables.
  std::vector<std::pair<int32_t, uint32_t>> variable_pos_;
  std::vector<size_t> dirty_;

  mutable std::mutex write_mutex_;
  std::unordered_map<int32_t, double> written_;
};

// The written value as the three getters return it.
int32_t written_as_int32(double v);
bool written_as_bool(double v);

}  // namespace orv::fexlor4
