// Time on Windows: local time from GetLocalTime, elapsed time from the
// high-resolution counter (QueryPerformanceCounter), waits with Sleep, and
// the multimedia timer resolution (timeBeginPeriod), which makes Sleep and
// the console's waits keep to the millisecond.
#include "platform/clock.h"
#include "platform/clock_internal.h"

#include "platform/windows/files_windows.h"

#include <mmsystem.h>
#include <time.h>

#include <atomic>

LocalDateTime ClockLocalFromTime(time_t t) {
  struct tm parts {};
  localtime_s(&parts, &t);
  return ClockFromParts(parts);
}

LocalDateTime ClockLocalNow() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  LocalDateTime when;
  when.year = now.wYear;
  when.month = now.wMonth;
  when.day = now.wDay;
  when.hour = now.wHour;
  when.minute = now.wMinute;
  when.second = now.wSecond;
  return when;
}

int64_t ClockTimeFromLocal(const LocalDateTime& when) {
  struct tm parts = ClockPartsFrom(when);
  return static_cast<int64_t>(mktime(&parts));
}

int64_t ClockMonotonicMs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    return ::QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : int64_t{1000};
  }();
  LARGE_INTEGER count;
  ::QueryPerformanceCounter(&count);
  // Whole seconds and the rest apart, so that the product cannot overflow.
  return count.QuadPart / frequency * 1000 + count.QuadPart % frequency * 1000 / frequency;
}

void ClockSleepMs(int milliseconds) {
  if (milliseconds <= 0) return;
  ::Sleep(static_cast<DWORD>(milliseconds));
}

// Asked once for the life of the process: the resolution is the process's
// until it ends, and asking again would only stack requests.
void ClockSetTimerResolution(int milliseconds) {
  static std::atomic<bool> set{false};
  if (milliseconds <= 0 || set.exchange(true)) return;
  ::timeBeginPeriod(static_cast<UINT>(milliseconds));
}
