// The file layer: the file-size query, opens that never truncate, append
// mode, unique new files and renames, handle numbers and directory tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/listing.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

class FileLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(dir_.Posix("disc").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.Posix("folder").c_str(), 0755));
    ts::WriteFile(dir_.Posix("five.bin"), "12345");
    ts::WriteFile(dir_.Posix("disc/stream.m2ts"), std::string(1000, 's'));
    ts::WriteFile(dir_.Posix("empty.bin"), "");
    // D: a disc by the INI file, E: a stick whose folder is missing, J: an unknown type word.
    drives_.emplace(dir_,
                    "[Drives]\nD = " + dir_.Posix("disc") + ", cdrom\nE = " + dir_.Posix("gone") +
                        ", removable\nJ = " + dir_.Posix("disc") + ", tape\n",
                    "");
  }
  ts::TempDir dir_;
  std::optional<ts::ScopedDriveTable> drives_;
};

TEST_F(FileLayerTest, SizeQueryAnswersSizesDirectoriesDriveRootsAndMissingPaths) {
  const std::u16string five = dir_.Win("five.bin");
  const std::vector<std::pair<std::u16string, int64_t>> cases = {
      {five, 5},
      {dir_.Win("empty.bin"), 0},
      {dir_.Win("folder"), -2},
      {dir_.Win("folder") + u"\\", -2},
      {dir_.Win("folder") + u"\\\\/", -2},
      {five + u"\\", 5},
      {dir_.Win("missing"), -1},
      {dir_.Win("five.bin\\x"), -1},
      {u"", -1},
      {u"D:", -2},
      {u"D:\\", -2},
      {u"d:/", -2},
      {u"E:", -2},  // removable: type above 1, whatever its folder
      {u"E:\\", -2},
      {u"J:", -1},  // unknown type 0
      {u"Q:", -1},
      {u"Q:\\", -1},
      {u"C:", -2},
      {u"C:\\", -2},
      {u"D:\\stream.m2ts", 1000},
      {u"d:\\stream.m2ts", 1000},
      {u"E:\\stream.m2ts", -1},
      {u"Q:\\stream.m2ts", -1},
      {u"relative.bin", -1},
  };
  for (const auto& [path, size] : cases) EXPECT_EQ(size, FileSizeQuery(path)) << TextToUtf8(path);
}

