// The byte pattern search: memory searches against a naive scan, the window
// walk over files (borders, ends, the backward limit), and the hex front end
// with its results and log lines.

#include "modules/common_hex/common_hex.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

int32_t Len(const Bytes& b) { return static_cast<int32_t>(b.size()); }

// Truth for both directions: first start >= `start`, last one ending at or before `end`.
int64_t NaiveForward(const Bytes& data, const Bytes& pattern, int64_t start) {
  for (int64_t i = std::max<int64_t>(start, 0); i + Len(pattern) <= Len(data); ++i)
    if (std::equal(pattern.begin(), pattern.end(), data.begin() + i)) return i;
  return -1;
}
int64_t NaiveBackward(const Bytes& data, const Bytes& pattern, int64_t lastByte) {
  for (int64_t i = lastByte - Len(pattern) + 1; i >= 0; --i)
    if (std::equal(pattern.begin(), pattern.end(), data.begin() + i)) return i;
  return -1;
}

// ------------------------------------------------------------------ memory

struct MemCase {
  const char* label;
  Bytes data;
  Bytes pattern;
  int32_t start;     // forward
  int32_t end;       // backward (0: last byte)
  int32_t forward;   // expected
  int32_t backward;  // expected
};

TEST(FindMem, Cases) {
  const std::vector<MemCase> cases = {
      {"pattern is the whole data", B({1, 2, 3, 4}), B({1, 2, 3, 4}), 0, 0, 0, 0},
      {"overlapping 41 42 41", B({0x41, 0x42, 0x41, 0x42}), B({0x41, 0x42, 0x41}), 0, 0, 0, 0},
      {"00 00 in a run of zeros", B({1, 0, 0, 0, 2}), B({0, 0}), 0, 0, 1, 2},
      {"at the very end", B({9, 9, 9, 7, 8}), B({7, 8}), 0, 0, 3, 3},
      {"at the very start", B({7, 8, 9, 9, 9}), B({7, 8}), 0, 0, 0, 0},
      {"absent", B({1, 2, 3, 4, 5, 6}), B({3, 5}), 0, 0, -1, -1},
      {"longer than the data", B({1, 2}), B({1, 2, 3}), 0, 0, -1, -1},
      {"start just after an occurrence", B({5, 6, 1, 5, 6}), B({5, 6}), 1, 0, 3, 3},
      {"end one byte short of the last", B({5, 6, 1, 5, 6}), B({5, 6}), 0, 3, 0, 0},
      {"end on the last byte of one", B({5, 6, 1, 5, 6}), B({5, 6}), 0, 1, 0, 0},
      {"start beyond the data", B({5, 6, 1, 5, 6}), B({5, 6}), 9, 0, -1, 3},
      {"single byte", B({3, 1, 3, 1}), B({1}), 0, 0, 1, 3},
      {"end past the data is the last byte", B({5, 6, 1, 5, 6}), B({5, 6}), 0, 99, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.forward, _FindMem(c.data.data(), Len(c.data), c.pattern.data(), Len(c.pattern), c.start));
    EXPECT_EQ(c.backward,
              _FindMemReverse(c.data.data(), Len(c.data), c.pattern.data(), Len(c.pattern), c.end));
  }
}

