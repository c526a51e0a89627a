// Time on Windows: local time from GetLocalTime, elapsed time from the
// high-resolution counter (QueryPerformanceCounter), waits with Sleep, and
// the multimedia timer resolution (timeBeginPeriod), which makes Sleep and
// the console's waits keep to the millisecond.
//
// A moment and its local date and time are converted in the system's time
// zone, as GetLocalTime has it (SystemTimeToTzSpecificLocalTime and
// TzSpecificLocalTimeToSystemTime), not by the C library's localtime and
// mktime: those read a TZ variable of their own format where one is set
// (Wine hands a program the host's, such as "Europe/Berlin", which they
// take for a zone 0 hours off UTC with daylight saving time by US rules),
// and the system's zone only without it. The C library's functions remain
// for a date the system's functions refuse (before 1601, or no real day).
#include "platform/clock.h"
#include "platform/clock_internal.h"

#include "platform/windows/files_windows.h"

#include <mmsystem.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

// 100-nanosecond ticks from 1601-01-01 (FILETIME) to 1970-01-01.
constexpr int64_t kTicksTo1970 = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000;

}  // namespace

LocalDateTime ClockLocalFromTime(int64_t seconds) {
  if (seconds >= -kTicksTo1970 / kTicksPerSecond && seconds < (INT64_MAX - kTicksTo1970) / kTicksPerSecond) {
    ULARGE_INTEGER ticks;
    ticks.QuadPart = static_cast<uint64_t>(seconds * kTicksPerSecond + kTicksTo1970);
    FILETIME file;
    file.dwLowDateTime = ticks.LowPart;
    file.dwHighDateTime = ticks.HighPart;
    SYSTEMTIME utc, local;
    if (::FileTimeToSystemTime(&file, &utc) && ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
      LocalDateTime when;
      when.year = local.wYear;
      when.month = local.wMonth;
      when.day = local.wDay;
      when.hour = local.wHour;
      when.minute = local.wMinute;
      when.second = local.wSecond;
      return when;
    }
  }
  // The C library's time_t is 32 bits wide in a 32-bit build: a moment it
  // cannot hold is not handed to it truncated.
  struct tm parts {};
  const time_t t = static_cast<time_t>(seconds);
  if (static_cast<int64_t>(t) == seconds) localtime_s(&parts, &t);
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
  if (when.year >= 1601 && when.year <= 30827 && when.month >= 1 && when.month <= 12) {
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(when.year);
    local.wMonth = static_cast<WORD>(when.month);
    local.wDay = static_cast<WORD>(when.day);
    local.wHour = static_cast<WORD>(when.hour);
    local.wMinute = static_cast<WORD>(when.minute);
    local.wSecond = static_cast<WORD>(when.second);
    SYSTEMTIME utc;
    FILETIME file;
    if (::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) && ::SystemTimeToFileTime(&utc, &file)) {
      ULARGE_INTEGER ticks;
      ticks.LowPart = file.dwLowDateTime;
      ticks.HighPart = file.dwHighDateTime;
      return (static_cast<int64_t>(ticks.QuadPart) - kTicksTo1970) / kTicksPerSecond;
    }
  }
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
