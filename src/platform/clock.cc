#include "platform/clock.h"
#include "platform/clock_internal.h"

#include <time.h>

LocalDateTime ClockLocalFromTime(int64_t seconds) {
  struct tm parts {};
  const time_t t = static_cast<time_t>(seconds);
  // A moment that this time_t cannot hold is no moment the C library knows.
  if (static_cast<int64_t>(t) == seconds) localtime_r(&t, &parts);
  return ClockFromParts(parts);
}

LocalDateTime ClockLocalNow() { return ClockLocalFromTime(static_cast<int64_t>(time(nullptr))); }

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
  // A signal ends nanosleep early with the remainder written back to ts, so the loop sleeps only
  // what is left.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Linux timers already have millisecond resolution; there is nothing to set.
void ClockSetTimerResolution(int) {}
