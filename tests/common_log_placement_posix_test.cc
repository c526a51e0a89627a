// Where the log file lies: the folder pattern, the folder preparation, the
// file name and the fallback to the per-user temporary folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common_log_fixture.h"
#include "modules/common_log/common_log.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

// Runs `check` where directory permissions bind: in a child process that has
// given up root (as nobody) when the tests run as root, else in this process.
// The folders the check touches must then belong to nobody. Returns the
// check's result, or -1 when the child could not be run.
inline int RunUnprivileged(const std::function<int()>& check) {
  if (geteuid() != 0) return check();
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(check() & 0x7F);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

using logtest::LogModuleTest;

std::u16string Today() { return ClockFormatMask(u"%yyyy-%mm-%dd", ClockLocalNow()); }

bool IsDir(const std::string& posix) {
  struct stat st;
  return stat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(LogFolderPattern, AcceptsOnlyAbsoluteDriveFoldersWithFinalBackslash) {
  const std::vector<std::pair<std::u16string, bool>> cases = {
      {u"C:\\", true},
      {u"c:\\", true},
      {u"Z:\\tools\\log\\", true},
      {u"C:\\my tool\\log\\", true},
      {u"C:\\a.b\\c;d\\e'f\\", true},
      {u"C:\\ \\", true},
      {u"C:\\gr\u00FC\u00DFe\\\U0001F600\\", true},
      {u"", false},
      {u"C:", false},
      {u"C:\\tools", false},
      {u"C:\\tools\\log", false},
      {u"\\\\server\\share\\log\\", false},
      {u"log\\", false},
      {u"\\tools\\", false},
      {u"1:\\", false},
      {u"CD:\\", false},
      {u"\u00C4:\\", false},
      {u"C:/", false},
      {u"C:\\a/b\\", false},
      {u"C:\\\\", false},
      {u"C:\\a\\\\b\\", false},
      {u"C:\\a:b\\", false},
      {u"C:\\a*\\", false},
      {u"C:\\a?\\", false},
      {u"C:\\a\"b\\", false},
      {u"C:\\a<b\\", false},
      {u"C:\\a>b\\", false},
      {u"C:\\a|b\\", false},
      {u"C:\\a\\\n", false},
      {u" C:\\", false},
  };
  for (const auto& [folder, valid] : cases)
    EXPECT_EQ(valid, _IsValidLogDirectory(folder)) << "folder \"" << TextToUtf8(folder) << "\"";
}

TEST_F(LogModuleTest, PrepareCreatesMissingLevelsOneByOne) {
  ts::WriteFile(dir_.Posix("kept.txt"), "x");
  EXPECT_EQ(0, _PrepareLogDirectory(dir_.WinFolder())) << "an existing folder is ready";
  EXPECT_EQ(0, _PrepareLogDirectory(dir_.WinFolder() + u"a\\b c\\d\\"));
  EXPECT_TRUE(IsDir(dir_.Posix("a/b c/d")));
  ts::WriteFile(dir_.Posix("a/b c/d/inside"), "y");
  EXPECT_EQ(0, _PrepareLogDirectory(dir_.WinFolder() + u"a\\b c\\d\\e\\"));
  EXPECT_EQ("y", ts::ReadFile(dir_.Posix("a/b c/d/inside"))) << "existing levels are left alone";
  EXPECT_EQ("x", ts::ReadFile(dir_.Posix("kept.txt")));
}

TEST_F(LogModuleTest, PrepareReportsWhyAFolderIsNotReady) {
  ts::WriteFile(dir_.Posix("log"), "a plain file");
  DriveSetMountTableForTest(dir_.Posix("no-mounts"));  // no optical mounts: Q: has no mapping
  struct Case {
    const char* label;
    std::u16string folder;
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"plain file named log", dir_.WinFolder() + u"log\\", 2},
      {"below a plain file", dir_.WinFolder() + u"log\\sub\\", 2},
      {"drive without mapping", u"Q:\\log\\", 1},
      {"drive without mapping, root only", u"Q:\\", 1},
      {"no final backslash", dir_.WinFolder() + u"new", 3},
      {"network share", u"\\\\server\\share\\log\\", 3},
      {"relative", u"log\\", 3},
      {"forbidden character", dir_.WinFolder() + u"a*b\\", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, _PrepareLogDirectory(c.folder)) << c.label;
  EXPECT_FALSE(ts::Exists(dir_.Posix("new")));
  EXPECT_FALSE(ts::Exists(dir_.Posix("a*b")));
}

TEST_F(LogModuleTest, PrepareFailsBelowAnUnwritableParentAndKeepsLevelsMadeSoFar) {
  // The checks run as an ordinary user, so the folders they work in must be
  // that user's. As root they run as another user, who may not be able to
  // enter the folders above the test's own (a clone below a private home
  // folder): then they work in a folder of their own below /tmp, removed here.
  std::string base = dir_.path();
  std::u16string winBase = dir_.WinFolder();
  if (geteuid() == 0) {
    char pattern[] = "/tmp/tl-unprivileged-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    ASSERT_EQ(0, chmod(pattern, 0755));
    base = pattern;
    winBase = PathFromPosix(base + "/");
  }
  for (const char* name : {"ro", "mine"}) {
    ASSERT_EQ(0, mkdir((base + "/" + name).c_str(), 0755));
    if (geteuid() == 0) {
      ASSERT_EQ(0, chown((base + "/" + name).c_str(), 65534, 65534));
    }
  }
  ASSERT_EQ(0, chmod((base + "/ro").c_str(), 0555));
  const std::u16string below = winBase + u"ro\\log\\";
  EXPECT_EQ(2, RunUnprivileged([&below] { return _PrepareLogDirectory(below); }));
  EXPECT_FALSE(ts::Exists(base + "/ro/log"));

  // Levels are made read-only as they are created: the first is made, the second fails.
  const std::u16string deep = winBase + u"mine\\made\\refused\\";
  EXPECT_EQ(2, RunUnprivileged([&deep] {
              const mode_t old = umask(0277);
              const int32_t result = _PrepareLogDirectory(deep);
              umask(old);
              return result;
            }));
  EXPECT_TRUE(IsDir(base + "/mine/made"));
  EXPECT_FALSE(ts::Exists(base + "/mine/made/refused"));
  chmod((base + "/mine/made").c_str(), 0755);
  if (base != dir_.path()) std::filesystem::remove_all(base);
}

TEST_F(LogModuleTest, PrepareOfAFolderDeeperThanTheWalkIsNotReady) {
  // The walk stops after 255 levels; a folder it could not finish is not ready.
  std::u16string folder = dir_.WinFolder();
  std::string posix = dir_.path();
  for (int i = 0; i < 300; ++i) {
    folder += u"d\\";
    posix += "/d";
  }
  EXPECT_EQ(2, _PrepareLogDirectory(folder));
  EXPECT_FALSE(ts::Exists(posix));
}

TEST_F(LogModuleTest, LogFileIsBesideTheExecutableInLogNamedByDayAndName) {
  struct Case {
    std::string exe;
    std::u16string name;
  };
  for (const Case& c : std::vector<Case>{{"dump.exe", u"dump"},
                                         {"my tool.exe", u"my tool"},
                                         {"notes.old copy", u"notes.old copy"},
                                         {"name.", u"name."},
                                         {".bashrc", u".bashrc"}}) {
    PathSetExecutableForTest(dir_.Win(c.exe));
    const std::u16string before = Today();
    const std::u16string path = _BuildLogFilePath();
    const std::u16string after = Today();
    const std::u16string folder = dir_.WinFolder() + u"log\\";
    EXPECT_TRUE(path == folder + before + u"_" + c.name + u".txt" ||
                path == folder + after + u"_" + c.name + u".txt")
        << TextToUtf8(path);
  }
  EXPECT_TRUE(IsDir(dir_.Posix("log")));
}

TEST_F(LogModuleTest, GetLogFileBeforeAnyLineNamesTheFileTheFirstLineUses) {
  const std::u16string path = CMLOG_GetLogFile();
  EXPECT_TRUE(IsDir(dir_.Posix("log"))) << "the folder is made ready";
  EXPECT_FALSE(ts::Exists(PathToPosix(path))) << "the file is not opened";
  EXPECT_EQ(path, CMLOG_GetLogFile());
  CMLOG_Log(u"m", u"l", u"first", 2);
  EXPECT_EQ(path, CMLOG_GetLogFile());
  EXPECT_TRUE(ts::Exists(PathToPosix(path)));
}

TEST_F(LogModuleTest, FolderThatCannotBeMadeReadySendsTheLogToTheTemporaryFolder) {
  const std::u16string temp = PathTempFolder();
  ASSERT_FALSE(temp.empty());
  // A name of its own, so the file in the shared per-user folder is this test's alone.
  const std::string exe = "logtest-" + std::to_string(getpid());
  struct Case {
    const char* label;
    std::u16string executable;
  };
  ts::WriteFile(dir_.Posix("log"), "a plain file");
  const std::vector<Case> cases = {
      {"plain file named log", dir_.Win(exe)},
      {"network share", u"\\\\server\\share\\" + TextFromUtf8(exe)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PathSetExecutableForTest(c.executable);
    CMLOG_ResetModuleForTest();
    CMLOG_Log(u"m", u"l", u"to temp", 2);
    const std::u16string path = CMLOG_GetLogFile();
    EXPECT_EQ(0u, path.find(temp)) << TextToUtf8(path);
    EXPECT_EQ(u"_" + TextFromUtf8(exe) + u".txt", path.substr(path.size() - exe.size() - 5));
    const std::string bytes = ts::ReadFile(PathToPosix(path));
    EXPECT_NE(std::string::npos, bytes.find("[I] m / l / to temp\r\n"));
    CMLOG_ResetModuleForTest();
    unlink(PathToPosix(path).c_str());
  }
  EXPECT_EQ("a plain file", ts::ReadFile(dir_.Posix("log")));
}

// The log's place is a folder of the user's own and the log a file of the
// user's own with one name: a "log" link beside the executable, a link at the
// log's name, a second name of another file there (and, as root, a folder or
// file of another user's) each count as a folder not ready, so the log goes
// to the temporary folder and the file they lead to is left as it was.
TEST_F(LogModuleTest, PlantedLogFolderOrFileSendsTheLogToTheTemporaryFolder) {
  const std::u16string temp = PathTempFolder();
  ASSERT_FALSE(temp.empty());
  const std::string exe = "logtest-" + std::to_string(getpid());
  const std::string name = TextToUtf8(Today()) + "_" + exe + ".txt";
  const std::string secret = "a file of someone else's\n";
  // Each case plants its file (with the secret in it) and answers where it lies; empty when it could not.
  struct Case {
    const char* label;
    std::function<std::string(const std::string& base, const std::string& target)> plant;
  };
  auto ok = [](bool done, const std::string& path) { return done ? path : std::string(); };
  std::vector<Case> cases = {
      {"log folder is a link",
       [&](const std::string& base, const std::string& target) {
         ts::WriteFile(target + "/" + name, secret);
         return ok(symlink(target.c_str(), (base + "/log").c_str()) == 0, target + "/" + name);
       }},
      {"log file is a link",
       [&](const std::string& base, const std::string& target) {
         ts::WriteFile(target + "/" + name, secret);
         return ok(mkdir((base + "/log").c_str(), 0755) == 0 &&
                       symlink((target + "/" + name).c_str(), (base + "/log/" + name).c_str()) == 0,
                   target + "/" + name);
       }},
      {"log file has a second name",
       [&](const std::string& base, const std::string& target) {
         ts::WriteFile(target + "/" + name, secret);
         return ok(mkdir((base + "/log").c_str(), 0755) == 0 &&
                       link((target + "/" + name).c_str(), (base + "/log/" + name).c_str()) == 0,
                   target + "/" + name);
       }},
  };
  // Only root can give a folder or a file to another user.
  if (geteuid() == 0) {
    cases.push_back({"log folder is another's", [&](const std::string& base, const std::string&) {
                       const bool made = mkdir((base + "/log").c_str(), 0755) == 0;
                       ts::WriteFile(base + "/log/" + name, secret);
                       return ok(made && chown((base + "/log").c_str(), 4242, 4242) == 0,
                                 base + "/log/" + name);
                     }});
    cases.push_back({"log file is another's", [&](const std::string& base, const std::string&) {
                       const bool made = mkdir((base + "/log").c_str(), 0755) == 0;
                       ts::WriteFile(base + "/log/" + name, secret);
                       return ok(made && chown((base + "/log/" + name).c_str(), 4242, 4242) == 0,
                                 base + "/log/" + name);
                     }});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string base = dir_.Posix("case" + std::to_string(n));
    const std::string target = dir_.Posix("target" + std::to_string(n++));
    ASSERT_EQ(0, mkdir(base.c_str(), 0755));
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    const std::string planted = c.plant(base, target);
    ASSERT_FALSE(planted.empty());
    PathSetExecutableForTest(PathFromPosix(base + "/" + exe));
    CMLOG_ResetModuleForTest();
    CMLOG_Log(u"m", u"l", u"placed", 2);
    const std::u16string path = CMLOG_GetLogFile();
    EXPECT_EQ(0u, path.find(temp)) << TextToUtf8(path);
    EXPECT_NE(std::string::npos, ts::ReadFile(PathToPosix(path)).find("[I] m / l / placed\r\n"));
    EXPECT_EQ(secret, ts::ReadFile(planted)) << "the planted file is untouched";
    CMLOG_ResetModuleForTest();
    unlink(PathToPosix(path).c_str());
  }
}

// A folder that is there but takes no file counts as not ready (2), found
// with a real file: mode bits alone do not stop root, who is checked in a
// folder read-only to the unprivileged user it becomes and in /proc's fd
// folder, which takes no new file from anyone. The probe leaves nothing.
TEST_F(LogModuleTest, PrepareOfAFolderThatTakesNoFileIsNotReady) {
  std::string base = dir_.path();
  if (geteuid() == 0) {
    char pattern[] = "/tmp/tl-unprivileged-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    ASSERT_EQ(0, chmod(pattern, 0755));
    base = pattern;
  }
  const std::string ro = base + "/ro";
  ASSERT_EQ(0, mkdir(ro.c_str(), 0755));
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(ro.c_str(), 65534, 65534));
  }
  ASSERT_EQ(0, chmod(ro.c_str(), 0555));
  const std::u16string roFolder = PathFromPosix(ro + "/");
  EXPECT_EQ(2, RunUnprivileged([&roFolder] { return _PrepareLogDirectory(roFolder); })) << "read-only folder";
  EXPECT_EQ(2, _PrepareLogDirectory(u"C:\\proc\\self\\fd\\")) << "a folder that takes no file";

  ASSERT_EQ(0, mkdir(dir_.Posix("open").c_str(), 0755));
  EXPECT_EQ(0, _PrepareLogDirectory(dir_.WinFolder() + u"open\\"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Posix("open"))) << "the probe is removed";
  EXPECT_EQ(1, DirectoryTakesFiles(dir_.WinFolder() + u"open"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Posix("open")));
  chmod(ro.c_str(), 0755);
  if (base != dir_.path()) std::filesystem::remove_all(base);
}

// The log's whole placement for a log folder that takes no file: the lines
// go to the temporary folder instead of being lost.
TEST_F(LogModuleTest, LogFolderThatTakesNoFileSendsTheLogToTheTemporaryFolder) {
  const std::u16string temp = PathTempFolder();
  ASSERT_FALSE(temp.empty());
  UseExecutable("logtest-" + std::to_string(getpid()));
  CMLOG_SetLogFolder(u"C:\\proc\\self\\fd\\");
  CMLOG_Log(u"m", u"l", u"not lost", 2);
  const std::u16string path = CMLOG_GetLogFile();
  EXPECT_EQ(0u, path.find(temp)) << TextToUtf8(path);
  EXPECT_NE(std::string::npos, ts::ReadFile(PathToPosix(path)).find("[I] m / l / not lost\r\n"));
  CMLOG_ResetModuleForTest();
  unlink(PathToPosix(path).c_str());
}

// An installed tool's log folder takes the place of log\ beside the
// executable: made ready level by level like it, the file named as ever,
// nothing made beside the executable; a path worked out before the folder was
// chosen is worked out again, and a folder never ready (no state folder to
// be had) sends the log to the temporary folder.
TEST_F(LogModuleTest, ChosenLogFolderTakesThePlaceOfTheFolderBesideTheExecutable) {
  const std::u16string before = CMLOG_GetLogFile();
  EXPECT_EQ(0u, before.find(dir_.WinFolder() + u"log\\"));
  std::filesystem::remove_all(dir_.Posix("log"));

  CMLOG_SetLogFolder(dir_.WinFolder() + u"state\\tessaloom\\");
  CMLOG_Log(u"m", u"l", u"in the chosen folder", 2);
  const std::u16string path = CMLOG_GetLogFile();
  EXPECT_EQ(dir_.WinFolder() + u"state\\tessaloom\\" + Today() + u"_tool.txt", path);
  EXPECT_NE(std::string::npos, ts::ReadFile(PathToPosix(path)).find("[I] m / l / in the chosen folder\r\n"));
  EXPECT_FALSE(ts::Exists(dir_.Posix("log"))) << "nothing beside the executable";

  // An open log stays where it is.
  CMLOG_SetLogFolder(dir_.WinFolder() + u"other\\");
  CMLOG_Log(u"m", u"l", u"still there", 2);
  EXPECT_EQ(path, CMLOG_GetLogFile());
  EXPECT_FALSE(ts::Exists(dir_.Posix("other")));

  const std::u16string temp = PathTempFolder();
  ASSERT_FALSE(temp.empty());
  UseExecutable("logtest-" + std::to_string(getpid()));
  CMLOG_SetLogFolder(u"");
  CMLOG_Log(u"m", u"l", u"no state folder", 2);
  const std::u16string fallback = CMLOG_GetLogFile();
  EXPECT_EQ(0u, fallback.find(temp)) << TextToUtf8(fallback);
  EXPECT_NE(std::string::npos, ts::ReadFile(PathToPosix(fallback)).find("[I] m / l / no state folder\r\n"));
  CMLOG_ResetModuleForTest();
  unlink(PathToPosix(fallback).c_str());
}

}  // namespace
