// The conversions between the C library's broken-down time and LocalDateTime,
// shared by the POSIX and the Windows clock (clock_common.cc).
#pragma once

#include <ctime>

#include "platform/clock.h"

LocalDateTime ClockFromParts(const struct tm& parts);
// The parts of a local date and time, daylight saving time left to the zone's
// rule for that day (tm_isdst -1), as mktime takes them.
struct tm ClockPartsFrom(const LocalDateTime& when);
