/*
 * Opens text files by a mode letter and, when the global register exists, records each attempt
 * with its mode and outcome. An append that fails on a missing file is retried by creating the
 * file exclusively and then appending. The other routines build paths with '/' as separator, check
 * that a file's directory exists and report a missing one to the message ring, and form
 * time-stamped names.
 */
#include "engine/LibFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/u_MessBuff.h"
#include "platform/cp1251.h"
#include "platform/file_system.h"

std::unique_ptr<TFopList> FopList;

namespace orv {
namespace {

constexpr char kSep = '/';

std::string open_error_text(const std::string& name, char mode) {
  return W("ERROR:Не открывается файл:") + name + " mode=" + std::string(1, mode);
}

void record_attempt(const std::string& name, char mode, bool ok) {
  if (FopList) FopList->Add(name, mode, ok);
}

// Only a name that lstat reports as absent counts as missing; any other failure, or a dangling
// symbolic link (which lstat still finds), leaves the append open failing.
bool is_missing(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) != 0 && errno == ENOENT;
}

// Creates the file only when nothing stands there yet, so an existing file is never emptied.
bool create_if_missing(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // EEXIST means another creator got there first; the file now exists, so the append open may go
  // ahead.
  return errno == EEXIST;
}

std::string_view trim_blanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

}  // namespace
}  // namespace orv

bool OpenTextFile(orv::TextFile& f, const std::string& name, char mode, std::string& err) {
  err.clear();
  f.close();
  // An unknown letter is recorded with register flag 1 and gets no error text.
  if (mode != 'r' && mode != 'w' && mode != 'a') {
    orv::record_attempt(name, mode, false);
    return false;
  }
  bool ok = f.open(name, mode);
  if (!ok && mode == 'a' && orv::is_missing(name)) {
    // The file is created as a write open would, then opened for appending.
    ok = orv::create_if_missing(name) && f.open(name, 'a');
    if (!ok) err = orv::open_error_text(name, 'w');
    // A created file leaves two register entries with the same outcome: this 'w' entry and the 'a'
    // entry below.
    orv::record_attempt(name, 'w', ok);
  } else if (!ok) {
    err = orv::open_error_text(name, mode);
  }
  orv::record_attempt(name, mode, ok);
  return ok;
}

// A negative capacity becomes 0, and such a register ignores every Add.
TFopList::TFopList(int32_t capacity)
    : names_(static_cast<size_t>(std::max<int32_t>(capacity, 0))),
      flags_(static_cast<size_t>(std::max<int32_t>(capacity, 0)), 0),
      capacity_(std::max<int32_t>(capacity, 0)) {}

void TFopList::Add(std::string_view name, char mode, bool ok) {
  std::lock_guard<std::mutex> lock(mu_);
  if (count_ >= capacity_) return;
  int32_t fl = 1;
  if (mode == 'a') fl = 8;
  if (mode == 'r') fl = 2;
  if (mode == 'w') fl = 4;
  // Example: a successful 'r' open stores 2 + 16 = 18, and a failed unknown mode stores 1.
  if (ok) fl += 16;
  names_[static_cast<size_t>(count_)] = name;
  flags_[static_cast<size_t>(count_)] = fl;
  ++count_;
}

std::string TFopList::ItemText(int32_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (i < 0 || i >= count_) return orv::W("TFopList[] ??? плохой индекс");
  const int32_t fl = flags_[static_cast<size_t>(i)];
  char letter = '?';
  // Flag 1 matches none of these tests and shows as '?'.
  if (fl & 2) {
    letter = 'r';
  } else if (fl & 4) {
    letter = 'w';
  } else if (fl & 8) {
    letter = 'a';
  }
  std::string r = " \"";
  r += letter;
  r += "\" ";
  r += (fl & 16) ? std::string("Ok ") : orv::W("НЕТ");
  r += orv::W(" файл: ");
  r += names_[static_cast<size_t>(i)];
  return r;
}

int32_t TFopList::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

TSubDir::TSubDir(std::string_view dir, std::string_view sub) : path_(JoinDirFile(dir, sub)) {}

std::string JoinDirFile(std::string_view dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  std::string r(dir);
  // Example: "/log" and "/log/" both join with "a.txt" to give "/log/a.txt".
  if (r.back() != orv::kSep) r += orv::kSep;
  r += file;
  return r;
}

std::string IncludeBackslash(std::string_view s) {
  std::string r(s);
  if (!r.empty() && r.back() != orv::kSep) r += orv::kSep;
  return r;
}

bool CheckFileDir(std::string_view dir, std::string_view fileName, std::string& path,
                  std::string_view context, bool quiet) {
  // Existence is tested on dir as given, while the path is built from dir with blanks trimmed from
  // both ends.
  const bool ok = dir.empty() || orv::directory_exists(std::string(dir));
  path = JoinDirFile(orv::trim_blanks(dir), fileName);
  if (!ok && !context.empty() && !quiet) {
    // The report's lines are separated by carriage returns.
    std::string text = orv::W("ERROR! Нет каталога для файла!");
    text += '\r';
    text += orv::W("каталог:");
    text += dir;
    text += '\r';
    text += orv::W("файл:");
    text += fileName;
    text += '\r';
    text += context;
    PutToMessBuff(1, text, 0.0);
  }
  return ok;
}

std::string TimeStampFileName(std::string_view name, std::string_view suffix, orv::TDateTime t) {
  return std::string(name) + orv::FormatDateTime("mmddhhnnss", t) + std::string(suffix);
}

bool CheckBareFileName(std::string_view /*name*/) {
  return false;
}
