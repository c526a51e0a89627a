// One editor at a time: while another holder keeps a lock on the archive, an
// edit waits for it a bounded time and then fails with the archive untouched
// and a log line that names the archive; a listing waits for an editor but
// not for another reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "platform/files.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"

namespace {

std::string TwoEntries() {
  ts::FixtureArchive a;
  ts::FixtureEntry e1, e2;
  e1.name = "a.txt";
  e1.data = std::string(500, 'a');
  e2.name = "b.txt";
  e2.data = std::string(700, 'b');
  a.entries = {e1, e2};
  return ts::BuildZip(a);
}

class ZipHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CMLOG_SetLogLevel(3, u"packer_zip");
    ZIP_SetLockWait(200);
  }
  void TearDown() override { ZIP_SetLockWait(10000); }
};

int32_t List(const std::u16string& zip) {
  std::vector<EntryInfo> list;
  ZipModeArgs args;
  args.EntryList = &list;
  return _ZIP_Common(zip, PKZIP_Mode_GetEntryList, u"", 0, args, kNoFile);
}

TEST_F(ZipHoldTest, AnEditWaitsForTheHolderThenFailsUntouched) {
  ts::TempDir dir;
  const std::string bytes = TwoEntries();
  const std::u16string zip = ts::Put(dir, "a.zip", bytes);
  struct Case {
    const char* label;
    bool holderExclusive;
    int32_t (*run)(const std::u16string& zip);
    int32_t expected;
  };
  const Case cases[] = {
      {"removal behind a reader", false,
       [](const std::u16string& z) { return _ZIP_Remove(z, u"a.txt", kNoFile); }, ZIP_ERR_WRITE_FILE},
      {"removal behind an editor", true,
       [](const std::u16string& z) { return _ZIP_Remove(z, u"a.txt", kNoFile); }, ZIP_ERR_WRITE_FILE},
      {"date change behind a reader", false,
       [](const std::u16string& z) { return _ZIP_ModifyHeader(z, u"b.txt", 1664461858, -1, 0); },
       ZIP_ERR_WRITE_FILE},
      {"listing behind an editor", true, List, ZIP_ERR_READ_FILE},
      {"listing behind a reader", false, List, ZIP_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The other holder: a handle of its own, as another process of ours would
    // have, sharing as the module's opens do, so that the lock decides.
    const FileHandle other = FileOpenExistingReadWrite(zip, kShareRead | kShareWrite | kShareDelete);
    ASSERT_TRUE(c.holderExclusive ? FileLockExclusive(other, 0) : FileLockShared(other, 0));
    ts::LogTail log;
    EXPECT_EQ(c.expected, c.run(zip));
    EXPECT_EQ(bytes, ts::ReadFile(dir.Posix("a.zip")));
    if (c.expected != ZIP_OK) {
      EXPECT_TRUE(log.Contains("is held by another editor"));
      EXPECT_TRUE(log.Contains("a.zip<"));
    }
    FileClose(other);
  }
  // With the holder gone, the edit goes through.
  EXPECT_EQ(ZIP_OK, _ZIP_Remove(zip, u"a.txt", kNoFile));
}

// A waiting editor keeps new readers out: with a reader inside, an editor
// that waits makes a reader that comes after it wait too, and gets in as soon
// as the first reader leaves.
TEST_F(ZipHoldTest, AWaitingEditorHoldsBackNewReaders) {
  ts::TempDir dir;
  const std::u16string zip = ts::Put(dir, "a.zip", TwoEntries());
  ZIP_SetLockWait(5000);
  std::atomic<int> stage{0};
  std::thread inside([&] {
    ZipHold hold;
    EXPECT_EQ(ZIP_OK, hold.Take(zip, false));
    stage = 1;
    while (stage < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (stage < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int32_t edited = ZIP_NOT_OK;
  std::thread editor([&] {
    ZipHold hold;
    edited = hold.Take(zip, true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    ZIP_SetLockWait(300);
    ZipHold late;
    ZIP_ClearLastFailure();
    EXPECT_EQ(ZIP_ERR_READ_FILE, late.Take(zip, false));
    EXPECT_EQ(u"in use by another process", ZIP_LastFailure().What);
    EXPECT_EQ(zip, ZIP_LastFailure().File);
  }
  stage = 2;
  inside.join();
  editor.join();
  EXPECT_EQ(ZIP_OK, edited);
  // With nobody waiting, readers share the archive.
  ZipHold first, second;
  EXPECT_EQ(ZIP_OK, first.Take(zip, false));
  std::thread other([&] { EXPECT_EQ(ZIP_OK, second.Take(zip, false)); });
  other.join();
}

// The cause of a refusal is noted with the file it concerns: the journal
// that a full disk does not take, the archive that another process holds.
TEST_F(ZipHoldTest, ARefusalNotesItsCause) {
  ts::TempDir dir;
  const std::string bytes = TwoEntries();
  const std::u16string zip = ts::Put(dir, "a.zip", bytes);
  ZIP_ClearLastFailure();
  FileSetWriteFaultForTest(0);
  EXPECT_NE(ZIP_OK, _ZIP_Remove(zip, u"a.txt", kNoFile));
  FileSetWriteFaultForTest(-1);
  EXPECT_EQ(u"the disk is full", ZIP_LastFailure().What);
  EXPECT_EQ(ZIP_JournalPath(zip), ZIP_LastFailure().File);
  // The system's own words for a full disk ("No space left on device",
  // "Disk full."), as the file layer gives them for a write the fault cuts short.
  std::string diskFull;
  {
    ScopedFile scratch(FileCreatePrivate(dir.Win("scratch")));
    ASSERT_NE(kNoFile, scratch.get());
    FileSetWriteFaultForTest(0);
    EXPECT_EQ(0, FileWrite(scratch.get(), "x", 1));
    FileSetWriteFaultForTest(-1);
    ASSERT_EQ(kErrorDiskFull, FileLastError());
    diskFull = FileLastErrorText();
  }
  ASSERT_FALSE(diskFull.empty());
  EXPECT_EQ(diskFull, ZIP_LastFailure().System);
  EXPECT_EQ(bytes, ts::ReadFile(dir.Posix("a.zip")));

  const FileHandle other = FileOpenExistingReadWrite(zip, kShareRead | kShareWrite | kShareDelete);
  ASSERT_TRUE(FileLockShared(other, 0));
  ZIP_ClearLastFailure();
  EXPECT_EQ(ZIP_ERR_WRITE_FILE, _ZIP_Remove(zip, u"a.txt", kNoFile));
  FileClose(other);
  EXPECT_EQ(u"in use by another process", ZIP_LastFailure().What);
  EXPECT_EQ(zip, ZIP_LastFailure().File);
  // The first cause since the clear stands; a success notes nothing.
  ZIP_ClearLastFailure();
  EXPECT_EQ(ZIP_OK, _ZIP_Remove(zip, u"a.txt", kNoFile));
  EXPECT_TRUE(ZIP_LastFailure().empty());
}

}  // namespace
