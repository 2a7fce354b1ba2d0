#pragma once
// Log files that cannot fill the flash: each file is capped and keeps one previous generation
// ("<file>.1"), and a group of files (the exchange traces of every line) can share a total cap.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace orv {

// Cap of the service's own log files.
inline constexpr uint64_t kLogCapBytes = 1024 * 1024;

// Appends the line and LF to `path`, creating the file when missing. A file that the line
// would take past `cap` is first renamed to "<path>.1" (replacing the generation before), so
// the file and its previous generation never hold much more than twice the cap. False on an
// I/O error; never throws. Serialised within the process.
bool append_capped_line(const std::string& path, std::string_view line,
                        uint64_t cap = kLogCapBytes);

// Files capped each as append_capped_line does, and together (previous generations included)
// kept under a total cap: before a line would pass it, the generation written least recently
// is deleted, and so on until the line fits. The group counts what it wrote and, at the first
// write into a folder, the files already there whose names `member` accepts (a previous run's
// generations); the sizes of members nobody writes through the group are read only then.
// Thread-safe.
class CappedLogGroup {
 public:
  using Member = std::function<bool(std::string_view file_name)>;
  CappedLogGroup(uint64_t total_cap, Member member);

  // False on an I/O error (the line is lost); never throws.
  bool append(const std::string& path, std::string_view line, uint64_t file_cap);

  uint64_t total_cap() const;
  void set_total_cap(uint64_t bytes);
  // Bytes held by the group's files as counted.
  uint64_t total_bytes() const;
  // Forgets every file and folder (the next write counts the folder again).
  void reset();

 private:
  struct Generation {
    uint64_t bytes = 0;
    uint64_t written = 0;  // order of the last write; 0: nothing there
  };
  struct File {
    Generation current, previous;
  };
  void scan_folder(const std::string& folder);
  File& file_of(const std::string& path);
  bool drop_oldest();

  mutable std::mutex mutex_;
  uint64_t total_cap_;
  Member member_;
  uint64_t total_ = 0;
  uint64_t clock_ = 0;
  std::map<std::string, File> files_;  // by path of the current generation
  std::set<std::string> folders_;
};

}  // namespace orv
