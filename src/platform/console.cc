#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/console_codes.h"
#include "platform/console_terminal.h"
#include "platform/text.h"

namespace {

std::atomic<ConsoleCloseHandler> g_closeHandler{nullptr};
std::atomic<bool> g_watcherStarted{false};
// Set once the close event has come: from then on no console write waits.
std::atomic<bool> g_closing{false};
// The thread that opened the console (the main thread), which the watcher
// wakes from a write that waits for room.
pthread_t g_consoleThread;

constexpr int kWriteSliceMs = 50;
// The signal that wakes the console's thread; it does nothing else.
constexpr int kWakeSignal = SIGURG;

void IgnoreWake(int) {}

// Writes the bytes unless the reader has gone or the close event has come.
//
// A console nobody reads (a full pipe, a terminal whose output is stopped)
// must not hold the thread for ever: the main thread writes its lines while
// it holds what the close event's release needs. So a write waits for room
// with poll() in slices and stops waiting once the close event has come
// (from then on it writes only while there is room), and it moves at most
// PIPE_BUF bytes at a time (with room, a pipe takes that many without
// blocking). A terminal may block even after poll() found some room; then
// the watcher's wake signal (no SA_RESTART) cuts the write short.
//
// A reader that went away (a closed pipe: EPIPE, SIGPIPE being ignored) or
// any other failure drops the rest of this write: the console is closed, the
// program goes on.
void WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Once the close event has come, what there is room for still goes out; nothing waits.
    const bool closing = g_closing.load();
    struct pollfd ready = {fd, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, closing ? 0 : kWriteSliceMs);
    if (closing && polled <= 0) return;
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    const size_t chunk = std::min<size_t>(bytes.size() - done, PIPE_BUF);
    const ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

sigset_t CloseSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

// Runs on its own thread: the close signals are blocked everywhere else, so
// they arrive here. The handler runs on a thread of its own again, so that a
// handler that cannot finish (one that waits for a lock held by a read that
// hangs, or writes to a console that takes no more) cannot keep the process
// alive: after kConsoleCloseBoundMs it ends all the same.
void WatchCloseSignals() {
  const sigset_t set = CloseSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  if (ConsoleCloseHandler handler = g_closeHandler.load()) {
    struct Done {
      std::mutex lock;
      std::condition_variable changed;
      bool done = false;
    };
    g_closing.store(true);
    auto done = std::make_shared<Done>();
    std::thread([handler, done] {
      handler();
      std::lock_guard<std::mutex> guard(done->lock);
      done->done = true;
      done->changed.notify_all();
    }).detach();
    // Until the handler is done, the console's thread is woken in every
    // slice: a write that was blocked when the event came gives up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConsoleCloseBoundMs);
    std::unique_lock<std::mutex> guard(done->lock);
    while (!done->done && std::chrono::steady_clock::now() < end) {
      pthread_kill(g_consoleThread, kWakeSignal);
      done->changed.wait_for(guard, std::chrono::milliseconds(kWriteSliceMs), [&] { return done->done; });
    }
  }
  // Now end the process the way the signal would have.
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace

void ConsoleInstallCloseHandler(ConsoleCloseHandler onClose) {
  g_closeHandler.store(onClose);
  if (g_watcherStarted.exchange(true)) return;
  g_consoleThread = pthread_self();
  struct sigaction wake = {};
  wake.sa_handler = IgnoreWake;
  sigemptyset(&wake.sa_mask);
  sigaction(kWakeSignal, &wake, nullptr);
  const sigset_t set = CloseSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WatchCloseSignals).detach();
}

void ConsoleOpenStandardHandles() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    const int opened = ::open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

int ConsoleOpen(std::u16string_view title, ConsoleCloseHandler onClose) {
  // A reader of the output that goes away (`| head`) closes the console; it
  // does not end the program: the write fails (EPIPE) and the work goes on.
  ::signal(SIGPIPE, SIG_IGN);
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
