#include "tessaloom/release.h"

#include <map>
#include <utility>
#include <vector>

namespace {

struct Registration {
  ReleaseKind kind;
  std::function<void()> release;
};

// The registry is guarded by the session lock, the one lock the release needs anyway.
std::map<ReleaseToken, Registration>& _Registry() {
  static auto* registry = new std::map<ReleaseToken, Registration>();
  return *registry;
}

ReleaseToken g_nextToken = 1;

}  // namespace

std::recursive_mutex& SessionLock() {
  static auto* lock = new std::recursive_mutex();
  return *lock;
}

ReleaseToken ReleaseRegister(ReleaseKind kind, std::function<void()> release) {
  std::lock_guard<std::recursive_mutex> guard(SessionLock());
  const ReleaseToken token = g_nextToken++;
  _Registry().emplace(token, Registration{kind, std::move(release)});
  return token;
}

void ReleaseUnregister(ReleaseToken token) {
  std::lock_guard<std::recursive_mutex> guard(SessionLock());
  _Registry().erase(token);
}

void ReleaseAll() {
  std::lock_guard<std::recursive_mutex> guard(SessionLock());
  for (int kind = 0; kind <= static_cast<int>(ReleaseKind::Memory); ++kind) {
    std::vector<std::function<void()>> actions;
    for (auto it = _Registry().begin(); it != _Registry().end();) {
      if (static_cast<int>(it->second.kind) == kind) {
        actions.push_back(std::move(it->second.release));
        it = _Registry().erase(it);
      } else {
        ++it;
      }
    }
    for (auto& action : actions) action();
  }
}
