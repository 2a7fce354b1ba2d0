#include "configurator/reserv_state.h"

namespace dravelin {

namespace {

constexpr double kTakeOverDays = 70.0 / 86400.0;

bool standby(const ReservState& s) {
  return s.Use_Reserv && s.Role_reserv == 1;
}

}  // namespace

bool standby_view(const ReservState& s) {
  return standby(s) && s.Main_Server_Works.load();
}

bool standby_push_paused(const ReservState& s, orv::TDateTime now) {
  if (!standby(s)) return false;
  if (s.Main_Server_Works.load()) return true;
  return now < s.Last_Good_Data.load() + kTakeOverDays;
}

}  // namespace dravelin
