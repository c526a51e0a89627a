// The ZIP writer as outside readers see its file: each entry whole in the
// file as soon as its add returns (the archive still without a directory),
// file entries that take exactly the size they were given, and with
// largeWrites the output in a few large writes and the archive whole after
// Close (names under the C library's locales, and links in the way:
// zip_writer_posix_test.cc).
#include "modules/zip_writer/zip_writer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/output.h"
#include "platform/text.h"
#include "support/program_folder.h"
#include "support/test_support.h"
#include "zip_writer_fixture.h"

namespace {

// The entries a reader finds walking the local headers from the start, as
// one would after a crash (there may be no central directory yet): for
// each, "name:data" in hex, its data inflated with zlib and checked against
// the CRC and sizes of its descriptor. The walk stops at the first thing
// that is no whole entry.
std::string WalkedEntries(const std::string& zip) {
  static const char kScript[] = R"PY(
import struct, sys, zlib
b = open(sys.argv[1], 'rb').read()
at = 0
while b[at:at + 4] == b'PK\x03\x04' and at + 30 <= len(b):
    flags, method = struct.unpack('<HH', b[at + 6:at + 10])
    n, e = struct.unpack('<HH', b[at + 26:at + 30])
    name = b[at + 30:at + 30 + n]
    start = at + 30 + n + e
    d = zlib.decompressobj(-15)
    data = d.decompress(b[start:])
    if not d.eof or method != 8 or not flags & 8:
        break
    rest = d.unused_data
    if rest[:4] != b'PK\x07\x08' or len(rest) < 16:
        break
    crc, csize, usize = struct.unpack('<III', rest[4:16])
    if crc != zlib.crc32(data) or usize != len(data):
        break
    print(name.hex() + ':' + data.hex())
    at = len(b) - len(rest) + 16
)PY";
  return ts::Run("python3 -c " + ts::Quote(kScript) + " " + ts::Quote(zip)).out;
}

std::string Walked(const std::string& name, const std::string& data) {
  return ts::Hex(name) + ":" + ts::Hex(data) + "\n";
}

using zw::Named;
using zw::NamesAndFlags;

TEST(ZipWriter, EveryEntryIsInTheFileWhenItsAddReturns) {
  ts::TempDir dir;
  const std::string zip = dir.Posix("out.zip");
  const std::string first = ts::TransportStream(64, 1);
  const std::string second = ts::TransportStream(10, 2);
  ts::WriteFile(dir.Posix("second.bin"), second + "not part of the entry");

  const ScopedFile file(FileCreateNew(dir.Win("out.zip"), 0644));
  ASSERT_NE(kNoFile, file.get());
  ZipWriter writer;
  ASSERT_EQ(1, writer.Open(file.get()));
  ASSERT_EQ(1, writer.AddMemory(Named("first.m2ts"), reinterpret_cast<const uint8_t*>(first.data()),
                                static_cast<int64_t>(first.size())));
  // The entry whole: local header, data, descriptor; no directory yet.
  std::string bytes = ts::ReadFile(zip);
  ASSERT_GE(bytes.size(), 30u);
  EXPECT_EQ(0, bytes.compare(0, 4, "PK\x03\x04", 4));
  EXPECT_NE(bytes.find("PK\x07\x08"), std::string::npos) << "the descriptor is written";
  EXPECT_EQ(bytes.find("PK\x01\x02"), std::string::npos);
  EXPECT_EQ(Walked("first.m2ts", first), WalkedEntries(zip));

  const ScopedFile source(FileOpenRead(dir.Win("second.bin"), kShareRead));
  ASSERT_EQ(
      1, writer.AddFromFile(Named("second.m2ts"), source.get(), static_cast<int64_t>(second.size()), false));
  EXPECT_EQ(Walked("first.m2ts", first) + Walked("second.m2ts", second), WalkedEntries(zip));

  ASSERT_EQ(1, writer.Close());
  const ts::CommandResult unzip = ts::Run("unzip -t " + ts::Quote(zip));
  EXPECT_EQ(0, unzip.exitCode) << unzip.out;
  EXPECT_EQ(ts::Hex("first.m2ts") + " 0\n" + ts::Hex("second.m2ts") + " 0\ntestzip=None\n",
            NamesAndFlags(zip));
}

// An entry's times past 2038 keep it past 2038 (libarchive, where time_t is
// 32 bits wide, gets the last moment it can hold), never wrapped to 1901 and
// from there to the first DOS date.
TEST(ZipWriter, TimesPast2038StayPast2038) {
  ts::TempDir dir;
  const std::string zip = dir.Posix("out.zip");
  const ScopedFile file(FileCreateNew(dir.Win("out.zip"), 0644));
  ASSERT_NE(kNoFile, file.get());
  ZipWriter writer;
  ASSERT_EQ(1, writer.Open(file.get()));
  FileInfo times;
  times.modifiedSeconds = times.accessedSeconds = times.changedSeconds = 2225620800;  // 2040-07-11 12:00 UTC
  ZipWriterEntry entry = Named("late.txt");
  entry.times = &times;
  const std::string data = "late";
  ASSERT_EQ(1, writer.AddMemory(entry, reinterpret_cast<const uint8_t*>(data.data()),
                                static_cast<int64_t>(data.size())));
  ASSERT_EQ(1, writer.Close());
  const ts::CommandResult year = ts::Run(
      "python3 -c " +
      ts::Quote("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).getinfo('late.txt').date_time[0])") +
      " " + ts::Quote(zip));
  ASSERT_EQ(0, year.exitCode) << year.out;
  EXPECT_GE(std::atoi(year.out.c_str()), 2038) << year.out;
}

