#include "platform/lock.h"

#include <pthread.h>

#include <new>

static_assert(sizeof(pthread_mutex_t) <= 64 && alignof(pthread_mutex_t) <= 8, "PlatformLock storage too small");

namespace {
pthread_mutex_t* Mutex(unsigned char* storage) { return std::launder(reinterpret_cast<pthread_mutex_t*>(storage)); }
}  // namespace

PlatformLock::PlatformLock() {
  pthread_mutexattr_t kind;
  pthread_mutexattr_init(&kind);
  pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (storage_) pthread_mutex_t, &kind);
  pthread_mutexattr_destroy(&kind);
}

PlatformLock::~PlatformLock() { pthread_mutex_destroy(Mutex(storage_)); }

void PlatformLock::lock() { pthread_mutex_lock(Mutex(storage_)); }

void PlatformLock::unlock() { pthread_mutex_unlock(Mutex(storage_)); }
