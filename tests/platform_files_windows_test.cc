// The file, listing and output rooms on Windows: what the wide file API
// brings that the POSIX rooms do not have (share modes, mandatory range
// locks, device names, MAX_PATH, a handle's own file pointer) and what the
// callers count on all the same.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/listing.h"
#include "platform/output.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

std::wstring W(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// Removes a folder and everything in it, by "\\?\" paths (device names and long paths included).
void RemoveTree(const std::u16string& folder) {
  const std::wstring base = L"\\\\?\\" + W(folder);
  WIN32_FIND_DATAW found;
  const HANDLE h = ::FindFirstFileW((base + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::u16string child = folder + u"\\" + std::u16string(name.begin(), name.end());
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveTree(child);
      } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::RemoveDirectoryW((L"\\\\?\\" + W(child)).c_str());
      } else {
        ::SetFileAttributesW((L"\\\\?\\" + W(child)).c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW((L"\\\\?\\" + W(child)).c_str());
      }
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
  }
  ::RemoveDirectoryW(base.c_str());
}

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::u16string temp = PathTempFolder();
    ASSERT_FALSE(temp.empty());
    for (int i = 0; i < 100 && folder_.empty(); ++i) {
      const std::u16string candidate =
          temp + u"tl-files-" + TextFromInt(static_cast<int64_t>(::GetCurrentProcessId())) + u"-" + TextFromInt(i);
      if (DirectoryCreate(candidate)) folder_ = candidate;
    }
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override {
    if (!folder_.empty()) RemoveTree(folder_);
  }
  std::u16string Path(const std::u16string& name) const { return folder_ + u"\\" + name; }
  void Make(const std::u16string& name, const std::string& bytes) {
    ScopedFile f(FileOpenReadWrite(Path(name), kShareRead));
    ASSERT_TRUE(FileIsOpen(f.get())) << FileLastError();
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), FileWrite(f.get(), bytes.data(), static_cast<int64_t>(bytes.size())));
  }
  std::string Read(const std::u16string& path) {
    std::string bytes;
    ScopedFile f(FileOpenRead(path, kShareRead | kShareWrite | kShareDelete));
    if (!FileIsOpen(f.get())) return "<" + std::to_string(FileLastError()) + ">";
    char buffer[4096];
    int64_t n;
    while ((n = FileRead(f.get(), buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  }
  std::u16string folder_;
};

TEST_F(WindowsFiles, PositionsAreTheLayersAndDuplicatesShareThem) {
  ScopedFile f(FileOpenReadWrite(Path(u"p.bin"), kShareRead));
  ASSERT_TRUE(FileIsOpen(f.get()));
  ASSERT_EQ(6, FileWrite(f.get(), "abcdef", 6));
  EXPECT_EQ(6, FileTell(f.get()));
  // The positioned forms leave the position where it was, as pread and pwrite do.
  char two[2] = {};
  EXPECT_EQ(2, FileReadAt(f.get(), 1, two, 2));
  EXPECT_EQ(std::string("bc"), std::string(two, 2));
  EXPECT_EQ(1, FileWriteAt(f.get(), 0, "A", 1));
  EXPECT_EQ(6, FileTell(f.get()));
  ASSERT_EQ(1, FileWrite(f.get(), "g", 1));
  ScopedFile dup(FileDuplicate(f.get()));
  ASSERT_TRUE(FileIsOpen(dup.get()));
  EXPECT_NE(f.get(), dup.get());
  ASSERT_TRUE(FileSeek(dup.get(), 2));
  EXPECT_EQ(2, FileTell(f.get())) << "a duplicate shares the position";
  char rest[8] = {};
  EXPECT_EQ(5, FileRead(f.get(), rest, sizeof rest));
  EXPECT_EQ(std::string("cdefg"), std::string(rest, 5));
  EXPECT_EQ(0, FileRead(f.get(), rest, sizeof rest)) << "the end of the file reads nothing, without failing";
  // Closing one of the two leaves the other working.
  ASSERT_TRUE(FileClose(f.release()));
  EXPECT_EQ(7, FileLength(dup.get()));
  EXPECT_EQ(1, FileReadAt(dup.get(), 0, two, 1));
  EXPECT_EQ('A', two[0]);
}

TEST_F(WindowsFiles, AppendWritesAtTheEndThatAnotherWriterMade) {
  ScopedFile log(FileOpenAppend(Path(u"log.txt"), kShareRead | kShareWrite));
  ScopedFile other(FileOpenReadWrite(Path(u"log.txt"), kShareRead | kShareWrite));
  ASSERT_TRUE(FileIsOpen(log.get()) && FileIsOpen(other.get()));
  ASSERT_EQ(3, FileWrite(log.get(), "one", 3));
  ASSERT_EQ(5, FileWriteAt(other.get(), 3, "-two-", 5));
  ASSERT_EQ(5, FileWrite(log.get(), "three", 5));
  EXPECT_EQ(13, FileTell(log.get()));
  EXPECT_EQ("one-two-three", Read(Path(u"log.txt")));
}

TEST_F(WindowsFiles, ShareModesAreTheCallersAndRefusedOpensSay32) {
  Make(u"s.bin", "x");
  struct Case {
    uint32_t firstShare;
    bool secondWrites;
    uint32_t secondShare;
    bool opens;
  };
  const Case cases[] = {
      {kShareRead, false, kShareRead | kShareWrite, true},
      {kShareRead, true, kShareRead | kShareWrite, false},   // the first does not share writing
      {kShareRead | kShareWrite, true, kShareRead, false},   // the second does not share the first's writing
      {kShareRead | kShareWrite, true, kShareRead | kShareWrite, true},
      {kShareNone, false, kShareRead | kShareWrite | kShareDelete, false},
  };
  for (const Case& c : cases) {
    ScopedFile first(FileOpenExistingReadWrite(Path(u"s.bin"), c.firstShare));
    ASSERT_TRUE(FileIsOpen(first.get()));
    ScopedFile second(c.secondWrites ? FileOpenExistingReadWrite(Path(u"s.bin"), c.secondShare)
                                     : FileOpenRead(Path(u"s.bin"), c.secondShare));
    EXPECT_EQ(c.opens, FileIsOpen(second.get()) != 0) << c.firstShare << " " << c.secondShare;
    if (!c.opens) {
      EXPECT_EQ(kErrorSharingViolation, FileLastError());
    }
  }
}

// The log as the dump adds it: its writer holds it open for appending and
// lets others only read, so its reader opens it only when it shares writing.
TEST_F(WindowsFiles, TheLogOpensForItsReaderOnlyWhenTheReaderSharesWriting) {
  ScopedFile log(FileOpenOwnAppend(Path(u"log.txt"), kShareRead));
  ASSERT_TRUE(FileIsOpen(log.get())) << FileLastError();
  ASSERT_EQ(5, FileWrite(log.get(), "line\n", 5));
  struct Case {
    const char* label;
    uint32_t share;  // of the reader; 0xFFFFFFFF: FileOpenRegularRead
    bool opens;
  };
  const Case cases[] = {
      {"the plain regular read shares only reading", 0xFFFFFFFFu, false},
      {"reading shared", kShareRead, false},
      {"reading and writing shared", kShareRead | kShareWrite, true},
      {"everything shared, as the dump asks", kShareRead | kShareWrite | kShareDelete, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedFile reader(c.share == 0xFFFFFFFFu ? FileOpenRegularRead(Path(u"log.txt"))
                                            : FileOpenRegularReadShared(Path(u"log.txt"), c.share));
    ASSERT_EQ(c.opens, FileIsOpen(reader.get()) != 0);
    if (!c.opens) {
      EXPECT_EQ(kErrorSharingViolation, FileLastError());
      continue;
    }
    // The writer goes on while the reader holds the file; the reader sees it all.
    EXPECT_EQ(5, FileWrite(log.get(), "more\n", 5));
    char buffer[64] = {};
    const int64_t n = FileRead(reader.get(), buffer, sizeof buffer);
    ASSERT_GE(n, 10);
    EXPECT_EQ("line\n", std::string(buffer, 5));
    EXPECT_EQ("more\n", std::string(buffer + n - 5, 5));
  }
  // A folder is no regular file for the shared open either; a file named
  // like a device is the file.
  ASSERT_TRUE(DirectoryCreate(Path(u"folder")));
  EXPECT_FALSE(FileIsOpen(ScopedFile(FileOpenRegularReadShared(Path(u"folder"), kShareRead)).get()));
  Make(u"CON", "file");
  ScopedFile con(FileOpenRegularReadShared(Path(u"CON"), kShareRead));
  ASSERT_TRUE(FileIsOpen(con.get())) << FileLastError();
  char buffer[8] = {};
  EXPECT_EQ(4, FileRead(con.get(), buffer, sizeof buffer));
  EXPECT_EQ("file", std::string(buffer, 4));
}

TEST_F(WindowsFiles, LocksAreAdvisoryAndExcludeEachOther) {
  Make(u"a.zip", "PK\x03\x04 the archive's first bytes");
  const uint32_t share = kShareRead | kShareWrite;
  ScopedFile a(FileOpenExistingReadWrite(Path(u"a.zip"), share));
  ScopedFile b(FileOpenExistingReadWrite(Path(u"a.zip"), share));
  ASSERT_TRUE(FileIsOpen(a.get()) && FileIsOpen(b.get()));
  ASSERT_TRUE(FileLockRange(a.get(), 0, 1, kLockExclusive, 0));
  // The bytes under the lock are read and written through another handle all
  // the same. (Wine does not make a lock keep reads out; Windows does, so
  // the layer's lock must not lie on the file's bytes, which a lock of the
  // system's own on byte 0 shows under both.)
  const HANDLE raw = ::CreateFileW(W(Path(u"a.zip")).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, raw);
  OVERLAPPED at{};
  EXPECT_TRUE(::LockFileEx(raw, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 2, 0, &at));
  ::CloseHandle(raw);
  char head[2] = {};
  EXPECT_EQ(2, FileReadAt(b.get(), 0, head, 2)) << FileLastError();
  EXPECT_EQ(1, FileWriteAt(b.get(), 0, "P", 1)) << FileLastError();
  // The lock excludes the other handle's lock on that byte, a whole-file
  // lock and nothing else.
  EXPECT_FALSE(FileLockRange(b.get(), 0, 1, kLockShared, 20));
  EXPECT_EQ(kErrorSharingViolation, FileLastError());
  EXPECT_FALSE(FileLockShared(b.get(), 0));
  EXPECT_TRUE(FileLockRange(b.get(), 1, 1, kLockExclusive, 0));
  // Let go, it is had.
  ASSERT_TRUE(FileLockRange(a.get(), 0, 1, kLockNone, 0));
  EXPECT_TRUE(FileLockRange(b.get(), 0, 1, kLockShared, 0));
  EXPECT_TRUE(FileUnlock(b.get()));
  EXPECT_TRUE(FileLockExclusive(a.get(), 0));
  EXPECT_FALSE(FileLockRange(b.get(), 5, 3, kLockShared, 0)) << "a whole-file lock conflicts with every range";
}

TEST_F(WindowsFiles, ALockChangesKindThroughItsHandleAndKeepsItsKindWhenTheOtherIsNotHad) {
  Make(u"c.bin", "c");
  ScopedFile a(FileOpenExistingReadWrite(Path(u"c.bin"), kShareRead | kShareWrite));
  ScopedFile b(FileOpenExistingReadWrite(Path(u"c.bin"), kShareRead | kShareWrite));
  ASSERT_TRUE(FileLockRange(a.get(), 0, 1, kLockShared, 0));
  ASSERT_TRUE(FileLockRange(a.get(), 0, 1, kLockExclusive, 0)) << "alone, the shared lock becomes exclusive";
  EXPECT_FALSE(FileLockRange(b.get(), 0, 1, kLockShared, 0));
  ASSERT_TRUE(FileLockRange(a.get(), 0, 1, kLockShared, 0)) << "and shared again";
  ASSERT_TRUE(FileLockRange(b.get(), 0, 1, kLockShared, 0));
  // With another reader inside, the exclusive lock is not had, and the shared one stays.
  EXPECT_FALSE(FileLockRange(a.get(), 0, 1, kLockExclusive, 10));
  ASSERT_TRUE(FileLockRange(b.get(), 0, 1, kLockNone, 0));
  EXPECT_FALSE(FileLockRange(b.get(), 0, 1, kLockExclusive, 0)) << "the first handle still holds its shared lock";
}

TEST_F(WindowsFiles, LocksLastUntilTheLastDuplicateCloses) {
  Make(u"d.bin", "d");
  ScopedFile a(FileOpenExistingReadWrite(Path(u"d.bin"), kShareRead | kShareWrite));
  ScopedFile other(FileOpenExistingReadWrite(Path(u"d.bin"), kShareRead | kShareWrite));
  ASSERT_TRUE(FileLockExclusive(a.get(), 0));
  ScopedFile keep(FileDuplicate(a.get()));
  ASSERT_TRUE(FileClose(a.release()));
  EXPECT_FALSE(FileLockShared(other.get(), 0));
  ASSERT_TRUE(FileClose(keep.release()));
  EXPECT_TRUE(FileLockShared(other.get(), 0));
}

TEST_F(WindowsFiles, RenameWithoutReplacingRefusesAnExistingTargetWith80) {
  Make(u"from", "new");
  Make(u"to", "old");
  EXPECT_FALSE(FileRenameNoReplace(Path(u"from"), Path(u"to")));
  EXPECT_EQ(kErrorFileExists, FileLastError());
  EXPECT_EQ("new", Read(Path(u"from")));
  EXPECT_EQ("old", Read(Path(u"to")));
  EXPECT_TRUE(FileRenameReplace(Path(u"from"), Path(u"to")));
  EXPECT_EQ("new", Read(Path(u"to")));
  EXPECT_EQ(kKindMissing, FilePathKind(Path(u"from")));
  EXPECT_TRUE(FileRenameNoReplace(Path(u"to"), Path(u"from")));
  EXPECT_EQ("new", Read(Path(u"from")));
}

// Windows refuses to replace a file that any handle has open, whatever its
// share modes: the rename fails with 5 and both files stay as they were, and
// it goes ahead once the handle is closed. (The ZIP module lets its own hold
// of an empty target go for that rename.)
TEST_F(WindowsFiles, ARenameOverAnOpenTargetWaitsForItsClose) {
  Make(u"new", "new");
  Make(u"target", "");
  FileHandle open = FileOpenExistingReadWrite(Path(u"target"), kShareRead | kShareWrite | kShareDelete);
  ASSERT_TRUE(FileIsOpen(open));
  EXPECT_FALSE(FileRenameReplace(Path(u"new"), Path(u"target")));
  EXPECT_EQ(kErrorAccessDenied, FileLastError());
  EXPECT_EQ("new", Read(Path(u"new")));
  EXPECT_EQ("", Read(Path(u"target")));
  FileClose(open);
  EXPECT_TRUE(FileRenameReplace(Path(u"new"), Path(u"target")));
  EXPECT_EQ("new", Read(Path(u"target")));
  EXPECT_EQ(kKindMissing, FilePathKind(Path(u"new")));
}

// A flush goes through a handle opened for reading too, as fsync does; the
// device fault seam still fails it.
TEST_F(WindowsFiles, AFlushTakesAHandleOpenedForReading) {
  Make(u"synced", "bytes");
  ScopedFile reader(FileOpenRead(Path(u"synced"), kShareRead | kShareWrite | kShareDelete));
  ASSERT_TRUE(FileIsOpen(reader.get()));
  EXPECT_TRUE(FileSync(reader.get())) << FileLastError();
  EXPECT_TRUE(FileSyncData(reader.get())) << FileLastError();
  FileSetSyncFaultForTest(0);
  EXPECT_FALSE(FileSync(reader.get()));
  EXPECT_EQ(kErrorWriteFault, FileLastError());
  FileSetSyncFaultForTest(-1);
}

// The permission bits FileGetInfo gives: 0600 for a file whose access list
// lets the current user alone at it (the private files the layer makes),
// 0666 for one that others may open too, less the write bits when it is
// read-only.
TEST_F(WindowsFiles, PrivateFilesReadAsMode0600) {
  std::u16string unique;
  const struct {
    const char* label;
    std::function<FileHandle()> make;
    bool readOnly;
    uint32_t mode;
  } rows[] = {
      {"FileCreatePrivate", [&] { return FileCreatePrivate(Path(u"private")); }, false, 0600},
      {"FileCreateUnique, mode 0600", [&] { return FileCreateUnique(Path(u"u600-"), 0600, &unique); }, false, 0600},
      {"FileCreateUnique, mode 0666", [&] { return FileCreateUnique(Path(u"u666-"), 0666, &unique); }, false, 0666},
      {"FileOpenReadWrite", [&] { return FileOpenReadWrite(Path(u"plain"), kShareRead); }, false, 0666},
      {"FileOpenReadWrite, read-only", [&] { return FileOpenReadWrite(Path(u"plain-ro"), kShareRead); }, true, 0444},
      {"FileCreatePrivate, read-only", [&] { return FileCreatePrivate(Path(u"private-ro")); }, true, 0400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    FileHandle file = row.make();
    ASSERT_TRUE(FileIsOpen(file)) << FileLastError();
    const std::u16string path = FilePathOfHandle(file);
    FileClose(file);
    if (row.readOnly) {
      ASSERT_TRUE(::SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    ScopedFile again(FileOpenRead(path, kShareRead | kShareWrite | kShareDelete));
    ASSERT_TRUE(FileIsOpen(again.get())) << FileLastError();
    FileInfo info;
    ASSERT_TRUE(FileGetInfo(again.get(), &info));
    EXPECT_EQ(row.mode, info.mode);
    EXPECT_EQ(kKindRegular, info.kind);
  }
}

TEST_F(WindowsFiles, DeviceNamesAndLongPathsAreFiles) {
  std::u16string deep = folder_;
  for (int i = 0; deep.size() < 300; ++i) {
    deep += u"\\folder-with-a-long-name-" + TextFromInt(i);
    ASSERT_TRUE(DirectoryCreate(deep)) << FileLastError();
  }
  for (const std::u16string& at : {folder_, deep}) {
    for (const std::u16string name : {u"CON", u"NUL.m2ts", u"com1.txt", u"AUX", u"ordinary.txt"}) {
      const std::u16string path = at + u"\\" + name;
      ScopedFile f(FileOpenReadWrite(path, kShareRead));
      ASSERT_TRUE(FileIsOpen(f.get())) << TextToUtf8(path) << " " << FileLastError();
      ASSERT_EQ(5, FileWrite(f.get(), "bytes", 5));
      FileInfo info;
      ASSERT_TRUE(FileGetInfo(f.get(), &info));
      EXPECT_EQ(kKindRegular, info.kind) << TextToUtf8(name);
      f = ScopedFile();
      EXPECT_EQ(5, FileSizeQuery(path)) << TextToUtf8(path);
      EXPECT_EQ("bytes", Read(path));
      ScopedFile input(FileOpenInput(path, kShareRead));
      EXPECT_TRUE(FileIsOpen(input.get())) << TextToUtf8(path) << " " << FileLastError();
    }
    DirHandle listing = DirExamine(at, u"*");
    ASSERT_NE(-1, listing);
    std::vector<std::u16string> names;
    DirEntry entry;
    while (DirNextEntry(listing, &entry))
      if (!entry.isDirectory) names.push_back(entry.name);
    DirFinish(listing);
    EXPECT_EQ((std::vector<std::u16string>{u"AUX", u"CON", u"NUL.m2ts", u"com1.txt", u"ordinary.txt"}), names);
  }
}

// Paths without a drive (rooted, relative) are resolved as the system does
// and mended all the same: a device name below them is still a file.
TEST_F(WindowsFiles, RootedAndRelativePathsAreMendedAsAbsoluteOnes) {
  ASSERT_EQ(u':', folder_[1]);
  ASSERT_TRUE(DirectoryCreate(Path(u"here")));
  wchar_t saved[MAX_PATH];
  const DWORD had = ::GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(had > 0 && had < MAX_PATH);
  ASSERT_TRUE(::SetCurrentDirectoryW(W(Path(u"here")).c_str()));
  const std::u16string rooted = folder_.substr(2) + u"\\here\\NUL.m2ts";
  ScopedFile a(FileOpenReadWrite(rooted, kShareRead | kShareWrite));
  const bool rootedOpened = FileIsOpen(a.get());
  if (rootedOpened) FileWrite(a.get(), "rooted", 6);
  a = ScopedFile();
  ScopedFile b(FileOpenReadWrite(u"CON", kShareRead | kShareWrite));
  const bool relativeOpened = FileIsOpen(b.get());
  if (relativeOpened) FileWrite(b.get(), "relative", 8);
  b = ScopedFile();
  const int listed = [] {
    const DirHandle listing = DirExamine(u".", u"*");
    DirEntry entry;
    int n = 0;
    while (DirNextEntry(listing, &entry)) ++n;
    DirFinish(listing);
    return n;
  }();
  ::SetCurrentDirectoryW(saved);
  EXPECT_TRUE(rootedOpened);
  EXPECT_TRUE(relativeOpened);
  EXPECT_EQ("rooted", Read(Path(u"here\\NUL.m2ts")));
  EXPECT_EQ("relative", Read(Path(u"here\\CON")));
  EXPECT_EQ(2, listed);
}

TEST_F(WindowsFiles, FailuresGiveTheClassicCodes) {
  Make(u"here", "x");
  ASSERT_TRUE(DirectoryCreate(Path(u"sub")));
  struct Case {
    const char* what;
    FileHandle (*open)(const std::u16string&);
    std::u16string name;
    uint32_t code;
  };
  const Case cases[] = {
      {"missing file", [](const std::u16string& p) { return FileOpenRead(p, kShareRead); }, u"none", 2},
      {"missing folder", [](const std::u16string& p) { return FileOpenRead(p, kShareRead); }, u"no\\none", 3},
      {"a folder", [](const std::u16string& p) { return FileOpenRead(p, kShareRead); }, u"sub", 5},
      {"exclusive create", [](const std::u16string& p) { return FileCreatePrivate(p); }, u"here", 80},
      {"regular only", [](const std::u16string& p) { return FileOpenRegularRead(p); }, u"sub", 5},
      {"input in a missing folder", [](const std::u16string& p) { return FileOpenInput(p, kShareRead); },
       u"no\\none", 2},
  };
  for (const Case& c : cases) {
    ScopedFile f(c.open(Path(c.name)));
    EXPECT_FALSE(FileIsOpen(f.get())) << c.what;
    EXPECT_EQ(c.code, FileLastError()) << c.what;
    EXPECT_FALSE(FileLastErrorText().empty()) << c.what;
  }
  EXPECT_EQ(-1, FileSizeQuery(Path(u"none")));
  EXPECT_EQ(-2, FileSizeQuery(Path(u"sub\\")));
  EXPECT_EQ(1, FileSizeQuery(Path(u"here")));
  EXPECT_EQ(kKindDirectory, FilePathKind(Path(u"sub")));
  EXPECT_EQ(kKindMissing, FilePathKind(Path(u"none")));
  EXPECT_EQ(-1, DirExamine(Path(u"none"), u"*"));
  EXPECT_EQ(kErrorPathNotFound, FileLastError());
  EXPECT_EQ(-1, FileSizeLimit());
}

TEST_F(WindowsFiles, IdentityNamesTheFileAndCountsItsNames) {
  Make(u"one", "1");
  Make(u"two", "2");
  ScopedFile a(FileOpenRead(Path(u"one"), kShareRead | kShareWrite));
  ScopedFile b(FileOpenRead(Path(u"one"), kShareRead | kShareWrite));
  ScopedFile c(FileOpenRead(Path(u"two"), kShareRead | kShareWrite));
  FileIdentity ia, ib, ic;
  ASSERT_TRUE(FileGetIdentity(a.get(), &ia) && FileGetIdentity(b.get(), &ib) && FileGetIdentity(c.get(), &ic));
  EXPECT_EQ(ia.device, ib.device);
  EXPECT_EQ(ia.inode, ib.inode);
  EXPECT_NE(ia.inode, ic.inode);
  EXPECT_EQ(1, ia.length);
  FileInfo info;
  ASSERT_TRUE(FileGetInfo(a.get(), &info));
  EXPECT_EQ(1u, info.links);
  ScopedFile own(FileOpenPrivate(Path(u"one")));
  EXPECT_TRUE(FileIsOpen(own.get()));
  own = ScopedFile();
  EXPECT_EQ(0, FileNameIsPlanted(Path(u"one")));
  if (!::CreateHardLinkW(W(Path(u"second-name")).c_str(), W(Path(u"one")).c_str(), nullptr))
    GTEST_SKIP() << "no hard links here";
  ASSERT_TRUE(FileGetInfo(a.get(), &info));
  EXPECT_EQ(2u, info.links);
  EXPECT_EQ(1, FileNameIsPlanted(Path(u"one")));
  ScopedFile refused(FileOpenPrivate(Path(u"one")));
  EXPECT_FALSE(FileIsOpen(refused.get()));
  EXPECT_EQ(kErrorAccessDenied, FileLastError());
  EXPECT_EQ(kNoFile, FileOpenOwnAppend(Path(u"second-name"), kShareRead));
}

TEST_F(WindowsFiles, ReserveGrowsWithZerosAndTruncationCuts) {
  ScopedFile f(FileOpenReadWrite(Path(u"r.bin"), kShareRead));
  ASSERT_EQ(4, FileWrite(f.get(), "data", 4));
  ASSERT_TRUE(FileReserve(f.get(), 1 << 20, 4));
  EXPECT_EQ(1 << 20, FileLength(f.get()));
  char probe[4] = {1, 1, 1, 1};
  EXPECT_EQ(4, FileReadAt(f.get(), (1 << 20) - 4, probe, 4));
  EXPECT_EQ(std::string(4, '\0'), std::string(probe, 4));
  EXPECT_TRUE(FileReserve(f.get(), 2, 0)) << "a shorter length leaves the file as it is";
  EXPECT_EQ(1 << 20, FileLength(f.get()));
  ASSERT_TRUE(FileTruncateAt(f.get(), 3));
  EXPECT_EQ(3, FileLength(f.get()));
  ASSERT_TRUE(FileSeek(f.get(), 2));
  ASSERT_TRUE(FileTruncate(f.get()));
  EXPECT_EQ(2, FileLength(f.get()));
  EXPECT_EQ(2, FileTell(f.get()));
  EXPECT_TRUE(FileSync(f.get()));
  EXPECT_TRUE(FileSyncData(f.get()));
  EXPECT_TRUE(FileSyncFolderOf(Path(u"r.bin")));
  f = ScopedFile();
  EXPECT_EQ("da", Read(Path(u"r.bin")));
}

struct Traced {
  std::vector<FileTraceKind> kinds;
  uint64_t device = 0, inode = 0;
};

void Hear(const FileTraceEvent& event, void* context) {
  auto* traced = static_cast<Traced*>(context);
  traced->kinds.push_back(event.kind);
  if (event.kind == kTraceWrite) {
    traced->device = event.device;
    traced->inode = event.inode;
  }
}

// The seams the ZIP module's tests stand on work the same on Windows.
TEST_F(WindowsFiles, TheSeamsFaultStopAndTraceAsOnLinux) {
  ScopedFile f(FileOpenReadWrite(Path(u"seam.bin"), kShareRead));
  ASSERT_TRUE(FileIsOpen(f.get()));
  FileSetWriteFaultForTest(3);
  EXPECT_EQ(3, FileWrite(f.get(), "abcdef", 6));
  EXPECT_EQ(kErrorDiskFull, FileLastError());
  EXPECT_FALSE(FileReserve(f.get(), 100, 0)) << "a reservation beyond the budget fails before the file grows";
  EXPECT_EQ(kErrorDiskFull, FileLastError());
  EXPECT_EQ(3, FileLength(f.get()));
  FileSetWriteFaultForTest(-1);
  FileSetSyncFaultForTest(0);
  EXPECT_FALSE(FileSync(f.get()));
  EXPECT_EQ(kErrorWriteFault, FileLastError());
  FileSetSyncFaultForTest(-1);
  FileSetStopForTest(2, true);
  EXPECT_EQ(4, FileWriteAt(f.get(), 3, "ghij", 4)) << "the first mutation moves all";
  EXPECT_EQ(2, FileWriteAt(f.get(), 5, "klmn", 4)) << "the last one, torn, half of its bytes";
  EXPECT_EQ(0, FileWriteAt(f.get(), 7, "op", 2)) << "and nothing after it";
  EXPECT_FALSE(FileTruncateAt(f.get(), 1));
  EXPECT_FALSE(FileDelete(Path(u"seam.bin")));
  FileSetStopForTest(0, false);
  Traced traced;
  FileSetTraceForTest(Hear, &traced);
  ASSERT_EQ(1, FileWriteAt(f.get(), 0, "A", 1));
  ASSERT_TRUE(FileTruncateAt(f.get(), 4));
  ASSERT_TRUE(FileSync(f.get()));
  FileSetTraceForTest(nullptr, nullptr);
  EXPECT_EQ((std::vector<FileTraceKind>{kTraceWrite, kTraceTruncate, kTraceSync}), traced.kinds);
  FileIdentity id;
  ASSERT_TRUE(FileGetIdentity(f.get(), &id));
  EXPECT_EQ(id.device, traced.device);
  EXPECT_EQ(id.inode, traced.inode);
  f = ScopedFile();
  EXPECT_EQ("Abcg", Read(Path(u"seam.bin")));
}

bool OursTemp(std::u16string_view name, const void*) { return name.substr(0, 4) == u"tmp-"; }

TEST_F(WindowsFiles, TheSweeperRemovesOnlyTheUnheld) {
  std::u16string heldPath, leftPath;
  ScopedFile held(FileCreateUniqueHeld(Path(u"tmp-"), 0600, &heldPath));
  ASSERT_TRUE(FileIsOpen(held.get()));
  ScopedFile left(FileCreateUnique(Path(u"tmp-"), 0600, &leftPath));
  ASSERT_TRUE(FileIsOpen(left.get()));
  EXPECT_NE(heldPath, leftPath);
  EXPECT_EQ(Path(u"tmp-").size() + 6, heldPath.size());
  Make(u"not-ours", "x");
  left = ScopedFile();
  EXPECT_EQ(1, FileSweepUnheld(folder_, OursTemp, nullptr));
  EXPECT_EQ(kKindMissing, FilePathKind(leftPath));
  EXPECT_EQ(kKindRegular, FilePathKind(heldPath));
  EXPECT_EQ(kKindRegular, FilePathKind(Path(u"not-ours")));
  ASSERT_EQ(2, FileWrite(held.get(), "ok", 2)) << "the held file stays writable";
  held = ScopedFile();
  EXPECT_EQ(1, FileSweepUnheld(folder_ + u"\\", OursTemp, nullptr));
  EXPECT_EQ(kKindMissing, FilePathKind(heldPath));
}

TEST_F(WindowsFiles, TheListingMatchesWithoutCaseAndNeverByShortNames) {
  for (const std::u16string name : {u"00000.m2ts", u"00001.M2TS", u"b.M2ts", u"index.bdmv", u"x.m2t"})
    Make(name, "m");
  ASSERT_TRUE(DirectoryCreate(Path(u"STREAM.M2TS")));
  struct Case {
    std::u16string pattern;
    std::vector<std::u16string> names;
  };
  const Case cases[] = {
      {u"*.m2ts", {u"00000.m2ts", u"00001.M2TS", u"STREAM.M2TS", u"b.M2ts"}},
      {u"*.M2T", {u"x.m2t"}},  // the short names (00000~1.M2T) are no names of ours
      {u"0000?.*", {u"00000.m2ts", u"00001.M2TS"}},
      {u"none*", {}},
  };
  for (const Case& c : cases) {
    const DirHandle listing = DirExamine(folder_, c.pattern);
    ASSERT_NE(-1, listing) << TextToUtf8(c.pattern);
    std::vector<std::u16string> names;
    DirEntry entry;
    while (DirNextEntry(listing, &entry)) {
      names.push_back(entry.name);
      EXPECT_EQ(entry.name == u"STREAM.M2TS" ? kEntryDirectory : kEntryFile, entry.kind);
      if (entry.kind == kEntryFile) {
        EXPECT_EQ(1, entry.size);
      }
    }
    EXPECT_TRUE(DirFinish(listing));
    EXPECT_FALSE(DirIsOpen(listing));
    EXPECT_EQ(c.names, names) << TextToUtf8(c.pattern);
  }
}

TEST_F(WindowsFiles, InputThroughALinkIsRefused) {
  ASSERT_TRUE(DirectoryCreate(Path(u"real")));
  Make(u"real\\f.m2ts", "inside");
  // Making a link takes a privilege (or the developer mode) on Windows, and
  // Wine 8 answers success without making one: a link counts once it is there.
  auto made = [](const std::u16string& link) {
    return ::GetFileAttributesW(W(link).c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  const bool fileLink = ::CreateSymbolicLinkW(W(Path(u"f-link")).c_str(), W(Path(u"real\\f.m2ts")).c_str(), 0) &&
                        made(Path(u"f-link"));
  const bool folderLink =
      ::CreateSymbolicLinkW(W(Path(u"d-link")).c_str(), W(Path(u"real")).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) &&
      made(Path(u"d-link"));
  if (!fileLink && !folderLink) GTEST_SKIP() << "no symbolic links here";
  ScopedFile plain(FileOpenInput(Path(u"real\\f.m2ts"), kShareRead));
  EXPECT_TRUE(FileIsOpen(plain.get()));
  if (fileLink) {
    ScopedFile f(FileOpenInput(Path(u"f-link"), kShareRead));
    EXPECT_FALSE(FileIsOpen(f.get()));
    EXPECT_EQ(kErrorAccessDenied, FileLastError());
    EXPECT_EQ(kKindLink, FilePathKind(Path(u"f-link")));
    EXPECT_EQ(1, FileNameIsPlanted(Path(u"f-link")));
  }
  if (folderLink) {
    ScopedFile f(FileOpenInput(Path(u"d-link\\f.m2ts"), kShareRead));
    EXPECT_FALSE(FileIsOpen(f.get()));
    EXPECT_EQ(kErrorAccessDenied, FileLastError());
    const DirHandle listing = DirExamine(Path(u"d-link"), u"*");
    ASSERT_NE(-1, listing);
    DirEntry entry;
    ASSERT_TRUE(DirNextEntry(listing, &entry));
    EXPECT_EQ(kEntryOutside, entry.kind);
    DirFinish(listing);
  }
  const DirHandle listing = DirExamine(folder_, u"*-link");
  ASSERT_NE(-1, listing);
  DirEntry entry;
  while (DirNextEntry(listing, &entry)) EXPECT_EQ(kEntryOutside, entry.kind) << TextToUtf8(entry.name);
  DirFinish(listing);
}

TEST_F(WindowsFiles, OutputTakesItsNameWhenCompleteAndNeverOverAnotherUnasked) {
  Make(u"old.txt", "old");
  const FileIdentity none;
  {
    FileOutput out;
    ASSERT_EQ(FileOutput::kExists, out.Open(Path(u"old.txt"), false, none));
  }
  {
    FileOutput out;
    ASSERT_EQ(FileOutput::kOk, out.Open(Path(u"old.txt"), true, none)) << out.ErrorText();
    ASSERT_EQ(FileOutput::kOk, out.Write("new", 3));
    EXPECT_EQ("old", Read(Path(u"old.txt"))) << "the old file stays until the new one is whole";
    ASSERT_EQ(FileOutput::kOk, out.Commit(1700000000));
  }
  EXPECT_EQ("new", Read(Path(u"old.txt")));
  {
    FileOutput out;
    ASSERT_EQ(FileOutput::kOk, out.OpenBelow(folder_, u"a/b/CON", false, none)) << out.ErrorText();
    ASSERT_EQ(FileOutput::kOk, out.Write("dev", 3));
    ASSERT_EQ(FileOutput::kOk, out.Commit(-1));
  }
  EXPECT_EQ("dev", Read(Path(u"a\\b\\CON")));
  {
    FileOutput out;
    ASSERT_EQ(FileOutput::kOk, out.Open(Path(u"gone.txt"), false, none));
    ASSERT_EQ(FileOutput::kOk, out.Write("x", 1));
  }
  // Not committed: nothing is left, under either name.
  const DirHandle listing = DirExamine(folder_, u"*gone*");
  DirEntry entry;
  EXPECT_FALSE(DirNextEntry(listing, &entry)) << TextToUtf8(entry.name);
  DirFinish(listing);
  ScopedFile same(FileOpenRead(Path(u"old.txt"), kShareRead | kShareWrite | kShareDelete));
  FileIdentity id;
  ASSERT_TRUE(FileGetIdentity(same.get(), &id));
  FileOutput out;
  EXPECT_EQ(FileOutput::kSameFile, out.Open(Path(u"old.txt"), true, id));
}

}  // namespace
