// The end-of-program release: a registry of what the body still holds open.
//
// Whatever the dump opens (archives, directory listings, files, memory
// blocks) is registered here with the action that releases it; the owner
// unregisters it when it closes it itself. A release runs the remaining
// actions once, in the order archives, listings, files, memory blocks, so an
// archive left open by a failure is completed before anything it may still
// use goes away.
//
// Every call takes the session lock (report.h). The main thread's release
// waits for it as long as it takes; the close-event thread's release waits a
// bounded time, since the main thread may hang in a read of a scratched disc
// while it holds the lock.
#pragma once

#include <cstdint>
#include <functional>

enum class ReleaseKind : int { Archive = 0, Listing = 1, File = 2, Memory = 3 };

using ReleaseToken = int64_t;

ReleaseToken ReleaseRegister(ReleaseKind kind, std::function<void()> release);
// Drops a registration without running it (the owner released the resource).
void ReleaseUnregister(ReleaseToken token);
// Runs and drops every registration, in kind order, each kind in registration order.
void ReleaseAll();
// The same when the session lock can be had within `waitMs` milliseconds: 1
// when the release ran, 0 (and nothing released) when the lock stayed taken.
int ReleaseAllWithin(int64_t waitMs);
