// The file region primitives on real files: every case compares the whole
// file with a model of what the operation must leave, and counts the write
// calls where the chunking matters.
#include <cstring>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace {

// Bytes that differ from their neighbours, so a chunk landing one place off
// or twice shows up in a comparison.
std::string Pattern(int64_t length, uint32_t seed) {
  std::string bytes(static_cast<size_t>(length), '\0');
  // The same length and seed give the same bytes each time, so a test can call Pattern again for
  // its expectation instead of keeping a copy. Unsigned arithmetic wraps by definition, so the
  // overflow here is intended.
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after a short period.
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Owns the handle for the length of a scope. Declare it after the TempDir, so that it is destroyed
// first and the file is closed before its directory goes away. Sharing for reading lets the tests
// compare the file's contents while the handle is still open.
class Handle {
 public:
  explicit Handle(const std::u16string& path) : file_(FileOpenReadWrite(path, kShareRead)) {}
  ~Handle() {
    // The open may have failed, in which case there is nothing to close.
    if (FileIsOpen(file_)) FileClose(file_);
  }
  FileHandle get() const { return file_; }

 private:
  FileHandle file_;
};

// Write calls made on the files under test since `before`; each log line
// written meanwhile is one write call of its own.
int64_t DataWrites(int64_t before, const ts::LogTail& log) {
  // A call that writes one chunk and n log lines raises the counter by n + 1, which leaves 1. The
  // tail must begin next to the `before` reading: a line logged between the two would be
  // subtracted without having been counted.
  return FileWriteCallsForTest() - before - static_cast<int64_t>(log.Lines().size());
}

// Makes every write short after `bytes` more bytes, and turns the fault off
// again however a test ends. The log file is written through the same layer,
// so the module is silenced meanwhile: the budget is the data's alone.
struct WriteFault {
  explicit WriteFault(int64_t bytes) {
    // Silence first, then arm the fault, so that no log line can use up part of the budget.
    CMLOG_SetLogLevel(-1, u"packer_zip");
    FileSetWriteFaultForTest(bytes);
  }
  ~WriteFault() {
    // The reverse order: writing works again before the module may log.
    FileSetWriteFaultForTest(-1);
    CMLOG_SetLogLevel(4, u"packer_zip");
  }
};

// The counts below fit chunks of 10,000,000 bytes: 25,000,000 bytes take two full chunks and one
// of 5,000,000. Anything smaller than a chunk would never reach the loop's second round.
constexpr int64_t kBig = 25'000'000;

// ---------------------------------------------------------------- cut
struct DropCase {
  const char* label;
  int64_t length, offset, size;
  int32_t status;
  int64_t writes;  // write calls, -1 not counted
  const char* logged;
};

// A cut moves the bytes behind the region down and then shortens the file, so the writes count
// only the chunks of that tail. 10 bytes at 5 of 100 move 85 bytes in one write; a region that
// reaches the end has no tail and needs none. In the big file, 20 bytes at 9,999,990 leave a tail
// of 14,999,990, which makes two chunks. Offset plus size may equal the length but not exceed it.
TEST(ZipRegions, DropDataFromFileHdl) {
  const DropCase cases[] = {
      {"10 bytes at 5 of 100", 100, 5, 10, ZIP_OK, 1, ""},
      {"region ending at the end truncates", 100, 90, 10, ZIP_OK, 0, ""},
      {"whole file", 100, 0, 100, ZIP_OK, 0, ""},
      {"size 0 changes nothing", 100, 50, 0, ZIP_OK, 0, ""},
      {"one byte beyond the end", 100, 91, 10, ZIP_ERR_INVALID, 0,
       "_ZIP_DropDataFromFileHdl (433) / ERROR! Invalid ReadOffset >101< (Offset >91< Size >10<) - is beyond "
       "file "
       "boundaries >100<"},
      {"negative offset", 100, -1, 5, ZIP_ERR_INVALID, 0, "is beyond file boundaries"},
      {"negative size", 100, 10, -5, ZIP_ERR_INVALID, 0, "is beyond file boundaries"},
      {"25,000,000 bytes, 1 at 0: three chunks", kBig, 0, 1, ZIP_OK, 3, ""},
      {"25,000,000 bytes, 20 across the first chunk end", kBig, 9'999'990, 20, ZIP_OK, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ts::TempDir dir;
    const std::string original = Pattern(c.length, 7);
    ts::WriteFile(dir.Posix("f"), original);
    std::string expected = original;
    // A refused call must leave the original, so the model changes only on success.
    if (c.status == ZIP_OK) expected.erase(static_cast<size_t>(c.offset), static_cast<size_t>(c.size));

    ts::LogTail log;
    Handle h(dir.Win("f"));
    const int64_t writesBefore = FileWriteCallsForTest();
    EXPECT_EQ(c.status, _ZIP_DropDataFromFileHdl(h.get(), c.offset, c.size));
    if (c.writes >= 0) {
      EXPECT_EQ(c.writes, DataWrites(writesBefore, log));
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 25 MB of bytes.
    EXPECT_TRUE(ts::ReadFile(dir.Posix("f")) == expected);
    EXPECT_EQ(static_cast<int64_t>(expected.size()), ts::SizeOf(dir.Posix("f")));
    if (*c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
    }
  }
}

// The call line prints the handle in decimal but offset and size as 16 hex digits: 500 is 0x1F4
// and 16 is 0x10.
TEST(ZipRegions, CallLineShowsHexOffsets) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("f"), Pattern(1000, 1));
  Handle h(dir.Win("f"));
  ts::LogTail log;
  ASSERT_EQ(ZIP_OK, _ZIP_DropDataFromFileHdl(h.get(), 500, 16));
  EXPECT_TRUE(log.Contains("_ZIP_DropDataFromFileHdl (420) / >>> FileHdl >" + std::to_string(h.get()) +
                           "< Offset >0x00000000000001F4< Size >0x0000000000000010<"));
}

// ---------------------------------------------------------------- gap
struct GapCase {
  const char* label;
  // A bufferSize of 0 goes with a null buffer and leaves the buffer to the module.
  int64_t length, offset, size, bufferSize;
  int32_t status;
  int64_t writes;
};

// A gap costs one write to extend the file plus one for each chunk of the tail. With the 3-byte
// buffer, 18 bytes behind offset 2 take six chunks, so 7 writes; at the very end there is no tail
// and only the extension remains. That small buffer also checks the direction: the gap is 5, so
// moving the first chunk first would overwrite bytes at 7 that have not been read yet.
TEST(ZipRegions, InsertGapIntoFileHdl) {
  const GapCase cases[] = {
      {"4 at 10 of 20", 20, 10, 4, 0, ZIP_OK, 2},
      {"at the very end: zeros appended", 20, 20, 5, 0, ZIP_OK, 1},
      {"size 0 changes nothing", 20, 10, 0, 0, ZIP_OK, 0},
      {"gap wider than the tail", 20, 18, 10, 0, ZIP_OK, 2},
      {"borrowed 3-byte buffer: six chunks", 20, 2, 5, 3, ZIP_OK, 7},
      {"empty file", 0, 0, 8, 0, ZIP_OK, 1},
      {"25,000,000 bytes, 7 at 0: three chunks", kBig, 0, 7, 0, ZIP_OK, 4},
      {"offset beyond the end", 20, 21, 4, 0, ZIP_ERR_INVALID, 0},
      {"negative offset", 20, -1, 4, 0, ZIP_ERR_INVALID, 0},
      {"negative size", 20, 5, -1, 0, ZIP_ERR_INVALID, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ts::TempDir dir;
    const std::string original = Pattern(c.length, 3);
    ts::WriteFile(dir.Posix("f"), original);
    // The gap keeps its old bytes, or zeros where the file grew.
    std::string expected = original;
    if (c.status == ZIP_OK && c.size > 0) {
      expected.append(static_cast<size_t>(c.size), '\0');
      // Lays the old tail over the end of the lengthened string. For 10 at 18 of 20 the result has
      // 30 bytes: 18 and 19 keep their old values, 20 to 27 are zeros, and 28 and 29 repeat the
      // old last two.
      expected.replace(static_cast<size_t>(c.offset + c.size), original.size() - c.offset,
                       original.substr(static_cast<size_t>(c.offset)));
    }
    // The caller keeps ownership of a borrowed buffer, so it has to live until the call returns.
    std::vector<uint8_t> borrowed(static_cast<size_t>(c.bufferSize));
    ts::LogTail log;
    Handle h(dir.Win("f"));
    const int64_t writesBefore = FileWriteCallsForTest();
    EXPECT_EQ(c.status, _ZIP_InsertGapIntoFileHdl(h.get(), c.offset, c.size, c.bufferSize,
                                                  c.bufferSize ? borrowed.data() : nullptr));
    EXPECT_EQ(c.writes, DataWrites(writesBefore, log));
    EXPECT_TRUE(ts::ReadFile(dir.Posix("f")) == expected);
  }
}

// ---------------------------------------------------------------- copy
struct CopyCase {
  const char* label;
  int64_t srcLength, srcOffset, srcSize;
  // preAlloc is the number of destination bytes from dstOffset on that the copy may replace.
  int64_t dstLength, dstOffset, preAlloc;
  int32_t status;
  int64_t writes;
  const char* logged;
};

// The reservation is first brought to SrcSize, then the data is written. 100 over 150 cuts 50 (one
// write for the tail) and writes once, so 2. 100 over 60 opens a gap of 40 (extension and tail)
// and writes once, so 3. An equal size needs the data write alone. Behind the end, one more write
// pads with zeros. A reservation that ends exactly at the file's length, 390 + 10 of 400, is
// refused.
TEST(ZipRegions, CopyDataFromFile2FileHdl) {
  const CopyCase cases[] = {
      {"100 over 150: 50 cut behind", 300, 10, 100, 400, 50, 150, ZIP_OK, 2,
       "There's more size pre-allocated as we need - remove the additional space"},
      {"100 over 60: 40-byte gap", 300, 10, 100, 400, 50, 60, ZIP_OK, 3, ""},
      {"100 over 100: in place", 300, 10, 100, 400, 50, 100, ZIP_OK, 1, ""},
      {"insert at the start", 300, 0, 100, 400, 0, 0, ZIP_OK, 3, ""},
      {"append at the end", 300, 200, 100, 400, 400, 0, ZIP_OK, 1, ""},
      {"append behind the end: zero padding", 300, 0, 100, 400, 410, 0, ZIP_OK, 2, ""},
      {"reservation reaching the end", 300, 0, 100, 400, 390, 10, ZIP_ERR_WRONG_PARAMETER, 0,
       "ERROR! If the Dst is outside the current file nothing can be pre-allocated!"},
      {"SrcSize 0", 300, 0, 0, 400, 0, 0, ZIP_ERR_WRONG_PARAMETER, 0,
       "_ZIP_CopyDataFromFile2FileHdl (574) / ERROR! Invalid SrcSize! >0< Filesize >300<"},
      {"source region beyond the source", 300, 250, 100, 400, 0, 100, ZIP_ERR_INVALID, 0,
       "is beyond file boundaries >300<"},
      {"negative source offset", 300, -1, 100, 400, 0, 100, ZIP_ERR_INVALID, 0, ""},
      {"negative reservation", 300, 0, 100, 400, 0, -1, ZIP_ERR_INVALID, 0, ""},
      {"negative destination", 300, 0, 100, 400, -5, 0, ZIP_ERR_INVALID, 0, ""},
      {"25,000,000 bytes in three chunks", kBig, 0, kBig, 400, 400, 0, ZIP_OK, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ts::TempDir dir;
    const std::string src = Pattern(c.srcLength, 11);
    const std::string dst = Pattern(c.dstLength, 12);
    ts::WriteFile(dir.Posix("src"), src);
    ts::WriteFile(dir.Posix("dst"), dst);
    std::string expected = dst;
    if (c.status == ZIP_OK) {
      const auto off = static_cast<size_t>(c.dstOffset);
      expected = dst.substr(0, std::min(off, dst.size()));
      // A destination of 410 in a file of 400 leaves ten bytes that belong to neither file; they
      // must read as zeros.
      if (off > dst.size()) expected.append(off - dst.size(), '\0');
      expected += src.substr(static_cast<size_t>(c.srcOffset), static_cast<size_t>(c.srcSize));
      // What follows the reservation is kept: 50 + 100 + the 200 bytes from offset 200 on give 350
      // for the first case. The condition also keeps substr from throwing when the destination
      // lies behind the end.
      if (off + c.preAlloc < dst.size()) expected += dst.substr(off + static_cast<size_t>(c.preAlloc));
    }
    ts::LogTail log;
    Handle h(dir.Win("dst"));
    const int64_t writesBefore = FileWriteCallsForTest();
    EXPECT_EQ(c.status, _ZIP_CopyDataFromFile2FileHdl(dir.Win("src"), c.srcOffset, c.srcSize, h.get(),
                                                      c.dstOffset, c.preAlloc));
    if (c.writes >= 0) {
      EXPECT_EQ(c.writes, DataWrites(writesBefore, log));
    }
    EXPECT_TRUE(ts::ReadFile(dir.Posix("dst")) == expected);
    // The source is only read, even when the call is refused.
    EXPECT_TRUE(ts::ReadFile(dir.Posix("src")) == src);
    if (*c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
    }
  }
}

TEST(ZipRegions, CopyRefusesBadHandlesAndSources) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("src"), Pattern(100, 1));
  ts::WriteFile(dir.Posix("dst"), Pattern(100, 2));
  // The size is refused before the handle is even looked at.
  EXPECT_EQ(ZIP_ERR_WRONG_PARAMETER, _ZIP_CopyDataFromFile2FileHdl(dir.Win("src"), 0, 0, kNoFile, 0, 0));
  // With a usable size the missing handle is what gets refused, under another status.
  EXPECT_EQ(ZIP_ERR_INVALID, _ZIP_CopyDataFromFile2FileHdl(dir.Win("src"), 0, 10, kNoFile, 0, 0));
  Handle h(dir.Win("dst"));
  ts::LogTail log;
  // An unreadable source has to be noticed before the destination is cut or widened, which the
  // comparison below confirms.
  EXPECT_EQ(ZIP_ERR_READ_FILE, _ZIP_CopyDataFromFile2FileHdl(dir.Win("missing"), 0, 10, h.get(), 0, 0));
  EXPECT_TRUE(log.Contains("_ZIP_CopyDataFromFile2FileHdl (587) / ERROR! Couldn't read source file"));
  EXPECT_EQ(Pattern(100, 2), ts::ReadFile(dir.Posix("dst")));
  EXPECT_EQ(ZIP_ERR_INVALID, _ZIP_DropDataFromFileHdl(kNoFile, 0, 1));
  EXPECT_EQ(ZIP_ERR_INVALID, _ZIP_InsertGapIntoFileHdl(kNoFile, 0, 1, 0, nullptr));
}

// ---------------------------------------------------------------- short writes
TEST(ZipRegions, ShortWritesFail) {
  struct Case {
    const char* label;
    int64_t faultAfter;
    // A plain function pointer is enough because none of the lambdas captures anything.
    int (*run)(const ts::TempDir&, FileHandle);
  };
  const Case cases[] = {
      {"cut", 50, [](const ts::TempDir&, FileHandle h) { return _ZIP_DropDataFromFileHdl(h, 5, 10); }},
      {"gap extension", 0,
       [](const ts::TempDir&, FileHandle h) { return _ZIP_InsertGapIntoFileHdl(h, 5, 10, 0, nullptr); }},
      {"gap chunk", 5,
       [](const ts::TempDir&, FileHandle h) { return _ZIP_InsertGapIntoFileHdl(h, 5, 10, 0, nullptr); }},
      {"copy", 20,
       [](const ts::TempDir& d, FileHandle h) {
         return _ZIP_CopyDataFromFile2FileHdl(d.Win("src"), 0, 50, h, 10, 50);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ts::TempDir dir;
    ts::WriteFile(dir.Posix("src"), Pattern(100, 1));
    ts::WriteFile(dir.Posix("f"), Pattern(100, 2));
    Handle h(dir.Win("f"));
    // Armed once the files are prepared and open. As the last object declared it is destroyed
    // first, so the fault is off before the handle closes.
    WriteFault fault(c.faultAfter);
    EXPECT_EQ(ZIP_ERR_WRITE_FILE, c.run(dir, h.get()));
  }
}

// ---------------------------------------------------------------- block moves
TEST(ZipRegions, MoveDataInFile) {
  struct Case {
    const char* label;
    // dst is an offset in the file as it stands after the block was cut out. Moving 10 bytes from
    // 20 to 50 therefore puts them in front of the byte that was at 60, and 90 is the very end of
    // a 100-byte file.
    int64_t src, dst, size;
    int32_t status;
  };
  const Case cases[] = {
      {"towards the start", 60, 20, 10, ZIP_OK},
      {"towards the end (target counted after the cut)", 20, 50, 10, ZIP_OK},
      {"to the very end", 0, 90, 10, ZIP_OK},
      {"size 0", 10, 20, 0, ZIP_ERR_ALLOC_MEM},
      {"block beyond the end", 95, 0, 10, ZIP_ERR_READ_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ts::TempDir dir;
    const std::string original = Pattern(100, 5);
    ts::WriteFile(dir.Posix("f"), original);
    std::string expected = original;
    if (c.status == ZIP_OK) {
      const std::string block = expected.substr(static_cast<size_t>(c.src), static_cast<size_t>(c.size));
      // Cut first, insert second: the order gives dst its meaning. With the two swapped, a move
      // towards the end would land 10 bytes too early.
      expected.erase(static_cast<size_t>(c.src), static_cast<size_t>(c.size));
      expected.insert(static_cast<size_t>(c.dst), block);
    }
    Handle h(dir.Win("f"));
    EXPECT_EQ(c.status, _ZIP_MoveDataInFile(h.get(), c.src, c.dst, c.size));
    EXPECT_TRUE(ts::ReadFile(dir.Posix("f")) == expected);
  }
}

TEST(ZipRegions, MoveDataInFileKeepsTheBlockWhenTheGapFails) {
  ts::TempDir dir;
  const std::string original = Pattern(100, 5);
  ts::WriteFile(dir.Posix("f"), original);
  Handle h(dir.Win("f"));
  ts::LogTail log;
  // After the 10-byte cut the file has 90 bytes: 95 is outside it.
  EXPECT_EQ(ZIP_ERR_INVALID, _ZIP_MoveDataInFile(h.get(), 40, 95, 10));
  EXPECT_TRUE(log.Contains("_ZIP_MoveDataInFile (1806) / ERROR! Couldn't insert gap"));
  EXPECT_TRUE(log.Contains("DataToMove written back at >40<"));
  // The block had already been cut when the gap was refused, so an unchanged file proves that it
  // was put back at its old place and not lost.
  EXPECT_TRUE(ts::ReadFile(dir.Posix("f")) == original);
}

// The budget follows from the sizes: cutting 10 at 50 leaves bytes 60 to 99 to move, 40 in all.
// The file then has 90 bytes, and a gap at 20 shifts the 70 behind it after one byte for the
// extension. One byte less would make the gap fail instead of the block.
TEST(ZipRegions, MoveDataInFileReportsAFailedFinalWrite) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("f"), Pattern(100, 5));
  Handle h(dir.Win("f"));
  // The cut moves 40 bytes, the gap writes 1 + 70; the block itself finds the
  // disk full, and so does the attempt to put it back.
  WriteFault fault(40 + 1 + 70);
  EXPECT_EQ(ZIP_ERR_WRITE_FILE, _ZIP_MoveDataInFile(h.get(), 50, 20, 10));
}

TEST(ZipRegions, MoveDataInMem) {
  struct Case {
    const char* label;
    int32_t src, dst, size;
    int32_t status;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"3 from 10 to 2", 10, 2, 3, ZIP_OK, {0, 1, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9, 13}},
      {"to the same place", 4, 4, 3, ZIP_OK, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"towards the end refused", 2, 10, 3, ZIP_ERR_INVALID, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"size 0", 10, 2, 0, ZIP_ERR_ALLOC_MEM, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"the last 4 bytes to the start", 10, 0, 4, ZIP_OK, {10, 11, 12, 13, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"one byte past the block refused",
       10,
       2,
       5,
       ZIP_ERR_INVALID,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"a source before the block refused",
       -3,
       -4,
       2,
       ZIP_ERR_INVALID,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"a negative size refused", 10, 2, -1, ZIP_ERR_INVALID, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The block's last byte is a guard the move must never reach.
    std::vector<uint8_t> block(15, 0xEE);
    for (size_t i = 0; i < 14; ++i) block[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(c.status, _ZIP_MoveDataInMem(block.data(), c.src, c.dst, c.size, 14));
    EXPECT_EQ(c.expected, std::vector<uint8_t>(block.begin(), block.begin() + 14));
    EXPECT_EQ(0xEE, block[14]);
  }
}

}  // namespace
