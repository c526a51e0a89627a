// The end-record locator answers exactly what a backward search of the whole
// file answers, whether the record lies in the archive's tail or not.
#include <string>

#include "modules/common_hex/common_hex.h"
#include "modules/packer_zip/zip_internal.h"
#include "support/test_support.h"

namespace {

// The 18 zero bytes fill the record to its fixed 22 bytes, so its comment length reads 0 even in
// the cases where text follows it.
const std::string kEocd = std::string("PK\x05\x06", 4) + std::string(18, '\0');

struct Case {
  const char* label;
  std::string bytes;
  int64_t expected;
};

TEST(ZipEndRecord, SameAnswerAsTheWholeSearch) {
  const std::string body(200000, 'x');
  const Case cases[] = {
      {"record at the end", body + kEocd, 200000},
      {"record followed by a short comment", body + kEocd + "comment", 200000},
      {"signature inside the comment is the last one", body + kEocd + "ab" + kEocd.substr(0, 4) + "cd",
       200000 + 22 + 2},
      {"record farther from the end than any comment", kEocd + body, 0},
      {"record across the start of the tail",
       body.substr(0, 200000 - 65557 - 2) + kEocd + std::string(65557 - 20, 'y'), 200000 - 65557 - 2},
      {"no record", body, -1},
      {"no record in a file shorter than the tail", std::string(1000, 'x'), -1},
      {"three bytes", "PK\x05", -1},
      {"empty file", "", -1},
  };
  ts::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ts::WriteFile(dir.Posix("a.zip"), c.bytes);
    const FileHandle file = FileOpenRead(dir.Win("a.zip"), kShareRead);
    ASSERT_NE(kNoFile, file);
    const int64_t length = FileLength(file);
    EXPECT_EQ(c.expected, ZIP_FindEndRecord(file, length));
    EXPECT_EQ(CMHEX_FindHexInFileHdl(file, u"504B0506", length, 1, nullptr),
              ZIP_FindEndRecord(file, length));
    FileClose(file);
  }
}

}  // namespace
