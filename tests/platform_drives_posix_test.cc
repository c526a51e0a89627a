// The drive table: [Drives] lines of the INI file, optical media of the mount
// table, and drive types read afresh at each query.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/drives.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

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
  ExpectTable({{u'D', "/media/ana/MOVIE_DISC", kDriveCdrom},
               {u'E', "/mnt/iso", kDriveCdrom},
               {u'F', "/media/with blank", kDriveCdrom}},
              DriveReadTable("", kSampleMounts).entries);
  const DriveTable none = DriveReadTable("", "");
  EXPECT_TRUE(none.entries.empty());
  EXPECT_TRUE(none.problems.empty());
}

TEST(DriveTable, IniEntriesComeFirstAndMountsTakeTheNextFreeLetters) {
  ts::TempDir dir;
  for (const char* folder : {"one", "usb", "share", "ram", "plain"})
    ASSERT_EQ(0, mkdir(dir.Posix(folder).c_str(), 0755));
  const std::string ini =
      "[LogLevel]\n"
      "E = /not/a/drive, cdrom\n"
      "[Drives]\n"
      "D = " +
      dir.Posix("one") +
      ", cdrom\n"
      "f=" +
      dir.Posix("usb") +
      "/,removable\n"
      "G = " +
      dir.Posix("share") +
      " , REMOTE\n"
      "H = " +
      dir.Posix("ram") +
      ", ramdisk\n"
      "I = " +
      dir.Posix("plain") +
      "\n"
      "N = /, fixed\n"
      "[Other]\n"
      "P = /later, cdrom\n";
  const DriveTable table = DriveReadTable(ini, kSampleMounts);
  ExpectTable({{u'D', dir.Posix("one"), kDriveCdrom},
               {u'F', dir.Posix("usb"), kDriveRemovable},
               {u'G', dir.Posix("share"), kDriveRemote},
               {u'H', dir.Posix("ram"), kDriveRamdisk},
               {u'I', dir.Posix("plain"), kDriveFixed},
               {u'N', "", kDriveFixed},
               {u'E', "/media/ana/MOVIE_DISC", kDriveCdrom},
               {u'J', "/mnt/iso", kDriveCdrom},
               {u'K', "/media/with blank", kDriveCdrom}},
              table.entries);
  EXPECT_TRUE(table.problems.empty());
}

// How a [Drives] value is read: quotes, remarks after the type word, UTF-8
// with or without a byte-order mark, Latin-1 otherwise.
TEST(DriveTable, ValuesAsUsersWriteThem) {
  ts::TempDir dir;
  const std::string urlaub = dir.Posix("Urlaub_\xC3\xBC");  // ü in UTF-8, as the file system holds it
  for (const std::string& folder : {dir.Posix("disc"), dir.Posix("with, comma"), dir.Posix("semi;colon"),
                                    dir.Posix("blank name"), urlaub})
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  struct Row {
    const char* label;
    std::string ini;
    std::string root;
    int type;
  };
  const std::vector<Row> rows = {
      {"remark after the type word", "D = " + dir.Posix("disc") + ", cdrom ; the film, old copy\n",
       dir.Posix("disc"), kDriveCdrom},
      {"remark without a blank", "D = " + dir.Posix("disc") + ",cdrom;x\n", dir.Posix("disc"), kDriveCdrom},
      {"quoted path", "D = \"" + dir.Posix("blank name") + "\", cdrom\n", dir.Posix("blank name"),
       kDriveCdrom},
      {"quoted path with a comma", "D = \"" + dir.Posix("with, comma") + "\", cdrom ; r\n",
       dir.Posix("with, comma"), kDriveCdrom},
      {"quoted path without a type word", "D = \"" + dir.Posix("disc") + "\"\n", dir.Posix("disc"),
       kDriveFixed},
      {"unquoted comma that no word follows", "D = " + dir.Posix("with, comma") + ", fixed\n",
       dir.Posix("with, comma"), kDriveFixed},
      {"semicolon inside the path", "D = " + dir.Posix("semi;colon") + ", cdrom\n", dir.Posix("semi;colon"),
       kDriveCdrom},
      {"UTF-8 without a byte-order mark", "D = " + urlaub + ", cdrom\n", urlaub, kDriveCdrom},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF[Drives]\nD = " + urlaub + ", cdrom\n", urlaub,
       kDriveCdrom},
      {"Latin-1 (not UTF-8) is read as Latin-1", "D = " + dir.Posix("Urlaub_\xFC") + ", cdrom\n", urlaub,
       kDriveCdrom},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string ini = row.ini.rfind("\xEF\xBB\xBF", 0) == 0 ? row.ini : "[Drives]\n" + row.ini;
    const DriveTable table = DriveReadTable(ini, "");
    ExpectTable({{u'D', row.root, row.type}}, table.entries);
    EXPECT_TRUE(table.problems.empty())
        << TextToUtf8(table.problems.empty() ? u"" : table.problems[0].reason);
  }
}

