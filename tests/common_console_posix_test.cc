// CMCON_InputRestricted typed at on a pseudo-terminal (one that answers the
// cursor question and one that never does), and the cursor and colour helpers.
#include "modules/common_console/common_console.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/console_screen.h"
#include "platform/text.h"
#include "support/pty_driver.h"
#include "support/test_support.h"

namespace {

// Every write of this test program to standard output while it is set, one
// element per call: the program's own write() stands in front of the C
// library's, so a test sees how each screen update reached the terminal.
std::vector<std::string>* g_stdoutWrites = nullptr;

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (fd == STDOUT_FILENO && g_stdoutWrites != nullptr)
    g_stdoutWrites->emplace_back(static_cast<const char*>(data), size);
  return syscall(SYS_write, fd, data, size);
}

namespace {

constexpr char16_t kLetters[] = u"abcdefghijklmnopqrstuvwxyz";
constexpr char kLeft[] = "\x1b[D";
constexpr char kRight[] = "\x1b[C";
constexpr char kDelete[] = "\x1b[3~";
constexpr char kBackspace[] = "\x7f";
constexpr char kEsc[] = "\x1b";
constexpr char kQuery[] = "\x1b[6n";
constexpr char kGrin[] = "\xf0\x9f\x98\x80";  // U+1F600, outside the BMP

struct InputCase {
  const char* label;
  int32_t width;
  int32_t escape;
  std::u16string initial;
  std::string keys;
  std::string result;
  std::string field;  // row 0 after the input: "FIELD:" and what the field shows
  int cursorColumn;   // where the input left the cursor
  int updates;        // screen updates: the field's first display, each echo, each effective edit
};

// What the child's input gave: its result and its writes to the terminal.
struct InputRun {
  std::string result;
  std::vector<std::string> writes;
};

// The field starts at column 6 of row 0, behind "FIELD:". The keys are typed
// in one go once the input has asked for the field start, as a quick typist
// would; the child reports through a file, so the screen holds the field alone.
InputRun RunInput(ts::PtyDriver& pty, std::u16string_view allowed, const InputCase& c) {
  ts::TempDir dir;
  const std::string report = dir.Posix("report");
  InputRun run;
  EXPECT_TRUE(pty.RunInChild([&] {
    ConsolePrint(u"FIELD:");
    std::vector<std::string> writes;
    g_stdoutWrites = &writes;
    const std::u16string result = CMCON_InputRestricted(allowed, c.width, c.escape, c.initial);
    g_stdoutWrites = nullptr;
    std::string bytes = TextToUtf8(result);
    for (const std::string& w : writes) bytes += '\0' + w;
    ts::WriteFile(report, bytes);
    return 0;
  }));
  EXPECT_TRUE(pty.WaitForCursorQueries(1)) << pty.Output();
  pty.Type(c.keys);
  EXPECT_EQ(0, pty.Wait()) << pty.Output();
  const std::string bytes = ts::ReadFile(report);
  size_t at = bytes.find('\0');
  run.result = bytes.substr(0, at);
  while (at != std::string::npos) {
    const size_t next = bytes.find('\0', at + 1);
    run.writes.push_back(bytes.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  return run;
}

// The finals of the CSI sequences in `bytes`, in order.
std::string CsiFinals(const std::string& bytes) {
  std::string finals;
  for (size_t at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 1)) {
    size_t i = at + 2;
    while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) ++i;
    if (i < bytes.size()) finals += bytes[i];
  }
  return finals;
}

// Each case runs on a terminal that answers the cursor question and on one
// that never does: the field, the result and the cursor come out the same,
// and each screen update is one write.
void RunCases(std::u16string_view allowed, const std::vector<InputCase>& cases) {
  for (const bool silent : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (silent ? " (silent terminal)" : " (answering terminal)"));
      ts::PtyDriver pty;
      if (silent) pty.SilenceCursorReports();
      const InputRun run = RunInput(pty, allowed, c);
      EXPECT_EQ(c.result, run.result);
      EXPECT_EQ(c.field, pty.Row(0));
      EXPECT_EQ(c.cursorColumn, pty.CursorColumn());
      EXPECT_EQ(0, pty.CursorRow());
      int queries = 0, updates = 0;
      for (const std::string& w : run.writes) (w == kQuery ? queries : updates) += 1;
      EXPECT_EQ(c.updates, updates) << "one write per screen update";
      EXPECT_EQ(queries, pty.CursorQueries());
      if (silent) {
        EXPECT_EQ(1, queries) << "a terminal that did not answer is not asked again";
        std::string all;
        for (const std::string& w : run.writes) all += w;
        EXPECT_EQ(std::string::npos, CsiFinals(all).find_first_not_of("nCD")) << "relative moves only";
      }
    }
  }
}

