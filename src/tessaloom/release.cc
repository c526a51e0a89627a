/*
 * Keeps release actions in a map guarded by the session lock until their owner drops them or a
 * release runs them. Tokens grow by one, so walking the map follows the order of registration.
 * Both release calls end in RunAll, which makes one pass over the map per kind.
 */
#include "tessaloom/release.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "tessaloom/report.h"

namespace {

struct Registration {
  ReleaseKind kind;
  std::function<void()> release;
};

// The registry is guarded by the session lock, the one lock the release needs anyway.
std::map<ReleaseToken, Registration>& Registry() {
  // Never destroyed, so a release that runs while the process ends still finds it.
  static auto* registry = new std::map<ReleaseToken, Registration>();
  return *registry;
}

ReleaseToken g_nextToken = 1;

// Runs the registrations; the caller holds the session lock.
void RunAll() {
  for (int kind = 0; kind <= static_cast<int>(ReleaseKind::Memory); ++kind) {
    // The actions are moved out and erased before the first one runs, so an action that calls
    // ReleaseUnregister re-enters the recursive lock and does not disturb this walk.
    std::vector<std::function<void()>> actions;
    for (auto it = Registry().begin(); it != Registry().end();) {
      if (static_cast<int>(it->second.kind) == kind) {
        actions.push_back(std::move(it->second.release));
        it = Registry().erase(it);
      } else {
        ++it;
      }
    }
    for (auto& action : actions) action();
  }
}

}  // namespace

ReleaseToken ReleaseRegister(ReleaseKind kind, std::function<void()> release) {
  std::lock_guard<std::recursive_timed_mutex> guard(SessionLock());
  const ReleaseToken token = g_nextToken++;
  Registry().emplace(token, Registration{kind, std::move(release)});
  return token;
}

void ReleaseUnregister(ReleaseToken token) {
  std::lock_guard<std::recursive_timed_mutex> guard(SessionLock());
  Registry().erase(token);
}

void ReleaseAll() {
  std::lock_guard<std::recursive_timed_mutex> guard(SessionLock());
  RunAll();
}

int ReleaseAllWithin(int64_t waitMs) {
  std::unique_lock<std::recursive_timed_mutex> guard(SessionLock(), std::defer_lock);
  if (!guard.try_lock_for(std::chrono::milliseconds(waitMs))) return 0;
  RunAll();
  return 1;
}
