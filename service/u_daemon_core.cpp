#include "service/u_daemon_core.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "engine/Arrays_and_varibles.h"
#include "engine/LibTo.h"
#include "engine/m_ErrArm.h"
#include "engine/u_MessBuff.h"
#include "engine/u_PJoint.h"
#include "engine/u_TypeIdent.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "service/Cnf_Ini.h"
#include "service/Http_Request.h"
#include "service/Iec101_Cfg.h"
#include "service/Log_Burst.h"
#include "service/OPC_UA_Thread.h"
#include "service/Opros_start_stop.h"
#include "service/Service_Log.h"
#include "service/Start_Refusal.h"
#include "service/Stop_Signal.h"
#include "service/Tag_Push.h"
#include "service/Watchdog_Hooks.h"
#include "service/rpi_get_info.h"

std::atomic<bool> Service_Running{false};
std::atomic<int32_t> Loop_Round{0};
std::atomic<bool> Watchdog_Spawned{false};
std::unique_ptr<TTagSignalList> TagSignalList;

namespace {

constexpr int32_t kLoopRoundLimit = 2047483647;
constexpr int64_t kLoopSleepMs = 100;
// How often a refused start looks at the station files again.
constexpr int64_t kRefusedCheckMs = 5000;
// About every 10 s the heap's free pages go back to the system.
constexpr int64_t kTrimEveryRounds = 100;
// 27 decimal (033 octal): write and execute removed for group and others.
constexpr mode_t kUmask = 27;

int32_t left_running = 0;

// Every standard stream on "/dev/null".
void streams_to_dev_null() {
  const int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0) return;
  for (int target = 0; target <= 2; ++target) {
    if (fd != target) ::dup2(fd, target);
  }
  if (fd > 2) ::close(fd);
}

// Fork with the parent ending at once (exit code 0).
void fork_and_leave_parent() {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("Error forking the process");
  if (pid > 0) std::_Exit(0);
}

void detach() {
  fork_and_leave_parent();
  if (::setsid() < 0) throw std::runtime_error("Impossible to create an independent session");
  {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd >= 0) {
      ::dup2(fd, STDIN_FILENO);
      ::dup2(fd, STDOUT_FILENO);
      if (fd > STDERR_FILENO) ::close(fd);
    }
    ::close(STDERR_FILENO);
  }
  fork_and_leave_parent();
  // Only in the worker: a session leader that ignored SIGCHLD would have a worker that ends
  // before it leaves reaped by the kernel, and its exit status would reach no one.
  ::signal(SIGCHLD, SIG_IGN);
  streams_to_dev_null();
  ::umask(kUmask);
  if (::chdir("/") != 0) {
    // Program_Path is absolute: nothing depends on the working directory.
  }
}

void set_tag_rows(bool quality_one, bool first_opros) {
  std::lock_guard lock(Tag_Table_Lock);
  for (int32_t r = 1; r <= Max_Tags; ++r) {
    TIndent& row = Tag_Table[static_cast<size_t>(r)];
    if (quality_one) row.Quality = 1;
    if (first_opros) row.FirstOpros = true;
  }
}

[[noreturn]] void startup_failed(const std::string& message) {
  orv::write_held_log_bursts();
  orv::service_log_startup_error(message);
  // The file has its line already (or the same one from the worker before).
  orv::set_log_copy(nullptr);
  orv::log_err(message);
  // Threads of a half-done start may still run: leave without static destructors.
  std::_Exit(1);
}

// The board has little memory and the worker runs some 50 threads: one malloc arena per thread
// would keep the free room of each. Large blocks get pages of their own, given back when freed
// (a fixed threshold: glibc would otherwise raise it after the start-up's large frees).
void set_heap_options() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

// A fatal halt's line, after the counts held for the logs.
void fatal_log_line(const std::string& line) {
  orv::write_held_log_bursts();
  orv::service_log_line(line);
}

// The station files refused: the web server runs alone with the settings of "cnf.ini", so that
// the files can be downloaded and good ones uploaded; polling and OPC UA stay off. Without a
// web server there is no way in from outside: the worker ends as any failed start does, and
// the supervisor starts it again.
void take_refused_start(const orv::EConfigError& e) {
  const std::string reason = orv::startup_error_text(e);
  Read_Cnf_Ini(Cnf_Ini_Path());
  Station_Count = 0;
  const std::string cnf_note = Cnf_Ini_Defaults_Note(Cnf_Ini_Path());
  if (!UseWebServer) {
    startup_failed(reason + "; " +
                   (cnf_note.empty() ? "the web server is off in cnf.ini" : cnf_note) +
                   ": the worker ends and is started again");
  }
  orv::service_log_startup_error(reason +
                                 "; polling and OPC UA are off, the web server takes good files");
  if (!cnf_note.empty()) orv::log_wrn(cnf_note);
  orv::set_start_refusal(e);
  orv::start_web_server();
}

