// The search engine of common_hex: quick search (Sunday) forward, its mirror
// image backward, and the window-by-window search of an open file.
//
// The memory searches keep the classic shift rule and visit exactly the
// positions it prescribes, in order. What makes them fast is how a position is
// visited: the table lives on the stack, a full compare happens only when the
// pattern's first and last bytes fit, and the common case of a run of
// positions that all shift by the maximum (patternLength + 1, the byte past
// the window is not in the pattern) is taken kRun positions at a time. Those
// positions are known in advance, so their lookups do not wait for each other
// as a plain loop's do (each of its shifts waits for the previous one).

#include <algorithm>
#include <cstring>

#include "modules/common_hex/common_hex.h"
#include "platform/memory.h"

namespace {

using ShiftTable = int32_t[256];
// Positions taken together in a run of maximal shifts. Two measured best on
// random data (bench/search_bench): longer groups mispredict more often.
constexpr int32_t kRun = 2;

bool Matches(const uint8_t* window, const uint8_t* pattern, int32_t m) {
  return window[0] == pattern[0] && window[m - 1] == pattern[m - 1] && std::memcmp(window, pattern, m) == 0;
}

}  // namespace

int32_t _FindMem(const uint8_t* data, int32_t dataLength, const uint8_t* pattern, int32_t patternLength,
                 int32_t start) {
  if (data == nullptr || pattern == nullptr || patternLength < 1) return -1;
  const int32_t m = patternLength;
  const int32_t lastStart = dataLength - m;  // the last position where the pattern still fits
  // An occurrence at or after a negative index is any occurrence.
  int32_t pos = std::max(start, 0);
  if (pos > lastStart) return -1;

  ShiftTable shift;
  const int32_t maxShift = m + 1;
  std::fill(std::begin(shift), std::end(shift), maxShift);
  // Later indexes overwrite earlier ones: a repeated byte keeps its smallest shift.
  for (int32_t i = 0; i < m; ++i) shift[pattern[i]] = m - i;

  const uint8_t last = pattern[m - 1];
  // While pos < runLimit, the kRun positions pos + k * maxShift and the bytes
  // past their windows lie inside the data, none of them touching its end.
  const int64_t runLimit = static_cast<int64_t>(dataLength) - int64_t{kRun - 1} * maxShift - m;
  for (;;) {
    while (pos < runLimit) {
      const uint8_t* w = data + pos;
      bool allMax = true;
      bool anyLast = false;
      for (int32_t k = 0; k < kRun; ++k) {
        allMax &= shift[w[k * maxShift + m]] == maxShift;
        anyLast |= w[k * maxShift + m - 1] == last;
      }
      // None of the kRun windows can match, and each shifts by the maximum.
      if (!allMax || anyLast) break;
      pos += kRun * maxShift;
    }
    // The run's last shift may have left the data, as the plain rule's may.
    if (pos > lastStart) return -1;
    // One position by the plain rule.
    const uint8_t* window = data + pos;
    if (Matches(window, pattern, m)) return pos;
    // The byte just past the window exists only while the window does not touch the end.
    if (pos == lastStart) return -1;
    pos += shift[window[m]];
    if (pos > lastStart) return -1;
  }
}

int32_t _FindMemReverse(const uint8_t* data, int32_t dataLength, const uint8_t* pattern,
                        int32_t patternLength, int32_t end) {
  if (data == nullptr || pattern == nullptr || patternLength < 1 || dataLength < 1) return -1;
  const int32_t m = patternLength;
  if (end == 0) end = dataLength - 1;
  // An end past the data would read outside it; the last byte is the furthest there is.
  end = std::min(end, dataLength - 1);
  if (end < m - 1) return -1;

  ShiftTable shift;
  const int32_t maxShift = m + 1;
  std::fill(std::begin(shift), std::end(shift), maxShift);
  // Walking down leaves each byte value with its leftmost, smallest shift.
  for (int32_t i = m - 1; i >= 0; --i) shift[pattern[i]] = i + 1;

  const uint8_t first = pattern[0];
  // s is the window's first byte; the window ends at s + m - 1.
  int32_t s = end - m + 1;
  // While s > runLimit, the kRun positions s - k * maxShift and the bytes
  // before their windows lie inside the data, none of them touching its start.
  const int64_t runLimit = int64_t{kRun - 1} * maxShift;
  for (;;) {
    while (s > runLimit) {
      const uint8_t* w = data + s;
      bool allMax = true;
      bool anyFirst = false;
      for (int32_t k = 0; k < kRun; ++k) {
        allMax &= shift[*(w - k * maxShift - 1)] == maxShift;
        anyFirst |= *(w - k * maxShift) == first;
      }
      if (!allMax || anyFirst) break;
      s -= kRun * maxShift;
    }
    if (s < 0) return -1;
    const uint8_t* window = data + s;
    if (Matches(window, pattern, m)) return s;
    if (s == 0) return -1;
    s -= shift[window[-1]];
    if (s < 0) return -1;
  }
}

