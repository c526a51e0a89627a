#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

// Case mapping with the C.UTF-8 locale's tables, whatever the user's locale is.
namespace {

locale_t CaseLocale() {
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
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (locale == static_cast<locale_t>(0)) {
      if (c < 0x80) c = static_cast<char16_t>(map(static_cast<wint_t>(c), locale));
      continue;
    }
    const wint_t mapped = map(static_cast<wint_t>(c), locale);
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
