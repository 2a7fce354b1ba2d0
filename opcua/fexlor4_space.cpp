/*
 * Keeps the registered groups and variables with each variable's latest value, queues changed
 * variables for the flush thread, and holds the values clients wrote. All tables sit under mutex_
 * except the written values, which have their own write_mutex_, so written() never waits on the
 * table lock. Registration runs after reset and before build_init, which freezes the tables until
 * release. The setters append a changed variable to dirty_ once and wake changed_ only when dirty_
 * was empty; wait_changes and take_batch then drain that queue in first-change order.
 */
#include "opcua/fexlor4_space.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/convert.h"
#include "platform/cp1251.h"

namespace orv::fexlor4 {

namespace {

// Converts a value into a variable's own type. Boolean takes NaN and zero as 0 and anything else
// as 1, so 2.7 becomes 1.0; Int32 goes through written_as_int32; Double keeps the value as given.
double to_variable_type(int32_t type, double raw) {
  switch (type) {
    case kTypeBoolean:
      return written_as_bool(raw) ? 1.0 : 0.0;
    case kTypeInt32:
      return static_cast<double>(written_as_int32(raw));
    default:
      return raw;
  }
}

// Windows-1251 uses one byte per character, so a cut at kMaxNameBytes never splits a character.
std::string_view cut_name(std::string_view name) {
  return name.substr(0, std::min(name.size(), kMaxNameBytes));
}

// Both ends are valid, so 0 and kMaxIndex are accepted.
bool valid_index(int32_t index) {
  return index >= 0 && index <= kMaxIndex;
}

}  // namespace

bool valid_type_code(int32_t type) {
  return type == kTypeBoolean || type == kTypeInt32 || type == kTypeDouble;
}

int32_t written_as_int32(double v) {
  return orv::Trunc_To_Int32(v);
}

// NaN counts as false, and -0.0 compares equal to 0.0, so it is false as well.
bool written_as_bool(double v) {
  return !std::isnan(v) && v != 0.0;
}

// Returns -1 while a server holds the tables. A negative capacity clamps to 0, and then every
// later add fails.
int32_t Space::reset(int32_t variables, int32_t groups) {
  std::lock_guard lock(mutex_);
  if (frozen_) return -1;
  variable_capacity_ = std::clamp(variables, 0, kMaxCapacity);
  group_capacity_ = std::clamp(groups, 0, kMaxCapacity);
  groups_.clear();
  group_pos_.clear();
  variables_.clear();
  variable_pos_.clear();
  dirty_.clear();
  {
    // Lock order is mutex_ then write_mutex_; accept_write takes them one after the other and
    // never nested, so the two cannot deadlock.
    std::lock_guard wlock(write_mutex_);
    written_.clear();
  }
  return 0;
}

namespace {

// Binary search over variable_pos_, which stays sorted only because add_variable inserts at this
// same position. It returns the first entry whose node number is at least `index`, so callers
// still have to compare for equality.
template <typename Pos>
auto position_of(Pos& pos, int32_t index) {
  return std::lower_bound(pos.begin(), pos.end(), index,
                          [](const auto& e, int32_t i) { return e.first < i; });
}

}  // namespace

// Groups and variables share one node-number range, so an index counts as taken if either table
// holds it.
bool Space::index_taken(int32_t index) const {
  const auto it = position_of(variable_pos_, index);
  return group_pos_.count(index) != 0 || (it != variable_pos_.end() && it->first == index);
}

// Caller holds mutex_. The pointer is valid only until variables_ grows in add_variable.
Space::Variable* Space::find_variable(int32_t index) {
  const auto it = position_of(variable_pos_, index);
  return it != variable_pos_.end() && it->first == index ? &variables_[it->second] : nullptr;
}

int32_t Space::add_group(int32_t index, std::string_view name_cp1251) {
  std::lock_guard lock(mutex_);
  if (frozen_ || !valid_index(index) || index_taken(index)) return -1;
  // A full table refuses further groups with -1.
  if (groups_.size() >= static_cast<size_t>(group_capacity_)) return -1;
  Group g;
  g.index = index;
  g.name = cut_name(name_cp1251);
  group_pos_.emplace(index, groups_.size());
  groups_.push_back(std::move(g));
  return 0;
}

int32_t Space::add_variable(int32_t index, int32_t type, int32_t group, bool readable,
                            bool writable, std::string_view name_cp1251) {
  std::lock_guard lock(mutex_);
  if (frozen_ || !valid_index(index) || !valid_type_code(type) || index_taken(index)) return -1;
  // The group must already be registered, so groups have to be added before their variables.
  if (group_pos_.count(group) == 0) return -1;
  if (variables_.size() >= static_cast<size_t>(variable_capacity_)) return -1;
  Variable v;
  v.index = index;
  v.group = group;
  v.type = type;
  v.readable = readable;
  v.writable = writable;
  v.name = cut_name(name_cp1251);
  // Inserting at the lower bound keeps the sort. The position fits in uint32_t because the
  // capacity is at most kMaxCapacity.
  variable_pos_.emplace(position_of(variable_pos_, index), index,
                        static_cast<uint32_t>(variables_.size()));
  variables_.push_back(std::move(v));
  return 0;
}

// Caller holds mutex_. ever_set lets build_init send the stored times instead of the current time.
void Space::store(Variable& v, double value, uint32_t status, int64_t source_time,
                  int64_t server_time, bool& notify) {
  v.current.value = value;
  v.current.status = status;
  v.current.source_time = source_time;
  v.current.server_time = server_time;
  v.ever_set = true;
  // Only a new value or status travels, with the times given with it: a source time is the
  // time of the last change, and the push passes the current time for every unchanged row
  // of a station without time tags, which would resend the whole table every step.
  const bool differs = std::bit_cast<uint64_t>(value) != std::bit_cast<uint64_t>(v.sent.value) ||
                       status != v.sent.status;
  // A variable enters dirty_ once per batch. Notifying only on the empty-to-nonempty step is
  // enough, because the flush thread waits only while dirty_ is empty.
  if (differs && !v.dirty) {
    v.dirty = true;
    notify = dirty_.empty();
    dirty_.push_back(static_cast<size_t>(&v - variables_.data()));
  }
}

// For example, type_code 5 with int_value 7 stored into a Boolean variable becomes 1.0.
int32_t Space::set_value(int32_t type_code, int32_t index, int32_t int_value, double double_value,
                         uint32_t status, int64_t source_time, int64_t server_time) {
  if (!valid_type_code(type_code)) return -1;
  const double raw = type_code == kTypeDouble ? double_value : static_cast<double>(int_value);
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    Variable* found = find_variable(index);
    if (found == nullptr) return -1;
    Variable& v = *found;
    store(v, to_variable_type(v.type, raw), status, source_time, server_time, notify);
  }
  // Notified after the lock is released, so the woken thread does not block on mutex_ at once.
  if (notify) changed_.notify_all();
  return 0;
}

