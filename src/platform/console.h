// The console facility: one process-wide console on the standard handles.
//
// Output is UTF-8 on standard output. ConsoleOpen sets the window title with
// the terminal's title sequence (console_codes.h) when the output is a
// terminal, and installs the close-event handler: the hang-up signal (SIGHUP,
// the terminal window was closed) is blocked in every thread and taken by a
// watcher thread of its own, which runs the handler and then ends the process
// with the signal's default action. SIGINT and SIGQUIT keep their defaults.
// ConsoleOpen must be called before the program starts threads of its own,
// so that they inherit the blocked signal.
//
// Called from the main thread; the handler runs on the watcher thread.
#pragma once

#include <string>
#include <string_view>

using ConsoleCloseHandler = void (*)();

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
// Blocks SIGHUP and starts the watcher thread; ConsoleOpen does this, tests may call it alone.
void ConsoleInstallCloseHandler(ConsoleCloseHandler onClose);
