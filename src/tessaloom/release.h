// The end-of-program release: a registry of what the body still holds open.
//
// Whatever the dump opens (archives, directory listings, files, memory
// blocks) is registered here with the action that releases it; the owner
// unregisters it when it closes it itself. ReleaseAll runs the remaining
// actions once, in the order archives, listings, files, memory blocks, so an
// archive left open by a failure is completed before anything it may still
// use goes away.
//
// The session lock serialises the main thread's use of those resources with
// the release run by the close-event (hang-up) watcher thread: the main thread
// holds it while it works on them, and ReleaseAll takes it. It is re-entrant.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

enum class ReleaseKind : int { Archive = 0, Listing = 1, File = 2, Memory = 3 };

using ReleaseToken = int64_t;

ReleaseToken ReleaseRegister(ReleaseKind kind, std::function<void()> release);
// Drops a registration without running it (the owner released the resource).
void ReleaseUnregister(ReleaseToken token);
// Runs and drops every registration, in kind order, each kind in registration order.
void ReleaseAll();
std::recursive_mutex& SessionLock();
