// The drive table: [Drives] lines of the INI file, optical media of the mount
// table, and drive types read afresh at each query.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/drives.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

// Feeds INI text and mount-table text to DriveReadTable and compares the entries and line
// problems, in order, with expected ones. The sample mounts yield three drives: a udf disc, an
// iso9660 image on a loop device, and a cdrom device whose type is only auto; the other lines, the
// blank and the broken one included, are passed over. The tests on DriveQueryTest go through the
// process's current table instead, whose INI and mount files lie in a temporary folder and can be
// changed between queries.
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

// An expected table entry. The root is written without its trailing slash, so the folder / itself
// is the empty string.
struct Drive {
  char16_t letter;
  std::string root;
  int type;
};

void ExpectTable(const std::vector<Drive>& expected, const std::vector<DriveEntry>& table) {
  // Fatal, so that the loop below cannot index past a shorter table. It leaves only this helper;
  // the calling test goes on.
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

class DriveQueryTest : public ::testing::Test {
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

TEST_F(DriveQueryTest, DriveTypesAreReadAfreshAtEachQuery) {
  // A root may be a bare letter, a letter with a colon, or that with one slash of either kind, in
  // either case. Anything after that, as in "D:x", names no root, and C: is there without being
  // listed.
  const std::vector<std::pair<std::u16string, int>> cases = {
      {u"D:", kDriveCdrom},        {u"D:\\", kDriveCdrom},   {u"d", kDriveCdrom},
      {u"D:/", kDriveCdrom},       {u"E:", kDriveRemovable}, {u"C:\\", kDriveFixed},
      {u"c:", kDriveFixed},        {u"Q:", kDriveNoRootDir}, {u"D:x", kDriveNoRootDir},
      {u"D:\\x", kDriveNoRootDir}, {u"", kDriveNoRootDir},   {u"?:", kDriveNoRootDir},
  };
  for (const auto& [root, type] : cases) EXPECT_EQ(type, DriveGetType(root)) << TextToUtf8(root);
  // A disc inserted while the program waits is seen at the next query.
  EXPECT_EQ(kDriveNoRootDir, DriveGetType(u"F:"));
  // Rewriting the mount file stands for inserting a disc. The first mount keeps D and the INI
  // holds E, so the new one gets F; its folder is never created, which does not keep it from
  // counting.
  ts::WriteFile(dir_.Posix("mounts"), "/dev/sr0 " + dir_.Posix("disc") + " udf ro 0 0\n/dev/sr1 " +
                                          dir_.Posix("second") + " iso9660 ro 0 0\n");
  EXPECT_EQ(kDriveCdrom, DriveGetType(u"F:"));
  // Path translation has to follow the changed table too, not just the type query.
  EXPECT_EQ(dir_.Posix("second") + "/x", PathToPosix(u"F:\\x"));
}

}  // namespace
