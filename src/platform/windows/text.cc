// Text services on Windows: case mapping with the system's own tables
// (CharUpperBuffW and CharLowerBuffW, the locale-aware mapping of
// CharUpperW and CharLowerW), and 8-bit names in the system's ANSI code page
// (MultiByteToWideChar with CP_ACP). The UTF-8 conversions and the name
// escapes are shared with the Linux build (text_common.cc), so both give the
// same text for the same bytes, malformed ones included.
#include "platform/text.h"

#include "platform/windows/files_windows.h"

namespace {

template <class Map>
std::u16string MapCase(std::u16string_view text, Map map) {
  std::u16string out(text);
  // Code unit by code unit, the surrogates left alone, as the header says.
  size_t i = 0;
  while (i < out.size()) {
    size_t end = i;
    while (end < out.size() && (out[end] < 0xD800 || out[end] > 0xDFFF)) ++end;
    if (end > i) map(reinterpret_cast<wchar_t*>(&out[i]), static_cast<DWORD>(end - i));
    i = end + 1;
  }
  return out;
}

}  // namespace

std::u16string TextToUpper(std::u16string_view text) { return MapCase(text, ::CharUpperBuffW); }

std::u16string TextToLower(std::u16string_view text) { return MapCase(text, ::CharLowerBuffW); }

std::u16string TextFromAnsi(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return TextFromLatin1(bytes);
  std::u16string out(static_cast<size_t>(n), u'\0');
  ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                        reinterpret_cast<wchar_t*>(&out[0]), n);
  return out;
}
