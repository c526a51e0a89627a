// The screen side of the console: cursor position, moves, window size, colours.
//
// Buffer. The screen buffer is the terminal's window (TIOCGWINSZ on standard
// output).
//
// Cursor. The position comes from the terminal's cursor report (the question
// and answer are in console_codes.h). Bytes typed while the answer is awaited
// go to the byte reader's typed-ahead queue, for the key poll and the line
// reader. When standard input is not that terminal, the answer is read from
// the output's terminal device, opened by its name. A terminal that does not
// answer within kConsoleCursorReportWaitMs is remembered (by its device) and
// not asked again: from then on its position cannot be had, at once. A late
// answer reaches the key decoder, which takes it for no key.
//
// Screen updates. ConsoleScreenUpdate gathers text and cursor moves in one
// buffer and writes them with one write, so the terminal never shows half a
// redisplay. Absolute moves are refused outside the window; relative moves
// (columns right or left) need no position. When standard output is not a
// terminal, the position is (0, 0), the buffer cannot be read, moves of
// either kind are refused and no escape sequence is written.
//
// Colours. The classic attribute (bit 0 blue, 1 green, 2 red, 3 bright;
// background in bits 4 to 7) goes out as SGR. A terminal cannot report its
// colours, so the layer remembers the attribute it last set, starting at 7
// (grey on black, taken to be the terminal's default).
//
// Main thread only.
//
// On Windows (windows/console_screen.cc) buffer, window, cursor and attribute
// are the console's own (GetConsoleScreenBufferInfo, SetConsoleCursorPosition,
// SetConsoleTextAttribute); nothing is asked of a terminal and nothing is
// remembered. A screen update gathers its text and moves in order and carries
// them out in Write(), text through the console writer. ConsoleFindCursorReport
// is shared by both builds (console_screen_common.cc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How long the terminal may take to answer the cursor question, in milliseconds.
// Local terminals answer within a few; a remote one's round trip is well below.
constexpr int kConsoleCursorReportWaitMs = 200;

// 1 when the process has a standard output descriptor at all.
int ConsoleHasOutput();
// Size of the screen buffer; 1, or 0 (and 0, 0) when standard output is not a terminal.
int ConsoleGetBufferSize(int* columns, int* rows);
// Size of the visible window; 1, or 0 (and 0, 0) when standard output is not a
// terminal. A terminal's window is its buffer; a Windows console's buffer may
// be wider and is mostly taller.
int ConsoleGetWindowSize(int* columns, int* rows);
// Cursor position (0-based); 1, or 0 (and 0, 0) when it cannot be had.
int ConsoleGetCursor(int* column, int* row);
// Moves the cursor; 0 when the output is not a terminal or the place is outside the buffer.
int ConsoleSetCursor(int column, int row);
// The remembered text attribute; 1, or 0 when standard output is not a terminal.
int ConsoleGetTextAttribute(int* attribute);
// When both are 0..15 and the output is a terminal: attribute = foreground + 16 * background.
void ConsoleSetColors(int foreground, int background);

// Finds the first cursor report ESC [ row ; column R in `bytes`: its place
// goes to *begin and *end (one past it), its numbers to *row and *column.
bool ConsoleFindCursorReport(std::string_view bytes, size_t* begin, size_t* end, int* row, int* column);

// Text and cursor moves for one screen update, sent with one write.
class ConsoleScreenUpdate {
 public:
  ConsoleScreenUpdate();
  ConsoleScreenUpdate(const ConsoleScreenUpdate&) = delete;
  ConsoleScreenUpdate& operator=(const ConsoleScreenUpdate&) = delete;

  void Print(std::u16string_view text);
  // Absolute move (0-based); false, and nothing added, outside the window or
  // when the output is not a terminal.
  bool MoveTo(int column, int row);
  // Relative moves within the line; nothing for 0 columns or without a terminal.
  void Forward(int columns);
  void Back(int columns);
  // Sends what was gathered (when anything was) and empties the buffer.
  void Write();

 private:
  bool terminal_ = false;
  int columns_ = 0;
  int rows_ = 0;
  std::string bytes_;
};