// Small alphabets give many partial matches and every shift length; large
// ones give long runs of maximal shifts, with planted occurrences to find.
TEST(FindMem, AgreesWithNaiveScan) {
  std::mt19937 rng(20220929);
  const int alphabets[] = {2, 3, 4, 16, 256};
  for (int round = 0; round < 40000; ++round) {
    const int alphabet = alphabets[rng() % 5];
    Bytes data(rng() % 300);
    for (auto& b : data) b = static_cast<uint8_t>(rng() % alphabet);
    Bytes pattern(1 + rng() % 8);
    for (auto& b : pattern) b = static_cast<uint8_t>(rng() % alphabet);
    for (int planted = rng() % 3; planted > 0 && data.size() >= pattern.size(); --planted)
      std::copy(pattern.begin(), pattern.end(), data.begin() + rng() % (data.size() - pattern.size() + 1));
    const int32_t start = data.empty() ? 0 : static_cast<int32_t>(rng() % data.size());
    const int32_t end = data.empty() ? 0 : static_cast<int32_t>(rng() % data.size());
    // Two copies of the block: one between two copies of the pattern, so that
    // a search that looks outside the block finds it there; one alone on the
    // heap, exactly as long, for the sanitizer build to catch a stray read.
    Bytes framed = pattern;
    framed.insert(framed.end(), data.begin(), data.end());
    framed.insert(framed.end(), pattern.begin(), pattern.end());
    auto alone = std::make_unique<uint8_t[]>(data.size());
    std::copy(data.begin(), data.end(), alone.get());
    const int64_t lastByte = end == 0 ? Len(data) - 1 : end;
    SCOPED_TRACE("round " + std::to_string(round));
    for (const uint8_t* block : {static_cast<const uint8_t*>(framed.data() + pattern.size()),
                                 static_cast<const uint8_t*>(alone.get())}) {
      ASSERT_EQ(NaiveForward(data, pattern, start),
                _FindMem(block, Len(data), pattern.data(), Len(pattern), start));
      ASSERT_EQ(NaiveForward(data, pattern, 0), _FindMem(block, Len(data), pattern.data(), Len(pattern), 0));
      ASSERT_EQ(NaiveBackward(data, pattern, lastByte),
                _FindMemReverse(block, Len(data), pattern.data(), Len(pattern), end));
      ASSERT_EQ(NaiveBackward(data, pattern, Len(data) - 1),
                _FindMemReverse(block, Len(data), pattern.data(), Len(pattern), 0));
    }
  }
}

// ------------------------------------------------------------- file windows

struct ProgressCall {
  int32_t windowOffset;
  int64_t startOffset;
  int64_t fileLength;
  int32_t phase;
  bool operator==(const ProgressCall&) const = default;
};
std::vector<ProgressCall> g_calls;
int32_t Record(int32_t windowOffset, int64_t startOffset, int64_t fileLength, int32_t phase) {
  g_calls.push_back({windowOffset, startOffset, fileLength, phase});
  return 0;
}

class FileSearch : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  void TearDown() override {
    if (file_ != kNoFile) FileClose(file_);
  }
  FileHandle Make(const Bytes& content) {
    if (file_ != kNoFile) FileClose(file_);
    ts::WriteFile(dir_.Posix("data.bin"), std::string(content.begin(), content.end()));
    file_ = FileOpenRead(dir_.Win("data.bin"), kShareRead);
    EXPECT_NE(kNoFile, file_);
    return file_;
  }
  int64_t Search(const Bytes& pattern, int64_t start, int32_t window, int32_t direction) {
    return _FindMemInFile(file_, pattern.data(), Len(pattern), start, window, direction, Record);
  }
  std::vector<int32_t> WindowsRead() const {
    std::vector<int32_t> offsets;
    for (const auto& c : g_calls)
      if (c.phase == 1) offsets.push_back(c.windowOffset);
    return offsets;
  }

  ts::TempDir dir_;
  FileHandle file_ = kNoFile;
};

Bytes Filler(size_t size) { return Bytes(size, 0x11); }

TEST_F(FileSearch, PatternAcrossTheWindowBorder) {
  // Window 16 and a 4-byte pattern: the second forward window begins at 13,
  // so the pattern at 14..17 lies in it whole.
  Bytes data = Filler(40);
  const Bytes pattern = B({0x50, 0x4B, 0x05, 0x06});
  std::copy(pattern.begin(), pattern.end(), data.begin() + 14);
  Make(data);

  EXPECT_EQ(14, Search(pattern, 0, 16, 0));
  EXPECT_EQ((std::vector<int32_t>{0, 13}), WindowsRead());
  const std::vector<ProgressCall> expectedTail = {{13, 0, 40, 1}, {13, 0, 40, 2}};
  EXPECT_EQ(expectedTail, std::vector<ProgressCall>(g_calls.end() - 2, g_calls.end()));

  // Backward from the end the windows are [24, 40) and [11, 27).
  g_calls.clear();
  EXPECT_EQ(14, Search(pattern, 40, 16, 1));
  EXPECT_EQ((std::vector<int32_t>{24, 11}), WindowsRead());

  // An occurrence across the backward border (22..25): only its tail is in
  // the first window, all of it in the second.
  data = Filler(40);
  std::copy(pattern.begin(), pattern.end(), data.begin() + 22);
  Make(data);
  g_calls.clear();
  EXPECT_EQ(22, Search(pattern, 40, 16, -1));
  EXPECT_EQ((std::vector<int32_t>{24, 11}), WindowsRead());
}

