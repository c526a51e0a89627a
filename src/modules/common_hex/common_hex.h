// common_hex: byte pattern search in memory and in open files, driven by hex text.
//
// The memory searches are the quick search (Sunday) and its mirror image; the
// file search reads windows of windowSize bytes that overlap by pattern
// length - 1. A backward file search only sees bytes before startOffset: its
// first window ends there, also when startOffset is below the window size.
// A failed read ends a search with -1 (not found), forward and backward.
// Failures of the hex front end are logged under "common_hex" at level 3.
// No state outlives a call; a file search moves the file position. A named
// file is opened read-only without sharing and closed before the call returns.
// Thread-safe as long as no two threads search the same handle.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/files.h"

constexpr int32_t CMHEX_WindowSize = 10'000'000;

// Progress: (low 32 bits of the window offset, startOffset, file length at
// the start, phase 1 before a window is read / 2 when found). Result ignored.
using CMHEX_ProgressCallback = int32_t (*)(int32_t windowOffset, int64_t startOffset, int64_t fileLength,
                                           int32_t phase);

// First occurrence beginning at or after `start`; -1 if none.
int32_t _FindMem(const uint8_t* data, int32_t dataLength, const uint8_t* pattern, int32_t patternLength,
                 int32_t start);
// Last occurrence whose last byte lies at or before `end` (0: the last byte); -1 if none.
// An `end` past the data counts as its last byte.
int32_t _FindMemReverse(const uint8_t* data, int32_t dataLength, const uint8_t* pattern,
                        int32_t patternLength, int32_t end);
// Offset of the occurrence; -1 none; -2 pattern longer than the window or no window buffer.
// direction 0: first occurrence beginning at or after startOffset; any other: last
// occurrence ending before startOffset. A negative startOffset counts as 0 and
// one beyond the file's length as the length (also in the progress calls).
int64_t _FindMemInFile(FileHandle file, const uint8_t* pattern, int32_t patternLength, int64_t startOffset,
                       int32_t windowSize, int32_t direction, CMHEX_ProgressCallback callback);
// Results: >= 0 offset, -1 not found, -2 window, -3 odd hex length, -4 no
// pattern (also empty text), -5 named file not opened, -6 no open file given.
int64_t _FindHexInFile(std::u16string_view fileName, FileHandle file, std::u16string_view hexText,
                       int64_t startOffset, int32_t direction, CMHEX_ProgressCallback callback,
                       int32_t windowSize = CMHEX_WindowSize);
int64_t CMHEX_FindHexInFileHdl(FileHandle file, std::u16string_view hexText, int64_t startOffset,
                               int32_t direction, CMHEX_ProgressCallback callback);
