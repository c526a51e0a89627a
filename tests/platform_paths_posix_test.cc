// The drive-letter namespace of POSIX: path mapping over the drive table
// (names that are no UTF-8 or hold a backslash come back whole) and the
// per-user temporary folder with its checks of mode and owner. POSIX only:
// on Windows paths are the system's own and the temporary folder is
// GetTempPathW's.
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

}  // namespace
