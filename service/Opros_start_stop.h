#pragma once
// The start procedure of polling: the configured stations distributed over polling threads
// (one per line: a serial port, or a TCP host and port), each thread given its station
// records and the tag objects of their signals, the threads started, the OPC UA address space
// built and the HTTP server started. Also the shared appender of the small log files.
//
// Runs on the start-up thread before any polling thread, the OPC UA server thread or an HTTP
// connection thread reads what it fills.
//
// Limits: a line holds at most Max_Stations_Per_Line stations and there are at most Max_Lines
// lines; a station beyond either limit is refused with one "ERR" console line (it is not
// polled, gets no signal records and tags; its tag rows are numbered as usual). A signal whose
// AdrASDU differs from its station's link address gets one "WRN" line: received objects are
// looked up with the link address as common address, so it will not be found.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"

// Station being distributed; Setup_Thread_Tags reads it. Start-up thread only.
extern int32_t Current_KP;

// The whole start procedure (threads started).
void Start_Opros();

// Signal records and tags of station Current_KP for thread ThreadNo: per indication, then
// per measured value, a record (sstID 1000 + station, flags 8272) and a tag in the thread's
// TagSignalList2 naming that record; a measured value's ranges (the first 7000 of a thread)
// are owned by its record and listed in ListTitBound2. Text and Flag are not used.
void Setup_Thread_Tags(int32_t ThreadNo, const std::string& Text = "", bool Flag = false);

// Appends Line and a line end to FileName in the program directory, creating the file when
// missing; every failure is swallowed. Capped with one previous generation (orv::kLogCapBytes).
void Append_Line_To_File(const std::string& Line, const std::string& FileName);

// Tells threads 1..Thread_Count to terminate without waiting; Thread_Count := 0. The objects
// stay in their slots (a later start or the stop replaces them, which joins them).
void Stop_Opros();

// Stores Flag and Value in entry n (1..Max_Stations_Per_Line) of thread ThreadNo's command
// table; other numbers are ignored. Nothing reads the table but Thread_Command.
void Store_Thread_Command(int32_t ThreadNo, int32_t n, int32_t Value, bool Flag);

namespace orv {

struct Opros_Start_Options {
  // False: the threads are built but not started (tests that must not open lines).
  bool start_threads = true;
  // False: no HTTP server (the desktop build runs its own after the start).
  bool web_server = true;
  // Run after the threads are started and before the OPC UA step (the desktop build's
  // redundancy link).
  std::function<void()> before_opc_ua{};
};

void start_opros(const Opros_Start_Options& options);

// The web server step of the start alone: "cnf.ini" read again, the server started when it is
// on (retrying a busy port, each retry reading the file anew); a missing or unreadable file is
// waited for in the same rhythm. Errors go to "log_iec104.txt".
void start_web_server();

// Station kp belongs to the line of a thread opened for port `port` (and TCP port `tcp_port`).
bool same_line(const std::string& port, int32_t tcp_port, const T_KP& kp);

// The thread's copy of station row k as station p of its line.
T_KP_thred make_thread_record(const T_KP& kp, int32_t k, int32_t p);

// Tells every thread 1..Thread_Count to terminate, then waits for each (all in parallel,
// timeout_ms for the whole), Thread_Count := 0 and frees the joined threads. A thread that
// has not ended is left running and never freed (one "ERR" line). Returns how many were left.
// Call only once nothing else reads the threads (OPC UA server and HTTP server stopped).
int32_t stop_and_join_lines(int64_t timeout_ms);

struct Thread_Command_Entry {
  bool Flag = false;
  int32_t Value = 0;
};
Thread_Command_Entry thread_command(int32_t ThreadNo, int32_t n);

}  // namespace orv