TEST(ConsoleRestrictedInput, KeysAndResults) {
  const std::string abc = "abc";
  RunCases(
      kLetters,
      {
          {"one letter", 1, 1, u"", "d\r", "d", "FIELD:d", 7, 2},
          {"second letter neither shown nor kept", 1, 1, u"", "de\r", "d", "FIELD:d", 7, 2},
          {"upper case, digits, blanks are dropped", 1, 1, u"", "D7 Ed\r", "d", "FIELD:d", 7, 2},
          {"backspace, then another letter", 1, 1, u"", "d" + std::string(kBackspace) + "e\r", "e", "FIELD:e",
           7, 4},
          {"ENTER at once", 1, 1, u"", "\r", "", "FIELD:", 6, 1},
          {"ESC after a letter", 1, 1, u"", "d" + std::string(kEsc), "", "FIELD:d", 7, 2},
          {"escape 0 ignores ESC", 5, 0, u"", "a" + std::string(kEsc) + "b\r", "ab", "FIELD:ab", 8, 3},
          {"overwrite inside the text", 5, 1, u"", abc + kLeft + kLeft + "x\r", "axc", "FIELD:axc", 8, 7},
          {"right, then overwrite", 5, 1, u"", abc + kLeft + kLeft + kRight + "x\r", "abx", "FIELD:abx", 9,
           8},
          {"delete inside the text", 5, 1, u"", abc + kLeft + kLeft + kDelete + "\r", "ac", "FIELD:ac", 7, 7},
          {"backspace inside the text", 5, 1, u"", abc + kLeft + kBackspace + "\r", "ac", "FIELD:ac", 7, 6},
          {"backspace at the field start does nothing", 5, 1, u"",
           "a" + std::string(kLeft) + kBackspace + "\r", "a", "FIELD:a", 6, 3},
          {"left at the start and right at the end do nothing", 5, 1, u"",
           std::string(kLeft) + "ab" + kRight + "c\r", "abc", "FIELD:abc", 9, 4},
          {"typing stops at the width", 2, 1, u"", "abc\r", "ab", "FIELD:ab", 8, 3},
          {"initial text cut to the width, returned whole", 3, 1, u"abcdef", "\r", "abcdef", "FIELD:abc", 6,
           1},
          {"initial text padded, typing overwrites from its start", 4, 1, u"ab", "x\r", "xb", "FIELD:xb", 7,
           2},
          {"delete at the end does nothing", 5, 1, u"", "ab" + std::string(kDelete) + "\r", "ab", "FIELD:ab",
           8, 3},
      });
}