// A file entry takes exactly the size given: a source that ends early fails
// the add; one that goes on fails it only when the whole file was asked for.
TEST(ZipWriter, FileEntriesTakeExactlyTheirSize) {
  struct Row {
    const char* label;
    size_t fileSize;
    int64_t entrySize;
    bool wholeFile;
    int result;
  };
  const std::vector<Row> rows = {
      {"exact, whole file", 5000, 5000, true, 1},
      {"longer, a head of it", 5000, 3000, false, 1},
      {"longer, whole file asked", 5000, 3000, true, 0},
      {"shorter", 2000, 3000, false, 0},
      {"empty", 0, 0, true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ts::TempDir dir;
    const std::string data = ts::Noise(row.fileSize, 7);
    ts::WriteFile(dir.Posix("source.bin"), data);
    const ScopedFile file(FileCreateNew(dir.Win("out.zip"), 0644));
    const ScopedFile source(FileOpenRead(dir.Win("source.bin"), kShareRead));
    ZipWriter writer;
    ASSERT_EQ(1, writer.Open(file.get()));
    EXPECT_EQ(row.result, writer.AddFromFile(Named("entry.bin"), source.get(), row.entrySize, row.wholeFile));
    writer.Close();
    if (row.result == 1) {
      EXPECT_TRUE(ts::SameBytes(data.substr(0, static_cast<size_t>(row.entrySize)),
                                ts::Run("unzip -p " + ts::Quote(dir.Posix("out.zip")) + " entry.bin").out));
    }
  }
}

// The archive is made where it is asked for, never over what has its name
// (a link to another file or to nowhere: zip_writer_posix_test.cc).
TEST(ZipWriter, NewFilesAreNeverMadeOverANameTaken) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("taken.zip"), "older");
  EXPECT_EQ(kNoFile, FileCreateNew(dir.Win("taken.zip"), 0644));
  EXPECT_EQ(static_cast<uint32_t>(kErrorFileExists), FileLastError());
  EXPECT_EQ("older", ts::ReadFile(dir.Posix("taken.zip")));
  EXPECT_EQ(kNoFile, FileCreateNew(dir.Win("no-folder/new.zip"), 0644));
  EXPECT_NE(static_cast<uint32_t>(kErrorFileExists), FileLastError());
}

}  // namespace

// With largeWrites the output goes to the file in a few large writes: small
// entries stay in the writer until Close, a large one goes out in pieces as
// it is compressed, and after Close the archive is whole; a write that fails
// (a full disk) is reported by Close, and nothing after it is written.
TEST(ZipWriter, LargeWritesGatherTheOutputUntilClose) {
  struct Row {
    const char* label;
    int64_t faultAfter;  // -1: none
  };
  for (const Row& row : {Row{"no fault", -1}, Row{"disk full", 3'000'000}}) {
    SCOPED_TRACE(row.label);
    ts::TempDir dir;
    const std::string zip = dir.Posix("out.zip");
    const std::string big = ts::Noise(0x500000, 3);
    ts::WriteFile(dir.Posix("big.bin"), big);
    const ScopedFile file(FileCreateNew(dir.Win("out.zip"), 0644));
    ZipWriter writer;
    ASSERT_EQ(1, writer.Open(file.get(), true));
    const int64_t writesBefore = FileWriteCallsForTest();
    std::string expected;
    for (int i = 0; i < 300; ++i) {
      const std::string name = "small" + std::to_string(i);
      const std::string data = "entry " + std::to_string(i);
      ASSERT_EQ(1, writer.AddMemory(Named(name), reinterpret_cast<const uint8_t*>(data.data()),
                                    static_cast<int64_t>(data.size())));
      expected += Walked(name, data);
    }
    EXPECT_EQ(0u, ts::ReadFile(zip).size()) << "300 small entries are still in the writer";
    FileSetWriteFaultForTest(row.faultAfter);
    const ScopedFile source(FileOpenRead(dir.Win("big.bin"), kShareRead));
    writer.AddFromFile(Named("big.bin"), source.get(), static_cast<int64_t>(big.size()), true);
    const int64_t length = static_cast<int64_t>(ts::ReadFile(zip).size());
    EXPECT_GT(length, 0x100000) << "the large entry's pieces go out as they gather";
    const int closed = writer.Close();
    FileSetWriteFaultForTest(-1);
    const int64_t writes = FileWriteCallsForTest() - writesBefore;
    if (row.faultAfter >= 0) {
      EXPECT_EQ(0, closed);
      EXPECT_LE(static_cast<int64_t>(ts::ReadFile(zip).size()), row.faultAfter + 0x100000);
      continue;
    }
    EXPECT_EQ(1, closed);
    EXPECT_LE(writes, 8) << "the output of 301 entries in a few writes";
    EXPECT_EQ(expected + Walked("big.bin", big), WalkedEntries(zip));
    const ts::CommandResult unzip = ts::Run("unzip -tqq " + ts::Quote(zip));
    EXPECT_EQ(0, unzip.exitCode) << unzip.out;
  }
}
