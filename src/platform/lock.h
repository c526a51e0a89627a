// A re-entrant lock: the thread that holds it may take it again and must
// leave it as often as it took it. It serialises the log writer, which the
// hang-up thread may enter while another thread is inside it.
//
// POSIX (lock.cc): a recursive pthread mutex. Windows (windows/lock.cc): a
// critical section, the lock the original platform gives its log writer.
// The object keeps the system's lock in storage of its own, so that this
// header names no system type. Meets BasicLockable: std::lock_guard takes it.
#pragma once

#include <cstdint>

class PlatformLock {
 public:
  PlatformLock();
  ~PlatformLock();
  PlatformLock(const PlatformLock&) = delete;
  PlatformLock& operator=(const PlatformLock&) = delete;

  void lock();
  void unlock();

 private:
  // Large and aligned enough for a pthread_mutex_t (40 bytes on x86_64 glibc)
  // and a CRITICAL_SECTION (40 bytes on 64-bit Windows); each room checks.
  alignas(8) unsigned char storage_[64];
};
