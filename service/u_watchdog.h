#pragma once
// Self-supervision of the Linux service: the worker (no argument) launches a second instance of
// the program with "-w"; that supervisor counts the program's processes with pgrep. When the
// worker has gone, it becomes the worker itself, started afresh from the program file (which
// launches a fresh supervisor); when three or more instances persist for 30 s, it asks for a
// reboot.
//
// Worker start:     Start_Watchdog_And_Wait(5000), then detach.
// Supervisor start: Run_Life_Check(); true -> Take_Over_As_Worker(), then go on as the worker
//                   (reached only when the program file could not be started; the successor's
//                   launch is then confirmed), false -> return Supervisor_Stalled_Exit().
//
// Instances are processes whose program is Program_Path (by path: one still running a file
// that an update replaced counts). Supervisors are launched from threads at the main thread's
// priority, so every worker runs at the priority the first one was started with.
//
// Every process action goes through Process_Actions and every wait through the process clock
// (platform/clock.h), so the rules run in tests with fakes and a manual clock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The process actions of the supervision.
struct Process_Actions {
  virtual ~Process_Actions() = default;
  // Launches program_path with the single argument "-w" and the same environment, without
  // waiting for it. False when the launch failed (logged).
  virtual bool spawn_supervisor(const std::string& program_path) = 0;
  // The output lines of "pgrep -x <file name of program_path>": one process id per line; empty
  // when pgrep finds nothing, is missing or fails. The real actions keep only processes that
  // run program_path (Same_Program_Lines).
  virtual std::vector<std::string> list_instances(const std::string& program_path) = 0;
  virtual int own_pid() = 0;
  // Reboots the machine, or only marks the request (see Reboot_Allowed).
  virtual void reboot() = 0;
  // Replaces this process by program_path started without arguments (a worker start) and the
  // same environment. Returns only when that failed (logged).
  virtual void exec_worker(const std::string& program_path) = 0;
};

// The real actions: posix_spawn, pgrep and reboot run by argument vector (no shell).
std::shared_ptr<Process_Actions> System_Process_Actions();

// Set by the launch thread once it has started a "-w" process (defined with the main block).
extern std::atomic<bool> Watchdog_Spawned;
// Progress of the check loop: one step per round, back to 0 past 2047483647.
extern std::atomic<int32_t> Life_Counter;
// Set by the check loop when only the supervisor itself is left.
extern std::atomic<bool> Worker_Gone;

// Waits in steps of 100 ms until Watchdog_Spawned is set; false when timeout_ms passed first.
bool Wait_Watchdog_Spawned(int64_t timeout_ms);

// The worker's start: clears Watchdog_Spawned, starts a thread that launches Program_Path with
// "-w" (and then sets the flag; a failed launch leaves it clear) and waits up to timeout_ms for
// it, so that the launch is not lost when this process ends at its first fork. The thread runs
// at the caller's priority, so the supervisor (a future worker) does too; once through, it is
// joined, so the fork finds this process with one thread. False (and one console line) when
// the launch was not confirmed in time.
bool Start_Watchdog_And_Wait(int64_t timeout_ms = 5000,
                             std::shared_ptr<Process_Actions> actions = System_Process_Actions());

// The check loop (body of the check thread). Ends when the worker is gone; the successor
// supervisor is launched by Run_Life_Check on the main thread, since a child inherits the
// lowered priority of the thread that launches it. Errors of the actions are passed on (the
// thread logs them and ends, so the counter stops and the 2-minute rule of Run_Life_Check
// applies).
void Check_Life_Loop(std::shared_ptr<Process_Actions> actions = System_Process_Actions());

// Watches Life_Counter in steps of 1 s. True when Worker_Gone is set (after a further 2 s);
// false when the counter has not moved for more than 2 minutes.
bool Watch_Life_Counter();

// The supervisor: starts the check thread and watches it. True = the worker is gone, this
// process becomes the worker (Take_Over_As_Worker). False = the check has stalled.
bool Run_Life_Check(std::shared_ptr<Process_Actions> actions = System_Process_Actions());

// The supervisor whose worker is gone becomes the worker: it starts the file that Program_Path
// names now, without arguments, in this process (an update may have replaced the file this
// process runs); that worker start launches its own supervisor. Returns only when the file
// could not be started: then the successor supervisor is launched from here at this thread's
// priority, its launch waited for (up to 5 s), and this process goes on as the worker.
void Take_Over_As_Worker(std::shared_ptr<Process_Actions> actions = System_Process_Actions());

// The "-w" path after a stalled check: launches a successor supervisor and waits for the launch
// up to timeout_ms. The process exit code: 0 when launched, 1 when not confirmed in time.
int Supervisor_Stalled_Exit(int64_t timeout_ms = 30000,
                            std::shared_ptr<Process_Actions> actions = System_Process_Actions());

// The real reboot runs only when ORVASTEL_PROGRAM_PATH is not set: a service run from a test or
// demo folder only appends "<date time> reboot requested" to "log_service.txt" in Program_Dir().
bool Reboot_Allowed();

// The lines of pgrep whose process runs program_path, compared by path: a process still running
// a program file that an update has replaced ("<path> (deleted)") counts, an instance of another
// installation of the same name (a test or demo folder beside the board's program) does not.
// A process that has ended is dropped; one whose program cannot be told (another user's) and
// lines that are no process id are kept.
std::vector<std::string> Same_Program_Lines(const std::vector<std::string>& lines,
                                            const std::string& program_path);
