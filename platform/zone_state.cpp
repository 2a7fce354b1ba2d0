#include "platform/zone_state.h"

#include <mutex>

namespace orv::zone {

namespace {

// The C library locks the zone state inside, out of a race detector's sight; taking turns here
// as well makes every read and re-read of it visibly ordered.
constinit std::mutex zone_mutex;

bool same_fields(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

}  // namespace

void reload() {
  std::lock_guard lock(zone_mutex);
  tzset();
}

bool utc_to_local(std::time_t t, std::tm& local) {
  std::lock_guard lock(zone_mutex);
  return localtime_r(&t, &local) != nullptr;
}

bool local_to_utc(std::tm& local, std::time_t& t) {
  std::lock_guard lock(zone_mutex);
  t = mktime(&local);
  if (t != static_cast<std::time_t>(-1)) return true;
  // -1 is also the second before 1970: an answer only when it shows the time asked for.
  std::tm back{};
  return localtime_r(&t, &back) != nullptr && same_fields(back, local);
}

}  // namespace orv::zone
