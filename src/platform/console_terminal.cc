#include "platform/console_terminal.h"
#include "platform/console_terminal_internal.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {

// ---- Key mode ---------------------------------------------------------------
// Plain globals: the signal handlers read them.

int g_termFd = -1;             // the terminal whose settings were changed
struct termios g_termSaved;    // as found before the change
struct termios g_termKeyMode;  // as set for the key mode
volatile sig_atomic_t g_termChanged = 0;
int g_keyModeDepth = 0;  // main thread only

void OnFatalSignal(int signal) {
  const int savedErrno = errno;
  ConsoleRestoreTerminal();
  // The signal is blocked while its handler runs: it strikes again, with its
  // default action, as soon as the handler returns.
  ::signal(signal, SIG_DFL);
  raise(signal);
  errno = savedErrno;
}

// The job was stopped (the shell then took its own settings back) and resumed.
void OnContinue(int) {
  const int savedErrno = errno;
  if (g_termChanged) tcsetattr(g_termFd, TCSANOW, &g_termKeyMode);
  errno = savedErrno;
}

void InstallIfDefault(int signal, void (*handler)(int)) {
  struct sigaction current;
  if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

void InstallRestorers() {
  static std::once_flag once;
  std::call_once(once, [] {
    atexit(ConsoleRestoreTerminal);
    InstallIfDefault(SIGINT, OnFatalSignal);
    InstallIfDefault(SIGQUIT, OnFatalSignal);
    InstallIfDefault(SIGTERM, OnFatalSignal);
    InstallIfDefault(SIGCONT, OnContinue);
  });
}

}  // namespace

ConsoleKeyMode::ConsoleKeyMode() {
  if (g_keyModeDepth++ == 0 && isatty(STDIN_FILENO)) ConsoleEnterKeyMode(STDIN_FILENO);
}

ConsoleKeyMode::~ConsoleKeyMode() {
  if (--g_keyModeDepth == 0) ConsoleRestoreTerminal();
}

// Non-canonical, no echo, one byte at a time; signals and output processing stay.
bool ConsoleEnterKeyMode(int fd) {
  if (g_termChanged) return false;
  struct termios current;
  if (tcgetattr(fd, &current) != 0) return false;
  InstallRestorers();
  g_termSaved = current;
  g_termKeyMode = current;
  g_termKeyMode.c_lflag &= ~(ICANON | ECHO | ECHONL);
  g_termKeyMode.c_cc[VMIN] = 1;
  g_termKeyMode.c_cc[VTIME] = 0;
  g_termFd = fd;
  g_termChanged = 1;
  // TCSANOW, not TCSAFLUSH: keys typed ahead must not be lost.
  tcsetattr(fd, TCSANOW, &g_termKeyMode);
  return true;
}

void ConsoleRestoreTerminal() {
  if (g_termChanged) {
    tcsetattr(g_termFd, TCSANOW, &g_termSaved);
    g_termChanged = 0;
  }
}

int ConsoleReadByte(int waitMs) {
  const int queued = ConsoleTakeQueued();
  if (queued != kConsoleNoByte) return queued;
  struct pollfd p {};
  p.fd = STDIN_FILENO;
  p.events = POLLIN;
  const int ready = ::poll(&p, 1, waitMs);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return kConsoleNoByte;
  if (ready > 0 && !(p.revents & POLLNVAL)) {
    unsigned char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return kConsoleNoByte;
  }
  return ConsoleMarkInputEnded();
}
