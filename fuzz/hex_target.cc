// The hex text front end and the pattern searches: _FindHexInFile (named
// file and open handle, small windows so that window borders are crossed),
// CMHEX_FindHexInFileHdl (open handle, the standard window)
// and the two memory searches, each against a plain search written out again.
//
// Input: a flag byte, a window byte, a 16-bit start offset, a hex text (its
// length byte first) and the file's content. Flag bit 0 picks the backward
// direction, bit 1 the named file, bit 2 builds the hex text from a slice of
// the content (so that it occurs), bit 3 puts "0x" in front, bit 4 passes a
// closed handle, bit 5 upper-cases the digits.
#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "modules/common_hex/common_hex.h"
#include "platform/files.h"
#include "targets.h"

namespace fz {

namespace {

int DigitOf(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// -3 odd, -4 empty, else 0 with the pattern.
int ParseHex(std::u16string text, std::string* pattern) {
  if (text.size() >= 2 && text[0] == u'0' && text[1] == u'x') text.erase(0, 2);
  if (text.size() % 2) return -3;
  if (text.empty()) return -4;
  pattern->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const int d = DigitOf(text[k]);
      if (d < 0) break;
      v = v * 16 + d;
    }
    pattern->push_back(static_cast<char>(v));
  }
  return 0;
}

bool OccursAt(const std::string& data, const std::string& pattern, int64_t at) {
  return at >= 0 && static_cast<uint64_t>(at) + pattern.size() <= data.size() &&
         data.compare(static_cast<size_t>(at), pattern.size(), pattern) == 0;
}

int64_t FirstFrom(const std::string& data, const std::string& pattern, int64_t from) {
  if (from < 0) from = 0;
  if (static_cast<uint64_t>(from) > data.size()) return -1;
  const size_t r = data.find(pattern, static_cast<size_t>(from));
  return r == std::string::npos ? -1 : static_cast<int64_t>(r);
}

// Last occurrence whose last byte is at or before `end`.
int64_t LastEndingBy(const std::string& data, const std::string& pattern, int64_t end) {
  if (end + 1 < static_cast<int64_t>(pattern.size())) return -1;
  const size_t r = data.rfind(pattern, static_cast<size_t>(end + 1 - static_cast<int64_t>(pattern.size())));
  return r == std::string::npos ? -1 : static_cast<int64_t>(r);
}

void CheckMemorySearches(const std::string& data, const std::string& pattern, uint16_t where) {
  if (pattern.empty() || data.empty()) return;
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const auto* p = reinterpret_cast<const uint8_t*>(pattern.data());
  const auto n = static_cast<int32_t>(data.size());
  const auto m = static_cast<int32_t>(pattern.size());
  const int32_t start = where % (n + 1);
  const int32_t got = _FindMem(d, n, p, m, start);
  const int64_t want = FirstFrom(data, pattern, start);
  FZ_CHECK(got == want, "_FindMem(" + Hex(data) + ", " + Hex(pattern) + ", " + std::to_string(start) +
                            ") = " + std::to_string(got) + ", expected " + std::to_string(want));
  const int32_t end = where % n;
  const int32_t gotR = _FindMemReverse(d, n, p, m, end);
  const int64_t wantR = LastEndingBy(data, pattern, end == 0 ? n - 1 : end);
  FZ_CHECK(gotR == wantR, "_FindMemReverse(" + Hex(data) + ", " + Hex(pattern) + ", " + std::to_string(end) +
                              ") = " + std::to_string(gotR) + ", expected " + std::to_string(wantR));
}

}  // namespace

