#include "platform/clock.h"

#include <time.h>

LocalDateTime ClockLocalFromTime(time_t t) {
  struct tm parts {};
  localtime_r(&t, &parts);
  LocalDateTime when;
  when.year = parts.tm_year + 1900;
  when.month = parts.tm_mon + 1;
  when.day = parts.tm_mday;
  when.hour = parts.tm_hour;
  when.minute = parts.tm_min;
  when.second = parts.tm_sec;
  return when;
}

LocalDateTime ClockLocalNow() { return ClockLocalFromTime(time(nullptr)); }

int64_t ClockTimeFromLocal(const LocalDateTime& when) {
  struct tm parts {};
  parts.tm_year = when.year - 1900;
  parts.tm_mon = when.month - 1;
  parts.tm_mday = when.day;
  parts.tm_hour = when.hour;
  parts.tm_min = when.minute;
  parts.tm_sec = when.second;
  parts.tm_isdst = -1;  // the zone's rule for that day decides
  const time_t t = mktime(&parts);
  return static_cast<int64_t>(t);
}

int64_t ClockMonotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void ClockSleepMs(int milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec ts {};
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Linux timers already have millisecond resolution; there is nothing to set.
void ClockSetTimerResolution(int) {}
