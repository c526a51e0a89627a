// The ZIP writer where POSIX alone can show it: a new file where a symbolic
// link has the name is never made through the link (links made with
// symlink(2)), and the names' bytes and their UTF-8 flag are the same in the
// C locale and a UTF-8 one (the C library's locales; on Windows, MSVCRT has
// no UTF-8 locale, so a UTF-8 name outside ASCII is refused: codeset.h).
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "modules/zip_writer/zip_writer.h"
#include "platform/files.h"
#include "platform/output.h"
#include "support/test_support.h"
#include "zip_writer_fixture.h"

namespace {

using zw::Named;
using zw::NamesAndFlags;

TEST(ZipWriter, NewFilesAreNeverMadeThroughALink) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("target.txt"), "target");
  ASSERT_EQ(0, symlink(dir.Posix("target.txt").c_str(), dir.Posix("link.zip").c_str()));
  ASSERT_EQ(0, symlink(dir.Posix("nowhere").c_str(), dir.Posix("dangling.zip").c_str()));
  for (const char* name : {"link.zip", "dangling.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kNoFile, FileCreateNew(dir.Win(name), 0644));
    EXPECT_EQ(static_cast<uint32_t>(kErrorFileExists), FileLastError());
  }
  EXPECT_EQ("target", ts::ReadFile(dir.Posix("target.txt")));
  EXPECT_FALSE(ts::Exists(dir.Posix("nowhere")));
}

// Bit 11 is set exactly for a non-ASCII name given as UTF-8, and the bytes
// are stored unconverted, in the C locale and in a UTF-8 one alike.
TEST(ZipWriter, NameBytesAndTheirUtf8FlagDoNotDependOnTheLocale) {
  struct Row {
    std::string name;
    bool utf8;
    int flag;
  };
  const std::vector<Row> rows = {
      {"plain.m2ts", true, 0},                      // ASCII: no flag even when asked
      {"caf\xE9.m2ts", false, 0},                   // one byte per character
      {"\xE6\x97\xA5\xE6\x9C\xAC.m2ts", true, 1},   // 日本 as UTF-8
      {"\xE4\xB8\xAD\xE5\x9B\xBD.m2ts", false, 0},  // UTF-8 bytes, not said to be
      {"\xF0\x9F\x8E\xAC/\xE2\x80\xAE"
       "x.m2ts",
       true, 1},  // emoji folder, U+202E
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    const char* set = std::setlocale(LC_ALL, locale);
    if (set == nullptr) {
      std::printf("no locale %s here\n", locale);
      continue;
    }
    ts::TempDir dir;
    const std::string zip = dir.Posix("names.zip");
    const ScopedFile file(FileCreateNew(dir.Win("names.zip"), 0644));
    ZipWriter writer;
    ASSERT_EQ(1, writer.Open(file.get()));
    std::string expected;
    for (const Row& row : rows) {
      ASSERT_EQ(1, writer.AddMemory(Named(row.name, row.utf8), reinterpret_cast<const uint8_t*>("x"), 1));
      // zipfile reads a name without the flag as code page 437: its bytes come back as they are.
      expected += ts::Hex(row.name) + " " + std::to_string(row.flag) + "\n";
    }
    ASSERT_EQ(1, writer.Close());
    EXPECT_EQ(expected + "testzip=None\n", NamesAndFlags(zip));
    std::setlocale(LC_ALL, "C");
  }
}

}  // namespace
