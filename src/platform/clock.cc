#include "platform/clock.h"
#include "platform/clock_internal.h"

#include <time.h>

LocalDateTime ClockLocalFromTime(time_t t) {
  struct tm parts {};
  localtime_r(&t, &parts);
  return ClockFromParts(parts);
}

LocalDateTime ClockLocalNow() { return ClockLocalFromTime(time(nullptr)); }

int64_t ClockTimeFromLocal(const LocalDateTime& when) {
  struct tm parts = ClockPartsFrom(when);
  return static_cast<int64_t>(mktime(&parts));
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
