#pragma once
// File helpers of the certificate folder: errors come back as text, nothing throws.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::ua::crypto::files {

// False when the file is missing, unreadable or longer than `limit`.
bool read(const std::string& path, std::string& out, size_t limit = 1 << 20);

// Replaces the file through a temporary one and a rename: a crash leaves the old content or
// the new, never half of it.
bool write(const std::string& path, std::string_view data, mode_t mode, std::string& error);

// Creates the folder and its parents as needed; the folder itself gets `mode`.
bool make_folder(const std::string& path, mode_t mode, std::string& error);

}  // namespace orv::ua::crypto::files
