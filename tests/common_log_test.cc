// The log call and the line writer: line fields, thresholds, the file's life
// (two processes appending to one file, and the open file renamed:
// common_log_posix_test.cc).
#include "modules/common_log/common_log.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common_log_fixture.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

using logtest::LogLine;
using logtest::LogModuleTest;
using logtest::ParseLog;

// Follows a CMLOG_Log call from its threshold to the bytes on disk. The level is compared with the
// module's own entry or, without one, with Default; the first line that passes opens the file, and
// each passing line is then appended in one write. Most tests read the file back and let ParseLog
// separate the prefix from the text. The level table, the open file and the millisecond origin
// belong to the module and not to a test, so the fixture resets the module before and after each
// one. Stamp() gives the current local time in the form of the line prefix.
std::string Stamp() { return TextToUtf8(ClockFormatMask(u"%yyyy-%mm-%dd %hh:%ii:%ss", ClockLocalNow())); }

TEST_F(LogModuleTest, LineFieldsFollowTheLevelTagModuleLocationMessageForm) {
  struct Case {
    const char* label;
    std::u16string module, location, message;
    int32_t level;
    std::string text;  // what follows the prefix, UTF-8
  };
  // The tag and the blank after it appear only for levels 0 to 4; at 7 or -5 the text starts with
  // the module. Empty fields keep their separators, and so the body line has two blanks after its
  // tag.
  const std::vector<Case> cases = {
      {"hex example", u"common_hex", u"_FindHexInFile (476)", u"ERROR! Invalid string length >3<", 3,
       "[D] common_hex / _FindHexInFile (476) / ERROR! Invalid string length >3<"},
      {"body line", u"", u" (124)", u"ESC pressed - exit now", 2, "[I]  /  (124) / ESC pressed - exit now"},
      {"error tag", u"packer_zip", u"_ZIP_Remove (1634)", u"x", 0, "[E] packer_zip / _ZIP_Remove (1634) / x"},
      {"warning tag", u"m", u"l", u"w", 1, "[W] m / l / w"},
      {"trace tag", u"m", u"l", u"t", 4, "[T] m / l / t"},
      {"level 7 has no tag", u"nine", u"l", u"seven", 7, "nine / l / seven"},
      {"negative level has no tag", u"m", u"l", u"neg", -5, "m / l / neg"},
      {"empty message", u"m", u"l", u"", 2, "[I] m / l / "},
      {"text is not a mask", u"m", u"%hh", u"%yyyy-%mm %%", 2, "[I] m / %hh / %yyyy-%mm %%"},
      {"non-ASCII in UTF-8", u"m", u"l", u"Gr\u00F6\u00DFe \u2713 \U0001F600", 2,
       "[I] m / l / Gr\xC3\xB6\xC3\x9F"
       "e \xE2\x9C\x93 \xF0\x9F\x98\x80"},
  };
  CMLOG_SetLogLevel(4, u"Default");
  // Level 7 would be stopped by the Default of 4, so its module gets a threshold of its own. The
  // other cases stay at 4 or below.
  CMLOG_SetLogLevel(9, u"nine");
  const std::string before = Stamp();
  for (const Case& c : cases) CMLOG_Log(c.module, c.location, c.message, c.level);
  const std::string after = Stamp();

  const std::string bytes = LogBytes();
  // Stops the test here on an empty file, where size() - 2 would wrap around to a huge position
  // and substr would throw.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ("\r\n", bytes.substr(bytes.size() - 2)) << "every line ends in CR LF";
  const std::vector<LogLine> lines = ParseLog(bytes);
  ASSERT_EQ(cases.size(), lines.size());
  long long lastMs = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(cases[i].text, lines[i].text);
    EXPECT_GE(lines[i].ms, lastMs);
    lastMs = lines[i].ms;
    // Stamps have fixed width and run from year to second, so comparing them as text compares them
    // in time.
    EXPECT_LE(before, lines[i].stamp);
    EXPECT_GE(after, lines[i].stamp);
  }
  EXPECT_EQ(0, lines[0].ms) << "the first line of the run is the millisecond origin";
}

TEST_F(LogModuleTest, LineBreaksInsideAMessageAreWrittenAsTheyAre) {
  CMLOG_Log(u"m", u"l", u"one\r\ntwo\nthree", 2);
  const std::string bytes = LogBytes();
  // ParseLog would split the message at its inner CR LF, so the raw end of the file is compared
  // instead. Only the last CR LF comes from the writer.
  const std::string tail = "[I] m / l / one\r\ntwo\nthree\r\n";
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(tail, bytes.substr(bytes.size() - tail.size()));
}

