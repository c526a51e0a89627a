// The drive-letter namespace of POSIX: path mapping over the drive table
// (names that are no UTF-8 or hold a backslash come back whole), the
// per-user temporary folder with its checks of mode and owner, the state
// folder of installed tools and the current folder. POSIX only: on Windows
// paths are the system's own and the temporary folder is GetTempPathW's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/drives.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

class DriveNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(dir_.Posix("disc").c_str(), 0755));
    drives_.emplace(dir_, "[Drives]\nE = " + dir_.Posix("stick") + ", removable\n",
                    "/dev/sr0 " + dir_.Posix("disc") + " udf ro 0 0\n");
  }
  ts::TempDir dir_;
  std::optional<ts::ScopedDriveTable> drives_;
};

TEST_F(DriveNamespaceTest, LettersMapToTheirRoots) {
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"D:\\BDMV\\STREAM\\00000.m2ts", dir_.Posix("disc") + "/BDMV/STREAM/00000.m2ts"},
      {u"d:\\BDMV", dir_.Posix("disc") + "/BDMV"},
      {u"D:\\", dir_.Posix("disc") + "/"},
      {u"E:\\x/y", dir_.Posix("stick") + "/x/y"},
      {u"C:\\home\\ana", "/home/ana"},
      {u"C:\\", "/"},
      {u"Q:\\anything", ""},
      {u"\\\\server\\share", ""},
      {u"relative\\path", ""},
      {u"", ""},
      {u"1:\\x", ""},
  };
  for (const auto& [path, posix] : cases) EXPECT_EQ(posix, PathToPosix(path)) << TextToUtf8(path);
  EXPECT_EQ(u"C:\\home\\ana\\x.txt", PathFromPosix("/home/ana/x.txt"));
  EXPECT_EQ(u"C:\\", PathFromPosix("/"));
}

// Every POSIX path has a Windows form that leads back to it: a name that is
// no UTF-8 or holds a backslash is no other file's name.
TEST_F(DriveNamespaceTest, EveryPosixPathComesBackThroughItsWindowsForm) {
  const std::vector<std::pair<std::string, std::u16string>> rows = {
      {"/home/ana/x.txt", u"C:\\home\\ana\\x.txt"},
      {"/", u"C:\\"},
      {"/discs/lat\xE9.m2ts", u"C:\\discs\\lat\xDCE9.m2ts"},
      {"/discs/we\\ird.m2ts", u"C:\\discs\\we\uF05Cird.m2ts"},
      {"/discs/..\\..\\x.m2ts", u"C:\\discs\\..\uF05C..\uF05Cx.m2ts"},
      {"/we\\ird/tool", u"C:\\we\uF05Cird\\tool"},
      {"/caf\xC3\xA9/\xFF\xFE", u"C:\\caf\u00E9\\\xDCFF\xDCFE"},
      {"/esc\x1B[2J/x", u"C:\\esc\x1B[2J\\x"},
  };
  for (const auto& [posix, win] : rows) {
    SCOPED_TRACE(ts::Hex(posix));
    EXPECT_EQ(win, PathFromPosix(posix));
    EXPECT_EQ(posix, PathToPosix(win));
  }
  // On a drive letter the same: the listing's names open their own files.
  EXPECT_EQ(dir_.Posix("disc") + "/BDMV/STREAM/lat\xE9.m2ts",
            PathToPosix(u"D:\\BDMV\\STREAM\\lat\xDCE9.m2ts"));
  EXPECT_EQ(dir_.Posix("disc") + "/BDMV/STREAM/we\\ird.m2ts",
            PathToPosix(u"D:\\BDMV\\STREAM\\we\uF05Cird.m2ts"));
  // The executable's own path too.
  PathSetExecutableForTest(u"");
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), PathToPosix(PathExecutable()));
}

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (had_) saved_ = old;
  }
  void TearDown() override {
    if (had_)
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    // The test main keeps the fallback base beside the runtime folder.
    PathSetTempBaseForTest(had_ ? std::filesystem::path(saved_).parent_path().string() : std::string());
  }
  bool had_ = false;
  std::string saved_;
  ts::TempDir dir_;
};

