#include "modules/common_console/common_console.h"

#include <algorithm>

#include "platform/console.h"
#include "platform/console_input.h"
#include "platform/console_screen.h"

namespace {

constexpr int kIdleWaitMs = 20;

// The characters of a UTF-16 text: a surrogate pair is one character, a lone
// surrogate stays a character of its own.
std::u32string Characters(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out += static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::u16string Units(std::u32string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

int Columns(size_t characters) { return static_cast<int>(std::min<size_t>(characters, 0x7FFF)); }

// The field on the screen. When the terminal reported where the field starts,
// the field is drawn with absolute moves: to its start for a redisplay, and to
// the cursor position asked before each edit, shifted as the edit wants it.
// When the position cannot be had, no absolute move is made: the field keeps
// the cursor's distance from its start (one column per character, as the
// edits moved it) and gets there with relative moves, which stay on the
// cursor's line (a field wider than the rest of its line is not reached
// again at its start). Each redisplay is one screen update, one write.
class FieldScreen {
 public:
  FieldScreen() {
    int column = 0, row = 0;
    placed_ = ConsoleGetCursor(&column, &row) == 1;
    start_ = {column, row};
  }

  // The field's first display, then the cursor back at its start.
  void Open(std::u32string_view shown) {
    ConsoleScreenUpdate update;
    update.Print(Units(shown));
    if (placed_)
      update.MoveTo(start_.column, start_.row);
    else
      update.Back(Columns(shown.size()));
    offset_ = 0;
    update.Write();
  }

  // A typed character, shown at the cursor.
  void Echo(std::u16string_view character) {
    ConsoleScreenUpdate update;
    update.Print(character);
    update.Write();
    ++offset_;
  }

  // Moves the cursor `delta` columns from where it stands; with `text`, first
  // shows the whole text and a blank (which wipes the character an edit freed)
  // from the field start.
  void Edit(int delta, const std::u32string* text) {
    int column = 0, row = 0;
    // A terminal that stops answering is edited on without positions.
    if (placed_ && !ConsoleGetCursor(&column, &row)) placed_ = false;
    const int target = std::max(0, offset_ + delta);
    ConsoleScreenUpdate update;
    if (text != nullptr) {
      if (placed_)
        update.MoveTo(start_.column, start_.row);
      else
        update.Back(offset_);
      update.Print(Units(*text) + u" ");
      offset_ = Columns(text->size() + 1);
    }
    if (placed_) {
      update.MoveTo(column + delta, row);
    } else if (target < offset_) {
      update.Back(offset_ - target);
    } else {
      update.Forward(target - offset_);
    }
    offset_ = target;
    update.Write();
  }

 private:
  struct Place {
    int column;
    int row;
  };
  bool placed_ = false;
  Place start_{0, 0};
  int offset_ = 0;  // columns from the field start to the cursor
};

}  // namespace

std::u16string CMCON_InputRestricted(std::u16string_view allowed, int32_t width, int32_t escape,
                                     std::u16string_view initial) {
  const ConsoleKeyMode keyMode;
  int32_t editPosition = 0;
  FieldScreen field;

  const std::u32string allowedCharacters = Characters(allowed);
  std::u32string text = Characters(initial);
  const size_t fieldWidth = static_cast<size_t>(std::max(width, 0));
  std::u32string shown = text.substr(0, std::min(text.size(), fieldWidth));
  shown.resize(fieldWidth, U' ');
  field.Open(shown);

  int32_t length = static_cast<int32_t>(text.size());

  for (;;) {
    const std::u16string key = ConsolePollKey();
    const int code = ConsoleLastKeyCode();
    if (!key.empty()) {
      const char32_t c = Characters(key)[0];
      if (allowedCharacters.find(c) != std::u32string::npos) {
        if (editPosition < width) {
          field.Echo(key);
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
          text.erase(static_cast<size_t>(editPosition - 1), 1);
          field.Edit(-1, &text);
          --editPosition;
          --length;
        }
      } else if (code == kKeyEnter) {
        return Units(text);
      } else if (code == kKeyEscape) {
        if (escape != 0) return std::u16string();
        // Nothing can come any more: end as ENTER would rather than wait for ever.
        if (ConsoleInputEnded()) return Units(text);
      }
    } else if (code != kKeyNone) {
      if (code == kKeyLeft && editPosition > 0) {
        field.Edit(-1, nullptr);
        --editPosition;
      } else if (code == kKeyRight && editPosition < length) {
        field.Edit(1, nullptr);
        ++editPosition;
      } else if (code == kKeyDelete && editPosition < length) {
        text.erase(static_cast<size_t>(editPosition), 1);
        field.Edit(0, &text);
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
  return ConsoleGetWindowSize(&columns, &rows) ? columns : 1;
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