TEST_F(LogModuleTest, ThresholdsDecideWhichLinesAreWritten) {
  // The run's values: the session driver's "Default" = 3, plus entries as an INI file could give them.
  CMLOG_SetLogLevel(3, u"Default");
  CMLOG_SetLogLevel(4, u"Packer_Zip");
  CMLOG_SetLogLevel(-1, u"common_hex");
  CMLOG_SetLogLevel(9, u"nine");
  CMLOG_SetLogLevel(1, u"");
  CMLOG_SetLogLevel(0, u"twice");
  CMLOG_SetLogLevel(2, u"twice");
  struct Case {
    std::u16string module;
    int32_t level;
    bool written;
  };
  // A line is written when its level is not above the threshold: with -1 for common_hex, level 0
  // is stopped while -1 and -2 pass.
  const std::vector<Case> cases = {
      {u"other", 3, true},       {u"other", 4, false},       // "Default" applies
      {u"packer_zip", 3, true},  {u"packer_zip", 4, false},  // "Packer_Zip" is another key
      {u"Packer_Zip", 4, true},  {u"common_hex", 0, false},  // -1 silences errors too
      {u"common_hex", -1, true}, {u"common_hex", -2, true},  // a negative level passes
      {u"nine", 7, true},        {u"nine", 10, false},      {u"", 1, true},
      {u"", 2, false},                                  // the body's own entry
      {u"twice", 2, true},       {u"twice", 3, false},  // the last setting counts
  };
  // The message is the number of the case, by which the check below finds out which lines arrived.
  for (size_t i = 0; i < cases.size(); ++i)
    CMLOG_Log(cases[i].module, u"case", TextFromInt(static_cast<int64_t>(i)), cases[i].level);

  std::set<std::string> seen;
  for (const LogLine& line : ParseLog(ts::ReadFile(LogPosix()))) {
    // The message holds only digits, so the last separator is the one in front of it, and the 3
    // skips its characters.
    const size_t at = line.text.rfind(" / ");
    ASSERT_NE(std::string::npos, at) << line.text;
    seen.insert(line.text.substr(at + 3));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].written, seen.count(std::to_string(i)) == 1)
        << "module \"" << TextToUtf8(cases[i].module) << "\" level " << cases[i].level;
  }
  // Keys are compared with their case: "PACKER_ZIP" matches neither spelling used above and gets
  // the Default of 3.
  EXPECT_EQ(3, _GetLogLevel(u"PACKER_ZIP"));
  EXPECT_EQ(-1, _GetLogLevel(u"common_hex"));
}

// The test's folder holds no INI file, so a single Default entry answers for every name, including
// the empty one of the program body.
TEST_F(LogModuleTest, StartUpTableHoldsDefaultTwo) {
  EXPECT_EQ(2, _GetLogLevel(u"Default"));
  EXPECT_EQ(2, _GetLogLevel(u"packer_zip"));
  EXPECT_EQ(2, _GetLogLevel(u""));
}

TEST_F(LogModuleTest, LazyLogBuildsTheMessageOnlyWhenTheLinePasses) {
  // With threshold 1, the call at level 2 is dropped and the one at level 1 is written.
  CMLOG_SetLogLevel(1, u"lazy");
  int built = 0;
  auto build = [&built] {
    ++built;
    return std::u16string(u"built");
  };
  CMLOG_LogLazy(u"lazy", u"l", 2, build);
  EXPECT_EQ(0, built);
  EXPECT_FALSE(ts::Exists(dir_.Posix("log"))) << "a line below its threshold touches nothing";
  CMLOG_LogLazy(u"lazy", u"l", 1, build);
  EXPECT_EQ(1, built);
  const std::vector<LogLine> lines = ParseLog(LogBytes());
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("[W] lazy / l / built", lines[0].text);
}

TEST_F(LogModuleTest, NoFileAndNoFolderWhenNoLinePasses) {
  CMLOG_SetLogLevel(-1, u"Default");
  for (int level = 0; level <= 4; ++level) CMLOG_Log(u"m", u"l", u"quiet", level);
  // Asks for the folder directly, because LogPosix() would itself create it.
  EXPECT_FALSE(ts::Exists(dir_.Posix("log")));
}

