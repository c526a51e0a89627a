// CMCON_InputRestricted typed at on a pseudo-terminal, and the colour helpers.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "modules/common_console/common_console.h"
#include "platform/console.h"
#include "platform/text.h"
#include "support/pty_driver.h"
#include "support/test_support.h"

namespace {

// The set of accepted characters, matched by case: typing "D7 Ed" leaves only the 'd'.
constexpr char16_t kLetters[] = u"abcdefghijklmnopqrstuvwxyz";
constexpr char kLeft[] = "\x1b[D";
constexpr char kRight[] = "\x1b[C";
constexpr char kDelete[] = "\x1b[3~";
constexpr char kBackspace[] = "\x7f";
constexpr char kEsc[] = "\x1b";

struct InputCase {
  const char* label;
  int32_t width;
  // With 1, ESC ends the input with an empty result. With 0 it is skipped, so 'a', ESC, 'b' and
  // ENTER give "ab".
  int32_t escape;
  std::u16string initial;
  std::string keys;
  // The result may differ from what the field shows. After 'd' and ESC it is empty while the 'd'
  // stays on screen, and an initial "abcdef" at width 3 comes back whole though only "abc" is
  // shown.
  std::string result;
  std::string field;  // row 0 after the input: "FIELD:" and what the field shows
  // Counted from 0, so it is 6 plus the place in the text. After "abc" and two lefts the cursor is
  // at 7; the 'x' overwrites the 'b' and moves it to 8.
  int cursorColumn;   // where the input left the cursor
};

// The field starts at column 6, behind "FIELD:". The keys are typed in one go
// once the input has asked for the field start, as a quick typist would.
TEST(ConsoleRestrictedInput, KeysAndResults) {
  // A std::string, so that + can join it to the key constants; two char arrays cannot be added.
  const std::string abc = "abc";
  const InputCase cases[] = {
      {"one letter", 1, 1, u"", "d\r", "d", "FIELD:d", 7},
      {"second letter neither shown nor kept", 1, 1, u"", "de\r", "d", "FIELD:d", 7},
      {"upper case, digits, blanks are dropped", 1, 1, u"", "D7 Ed\r", "d", "FIELD:d", 7},
      {"backspace, then another letter", 1, 1, u"", "d" + std::string(kBackspace) + "e\r", "e", "FIELD:e", 7},
      {"ENTER at once", 1, 1, u"", "\r", "", "FIELD:", 6},
      {"ESC after a letter", 1, 1, u"", "d" + std::string(kEsc), "", "FIELD:d", 7},
      {"escape 0 ignores ESC", 5, 0, u"", "a" + std::string(kEsc) + "b\r", "ab", "FIELD:ab", 8},
      {"overwrite inside the text", 5, 1, u"", abc + kLeft + kLeft + "x\r", "axc", "FIELD:axc", 8},
      {"delete inside the text", 5, 1, u"", abc + kLeft + kLeft + kDelete + "\r", "ac", "FIELD:ac", 7},
      {"backspace inside the text", 5, 1, u"", abc + kLeft + kBackspace + "\r", "ac", "FIELD:ac", 7},
      {"left at the start and right at the end do nothing", 5, 1, u"",
       std::string(kLeft) + "ab" + kRight + "c\r", "abc", "FIELD:abc", 9},
      {"typing stops at the width", 2, 1, u"", "abc\r", "ab", "FIELD:ab", 8},
      {"initial text cut to the width, returned whole", 3, 1, u"abcdef", "\r", "abcdef", "FIELD:abc", 6},
      {"initial text padded, typing overwrites from its start", 4, 1, u"ab", "x\r", "xb", "FIELD:xb", 7},
      {"delete at the end does nothing", 5, 1, u"", "ab" + std::string(kDelete) + "\r", "ab", "FIELD:ab", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ts::PtyDriver pty;
    // The body runs in the child, so it makes no checks itself. It prints its findings as marked
    // text, and the parent compares them.
    ASSERT_TRUE(pty.RunInChild([&] {
      ConsolePrint(u"FIELD:");
      const std::u16string result = CMCON_InputRestricted(kLetters, c.width, c.escape, c.initial);
      int column = 0, row = 0;
      {
        // The cursor is read before the report is printed, since printing would move it.
        CursorPosition at;
        CMCON_GetCursorPosition(&at);
        column = at.X;
        row = at.Y;
      }
      // The line breaks take the report below row 0, which must still show the field when the
      // parent reads it.
      ConsolePrint(u"\r\n\r\nRESULT<" + result + u"> AT<" + TextFromInt(column) + u"," + TextFromInt(row) +
                   u">");
      return 0;
    }));
    ASSERT_TRUE(pty.WaitForCursorQueries(1));
    pty.Type(c.keys);
    // The search for '>' starts at "AT<"; from the beginning it would already stop at the end of
    // RESULT<...>.
    ASSERT_NE(pty.WaitFor(">", pty.WaitFor("AT<")), std::string::npos) << pty.Output();
    const std::string out = pty.Output();
    EXPECT_EQ(c.result, ts::Between(out, "RESULT<", ">"));
    EXPECT_EQ(c.field, pty.Row(0));
    EXPECT_EQ(std::to_string(c.cursorColumn) + ",0", ts::Between(out, "AT<", ">"));
    EXPECT_EQ(0, pty.Wait());
  }
}

// Moves and reads of the cursor go to the terminal; places outside the buffer are refused.
TEST(ConsoleRestrictedInput, CursorMovesStayInsideTheBuffer) {
  ts::PtyDriver pty(24, 80);
  ASSERT_TRUE(pty.RunInChild([] {
    std::u16string report;
    // Two places inside the 80 by 24 buffer, the second its last cell, then one step beyond each
    // of the four edges.
    const CursorPosition places[] = {{10, 5}, {79, 23}, {80, 0}, {0, 24}, {-1, 0}, {0, -1}};
    for (const auto& p : places) {
      const int32_t moved = CMCON_SetCursorPosition(p);
      CursorPosition now;
      CMCON_GetCursorPosition(&now);
      // Collected rather than printed, because output between the moves would shift the cursor. A
      // refused move returns 0 and leaves the cursor alone, which is why 79,23 is reported for
      // each of the last four places.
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
    // Index 0 gives the whole attribute, 1 its low four bits and 2 the bits above them: 0x1E is
    // 30, 14 and 1. Index 3 is 0 for every attribute set here.
    auto parts = [] {
      return TextFromInt(CMCON_GetColorAttribute(0)) + u"/" + TextFromInt(CMCON_GetColorAttribute(1)) + u"/" +
             TextFromInt(CMCON_GetColorAttribute(2)) + u"/" + TextFromInt(CMCON_GetColorAttribute(3));
    };
    std::u16string report = u"start " + parts();
    CMCON_SetColorAttribute(0x1E);
    report += u" set1E " + parts();
    CMCON_SetColorAttribute(0x107);  // only the low byte counts
    report += u" set107 " + parts();
    // A colour of -1 keeps the current one, so this is 12 on background 0. The last argument
    // chooses whether a line break follows the text.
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
  // The order counts too. The three direct settings give one entry each, and the prints give two,
  // one and two, because colour 16 sends only the restore.
  EXPECT_EQ(expected, pty.Sgr());
  EXPECT_NE(pty.Output().find("\x1b[91;40mred\x1b[0m"), std::string::npos) << "red, then back to the default";
}

TEST(ConsoleColors, WidthWithoutATerminalIsOne) {
  ts::TempDir dir;
  const std::string outFile = dir.Posix("out");
  ts::PtyDriver pty;
  ASSERT_TRUE(pty.RunInChild([&] {
    // Keeps the terminal reachable while standard output points to the file; the report is sent
    // through it at the end.
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    const int32_t width = CMCON_GetWindowWidth();
    const int32_t attribute = CMCON_GetColorAttribute(0);
    CMCON_PrintColored(u"plain", 12, 1, 1);
    // Closing the descriptor tells two failures apart: the attribute is -2 when output goes to a
    // file and -1 when there is no output at all.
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
