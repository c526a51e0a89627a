// A probe of the console rooms on Windows, driven through a terminal by
// tests/scripts/platform_console_windows_test.py (under Wine, a console on a
// pseudo-terminal). Each mode does one thing and prints what it found as one
// line "<MODE ...>" for the script to compare; the script sends the keys.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "modules/common_console/common_console.h"
#include "platform/console.h"
#include "platform/console_input.h"
#include "platform/console_screen.h"
#include "platform/console_terminal.h"
#include "platform/signals.h"
#include "platform/windows/console_windows.h"

namespace {

std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void Say(const std::string& line) { ConsolePrint(Ascii("\r\n<" + line + ">\r\n")); }

std::string Hex(const std::u16string& text) {
  std::string out;
  char piece[8];
  for (char16_t c : text) {
    std::snprintf(piece, sizeof piece, "%s%04X", out.empty() ? "" : ".", static_cast<unsigned>(c));
    out += piece;
  }
  return out.empty() ? "-" : out;
}

// Size, window, cursor reads and moves, refused moves, colours.
int Screen() {
  int columns = 0, rows = 0, windowColumns = 0, windowRows = 0;
  const int sized = ConsoleGetBufferSize(&columns, &rows);
  ConsoleGetWindowSize(&windowColumns, &windowRows);
  ConsolePrint(u"\r\nXYZ");
  int column = -1, row = -1;
  const int got = ConsoleGetCursor(&column, &row);
  const int moved = ConsoleSetCursor(10, row);
  int afterColumn = -1, afterRow = -1;
  ConsoleGetCursor(&afterColumn, &afterRow);
  const int outside = ConsoleSetCursor(columns, row) + ConsoleSetCursor(0, rows) + ConsoleSetCursor(-1, row);
  ConsoleScreenUpdate update;
  update.Print(u"ab");
  update.Back(2);
  update.Forward(1);
  update.Write();
  int updateColumn = -1, updateRow = -1;
  ConsoleGetCursor(&updateColumn, &updateRow);
  int before = -1, set = -1, restored = -1;
  ConsoleGetTextAttribute(&before);
  ConsoleSetColors(12, 1);
  ConsoleGetTextAttribute(&set);
  ConsoleSetColors(16, 0);  // refused: no change
  int refused = -1;
  ConsoleGetTextAttribute(&refused);
  CMCON_PrintColored(u"red", 12, -1, 0);
  ConsoleGetTextAttribute(&restored);
  ConsoleSetColors(before & 0xF, (before >> 4) & 0xF);
  char text[256];
  std::snprintf(text, sizeof text,
                "SCREEN sized=%d columns=%d window=%d got=%d column=%d moved=%d after=%d same-row=%d outside=%d "
                "update=%d set=%d refused=%d restored=%d width=%d",
                sized, columns, windowColumns, got, column, moved, afterColumn, afterRow == row ? 1 : 0, outside,
                updateColumn, set & 0xFF, refused & 0xFF, restored == set ? 1 : 0, CMCON_GetWindowWidth());
  Say(text);
  return 0;
}

// Key events as the poll reports them, up to ENTER.
int Keys() {
  const ConsoleKeyMode keyMode;
  Say("READY");
  std::string tokens;
  for (int n = 0; n < 64;) {
    const std::u16string key = ConsolePollKey();
    const int code = ConsoleLastKeyCode();
    if (key.empty() && code == 0) {
      ConsoleIdleWait(5);
      continue;
    }
    ++n;
    tokens += (tokens.empty() ? "" : " ") + Hex(key) + "/" + std::to_string(code);
    if (code == 13) break;
  }
  Say("KEYS " + tokens);
  return 0;
}

// One line from the console, typed after a key mode came and went.
int Line() {
  { const ConsoleKeyMode keyMode; }
  Say("READY");
  const std::u16string line = ConsoleReadLine();
  Say("LINE " + Hex(line));
  return 0;
}

// The restricted input, as the drive prompt and the edits use it.
int Restricted(int width) {
  Say("READY");
  ConsolePrint(u"FIELD:");
  const std::u16string got = CMCON_InputRestricted(u"abcdefghijklmnopqrstuvwxyz", width, 1, u"");
  Say("RESULT " + std::string(got.begin(), got.end()));
  return 0;
}

// A standard input that is no console: its bytes are keys, then a line, then ESC for good.
int Piped() {
  auto token = [] {
    const std::u16string key = ConsolePollKey();
    return Hex(key) + "/" + std::to_string(ConsoleLastKeyCode()) + " ";
  };
  std::string tokens;
  for (int n = 0; n < 3;) {
    const std::string got = token();
    if (got == "-/0 ") {
      ConsoleIdleWait(5);
      continue;
    }
    tokens += got;
    ++n;
  }
  const std::u16string line = ConsoleReadLine();
  std::string after = token();
  after += token();
  Say("PIPED " + tokens + "LINE " + Hex(line) + " AFTER " + after + "ENDED " + (ConsoleInputEnded() ? "yes" : "no"));
  return 0;
}

// Ctrl+C inside a hold is taken and remembered; after the hold it ends the process.
int Hold() {
  {
    EndSignalHold hold;
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    Sleep(300);
    Say("INSIDE held=" + std::to_string(EndSignalHeld()));
  }
  Say(std::string("HELD ") + std::to_string(EndSignalHeld()) + " " + EndSignalName(EndSignalHeld()));
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  Sleep(2000);
  Say("NOT ENDED");
  return 0;
}

// The close event, delivered by a thread of the probe as the system would
// deliver it (no call of the console API generates it). The handler marks a
// file; "hang" never returns; "lock" needs the lock the main thread holds
// while it prints to an output nobody reads. When the control handler
// returns, the probe does what the default handling does: ExitProcess.
const wchar_t* g_mark = nullptr;
std::wstring g_how;
std::mutex g_work;

void Mark(const char* text) {
  HANDLE f = CreateFileW(g_mark, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(f, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
  CloseHandle(f);
}

void OnClose() {
  if (g_how == L"lock") g_work.lock();
  Mark("closed ");
  while (g_how == L"hang") Sleep(1000);
}

int Close(const wchar_t* mark, const std::wstring& how) {
  g_mark = mark;
  g_how = how;
  ConsoleOpen(u"Tessaloom probe", OnClose);
  Say("READY");
  std::thread([] {
    Sleep(500);
    const BOOL handled = ConsoleControlEvent(CTRL_CLOSE_EVENT);
    Mark(handled ? "handled " : "returned ");
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }).detach();
  if (how == L"lock") {
    const std::u16string line(200, u'x');
    // Between two prints the lock is free for a moment, as in a program that
    // does more than print: std::mutex is not fair, and a loop that takes it
    // again at once could starve the handler even once the print gives up.
    for (;;) {
      {
        const std::lock_guard<std::mutex> guard(g_work);
        ConsolePrintLine(line);
      }
      Sleep(1);
    }
  }
  ConsoleReadLine();
  for (;;) Sleep(1000);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ConsoleOpenStandardHandles();
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"title") {
    ConsoleOpen(u"Tessaloom probe", nullptr);
    Say("TITLE");
    return 0;
  }
  if (mode == L"screen") return Screen();
  if (mode == L"keys") return Keys();
  if (mode == L"line") return Line();
  if (mode == L"restricted") return Restricted(argc > 2 ? _wtoi(argv[2]) : 1);
  if (mode == L"piped") return Piped();
  if (mode == L"hold") return Hold();
  if (mode == L"close" && argc > 3) return Close(argv[2], argv[3]);
  std::fprintf(stderr, "modes: title screen keys line restricted [width] piped hold close <mark> plain|hang|lock\n");
  return 2;
}