int FuzzHex(const uint8_t* data, size_t size) {
  Init();
  if (size > 1 << 16) return 0;
  Bytes in(data, size);
  const uint8_t flags = in.U8();
  const uint8_t windowByte = in.U8();
  const uint16_t where = in.U16();
  const uint8_t textLength = in.U8();
  std::string textBytes = in.Take(textLength);
  const std::string content = in.Rest();

  std::u16string hexText;
  if ((flags & 4) && !content.empty()) {
    const size_t from = where % content.size();
    const size_t len = std::min<size_t>(1 + textLength % 12, content.size() - from);
    static const char16_t lower[] = u"0123456789abcdef";
    static const char16_t upper[] = u"0123456789ABCDEF";
    const char16_t* digits = (flags & 32) ? upper : lower;
    for (size_t i = from; i < from + len; ++i) {
      const auto b = static_cast<uint8_t>(content[i]);
      hexText.push_back(digits[b >> 4]);
      hexText.push_back(digits[b & 15]);
    }
  } else {
    for (char c : textBytes) hexText.push_back(static_cast<uint8_t>(c));
  }
  if (flags & 8) hexText.insert(0, u"0x");

  const bool backward = flags & 1;
  // Windows from 1 byte on, so that patterns longer than the window and
  // occurrences across window borders both come up.
  const int32_t window = windowByte == 255 ? CMHEX_WindowSize : 1 + windowByte % 64;
  const int64_t length = static_cast<int64_t>(content.size());
  int64_t start = static_cast<int64_t>(where % (content.size() + 17)) - 8;
  if (backward && (where & 0x8000)) start = length;

  WriteBytes(PosixIn("hex.bin"), content);
  LogCapture log(-1, 3);
  int64_t got;
  FileHandle file = kNoFile;
  if (flags & 2) {
    got = _FindHexInFile(WinIn("hex.bin"), kNoFile, hexText, start, backward ? 1 : 0, nullptr, window);
  } else {
    file = FileOpenRead(WinIn("hex.bin"), kShareRead);
    FZ_CHECK(file != kNoFile, "cannot open the content file");
    if (flags & 16) FileClose(file);
    // The module's own entry point, with the standard window.
    got = window == CMHEX_WindowSize
              ? CMHEX_FindHexInFileHdl(file, hexText, start, backward ? 1 : 0, nullptr)
              : _FindHexInFile(u"", file, hexText, start, backward ? 1 : 0, nullptr, window);
    if (!(flags & 16)) FileClose(file);
  }

  const std::string label = "hex >" + Utf8(hexText) + "< start " + std::to_string(start) + " window " +
                            std::to_string(window) + (backward ? " backward" : " forward") + " in " +
                            Hex(content) + ": " + std::to_string(got);
  std::string pattern;
  const int parsed = ParseHex(hexText, &pattern);
  if (parsed != 0) {
    FZ_CHECK(got == parsed, "hex text result, " + label);
    const std::string text = log.Text();
    if (parsed == -3) {
      const size_t len = hexText.size() - (hexText.rfind(u"0x", 0) == 0 ? 2 : 0);
      FZ_CHECK(log.Has("common_hex", "ERROR! Invalid string length >" + std::to_string(len) + "<"),
               "no odd-length message, " + label);
    } else {
      FZ_CHECK(log.Has("common_hex", "ERROR! Allocate memory failed >0<"), "no empty-text message, " + label);
    }
    return 0;
  }
  if (flags & 16 && !(flags & 2)) {
    FZ_CHECK(got == -6 && log.Has("common_hex", "ERROR! Invalid FileHdl >"), "closed handle, " + label);
    return 0;
  }
  if (static_cast<int64_t>(pattern.size()) > window) {
    FZ_CHECK(got == -2, "pattern longer than the window, " + label);
    return 0;
  }
  FZ_CHECK(got == -1 || OccursAt(content, pattern, got), "no occurrence at the result, " + label);
  if (!backward) {
    FZ_CHECK(got == FirstFrom(content, pattern, start) || (start < 0 && got == -1),
             "forward result is not the first occurrence, " + label);
  } else if (start >= length) {
    FZ_CHECK(got == LastEndingBy(content, pattern, length - 1),
             "backward result is not the last occurrence, " + label);
  }
  CheckMemorySearches(content, pattern, where);
  return 0;
}

}  // namespace fz
