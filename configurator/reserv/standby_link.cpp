#include "configurator/reserv/standby_link.h"

#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/clock.h"
#include "platform/cp1251.h"

namespace dravelin {

namespace {

constexpr double kSecond = 1.0 / 86400.0;
constexpr double kPollAfterDays = 5 * kSecond;

}  // namespace

StandbyLink::StandbyLink(StandbyConnection& c, int32_t timeout_razriv_s,
                         int32_t timeout_reaktivacii_s)
    : c_(c), razriv_s_(timeout_razriv_s), reakt_s_(timeout_reaktivacii_s) {
  now = [] { return orv::Now(); };
}

void StandbyLink::start() {
  if (c_.connect(int64_t{reakt_s_} * 1000)) log(orv::W(" первое соединение с основным "));
}

void StandbyLink::pass() {
  const bool old = works_.load();
  if (c_.connected() && first_connect_) {
    c_.send("r\r\n");
  } else if (now() > last_good_.load() + kPollAfterDays && c_.connected()) {
    c_.send("c\r\n");
  }
  if (c_.connected()) {
    read_lines();
  } else {
    works_ = false;
  }
  if (works_) first_connect_ = false;
  if (!c_.connected()) c_.sleep(1000);
  works_ = check_main_link();
  // The rows lost the main's values when it was taken as gone: when it returns, a dump fills
  // them at once rather than the change lines and dumps of the next minute.
  if (!works_) first_connect_ = true;
  if (works_ != old && on_state) on_state(works_);
}

void StandbyLink::read_lines() {
  const std::string bytes = c_.read(kReadTimeoutMs);
  if (bytes.empty()) return;
  std::vector<std::string> lines;
  if (!buffer_.append(bytes, lines)) c_.disconnect();
  for (const std::string& line : lines) {
    log(" " + line);
    if (line.empty()) continue;
    if (line != "c->") {
      const ValueLine v = parse_value_line(line, now());
      // Rows outside the table and nameless rows never reach it.
      if (orv::tag_row_valid(v.row) && !v.name.empty() && on_value) on_value(v);
    }
    last_good_ = now();
  }
}

bool StandbyLink::check_main_link() {
  if (now() <= last_good_.load() + razriv_s_ * kSecond) return true;
  log(orv::W(" Разъединяюсь с основным "));
  c_.disconnect();
  buffer_ = LineBuffer{};
  log(orv::W(" Попытка соединиться с основным "));
  if (c_.connect(int64_t{reakt_s_} * 1000)) {
    log(orv::W(" соединился с основным Timeout=") + std::to_string(reakt_s_));
    return true;
  }
  return false;
}

}  // namespace dravelin
