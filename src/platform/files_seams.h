// The test seams of the file layer (files.h: the write fault, the crash and
// stop seams, the device fault and the trace), which the files rooms of both
// platforms share: the counting and the budgets live here, once; each room
// calls them at its writes, truncations, reservations and flushes. Nothing
// outside src/platform may call these. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/files.h"

namespace files_seams {

// Counts one mutating call; answers how many of `length` bytes it may move
// (-1: none, the stop seam has stopped every mutation) and, in *crashAfter,
// whether the process must end right after it.
int64_t CountMutation(int64_t length, bool* crashAfter);
// The exit code the crash seam ends the process with.
int CrashCode();
// Whether the stop seam has stopped the process's mutations.
bool Stopped();
// Whether the next flush may go ahead (the device fault seam).
bool SyncAllowed();
// Applies the byte budget of the write fault seam to one write (and counts the write).
int64_t AllowedByFault(int64_t length);
// Whether growing a file by `growth` bytes goes beyond the write fault's budget.
bool GrowthBeyondFault(int64_t growth);
// Whether a trace hook is set, so that a room need find a file's identity only then.
bool Tracing();
// Tells the trace hook, if one is set, of a call.
void Trace(FileTraceKind kind, uint64_t device, uint64_t inode, std::u16string_view path, int64_t offset,
           const void* data, int64_t length);

}  // namespace files_seams
