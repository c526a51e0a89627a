// The names ZipWriter stores, the same on every platform: a name of bytes
// as its bytes without bit 11, a UTF-8 name outside ASCII as its bytes with
// bit 11 in both its local and its central header, in any mix within one
// archive and in either output mode (straight to the file, or gathered into
// large writes). Judged by the headers themselves and by Python's zipfile and
// unzip -t, which nobody here wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "modules/zip_writer/zip_writer.h"
#include "platform/files.h"
#include "platform/output.h"
#include "support/test_support.h"
#include "support/test_system.h"

namespace {

struct Name {
  const char* label;
  std::string bytes;
  bool utf8;     // what the caller asks for
  bool flagged;  // bit 11 expected
};

// A UTF-8 name between names of bytes, and the other way round: the marks
// must follow each entry, not the archive.
const std::vector<Name> kNames = {
    {"Latin-1 bytes",
     "Gr\xFC\xDF"
     "e.m2ts",
     false, false},
    {"CJK in UTF-8", "\xE6\xBC\xA2\xE5\xAD\x97.m2ts", true, true},
    {"bytes 0x80 to 0xFF", "raw\x80\x9F\xFF.bin", false, false},
    {"ASCII asked as UTF-8", "plain.txt", true, false},
    {"beyond the BMP in UTF-8", "d/\xF0\x9F\x98\x80 \xC3\xA9.txt", true, true},
    {"Latin-1 letters in UTF-8",
     "Gr\xC3\xBC\xC3\x9F"
     "e.txt",
     true, true},
    {"ASCII", "log.txt", false, false},
};

uint32_t Le(const std::string& raw, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(raw[at + i]);
  return v;
}

struct Stored {
  uint16_t centralFlags = 0, localFlags = 0;
  std::string centralName, localName;
};

// Every entry as the central directory and the local headers it points at hold it.
std::vector<Stored> ReadHeaders(const std::string& raw) {
  std::vector<Stored> out;
  const size_t end = raw.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > raw.size()) return out;
  size_t at = Le(raw, end + 16, 4);
  const uint32_t count = Le(raw, end + 10, 2);
  for (uint32_t i = 0; i < count && at + 46 <= raw.size(); ++i) {
    if (raw.compare(at, 4, "PK\x01\x02", 4) != 0) break;
    Stored s;
    s.centralFlags = static_cast<uint16_t>(Le(raw, at + 8, 2));
    const uint32_t n = Le(raw, at + 28, 2), m = Le(raw, at + 30, 2), k = Le(raw, at + 32, 2);
    s.centralName = raw.substr(at + 46, n);
    const size_t local = Le(raw, at + 42, 4);
    if (local + 30 <= raw.size() && raw.compare(local, 4, "PK\x03\x04", 4) == 0) {
      s.localFlags = static_cast<uint16_t>(Le(raw, local + 6, 2));
      s.localName = raw.substr(local + 30, Le(raw, local + 26, 2));
    }
    out.push_back(s);
    at += 46 + n + m + k;
  }
  return out;
}

class ZipWriterNames : public ::testing::TestWithParam<bool> {};

TEST_P(ZipWriterNames, EachNameAsItsBytesUtf8OnesMarkedInBothHeaders) {
  ts::TempDir dir;
  const std::string path = dir.Posix("names.zip");
  {
    ScopedFile file(FileCreateNew(dir.Win("names.zip"), 0644));
    ASSERT_TRUE(FileIsOpen(file.get()));
    ZipWriter writer;
    ASSERT_EQ(1, writer.Open(file.get(), GetParam()));
    for (const Name& n : kNames) {
      ZipWriterEntry entry;
      entry.name = n.bytes;
      entry.utf8 = n.utf8;
      const std::string data = std::string(n.label) + " " + ts::Noise(300, 1);
      ASSERT_EQ(1, writer.AddMemory(entry, reinterpret_cast<const uint8_t*>(data.data()),
                                    static_cast<int64_t>(data.size())))
          << n.label;
    }
    ASSERT_EQ(1, writer.Close());
  }
  const std::vector<Stored> stored = ReadHeaders(ts::ReadFile(path));
  ASSERT_EQ(kNames.size(), stored.size());
  for (size_t i = 0; i < kNames.size(); ++i) {
    SCOPED_TRACE(kNames[i].label);
    EXPECT_EQ(ts::Hex(kNames[i].bytes), ts::Hex(stored[i].centralName));
    EXPECT_EQ(ts::Hex(kNames[i].bytes), ts::Hex(stored[i].localName));
    EXPECT_EQ(kNames[i].flagged, (stored[i].centralFlags & 0x800) != 0);
    EXPECT_EQ(kNames[i].flagged, (stored[i].localFlags & 0x800) != 0);
    // Nothing else of the flags is touched: the data descriptor's bit stays.
    EXPECT_EQ(0x8, stored[i].centralFlags & ~0x800);
    EXPECT_EQ(stored[i].centralFlags, stored[i].localFlags);
  }

  // Python reads each name as UTF-8 where bit 11 says so, else as CP437:
  // encoded back the same way, it must give the bytes stored.
  const ts::CommandResult python = ts::Run(
      "python3 -c \"import sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "    u = i.flag_bits & 0x800\n"
      "    print(1 if u else 0, i.filename.encode('utf-8' if u else 'cp437').hex())\" " +
      ts::Quote(path));
  ASSERT_EQ(0, python.exitCode) << python.out;
  std::string expected;
  for (const Name& n : kNames) expected += std::string(n.flagged ? "1 " : "0 ") + ts::Hex(n.bytes) + "\n";
  EXPECT_EQ(expected, python.out);
  const ts::CommandResult unzip = ts::Run("unzip -tqq " + ts::Quote(path));
  EXPECT_EQ(0, unzip.exitCode) << unzip.out;
}

INSTANTIATE_TEST_SUITE_P(Output, ZipWriterNames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "LargeWrites" : "Straight");
                         });

}  // namespace