// Every line that cannot be used is told with its line number and reason;
// a missing folder keeps its letter as a drive without a disc.
TEST(DriveTable, LinesThatCannotBeUsedAreToldWithTheirReason) {
  ts::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.Posix("disc").c_str(), 0755));
  const std::string disc = dir.Posix("disc");
  const std::string ini =
      "[Drives]\n"                  // 1
      "K = relative/path, cdrom\n"  // 2
      "J = " +
      disc +
      ", floppy\n"  // 3
      "LM = " +
      disc +
      ", cdrom\n"  // 4
      "C = " +
      disc +
      ", fixed\n"  // 5
      "D = " +
      disc +
      ", cdrom\n"  // 6
      "d = " +
      disc +
      ", fixed\n"  // 7
      "F = \"" +
      disc +
      "\n"  // 8
      "G = \"" +
      disc +
      "\" cdrom\n"  // 9
      "H =\n"       // 10
      "I = " +
      disc +
      ", cd rom\n"  // 11
      "Q = " +
      dir.Posix("gone") +
      ", removable ; stick\n"  // 12
      "R = ~/discs, cdrom\n"   // 13
      "T = " +
      disc + std::string(1, '\0') + "/../other, cdrom\n";  // 14: the kernel would see only the disc
  const DriveTable table = DriveReadTable(ini, "");
  ExpectTable({{u'D', disc, kDriveCdrom}, {u'Q', dir.Posix("gone"), kDriveRemovable}}, table.entries);
  struct Told {
    int line;
    std::u16string reason;
  };
  const std::vector<Told> told = {
      {2, u"a relative path (the folder must begin with /), the line is not used"},
      {3, u"an unknown type word >floppy<, the line is not used"},
      {4, u"not a drive letter, the line is not used"},
      {5, u"C: is the root folder, the line is not used"},
      {7, u"the letter was given before, the line is not used"},
      {8, u"a quote that is not closed, the line is not used"},
      {9, u"text after the closing quote, the line is not used"},
      {10, u"no folder, the line is not used"},
      {11, u"an unknown type word >cd rom<, the line is not used"},
      {12, u"no such folder, the drive has no disc"},
      {13, u"a relative path (the folder must begin with /), the line is not used"},
      {14, u"a NUL character in the folder, the line is not used"},
  };
  ASSERT_EQ(told.size(), table.problems.size());
  for (size_t i = 0; i < told.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(told[i].line));
    EXPECT_EQ(told[i].line, table.problems[i].line);
    EXPECT_EQ(told[i].reason, table.problems[i].reason);
  }
  EXPECT_EQ(u"K = relative/path, cdrom", table.problems[0].text);
}

// The README's INI example is one that works: its [Drives] lines give their
// drives, and nothing but the folders (absent here) is reported.
TEST(DriveTable, TheReadmeExampleWorks) {
  const std::string readme = ts::ReadFile(std::string(TL_SOURCE_DIR) + "/README.md");
  const size_t start = readme.find("\n    [LogLevel]\n");
  ASSERT_NE(std::string::npos, start);
  std::string ini;
  // The indented block, blank lines within it included.
  for (size_t pos = start + 1; pos < readme.size();) {
    const size_t end = readme.find('\n', pos);
    const std::string line = readme.substr(pos, end - pos);
    if (!line.empty() && line.compare(0, 4, "    ") != 0) break;
    ini += (line.empty() ? "" : line.substr(4)) + "\n";
    pos = end + 1;
  }
  const DriveTable table = DriveReadTable(ini, "");
  ExpectTable({{u'D', "/media/ana/MOVIE_DISC", kDriveCdrom},
               {u'E', "/home/ana/Blu-ray copies/Urlaub_\xC3\xBC", kDriveCdrom}},
              table.entries);
  for (const DriveLineProblem& problem : table.problems)
    EXPECT_EQ(u"no such folder, the drive has no disc", problem.reason) << TextToUtf8(problem.text);
}

class DriveQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(dir_.Posix("disc").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.Posix("stick").c_str(), 0755));
    drives_.emplace(dir_, "[Drives]\nE = " + dir_.Posix("stick") + ", removable\n",
                    "/dev/sr0 " + dir_.Posix("disc") + " udf ro 0 0\n");
  }
  ts::TempDir dir_;
  std::optional<ts::ScopedDriveTable> drives_;
};

TEST_F(DriveQueryTest, DriveTypesAreReadAfreshAtEachQuery) {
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

// An INI file of more than 1 MiB is no INI file of ours: passed over as a
// whole, and the table says why; one of exactly 1 MiB is read.
TEST_F(DriveQueryTest, IniOverOneMebibyteIsPassedOverAndSaysWhy) {
  const std::string lines = "[Drives]\nE = " + dir_.Posix("stick") + ", removable\n";
  for (const size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    ts::WriteFile(dir_.Posix("tool.ini"), lines + ";" + std::string(size - lines.size() - 2, 'x') + "\n");
    ASSERT_EQ(static_cast<int64_t>(size), ts::SizeOf(dir_.Posix("tool.ini")));
    const DriveTable table = DriveCurrentTable();
    EXPECT_EQ(dir_.Win("tool.ini"), table.iniFile);
    if (size == size_t{1} << 20) {
      EXPECT_EQ(kDriveRemovable, DriveGetType(u"E:"));
      EXPECT_EQ(u"", table.iniPassedOver);
    } else {
      EXPECT_EQ(kDriveNoRootDir, DriveGetType(u"E:"));
      EXPECT_EQ(u"larger than 1048576 bytes, no INI file of ours", table.iniPassedOver);
    }
  }
  ASSERT_EQ(0, unlink(dir_.Posix("tool.ini").c_str()));
  EXPECT_EQ(u"", DriveCurrentTable().iniPassedOver) << "a missing file is no problem";
}

// The INI file beside the executable is read only when it is a regular file:
// a FIFO in its place neither holds the query nor gives entries.
TEST_F(DriveQueryTest, IniThatIsAFifoIsPassedOver) {
  ASSERT_EQ(0, unlink(dir_.Posix("tool.ini").c_str()));
  ASSERT_EQ(0, mkfifo(dir_.Posix("tool.ini").c_str(), 0644));
  EXPECT_EQ(kDriveNoRootDir, DriveGetType(u"E:"));
  EXPECT_EQ(kDriveCdrom, DriveGetType(u"D:")) << "the mount table still counts";
  EXPECT_TRUE(DriveCurrentTable().problems.empty());
}

}  // namespace
