// The drive-letter namespace: path pieces, the drive table from the INI file
// and the mount table, path mapping, drive types and the temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

TEST(PathPieces, FolderFileAndFileWithoutExtension) {
  struct Case {
    std::u16string path, folder, file, noExt;
  };
  const std::vector<Case> cases = {
      {u"C:\\tools\\dump.exe", u"C:\\tools\\", u"dump.exe", u"dump"},
      {u"C:\\tools\\my tool.exe", u"C:\\tools\\", u"my tool.exe", u"my tool"},
      {u"C:\\notes.old copy", u"C:\\", u"notes.old copy", u"notes.old copy"},
      {u"C:\\name.", u"C:\\", u"name.", u"name."},
      {u"C:\\home\\ana\\.bashrc", u"C:\\home\\ana\\", u".bashrc", u".bashrc"},
      {u"archive.tar.gz", u"", u"archive.tar.gz", u"archive.tar"},
      {u"C:/x\\y/z.txt", u"C:/x\\y/", u"z.txt", u"z"},
      {u"C:\\dir.d\\file", u"C:\\dir.d\\", u"file", u"file"},
      {u"a .txt", u"", u"a .txt", u"a "},
      {u"x. y", u"", u"x. y", u"x. y"},
      {u"C:\\tools\\", u"C:\\tools\\", u"", u""},
      {u"", u"", u"", u""},
      {u"..", u"", u"..", u".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TextToUtf8(c.path));
    EXPECT_EQ(c.folder, PathFolderPart(c.path));
    EXPECT_EQ(c.file, PathFilePart(c.path));
    EXPECT_EQ(c.noExt, PathFilePartNoExt(c.path));
  }
}

constexpr char kSampleMounts[] =
    "/dev/vda1 / ext4 rw,relatime 0 0\n"
    "proc /proc proc rw,nosuid 0 0\n"
    "/dev/sr0 /media/ana/MOVIE_DISC udf ro,nosuid 0 0\n"
    "tmpfs /tmp tmpfs rw 0 0\n"
    "/dev/loop3 /mnt/iso iso9660 ro 0 0\n"
    "\n"
    "broken-line\n"
    "/dev/cdrom1 /media/with\\040blank/ auto ro 0 0\n"
    "/dev/sdb1 /media/usb vfat rw 0 0\n";

struct Drive {
  char16_t letter;
  std::string root;
  int type;
};

void ExpectTable(const std::vector<Drive>& expected, const std::vector<DriveEntry>& table) {
  ASSERT_EQ(expected.size(), table.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(std::string("entry ") + static_cast<char>(expected[i].letter));
    EXPECT_EQ(expected[i].letter, table[i].letter);
    EXPECT_EQ(expected[i].root, table[i].root);
    EXPECT_EQ(expected[i].type, table[i].type);
  }
}

TEST(DriveTable, OpticalMountsTakeLettersFromD) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("mounts"), kSampleMounts);
  ExpectTable({{u'D', "/media/ana/MOVIE_DISC", kDriveCdrom},
               {u'E', "/mnt/iso", kDriveCdrom},
               {u'F', "/media/with blank", kDriveCdrom}},
              DriveReadTable("", dir.Posix("mounts")));
  ExpectTable({}, DriveReadTable(dir.Posix("missing.ini"), dir.Posix("missing-mounts")));
}

TEST(DriveTable, IniEntriesComeFirstAndMountsTakeTheNextFreeLetters) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("mounts"), kSampleMounts);
  ts::WriteFile(dir.Posix("tool.ini"),
                "[LogLevel]\n"
                "E = /not/a/drive, cdrom\n"
                "[Drives]\n"
                "D = /srv/discs/one, cdrom\n"
                "f=/mnt/usb/,removable\n"
                "C = /elsewhere, fixed\n"
                "G = /net/share , REMOTE\n"
                "H = /ram, ramdisk\n"
                "I = /plain\n"
                "J = /odd, floppy\n"
                "K = relative/path, cdrom\n"
                "d = /again, fixed\n"
                "LM = /two/letters, cdrom\n"
                "N = /, fixed\n"
                "[Other]\n"
                "P = /later, cdrom\n");
  ExpectTable({{u'D', "/srv/discs/one", kDriveCdrom},
               {u'F', "/mnt/usb", kDriveRemovable},
               {u'G', "/net/share", kDriveRemote},
               {u'H', "/ram", kDriveRamdisk},
               {u'I', "/plain", kDriveFixed},
               {u'J', "/odd", kDriveUnknown},
               {u'N', "", kDriveFixed},
               {u'E', "/media/ana/MOVIE_DISC", kDriveCdrom},
               {u'K', "/mnt/iso", kDriveCdrom},
               {u'L', "/media/with blank", kDriveCdrom}},
              DriveReadTable(dir.Posix("tool.ini"), dir.Posix("mounts")));
}

class DriveNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::WriteFile(dir_.Posix("mounts"), "/dev/sr0 " + dir_.Posix("disc") + " udf ro 0 0\n");
    ASSERT_EQ(0, mkdir(dir_.Posix("disc").c_str(), 0755));
    ts::WriteFile(dir_.Posix("tool.ini"), "[Drives]\nE = " + dir_.Posix("stick") + ", removable\n");
    PathSetExecutableForTest(dir_.Win("tool"));
    DriveSetMountTableForTest(dir_.Posix("mounts"));
  }
  void TearDown() override {
    PathSetExecutableForTest(u"");
    DriveSetMountTableForTest("");
  }
  ts::TempDir dir_;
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

TEST_F(DriveNamespaceTest, DriveTypesAreReadAfreshAtEachQuery) {
  const std::vector<std::pair<std::u16string, int>> cases = {
      {u"D:", kDriveCdrom},        {u"D:\\", kDriveCdrom},   {u"d", kDriveCdrom},
      {u"D:/", kDriveCdrom},       {u"E:", kDriveRemovable}, {u"C:\\", kDriveFixed},
      {u"c:", kDriveFixed},        {u"Q:", kDriveNoRootDir}, {u"D:x", kDriveNoRootDir},
      {u"D:\\x", kDriveNoRootDir}, {u"", kDriveNoRootDir},   {u"?:", kDriveNoRootDir},
  };
  for (const auto& [root, type] : cases) EXPECT_EQ(type, DriveGetType(root)) << TextToUtf8(root);
  // A disc inserted while the program waits is seen at the next query.
  EXPECT_EQ(kDriveNoRootDir, DriveGetType(u"F:"));
  ts::WriteFile(dir_.Posix("mounts"), "/dev/sr0 " + dir_.Posix("disc") + " udf ro 0 0\n/dev/sr1 " +
                                          dir_.Posix("second") + " iso9660 ro 0 0\n");
  EXPECT_EQ(kDriveCdrom, DriveGetType(u"F:"));
  EXPECT_EQ(dir_.Posix("second") + "/x", PathToPosix(u"F:\\x"));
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