TEST_F(FileSearch, RepeatedBytePatterns) {
  Make(B({0x41, 0x42, 0x41, 0x42, 0x00, 0x00, 0x00, 0x07}));
  EXPECT_EQ(0, Search(B({0x41, 0x42, 0x41}), 0, 4, 0));
  EXPECT_EQ(0, Search(B({0x41, 0x42, 0x41}), 8, 4, 1));
  EXPECT_EQ(4, Search(B({0x00, 0x00}), 0, 4, 0));
  EXPECT_EQ(5, Search(B({0x00, 0x00}), 8, 4, 1));
}

TEST_F(FileSearch, ForwardEnds) {
  Bytes data = Filler(20);
  data[9] = 0x77;
  Make(data);
  const Bytes pattern = B({0x77});
  struct Row {
    const char* label;
    int64_t start;
    int64_t expected;
    std::vector<int32_t> windows;
  } rows[] = {
      {"from the occurrence", 9, 9, {9}},
      {"one byte after it", 10, -1, {10, 18}},
      {"from the end: one empty read", 20, -1, {20}},
      {"beyond the end: the end, one empty read", 35, -1, {20}},
      {"a negative start is the first byte", -5, 9, {0, 8}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    g_calls.clear();
    EXPECT_EQ(row.expected, Search(pattern, row.start, 8, 0));
    EXPECT_EQ(row.windows, WindowsRead());
  }
}

TEST_F(FileSearch, FileExactlyStartPlusWindowReadsAShortSecondWindow) {
  Make(Filler(3 + 10));
  EXPECT_EQ(-1, Search(B({1, 2}), 3, 10, 0));
  EXPECT_EQ((std::vector<int32_t>{3, 12}), WindowsRead());
}

TEST_F(FileSearch, WindowSmallerThanPatternReadsNothing) {
  Make(B({1, 2, 3, 4, 5}));
  EXPECT_EQ(-2, Search(B({1, 2, 3, 4, 5}), 0, 4, 0));
  EXPECT_EQ(-2, Search(B({1, 2, 3, 4, 5}), 5, 4, 1));
  EXPECT_TRUE(g_calls.empty());
  // A window of exactly the pattern's length still searches (step 1).
  EXPECT_EQ(0, Search(B({1, 2, 3, 4, 5}), 0, 5, 0));
}

TEST_F(FileSearch, BackwardFromTheEndFindsTheLastOfThree) {
  Bytes data = Filler(100);
  const Bytes pattern = B({0x50, 0x4B, 0x05, 0x06});
  for (int at : {5, 40, 90}) std::copy(pattern.begin(), pattern.end(), data.begin() + at);
  Make(data);
  EXPECT_EQ(90, Search(pattern, 100, 16, 1));
  EXPECT_EQ(90, Search(pattern, 100, 1000, 1));
  // Going on from just before each result walks to the earlier ones.
  EXPECT_EQ(40, Search(pattern, 90 + 3, 16, 1));
  EXPECT_EQ(5, Search(pattern, 40 + 3, 16, 1));
  EXPECT_EQ(-1, Search(pattern, 5 + 3, 16, 1));
  // A start far beyond the end is the end: one window, not a walk through
  // empty ones; a negative start is the first byte, before which nothing lies.
  g_calls.clear();
  EXPECT_EQ(90, Search(pattern, INT64_MAX, 16, 1));
  EXPECT_EQ((std::vector<int32_t>{84}), WindowsRead());
  EXPECT_EQ(-1, Search(pattern, -7, 16, 1));
}

TEST_F(FileSearch, BackwardNeverReportsWhatEndsAfterStartOffset) {
  Bytes data = Filler(30);
  const Bytes pattern = B({0x50, 0x4B});
  for (int at : {4, 12}) std::copy(pattern.begin(), pattern.end(), data.begin() + at);
  Make(data);
  struct Row {
    const char* label;
    int64_t start;
    int32_t window;
    int64_t expected;
  } rows[] = {
      // startOffset below the window: the only window is [0, startOffset).
      {"short first window, occurrence ending at startOffset", 14, 64, 12},
      {"short first window, occurrence ending one byte after", 13, 64, 4},
      {"short first window, nothing before", 5, 64, -1},
      {"startOffset 0", 0, 64, -1},
      // Full windows: the first is [startOffset - window, startOffset).
      {"full windows, occurrence ending one byte after", 13, 8, 4},
      {"full windows, occurrence ending at startOffset", 14, 8, 12},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.expected, Search(pattern, row.start, row.window, 1));
  }
}

