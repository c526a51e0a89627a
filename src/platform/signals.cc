#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <initializer_list>

namespace {

int g_depth = 0;
int g_held = 0;
sigset_t g_before;

sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
  return set;
}

}  // namespace

EndSignalHold::EndSignalHold() {
  if (g_depth++ > 0) return;
  const sigset_t set = EndSignals();
  pthread_sigmask(SIG_BLOCK, &set, &g_before);
}

EndSignalHold::~EndSignalHold() {
  if (--g_depth > 0) return;
  // Take what came, so that unblocking delivers nothing of it; a signal the
  // thread had blocked already is left to whoever blocked it.
  sigset_t set = EndSignals();
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    if (sigismember(&g_before, s)) sigdelset(&set, s);
  const timespec now{0, 0};
  // With a zero timeout sigtimedwait returns -1 at once when nothing is pending, which ends the
  // loop.
  for (;;) {
    const int s = sigtimedwait(&set, nullptr, &now);
    if (s <= 0) break;
    // A signal kept by an earlier hold is not overwritten.
    if (g_held == 0) g_held = s;
  }
  pthread_sigmask(SIG_SETMASK, &g_before, nullptr);
}

int EndSignalHeld() { return g_held; }

const char* EndSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default: {
      // The next unlisted number on the same thread overwrites this text.
      static thread_local char text[24];
      std::snprintf(text, sizeof text, "signal %d", signal);
      return text;
    }
  }
}

void IgnoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }
