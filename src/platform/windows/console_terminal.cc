// The key mode and the byte reader on Windows.
//
// Key mode: the console input loses ENABLE_LINE_INPUT and ENABLE_ECHO_INPUT
// (ENABLE_PROCESSED_INPUT stays as it was, so Ctrl+C still ends the process).
// The console's mode belongs to the console, not to the process, so it is
// put back when the last ConsoleKeyMode goes away, at exit (atexit), and on
// every control event (a control handler that restores it and passes the
// event on), before the default handling ends the process.
//
// Byte reader: only a standard input that is no console has bytes (a pipe, a
// file); its bytes are read one at a time, those of a pipe on a reader
// thread, so that a poll never waits longer than it asked to. A console's keys are key
// events, which the key poll and ConsoleReadLine take from the console
// itself; for a console the reader gives the typed-ahead queue's bytes and
// otherwise nothing (after the wait).
#include "platform/console_terminal.h"
#include "platform/console_terminal_internal.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/windows/console_windows.h"

namespace {

// ---- Key mode ---------------------------------------------------------------

std::atomic<bool> g_modeChanged{false};
HANDLE g_modeHandle = nullptr;
DWORD g_savedMode = 0;
int g_keyModeDepth = 0;  // main thread only

BOOL WINAPI RestoreOnControl(DWORD) {
  ConsoleRestoreTerminal();
  return FALSE;
}

void InstallRestorers() {
  static std::once_flag once;
  std::call_once(once, [] {
    atexit(ConsoleRestoreTerminal);
    SetConsoleCtrlHandler(RestoreOnControl, TRUE);
  });
}

// ---- Byte reader ------------------------------------------------------------

int ReadOne(HANDLE in) {
  unsigned char c = 0;
  DWORD got = 0;
  if (ReadFile(in, &c, 1, &got, nullptr) && got == 1) return c;
  return ConsoleMarkInputEnded();
}

// A pipe or a character device may make a read wait for its writer, and
// PeekNamedPipe cannot say beforehand whether it will (Wine answers it with
// ERROR_NOT_SUPPORTED for the pipes it is given). So one byte at a time is
// read on a thread of its own, only when the reader asks for one and none is
// under way; the asker waits for it at most its wait. A byte that comes
// later joins the queue. So at most one byte is read beyond what was asked.
std::condition_variable g_inputChanged;
bool g_readWanted = false;  // under the queue's lock
bool g_readerStarted = false;

void ReadOnRequest(HANDLE in) {
  ConsoleTypedAhead& q = ConsoleQueue();
  std::unique_lock<std::mutex> guard(q.lock);
  for (;;) {
    g_inputChanged.wait(guard, [] { return g_readWanted; });
    guard.unlock();
    unsigned char c = 0;
    DWORD got = 0;
    const bool ok = ReadFile(in, &c, 1, &got, nullptr) && got == 1;
    guard.lock();
    g_readWanted = false;
    if (ok)
      q.bytes.push_back(c);
    else
      q.ended = true;
    g_inputChanged.notify_all();
    if (!ok) return;
  }
}

int ReadWaiting(HANDLE in, int waitMs) {
  ConsoleTypedAhead& q = ConsoleQueue();
  {
    std::unique_lock<std::mutex> guard(q.lock);
    if (!g_readerStarted) {
      g_readerStarted = true;
      std::thread(ReadOnRequest, in).detach();
    }
    if (q.bytes.empty() && !q.ended) {
      g_readWanted = true;
      g_inputChanged.notify_all();
    }
    auto arrived = [&q] { return !q.bytes.empty() || q.ended; };
    if (waitMs < 0)
      g_inputChanged.wait(guard, arrived);
    else
      g_inputChanged.wait_for(guard, std::chrono::milliseconds(waitMs), arrived);
  }
  return ConsoleTakeQueued();
}

}  // namespace

ConsoleKeyMode::ConsoleKeyMode() {
  if (g_keyModeDepth++ == 0) ConsoleEnterKeyMode(0);
}

ConsoleKeyMode::~ConsoleKeyMode() {
  if (--g_keyModeDepth == 0) ConsoleRestoreTerminal();
}

// `fd` 0 is standard input; there is no other terminal to name on Windows.
bool ConsoleEnterKeyMode(int fd) {
  if (fd != 0 || g_modeChanged.load()) return false;
  HANDLE in = ConsoleStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || !GetConsoleMode(in, &mode)) return false;
  InstallRestorers();
  g_modeHandle = in;
  g_savedMode = mode;
  g_modeChanged.store(true);
  SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
  return true;
}

void ConsoleRestoreTerminal() {
  if (g_modeChanged.exchange(false)) SetConsoleMode(g_modeHandle, g_savedMode);
}

int ConsoleReadByte(int waitMs) {
  const int queued = ConsoleTakeQueued();
  if (queued != kConsoleNoByte) return queued;
  HANDLE in = ConsoleStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr) return ConsoleMarkInputEnded();
  if (ConsoleIsConsoleHandle(in)) {
    Sleep(waitMs < 0 ? 50 : static_cast<DWORD>(waitMs));
    return kConsoleNoByte;
  }
  // A file does not make a read wait.
  if (GetFileType(in) == FILE_TYPE_DISK) return ReadOne(in);
  return ReadWaiting(in, waitMs);
}
