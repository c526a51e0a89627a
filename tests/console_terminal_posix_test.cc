// The key mode on a pseudo-terminal: on while a ConsoleKeyMode lives, back
// after a stopped job is continued, and the terminal's own settings back on
// every way out of the process.
#include "platform/console_terminal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/console_input.h"
#include "support/pty_driver.h"
#include "support/test_support.h"
#include "tessaloom/session.h"

namespace {

void Say(const std::string& text) { (void)!write(STDOUT_FILENO, text.data(), text.size()); }

// A stopped job gets its terminal settings taken by the shell; on SIGCONT the key mode is back.
TEST(ConsoleTerminal, KeyModeReturnsAfterTheJobIsContinued) {
  ts::PtyDriver pty;
  ASSERT_TRUE(pty.RunInChild([]() -> int {
    const ConsoleKeyMode keyMode;
    Say("READY\r\n");
    for (;;) {
      if (ConsolePollKey() == u"q") return 0;
      ClockSleepMs(10);
    }
  }));
  ASSERT_NE(pty.WaitFor("READY"), std::string::npos);
  ASSERT_FALSE(pty.LineMode());
  pty.Signal(SIGSTOP);
  ASSERT_TRUE(pty.SetLineMode());  // what a shell does when it takes the terminal back
  ASSERT_TRUE(pty.LineMode());
  pty.Signal(SIGCONT);
  bool keyModeBack = false;
  for (int i = 0; i < 400 && !keyModeBack; ++i) {
    keyModeBack = !pty.LineMode();
    if (!keyModeBack) ClockSleepMs(5);
  }
  EXPECT_TRUE(keyModeBack);
  pty.Type("q");
  EXPECT_EQ(0, pty.Wait());
  EXPECT_TRUE(pty.LineMode());
}

// Every way out of a key mode gives the terminal its line mode back.
TEST(ConsoleTerminal, SettingsComeBackOnEveryWayOut) {
  struct WayOut {
    const char* label;
    std::string keys;  // typed while the child waits
    int signal;        // or sent to it
    int expectedExit;
  };
  const WayOut ways[] = {
      {"Ctrl+C: SIGINT keeps its default action", "\x03", 0, 128 + SIGINT},
      {"Ctrl+\\: SIGQUIT", "\x1c", 0, 128 + SIGQUIT},
      {"SIGTERM", "", SIGTERM, 128 + SIGTERM},
      {"hang-up through the session's close handler", "", SIGHUP, 128 + SIGHUP},
      {"exit while the mode is on", "q", 0, 3},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.label);
    ts::PtyDriver pty;
    ASSERT_TRUE(pty.RunInChild([&]() -> int {
      if (way.signal == SIGHUP) ConsoleInstallCloseHandler(SessionOnConsoleClose);
      // Never destroyed: only the way out can give the settings back.
      static ConsoleKeyMode* const keyMode = new ConsoleKeyMode();
      (void)keyMode;
      Say("READY\r\n");
      for (;;) {
        if (ConsolePollKey() == u"q") exit(3);
        ClockSleepMs(10);
      }
    }));
    ASSERT_NE(pty.WaitFor("READY"), std::string::npos);
    EXPECT_FALSE(pty.LineMode()) << "the key mode is on while the child waits";
    if (!way.keys.empty()) pty.Type(way.keys);
    if (way.signal != 0) pty.Signal(way.signal);
    EXPECT_EQ(way.expectedExit, pty.Wait());
    EXPECT_TRUE(pty.LineMode());
  }
}

}  // namespace
