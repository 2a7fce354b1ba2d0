/*
 * Holds back repeated log lines: the first line of a burst passes, later ones inside the window
 * are only counted, and when the window has passed their summary goes to the writer. Each
 * Log_Burst joins a process-wide list when built and leaves it when destroyed, so the free
 * functions reach every live one. They take the list's mutex before each burst's own mutex.
 */
#include "service/Log_Burst.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orv {

namespace {

// Every burst of the process, for the periodic flush.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Log_Burst*>& registry() {
  static std::vector<Log_Burst*> r;
  return r;
}

}  // namespace

Log_Burst::Log_Burst(Summary_Writer writer, Clock::duration window, std::size_t max_sources)
    : writer_(std::move(writer)), window_(window), max_sources_(max_sources) {
  std::lock_guard lock(registry_mutex());
  registry().push_back(this);
}

Log_Burst::~Log_Burst() {
  std::lock_guard lock(registry_mutex());
  auto& r = registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

// Only the line that opens a burst returns true; every later one is counted in held_. Flushing
// first lets an elapsed window close or write its summary before this line is judged.
bool Log_Burst::admit(const std::string& source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  flush_locked(now);
  if (!open_) {
    open_ = true;
    window_start_ = now;
    return true;
  }
  ++held_.lines;
  // Once max_sources_ sources are known, a new one only sets more_sources; held_.source keeps the
  // first source seen.
  if (sources_.size() < max_sources_) {
    if (sources_.insert(source).second && sources_.size() == 1) held_.source = source;
  } else if (sources_.count(source) == 0) {
    held_.more_sources = true;
  }
  held_.sources = sources_.size();
  return false;
}

void Log_Burst::flush(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  flush_locked(now);
}

void Log_Burst::write_held() {
  std::lock_guard lock(mutex_);
  write_held_locked();
}

void Log_Burst::flush_locked(Clock::time_point now) {
  if (!open_ || now - window_start_ < window_) return;
  if (held_.lines == 0) {
    open_ = false;  // a quiet minute: the next line starts a new burst
    return;
  }
  write_held_locked();
  // The summary opens the next minute: lines go on being held back while they keep coming.
  window_start_ = now;
}

void Log_Burst::write_held_locked() {
  if (held_.lines == 0) return;
  if (writer_) writer_(held_);
  held_ = Held{};
  sources_.clear();
}

void Log_Burst::reset() {
  std::lock_guard lock(mutex_);
  open_ = false;
  held_ = Held{};
  sources_.clear();
}

void flush_log_bursts(Log_Burst::Clock::time_point now) {
  std::lock_guard lock(registry_mutex());
  for (Log_Burst* b : registry()) b->flush(now);
}

void write_held_log_bursts() {
  std::lock_guard lock(registry_mutex());
  for (Log_Burst* b : registry()) b->write_held();
}

void reset_log_bursts() {
  std::lock_guard lock(registry_mutex());
  for (Log_Burst* b : registry()) b->reset();
}

// Three sources with more_sources give "more than 3 " plus plural; a single source gives its own
// name.
std::string burst_sources_text(const Log_Burst::Held& held, const std::string& plural) {
  if (held.sources == 1 && !held.more_sources) return held.source;
  return (held.more_sources ? "more than " : "") + std::to_string(held.sources) + " " + plural;
}

}  // namespace orv
