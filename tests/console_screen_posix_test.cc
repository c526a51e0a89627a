// The screen side: the cursor report (parsed in-process, asked of a real
// pseudo-terminal), a terminal that never answers, moves, and what happens
// without a terminal.
#include "platform/console_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/console_input.h"
#include "platform/text.h"
#include "support/pty_driver.h"
#include "support/test_support.h"

namespace {

void Say(const std::string& text) { (void)!write(STDOUT_FILENO, text.data(), text.size()); }

struct ReportCase {
  const char* label;
  std::string bytes;
  std::string expected;  // "begin end row column", or "none"
};

TEST(ConsoleScreen, CursorReportInTheBytesRead) {
  const ReportCase cases[] = {
      {"the report alone", "\x1b[12;40R", "0 8 12 40"},
      {"keys before and after it", "ab\x1b[3;7Rcd", "2 8 3 7"},
      {"an arrow key before it is no report", "\x1b[D\x1b[1;1R", "3 9 1 1"},
      {"a modified arrow has the report's shape only up to its final", "\x1b[1;5D", "none"},
      {"a truncated report", "\x1b[12;4", "none"},
      {"no column", "\x1b[12;R", "none"},
      {"no row", "\x1b[;5R", "none"},
      {"ESC without [", "\x1bO12;5R", "none"},
      {"numbers of more than six digits", "\x1b[1234567;1R", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    size_t begin = 99, end = 99;
    int row = -1, column = -1;
    std::string got = "none";
    if (ConsoleFindCursorReport(c.bytes, &begin, &end, &row, &column))
      got = std::to_string(begin) + " " + std::to_string(end) + " " + std::to_string(row) + " " +
            std::to_string(column);
    EXPECT_EQ(c.expected, got);
  }
}

// The position comes from the terminal's answer; keys typed before it are kept
// for the poll and, after that, for the line reader.
TEST(ConsoleScreen, CursorReportKeepsKeysTypedAhead) {
  ts::PtyDriver pty;
  ASSERT_TRUE(pty.RunInChild([] {
    int column = -1, row = -1;
    std::string out;
    {
      const ConsoleKeyMode keyMode;
      Say("\x1b[5;10HREADY");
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
    Say(out + "\r\n");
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

// A terminal that never answers is asked once: after the first wait the
// position cannot be had at once, keys typed meanwhile stay keys, and no
// absolute move is made by the relative ones.
TEST(ConsoleScreen, ASilentTerminalIsAskedOnce) {
  ts::PtyDriver pty;
  pty.SilenceCursorReports();
  ASSERT_TRUE(pty.RunInChild([] {
    const ConsoleKeyMode keyMode;
    Say("READY");
    struct pollfd p {};
    p.fd = STDIN_FILENO;
    p.events = POLLIN;
    poll(&p, 1, 20000);
    std::string out;
    for (int i = 0; i < 3; ++i) {
      int column = -1, row = -1;
      const int64_t start = ClockMonotonicMs();
      const int ok = ConsoleGetCursor(&column, &row);
      const int64_t took = ClockMonotonicMs() - start;
      out += "ASK" + std::to_string(i) + "[" + std::to_string(ok) + " " + std::to_string(column) + " " +
             std::to_string(row) + " " + std::to_string(took) + "] ";
    }
    out += "KEY[" + TextToUtf8(ConsolePollKey()) + "]";
    ConsoleScreenUpdate update;
    update.Print(u"ab");
    update.Back(2);
    update.Forward(1);
    update.Back(0);
    update.Write();
    Say("\r\n" + out + "\r\n");
    return 0;
  }));
  ASSERT_NE(pty.WaitFor("READY"), std::string::npos);
  pty.Type("k");
  ASSERT_NE(pty.WaitFor("]", pty.WaitFor("KEY[")), std::string::npos) << pty.Output();
  const std::string out = pty.Output();
  EXPECT_EQ(1, pty.CursorQueries());
  for (const char* ask : {"ASK0[", "ASK1[", "ASK2["}) {
    SCOPED_TRACE(ask);
    const std::string answer = ts::Between(out, ask, "]");
    EXPECT_EQ(0u, answer.find("0 0 0 ")) << answer;
    if (ask[3] == '0') {
      EXPECT_GE(std::atoi(answer.substr(6).c_str()), kConsoleCursorReportWaitMs - 1)
          << "the first question waits its time for the answer";
    }
  }
  EXPECT_EQ("k", ts::Between(out, "KEY[", "]"));
  EXPECT_NE(out.find("READY\x1b[6nab\x1b[2D\x1b[1C\r"), std::string::npos) << "relative moves only";
}

// Piped input, terminal output (printf d | tessaloom): the question goes
// through the controlling terminal, and the pipe's bytes stay keys.
TEST(ConsoleScreen, CursorOfTheOutputTerminalWithPipedInput) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("keys"), "q");
  const std::string input = dir.Posix("keys");
  ts::PtyDriver pty;
  ASSERT_TRUE(pty.RunInChild([&] {
    const int fd = open(input.c_str(), O_RDONLY);
    dup2(fd, STDIN_FILENO);
    Say("\x1b[3;4H");
    int column = -1, row = -1;
    const int ok = ConsoleGetCursor(&column, &row);
    const std::u16string key = ConsolePollKey();
    Say("POS[" + std::to_string(ok) + " " + std::to_string(column) + " " + std::to_string(row) + "] KEY[" +
        TextToUtf8(key) + "]");
    return 0;
  }));
  ASSERT_NE(pty.WaitFor("]", pty.WaitFor("KEY[")), std::string::npos) << pty.Output();
  EXPECT_EQ("1 3 2", ts::Between(pty.Output(), "POS[", "]"));
  EXPECT_EQ("q", ts::Between(pty.Output(), "KEY[", "]"));
  EXPECT_EQ(0, pty.Wait());
  EXPECT_TRUE(pty.LineMode()) << "the terminal's settings came back after the question";
}

TEST(ConsoleScreen, WithoutATerminalTheCursorIsRefused) {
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
    ConsoleScreenUpdate update;
    const bool movedInUpdate = update.MoveTo(0, 0);
    update.Back(3);
    update.Forward(2);
    update.Print(u"text");
    update.Write();
    close(STDOUT_FILENO);
    const int hasOutput = ConsoleHasOutput();
    dup2(saved, STDOUT_FILENO);
    char text[128];
    snprintf(text, sizeof text, "R[%d %d %d %d %d %d %d %d %d %d %d]\r\n", got, column, row, moved, sized,
             columns, rows, coloured, attribute, hasOutput, movedInUpdate ? 1 : 0);
    Say(text);
    return 0;
  }));
  ASSERT_NE(pty.WaitFor("]", pty.WaitFor("R[")), std::string::npos) << pty.Output();
  EXPECT_EQ("0 0 0 0 0 0 0 0 0 0 0", ts::Between(pty.Output(), "R[", "]"));
  EXPECT_EQ("text", ts::ReadFile(outFile)) << "no escape sequence goes into a file";
  EXPECT_EQ(0, pty.CursorQueries());
}

}  // namespace