TEST_F(FileSearch, ProgressCarriesLowHalfOfTheOffset) {
  // A sparse file of more than 4 GiB: the window offset is passed as its low 32 bits.
  Make(Filler(8));
  const int64_t start = (int64_t{5} << 32) + 123;
  FileClose(file_);  // grown by name, then opened again
  ASSERT_TRUE(ts::SetLength(dir_.Posix("data.bin"), start + 8));
  file_ = FileOpenRead(dir_.Win("data.bin"), kShareRead);
  ASSERT_NE(kNoFile, file_);
  EXPECT_EQ(-1, Search(B({1}), start, 4, 0));
  ASSERT_FALSE(g_calls.empty());
  EXPECT_EQ((ProgressCall{123, start, start + 8, 1}), g_calls[0]);
}

// The real window over a file of two and a half windows, with occurrences in
// each forward window, across both forward borders and across the backward
// border, all checked against a naive scan in both directions.
TEST_F(FileSearch, RealWindowOverThreeWindows) {
  constexpr int64_t kSize = 25'000'000;
  constexpr int64_t kStep = CMHEX_WindowSize - 3;
  Bytes data(kSize);
  std::mt19937 rng(4711);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const Bytes pattern = B({0x50, 0x4B, 0x05, 0x06});
  const int64_t places[] = {
      0,                             // very start
      1234,                          // first window
      kStep + 1,                     // across the first forward border (10,000,000)
      12'345'678,                    // second window
      kSize - CMHEX_WindowSize - 2,  // across the first backward border (15,000,000)
      2 * kStep + 1,                 // across the second forward border
      22'222'222,                    // third window
      kSize - 4,                     // very end
  };
  for (int64_t at : places) std::copy(pattern.begin(), pattern.end(), data.begin() + at);
  const FileHandle file = Make(data);

  std::vector<int64_t> truth;
  for (int64_t at = NaiveForward(data, pattern, 0); at >= 0; at = NaiveForward(data, pattern, at + 1))
    truth.push_back(at);
  for (int64_t at : places) EXPECT_NE(truth.end(), std::find(truth.begin(), truth.end(), at)) << at;

  // Each step must move on; a search that repeats itself ends the walk.
  std::vector<int64_t> forward;
  for (int64_t at = CMHEX_FindHexInFileHdl(file, u"504B0506", 0, 0, nullptr);
       at >= 0 && (forward.empty() || at > forward.back()) && forward.size() <= truth.size();
       at = CMHEX_FindHexInFileHdl(file, u"504B0506", at + 1, 0, nullptr))
    forward.push_back(at);
  EXPECT_EQ(truth, forward);

  std::vector<int64_t> backward;
  for (int64_t at = CMHEX_FindHexInFileHdl(file, u"504B0506", kSize, 1, nullptr);
       at >= 0 && (backward.empty() || at < backward.front()) && backward.size() <= truth.size();
       at = CMHEX_FindHexInFileHdl(file, u"504B0506", at + 3, 1, nullptr))
    backward.insert(backward.begin(), at);
  EXPECT_EQ(truth, backward);
}

// ------------------------------------------------------------- hex front end

class HexSearch : public FileSearch {
 protected:
  void SetUp() override {
    FileSearch::SetUp();
    // 41 | 04 | 50 4B 05 06 | 11 | 00 50 4B 05 06
    Make(B({0x41, 0x04, 0x50, 0x4B, 0x05, 0x06, 0x11, 0x00, 0x50, 0x4B, 0x05, 0x06}));
  }
};

TEST_F(HexSearch, HexTexts) {
  struct Row {
    const char* label;
    std::u16string text;
    int64_t expected;
  } rows[] = {
      {"upper-case digits", u"504B0506", 2},
      {"lower-case digits", u"504b0506", 2},
      {"0x prefix", u"0x504B0506", 2},
      {"0x prefix, lower-case digits", u"0x504b0506", 2},
      {"0X is no prefix: 00 50 4B 05 06", u"0X504B0506", 7},
      {"0X alone is the byte 00", u"0X", 7},
      {"4G reads as 04", u"4G", 1},
      {"G4 reads as 00", u"G4", 7},
      {"at the very start", u"4104", 0},
      {"absent", u"0607", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.expected, CMHEX_FindHexInFileHdl(file_, row.text, 0, 0, nullptr));
  }
  EXPECT_EQ(8, CMHEX_FindHexInFileHdl(file_, u"504B0506", 12, 1, nullptr));
}

