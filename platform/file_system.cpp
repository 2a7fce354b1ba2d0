/*
 * Provides POSIX file helpers: stat-based existence checks, splitting a path at its last slash,
 * reading a whole file, and replacing a file by writing a unique temporary file beside it and
 * renaming it over the target. Failures while writing throw EInOutError, carrying the errno text
 * and code. Failures while reading return false with errno left set.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <utility>

#include "platform/errors.h"

namespace orv {

namespace {

[[noreturn]] void throw_io(const std::string& what, const std::string& path, int err) {
  throw EInOutError(what + " '" + path + "': " + std::strerror(err), err);
}

// write may accept fewer bytes than asked, so the loop continues until the view is empty. It
// retries on EINTR; on false, errno holds the failing write's error.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool file_exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string extract_file_dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  // Keeps the trailing slash: "a/b.txt" gives "a/", and "b.txt" gives "".
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string extract_file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void write_file_atomic(const std::string& path, std::string_view content, mode_t mode) {
  // The temporary file sits in the target's folder, so rename stays on one filesystem. mkostemp
  // replaces the six X's.
  std::string tmp = path + ".tmp.XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw_io("Cannot create a temporary file for", path, errno);

  // Holds the first failed stage; errno is saved before close and unlink can change it.
  const char* step = nullptr;
  if (::fchmod(fd, mode) != 0) {
    step = "Cannot set the mode of";
  } else if (!write_all(fd, content)) {
    step = "Cannot write";
  } else if (::fsync(fd) != 0) {
    step = "Cannot flush";
  }
  if (step != nullptr) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_io(step, path, err);
  }
  // close can report a delayed write error.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_io("Cannot write", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_io("Cannot replace", path, err);
  }
  // The rename is durable only once the folder's entry is on disk.
  const std::string dir = extract_file_dir(path);
  // An empty dir means the path has no slash, so the current folder is synced. Failure here is
  // ignored because the file is already replaced.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool read_file(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Built locally, so content stays untouched when reading fails.
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      // Restores read's errno in case close overwrote it.
      errno = err;
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  content = std::move(data);
  return true;
}

}  // namespace orv
