// The key poll on a pseudo-terminal and on piped input, the cursor report,
// and the terminal settings coming back on every way out of a key mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/console_input.h"
#include "platform/text.h"
#include "support/pty_driver.h"
#include "support/test_support.h"
#include "tessaloom/session.h"

namespace {

// "00E9:0" for a key with a character, "-:37" for one without.
std::string _Token(const std::u16string& key, int code) {
  char text[16];
  if (key.empty())
    snprintf(text, sizeof text, "-:%d", code);
  else
    snprintf(text, sizeof text, "%04X:%d", static_cast<unsigned>(key[0]), code);
  return text;
}

void _Say(const std::string& text) { (void)!write(STDOUT_FILENO, text.data(), text.size()); }

// Polls keys until a '~' key, then prints them as "KEYS[...]".
int _PrintKeysUntilTilde() {
  const ConsoleKeyMode keyMode;
  _Say("READY\r\n");
  std::string tokens;
  for (;;) {
    const std::u16string key = ConsolePollKey();
    const int code = ConsoleLastKeyCode();
    if (key == u"~") break;
    if (key.empty() && code == 0) {
      ConsoleIdleWait(5);
      continue;
    }
    tokens += (tokens.empty() ? "" : " ") + _Token(key, code);
  }
  _Say("KEYS[" + tokens + "]\r\n");
  return 0;
}

struct KeyCase {
  const char* label;
  std::string typed;
  std::string expected;
};

TEST(ConsoleKeys, BytesTypedOnATerminalBecomeKeys) {
  const KeyCase cases[] = {
      {"enter as CR", "\r", "000D:13"},
      {"enter as LF", "\n", "000D:13"},
      {"backspace as DEL", "\x7f", "0008:8"},
      {"backspace as BS", "\x08", "0008:8"},
      {"tab", "\t", "0009:9"},
      {"lone ESC", "\x1b", "001B:27"},
      {"ESC then a letter is ESC and the letter", "\x1bx", "001B:27 0078:88"},
      {"two ESC", "\x1b\x1b", "001B:27 001B:27"},
      {"left, right, up, down", "\x1b[D\x1b[C\x1b[A\x1b[B", "-:37 -:39 -:38 -:40"},
      {"application-mode arrows", "\x1bOD\x1bOC", "-:37 -:39"},
      {"delete, insert, home, end", "\x1b[3~\x1b[2~\x1b[H\x1b[4~", "-:46 -:45 -:36 -:35"},
      {"page keys", "\x1b[5~\x1b[6~", "-:33 -:34"},
      {"ctrl+left keeps the left code", "\x1b[1;5D", "-:37"},
      {"function keys", "\x1bOP\x1b[15~\x1b[24~", "-:112 -:116 -:123"},
      // No character and code 0 is what the poll reports for no key at all.
      {"unknown sequences leave nothing", "\x1b[99~\x1b[200~\x1bOx", ""},
      {"a late cursor report is no key", "\x1b[12;40R", ""},
      {"letters of both cases", "dZ", "0064:68 005A:90"},
      {"digit, blank, punctuation", "7 %", "0037:55 0020:32 0025:0"},
      {"two-byte UTF-8", "\xc3\xa9", "00E9:0"},
      {"three-byte UTF-8", "\xe2\x82\xac", "20AC:0"},
      {"four-byte UTF-8 as two halves", "\xf0\x9f\x98\x80", "D83D:0 DE00:0"},
      {"malformed bytes", "\xff\xc3(", "FFFD:0 FFFD:0 0028:0"},
      {"ctrl+a", "\x01", "0001:65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ts::PtyDriver pty;
    ASSERT_TRUE(pty.RunInChild(_PrintKeysUntilTilde));
    ASSERT_NE(pty.WaitFor("READY"), std::string::npos);
    pty.Type(c.typed + "~");
    ASSERT_NE(pty.WaitFor("]", pty.WaitFor("KEYS[")), std::string::npos) << pty.Output();
    EXPECT_EQ(c.expected, ts::Between(pty.Output(), "KEYS[", "]"));
    EXPECT_EQ(0, pty.Wait());
  }
}

// Piped input: the bytes as typed, then ESC at every poll after the end; the
// poll reads no further than the key it reports, so the line reader gets the rest.
TEST(ConsoleKeys, PipedInputIsTakenAsTypedAndEndsInEsc) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("keys"), "a\x1b[Db\rtail line\n");
  ts::PtyDriver pty;
  const std::string input = dir.Posix("keys");
  ASSERT_TRUE(pty.RunInChild([&] {
    const int fd = open(input.c_str(), O_RDONLY);
    dup2(fd, STDIN_FILENO);
    std::string tokens;
    for (int i = 0; i < 4; ++i) {
      const std::u16string key = ConsolePollKey();
      tokens += _Token(key, ConsoleLastKeyCode()) + " ";
    }
    const std::string line = TextToUtf8(ConsoleReadLine());
    for (int i = 0; i < 2; ++i) {
      const std::u16string key = ConsolePollKey();
      tokens += _Token(key, ConsoleLastKeyCode()) + " ";
    }
    _Say("KEYS[" + tokens + "] LINE[" + line + "] ENDED[" + (ConsoleInputEnded() ? "yes" : "no") + "]\r\n");
    return 0;
  }));
  ASSERT_NE(pty.WaitFor("]", pty.WaitFor("ENDED[")), std::string::npos) << pty.Output();
  const std::string out = pty.Output();
  EXPECT_EQ("0061:65 -:37 0062:66 000D:13 001B:27 001B:27 ", ts::Between(out, "KEYS[", "]"));
  EXPECT_EQ("tail line", ts::Between(out, "LINE[", "]"));
  EXPECT_EQ("yes", ts::Between(out, "ENDED[", "]"));
}

