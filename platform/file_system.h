#pragma once
// Small path and file helpers (POSIX).

#include <sys/types.h>
#include <string>
#include <string_view>

namespace orv {

bool file_exists(const std::string& path);  // a regular file (or a link to one)
bool directory_exists(const std::string& path);
// "/a/b/c.txt" -> "/a/b/" (with the trailing slash); "" when there is no slash.
std::string extract_file_dir(std::string_view path);
// "/a/b/c.txt" -> "c.txt".
std::string extract_file_name(std::string_view path);

// Replaces the file in one step: a temporary file in the same folder, written, fsynced and
// renamed over the target (the folder is fsynced too). On failure the old file stays and
// EInOutError is thrown. `mode` applies to the new file.
void write_file_atomic(const std::string& path, std::string_view content, mode_t mode = 0644);

// Whole file as bytes; false when it cannot be read.
bool read_file(const std::string& path, std::string& content);

}  // namespace orv
