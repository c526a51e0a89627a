// The screen side of the console on the console API.
//
// Buffer, cursor and colours are the console's own: GetConsoleScreenBufferInfo
// of standard output gives the buffer's size, the cursor and the text
// attribute; SetConsoleCursorPosition and SetConsoleTextAttribute change
// them. There is no cursor question to ask and no terminal that stays silent.
//
// A screen update gathers its pieces (text, absolute and relative moves) in
// order and carries them out in Write(): text through the console writer,
// moves as cursor positions. When standard output is no console the text
// still goes out and every move is refused.
#include "platform/console_screen.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/windows/console_windows.h"

namespace {

bool BufferInfo(HANDLE* out, CONSOLE_SCREEN_BUFFER_INFO* info) {
  *out = ConsoleStdHandle(STD_OUTPUT_HANDLE);
  return *out != nullptr && GetConsoleScreenBufferInfo(*out, info) != 0;
}

bool BufferInfo(CONSOLE_SCREEN_BUFFER_INFO* info) {
  HANDLE out;
  return BufferInfo(&out, info);
}

// The pieces of an update, each a tag and its payload.
constexpr char kPieceText = 'T';     // uint32 count, then count UTF-16 code units
constexpr char kPieceMoveTo = 'M';   // int32 column, int32 row
constexpr char kPieceForward = 'F';  // int32 columns (negative: back)

template <typename T>
void Put(std::string* bytes, T value) {
  char raw[sizeof value];
  std::memcpy(raw, &value, sizeof value);
  bytes->append(raw, sizeof value);
}

template <typename T>
T Take(const std::string& bytes, size_t* at) {
  T value;
  std::memcpy(&value, bytes.data() + *at, sizeof value);
  *at += sizeof value;
  return value;
}

void MoveBy(int columns) {
  HANDLE out;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!BufferInfo(&out, &info) || info.dwSize.X <= 0) return;
  const int column = std::clamp(info.dwCursorPosition.X + columns, 0, info.dwSize.X - 1);
  SetConsoleCursorPosition(out, COORD{static_cast<SHORT>(column), info.dwCursorPosition.Y});
}

}  // namespace

int ConsoleHasOutput() { return ConsoleStdHandle(STD_OUTPUT_HANDLE) != nullptr ? 1 : 0; }

int ConsoleGetBufferSize(int* columns, int* rows) {
  *columns = 0;
  *rows = 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!BufferInfo(&info)) return 0;
  *columns = info.dwSize.X;
  *rows = info.dwSize.Y;
  return 1;
}

int ConsoleGetWindowSize(int* columns, int* rows) {
  *columns = 0;
  *rows = 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!BufferInfo(&info)) return 0;
  *columns = info.srWindow.Right - info.srWindow.Left + 1;
  *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return 1;
}

int ConsoleGetCursor(int* column, int* row) {
  *column = 0;
  *row = 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!BufferInfo(&info)) return 0;
  *column = info.dwCursorPosition.X;
  *row = info.dwCursorPosition.Y;
  return 1;
}

int ConsoleSetCursor(int column, int row) {
  HANDLE out;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!BufferInfo(&out, &info)) return 0;
  if (column < 0 || row < 0 || column >= info.dwSize.X || row >= info.dwSize.Y) return 0;
  return SetConsoleCursorPosition(out, COORD{static_cast<SHORT>(column), static_cast<SHORT>(row)}) ? 1 : 0;
}

int ConsoleGetTextAttribute(int* attribute) {
  *attribute = 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!BufferInfo(&info)) return 0;
  *attribute = info.wAttributes;
  return 1;
}

void ConsoleSetColors(int foreground, int background) {
  if (foreground < 0 || foreground >= 16 || background < 0 || background >= 16) return;
  HANDLE out = ConsoleStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr) SetConsoleTextAttribute(out, static_cast<WORD>(foreground + 16 * background));
}

ConsoleScreenUpdate::ConsoleScreenUpdate() { terminal_ = ConsoleGetBufferSize(&columns_, &rows_) == 1; }

void ConsoleScreenUpdate::Print(std::u16string_view text) {
  if (text.empty()) return;
  bytes_ += kPieceText;
  Put<uint32_t>(&bytes_, static_cast<uint32_t>(text.size()));
  bytes_.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

bool ConsoleScreenUpdate::MoveTo(int column, int row) {
  if (!terminal_ || column < 0 || row < 0 || column >= columns_ || row >= rows_) return false;
  bytes_ += kPieceMoveTo;
  Put<int32_t>(&bytes_, column);
  Put<int32_t>(&bytes_, row);
  return true;
}

void ConsoleScreenUpdate::Forward(int columns) {
  if (!terminal_ || columns <= 0) return;
  bytes_ += kPieceForward;
  Put<int32_t>(&bytes_, columns);
}

void ConsoleScreenUpdate::Back(int columns) {
  if (!terminal_ || columns <= 0) return;
  bytes_ += kPieceForward;
  Put<int32_t>(&bytes_, -columns);
}

void ConsoleScreenUpdate::Write() {
  HANDLE out = ConsoleStdHandle(STD_OUTPUT_HANDLE);
  size_t at = 0;
  while (at < bytes_.size()) {
    const char tag = bytes_[at++];
    if (tag == kPieceText) {
      const uint32_t count = Take<uint32_t>(bytes_, &at);
      std::u16string text(count, u'\0');
      std::memcpy(text.data(), bytes_.data() + at, count * sizeof(char16_t));
      at += count * sizeof(char16_t);
      ConsoleWriteText(text);
    } else if (tag == kPieceMoveTo) {
      const int32_t column = Take<int32_t>(bytes_, &at);
      const int32_t row = Take<int32_t>(bytes_, &at);
      if (out != nullptr) SetConsoleCursorPosition(out, COORD{static_cast<SHORT>(column), static_cast<SHORT>(row)});
    } else {
      MoveBy(Take<int32_t>(bytes_, &at));
    }
  }
  bytes_.clear();
}
