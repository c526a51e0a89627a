// The character set libraries see on one thread, on Windows: the thread is
// given a locale of its own (_configthreadlocale) whose LC_CTYPE is the
// UTF-8 code page (".UTF-8", or ".65001") or the "C" locale, and both are put
// back when the scope ends. A C library without UTF-8 locales (the older
// MSVCRT) cannot give UTF-8: the scope then says so (ok() false) and
// changes nothing.
#include "platform/codeset.h"

#include <locale.h>

#include <string>

namespace {

struct Previous {
  int perThread = 0;
  std::string name;
};

}  // namespace

CodesetScope::CodesetScope(bool utf8) {
  auto* previous = new Previous();
  previous->perThread = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
  const char* current = setlocale(LC_CTYPE, nullptr);
  previous->name = current != nullptr ? current : "C";
  const char* set = utf8 ? setlocale(LC_CTYPE, ".UTF-8") : setlocale(LC_CTYPE, "C");
  if (set == nullptr && utf8) set = setlocale(LC_CTYPE, ".65001");
  if (set == nullptr) {
    _configthreadlocale(previous->perThread);
    delete previous;
    return;
  }
  previous_ = previous;
  ok_ = true;
}

CodesetScope::~CodesetScope() {
  if (!ok_) return;
  auto* previous = static_cast<Previous*>(previous_);
  setlocale(LC_CTYPE, previous->name.c_str());
  _configthreadlocale(previous->perThread);
  delete previous;
}
