// The key poll: one key from standard input without waiting.
//
// ConsolePollKey takes the bytes of one key from the byte reader
// (console_terminal.h) and turns them into a key with the decoder
// (console_keys.h), which lists every key and sequence it knows. It reports
// the key's character, or none, and a classic virtual-key code. A lone ESC is
// told from the start of a sequence by a wait of kConsoleEscWaitMs for the
// next byte; the poll waits no longer than that per byte and otherwise returns
// at once. It reads no further than the key it reports, so the line reader
// finds every later byte.
//
// When standard input is not a terminal its bytes are taken the same way, as
// if typed; at the end of the input every poll reports ESC, so no prompt waits
// for ever.
//
// Main thread only.
//
// On Windows (windows/console_input.cc), when standard input is a console,
// the poll takes console input events: it sets the last code to 0, counts the
// pending events (nothing when that fails), drops every event that is no key
// event and every key-up, and reports the first key-down event's virtual-key
// code and character. A surrogate pair typed as two events is taken whole. A
// standard input that is no console is taken as typed, as above.
#pragma once

#include <string>

#include "platform/console_codes.h"
#include "platform/console_terminal.h"

// One key without waiting: its character as a one-character text (two code
// units for a character outside the BMP), or an empty text when the key has
// none or no key is pending. Sets ConsoleLastKeyCode.
std::u16string ConsolePollKey();
// The code of the key the last poll took; 0 when it took none.
int ConsoleLastKeyCode();
// The restricted input's idle wait; the first one sets the timer resolution to 1 ms.
void ConsoleIdleWait(int milliseconds);
