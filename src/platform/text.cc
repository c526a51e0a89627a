#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

// Case mapping with the C.UTF-8 locale's tables, whatever the user's locale
// is, and Windows-1252 as the ANSI code page.
namespace {

// Windows-1252 differs from Latin-1 only in 0x80..0x9F; the five unassigned
// positions map to the C1 control of the same value, as Windows does.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

locale_t CaseLocale() {
  // Built once, on the first call, and kept for the life of the process, so callers must not free
  // it. It stays null when neither spelling of the locale name is available.
  static locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

template <class Map>
std::u16string MapCase(std::u16string_view text, Map map) {
  std::u16string out(text);
  const locale_t locale = CaseLocale();
  for (char16_t& c : out) {
    // Half of a surrogate pair is no character by itself, so characters above U+FFFF keep their
    // case.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (locale == static_cast<locale_t>(0)) {
      // Without a locale only ASCII is mapped; the callback sees the null handle and does the
      // arithmetic itself.
      if (c < 0x80) c = static_cast<char16_t>(map(static_cast<wint_t>(c), locale));
      continue;
    }
    const wint_t mapped = map(static_cast<wint_t>(c), locale);
    // A result that does not fit one code unit is dropped, so the text keeps its length and
    // indexes stay valid.
    if (mapped < 0x10000) c = static_cast<char16_t>(mapped);
  }
  return out;
}

}  // namespace

std::u16string TextToUpper(std::u16string_view text) {
  return MapCase(text, [](wint_t c, locale_t l) {
    if (l == static_cast<locale_t>(0)) return (c >= u'a' && c <= u'z') ? c - 32 : c;
    return towupper_l(c, l);
  });
}

std::u16string TextToLower(std::u16string_view text) {
  return MapCase(text, [](wint_t c, locale_t l) {
    if (l == static_cast<locale_t>(0)) return (c >= u'A' && c <= u'Z') ? c + 32 : c;
    return towlower_l(c, l);
  });
}

std::u16string TextFromAnsi(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const uint8_t b = static_cast<uint8_t>(c);
    // Byte 0x99 takes entry 25 of the table, U+2122; bytes outside the range keep their value.
    out += (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
  }
  return out;
}
