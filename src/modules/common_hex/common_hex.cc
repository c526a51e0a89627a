// The hex front end of common_hex: hex text to bytes, the file checks and
// their log lines; the search itself is the engine's (search.cc).

#include "modules/common_hex/common_hex.h"

#include <string>

#include "modules/common_log/common_log.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace {

constexpr std::u16string_view kModule = u"common_hex";
constexpr int32_t kLevel = 3;

// -1 for a character that is not a hex digit.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// A pair is read up to its first non-digit: "4G" is 04, "G4" is 00.
uint8_t PairValue(char16_t high, char16_t low) {
  const int h = HexDigit(high);
  if (h < 0) return 0;
  const int l = HexDigit(low);
  if (l < 0) return static_cast<uint8_t>(h);
  return static_cast<uint8_t>(h * 16 + l);
}

}  // namespace

int64_t _FindHexInFile(std::u16string_view fileName, FileHandle file, std::u16string_view hexText,
                       int64_t startOffset, int32_t direction, CMHEX_ProgressCallback callback,
                       int32_t windowSize) {
  // Only the lower-case prefix is a prefix; "0X" stays and reads as the byte 00.
  if (hexText.starts_with(u"0x")) hexText.remove_prefix(2);

  const int64_t len = static_cast<int64_t>(hexText.size());
  if (len % 2 != 0) {
    CMLOG_LogLazy(kModule, u"_FindHexInFile (476)", kLevel,
                  [&] { return u"ERROR! Invalid string length >" + TextFromInt(len) + u"<"; });
    return -3;
  }

  // An empty text asks for 0 bytes, which no allocation grants.
  MemBlock pattern = len / 2 <= INT32_MAX ? MemAllocate(len / 2) : MemBlock();
  if (!pattern) {
    CMLOG_LogLazy(kModule, u"_FindHexInFile (483)", kLevel,
                  [&] { return u"ERROR! Allocate memory failed >" + TextFromInt(len / 2) + u"<"; });
    return -4;
  }
  const int32_t patternLength = static_cast<int32_t>(len / 2);
  for (int32_t i = 0; i < patternLength; ++i)
    pattern.data()[i] =
        PairValue(hexText[2 * static_cast<size_t>(i)], hexText[2 * static_cast<size_t>(i) + 1]);

  FileHandle searched = file;
  FileHandle opened = kNoFile;
  if (fileName.empty()) {
    if (!FileIsOpen(file)) {
      CMLOG_LogLazy(kModule, u"_FindHexInFile (501)", kLevel,
                    [&] { return u"ERROR! Invalid FileHdl >" + TextFromInt(file) + u"<"; });
      return -6;
    }
  } else {
    opened = FileOpenRead(fileName, kShareNone);
    if (opened == kNoFile) {
      CMLOG_LogLazy(kModule, u"_FindHexInFile (495)", kLevel, [&] {
        std::u16string message = u"ERROR! Opening file >";
        message += TextEscapeForDisplay(fileName);  // a path from outside: shown, never acted on
        message += u"< failed";
        return message;
      });
      return -5;
    }
    searched = opened;
  }
  const ScopedFile closeOnReturn(opened);

  return _FindMemInFile(searched, pattern.data(), patternLength, startOffset, windowSize, direction,
                        callback);
}

int64_t CMHEX_FindHexInFileHdl(FileHandle file, std::u16string_view hexText, int64_t startOffset,
                               int32_t direction, CMHEX_ProgressCallback callback) {
  return _FindHexInFile(u"", file, hexText, startOffset, direction, callback, CMHEX_WindowSize);
}
