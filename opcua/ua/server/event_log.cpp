/*
 * Groups events of one kind into rate-limited log lines. note() counts an event, remembers its
 * address and sets the deadline for the next line. tick() writes that line once the deadline has
 * passed, and flush() writes it at any time. Writing a line resets the count and the addresses and
 * records the time, which limits how soon the next line may come.
 */
#include "opcua/ua/server/event_log.h"

namespace orv::ua::server {

void EventLog::note(std::string_view address, Clock::time_point when, uint64_t count) {
  unlogged_ += count;
  // Once the set is full, new addresses only raise the "or more" flag, which bounds memory
  // whatever the number of senders.
  if (addresses_.size() < kEventLogAddresses) {
    addresses_.emplace(address);
  } else if (!addresses_.contains(std::string(address))) {
    more_addresses_ = true;
  }
  if (due_) return;
  // Example: a line written at t=0 s and a note at t=10 s make the next line due at 60 s. A note
  // at t=70 s makes it due at once, and the next tick writes it.
  due_ =
      logged_at_ && when - *logged_at_ < kEventLogInterval ? *logged_at_ + kEventLogInterval : when;
}

void EventLog::tick(Clock::time_point now, std::vector<std::string>& lines) {
  if (due_ && now >= *due_) flush(now, lines);
}

void EventLog::flush(Clock::time_point now, std::vector<std::string>& lines) {
  if (!due_) return;
  const std::string counted =
      " (" + std::to_string(unlogged_) + " " + counted_ + " since the last line)";
  if (addresses_.size() == 1 && !more_addresses_) {
    lines.push_back(what_ + " for a client at " + *addresses_.begin() + counted);
  } else {
    lines.push_back(what_ + " for clients at " + std::to_string(addresses_.size()) +
                    (more_addresses_ ? " or more" : "") + " addresses" + counted);
  }
  // Everything is reset so that the next note starts a new line, timed from this one.
  logged_at_ = now;
  due_.reset();
  unlogged_ = 0;
  addresses_.clear();
  more_addresses_ = false;
}

}  // namespace orv::ua::server
