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
