// One editor at a time: while another holder keeps a lock on the archive, an
// edit waits for it a bounded time and then fails with the archive untouched
// and a log line that names the archive; a listing waits for an editor but
// not for another reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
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
    _ZIP_SetLockWait(200);
  }
  void TearDown() override { _ZIP_SetLockWait(10000); }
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
    // The other holder: a handle of its own, as another process would have.
    const FileHandle other = FileOpenExistingReadWrite(zip, kShareRead);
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

}  // namespace
