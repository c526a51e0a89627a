// The program as a user meets it: the banner, the drive prompt typed at on a
// pseudo-terminal, the argument rules, and the common end.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "support/program_folder.h"
#include "support/pty_driver.h"
#include "support/test_support.h"

namespace {

constexpr char kPrompt[] = "  Insert drive letter (or exit with ESC): ";
constexpr char kUsage[] =
    "Usage: <driveletter>: e.g. 'd:' - a single parameter or nothing and enter it manually";

// The screen rows from the first one that starts with `start`.
std::vector<std::string> RowsFrom(const ts::PtyDriver& pty, int rows, const std::string& start) {
  std::vector<std::string> found;
  for (int r = 0; r < rows; ++r) {
    const std::string row = pty.Row(r);
    if (found.empty() && row.rfind(start, 0) != 0) continue;
    found.push_back(row);
  }
  return found;
}

std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= out.size()) {
    const size_t end = out.find("\r\n", pos);
    if (end == std::string::npos) {
      if (pos < out.size()) lines.push_back(out.substr(pos));
      break;
    }
    lines.push_back(out.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

class SessionPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.MapDrive('D', "disc", "cdrom");
    program_.MakeStreamFolder("disc");
    ts::WriteFile(program_.Posix("disc/BDMV/STREAM/00000.m2ts"), ts::TransportStream(80, 1));
  }
  ts::ProgramFolder program_;
};

