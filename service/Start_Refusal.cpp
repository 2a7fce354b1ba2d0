/*
 * Keeps the refusal the pages show in a mutex-guarded global. It decides whether the station files
 * are refused by reading them the way start-up does. Station_Files_Watch stats both paths at each
 * check and reads them again only once a change has stood still for a whole interval.
 * last_start_refused walks the service log from its end.
 */
#include "service/Start_Refusal.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <utility>

#include "platform/file_system.h"

namespace orv {

namespace {

std::mutex refusal_mutex;
Start_Refusal refusal;  // under refusal_mutex

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same(const Station_Files_Watch::Stamp& a, const Station_Files_Watch::Stamp& b) {
  // The presence flags and inodes count too, so a file replaced by rename with the same size and
  // times still differs.
  return a.cfg == b.cfg && a.kp == b.kp && a.cfg_ino == b.cfg_ino && a.kp_ino == b.kp_ino &&
         a.cfg_size == b.cfg_size && a.kp_size == b.kp_size &&
         same_time(a.cfg_mtime, b.cfg_mtime) && same_time(a.kp_mtime, b.kp_mtime) &&
         same_time(a.cfg_ctime, b.cfg_ctime) && same_time(a.kp_ctime, b.kp_ctime);
}

void stamp_of(const std::string& path, bool& there, ino_t& ino, off_t& size, timespec& mtime,
              timespec& ctime) {
  struct stat st {};
  there = ::stat(path.c_str(), &st) == 0;
  // A missing file leaves the Stamp's zero defaults, so two stamps of an absent file compare
  // equal.
  if (!there) return;
  ino = st.st_ino;
  size = st.st_size;
  mtime = st.st_mtim;
  ctime = st.st_ctim;
}

Station_Files_Watch::Stamp stamp_now(const std::string& dir) {
  Station_Files_Watch::Stamp s;
  stamp_of(dir + "iec101.cfg", s.cfg, s.cfg_ino, s.cfg_size, s.cfg_mtime, s.cfg_ctime);
  stamp_of(dir + "iec101kp.cfg", s.kp, s.kp_ino, s.kp_size, s.kp_mtime, s.kp_ctime);
  return s;
}

// A file the start reads: false when there is none; EConfigError when it cannot be read.
bool station_file(const std::string& dir, const char* name, std::string& text) {
  struct stat st {};
  // Any stat failure counts as no file; only a file that exists but cannot be read throws.
  if (::stat((dir + name).c_str(), &st) != 0) return false;
  if (!read_file(dir + name, text)) throw EConfigError(name, 0, "file", "cannot be read");
  return true;
}

}  // namespace

void set_start_refusal(const EConfigError& e) {
  std::lock_guard lock(refusal_mutex);
  // Callers of start_refusal get a copy made under the lock, never the shared object.
  refusal = Start_Refusal{e.file, e.line, e.field, e.what()};
}

Start_Refusal start_refusal() {
  std::lock_guard lock(refusal_mutex);
  return refusal;
}

void clear_start_refusal() {
  std::lock_guard lock(refusal_mutex);
  refusal = Start_Refusal{};
}

namespace {

// The parse goes into a throwaway scratch; only whether it throws EConfigError matters, and other
// exceptions propagate.
std::optional<EConfigError> refusal_of(const std::string& dir) {
  try {
    std::string cfg, kp;
    // Without "iec101.cfg" the start reads nothing at all.
    if (!station_file(dir, "iec101.cfg", cfg)) return std::nullopt;
    const bool has_kp = station_file(dir, "iec101kp.cfg", kp);
    TIec101_Scratch scratch;
    Read_Iec101_Cfg_Text(scratch.tables(), &cfg, has_kp ? &kp : nullptr);
    return std::nullopt;
  } catch (const EConfigError& e) {
    return e;
  }
}

}  // namespace

bool station_files_refused(const std::string& dir, std::string& error) {
  const std::optional<EConfigError> e = refusal_of(dir);
  if (e) error = e->what();
  return e.has_value();
}

Station_Files_Watch::Station_Files_Watch(std::string dir)
    : dir_(std::move(dir)), last_(stamp_now(dir_)), read_(last_) {}

bool Station_Files_Watch::check() {
  const Stamp now = stamp_now(dir_);
  const bool still = same(now, last_);
  last_ = now;
  // Traced for an upload. At the first check after the change, still is false, so nothing happens.
  // At the next check with the same stamp, the files are read. A further change waits another
  // interval. A stamp equal to read_ is not read twice.
  if (!still || same(now, read_)) return false;
  read_ = now;
  const std::optional<EConfigError> e = refusal_of(dir_);
  // Files changed and still refused: the pages tell the cause of now.
  if (e) set_start_refusal(*e);
  return !e.has_value();
}

bool last_start_refused(std::string_view log_text) {
  while (!log_text.empty()) {
    // One trailing newline goes per round, then the text after the last remaining newline is the
    // newest line.
    if (log_text.back() == '\n') log_text.remove_suffix(1);
    const size_t start = log_text.rfind('\n');
    const std::string_view line =
        start == std::string_view::npos ? log_text : log_text.substr(start + 1);
    if (line.find(kStationFilesTakenAgain) != std::string_view::npos) return false;
    // A line holding " ERR " and a station file name counts as a refusal. The kp name needs its
    // own search because " ERR iec101.cfg" does not match it.
    if (line.find(" ERR iec101.cfg") != std::string_view::npos ||
        line.find(" ERR iec101kp.cfg") != std::string_view::npos)
      return true;
    log_text = start == std::string_view::npos ? std::string_view() : log_text.substr(0, start);
  }
  return false;
}

}  // namespace orv
