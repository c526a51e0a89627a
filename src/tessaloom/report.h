// What the body's files share below them: the print-and-log helper, the
// session lock, and the request that the session end.
//
// The session lock serialises the main thread's work on what the body holds
// open (head buffer, listing, archive, stream file) with the end-of-program
// release that the close-event watcher thread may run: the dump holds it from
// start to end, the release takes it. It is re-entrant and timed, so that the
// watcher can give up waiting on a dump that hangs in a read.
//
// The end request is set once by the close event (hang-up or SIGTERM) and
// never cleared: the dump stops before its next stream file, so that the
// release gets the lock soon and completes the archive with the heads so far.
// Any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

// Prints a console line, then logs the same text for the body (module "").
void ReportPrintAndLog(std::u16string_view location, std::u16string_view text, int32_t level);
// Logs first, then prints: for the close-event thread, whose console may be
// gone or full (a write to it may block), so that the log has the line first.
void ReportLogThenPrint(std::u16string_view location, std::u16string_view text, int32_t level);

std::recursive_timed_mutex& SessionLock();

void SessionRequestEnd();
bool SessionEndRequested();