// No argument: the prompt; a fixed disk is refused and asked again; typing
// drops what is not allowed and takes one letter; the dump runs; ENTER ends.
TEST_F(SessionPrompt, RejectsAFixedDiskThenTakesTheOpticalLetter) {
  ts::PtyDriver pty(60, 100);
  ASSERT_TRUE(pty.Spawn({program_.Exe()}, program_.path()));
  ASSERT_TRUE(pty.WaitForCursorQueries(1)) << pty.Output();
  // x, then Backspace, then c: the answer is c, the fixed root of the tree.
  pty.Type(
      "x\x7f"
      "c\r");
  ASSERT_TRUE(pty.WaitForCursorQueries(3)) << pty.Output();  // field start, the Backspace, the second field
  // Upper case, a digit, then d, then a second letter: only the d counts.
  pty.Type("D7de\r");
  ASSERT_NE(pty.WaitFor("Press ENTER to exit"), std::string::npos) << pty.Output();
  pty.Type("\r");
  EXPECT_EQ(0, pty.Wait());

  const std::string out = pty.Output();
  EXPECT_EQ("Tessaloom 0.02", pty.Title());
  EXPECT_EQ(0u, out.find("\x1b]0;Tessaloom 0.02\x07")) << "the title comes first";
  // Each CR LF line end reaches the screen as CR CR LF through the terminal's LF mapping.
  const std::string hyphens(59, '-');
  const size_t afterTitle = out.find('\x07') + 1;
  EXPECT_EQ(afterTitle, out.find(hyphens + "\r\r\n ----------- Tessaloom 0.02 ----------- \r\r\n" + hyphens +
                                 "\r\r\n\r\n" + kPrompt))
      << out;
  // What the screen shows: the answers as typed, nothing else of the keys.
  const std::string prompt = kPrompt;
  const std::vector<std::string> expected = {prompt + "c",
                                             "",
                                             "ERROR! Drive >c< is not an optical drive!",
                                             "",
                                             prompt + "d",
                                             "",
                                             "Selected drive >d< is a valid optical drive :)",
                                             "Specified drive: d",
                                             "SourceDir : D:\\BDMV\\STREAM\\"};
  std::vector<std::string> shown = RowsFrom(pty, 60, "  Insert");
  shown.resize(std::min(shown.size(), expected.size()));
  EXPECT_EQ(expected, shown) << out;

  const std::string log = ts::ReadFile(program_.LogPath());
  EXPECT_NE(log.find("[E]  /  (133) / ERROR! Drive >c< is not an optical drive!\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[I]  /  (129) / Selected drive >d< is a valid optical drive :)\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("[I]  /  (146) / Specified drive: d\r\n"), std::string::npos);
  EXPECT_EQ(1u, program_.Archives().size());
  EXPECT_TRUE(pty.LineMode()) << "the terminal is back in line mode";
}

// A terminal that never answers the cursor question: the banner stays as it
// was, each answer is shown behind its prompt, and the terminal is asked once.
TEST_F(SessionPrompt, ASilentTerminalKeepsTheBannerAndShowsTheAnswersInPlace) {
  ts::PtyDriver pty(60, 100);
  pty.SilenceCursorReports();
  ASSERT_TRUE(pty.Spawn({program_.Exe()}, program_.path()));
  ASSERT_TRUE(pty.WaitForCursorQueries(1)) << pty.Output();
  // Keys go in once the field reads them key by key: typed before, the
  // terminal itself would echo them.
  auto waitForKeyMode = [&pty] {
    for (int i = 0; i < 2000 && pty.LineMode(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !pty.LineMode();
  };
  const size_t firstPrompt = pty.WaitFor(kPrompt);
  ASSERT_TRUE(waitForKeyMode()) << pty.Output();
  pty.Type(
      "x\x7f"
      "c\r");
  ASSERT_NE(pty.WaitFor(kPrompt, firstPrompt), std::string::npos) << pty.Output();
  ASSERT_TRUE(waitForKeyMode()) << pty.Output();
  pty.Type("d\r");
  ASSERT_NE(pty.WaitFor("Press ENTER to exit"), std::string::npos) << pty.Output();
  pty.Type("\r");
  EXPECT_EQ(0, pty.Wait());

  const std::string hyphens(59, '-');
  EXPECT_EQ(hyphens, pty.Row(0));
  EXPECT_EQ(" ----------- Tessaloom 0.02 -----------", pty.Row(1));
  EXPECT_EQ(hyphens, pty.Row(2));
  const std::string prompt = kPrompt;
  const std::vector<std::string> expected = {
      prompt + "c", "", "ERROR! Drive >c< is not an optical drive!",     "",
      prompt + "d", "", "Selected drive >d< is a valid optical drive :)"};
  std::vector<std::string> shown = RowsFrom(pty, 60, "  Insert");
  shown.resize(std::min(shown.size(), expected.size()));
  EXPECT_EQ(expected, shown) << pty.Output();
  EXPECT_EQ(1, pty.CursorQueries()) << "the second prompt does not ask again";
  const std::string out = pty.Output();
  for (size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 1)) {
    const size_t final =
        out.find_first_of("@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~", at + 2);
    ASSERT_NE(std::string::npos, final);
    EXPECT_NE(std::string::npos, std::string("nCD").find(out[final]))
        << "no absolute move: " << out.substr(at, final - at + 1);
  }
  EXPECT_EQ(1u, program_.Archives().size());
}

TEST_F(SessionPrompt, EscEndsTheSession) {
  ts::PtyDriver pty(60, 100);
  ASSERT_TRUE(pty.Spawn({program_.Exe()}, program_.path()));
  ASSERT_TRUE(pty.WaitForCursorQueries(1)) << pty.Output();
  pty.Type("d\x1b");
  ASSERT_NE(pty.WaitFor("Press ENTER to exit"), std::string::npos) << pty.Output();
  pty.Type("\r");
  EXPECT_EQ(0, pty.Wait());
  const std::string prompt = kPrompt;
  const std::vector<std::string> expected = {prompt + "d", "", "ESC pressed - exit now",
                                             "Press ENTER to exit"};
  std::vector<std::string> shown = RowsFrom(pty, 60, "  Insert");
  shown.resize(std::min(shown.size(), expected.size()));
  EXPECT_EQ(expected, shown) << pty.Output();
  EXPECT_NE(ts::ReadFile(program_.LogPath()).find("[I]  /  (124) / ESC pressed - exit now"),
            std::string::npos);
  EXPECT_TRUE(program_.Archives().empty());
}

// Piped keys answer the prompt; the end of the input is ESC, so nothing waits
// for ever. Without a terminal the field's blank stays in front of the letter.
TEST_F(SessionPrompt, PipedInputAnswersThePromptAndItsEndIsEsc) {
  const ts::CommandResult typed = program_.Run({}, "Dd\n\n");
  EXPECT_EQ(0, typed.exitCode);
  EXPECT_NE(typed.out.find(std::string(kPrompt) + " d\n\r\nSelected drive >d< is a valid optical drive :)"),
            std::string::npos)
      << typed.out;
  const ts::CommandResult ended = program_.Run({}, "");
  EXPECT_EQ(0, ended.exitCode);
  EXPECT_NE(ended.out.find("ESC pressed - exit now\r\nPress ENTER to exit\r\n"), std::string::npos)
      << ended.out;
}

struct ArgumentCase {
  const char* label;
  std::vector<std::string> arguments;
  std::string line;     // the console line the argument leads to
  std::string logLine;  // its log line from the tag on ("" when it is not an error or usage)
  bool dumps;
};

TEST_F(SessionPrompt, ArgumentRules) {
  const ArgumentCase cases[] = {
      {"question mark", {"?"}, kUsage, std::string("[I]  /  (99) / ") + kUsage, false},
      {"four characters", {"d:\\x"}, kUsage, std::string("[I]  /  (99) / ") + kUsage, false},
      {"two arguments", {"d:", "x"}, kUsage, std::string("[I]  /  (140) / ") + kUsage, false},
      {"slash question mark is a drive text",
       {"/?"},
       "ERROR! Drive >/?< is not an optical drive!",
       "[E]  /  (107) / ERROR! Drive >/?< is not an optical drive!",
       false},
      {"empty argument",
       {""},
       "ERROR! Drive >< is not an optical drive!",
       "[E]  /  (107) / ERROR! Drive >< is not an optical drive!",
       false},
      {"fixed disk",
       {"c:"},
       "ERROR! Drive >c:< is not an optical drive!",
       "[E]  /  (107) / ERROR! Drive >c:< is not an optical drive!",
       false},
      {"unmapped letter",
       {"q"},
       "ERROR! Drive >q< is not an optical drive!",
       "[E]  /  (107) / ERROR! Drive >q< is not an optical drive!",
       false},
      {"d colon", {"d:"}, "Specified drive: d:", "[I]  /  (146) / Specified drive: d:", true},
      {"root with backslash",
       {"D:\\"},
       "Specified drive: D:\\",
       "[I]  /  (146) / Specified drive: D:\\",
       true},
      {"only the first character counts",
       {"dxy"},
       "Specified drive: dxy",
       "[I]  /  (146) / Specified drive: dxy",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t archivesBefore = program_.Archives().size();
    const ts::CommandResult run = program_.Run(c.arguments, "\n");
    EXPECT_EQ(0, run.exitCode);
    const std::vector<std::string> lines = OutputLines(run.out);
    ASSERT_GE(lines.size(), 5u) << run.out;
    EXPECT_EQ(c.line, lines[3]) << run.out;
    EXPECT_EQ("Press ENTER to exit", lines.back());
    EXPECT_EQ(std::string::npos, run.out.find("Insert drive letter")) << "no prompt with an argument";
    EXPECT_EQ(std::string::npos, run.out.find("Selected drive")) << "the (129) line is the prompt's";
    EXPECT_NE(ts::ReadFile(program_.LogPath()).find(c.logLine + "\r\n"), std::string::npos);
    EXPECT_EQ(archivesBefore + (c.dumps ? 1 : 0), program_.Archives().size());
    if (c.dumps) {
      EXPECT_EQ("SourceDir : D:\\BDMV\\STREAM\\", lines[4]);
      // Runs within one second write the same archive name: wait for the next one.
      sleep(1);
    }
  }
}

// What keeps the INI file from giving a drive is said on the console and in
// the log at level 1: a [Drives] line whose folder holds a NUL character (the
// kernel would cut the path there), and an INI file too large to be read.
TEST_F(SessionPrompt, IniThatCannotGiveTheDriveSaysWhy) {
  const std::string disc = program_.Posix("disc");
  ts::WriteFile(program_.Posix("tessaloom.ini"),
                "[Drives]\nD = " + disc + std::string(1, '\0') + "/../elsewhere, cdrom\n");
  const ts::CommandResult nul = program_.Run({"d:"}, "\n");
  const std::string shown = "WARN! [Drives] line 2 >D = " + disc +
                            "\\x00/../elsewhere, cdrom<: a NUL character in the folder, the line is not used";
  EXPECT_NE(nul.out.find("\r\n" + shown + "\r\nERROR! Drive >d:< is not an optical drive!\r\n"),
            std::string::npos)
      << nul.out;
  EXPECT_NE(ts::ReadFile(program_.LogPath()).find("[W]  /  (103) / " + shown + "\r\n"), std::string::npos);

  const std::string usable = "[Drives]\nD = " + disc + ", cdrom\n";
  ts::WriteFile(program_.Posix("tessaloom.ini"), usable + ";" + std::string(1 << 20, 'x') + "\n");
  const ts::CommandResult large = program_.Run({"d:"}, "\n");
  const std::string passed = "WARN! INI file >" + TextToUtf8(PathFromPosix(program_.Posix("tessaloom.ini"))) +
                             "< passed over: larger than 1048576 bytes, no INI file of ours; neither its "
                             "[Drives] nor its [LogLevel] lines are used";
  EXPECT_NE(large.out.find("\r\n" + passed + "\r\nERROR! Drive >d:< is not an optical drive!\r\n"),
            std::string::npos)
      << large.out.substr(0, 2000);
  EXPECT_NE(ts::ReadFile(program_.LogPath()).find("[W]  /  (102) / " + passed + "\r\n"), std::string::npos);
  EXPECT_TRUE(program_.Archives().empty());
}

}  // namespace