TEST_F(HexSearch, FailuresAndTheirLogLines) {
  FileHandle closed = FileOpenRead(dir_.Win("data.bin"), kShareRead);
  ASSERT_NE(kNoFile, closed);
  FileClose(closed);
  const std::string closedText = std::to_string(closed);

  struct Row {
    const char* label;
    std::u16string text;
    FileHandle file;
    int64_t expected;
    std::string line;  // "" when nothing is logged
  } rows[] = {
      {"seven characters", u"504B050", file_, -3, "_FindHexInFile (476) / ERROR! Invalid string length >7<"},
      {"a blank between two pairs", u"50 4B", file_, -3,
       "_FindHexInFile (476) / ERROR! Invalid string length >5<"},
      {"odd length before the handle", u"504B050", kNoFile, -3,
       "_FindHexInFile (476) / ERROR! Invalid string length >7<"},
      {"empty text", u"", file_, -4, "_FindHexInFile (483) / ERROR! Allocate memory failed >0<"},
      {"0x alone", u"0x", file_, -4, "_FindHexInFile (483) / ERROR! Allocate memory failed >0<"},
      {"no handle", u"504B0506", kNoFile, -6, "_FindHexInFile (501) / ERROR! Invalid FileHdl >-1<"},
      {"closed handle", u"504B0506", closed, -6,
       "_FindHexInFile (501) / ERROR! Invalid FileHdl >" + closedText + "<"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ts::LogTail tail;
    EXPECT_EQ(row.expected, CMHEX_FindHexInFileHdl(row.file, row.text, 0, 0, nullptr));
    ASSERT_EQ(1u, tail.Lines().size());
    EXPECT_TRUE(tail.Contains("[D] common_hex / " + row.line)) << tail.Lines()[0];
  }

  // Not found and a window too small are results, not failures: nothing is logged.
  ts::LogTail quiet;
  EXPECT_EQ(-1, CMHEX_FindHexInFileHdl(file_, u"0607", 0, 0, nullptr));
  EXPECT_EQ(-2, _FindHexInFile(u"", file_, u"504B0506", 0, 0, nullptr, 3));
  EXPECT_TRUE(quiet.Lines().empty());
}

TEST_F(HexSearch, NamedFileIsAlwaysClosed) {
  const std::u16string name = dir_.Win("data.bin");
  const std::u16string missing = dir_.Win("missing.bin");
  struct Row {
    const char* label;
    std::u16string file;
    std::u16string text;
    int32_t direction;
    int32_t window;
    int64_t expected;
  } rows[] = {
      {"found forward", name, u"504B0506", 0, CMHEX_WindowSize, 2},
      {"found backward", name, u"504B0506", 1, CMHEX_WindowSize, 8},
      {"not found", name, u"0607", 0, CMHEX_WindowSize, -1},
      {"window too small", name, u"504B0506", 0, 3, -2},
      {"odd length", name, u"504", 0, CMHEX_WindowSize, -3},
      {"empty text", name, u"", 0, CMHEX_WindowSize, -4},
      {"missing file", missing, u"504B0506", 0, CMHEX_WindowSize, -5},
  };
  // The named file is opened without sharing: where the system enforces it
  // (Windows), the fixture's own handle on it would make every open fail.
  FileClose(file_);
  file_ = kNoFile;
  // The log file stays open once its first line is written; open it before counting.
  CMLOG_Log(u"common_hex_test", u"NamedFileIsAlwaysClosed", u"descriptor count starts", 4);
  const int before = ts::OpenHandles();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The handle argument is ignored when a name is given.
    EXPECT_EQ(row.expected, _FindHexInFile(row.file, kNoFile, row.text, 12 * row.direction, row.direction,
                                           nullptr, row.window));
    EXPECT_EQ(before, ts::OpenHandles());
  }

  // A handle given with a missing name is not searched instead.
  file_ = FileOpenRead(name, kShareRead);
  ASSERT_NE(kNoFile, file_);
  ts::LogTail tail;
  EXPECT_EQ(-5, _FindHexInFile(missing, file_, u"504B0506", 0, 0, nullptr));
  EXPECT_TRUE(tail.Contains("[D] common_hex / _FindHexInFile (495) / ERROR! Opening file >" +
                            TextToUtf8(missing) + "< failed"));
}

}  // namespace