TEST_F(LogModuleTest, ExistingFileIsAppendedToWithoutByteOrderMark) {
  const std::string path = LogPosix();  // computes the path and prepares the folder
  ASSERT_TRUE(ts::Exists(dir_.Posix("log")));
  // Ends without a line break, as a run cut off in the middle would leave it. The next line is
  // appended right behind "partial".
  const std::string earlier = "2001-01-01 00:00:00 # 5 # [I] earlier run / l / kept\r\npartial";
  ts::WriteFile(path, earlier);
  CMLOG_Log(u"m", u"l", u"new", 2);
  CMLOG_Log(u"m", u"l", u"newer", 2);
  const std::string bytes = ts::ReadFile(path);
  ASSERT_EQ(0u, bytes.find(earlier)) << "nothing of the earlier content is lost";
  EXPECT_EQ(std::string::npos, bytes.find("\xEF\xBB\xBF"));
  // The old content is cut off first. Otherwise "partial" would run into the first new prefix and
  // ParseLog would report that line as malformed.
  const std::vector<LogLine> lines = ParseLog(bytes.substr(earlier.size()));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("[I] m / l / new", lines[0].text);
  EXPECT_EQ("[I] m / l / newer", lines[1].text);
}

TEST_F(LogModuleTest, FileThatCannotBeOpenedDropsLinesAndEachLineTriesAgain) {
  // A directory in the file's place: no opener, root included, can open it as a file.
  const std::string path = LogPosix();
  ASSERT_TRUE(std::filesystem::create_directory(ts::FsPath(path)));
  CMLOG_Log(u"m", u"l", u"lost", 0);
  EXPECT_EQ(PathToPosix(CMLOG_GetLogFile()), path) << "no fallback to the temporary folder";
  ASSERT_TRUE(std::filesystem::remove(ts::FsPath(path)));
  CMLOG_Log(u"m", u"l", u"kept", 0);
  const std::vector<LogLine> lines = ParseLog(ts::ReadFile(path));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("[E] m / l / kept", lines[0].text);
  EXPECT_EQ(0, lines[0].ms) << "the dropped line did not start the clock";
}

TEST_F(LogModuleTest, EachLineIsOneWriteWithItsLineEnd) {
  // Opens the file before counting starts, so that the difference below covers lines alone.
  CMLOG_Log(u"m", u"l", u"opens the file", 2);
  const int64_t before = FileWriteCallsForTest();
  for (int i = 0; i < 5; ++i) CMLOG_Log(u"m", u"l", u"line " + TextFromInt(i), 2);
  CMLOG_Log(u"m", u"l", u"not written", 3);
  // Prefix, text and line end go out together: five lines are five calls, and the line at level 3,
  // above the Default of 2, adds none.
  EXPECT_EQ(5, FileWriteCallsForTest() - before);
  EXPECT_EQ(6u, ParseLog(LogBytes()).size());
}

// Unbuffered: what was logged is in the file already, line by line (the file
// kept open under a new name: common_log_posix_test.cc).
TEST_F(LogModuleTest, FileIsCompleteWhileLogging) {
  CMLOG_Log(u"m", u"l", u"first", 2);
  const std::string path = LogPosix();
  ASSERT_EQ(1u, ParseLog(ts::ReadFile(path)).size());
  CMLOG_Log(u"m", u"l", u"second", 2);
  EXPECT_EQ(2u, ParseLog(ts::ReadFile(path)).size());
}

TEST_F(LogModuleTest, LinesOfConcurrentThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Long lines of equal padding make it easier for a mixture of two writes to show.
  const std::u16string padding(200, u'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) {
        CMLOG_SetLogLevel(3, u"thread" + TextFromInt(t));  // the table changes while others read it
        // Level 3 is above the start-up Default of 2, so the line passes only through the entry
        // its own thread has just set. An update lost among the other threads would show as a
        // missing line.
        CMLOG_Log(u"thread" + TextFromInt(t), u"l", TextFromInt(i) + u" " + padding, 3);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<std::string, int> count;
  long long lastMs = 0;
  for (const LogLine& line : ParseLog(LogBytes())) {
    // -1 marks a piece without a proper prefix, which is what a torn or interleaved line would
    // leave.
    ASSERT_NE(-1, line.ms) << line.text;
    EXPECT_GE(line.ms, lastMs) << "lines are written in the order of their stamps";
    lastMs = line.ms;
    ++count[line.text];
  }
  // 8 threads with 300 lines each give 2400 different texts. This comes before the lookups below,
  // since count[text] adds an entry for a text that is missing.
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), count.size());
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) {
      const std::string text =
          "[D] thread" + std::to_string(t) + " / l / " + std::to_string(i) + " " + std::string(200, 'x');
      EXPECT_EQ(1, count[text]) << text.substr(0, 30);
    }
}

}  // namespace