TEST_F(FileLayerTest, SizeQueryIsSixtyFourBit) {
  const int fd = open(dir_.Posix("sparse.bin").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  const int64_t size = (int64_t{5} << 30) + 3;
  ASSERT_EQ(0, ftruncate(fd, size));
  close(fd);
  EXPECT_EQ(size, FileSizeQuery(dir_.Win("sparse.bin")));
}

TEST_F(FileLayerTest, DirectoryTestSeesFoldersAndDriveRootsOnly) {
  const std::vector<std::pair<std::u16string, int>> cases = {
      {dir_.Win("folder"), 1},
      {dir_.Win("folder") + u"\\", 1},
      {dir_.Win("five.bin"), 0},
      {dir_.Win("missing"), 0},
      {u"C:", 1},
      {u"C:\\", 1},
      {u"D:", 1},
      {u"D:\\", 1},
      {u"E:", 0},
      {u"Q:", 0},
      {u"", 0},
  };
  for (const auto& [path, exists] : cases) EXPECT_EQ(exists, DirectoryExists(path)) << TextToUtf8(path);
  EXPECT_EQ(1, DirectoryCreate(dir_.Win("made")));
  EXPECT_EQ(0, DirectoryCreate(dir_.Win("made"))) << "exists already";
  EXPECT_EQ(0, DirectoryCreate(dir_.Win("five.bin")));
  EXPECT_EQ(0, DirectoryCreate(u"Q:\\new"));
  EXPECT_EQ(1, DirectoryExists(dir_.Win("made")));
}

TEST_F(FileLayerTest, ReadWriteOpenNeverTruncatesAndCreatesWhenMissing) {
  ts::WriteFile(dir_.Posix("keep.txt"), "hello world");
  FileHandle file = FileOpenReadWrite(dir_.Win("keep.txt"), kShareRead);
  ASSERT_NE(kNoFile, file);
  EXPECT_EQ(11, FileLength(file));
  EXPECT_EQ(0, FileTell(file));
  EXPECT_EQ(1, FileWrite(file, "J", 1));
  EXPECT_EQ(1, FileClose(file));
  EXPECT_EQ("Jello world", ts::ReadFile(dir_.Posix("keep.txt")));

  file = FileOpenReadWrite(dir_.Win("new.txt"), kShareNone);
  ASSERT_NE(kNoFile, file);
  EXPECT_EQ(0, FileLength(file));
  EXPECT_EQ(1, FileClose(file));
  EXPECT_TRUE(ts::Exists(dir_.Posix("new.txt")));

  // A second opener does not truncate the file the first one is writing.
  const FileHandle first = FileOpenReadWrite(dir_.Win("keep.txt"), kShareRead);
  const FileHandle second = FileOpenReadWrite(dir_.Win("keep.txt"), kShareRead | kShareWrite);
  ASSERT_NE(kNoFile, first);
  ASSERT_NE(kNoFile, second);
  EXPECT_EQ(11, FileLength(second));
  FileClose(first);
  FileClose(second);
  EXPECT_EQ("Jello world", ts::ReadFile(dir_.Posix("keep.txt")));
}

TEST_F(FileLayerTest, AppendOpenWritesAtTheEndWhateverThePosition) {
  ts::WriteFile(dir_.Posix("log.txt"), "one\r\n");
  const FileHandle file = FileOpenAppend(dir_.Win("log.txt"), kShareRead);
  ASSERT_NE(kNoFile, file);
  ASSERT_EQ(1, FileSeek(file, 0));
  EXPECT_EQ(5, FileWrite(file, "two\r\n", 5));
  // Another writer in between: the next line still goes after it.
  {
    const int fd = open(dir_.Posix("log.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(7, write(fd, "other\r\n", 7));
    close(fd);
  }
  EXPECT_EQ(7, FileWrite(file, "three\r\n", 7));
  FileClose(file);
  EXPECT_EQ("one\r\ntwo\r\nother\r\nthree\r\n", ts::ReadFile(dir_.Posix("log.txt")));
}

TEST_F(FileLayerTest, OpensThatMustFindAFile) {
  struct Case {
    const char* label;
    FileHandle (*open)(std::u16string_view, uint32_t);
    std::u16string path;
    uint32_t error;
  };
  const std::vector<Case> cases = {
      {"read, missing", FileOpenRead, dir_.Win("missing"), 2},
      {"existing read/write, missing", FileOpenExistingReadWrite, dir_.Win("missing"), 2},
      {"read, a directory", FileOpenRead, dir_.Win("folder"), 5},
      {"read/write, a directory", FileOpenReadWrite, dir_.Win("folder"), 5},
      {"append, a directory", FileOpenAppend, dir_.Win("folder"), 5},
      {"read, unmapped drive", FileOpenRead, u"Q:\\x", 3},
      {"read/write, no drive letter", FileOpenReadWrite, u"relative.txt", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kNoFile, c.open(c.path, kShareRead)) << c.label;
    EXPECT_EQ(c.error, FileLastError()) << c.label;
  }
  EXPECT_FALSE(ts::Exists(dir_.Posix("missing")));
  EXPECT_FALSE(ts::Exists(PathToPosix(u"C:\\relative.txt"))) << "a path without a drive is never created";
}

TEST_F(FileLayerTest, UniqueFilesAreNewPrivateWhenAskedAndNeverShared) {
  const mode_t oldMask = ::umask(022);
  std::vector<std::u16string> made;
  for (uint32_t mode : {0600u, 0666u, 0600u}) {
    std::u16string path;
    const FileHandle h = FileCreateUnique(dir_.Win("box.zip_AddFileTemp-"), mode, &path);
    ASSERT_NE(kNoFile, h);
    const std::string posix = PathToPosix(path);
    EXPECT_EQ(0u, posix.rfind(dir_.Posix("box.zip_AddFileTemp-"), 0)) << posix;
    EXPECT_EQ(dir_.Posix("box.zip_AddFileTemp-").size() + 6, posix.size()) << posix;
    struct stat st;
    ASSERT_EQ(0, ::lstat(posix.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(mode & 0755u, st.st_mode & 0777u) << "the umask applies";
    EXPECT_EQ(0, FileLength(h));
    EXPECT_EQ(3, FileWrite(h, "abc", 3));
    FileClose(h);
    for (const auto& other : made) EXPECT_NE(other, path);
    made.push_back(path);
  }
  ::umask(oldMask);
  std::u16string path = u"unchanged";
  EXPECT_EQ(kNoFile, FileCreateUnique(dir_.Win("gone/box-"), 0600, &path));
  EXPECT_EQ(2u, FileLastError());
  EXPECT_EQ(u"unchanged", path);
}

// Byte-range locks of one file are independent of each other, a whole-file
// lock meets them all, and a held unique file is held from its creation:
// the sweep removes only unheld files that the caller calls its own.
TEST_F(FileLayerTest, RangeLocksHeldFilesAndTheSweepOfUnheldOnes) {
  const FileHandle a = FileOpenExistingReadWrite(dir_.Win("five.bin"), kShareRead);
  const FileHandle b = FileOpenExistingReadWrite(dir_.Win("five.bin"), kShareRead);
  ASSERT_TRUE(FileLockRange(a, 0, 1, kLockExclusive, 0));
  EXPECT_TRUE(FileLockRange(b, 1, 1, kLockExclusive, 0)) << "another byte is free";
  EXPECT_FALSE(FileLockRange(b, 0, 1, kLockShared, 20));
  EXPECT_EQ(32u, FileLastError());
  EXPECT_FALSE(FileLockShared(b, 0)) << "a whole-file lock meets the range";
  FileLockRange(a, 0, 1, kLockNone, 0);
  EXPECT_TRUE(FileLockRange(b, 0, 1, kLockShared, 0));
  FileClose(a);
  FileClose(b);

  std::u16string heldPath, freePath;
  const FileHandle held = FileCreateUniqueHeld(dir_.Win("t_AddFileTemp-"), 0600, &heldPath);
  ASSERT_NE(kNoFile, held);
  const FileHandle copy = FileDuplicate(held);
  FileClose(held);  // the duplicate keeps the lock
  FileClose(FileCreateUnique(dir_.Win("t_AddFileTemp-"), 0600, &freePath));
  ts::WriteFile(dir_.Posix("t_notes.txt"), "mine");
  ASSERT_EQ(0, ::symlink(PathToPosix(freePath).c_str(), dir_.Posix("t_AddFileTemp-link").c_str()));
  auto ours = [](std::u16string_view name, const void*) { return name.rfind(u"t_AddFileTemp-", 0) == 0; };
  EXPECT_EQ(1, FileSweepUnheld(dir_.WinFolder(), ours, nullptr));
  EXPECT_EQ(kKindRegular, FilePathKind(heldPath)) << "held";
  EXPECT_EQ(kKindMissing, FilePathKind(freePath));
  EXPECT_EQ(kKindLink, FilePathKind(dir_.Win("t_AddFileTemp-link")));
  EXPECT_EQ("mine", ts::ReadFile(dir_.Posix("t_notes.txt")));
  FileClose(copy);
  EXPECT_EQ(1, FileSweepUnheld(dir_.WinFolder(), ours, nullptr));
  EXPECT_EQ(kKindMissing, FilePathKind(heldPath));
}

// A reservation beyond the file size limit is refused before the file
// system is asked, with its own error, and the file keeps its length.
TEST_F(FileLayerTest, AReservationBeyondTheFileSizeLimitIsRefused) {
  struct rlimit before;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
  const FileHandle h = FileOpenExistingReadWrite(dir_.Win("five.bin"), kShareRead);
  struct rlimit low = before;
  low.rlim_cur = 4096;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &low));
  EXPECT_EQ(4096, FileSizeLimit());
  const int beyond = FileReserve(h, 4097);
  const uint32_t why = FileLastError();
  const int within = FileReserve(h, 4096);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &before));
  EXPECT_EQ(0, beyond);
  EXPECT_EQ(static_cast<uint32_t>(kErrorFileTooLarge), why);
  EXPECT_EQ(1, within);
  EXPECT_EQ(4096, FileLength(h));
  FileClose(h);
}

// A reservation from an offset on leaves the holes in front of it: an edit
// at the end of a sparse archive must not fill the whole file with blocks.
TEST_F(FileLayerTest, AReservationFromAnOffsetLeavesTheHolesInFrontOfIt) {
  constexpr int64_t kHole = int64_t{64} << 20;
  ts::WriteFile(dir_.Posix("sparse.bin"), "");
  const FileHandle h = FileOpenExistingReadWrite(dir_.Win("sparse.bin"), kShareRead);
  ASSERT_TRUE(FileIsOpen(h));
  ASSERT_EQ(1, FileTruncateAt(h, kHole));
  struct stat st;
  ASSERT_EQ(0, stat(dir_.Posix("sparse.bin").c_str(), &st));
  if (st.st_blocks * 512 >= kHole) GTEST_SKIP() << "this file system keeps no holes";
  EXPECT_EQ(1, FileReserve(h, kHole + 8192, kHole));
  EXPECT_EQ(kHole + 8192, FileLength(h));
  ASSERT_EQ(0, stat(dir_.Posix("sparse.bin").c_str(), &st));
  EXPECT_LT(st.st_blocks * 512, int64_t{1} << 20);
  FileClose(h);
}

TEST_F(FileLayerTest, RenamesThatMayOrMayNotReplace) {
  ts::WriteFile(dir_.Posix("new"), "new");
  ts::WriteFile(dir_.Posix("taken"), "taken");
  EXPECT_EQ(0, FileRenameNoReplace(dir_.Win("new"), dir_.Win("taken")));
  EXPECT_EQ(80u, FileLastError());
  EXPECT_EQ("taken", ts::ReadFile(dir_.Posix("taken")));
  EXPECT_EQ("new", ts::ReadFile(dir_.Posix("new")));
  EXPECT_EQ(1, FileRenameNoReplace(dir_.Win("new"), dir_.Win("free")));
  EXPECT_FALSE(ts::Exists(dir_.Posix("new")));
  EXPECT_EQ("new", ts::ReadFile(dir_.Posix("free")));
  EXPECT_EQ(1, FileRenameReplace(dir_.Win("free"), dir_.Win("taken")));
  EXPECT_FALSE(ts::Exists(dir_.Posix("free")));
  EXPECT_EQ("new", ts::ReadFile(dir_.Posix("taken")));
  EXPECT_EQ(0, FileRenameNoReplace(dir_.Win("missing"), dir_.Win("elsewhere")));
  EXPECT_EQ(2u, FileLastError());
}

TEST_F(FileLayerTest, HandleNumbersAreNeverReused) {
  const FileHandle a = FileOpenRead(dir_.Win("five.bin"), kShareRead);
  ASSERT_NE(kNoFile, a);
  const int fdA = FileDescriptor(a);
  EXPECT_EQ(1, FileClose(a));
  const FileHandle b = FileOpenRead(dir_.Win("five.bin"), kShareRead);
  ASSERT_NE(kNoFile, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(fdA, FileDescriptor(b)) << "the kernel reuses the descriptor; the handle is new all the same";
  EXPECT_EQ(0, FileIsOpen(a));
  EXPECT_EQ(1, FileIsOpen(b));
  char byte;
  EXPECT_EQ(0, FileRead(a, &byte, 1)) << "a closed handle reads nothing, not another file";
  EXPECT_EQ(6u, FileLastError());
  EXPECT_EQ(0, FileWrite(a, "x", 1));
  EXPECT_EQ(0, FileClose(a)) << "closing twice fails";
  const DirHandle listing = DirExamine(dir_.WinFolder(), u"*");
  ASSERT_NE(-1, listing);
  EXPECT_NE(b, listing);
  EXPECT_EQ(0, FileIsOpen(listing)) << "a listing is not a file";
  EXPECT_EQ(0, DirIsOpen(b));
  DirFinish(listing);
  EXPECT_EQ(1, FileClose(b));
  for (FileHandle none : {kNoFile, FileHandle{0}, FileHandle{1} << 40}) {
    EXPECT_EQ(0, FileIsOpen(none));
    EXPECT_EQ(-1, FileLength(none));
    EXPECT_EQ(0, FileClose(none));
  }
}

// Outside files are read whole, never through a FIFO or a device, and only
// up to a limit; a file of /proc (which reports size 0) is read to its end.
TEST_F(FileLayerTest, WholeRegularFileReadsOnlyRegularFilesWithoutBlocking) {
  ts::WriteFile(dir_.Posix("ten.txt"), "0123456789");
  ASSERT_EQ(0, symlink(dir_.Posix("ten.txt").c_str(), dir_.Posix("link.txt").c_str()));
  ASSERT_EQ(0, mkfifo(dir_.Posix("fifo").c_str(), 0644));
  ASSERT_EQ(0, symlink(dir_.Posix("fifo").c_str(), dir_.Posix("fifo-link").c_str()));
  struct Case {
    const char* label;
    std::u16string path;
    int64_t limit;
    int result;
    uint32_t error;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"regular", dir_.Win("ten.txt"), 10, 1, 0, "0123456789"},
      {"through a link", dir_.Win("link.txt"), 100, 1, 0, "0123456789"},
      {"empty", dir_.Win("empty.bin"), 10, 1, 0, ""},
      {"longer than the limit", dir_.Win("ten.txt"), 9, 0, 8, ""},
      {"missing", dir_.Win("none.txt"), 10, 0, 2, ""},
      {"a FIFO", dir_.Win("fifo"), 10, 0, 5, ""},
      {"a link to a FIFO", dir_.Win("fifo-link"), 10, 0, 5, ""},
      {"a folder", dir_.Win("folder"), 10, 0, 5, ""},
      {"a device", u"C:\\dev\\zero", 10, 0, 5, ""},
      {"no mapping", u"Q:\\x.ini", 10, 0, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = "left over";
    EXPECT_EQ(c.result, FileReadWholeRegular(c.path, c.limit, &bytes));
    EXPECT_EQ(c.error, FileLastError());
    EXPECT_EQ(c.bytes, bytes);
  }
  std::string mounts;
  ASSERT_EQ(1, FileReadWholeRegular(u"C:\\proc\\self\\mounts", 16 << 20, &mounts));
  EXPECT_NE(std::string::npos, mounts.find(" / ")) << "the root file system is in the table";
}

TEST_F(FileLayerTest, ListingMatchesWildcardsWithoutRegardToCaseInByteOrder) {
  // Every POSIX name is offered, and under a name that opens that very file:
  // "..\outside.m2ts" is one name of the folder, not a way out of it.
  ts::WriteFile(dir_.Posix("outside.m2ts"), "secret");
  const std::vector<std::string> streams = {"00001.M2TS",   "00000.m2ts",       "b.m2ts",
                                            "A.m2Ts",       "..\\outside.m2ts", "lat\xE9.m2ts",
                                            "we\\ird.m2ts", "caf\xC3\xA9.m2ts", "\xC0\xAF.m2ts"};
  for (const std::string& name : streams) ts::WriteFile(dir_.Posix("disc/" + name), "x" + name);
  ts::WriteFile(dir_.Posix("disc/clip.m2ts.bak"), "x");
  ASSERT_EQ(0, mkdir(dir_.Posix("disc/dir.m2ts").c_str(), 0755));
  const DirHandle listing = DirExamine(u"D:\\", u"*.m2ts");
  ASSERT_NE(-1, listing);
  std::vector<std::string> names;
  DirEntry entry;
  while (DirNextEntry(listing, &entry)) {
    const std::string bytes = TextToNameBytes(entry.name);
    names.push_back(bytes + (entry.isDirectory ? "/" : ""));
    if (entry.isDirectory || bytes == "stream.m2ts") continue;  // stream.m2ts is the fixture's own
    SCOPED_TRACE(ts::Hex(bytes));
    EXPECT_EQ(static_cast<int64_t>(bytes.size() + 1), entry.size);
    const ScopedFile file(FileOpenRead(u"D:\\" + entry.name, kShareRead | kShareWrite));
    ASSERT_NE(kNoFile, file.get());
    char buffer[64] = {};
    const int64_t n = FileRead(file.get(), buffer, sizeof buffer);
    EXPECT_EQ("x" + bytes, std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)))
        << "the listed file itself";
  }
  DirFinish(listing);
  EXPECT_EQ((std::vector<std::string>{"..\\outside.m2ts", "00000.m2ts", "00001.M2TS", "A.m2Ts", "b.m2ts",
                                      "caf\xC3\xA9.m2ts", "dir.m2ts/", "lat\xE9.m2ts", "stream.m2ts",
                                      "we\\ird.m2ts", "\xC0\xAF.m2ts"}),
            names);

  const DirHandle none = DirExamine(dir_.WinFolder() + u"folder\\", u"*.m2ts");
  ASSERT_NE(-1, none);
  EXPECT_EQ(2u, FileLastError()) << "no match: a valid, empty listing";
  EXPECT_EQ(0, DirNextEntry(none, &entry));
  DirFinish(none);
  EXPECT_EQ(-1, DirExamine(dir_.WinFolder() + u"missing\\", u"*"));
  EXPECT_EQ(3u, FileLastError());
  EXPECT_EQ(-1, DirExamine(u"Q:\\BDMV\\STREAM\\", u"*.m2ts"));
  EXPECT_EQ(21u, FileLastError()) << "a drive without a mapping is not ready";
}

