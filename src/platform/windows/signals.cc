// Holding the end events on Windows.
//
// Windows has no signals to block; its end events are the console's control
// events. A hold adds a control handler of its own (called before those added
// earlier), which takes the events that come while the hold lasts:
//   CTRL_C_EVENT      SIGINT  (2)     CTRL_BREAK_EVENT     SIGBREAK (21)
//   CTRL_CLOSE_EVENT  SIGHUP  (1)     CTRL_LOGOFF_EVENT,
//                                     CTRL_SHUTDOWN_EVENT  SIGTERM (15)
// (the numbers are the POSIX ones, so that an exit code of 128 + the number
// means the same on both platforms). Ctrl+C and Ctrl+Break are taken and
// end nothing. After the close, logoff and shutdown events the system ends
// the process as soon as the handlers return, or after its own timeout (5 s
// for the close event) when they do not: so the handler waits for the hold
// to end and then for the program, which acts on the event and ends by
// itself, until the system ends it. Of several events the lowest-numbered
// is remembered, once for the process, when the hold ends. An event after the
// hold has its usual effect.
//
// There is no file size signal on Windows: a write past a limit fails with an
// error of its own, which the program reports.
#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

namespace {

constexpr int kSignalHangUp = 1;
constexpr int kSignalInterrupt = 2;
constexpr int kSignalQuit = 3;
constexpr int kSignalTerminate = 15;
constexpr int kSignalBreak = 21;

int g_depth = 0;  // main thread only
int g_held = 0;
std::atomic<int> g_arrived{0};  // the lowest-numbered event of the hold so far
std::atomic<bool> g_holding{false};
HANDLE g_holdOver = nullptr;  // manual-reset event: set while no hold lasts

int SignalOf(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      return kSignalInterrupt;
    case CTRL_BREAK_EVENT:
      return kSignalBreak;
    case CTRL_CLOSE_EVENT:
      return kSignalHangUp;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return kSignalTerminate;
    default:
      return 0;
  }
}

void Remember(int signal) {
  int current = g_arrived.load();
  while ((current == 0 || signal < current) && !g_arrived.compare_exchange_weak(current, signal)) {
  }
}

BOOL WINAPI OnControlDuringHold(DWORD type) {
  const int signal = SignalOf(type);
  if (signal == 0 || !g_holding.load()) return FALSE;
  Remember(signal);
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
  WaitForSingleObject(g_holdOver, INFINITE);
  Sleep(INFINITE);
  return FALSE;
}

}  // namespace

EndSignalHold::EndSignalHold() {
  if (g_depth++ > 0) return;
  if (g_holdOver == nullptr) g_holdOver = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ResetEvent(g_holdOver);
  g_holding.store(true);
  SetConsoleCtrlHandler(OnControlDuringHold, TRUE);
}

EndSignalHold::~EndSignalHold() {
  if (--g_depth > 0) return;
  SetConsoleCtrlHandler(OnControlDuringHold, FALSE);
  g_holding.store(false);
  const int arrived = g_arrived.exchange(0);
  if (g_held == 0) g_held = arrived;
  SetEvent(g_holdOver);
}

int EndSignalHeld() { return g_held; }

const char* EndSignalName(int signal) {
  switch (signal) {
    case kSignalInterrupt:
      return "SIGINT";
    case kSignalTerminate:
      return "SIGTERM";
    case kSignalHangUp:
      return "SIGHUP";
    case kSignalQuit:
      return "SIGQUIT";
    case kSignalBreak:
      return "SIGBREAK";
    default: {
      static thread_local char text[24];
      std::snprintf(text, sizeof text, "signal %d", signal);
      return text;
    }
  }
}

void IgnoreFileSizeSignal() {}
