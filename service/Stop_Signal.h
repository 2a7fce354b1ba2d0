#pragma once
// SIGTERM to the worker (an init script's stop, a reboot): the process still ends by that
// signal, but first writes what it holds back for its logs. The handler only marks the request;
// the main loop sees it within a round and ends the process. A second SIGTERM ends it at once,
// so a worker that no longer loops can still be stopped.

namespace orv {

// Installs the handler; a process started from this one (exec) gets the default action again.
void catch_stop_signal();
// True once SIGTERM has come.
bool stop_signalled();
// Ends the process by SIGTERM (the default action).
[[noreturn]] void end_by_stop_signal();

}  // namespace orv