// The loop of a refused start: it ends for a fresh worker when "cnf.ini" is uploaded or the
// station files read again (an upload, or a file mended on the board).
void refused_loop() {
  orv::Station_Files_Watch watch(Program_Dir());
  int64_t next_check = orv::SteadyMs() + kRefusedCheckMs;
  while (Service_Running.load() && !orv::stop_signalled()) {
    orv::SleepMs(kLoopSleepMs);
    if (Reconfigure_Requested.load()) return;
    if (orv::SteadyMs() < next_check) continue;
    next_check = orv::SteadyMs() + kRefusedCheckMs;
    if (watch.check()) {
      orv::service_log_line("station files read now: the worker makes way for a fresh one");
      return;
    }
  }
}

// A start that takes the station files after refused ones says so.
void log_taken_again() {
  constexpr std::streamoff kTail = 64 * 1024;
  std::ifstream in(Program_Dir() + "log_service.txt", std::ios::binary | std::ios::ate);
  if (!in) return;
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - kTail);
  std::string tail(static_cast<size_t>(std::max<std::streamoff>(0, size - from)), '\0');
  in.seekg(from);
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return;
  if (orv::last_start_refused(tail))
    orv::service_log_line(std::string(orv::kStationFilesTakenAgain) +
                          " (stations: " + std::to_string(Station_Count.load()) + ")");
}

void main_loop() {
  int64_t rounds = 0;
  while (Service_Running.load() && !orv::stop_signalled()) {
    Loop_Round = orv::next_loop_round(Loop_Round.load());
    Push_Tag_Values(0);
    // Free room inside the heap stays resident: the start-up (configuration read twice, lines,
    // tags, first push) leaves some, and so does every flood of web connections that ends.
    if (rounds++ % kTrimEveryRounds == 0) ::malloc_trim(0);
    orv::SleepMs(kLoopSleepMs);
    if (Reconfigure_Requested.load()) Service_Running = false;
  }
}

}  // namespace

void Init_Service() {
  One_Hour = 1.0 / 24.0;
  set_tag_rows(true, false);
  // Decimal separator: every number conversion of the service uses "." already.
  // Kept to the end of the process; created once.
  if (!MessBuff) MessBuff = std::make_unique<TMessBuff>(1000);
  if (!ErrLstArm) ErrLstArm = std::make_unique<TErrLstArm>();
  if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
  if (!KpList) KpList = std::make_unique<TKpList>();
  if (!ArmSignals) ArmSignals = std::make_unique<TArmSignals>();
  Read_Iec101_Cfg(Program_Dir() + "iec101.cfg", "");
  Read_Cnf_Ini(Cnf_Ini_Path());
}

bool Start_Service(const orv::Opros_Start_Options& options) {
  TIec101_Read_Notes notes;
  Read_Iec101_Cfg(Program_Dir() + "iec101.cfg", "", &notes);
  // Read as ever, but most likely a fault: one line each.
  for (const orv::EConfigError& w : notes.warnings) orv::log_wrn(w.what());
  if (!TagCategoryList1) TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
  if (!TagCategoryList2) TagCategoryList2 = std::make_unique<TTagCategoryList>(2);
  if (!TagSignalList) TagSignalList = std::make_unique<TTagSignalList>();
  Count_Signal_Totals();
  set_tag_rows(false, true);
  orv::start_opros(options);
  return true;
}

void Stop_Service() {
  // 1. No client write reaches a command slot after this.
  const bool ua_stopped = Stop_OPC_UA_Server(orv::kStop_OPC_UA_Ms);
  if (!ua_stopped) orv::log_err("OPC UA server did not stop in time");
  // 2. Running requests (an upload's answer) finish; no page reads the lines after this.
  try {
    Stop_Web_Server(orv::kStop_Web_Drain_Ms);
  } catch (...) {
    // A failure to deactivate the HTTP server is of no consequence here.
  }
  // 3. The lines. While the OPC UA server thread may still call the write routing, their
  // objects must stay: they are only told to stop.
  if (ua_stopped) {
    left_running = orv::stop_and_join_lines(orv::kStop_Lines_Ms);
  } else {
    left_running = Thread_Count.load();
    Stop_Opros();
  }
}

