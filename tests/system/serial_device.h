#pragma once
// A serial line's device in the end-to-end tests: the simulator's pty behind a link that the
// configuration names, as an adapter behind a path that stays the same.

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "service/daemon_process.h"

namespace orv::test {

// Points `link` at `target` in one step (a new link renamed over the old one); false on failure.
inline bool point_link_at(const std::string& target, const std::string& link) {
  const std::string next = link + ".next";
  std::remove(next.c_str());
  return ::symlink(target.c_str(), next.c_str()) == 0 &&
         std::rename(next.c_str(), link.c_str()) == 0;
}

// Attempts to open the line's port that failed, read from its exchange trace.
inline size_t failed_opens(const std::string& trace_path) {
  const std::string trace = orv::daemon_test::read_all(trace_path);
  size_t n = 0;
  for (size_t at = trace.find(" ComHandle -1\n"); at != std::string::npos;
       at = trace.find(" ComHandle -1\n", at + 1))
    ++n;
  return n;
}

// Lines of the log file at `path` whose text after the time starts with `start`.
inline std::vector<std::string> log_lines_starting(const std::string& path,
                                                   const std::string& start) {
  std::vector<std::string> out;
  for (const std::string& line : daemon_test::text_lines(daemon_test::read_all(path))) {
    const auto text = daemon_test::after_log_time(line);
    if (text && text->starts_with(start)) out.push_back(*text);
  }
  return out;
}

}  // namespace orv::test
