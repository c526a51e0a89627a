// The INI file and the log beside an executable in a folder whose name is no
// UTF-8 or holds a backslash, and an INI file that is a link, a FIFO or a
// folder. POSIX only: such names, links and FIFOs are POSIX's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common_log_fixture.h"
#include "modules/common_log/common_log.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

using logtest::LogModuleTest;

// An executable whose folder name is no UTF-8 or holds a backslash finds its
// INI file and writes its log beside itself, not into a new folder tree.
TEST_F(LogModuleTest, IniAndLogOfAnExecutableInAnOddlyNamedFolder) {
  for (const std::string folder : {"we\\ird", "lat\xE9", "esc\x1B[2J"}) {
    SCOPED_TRACE(ts::Hex(folder));
    ASSERT_EQ(0, mkdir(dir_.Posix(folder).c_str(), 0755));
    ts::WriteFile(dir_.Posix(folder + "/tool.ini"), "[LogLevel]\npacker_zip=4\n");
    PathSetExecutableForTest(PathFromPosix(dir_.Posix(folder + "/tool")));
    CMLOG_ResetModuleForTest();
    EXPECT_EQ(4, _GetLogLevel(u"packer_zip"));
    CMLOG_Log(u"m", u"l", u"beside", 2);
    EXPECT_EQ(0u, LogPosix().find(dir_.Posix(folder + "/log/"))) << LogPosix();
    EXPECT_NE(std::string::npos, LogBytes().find("[I] m / l / beside\r\n"));
  }
  EXPECT_FALSE(ts::Exists(dir_.Posix("we"))) << "a backslash is no separator in a POSIX name";
}

// The INI file is read only when it is a regular file (a link to one counts),
// and never waits for a writer: a FIFO in its place is passed over at once.
TEST_F(LogModuleTest, IniFileThatIsNoRegularFileIsNotRead) {
  ts::WriteFile(dir_.Posix("real.ini"), "[LogLevel]\npacker_zip=4\n");
  ASSERT_EQ(0, mkdir(dir_.Posix("folder.ini").c_str(), 0755));
  struct Case {
    const char* label;
    std::function<int(const std::string&)> make;
    int32_t level;
  };
  const std::vector<Case> cases = {
      {"a link to a regular file",
       [&](const std::string& p) { return symlink(dir_.Posix("real.ini").c_str(), p.c_str()); }, 4},
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }, 2},
      {"a link to a FIFO",
       [&](const std::string& p) {
         return mkfifo(dir_.Posix("fifo").c_str(), 0644) | symlink(dir_.Posix("fifo").c_str(), p.c_str());
       },
       2},
      {"a folder", [&](const std::string& p) { return symlink(dir_.Posix("folder.ini").c_str(), p.c_str()); },
       2},
      {"a link to nothing",
       [&](const std::string& p) { return symlink(dir_.Posix("none").c_str(), p.c_str()); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unlink(dir_.Posix("tool.ini").c_str());
    ASSERT_EQ(0, c.make(dir_.Posix("tool.ini")));
    CMLOG_ResetModuleForTest();
    EXPECT_EQ(c.level, _GetLogLevel(u"packer_zip"));
  }
}

}  // namespace