namespace {

int32_t LowHalf(int64_t offset) { return static_cast<int32_t>(static_cast<uint32_t>(offset)); }

void Progress(CMHEX_ProgressCallback callback, int64_t windowOffset, int64_t startOffset, int64_t length,
              int32_t phase) {
  if (callback != nullptr) callback(LowHalf(windowOffset), startOffset, length, phase);
}

int64_t SearchForward(FileHandle file, const uint8_t* pattern, int32_t patternLength, int64_t startOffset,
                      int32_t windowSize, int32_t step, uint8_t* buffer, int64_t length,
                      CMHEX_ProgressCallback callback) {
  int64_t pos = startOffset;
  for (;;) {
    Progress(callback, pos, startOffset, length, 1);
    // A failed read counts as the end of the file: 0 bytes, nothing found.
    const int64_t n = std::max<int64_t>(FileReadAt(file, pos, buffer, windowSize), 0);
    const int32_t r = _FindMem(buffer, static_cast<int32_t>(n), pattern, patternLength, 0);
    if (r >= 0) {
      Progress(callback, pos, startOffset, length, 2);
      return pos + r;
    }
    if (n != windowSize) return -1;
    pos += step;
  }
}

int64_t SearchBackward(FileHandle file, const uint8_t* pattern, int32_t patternLength, int64_t startOffset,
                       int32_t windowSize, int32_t step, uint8_t* buffer, int64_t length,
                       CMHEX_ProgressCallback callback) {
  if (startOffset <= 0) return -1;
  // The first window ends at startOffset, also when it is shorter than a full
  // window, so that nothing after startOffset is ever reported.
  int64_t offset = std::max<int64_t>(startOffset - windowSize, 0);
  int64_t request = startOffset - offset;
  for (;;) {
    Progress(callback, offset, startOffset, length, 1);
    const int64_t n = std::max<int64_t>(FileReadAt(file, offset, buffer, request), 0);
    // Bytes that exist but could not be read may hold the last occurrence:
    // an earlier one must not be reported in its place.
    const int64_t expected = std::clamp<int64_t>(length - offset, 0, request);
    if (n < expected) return -1;
    const int32_t r = _FindMemReverse(buffer, static_cast<int32_t>(n), pattern, patternLength, 0);
    if (r >= 0) {
      Progress(callback, offset, startOffset, length, 2);
      return offset + r;
    }
    if (offset == 0) return -1;
    offset = std::max<int64_t>(offset - step, 0);
    request = windowSize;
  }
}

}  // namespace

int64_t _FindMemInFile(FileHandle file, const uint8_t* pattern, int32_t patternLength, int64_t startOffset,
                       int32_t windowSize, int32_t direction, CMHEX_ProgressCallback callback) {
  if (pattern == nullptr || patternLength < 1) return -1;
  // Wider than int64 arithmetic is never needed: both operands are int32.
  if (static_cast<int64_t>(windowSize) - patternLength + 1 < 1) return -2;
  const int64_t length = FileLength(file);
  // A start before the file is its first byte, one past its end is its
  // length: a backward search from far beyond the end would otherwise walk
  // empty windows until it reached the data, and a forward one from a
  // negative start would read before the file.
  if (startOffset < 0) startOffset = 0;
  if (length >= 0 && startOffset > length) startOffset = length;
  // A window longer than the bytes the search can reach is never filled: one
  // just past them (never shorter than the pattern) reads the same bytes in
  // the same reads, without a large block per search of a small file.
  const int64_t reach = direction == 0 ? length - startOffset + 1 : startOffset;
  if (reach < windowSize) windowSize = static_cast<int32_t>(std::max<int64_t>(reach, patternLength));
  const int64_t step = static_cast<int64_t>(windowSize) - patternLength + 1;
  MemBlock window = MemAllocateUninit(windowSize);
  if (!window) return -2;

  if (direction == 0)
    return SearchForward(file, pattern, patternLength, startOffset, windowSize, static_cast<int32_t>(step),
                         window.data(), length, callback);
  return SearchBackward(file, pattern, patternLength, startOffset, windowSize, static_cast<int32_t>(step),
                        window.data(), length, callback);
}
