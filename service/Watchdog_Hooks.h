#pragma once
// The two points where the self-supervision (u_watchdog) plugs into Daemon_Main.
//
// Order in Daemon_Main: SIGPIPE ignored, Program_Path set (absolute), then
//   "-w" as first argument:  Watchdog_Supervise(); go_on_as_worker false -> the process ends
//                            with exit_code; true -> it continues as the worker (detach,
//                            start-up, loop) WITHOUT calling Watchdog_Launch (reached only when
//                            the program file could not be started as a fresh worker; the
//                            successor has then been launched already);
//   otherwise:               Watchdog_Launch(), then the worker start-up.
// Both run before the process-id-1 check and before the detaching forks, on the main thread
// of the first process; anything they start must be done (or confirmed) before they return,
// since the first process ends at the first fork.

namespace orv {

struct Supervisor_Decision {
  bool go_on_as_worker = false;
  int exit_code = 0;
};

// "-w": the supervision of the worker (life check; on a stall: launch a successor, wait for
// it with a bound, and end).
Supervisor_Decision Watchdog_Supervise();

// Worker start: launch Program_Path "-w" and confirm the launch (bounded wait) before
// returning.
void Watchdog_Launch();

}  // namespace orv
