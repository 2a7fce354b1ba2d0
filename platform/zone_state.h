#pragma once
// The C library's time zone: one state per process, which tzset and mktime read again from TZ
// and the zone file while localtime_r reads it. Every call of this program into that state goes
// through these functions, under one lock, so that no thread reads it while another rewrites
// it. Call nothing of <ctime> that touches the zone (localtime, mktime, tzset, strftime with %Z
// or %z, ...) anywhere else.

#include <ctime>

namespace orv::zone {

// Reads the machine's zone again (TZ, the zone file): the calls after this use a changed one.
void reload();

// The local calendar time of the instant t (seconds since 1970), with tm_isdst and tm_gmtoff
// set; false when the C library cannot split t.
bool utc_to_local(std::time_t t, std::tm& local);

// The instant of the local calendar time `local`, as mktime finds it (the zone read again
// first): tm_isdst > 0 takes the time as summer time, 0 as standard time, < 0 lets the zone's
// rules choose (the choice is the library's in the hour shown twice). `local` comes back
// normalised, with the fields of the instant found. False when there is no such instant.
bool local_to_utc(std::tm& local, std::time_t& t);

}  // namespace orv::zone
