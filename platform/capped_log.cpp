/*
 * Keeps log files within byte caps by renaming a full file to "<path>.1", which replaces the
 * generation before it. A group also deletes its least recently written generations until a new
 * line fits under a total cap. append_capped_line uses one process-wide mutex, and each
 * CappedLogGroup its own. A group append scans the file's folder once, finds or creates the file's
 * record, rotates the file, evicts old generations, writes, and then updates the counts. clock_ is
 * a counter that stamps every counted generation in write order, with 0 meaning empty, and
 * drop_oldest picks the lowest stamp.
 */
#include "platform/capped_log.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/text_file.h"

namespace orv {

namespace {

constexpr std::string_view kPrevious = ".1";

std::mutex& single_mutex() {
  // A function-local static, so every append_capped_line call in the process shares one mutex from
  // its first use.
  static std::mutex m;
  return m;
}

// Size and modification time of a regular file; false when there is none.
bool regular_file(const std::string& path, uint64_t& bytes, timespec& modified) {
  struct stat st {};
  // stat follows links; directories and other non-regular entries count as absent.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bytes = static_cast<uint64_t>(st.st_size);
  modified = st.st_mtim;
  return true;
}

}  // namespace

bool append_capped_line(const std::string& path, std::string_view line, uint64_t cap) {
  try {
    std::lock_guard lock(single_mutex());
    uint64_t bytes = 0;
    timespec modified{};
    // A line costs its size plus LF. With a cap of 100, a 90-byte file and a 10-byte line, 90+10+1
    // = 101 > 100, so the file rotates. An empty file never rotates, so a line longer than the cap
    // still goes in. A failed rename is ignored.
    if (regular_file(path, bytes, modified) && bytes > 0 && bytes + line.size() + 1 > cap) {
      ::rename(path.c_str(), (path + std::string(kPrevious)).c_str());
    }
    return append_text_line(path, line);
  } catch (...) {
    return false;
  }
}

CappedLogGroup::CappedLogGroup(uint64_t total_cap, Member member)
    : total_cap_(total_cap), member_(std::move(member)) {}

uint64_t CappedLogGroup::total_cap() const {
  std::lock_guard lock(mutex_);
  return total_cap_;
}

void CappedLogGroup::set_total_cap(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  total_cap_ = bytes;
}

uint64_t CappedLogGroup::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void CappedLogGroup::reset() {
  std::lock_guard lock(mutex_);
  files_.clear();
  folders_.clear();
  total_ = 0;
}

void CappedLogGroup::scan_folder(const std::string& folder) {
  // The folder is marked before opendir, so a folder that fails to open is not tried again until
  // reset().
  if (!folders_.insert(folder).second) return;
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (d == nullptr) return;
  // Generations found, oldest first, so that they go before anything written from now on.
  std::vector<std::tuple<timespec, std::string, bool, uint64_t>> found;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // "x.log.1" is read as the previous generation of "x.log", and `member` is asked about the
    // base name only.
    const bool previous = name.ends_with(kPrevious);
    if (previous) name.remove_suffix(kPrevious.size());
    if (name.empty() || !member_ || !member_(name)) continue;
    const std::string path = folder + std::string(name);
    uint64_t bytes = 0;
    timespec modified{};
    if (!regular_file(path + (previous ? std::string(kPrevious) : std::string()), bytes, modified))
      continue;
    found.emplace_back(modified, path, previous, bytes);
  }
  ::closedir(d);
  // Sorting by modification time, with the previous generation first on a tie, makes the stamps
  // below follow the files' age.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const timespec& x = std::get<0>(a);
    const timespec& y = std::get<0>(b);
    if (x.tv_sec != y.tv_sec) return x.tv_sec < y.tv_sec;
    if (x.tv_nsec != y.tv_nsec) return x.tv_nsec < y.tv_nsec;
    return std::get<2>(a) && !std::get<2>(b);  // the previous generation is the older one
  });
  for (const auto& [modified, path, previous, bytes] : found) {
    File& f = files_[path];
    Generation& g = previous ? f.previous : f.current;
    g.bytes = bytes;
    g.written = ++clock_;
    total_ += bytes;
  }
}

CappedLogGroup::File& CappedLogGroup::file_of(const std::string& path) {
  // A file not found by the scan has its existing generations read on first use. The previous one
  // is stamped first, so it counts as older.
  const auto it = files_.find(path);
  if (it != files_.end()) return it->second;
  File& f = files_[path];
  uint64_t bytes = 0;
  timespec modified{};
  for (const bool previous : {true, false}) {
    if (!regular_file(path + (previous ? std::string(kPrevious) : std::string()), bytes, modified))
      continue;
    Generation& g = previous ? f.previous : f.current;
    g.bytes = bytes;
    g.written = ++clock_;
    total_ += bytes;
  }
  return f;
}

bool CappedLogGroup::drop_oldest() {
  const std::string* oldest_path = nullptr;
  Generation* oldest = nullptr;
  bool oldest_previous = false;
  for (auto& [path, f] : files_) {
    for (const bool previous : {true, false}) {
      Generation& g = previous ? f.previous : f.current;
      if (g.written == 0) continue;
      // A linear search over all generations for the lowest nonzero stamp. With none left it
      // returns false, which ends the eviction loop in append.
      if (oldest == nullptr || g.written < oldest->written) {
        oldest_path = &path;
        oldest = &g;
        oldest_previous = previous;
      }
    }
  }
  if (oldest == nullptr) return false;
  ::unlink((*oldest_path + (oldest_previous ? std::string(kPrevious) : std::string())).c_str());
  // Clamped so the count cannot wrap if it has drifted below the recorded size. A failed unlink is
  // not checked.
  total_ -= std::min(total_, oldest->bytes);
  *oldest = Generation{};
  return true;
}

bool CappedLogGroup::append(const std::string& path, std::string_view line, uint64_t file_cap) {
  try {
    std::lock_guard lock(mutex_);
    scan_folder(extract_file_dir(path));
    File& f = file_of(path);
    const uint64_t add = line.size() + 1;
    if (f.current.bytes > 0 && f.current.bytes + add > file_cap &&
        ::rename(path.c_str(), (path + std::string(kPrevious)).c_str()) == 0) {
      total_ -= std::min(total_, f.previous.bytes);
      f.previous = f.current;
      f.current = Generation{};
    }
    // With a total cap of 1000, a total of 995 and a 10-byte line, generations are dropped until
    // the total is at most 990 or nothing is left. That can include this file's own current
    // generation.
    while (total_ + add > total_cap_ && drop_oldest()) {
    }
    // A failed write changes no counts.
    if (!append_text_line(path, line)) return false;
    f.current.bytes += add;
    f.current.written = ++clock_;
    total_ += add;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace orv
