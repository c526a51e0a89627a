// Local time, date masks, the monotonic millisecond clock and sleeping.
//
// Local time comes from localtime_r; elapsed time from CLOCK_MONOTONIC.
// Everything here is thread-safe.
//
// On Windows (windows/clock.cc): GetLocalTime, QueryPerformanceCounter, Sleep,
// and timeBeginPeriod for the timer resolution, asked once per process.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
};

LocalDateTime ClockLocalNow();
// The local date and time of a moment in seconds since 1970-01-01 00:00:00
// UTC. The seconds are 64 bits wide wherever time_t is narrower (32-bit
// Windows), so that a file time past 2038 keeps its year.
LocalDateTime ClockLocalFromTime(int64_t seconds);
// The moment that a local date and time names (mktime, daylight saving time
// as the zone has it then), in seconds since 1970-01-01 00:00:00 UTC; -1 when
// the parts name no moment the system can express.
int64_t ClockTimeFromLocal(const LocalDateTime& when);
// Applies a date mask: "%yyyy" four-digit year, "%mm" "%dd" "%hh" "%ii" "%ss"
// two digits each; every other character is copied.
std::u16string ClockFormatMask(std::u16string_view mask, const LocalDateTime& when);
// Milliseconds of CLOCK_MONOTONIC (its origin is the system's, not ours).
int64_t ClockMonotonicMs();
void ClockSleepMs(int milliseconds);
// The multimedia timer resolution call of the original platform; a no-op here.
void ClockSetTimerResolution(int milliseconds);