// Outside input: the listing says what each name is without opening it, and
// FileOpenInput opens only what lies inside the drive's root folder and is a
// regular file, never blocking (a FIFO row would hang an ordinary open).
TEST_F(FileLayerTest, OutsideInputIsOnlyTheDrivesOwnRegularFiles) {
  ASSERT_EQ(0, mkdir(dir_.Posix("disc/sub").c_str(), 0755));
  ASSERT_EQ(0, mkfifo(dir_.Posix("disc/fifo").c_str(), 0644));
  struct Row {
    std::string name;
    std::string link;  // the link's text, or empty for a name made above
    DirEntryKind kind;
    int64_t size;
    uint32_t openError;  // 0: it opens
  };
  std::vector<Row> rows = {
      {"stream.m2ts", "", kEntryFile, 1000, 0},
      {"inside", "stream.m2ts", kEntryFile, 1000, 0},
      {"inside-abs", dir_.Posix("disc/sub/../stream.m2ts"), kEntryFile, 1000, 0},
      {"up", "../five.bin", kEntryOutside, 0, kErrorAccessDenied},
      {"abs", dir_.Posix("five.bin"), kEntryOutside, 0, kErrorAccessDenied},
      {"fifo", "", kEntryFifo, 0, kErrorAccessDenied},
      {"fifo-link", "fifo", kEntryFifo, 0, kErrorAccessDenied},
      {"sub", "", kEntryDirectory, 0, kErrorAccessDenied},
      {"sub-out", dir_.Posix("folder"), kEntryOutside, 0, kErrorAccessDenied},
      {"missing-in", "sub/gone", kEntryFile, 0, kErrorFileNotFound},
      // Nothing outside the root is looked at, not even to tell that it is missing.
      {"missing-out", "../../gone", kEntryOutside, 0, kErrorAccessDenied},
      {"sublink", "sub", kEntryDirectory, 0, kErrorAccessDenied},
      // ".." after a link climbs from where the link led, as the kernel's lookup does.
      {"through", "sublink/../stream.m2ts", kEntryFile, 1000, 0},
      {"through-out", "sub-out/../disc/stream.m2ts", kEntryOutside, 0, kErrorAccessDenied},
      {"abs-out", dir_.Posix("disc/../five.bin"), kEntryOutside, 0, kErrorAccessDenied},
      {"abs-alike", dir_.Posix("disc2/stream.m2ts"), kEntryOutside, 0, kErrorAccessDenied},
      {"loop", "loop", kEntryFile, 0, kErrorAccessDenied},
      {"null", "/dev/null", kEntryOutside, 0, kErrorAccessDenied},
  };
  if (mknod(dir_.Posix("disc/device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    rows.push_back({"device", "", kEntryDevice, 0, kErrorAccessDenied});
  }
  for (const Row& row : rows) {
    if (!row.link.empty()) {
      ASSERT_EQ(0, symlink(row.link.c_str(), dir_.Posix("disc/" + row.name).c_str())) << row.name;
    }
  }
  // Both lookups: the kernel's (openat2) and the walk used where it has none.
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    FileSetBeneathWalkForTest(walk);
    const DirHandle listing = DirExamine(u"D:\\", u"*");
    ASSERT_NE(-1, listing);
    std::map<std::string, DirEntry> listed;
    DirEntry entry;
    while (DirNextEntry(listing, &entry)) listed[TextToUtf8(entry.name)] = entry;
    DirFinish(listing);
    EXPECT_EQ(rows.size(), listed.size());
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ASSERT_EQ(1u, listed.count(row.name));
      EXPECT_EQ(row.kind, listed[row.name].kind);
      EXPECT_EQ(row.kind == kEntryDirectory, listed[row.name].isDirectory);
      EXPECT_EQ(row.size, listed[row.name].size);
      const FileHandle file = FileOpenInput(u"D:\\" + TextFromUtf8(row.name), kShareRead);
      if (row.openError == 0) {
        ASSERT_NE(kNoFile, file);
        char head[8] = {};
        EXPECT_EQ(8, FileRead(file, head, 8));
        EXPECT_EQ("ssssssss", std::string(head, 8));
        EXPECT_EQ(1, FileAdviseNoReadAhead(file));
        FileClose(file);
      } else {
        EXPECT_EQ(kNoFile, file);
        EXPECT_EQ(row.openError, FileLastError());
      }
    }
  }
  FileSetBeneathWalkForTest(false);
  // On C: the whole tree is the root.
  const FileHandle five = FileOpenInput(dir_.Win("disc/up"), kShareRead);
  EXPECT_NE(kNoFile, five);
  FileClose(five);

  EXPECT_EQ(0, FileAdviseNoReadAhead(kNoFile));
}

