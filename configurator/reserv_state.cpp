#include "configurator/reserv_state.h"

namespace dravelin {

bool standby_role(const ReservState& s) {
  return s.Use_Reserv && s.Role_reserv == 1;
}

bool standby_view(const ReservState& s) {
  return standby_role(s) && s.Main_Server_Works.load();
}

bool standby_push_paused(const ReservState& s) {
  // No hold after the main is gone: it kept the main's last values Good for a minute.
  return standby_view(s);
}

}  // namespace dravelin
