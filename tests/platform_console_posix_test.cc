// The console facility's process-wide parts: the close-event watcher, which
// ends the process by the signal's default action after its handler, and
// within a bound when the handler cannot finish; and the standard handles,
// which are never left closed for a file of the program to take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/console.h"
#include "support/pty_driver.h"

namespace {

std::atomic<bool> g_handlerHangs{false};

void Say(const char* text) { (void)!write(STDOUT_FILENO, text, strlen(text)); }

void CloseHandler() {
  Say("HANDLER\r\n");
  while (g_handlerHangs.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(ConsoleCloseEvent, EndsTheProcessByTheSignalAfterItsHandler) {
  struct Row {
    const char* label;
    int signal;
    bool hangs;
  };
  const Row rows[] = {
      {"hang-up", SIGHUP, false},
      {"SIGTERM, the session's shutdown", SIGTERM, false},
      {"hang-up, handler that never returns", SIGHUP, true},
      {"SIGTERM, handler that never returns", SIGTERM, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ts::PtyDriver pty;
    ASSERT_TRUE(pty.RunInChild([&]() -> int {
      g_handlerHangs.store(row.hangs);
      ConsoleInstallCloseHandler(CloseHandler);
      Say("READY\r\n");
      for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }));
    ASSERT_NE(pty.WaitFor("READY"), std::string::npos);
    pty.Signal(row.signal);
    // The bound is the watcher's; the wait only keeps a broken watcher from holding up the test.
    EXPECT_EQ(128 + row.signal, pty.Wait(kConsoleCloseBoundMs + 10000));
    EXPECT_NE(pty.Output().find("HANDLER"), std::string::npos);
  }
}

// SIGINT is no close event: it ends the process at once, without the handler.
TEST(ConsoleCloseEvent, InterruptKeepsItsDefault) {
  ts::PtyDriver pty;
  ASSERT_TRUE(pty.RunInChild([&]() -> int {
    ConsoleInstallCloseHandler(CloseHandler);
    Say("READY\r\n");
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }));
  ASSERT_NE(pty.WaitFor("READY"), std::string::npos);
  pty.Signal(SIGINT);
  EXPECT_EQ(128 + SIGINT, pty.Wait());
  EXPECT_EQ(pty.Output().find("HANDLER"), std::string::npos);
}

TEST(ConsoleStandardHandles, ClosedOnesAreOpenedOnDevNull) {
  struct stat null;
  ASSERT_EQ(0, stat("/dev/null", &null));
  for (const int closed : {0, 1, 2}) {
    SCOPED_TRACE(closed);
    ts::PtyDriver pty;
    ASSERT_TRUE(pty.RunInChild([&]() -> int {
      close(closed);
      ConsoleOpenStandardHandles();
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) return 20 + fd;
        // The closed one is /dev/null now; the open ones are still the terminal.
        const bool isNull = S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
        if ((fd == closed) != isNull) return 30 + fd;
      }
      // The next file the program opens does not become a standard handle.
      const int next = open("/dev/null", O_RDONLY);
      return next > 2 ? 0 : 40;
    }));
    EXPECT_EQ(0, pty.Wait());
  }
}

}  // namespace
