#include "platform/codeset.h"

#include <locale.h>

namespace {

// Made once and never freed: scopes on any thread share them.
locale_t CodesetLocale(bool utf8) {
  static const locale_t kUtf8 = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  static const locale_t kPlain = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  return utf8 ? kUtf8 : kPlain;
}

}  // namespace

bool CodesetNamesByHeaderCharset() { return false; }

CodesetScope::CodesetScope(bool utf8) {
  const locale_t wanted = CodesetLocale(utf8);
  if (wanted == static_cast<locale_t>(0)) return;
  const locale_t previous = uselocale(wanted);
  if (previous == static_cast<locale_t>(0)) return;
  previous_ = previous;
  ok_ = true;
}

CodesetScope::~CodesetScope() {
  if (ok_) uselocale(static_cast<locale_t>(previous_));
}
