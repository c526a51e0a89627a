// The character set libraries see on one thread, on Windows: the thread is
// given a locale of its own (_configthreadlocale) whose LC_CTYPE is the
// UTF-8 code page (".UTF-8", or ".65001") or the "C" locale, and both are put
// back when the scope ends. A C library without UTF-8 locales (MSVCRT before
// the universal runtime; Wine's answers "C" for ".65001") cannot give UTF-8:
// the scope then says so (ok() false) and changes nothing. The locale's name
// is what libraries read the code page from (libarchive takes the part after
// the last '.'), so UTF-8 counts as had only when the name says it.
#include "platform/codeset.h"

#include <locale.h>
#include <string.h>

#include <string>

namespace {

bool NamesUtf8(const char* name) {
  const char* dot = strrchr(name, '.');
  if (dot == nullptr) return false;
  return _stricmp(dot + 1, "UTF-8") == 0 || _stricmp(dot + 1, "utf8") == 0 || strcmp(dot + 1, "65001") == 0;
}

struct Previous {
  int perThread = 0;
  std::string name;
};

}  // namespace

bool CodesetNamesByHeaderCharset() { return true; }

CodesetScope::CodesetScope(bool utf8) {
  auto* previous = new Previous();
  previous->perThread = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
  const char* current = setlocale(LC_CTYPE, nullptr);
  previous->name = current != nullptr ? current : "C";
  const char* set = utf8 ? setlocale(LC_CTYPE, ".UTF-8") : setlocale(LC_CTYPE, "C");
  if (set == nullptr && utf8) set = setlocale(LC_CTYPE, ".65001");
  if (set != nullptr && utf8 && !NamesUtf8(set)) set = nullptr;
  if (set == nullptr) {
    setlocale(LC_CTYPE, previous->name.c_str());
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