// The position comes from the terminal's answer; keys typed before it are kept
// for the poll and, after that, for the line reader.
TEST(ConsoleKeys, CursorReportKeepsKeysTypedAhead) {
  ts::PtyDriver pty;
  ASSERT_TRUE(pty.RunInChild([] {
    int column = -1, row = -1;
    std::string out;
    {
      const ConsoleKeyMode keyMode;
      _Say("\x1b[5;10HREADY");
      struct pollfd p {};
      p.fd = STDIN_FILENO;
      p.events = POLLIN;
      poll(&p, 1, 20000);
      const int ok = ConsoleGetCursor(&column, &row);
      out = "POS[" + std::to_string(ok) + " " + std::to_string(column) + " " + std::to_string(row) + "]";
      const std::u16string first = ConsolePollKey();
      out += " KEY[" + TextToUtf8(first) + "]";
    }
    out += " LINE[" + TextToUtf8(ConsoleReadLine()) + "]";
    _Say(out + "\r\n");
    return 0;
  }));
  ASSERT_NE(pty.WaitFor("READY"), std::string::npos);
  pty.Type("xyz\r");
  ASSERT_NE(pty.WaitFor("]", pty.WaitFor("LINE[")), std::string::npos) << pty.Output();
  const std::string out = pty.Output();
  // READY was printed from column 9 of row 4 (0-based), so the cursor stands at column 14.
  EXPECT_EQ("1 14 4", ts::Between(out, "POS[", "]"));
  EXPECT_EQ("x", ts::Between(out, "KEY[", "]"));
  EXPECT_EQ("yz", ts::Between(out, "LINE[", "]"));
  EXPECT_EQ(1, pty.CursorQueries());
}

// Piped input, terminal output (printf d | tessaloom): the question goes
// through the controlling terminal, and the pipe's bytes stay keys.
TEST(ConsoleKeys, CursorOfTheOutputTerminalWithPipedInput) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("keys"), "q");
  const std::string input = dir.Posix("keys");
  ts::PtyDriver pty;
  ASSERT_TRUE(pty.RunInChild([&] {
    const int fd = open(input.c_str(), O_RDONLY);
    dup2(fd, STDIN_FILENO);
    _Say("\x1b[3;4H");
    int column = -1, row = -1;
    const int ok = ConsoleGetCursor(&column, &row);
    const std::u16string key = ConsolePollKey();
    _Say("POS[" + std::to_string(ok) + " " + std::to_string(column) + " " + std::to_string(row) + "] KEY[" +
         TextToUtf8(key) + "]");
    return 0;
  }));
  ASSERT_NE(pty.WaitFor("]", pty.WaitFor("KEY[")), std::string::npos) << pty.Output();
  EXPECT_EQ("1 3 2", ts::Between(pty.Output(), "POS[", "]"));
  EXPECT_EQ("q", ts::Between(pty.Output(), "KEY[", "]"));
  EXPECT_EQ(0, pty.Wait());
  EXPECT_TRUE(pty.LineMode()) << "the terminal's settings came back after the question";
}

// A stopped job gets its terminal settings taken by the shell; on SIGCONT the key mode is back.
TEST(ConsoleKeys, KeyModeReturnsAfterTheJobIsContinued) {
  ts::PtyDriver pty;
  ASSERT_TRUE(pty.RunInChild([]() -> int {
    const ConsoleKeyMode keyMode;
    _Say("READY\r\n");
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

TEST(ConsoleKeys, WithoutATerminalTheCursorIsRefused) {
  ts::TempDir dir;
  const std::string outFile = dir.Posix("out");
  ts::PtyDriver pty;
  ASSERT_TRUE(pty.RunInChild([&] {
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    int column = 7, row = 7, columns = 7, rows = 7, attribute = 7;
    const int got = ConsoleGetCursor(&column, &row);
    const int moved = ConsoleSetCursor(0, 0);
    const int sized = ConsoleGetBufferSize(&columns, &rows);
    const int coloured = ConsoleGetTextAttribute(&attribute);
    ConsoleSetColors(12, 0);
    close(STDOUT_FILENO);
    const int hasOutput = ConsoleHasOutput();
    dup2(saved, STDOUT_FILENO);
    char text[128];
    snprintf(text, sizeof text, "R[%d %d %d %d %d %d %d %d %d %d]\r\n", got, column, row, moved, sized,
             columns, rows, coloured, attribute, hasOutput);
    _Say(text);
    return 0;
  }));
  ASSERT_NE(pty.WaitFor("]", pty.WaitFor("R[")), std::string::npos) << pty.Output();
  EXPECT_EQ("0 0 0 0 0 0 0 0 0 0", ts::Between(pty.Output(), "R[", "]"));
  EXPECT_EQ("", ts::ReadFile(outFile)) << "no escape sequence goes into a file";
  EXPECT_EQ(0, pty.CursorQueries());
}

// Every way out of a key mode gives the terminal its line mode back.
TEST(ConsoleKeys, TerminalSettingsComeBackOnEveryWayOut) {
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
      _Say("READY\r\n");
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