// A character outside the BMP is one character: echoed once as its UTF-8
// bytes, one of the width, and edited as one.
TEST(ConsoleRestrictedInput, CharactersOutsideTheBmp) {
  const std::u16string allowed = std::u16string(kLetters) + u"\U0001F600\u00E9";
  const std::string grin = kGrin;
  const std::string field = std::string("FIELD:") + kGrin;
  RunCases(
      allowed,
      {
          {"typed and returned", 3, 1, u"", grin + "\r", grin, field, 7, 2},
          {"one of the width", 2, 1, u"", grin + grin + grin + "\r", grin + grin, field + kGrin, 8, 3},
          {"deleted as one", 3, 1, u"", "a" + grin + "b" + kLeft + kLeft + kDelete + "\r", "ab", "FIELD:ab",
           7, 7},
          {"initial text cut by characters", 2, 1, u"\U0001F600xyz", "\r", grin + "xyz", field + "x", 6, 1},
          {"two-byte character", 1, 1, u"", "\xc3\xa9\r", "\xc3\xa9", "FIELD:\xc3\xa9", 7, 2},
      });

  // The echo is the character's four bytes, once, and no replacement character.
  ts::PtyDriver pty;
  const InputRun run = RunInput(pty, allowed, {"echo", 3, 1, u"", grin + "\r", "", "", 0, 0});
  std::string echoed;
  for (const std::string& w : run.writes)
    if (w != kQuery) echoed += w;
  const size_t first = echoed.find(grin);
  ASSERT_NE(std::string::npos, first) << ts::Hex(echoed);
  EXPECT_EQ(std::string::npos, echoed.find(grin, first + 1)) << ts::Hex(echoed);
  EXPECT_EQ(std::string::npos, echoed.find("\xef\xbf\xbd")) << ts::Hex(echoed);
}

// On a terminal that never answers the cursor question, five keys take a
// moment, not a wait per key, and nothing is drawn outside the input line.
TEST(ConsoleRestrictedInput, ASilentTerminalDoesNotSlowTheKeysOrMoveTheField) {
  ts::PtyDriver pty;
  pty.SilenceCursorReports();
  ts::TempDir dir;
  const std::string report = dir.Posix("report");
  ASSERT_TRUE(pty.RunInChild([&] {
    ConsolePrint(u"FIELD:");
    ts::WriteFile(report, TextToUtf8(CMCON_InputRestricted(kLetters, 5, 1, u"")));
    return 0;
  }));
  ASSERT_TRUE(pty.WaitForCursorQueries(1));
  const auto start = std::chrono::steady_clock::now();
  pty.Type(std::string("abc") + kBackspace + "\r");
  ASSERT_EQ(0, pty.Wait());
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  printf("five keys on a silent terminal: %lld ms (the question's own wait is %d ms)\n",
         static_cast<long long>(took), kConsoleCursorReportWaitMs);
  // A behaviour check, not a speed limit: a wait per key would take well over it.
  EXPECT_LT(took, 3000);
  EXPECT_EQ("ab", ts::ReadFile(report));
  EXPECT_EQ(1, pty.CursorQueries());
  const std::string out = pty.Output();
  EXPECT_EQ(0u, out.find(std::string("FIELD:") + kQuery)) << "nothing before the field but the prompt";
  EXPECT_EQ(std::string::npos, CsiFinals(out).find_first_not_of("nCD")) << "no absolute move: " << out;
  EXPECT_EQ(std::string::npos, out.find_first_of("\r\n")) << "the input stays on its line";
  EXPECT_EQ("FIELD:ab", pty.Row(0));
  for (int row = 1; row < 24; ++row) EXPECT_EQ("", pty.Row(row)) << "row " << row;
}

// Moves and reads of the cursor go to the terminal; places outside the buffer are refused.
TEST(ConsoleRestrictedInput, CursorMovesStayInsideTheBuffer) {
  ts::PtyDriver pty(24, 80);
  ASSERT_TRUE(pty.RunInChild([] {
    std::u16string report;
    const CursorPosition places[] = {{10, 5}, {79, 23}, {80, 0}, {0, 24}, {-1, 0}, {0, -1}};
    for (const auto& p : places) {
      const int32_t moved = CMCON_SetCursorPosition(p);
      CursorPosition now;
      CMCON_GetCursorPosition(&now);
      report += TextFromInt(moved) + u"@" + TextFromInt(now.X) + u"," + TextFromInt(now.Y) + u" ";
    }
    ConsolePrint(u"\r\nMOVES<" + report + u">");
    return 0;
  }));
  ASSERT_NE(pty.WaitFor(">", pty.WaitFor("MOVES<")), std::string::npos) << pty.Output();
  EXPECT_EQ("1@10,5 1@79,23 0@79,23 0@79,23 0@79,23 0@79,23 ", ts::Between(pty.Output(), "MOVES<", ">"));
}