int32_t Space::set_status(int32_t index, uint32_t status, int64_t source_time,
                          int64_t server_time) {
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    Variable* found = find_variable(index);
    if (found == nullptr) return -1;
    Variable& v = *found;
    // A status change alone makes the variable pending.
    store(v, v.current.value, status, source_time, server_time, notify);
  }
  if (notify) changed_.notify_all();
  return 0;
}

void Space::build_init(const InitSettings& settings, int64_t now_ua, FrameWriter& out) {
  std::lock_guard lock(mutex_);
  // From here on reset, add_group and add_variable return -1 until release().
  frozen_ = true;
  // Fixed from now on: the room left by growing the tables is of no further use.
  groups_.shrink_to_fit();
  variables_.shrink_to_fit();
  variable_pos_.shrink_to_fit();
  out.begin(kMsgInit);
  out.u32(kProtocolVersion);
  out.u16(settings.port);
  out.u8(settings.login_required ? kInitLoginRequired : 0);
  out.text16(settings.user);
  out.text16(settings.password);
  out.text16(settings.pki_dir);
  out.u32(static_cast<uint32_t>(groups_.size()));
  for (const Group& g : groups_) {
    out.i32(g.index);
    out.text16(cp1251_to_utf8(g.name));
  }
  out.u32(static_cast<uint32_t>(variables_.size()));
  for (Variable& v : variables_) {
    out.i32(v.index);
    out.i32(v.group);
    out.u8(static_cast<uint8_t>(v.type));
    out.u8(static_cast<uint8_t>((v.readable ? kAccessRead : 0) | (v.writable ? kAccessWrite : 0)));
    out.text16(cp1251_to_utf8(v.name));
    const Value& c = v.current;
    // A variable never set still carries value 0 and kStatusWaitingForInitialData, and is sent
    // with now_ua as both times.
    if (v.ever_set) {
      out.value_record(c.value, c.status, c.source_time, c.server_time);
    } else {
      out.value_record(c.value, c.status, now_ua, now_ua);
    }
    // Everything counts as sent, so the first batch after init holds only later changes.
    v.sent = {c.value, c.status};
    v.dirty = false;
  }
  dirty_.clear();
  out.end();
}

