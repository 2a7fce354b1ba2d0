#pragma once
// The gateway service's process: command line, detaching, the two start-up procedures, the
// 100 ms main loop and the stop.
//
// Threads: everything here runs on the main thread. Service_Running and Watchdog_Spawned are
// atomics shared with other threads (the supervisor launch); the loop ends when
// Reconfigure_Requested (set by an HTTP connection thread) is seen.
//
// Failures during start-up (a port that cannot be opened, any error of the detaching or of
// Init_Service/Start_Service) end the worker with exit code 1 after one line "<date> ERR
// <message>" in "log_service.txt"; the console is "/dev/null" by then. Station files the start
// refuses (orv::EConfigError) do so only while "cnf.ini" keeps the web server off; with it on,
// the worker logs the refusal once and stays with the web server alone (polling and OPC UA
// off, the pages saying why), until an upload of "cnf.ini" or station files that read again
// (checked every 5 s, taken once they stood still for one check) make it end for a fresh one.
// A start that takes the files after refused ones says so in the log; so does one that takes
// defaults for a "cnf.ini" missing or not read as written.
//
// However the worker ends (the stop after an upload, SIGTERM, a failed start, a fatal halt),
// the counts held back for the minute's summary lines are written first.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "engine/u_TagList.h"
#include "platform/date_time.h"
#include "service/Opros_start_stop.h"

// Installed place of the program; ORVASTEL_PROGRAM_PATH replaces it (tests, the demo).
inline constexpr const char* kInstalled_Program_Path = "/etc/orvald/Orvastel";
inline constexpr const char* kProgram_Path_Variable = "ORVASTEL_PROGRAM_PATH";

extern std::atomic<bool> Service_Running;
extern std::atomic<int32_t> Loop_Round;
// Set when the supervisor launch has started a "-w" process.
extern std::atomic<bool> Watchdog_Spawned;
// The process-wide tag signal list of the start-up (kept to the end of the process).
extern std::unique_ptr<TTagSignalList> TagSignalList;

// The program: no argument = worker, "-w" = supervisor. Returns the exit code. Every WRN, ERR
// and URG console line of either process also goes to "log_service.txt".
int Daemon_Main(int argc, char** argv);

// Start-up part 1: tables and lists, "iec101.cfg" (with "iec101kp.cfg"), "cnf.ini".
void Init_Service();
// Start-up part 2: configuration again, tag categories, totals, FirstOpros, polling start.
bool Start_Service(const orv::Opros_Start_Options& options = {});
// The stop: OPC UA server, then HTTP server (running requests drained), then the polling
// threads (told to stop, joined, freed); each step bounded.
void Stop_Service();

namespace orv {

// Bounds of the stop steps, in milliseconds.
constexpr int64_t kStop_OPC_UA_Ms = 5000;
constexpr int kStop_Web_Drain_Ms = 3000;
constexpr int64_t kStop_Lines_Ms = 5000;

// The main-loop counter after one more round: past 2047483647 it starts again at 0.
int32_t next_loop_round(int32_t round);

// Program_Path from the environment value (null or empty: the installed path); a relative
// path is made absolute against the current directory, its folder resolved when it exists.
std::string resolve_program_path(const char* env_value);

// "d-m-yy hh:nn:ss" of dt, as the lines of "log_service.txt" begin.
std::string service_log_time(TDateTime dt);
// Appends "<time> " + text to "log_service.txt".
void service_log_line(const std::string& text);
// Makes "log_service.txt" in Program_Dir() when missing: empty, with the mode its first line
// would give it. An existing file is left as it is. False when it cannot be made.
bool create_service_log();
// Appends "<time> ERR <message>" to "log_service.txt" (control characters blanked) unless the
// file's last line already reports the same error: a worker that cannot start is replaced
// every few seconds, and a line per attempt would fill the board's flash.
void service_log_startup_error(const std::string& message);
// The start-up error line's message: the error's text, naming file, line and field for a
// configuration error.
std::string startup_error_text(const std::exception& e);

// Threads left running by the last Stop_Service (not joined within their bound).
int32_t stop_left_running();

}  // namespace orv
