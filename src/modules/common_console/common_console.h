// common_console: the restricted line input and the cursor and colour helpers.
//
// CMCON_InputRestricted reads one short line key by key in a field of fixed
// width at the cursor: only allowed characters are taken, typing overwrites,
// Backspace, Delete, Left and Right edit in place, ENTER ends, ESC cancels when
// asked to. It polls the keyboard (20 ms between empty polls) instead of using
// the line reader, so that unwanted keys never reach the screen. A character
// is a character of the text, not a UTF-16 code unit: one outside the BMP is
// typed, shown and counted as one. Where the terminal reports no cursor
// position, the field is edited in place with relative moves. The other
// operations read and set the cursor, the window width and the colour
// attribute of the standard output's console.
//
// The module keeps no state of its own; the console behind it is the
// platform's one process-wide console. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A console coordinate, counted from 0 at the top left of the screen buffer.
struct CursorPosition {
  int16_t X = 0;  // column
  int16_t Y = 0;  // row
};

// Blocks until ENTER (result: the text) or, when `escape` is nonzero, ESC
// (result: empty). Prints no line break at the end. When standard input has
// ended and `escape` is zero, the input ends as with ENTER.
std::u16string CMCON_InputRestricted(std::u16string_view allowed, int32_t width, int32_t escape,
                                     std::u16string_view initial);
// The cursor of the standard output; (0, 0) when it cannot be read.
void CMCON_GetCursorPosition(CursorPosition* position);
// 1 when the cursor was moved; 0 for a negative place or one outside the screen buffer.
int32_t CMCON_SetCursorPosition(const CursorPosition& position);

// Columns of the visible window; 1 when they cannot be read.
int32_t CMCON_GetWindowWidth();
// Part 0: attribute byte, 1: foreground, 2: background, other parts: 0.
// -1 when there is no standard output, -2 when its attribute cannot be read.
int32_t CMCON_GetColorAttribute(int32_t part);
// Foreground from bits 0 to 3, background from bits 4 to 7.
void CMCON_SetColorAttribute(int32_t attribute);
// Prints in the given colours (-1 keeps the current one) and restores the
// previous ones; with `newLine` nonzero the text is followed by a line break.
// When the attribute cannot be read, the text is printed in the current colours.
void CMCON_PrintColored(std::u16string_view text, int32_t foreground, int32_t background, int32_t newLine);
