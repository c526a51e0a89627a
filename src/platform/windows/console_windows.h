// What the Windows console rooms share among themselves: the standard
// handles and the one writer of console text. Windows builds only.
#pragma once

#include <windows.h>

#include <string_view>

// The standard handle, or nullptr when the process has none.
HANDLE ConsoleStdHandle(DWORD which);
// True when the handle is a console (its console mode can be read).
bool ConsoleIsConsoleHandle(HANDLE handle);
// Writes text to standard output: WriteConsoleW on a console, UTF-8 through
// WriteFile otherwise. A write that fails (a closed pipe) drops its text.
void ConsoleWriteText(std::u16string_view text);
// The control handler ConsoleOpen installs: runs the close handler for the
// close, logoff and shutdown events within kConsoleCloseBoundMs and gives
// FALSE (the default handling goes on); FALSE for every other event at once.
// Named here so that a test can deliver the close event, which no call of
// the console API generates.
BOOL WINAPI ConsoleControlEvent(DWORD type);
