#include "platform/console.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/console_codes.h"
#include "platform/console_terminal.h"
#include "platform/text.h"

namespace {

std::atomic<ConsoleCloseHandler> g_closeHandler{nullptr};
std::atomic<bool> g_watcherStarted{false};

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Runs on its own thread: SIGHUP is blocked everywhere else, so it arrives here.
void WatchHangUp() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  if (ConsoleCloseHandler handler = g_closeHandler.load()) handler();
  // Now end the process the way the signal would have.
  ::signal(SIGHUP, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGHUP);
  _exit(128 + SIGHUP);
}

}  // namespace

void ConsoleInstallCloseHandler(ConsoleCloseHandler onClose) {
  g_closeHandler.store(onClose);
  if (g_watcherStarted.exchange(true)) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WatchHangUp).detach();
}

int ConsoleOpen(std::u16string_view title, ConsoleCloseHandler onClose) {
  ConsoleInstallCloseHandler(onClose);
  if (isatty(STDOUT_FILENO))
    WriteAll(STDOUT_FILENO, std::string(kConsoleTitleStart) + TextToUtf8(title) + kConsoleBel);
  return 1;
}

void ConsolePrint(std::u16string_view text) { WriteAll(STDOUT_FILENO, TextToUtf8(text)); }

void ConsolePrintLine(std::u16string_view text) { WriteAll(STDOUT_FILENO, TextToUtf8(text) + "\r\n"); }

std::u16string ConsoleReadLine() {
  struct termios saved;
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    struct termios lineMode = saved;
    lineMode.c_lflag |= ICANON | ECHO;
    lineMode.c_iflag |= ICRNL;
    tcsetattr(STDIN_FILENO, TCSANOW, &lineMode);
  }
  std::string bytes;
  for (;;) {
    const int c = ConsoleReadByte(-1);
    if (c == kConsoleNoByte) continue;  // a signal broke the wait
    if (c < 0 || c == '\n' || c == '\r') break;
    if (bytes.size() < 4096 * 4) bytes += static_cast<char>(c);
  }
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::u16string line = TextFromUtf8(bytes);
  if (line.size() > 4096) line.resize(4096);
  return line;
}

void ConsoleClose() {}
