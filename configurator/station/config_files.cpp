/*
 * Loads the three configuration files of the program folder and reports which of them failed. Each
 * file that exists is read and run through the service's upload check, giving at most one problem
 * per file. The service start-up then loads the station files into the tables, and its failure is
 * added only for a file not already reported, so no file name appears twice. cnf.ini is read into
 * the settings last, whatever happened before. problems_of then picks out the problems that belong
 * to one dialog's files.
 */
#include "configurator/station/config_files.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "engine/Arrays_and_varibles.h"
#include "platform/cp1251.h"
#include "platform/file_system.h"
#include "service/Cnf_Ini.h"
#include "service/Iec101_Cfg.h"
#include "service/Upload_Check.h"
#include "service/u_daemon_core.h"

namespace dravelin {

namespace {

// Station files come before cnf.ini; the names double as the file keys of FileProblem and of
// problems_of.
constexpr const char* kFiles[] = {"iec101.cfg", "iec101kp.cfg", "cnf.ini"};

bool listed(const std::vector<FileProblem>& v, const std::string& file) {
  return std::any_of(v.begin(), v.end(), [&](const FileProblem& p) { return p.file == file; });
}

// The texts of the service are Windows-1251.
std::string reason_of(const std::exception& e) {
  return orv::cp1251_to_utf8(orv::startup_error_text(e));
}

}  // namespace

std::vector<FileProblem> load_configuration() {
  std::vector<FileProblem> problems;
  const std::string dir = Program_Dir();
  for (const char* name : kFiles) {
    const std::string path = dir + name;
    std::error_code ec;
    // The error_code form does not throw: a folder that cannot be examined counts as a missing
    // file, and a missing file is skipped without a problem.
    if (!std::filesystem::exists(path, ec)) continue;
    std::string content;
    // A file that exists but cannot be read gets a fixed reason, and the continue skips its upload
    // check so it is reported only once.
    if (!orv::file_exists(path) || !orv::read_file(path, content)) {
      problems.push_back({name, std::string(name) + ": файл не читается"});
      continue;
    }
    try {
      // The check reports a refusal by throwing; its text, converted to UTF-8, becomes the reason.
      orv::check_config_upload(name, content, dir);
    } catch (const std::exception& e) {
      problems.push_back({name, reason_of(e)});
    }
  }

  // The start-up names the failing file in EConfigError; if the upload check already reported that
  // file, its first reason is kept. Any other exception is charged to iec101.cfg.
  try {
    Init_Service();
  } catch (const orv::EConfigError& e) {
    if (!listed(problems, e.file)) problems.push_back({e.file, reason_of(e)});
  } catch (const std::exception& e) {
    if (!listed(problems, "iec101.cfg")) problems.push_back({"iec101.cfg", reason_of(e)});
  }
  // The start-up stops at a station file it cannot read; the settings are read all the same,
  // or the station dialog would offer (and save) their defaults.
  Read_Cnf_Ini(Cnf_Ini_Path());
  return problems;
}

// Keeps the order of `all`; each problem is copied at most once, even if a name repeats in
// `files`.
std::vector<FileProblem> problems_of(const std::vector<FileProblem>& all,
                                     std::initializer_list<const char*> files) {
  std::vector<FileProblem> out;
  for (const FileProblem& p : all) {
    if (std::any_of(files.begin(), files.end(), [&](const char* f) { return p.file == f; }))
      out.push_back(p);
  }
  return out;
}

}  // namespace dravelin
