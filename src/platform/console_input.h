// Console input and the screen-buffer side of the console facility.
//
// Key poll. ConsolePollKey takes one key from standard input without waiting
// and reports its character (or none) and a classic virtual-key code. While a
// ConsoleKeyMode object lives, a terminal on standard input is in non-canonical
// mode without echo (ISIG stays on, so Ctrl+C still ends the process). The
// saved settings come back when the last ConsoleKeyMode goes away and on every
// way out of the process: exit (atexit), the hang-up path (the close handler
// calls ConsoleRestoreTerminal) and SIGINT, SIGQUIT and SIGTERM, whose handler
// restores the terminal and re-raises the signal with its default action.
// After SIGCONT (the job was stopped and resumed) the key mode is put back.
//
// Bytes become keys as follows (every sequence the poll knows is listed here):
//   CR, LF                        char CR,  code 13 (Enter)
//   DEL (0x7F), BS (0x08)         char BS,  code 8 (Backspace)
//   TAB                           char TAB, code 9
//   ESC alone                     char ESC, code 27: no further byte within
//                                 kConsoleEscWaitMs, or one that starts no sequence
//   ESC [ D, ESC O D              code 37 Left     ESC [ C, ESC O C   code 39 Right
//   ESC [ A, ESC O A              code 38 Up       ESC [ B, ESC O B   code 40 Down
//   ESC [ H, ESC O H, ESC [ 1 ~, ESC [ 7 ~      code 36 Home
//   ESC [ F, ESC O F, ESC [ 4 ~, ESC [ 8 ~      code 35 End
//   ESC [ 2 ~  code 45 Insert     ESC [ 3 ~  code 46 Delete
//   ESC [ 5 ~  code 33 Page Up    ESC [ 6 ~  code 34 Page Down
//   ESC O P..S, ESC [ P, Q, S     codes 112..115 (F1..F4; ESC [ R is left out,
//                                 it is the shape of a cursor position report)
//   ESC [ 15 ~ .. ESC [ 24 ~      codes 116..123 (F5..F12)
//   other ESC [ .. and ESC O x    code 0, no character
//   Ctrl+A..Ctrl+Z (0x01..0x1A)   the control character, code of the letter (65..90)
//   printable characters          themselves (UTF-8 decoded; code of the letter
//                                 for a..z and A..Z, of the digit for 0..9, 32 for
//                                 the blank, 0 otherwise); a character outside the
//                                 BMP comes as two polls, high then low surrogate;
//                                 a malformed byte is U+FFFD
// Modifier parameters (ESC [ 1 ; 5 D) do not change the code. When standard
// input is not a terminal its bytes are taken the same way, as if typed; at the
// end of the input every poll reports ESC, so no prompt waits for ever.
//
// Cursor and screen buffer (standard output). The buffer is the terminal's
// window (TIOCGWINSZ). The cursor position comes from the terminal's report:
//   ESC [ 6 n                     asks the position (device status report)
//   ESC [ row ; column R          the answer (1-based)
// Bytes typed while the answer is awaited are kept for the key poll, and the
// line reader takes them too (ConsoleSetPendingInput). When standard input is
// not that terminal, the answer is read from the output's terminal device. Moves write
//   ESC [ row ; column H          (1-based)
// When standard output is not a terminal, the position is (0, 0), the buffer
// cannot be read and moves are refused.
//
// Colours. The classic attribute (bit 0 blue, 1 green, 2 red, 3 bright;
// background in bits 4 to 7) goes out as
//   ESC [ 3x ; 4x m               x = ANSI colour (bit 0 red, 1 green, 2 blue);
//                                 90 + x and 100 + x for the bright halves
//   ESC [ 0 m                     for attribute 7, the terminal's own default
// A terminal cannot report its colours, so the layer remembers the attribute it
// last set, starting at 7 (grey on black, taken to be the terminal's default).
//
// Called from the main thread; ConsoleRestoreTerminal may be called from any
// thread and from signal handlers.
#pragma once

#include <string>

// Virtual-key codes reported by ConsoleLastKeyCode.
enum ConsoleKeyCode : int {
  kKeyNone = 0,
  kKeyBackspace = 8,
  kKeyTab = 9,
  kKeyEnter = 13,
  kKeyEscape = 27,
  kKeySpace = 32,
  kKeyPageUp = 33,
  kKeyPageDown = 34,
  kKeyEnd = 35,
  kKeyHome = 36,
  kKeyLeft = 37,
  kKeyUp = 38,
  kKeyRight = 39,
  kKeyDown = 40,
  kKeyInsert = 45,
  kKeyDelete = 46,
  kKeyDigit0 = 48,   // '0'..'9' are 48..57
  kKeyLetterA = 65,  // 'A'..'Z' are 65..90
  kKeyF1 = 112,      // F1..F12 are 112..123
};

// How long a lone ESC waits for the rest of a sequence, in milliseconds.
constexpr int kConsoleEscWaitMs = 30;

// One key without waiting: its character as a one-character text, or an empty
// text when the key has none or no key is pending. Sets ConsoleLastKeyCode.
std::u16string ConsolePollKey();
// The code of the key the last poll took; 0 when it took none.
int ConsoleLastKeyCode();
// True once standard input has reported its end (it then only yields ESC).
bool ConsoleInputEnded();

// Key mode for as long as the object lives; nested objects share one mode.
class ConsoleKeyMode {
 public:
  ConsoleKeyMode();
  ~ConsoleKeyMode();
  ConsoleKeyMode(const ConsoleKeyMode&) = delete;
  ConsoleKeyMode& operator=(const ConsoleKeyMode&) = delete;
};
// Puts the terminal settings back as they were before the key mode; async-signal-safe.
void ConsoleRestoreTerminal();

// 1 when the process has a standard output descriptor at all.
int ConsoleHasOutput();
// Size of the screen buffer; 1, or 0 when standard output is not a terminal.
int ConsoleGetBufferSize(int* columns, int* rows);
// Cursor position (0-based); 1, or 0 (and 0, 0) when it cannot be had.
int ConsoleGetCursor(int* column, int* row);
// Moves the cursor; 0 when the output is not a terminal or the place is outside the buffer.
int ConsoleSetCursor(int column, int row);
// The remembered text attribute; 1, or 0 when standard output is not a terminal.
int ConsoleGetTextAttribute(int* attribute);
// When both are 0..15 and the output is a terminal: attribute = foreground + 16 * background.
void ConsoleSetColors(int foreground, int background);
// The restricted input's idle wait; the first one sets the timer resolution to 1 ms.
void ConsoleIdleWait(int milliseconds);
