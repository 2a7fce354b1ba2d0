#pragma once
// The configuration files of the program folder as the window loads them: read into the
// tables and settings as the service's start-up reads them, and judged as the service's
// upload check judges them, so that a file that did not load is reported and is not replaced
// by what the window shows without the user's word.
//
// Main thread only.

#include <initializer_list>
#include <string>
#include <vector>

namespace dravelin {

// A file that failed to load (or that the service would refuse).
struct FileProblem {
  std::string file;    // "iec101.cfg", "iec101kp.cfg" or "cnf.ini"
  std::string reason;  // UTF-8: "<file>:<line>: <reason>", or "<file>: <reason>"
};

// Reads "iec101.cfg" (with "iec101kp.cfg") and "cnf.ini" of the program folder into the tables
// and settings: cnf.ini even when the station files fail. Returns one problem per file that
// exists and did not read, or that the upload check refuses; a missing file is no problem.
std::vector<FileProblem> load_configuration();

// The problems among `files`.
std::vector<FileProblem> problems_of(const std::vector<FileProblem>& all,
                                     std::initializer_list<const char*> files);

}  // namespace dravelin
