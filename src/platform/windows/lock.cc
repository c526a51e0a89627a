#include "platform/lock.h"

#include <windows.h>

#include <new>

static_assert(sizeof(CRITICAL_SECTION) <= 64 && alignof(CRITICAL_SECTION) <= 8, "PlatformLock storage too small");

namespace {
CRITICAL_SECTION* Section(unsigned char* storage) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}
}  // namespace

// A critical section is re-entrant by itself: the owning thread's count goes up.
PlatformLock::PlatformLock() { ::InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }

PlatformLock::~PlatformLock() { ::DeleteCriticalSection(Section(storage_)); }

void PlatformLock::lock() { ::EnterCriticalSection(Section(storage_)); }

void PlatformLock::unlock() { ::LeaveCriticalSection(Section(storage_)); }
