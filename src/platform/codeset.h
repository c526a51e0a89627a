// The character set of multibyte text as libraries see it on one thread.
//
// The program never sets a locale, so the C library's multibyte character set
// is ASCII; a library that asks it (nl_langinfo(CODESET)) takes bytes above
// 127 as no character set of its own. A CodesetScope gives the calling thread
// alone, while it lives, the character set of the "C.UTF-8" locale (or of
// "C"), so that a library call made in between sees UTF-8 (or not) without
// the process's locale or any other thread changing. Scopes nest; each puts
// back the thread's locale it found. Any thread.
//
// On Windows (windows/codeset.cc) the scope gives the thread a locale of its
// own (_configthreadlocale) with the UTF-8 code page or "C"; where the C
// library has no UTF-8 locale (MSVCRT) a UTF-8 scope is not ok().
//
// CodesetReachesLibraries says whether a library learns a thread's character
// set from the C library at all (nl_langinfo). On POSIX it does, so a scope
// decides whether libarchive's ZIP writer marks a name as UTF-8 (bit 11). On
// Windows it does not: libarchive there sets that bit only for a writer
// whose one character set, fixed before the first header, is UTF-8, and in
// the "C" locale it stores a name's bytes as they are; a caller that stores
// names of both kinds in one archive marks them itself.
#pragma once

// Whether the thread's character set (CodesetScope) reaches the libraries.
bool CodesetReachesLibraries();

class CodesetScope {
 public:
  explicit CodesetScope(bool utf8);
  ~CodesetScope();
  CodesetScope(const CodesetScope&) = delete;
  CodesetScope& operator=(const CodesetScope&) = delete;
  // Whether the thread has the character set asked for (the locale exists).
  bool ok() const { return ok_; }

 private:
  void* previous_ = nullptr;
  bool ok_ = false;
};
