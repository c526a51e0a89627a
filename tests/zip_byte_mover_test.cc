// The module's byte mover on real files: moves that overlap their source in
// either direction, copies between files, a move taken up again at a later
// chunk, and failures that end it. Each case compares the whole file with
// memmove's result.
#include <cstring>
#include <string>
#include <vector>

#include "modules/packer_zip/byte_mover.h"
#include "platform/files.h"
#include "support/test_support.h"

using packer_zip_internal::ZipMoveBytes;
using packer_zip_internal::ZipMoveResult;
using packer_zip_internal::ZipMoveSpan;
using packer_zip_internal::ZipMoveSteps;

namespace {

std::string Pattern(size_t length, char first) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(first + i % 53);
  return s;
}

class Opened {
 public:
  explicit Opened(const std::u16string& path) : file_(FileOpenReadWrite(path, kShareRead)) {}
  ~Opened() {
    if (FileIsOpen(file_)) FileClose(file_);
  }
  FileHandle get() const { return file_; }

 private:
  FileHandle file_;
};

struct MoveCase {
  const char* label;
  int64_t length, from, to, size, chunk;
  bool between;  // from a second file
};

TEST(ZipByteMover, MovesAsMemmoveDoes) {
  const MoveCase cases[] = {
      {"down, overlapping, many chunks", 40, 10, 4, 25, 3, false},
      {"up, overlapping, many chunks", 40, 4, 10, 25, 3, false},
      {"up by one, chunk of one", 30, 0, 1, 29, 1, false},
      {"down by one, chunk of one", 30, 1, 0, 29, 1, false},
      {"up, one chunk wider than the run", 40, 5, 12, 20, 64, false},
      {"down past the end of the run", 40, 30, 0, 10, 4, false},
      {"to the file's end: it grows", 20, 5, 20, 15, 4, false},
      {"between files, over the destination's end", 30, 3, 25, 20, 6, true},
      {"nothing to move", 20, 5, 10, 0, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ts::TempDir dir;
    const std::string original = Pattern(static_cast<size_t>(c.length), 'A');
    const std::string other = Pattern(static_cast<size_t>(c.length), 'a');
    ts::WriteFile(dir.Posix("f"), original);
    ts::WriteFile(dir.Posix("g"), other);
    const std::string& source = c.between ? other : original;
    std::string expected = original;
    if (expected.size() < static_cast<size_t>(c.to + c.size))
      expected.resize(static_cast<size_t>(c.to + c.size));
    expected.replace(static_cast<size_t>(c.to), static_cast<size_t>(c.size),
                     source.substr(static_cast<size_t>(c.from), static_cast<size_t>(c.size)));

    Opened f(dir.Win("f")), g(dir.Win("g"));
    std::vector<uint8_t> buffer(static_cast<size_t>(c.chunk));
    const ZipMoveSpan span{c.from, c.to, c.size, c.chunk, !c.between};
    EXPECT_EQ(ZipMoveResult::kOk, ZipMoveBytes(c.between ? g.get() : f.get(), f.get(), span, buffer.data()));
    EXPECT_EQ(expected, ts::ReadFile(dir.Posix("f")));
  }
}

// The chunks tile the run once each, in the order that reads every byte
// before anything lands on it, whatever the chunk size.
TEST(ZipByteMover, ChunksTileTheRunInASafeOrder) {
  for (const bool up : {false, true}) {
    for (int64_t chunk = 1; chunk <= 12; ++chunk) {
      SCOPED_TRACE(std::string(up ? "up" : "down") + ", chunk " + std::to_string(chunk));
      const ZipMoveSpan span{up ? 3 : 8, up ? 8 : 3, 29, chunk, true};
      std::vector<int> seen(64, 0);
      int64_t previous = -1;
      for (int64_t k = 0; k < span.Chunks(); ++k) {
        int64_t at = 0, size = 0;
        span.ChunkAt(k, &at, &size);
        ASSERT_GT(size, 0);
        ASSERT_LE(size, chunk);
        for (int64_t i = at; i < at + size; ++i) ++seen[static_cast<size_t>(i)];
        if (previous >= 0) {
          EXPECT_TRUE(up ? at + size == previous : at == previous);
        }
        previous = up ? at : at + size;
      }
      for (int64_t i = 0; i < 64; ++i) {
        EXPECT_EQ(i >= span.from && i < span.from + span.length ? 1 : 0, seen[static_cast<size_t>(i)]) << i;
      }
    }
  }
}

// A move that stops at a chunk and is taken up at that chunk later, as the
// journal's recovery does, ends as one move that never stopped.
TEST(ZipByteMover, TakenUpAgainAtTheChunkItStoppedAt) {
  for (const bool up : {false, true}) {
    SCOPED_TRACE(up ? "up" : "down");
    ts::TempDir dir;
    const std::string original = Pattern(50, 'A');
    ts::WriteFile(dir.Posix("f"), original);
    const ZipMoveSpan span{up ? 5 : 17, up ? 17 : 5, 30, 4, true};
    std::string expected = original;
    std::memmove(expected.data() + span.to, original.data() + span.from, static_cast<size_t>(span.length));

    Opened f(dir.Win("f"));
    std::vector<uint8_t> buffer(4);
    std::vector<int64_t> fetched;
    ZipMoveSteps stopAtThree;
    stopAtThree.fetch = [&](int64_t k, int64_t at, int64_t size) {
      fetched.push_back(k);
      return k != 3 && FileReadAt(f.get(), at, buffer.data(), size) == size;
    };
    EXPECT_EQ(ZipMoveResult::kReadFailed,
              ZipMoveBytes(f.get(), f.get(), span, buffer.data(), 0, stopAtThree));
    EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3}), fetched);
    int64_t moved = 0;
    ZipMoveSteps count;
    count.moved = [&](int64_t size) { moved += size; };
    EXPECT_EQ(ZipMoveResult::kOk, ZipMoveBytes(f.get(), f.get(), span, buffer.data(), 3, count));
    EXPECT_EQ(span.length - 3 * 4, moved);
    EXPECT_EQ(expected, ts::ReadFile(dir.Posix("f")));
  }
}

TEST(ZipByteMover, WritesInPiecesAndReportsAShortWrite) {
  ts::TempDir dir;
  const std::string original = Pattern(40, 'A');
  ts::WriteFile(dir.Posix("f"), original);
  std::string expected = original;
  std::memmove(expected.data() + 2, original.data() + 12, 25);
  Opened f(dir.Win("f"));
  std::vector<uint8_t> buffer(10);
  ZipMoveSteps pieces;
  pieces.writebackPiece = 4;
  const int64_t writesBefore = FileWriteCallsForTest();
  EXPECT_EQ(ZipMoveResult::kOk,
            ZipMoveBytes(f.get(), f.get(), ZipMoveSpan{12, 2, 25, 10, true}, buffer.data(), 0, pieces));
  // Chunks of 10, 10 and 5 bytes, in pieces of at most 4: 3 + 3 + 2 writes.
  EXPECT_EQ(8, FileWriteCallsForTest() - writesBefore);
  EXPECT_EQ(expected, ts::ReadFile(dir.Posix("f")));

  FileSetWriteFaultForTest(7);
  EXPECT_EQ(ZipMoveResult::kWriteFailed,
            ZipMoveBytes(f.get(), f.get(), ZipMoveSpan{12, 2, 25, 10, true}, buffer.data()));
  FileSetWriteFaultForTest(-1);
}

}  // namespace
