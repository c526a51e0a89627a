// The key poll on the console API.
//
// On a console it does what the restricted input relies on: the last key code
// becomes 0; GetNumberOfConsoleInputEvents tells how many events are pending
// (when it fails, the poll gives nothing); they are read one at a time with
// ReadConsoleInputW, every event that is no key event and every key-up event
// dropped, up to the first key-down event, whose virtual-key code and
// character the poll reports (no character: an empty text). Its repeat count
// is not looked at. A character outside the BMP comes as two key-down events,
// one per surrogate; the poll takes the second one with the first when it is
// pending, so that the character arrives whole, as on the other platforms.
//
// A standard input that is no console (a pipe, a file) is taken as typed,
// through the byte reader and the key decoder; at its end every poll reports
// ESC.
#include "platform/console_input.h"

#include <windows.h>

#include <mutex>

#include "platform/clock.h"
#include "platform/console_input_internal.h"
#include "platform/windows/console_windows.h"

namespace {

int g_lastKeyCode = kKeyNone;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The low half of a pair: taken when the next pending key-down event carries
// it. The events before it (the high half's key-up) would be dropped by the
// next poll anyway, so they go with it.
void TakeLowSurrogate(HANDLE in, std::u16string* text) {
  INPUT_RECORD next[8];
  DWORD got = 0;
  if (!PeekConsoleInputW(in, next, 8, &got)) return;
  for (DWORD i = 0; i < got; ++i) {
    if (next[i].EventType != KEY_EVENT || !next[i].Event.KeyEvent.bKeyDown) continue;
    const char16_t low = static_cast<char16_t>(next[i].Event.KeyEvent.uChar.UnicodeChar);
    if (!IsLowSurrogate(low)) return;
    DWORD taken = 0;
    if (ReadConsoleInputW(in, next, i + 1, &taken) && taken == i + 1) *text += low;
    return;
  }
}

std::u16string PollConsole(HANDLE in) {
  // A wait of no time on the input: on Windows it only asks whether input is
  // pending; Wine's console on a terminal takes in the bytes that arrived
  // there when it is waited on, and only then counts them as events.
  WaitForSingleObject(in, 0);
  DWORD pending = 0;
  if (!GetNumberOfConsoleInputEvents(in, &pending)) return {};
  for (DWORD i = 0; i < pending; ++i) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputW(in, &record, 1, &got) || got != 1) return {};
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    g_lastKeyCode = record.Event.KeyEvent.wVirtualKeyCode;
    char16_t c = static_cast<char16_t>(record.Event.KeyEvent.uChar.UnicodeChar);
    // Windows gives ESC its character; Wine's console, for an ESC typed on a
    // terminal, only the code. The restricted input acts on ESC as a character.
    if (c == 0 && g_lastKeyCode == VK_ESCAPE) c = u'\x1b';
    if (c == 0) return {};
    std::u16string text(1, c);
    if (IsHighSurrogate(c)) TakeLowSurrogate(in, &text);
    return text;
  }
  return {};
}

}  // namespace

std::u16string ConsolePollKey() {
  g_lastKeyCode = kKeyNone;
  HANDLE in = ConsoleStdHandle(STD_INPUT_HANDLE);
  if (ConsoleIsConsoleHandle(in)) return PollConsole(in);
  const ConsoleKey key = ConsoleReadKeyFromBytes();
  g_lastKeyCode = key.code;
  return ConsoleKeyText(key.ch);
}

int ConsoleLastKeyCode() { return g_lastKeyCode; }

void ConsoleIdleWait(int milliseconds) {
  static std::once_flag once;
  std::call_once(once, [] { ClockSetTimerResolution(1); });
  ClockSleepMs(milliseconds);
}
