#include "service/Watchdog_Hooks.h"

#include "service/u_watchdog.h"

namespace orv {

Supervisor_Decision Watchdog_Supervise() {
  if (Run_Life_Check()) {
    // Returns only when the program file could not be started; the successor supervisor's
    // launch is then confirmed.
    Take_Over_As_Worker();
    return Supervisor_Decision{true, 0};
  }
  // Stalled: launch a fresh supervisor, wait for it with a bound and end.
  return Supervisor_Decision{false, Supervisor_Stalled_Exit()};
}

void Watchdog_Launch() {
  // Confirmed before the first fork, so the launch cannot be lost with the first process.
  Start_Watchdog_And_Wait(5000);
}

}  // namespace orv