int Daemon_Main(int argc, char** argv) {
  // A peer that goes away (TCP station, HTTP client, the OPC UA server process) must not end the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
  set_heap_options();
  Program_Path = orv::resolve_program_path(std::getenv(kProgram_Path_Variable));
  orv::set_log_copy(&orv::service_log_line);
  orv::set_fatal_log(&fatal_log_line);

  bool refused = false;
  try {
    const bool supervisor = argc > 1 && argv[1] != nullptr && std::string(argv[1]) == "-w";
    if (supervisor) {
      const orv::Supervisor_Decision d = orv::Watchdog_Supervise();
      if (!d.go_on_as_worker) return d.exit_code;
    } else {
      orv::Watchdog_Launch();
    }
    Loop_Round = 0;
    if (::getpid() == 1) return 0;
    detach();
    orv::catch_stop_signal();
    // There to follow from the start, before anything is logged.
    orv::create_service_log();
    Service_Running = true;
    // An upload killed before its rename leaves its temporary file behind.
    Remove_Upload_Leftovers(Program_Dir());
    try {
      Init_Service();
      Start_Service();
    } catch (const orv::EConfigError& e) {
      take_refused_start(e);
      refused = true;
    }
  } catch (const std::exception& e) {
    startup_failed(orv::startup_error_text(e));
  } catch (...) {
    startup_failed("unknown error");
  }

  if (refused) {
    refused_loop();
  } else {
    if (const std::string note = Cnf_Ini_Defaults_Note(Cnf_Ini_Path()); !note.empty())
      orv::log_wrn(note);
    log_taken_again();
    main_loop();
  }

  if (orv::stop_signalled()) {
    // Ended from outside: only what is held for the logs is written (the OPC UA server's counts
    // come with its end), then the signal's own end.
    Stop_OPC_UA_Server(orv::kStop_OPC_UA_Ms);
    orv::write_held_log_bursts();
    orv::end_by_stop_signal();
  }
  if (Reconfigure_Requested.load()) orv::service_log_line("Reconfigure Service ");
  try {
    Stop_Service();
  } catch (const std::exception& e) {
    startup_failed(e.what());
  }
  // Nothing is counted after the stop: every held count goes out now.
  orv::write_held_log_bursts();
  orv::service_log_line("End stop ");
  // Threads that would not stop must not meet the static destructors.
  if (left_running > 0) std::_Exit(0);
  return 0;
}

namespace orv {

int32_t next_loop_round(int32_t round) {
  if (round >= kLoopRoundLimit) return 0;
  return round + 1;
}

std::string resolve_program_path(const char* env_value) {
  if (env_value == nullptr || *env_value == '\0') return kInstalled_Program_Path;
  std::string path = env_value;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  const std::string dir = extract_file_dir(path);
  const std::string name = extract_file_name(path);
  char resolved[PATH_MAX];
  if (!dir.empty() && ::realpath(dir.c_str(), resolved) != nullptr) {
    std::string d = resolved;
    if (d.empty() || d.back() != '/') d += '/';
    return d + name;
  }
  return path;
}

std::string service_log_time(TDateTime dt) {
  return FormatDateTime("d-m-yy hh:nn:ss", dt);
}

void service_log_line(const std::string& text) {
  Append_Line_To_File(service_log_time(Now()) + " " + text, "log_service.txt");
}

bool create_service_log() {
  // Flags and mode as the appending of a line: never truncated.
  const int fd = ::open((Program_Dir() + "log_service.txt").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

// The last line of `path` without its line end; "" when there is none.
std::string last_line_of(const std::string& path) {
  constexpr std::streamoff kTail = 4096;  // longer lines are never the same error line
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  const std::streamoff from = std::max<std::streamoff>(0, size - kTail);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.seekg(from);
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return {};
  if (!tail.empty() && tail.back() == '\n') tail.pop_back();
  const size_t start = tail.rfind('\n');
  if (start == std::string::npos) return from == 0 ? tail : std::string();
  return tail.substr(start + 1);
}

}  // namespace

void service_log_startup_error(const std::string& message) {
  std::string text = "ERR " + message;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (last_line_of(Program_Dir() + "log_service.txt").ends_with(" " + text)) return;
  service_log_line(text);
}

std::string startup_error_text(const std::exception& e) {
  std::string text = e.what();
  if (const auto* ce = dynamic_cast<const EConfigError*>(&e)) {
    if (!ce->field.empty() && text.find(ce->field) == std::string::npos)
      text += " (field " + ce->field + ")";
  }
  return text;
}

int32_t stop_left_running() {
  return left_running;
}

}  // namespace orv