// The attribute arithmetic, what goes out as SGR, and PrintColored's restore.
TEST(ConsoleColors, AttributePartsAndPrintColored) {
  ts::PtyDriver pty(24, 80);
  ASSERT_TRUE(pty.RunInChild([] {
    auto parts = [] {
      return TextFromInt(CMCON_GetColorAttribute(0)) + u"/" + TextFromInt(CMCON_GetColorAttribute(1)) + u"/" +
             TextFromInt(CMCON_GetColorAttribute(2)) + u"/" + TextFromInt(CMCON_GetColorAttribute(3));
    };
    std::u16string report = u"start " + parts();
    CMCON_SetColorAttribute(0x1E);
    report += u" set1E " + parts();
    CMCON_SetColorAttribute(0x107);  // only the low byte counts
    report += u" set107 " + parts();
    CMCON_PrintColored(u"red", 12, -1, 0);
    report += u" after12 " + parts();
    CMCON_SetColorAttribute(0x4F);
    CMCON_PrintColored(u"same", 16, -1, 0);
    report += u" after16 " + parts();
    CMCON_PrintColored(u"blue", -1, 1, 1);
    report += u" afterBg " + parts();
    report += u" width " + TextFromInt(CMCON_GetWindowWidth());
    ConsolePrint(u"\r\nCOLORS<" + report + u">");
    return 0;
  }));
  ASSERT_NE(pty.WaitFor(">", pty.WaitFor("COLORS<")), std::string::npos) << pty.Output();
  EXPECT_EQ(
      "start 7/7/0/0 set1E 30/14/1/0 set107 7/7/0/0 after12 7/7/0/0 after16 79/15/4/0 afterBg 79/15/4/0 "
      "width 80",
      ts::Between(pty.Output(), "COLORS<", ">"));
  // 0x1E: bright yellow on blue; 7 is the terminal's default; 12 bright red on
  // black; 0x4F bright white on red; colour 16 changes nothing, the restore
  // sets 0x4F again; background 1 under foreground 15.
  const std::vector<std::string> expected = {"93;44", "0", "91;40", "0", "97;41", "97;41", "97;44", "97;41"};
  EXPECT_EQ(expected, pty.Sgr());
  EXPECT_NE(pty.Output().find("\x1b[91;40mred\x1b[0m"), std::string::npos) << "red, then back to the default";
}

TEST(ConsoleColors, WidthWithoutATerminalIsOne) {
  ts::TempDir dir;
  const std::string outFile = dir.Posix("out");
  ts::PtyDriver pty;
  ASSERT_TRUE(pty.RunInChild([&] {
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    const int32_t width = CMCON_GetWindowWidth();
    const int32_t attribute = CMCON_GetColorAttribute(0);
    CMCON_PrintColored(u"plain", 12, 1, 1);
    close(STDOUT_FILENO);
    const int32_t noOutput = CMCON_GetColorAttribute(0);
    dup2(saved, STDOUT_FILENO);
    ConsolePrint(u"R<" + TextFromInt(width) + u" " + TextFromInt(attribute) + u" " + TextFromInt(noOutput) +
                 u">");
    return 0;
  }));
  ASSERT_NE(pty.WaitFor(">", pty.WaitFor("R<")), std::string::npos) << pty.Output();
  EXPECT_EQ("1 -2 -1", ts::Between(pty.Output(), "R<", ">"));
  EXPECT_EQ("plain\r\n", ts::ReadFile(outFile)) << "the text, in no colours";
}

}  // namespace