TEST_F(TempFolderTest, RuntimeFolderWhenPrivateElsePerUserFolderInTmp) {
  PathSetTempBaseForTest(dir_.Posix("base"));
  ASSERT_EQ(0, mkdir(dir_.Posix("base").c_str(), 0755));
  const std::string fallback = dir_.Posix("base") + "/tessaloom-" + std::to_string(getuid());
  ASSERT_EQ(0, mkdir(dir_.Posix("private").c_str(), 0700));
  ASSERT_EQ(0, mkdir(dir_.Posix("open").c_str(), 0755));
  ASSERT_EQ(0, symlink(dir_.Posix("private").c_str(), dir_.Posix("link").c_str()));
  struct Case {
    const char* label;
    bool set;
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"private runtime folder", true, dir_.Posix("private"), dir_.Posix("private")},
      {"with a final slash", true, dir_.Posix("private") + "/", dir_.Posix("private")},
      {"unset", false, "", fallback},
      {"empty", true, "", fallback},
      {"readable by others", true, dir_.Posix("open"), fallback},
      {"a link to a private folder", true, dir_.Posix("link"), fallback},
      {"missing", true, dir_.Posix("missing"), fallback},
      {"relative", true, "private", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.set)
      setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    const std::u16string folder = PathTempFolder();
    EXPECT_EQ(PathFromPosix(c.expected) + u"\\", folder);
    struct stat st;
    ASSERT_EQ(0, lstat(c.expected.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(getuid(), st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 0777);
  }
  EXPECT_FALSE(ts::Exists(dir_.Posix("missing")));
}

// Sets (or, with nullopt, unsets) environment variables while it lives and
// puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      Put(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  static void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

mode_t ModeOf(const std::string& posix) {
  struct stat st;
  if (lstat(posix.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Without a runtime folder and without the tests' base, the per-user folder
// is made below $TMPDIR, with the checks of the folder below /tmp: a link or
// a folder that others may enter at its name gives no folder at all.
TEST_F(TempFolderTest, PerUserFolderBelowTmpdir) {
  const std::string uid = std::to_string(getuid());
  for (const char* name : {"tmp", "tmp-link", "tmp-open"}) ASSERT_EQ(0, mkdir(dir_.Posix(name).c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir_.Posix("elsewhere").c_str(), 0700));
  ASSERT_EQ(0, symlink(dir_.Posix("elsewhere").c_str(), dir_.Posix("tmp-link/tessaloom-" + uid).c_str()));
  ASSERT_EQ(0, mkdir(dir_.Posix("tmp-open/tessaloom-" + uid).c_str(), 0700));
  ASSERT_EQ(0, chmod(dir_.Posix("tmp-open/tessaloom-" + uid).c_str(), 0755));
  struct Case {
    const char* label;
    std::string tmpdir;
    std::string expected;  // empty: no folder
  };
  const std::vector<Case> cases = {
      {"absolute", dir_.Posix("tmp"), dir_.Posix("tmp/tessaloom-" + uid)},
      {"with final slashes", dir_.Posix("tmp") + "//", dir_.Posix("tmp/tessaloom-" + uid)},
      {"a link at the folder's name", dir_.Posix("tmp-link"), ""},
      {"a folder others may enter", dir_.Posix("tmp-open"), ""},
      {"missing", dir_.Posix("none"), ""},
  };
  PathSetTempBaseForTest("");
  ScopedEnv env({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", std::nullopt}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    const std::u16string folder = PathTempFolder();
    if (c.expected.empty()) {
      EXPECT_EQ(u"", folder);
      continue;
    }
    EXPECT_EQ(PathFromPosix(c.expected) + u"\\", folder);
    EXPECT_TRUE(S_ISDIR(ModeOf(c.expected)));
    EXPECT_EQ(0700u, ModeOf(c.expected) & 0777);
  }
  EXPECT_FALSE(ts::Exists(dir_.Posix("none")));
  EXPECT_EQ(0700u, ModeOf(dir_.Posix("elsewhere")) & 0777) << "the link's target is left alone";
  EXPECT_EQ(0755u, ModeOf(dir_.Posix("tmp-open/tessaloom-" + uid)) & 0777);
}

// A TMPDIR the user names wins over the runtime folder, which is a small
// in-memory file system; without TMPDIR the runtime folder is taken.
TEST_F(TempFolderTest, NamedTmpdirComesBeforeTheRuntimeFolder) {
  const std::string uid = std::to_string(getuid());
  ASSERT_EQ(0, mkdir(dir_.Posix("tmp").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir_.Posix("runtime").c_str(), 0700));
  PathSetTempBaseForTest("");
  ScopedEnv env({{"XDG_RUNTIME_DIR", dir_.Posix("runtime")}, {"TMPDIR", dir_.Posix("tmp")}});
  EXPECT_EQ(PathFromPosix(dir_.Posix("tmp/tessaloom-" + uid)) + u"\\", PathTempFolder());
  unsetenv("TMPDIR");
  EXPECT_EQ(PathFromPosix(dir_.Posix("runtime")) + u"\\", PathTempFolder());
  setenv("TMPDIR", "relative", 1);
  EXPECT_EQ(PathFromPosix(dir_.Posix("runtime")) + u"\\", PathTempFolder()) << "a relative TMPDIR names nothing";
}

// The state folder of installed tools: $XDG_STATE_HOME/tessaloom/ when that
// is absolute, else ~/.local/state/tessaloom/; levels it makes are private
// (0700), levels already there keep their mode.
TEST(StateFolderTest, XdgStateHomeElseHomeLevelsMadePrivate) {
  ts::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.Posix("home").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.Posix("state").c_str(), 0751));
  ts::WriteFile(dir.Posix("plain"), "a file");
  struct Case {
    const char* label;
    std::optional<std::string> state;
    std::string expected;                 // POSIX, empty: no folder
    std::vector<std::string> madePrivate;  // levels the call made
  };
  const std::vector<Case> cases = {
      {"XDG_STATE_HOME there", dir.Posix("state"), dir.Posix("state/tessaloom"), {"state/tessaloom"}},
      {"XDG_STATE_HOME missing", dir.Posix("new/state/"), dir.Posix("new/state/tessaloom"),
       {"new", "new/state", "new/state/tessaloom"}},
      {"XDG_STATE_HOME unset", std::nullopt, dir.Posix("home/.local/state/tessaloom"),
       {"home/.local", "home/.local/state", "home/.local/state/tessaloom"}},
      {"XDG_STATE_HOME relative", "state", dir.Posix("home/.local/state/tessaloom"), {}},
      {"XDG_STATE_HOME empty", "", dir.Posix("home/.local/state/tessaloom"), {}},
      {"below a plain file", dir.Posix("plain"), "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env({{"XDG_STATE_HOME", c.state}, {"HOME", dir.Posix("home")}});
    const std::u16string folder = PathStateFolder();
    if (c.expected.empty()) {
      EXPECT_EQ(u"", folder);
      continue;
    }
    EXPECT_EQ(PathFromPosix(c.expected) + u"\\", folder);
    EXPECT_TRUE(S_ISDIR(ModeOf(c.expected)));
    for (const std::string& level : c.madePrivate) EXPECT_EQ(0700u, ModeOf(dir.Posix(level)) & 0777) << level;
  }
  EXPECT_EQ(0755u, ModeOf(dir.Posix("home")) & 0777);
  EXPECT_EQ(0751u, ModeOf(dir.Posix("state")) & 0777);
}

TEST(CurrentFolderTest, WorkingFolderInWindowsFormWithFinalBackslash) {
  ts::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.Posix("b c").c_str(), 0755));
  const std::filesystem::path old = std::filesystem::current_path();
  ASSERT_EQ(0, chdir(dir.Posix("b c").c_str()));
  const std::u16string inside = PathCurrentFolder();
  ASSERT_EQ(0, chdir("/"));
  const std::u16string root = PathCurrentFolder();
  ASSERT_EQ(0, chdir(old.c_str()));
  EXPECT_EQ(PathFromPosix(dir.Posix("b c")) + u"\\", inside);
  EXPECT_EQ(u"C:\\", root);
}

}  // namespace
