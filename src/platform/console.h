// The console facility: one process-wide console on the standard handles.
//
// Output is UTF-8 on standard output. ConsoleOpen sets the window title with
// the terminal's title sequence (console_codes.h) when the output is a
// terminal, and installs the close-event handler: the hang-up signal (SIGHUP,
// the terminal window was closed) and SIGTERM (the session's shutdown) are
// blocked in every thread and taken by a watcher thread of its own, which
// runs the handler and then ends the process with the signal's default
// action. It waits for the handler at most kConsoleCloseBoundMs: the process
// ends within that bound even when the handler hangs. SIGINT and SIGQUIT
// keep their defaults. ConsoleOpen must be called before the program starts
// threads of its own, so that they inherit the blocked signals.
//
// Output never holds a thread for ever. A reader that goes away (a closed
// pipe) closes the console: SIGPIPE is ignored from ConsoleOpen on, and a
// write that fails drops its text; the program goes on. A console that takes
// nothing (a full pipe, a terminal nobody reads) is waited for with poll() in
// slices, and once the close event has come no write waits any more: until
// the handler is done, the watcher wakes the thread that opened the console
// from a blocked write (SIGURG, caught without restart), so that a thread
// which holds what the handler needs while it prints lets go of it.
//
// Called from the main thread; the handler runs on the watcher thread.
//
// On Windows (windows/console.cc) the same calls stand on the console API:
// ConsoleOpen allocates a console when the process has none (redirected
// handles stay), sets the title with SetConsoleTitleW and installs a control
// handler. The close event is CTRL_CLOSE_EVENT, and CTRL_LOGOFF_EVENT and
// CTRL_SHUTDOWN_EVENT are taken as it is; the handler runs on a thread of its
// own, is waited for at most kConsoleCloseBoundMs (the system's own timeout,
// 5 s for the close event, may end the process first) and then the default
// handling ends the process; a handler not done in time ends it with
// TerminateProcess. Ctrl+C and Ctrl+Break keep the default handling. Output
// is WriteConsoleW on a console and UTF-8 otherwise, on a writer thread that
// nobody waits for beyond one slice once the close event has come; the
// threads in console I/O are cut loose with CancelSynchronousIo meanwhile.
// ConsoleReadLine uses ReadConsoleW in processed, line-wise, echoed mode;
// ConsoleOpenStandardHandles opens NUL for a missing standard handle;
// ConsoleClose frees a console that ConsoleOpen allocated.
#pragma once

#include <string>
#include <string_view>

using ConsoleCloseHandler = void (*)();
constexpr int kConsoleCloseBoundMs = 6000;

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later becomes its standard input or output
// (console lines would go into it). Call it first thing in main().
void ConsoleOpenStandardHandles();

// Always reports success (1).
int ConsoleOpen(std::u16string_view title, ConsoleCloseHandler onClose);
// Text at the cursor, no line break.
void ConsolePrint(std::u16string_view text);
// Text followed by CR LF; the output is flushed.
void ConsolePrintLine(std::u16string_view text);
// One line of at most 4096 characters without its line end; from a terminal in
// canonical mode with echo, otherwise up to the next CR or LF or the end of input.
// Bytes the key poll or the cursor report read ahead come first.
std::u16string ConsoleReadLine();
void ConsoleClose();
// Blocks SIGHUP and SIGTERM and starts the watcher thread; ConsoleOpen does this, tests may call it alone.
void ConsoleInstallCloseHandler(ConsoleCloseHandler onClose);