void Space::release() {
  std::lock_guard lock(mutex_);
  // Pending changes stay queued; the next build_init sends current values and clears them.
  frozen_ = false;
}

bool Space::take_batch(FrameWriter& out) {
  std::lock_guard lock(mutex_);
  if (dirty_.empty()) return false;
  out.begin(kMsgUpdates);
  out.u32(static_cast<uint32_t>(dirty_.size()));
  // A value changed after the last batch and set back before this one stays pending. For example,
  // 5 is sent, set to 6, then set back to 5: 5 is sent again, because the dirty flag is never
  // cleared by store.
  for (const size_t pos : dirty_) {
    Variable& v = variables_[pos];
    const Value& c = v.current;
    out.i32(v.index);
    out.value_record(c.value, c.status, c.source_time, c.server_time);
    v.sent = {c.value, c.status};
    v.dirty = false;
  }
  dirty_.clear();
  out.end();
  return true;
}

bool Space::wait_changes(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  // The stop flag is set outside mutex_, so a thread stopping this wait must also call wake().
  changed_.wait(lock, [&] { return stop.load() || !dirty_.empty(); });
  return !stop.load();
}

void Space::sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, d, [&] { return stop.load(); });
}

// Taking and dropping mutex_ before notifying means a waiter that just saw the predicate false is
// already waiting, so the notification is not lost.
void Space::wake() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

bool Space::accept_write(int32_t index, double value) {
  double stored = 0;
  {
    std::lock_guard lock(mutex_);
    const Variable* found = find_variable(index);
    if (found == nullptr) return false;
    const Variable& v = *found;
    if (!v.writable) return false;
    // Only the lookup needs the table lock; the converted value is kept under write_mutex_ alone.
    // For example, 0.5 written to a Boolean is kept as 1.0.
    stored = to_variable_type(v.type, value);
  }
  std::lock_guard wlock(write_mutex_);
  // Each write overwrites the last one, so only the newest value per node is kept.
  written_[index] = stored;
  return true;
}

double Space::written(int32_t index) const {
  std::lock_guard wlock(write_mutex_);
  const auto it = written_.find(index);
  return it == written_.end() ? 0.0 : it->second;
}

size_t Space::variable_count() const {
  std::lock_guard lock(mutex_);
  return variables_.size();
}

size_t Space::pending_changes() const {
  std::lock_guard lock(mutex_);
  return dirty_.size();
}

}  // namespace orv::fexlor4
