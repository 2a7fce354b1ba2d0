#pragma once
// What the window knows of the main/standby redundancy link: the settings and the standby
// client's view of the main station. The link itself fills it; until then redundancy is off.

#include <atomic>
#include <cstdint>

#include "platform/date_time.h"

namespace dravelin {

struct ReservState {
  // Written on the main thread; the polling threads read them too.
  std::atomic<bool> Use_Reserv{false};
  std::atomic<int32_t> Role_reserv{0};  // 0 main, 1 standby
  // Written by the standby client's thread.
  std::atomic<bool> Main_Server_Works{false};
  std::atomic<double> Last_Good_Data{0.0};  // TDateTime of the last good line from the main
};

// Redundancy on with the standby role.
bool standby_role(const ReservState& s);

// A standby station whose main delivers data shows the main's values.
bool standby_view(const ReservState& s);

// The value push of a standby station waits while its main delivers data, and only then.
// Once the main is declared gone (after Timeout_razriv_svyazi of silence and a failed
// reconnection, so a short blip of the link changes nothing) the push runs at once: the
// values its own lines held from before the main took over count as invalid until a station
// sends them anew (the line pause), so it publishes each row Bad until its own poll brings it.
bool standby_push_paused(const ReservState& s);

}  // namespace dravelin
