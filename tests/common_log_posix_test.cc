// Two processes append to one log file (forked children, each opening the
// file afresh): every line of each arrives whole, none lost; and the open
// file keeps the lines when its name changes. POSIX only: the children are
// forks of this test, and Windows refuses to rename the log while it is open
// (it shares reading only).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common_log_fixture.h"
#include "modules/common_log/common_log.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

using logtest::LogLine;
using logtest::LogModuleTest;
using logtest::ParseLog;

// Kept open: the name stays the file's even when another name would be computed now.
TEST_F(LogModuleTest, FileStaysOpenUnderANewName) {
  CMLOG_Log(u"m", u"l", u"first", 2);
  const std::string path = LogPosix();
  ASSERT_EQ(0, rename(path.c_str(), dir_.Posix("moved.txt").c_str()));
  CMLOG_Log(u"m", u"l", u"second", 2);
  EXPECT_FALSE(ts::Exists(path));
  EXPECT_EQ(2u, ParseLog(ts::ReadFile(dir_.Posix("moved.txt"))).size());
}

TEST_F(LogModuleTest, TwoProcessesAppendingToOneFileKeepEveryLine) {
  constexpr int kLines = 400;
  const std::u16string padding(300, u'y');
  CMLOG_Log(u"parent", u"l", u"opened", 2);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A process of its own: it opens the same file afresh.
      CMLOG_ResetModuleForTest();
      for (int i = 0; i < kLines; ++i)
        CMLOG_Log(u"child" + TextFromInt(p), u"l", TextFromInt(i) + u" " + padding, 2);
      _exit(0);
    }
    children.push_back(child);
  }
  for (int i = 0; i < kLines; ++i) CMLOG_Log(u"parent", u"l", TextFromInt(i) + u" " + padding, 2);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> texts;
  size_t total = 0;
  for (const LogLine& line : ParseLog(LogBytes())) {
    ASSERT_NE(-1, line.ms) << line.text.substr(0, 60);
    texts.insert(line.text);
    ++total;
  }
  EXPECT_EQ(static_cast<size_t>(3 * kLines + 1), total);
  EXPECT_EQ(total, texts.size());
  for (const char* who : {"parent", "child0", "child1"})
    for (int i = 0; i < kLines; i += 37)
      EXPECT_EQ(1u, texts.count("[I] " + std::string(who) + " / l / " + std::to_string(i) + " " +
                                std::string(300, 'y')))
          << who << " " << i;
}

}  // namespace
