// The log writer's lock: re-entrant for its holder, exclusive for others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/lock.h"

TEST(PlatformLock, TheHolderTakesItAgainAndOthersWaitUntilItIsLeftAsOftenAsTaken) {
  PlatformLock lock;
  std::atomic<bool> taken{false};
  lock.lock();
  lock.lock();  // a second take by the holder must not deadlock
  std::thread other([&] {
    std::lock_guard<PlatformLock> guard(lock);
    taken = true;
  });
  lock.unlock();
  // Still held once: the other thread cannot have it yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken.load());
  lock.unlock();
  other.join();
  EXPECT_TRUE(taken.load());
}
