// Pieces of the key poll that do not depend on where the keys come from,
// shared by the POSIX and the Windows rooms.
#pragma once

#include <string>

#include "platform/console_keys.h"

// The bytes of one key from the byte reader (console_terminal.h): the first
// only if it is there now, each further one of a begun sequence within
// kConsoleEscWaitMs. No key pending gives {0, 0}; the end of the input, ESC.
ConsoleKey ConsoleReadKeyFromBytes();
// A character as a text: empty for 0, two code units outside the BMP.
std::u16string ConsoleKeyText(char32_t c);
