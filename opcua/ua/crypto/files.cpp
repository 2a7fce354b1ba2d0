/*
 * POSIX helpers for the certificate folder: a bounded read, a write that replaces a file through a
 * temporary one, and folder creation with parents. Each returns false on failure; write and
 * make_folder also put text built from errno into `error`. Both set the exact mode afterwards,
 * since the mode given to open or mkdir is reduced by the umask.
 */
#include "opcua/ua/crypto/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::ua::crypto::files {
namespace {

std::string reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool read(const std::string& path, std::string& out, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The limit is checked before appending, so a file of exactly `limit` bytes passes, while a
    // longer one fails with part of it left in out.
    if (n < 0 || out.size() + static_cast<size_t>(n) > limit) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool write(const std::string& path, std::string_view data, mode_t mode, std::string& error) {
  std::string temp = path + ".new";
  // The temporary lies in the target's folder, so the rename stays within one file system.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    error = reason("cannot create", temp);
    return false;
  }
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename can make it visible under the real name.
  if (ok) ok = ::fsync(fd) == 0;
  if (!ok) error = reason("cannot write", temp);
  if (::close(fd) != 0 && ok) {
    error = reason("cannot write", temp);
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = reason("cannot replace", path);
    ok = false;
  }
  // Any failure removes the temporary; the target stays as it was.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool make_folder(const std::string& path, mode_t mode, std::string& error) {
  if (path.empty()) {
    error = "no folder given";
    return false;
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    struct stat st {};
    // A parent is created only when stat fails, with the same mode as the folder.
    if (::stat(parent.c_str(), &st) != 0 && !make_folder(parent, mode, error)) return false;
  }
  // EEXIST is tolerated; the stat below then checks that the existing path is a folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    error = reason("cannot create", path);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a folder: " + path;
    return false;
  }
  if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) {
    error = reason("cannot set the mode of", path);
    return false;
  }
  return true;
}

}  // namespace orv::ua::crypto::files
