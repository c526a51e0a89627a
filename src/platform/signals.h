// The signals that end a process from outside (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT), held for the length of a piece of work that must not be cut off,
// such as an edit that moves an archive's bytes.
//
// A hold blocks them for the calling thread; one that arrives meanwhile
// waits. When the hold ends it takes every such signal that is pending (none
// is then delivered) and remembers the first it takes (of several, the
// lowest-numbered), which the program asks for with EndSignalHeld and acts
// on itself. A signal the thread had blocked before the hold is not taken.
// Signals arriving after the hold have their usual effect. Holds may nest;
// only the outermost one takes and unblocks. Meant for the main thread of a
// single-threaded program.
//
// On Windows (windows/signals.cc) the end signals are the console's control
// events, taken by a control handler of the hold: Ctrl+C is SIGINT, Ctrl+Break
// "SIGBREAK" (21), the close event SIGHUP, logoff and shutdown SIGTERM (POSIX
// numbers). Ctrl+C and Ctrl+Break are swallowed; after the other three the
// system ends the process once its timeout is over, so their handler waits
// for the hold to end and leaves the program that time to act. There is no
// file size signal; IgnoreFileSizeSignal does nothing.
#pragma once

class EndSignalHold {
 public:
  EndSignalHold();
  ~EndSignalHold();
  EndSignalHold(const EndSignalHold&) = delete;
  EndSignalHold& operator=(const EndSignalHold&) = delete;
};

// The number of the first end signal taken by a hold, 0 when none came.
int EndSignalHeld();
// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT" (on Windows also "SIGBREAK"), or "signal <n>".
const char* EndSignalName(int signal);

// Makes writes beyond the process's file size limit (ulimit -f) fail with an
// error (EFBIG) that the program reports, instead of ending the process by
// SIGXFSZ without a word. For the whole process; call once at its start.
void IgnoreFileSizeSignal();