// The append open for the program's own files: never through a link, only
// onto a regular file with one name of the user's own, in a folder itself.
TEST_F(FileLayerTest, OwnAppendOpenTakesOnlyTheUsersOwnSingleRegularFile) {
  ASSERT_EQ(0, symlink(dir_.Posix("five.bin").c_str(), dir_.Posix("link.txt").c_str()));
  ASSERT_EQ(0, mkfifo(dir_.Posix("fifo.txt").c_str(), 0644));
  ts::WriteFile(dir_.Posix("two.txt"), "kept");
  ASSERT_EQ(0, link(dir_.Posix("two.txt").c_str(), dir_.Posix("folder/second-name.txt").c_str()));
  ASSERT_EQ(0, symlink(dir_.Posix("folder").c_str(), dir_.Posix("folder-link").c_str()));
  ts::WriteFile(dir_.Posix("folder/in.txt"), "kept");
  std::vector<const char*> refused = {
      "link.txt",           "fifo.txt",           "folder", "two.txt", "folder/second-name.txt",
      "folder-link/in.txt", "folder-link/new.txt"};
  // Only root can give a file to another user.
  ts::WriteFile(dir_.Posix("theirs.txt"), "kept");
  if (geteuid() == 0 && chown(dir_.Posix("theirs.txt").c_str(), 4242, 4242) == 0)
    refused.push_back("theirs.txt");
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kNoFile, FileOpenOwnAppend(dir_.Win(name), kShareRead));
    EXPECT_EQ(kErrorAccessDenied, FileLastError());
    // Planted: what would send the file elsewhere. The name's own test judges
    // the last step only; a folder is judged on its own (DirectoryIsOwn).
    const std::string text = name;
    const bool planted = text.find("link.txt") == 0 || text.find("two.txt") == 0 ||
                         text.find("second-name") != std::string::npos || text == "theirs.txt";
    EXPECT_EQ(planted ? 1 : 0, FileNameIsPlanted(dir_.Win(name)));
  }
  EXPECT_EQ("12345", ts::ReadFile(dir_.Posix("five.bin"))) << "the link's target is untouched";
  EXPECT_EQ("kept", ts::ReadFile(dir_.Posix("two.txt")));
  EXPECT_EQ("kept", ts::ReadFile(dir_.Posix("folder/in.txt")));
  EXPECT_FALSE(ts::Exists(dir_.Posix("folder/new.txt"))) << "nothing made through the folder's link";
  for (const char* name : {"five.bin", "new.txt"}) {
    EXPECT_EQ(0, FileNameIsPlanted(dir_.Win(name))) << name;
    const FileHandle file = FileOpenOwnAppend(dir_.Win(name), kShareRead);
    ASSERT_NE(kNoFile, file) << name;
    EXPECT_EQ(2, FileWrite(file, "ab", 2));
    FileClose(file);
  }
  EXPECT_EQ("12345ab", ts::ReadFile(dir_.Posix("five.bin")));
  EXPECT_EQ("ab", ts::ReadFile(dir_.Posix("new.txt")));
  EXPECT_EQ(1, DirectoryIsOwn(dir_.Win("folder")));
  EXPECT_EQ(1, DirectoryIsOwn(dir_.WinFolder() + u"folder\\"));
  EXPECT_EQ(0, DirectoryIsOwn(dir_.Win("folder-link")));
  EXPECT_EQ(0, DirectoryIsOwn(dir_.Win("five.bin")));
}

}  // namespace
