#include "modules/common_console/common_console.h"

#include <algorithm>

#include "platform/console.h"
#include "platform/console_input.h"

namespace {

constexpr int kIdleWaitMs = 20;

// Shows the whole text from the field start and wipes the character the last
// edit freed, then puts the cursor where the edit wants it.
void _Redisplay(const CursorPosition& fieldStart, const std::u16string& text, const CursorPosition& cursor) {
  CMCON_SetCursorPosition(fieldStart);
  ConsolePrint(text + u" ");
  CMCON_SetCursorPosition(cursor);
}

CursorPosition _Shifted(const CursorPosition& position, int columns) {
  CursorPosition shifted = position;
  shifted.X = static_cast<int16_t>(position.X + columns);
  return shifted;
}

}  // namespace

std::u16string CMCON_InputRestricted(std::u16string_view allowed, int32_t width, int32_t escape,
                                     std::u16string_view initial) {
  const ConsoleKeyMode keyMode;
  int32_t editPosition = 0;
  CursorPosition fieldStart;
  CMCON_GetCursorPosition(&fieldStart);

  const size_t fieldWidth = static_cast<size_t>(std::max(width, 0));
  std::u16string shown(initial.substr(0, std::min(initial.size(), fieldWidth)));
  shown.resize(fieldWidth, u' ');
  ConsolePrint(shown);
  CMCON_SetCursorPosition(fieldStart);

  std::u16string text(initial);
  int32_t length = static_cast<int32_t>(text.size());

  for (;;) {
    const std::u16string key = ConsolePollKey();
    const int code = ConsoleLastKeyCode();
    if (!key.empty()) {
      const char16_t c = key[0];
      if (allowed.find(c) != std::u16string_view::npos) {
        if (editPosition < width) {
          ConsolePrint(key);
          if (editPosition == length) {
            text += c;
            ++length;
          } else {
            text[static_cast<size_t>(editPosition)] = c;
          }
          ++editPosition;
        }
      } else if (code == kKeyBackspace) {
        if (editPosition > 0) {
          CursorPosition saved;
          CMCON_GetCursorPosition(&saved);
          text.erase(static_cast<size_t>(editPosition - 1), 1);
          _Redisplay(fieldStart, text, _Shifted(saved, -1));
          --editPosition;
          --length;
        }
      } else if (code == kKeyEnter) {
        return text;
      } else if (code == kKeyEscape) {
        if (escape != 0) return std::u16string();
        // Nothing can come any more: end as ENTER would rather than wait for ever.
        if (ConsoleInputEnded()) return text;
      }
    } else if (code != kKeyNone) {
      CursorPosition saved;
      if (code == kKeyLeft && editPosition > 0) {
        CMCON_GetCursorPosition(&saved);
        CMCON_SetCursorPosition(_Shifted(saved, -1));
        --editPosition;
      } else if (code == kKeyRight && editPosition < length) {
        CMCON_GetCursorPosition(&saved);
        CMCON_SetCursorPosition(_Shifted(saved, 1));
        ++editPosition;
      } else if (code == kKeyDelete && editPosition < length) {
        CMCON_GetCursorPosition(&saved);
        text.erase(static_cast<size_t>(editPosition), 1);
        _Redisplay(fieldStart, text, saved);
        --length;
      }
    } else {
      ConsoleIdleWait(kIdleWaitMs);
    }
  }
}

void CMCON_GetCursorPosition(CursorPosition* position) {
  int column = 0, row = 0;
  (void)ConsoleGetCursor(&column, &row);
  position->X = static_cast<int16_t>(column);
  position->Y = static_cast<int16_t>(row);
}

int32_t CMCON_SetCursorPosition(const CursorPosition& position) {
  if (position.X < 0 || position.Y < 0) return 0;
  int columns = 0, rows = 0;
  if (!ConsoleGetBufferSize(&columns, &rows) || position.Y >= rows || position.X >= columns) return 0;
  return ConsoleSetCursor(position.X, position.Y) ? 1 : 0;
}

int32_t CMCON_GetWindowWidth() {
  int columns = 0, rows = 0;
  return ConsoleGetBufferSize(&columns, &rows) ? columns : 1;
}

int32_t CMCON_GetColorAttribute(int32_t part) {
  if (!ConsoleHasOutput()) return -1;
  int attribute = 0;
  if (!ConsoleGetTextAttribute(&attribute)) return -2;
  switch (part) {
    case 0:
      return attribute & 0xFF;
    case 1:
      return attribute & 0x0F;
    case 2:
      return (attribute >> 4) & 0x0F;
    default:
      return 0;
  }
}

void CMCON_SetColorAttribute(int32_t attribute) {
  ConsoleSetColors(attribute & 0x0F, (attribute >> 4) & 0x0F);
}

void CMCON_PrintColored(std::u16string_view text, int32_t foreground, int32_t background, int32_t newLine) {
  const int32_t saved = CMCON_GetColorAttribute(0);
  const bool known = saved >= 0;
  if (known) {
    if (foreground == -1) foreground = saved & 0x0F;
    if (background == -1) background = (saved >> 4) & 0x0F;
    ConsoleSetColors(foreground, background);
  }
  if (newLine != 0)
    ConsolePrintLine(text);
  else
    ConsolePrint(text);
  if (known) CMCON_SetColorAttribute(saved);
}
