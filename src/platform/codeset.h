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
#pragma once

// Whether libarchive's ZIP writer here learns a name's character set from
// its "hdrcharset" option alone, rather than from the thread's character set
// that a CodesetScope sets. On POSIX it asks the thread (nl_langinfo), so
// the answer is false. On Windows it has no such question: it sets bit 11
// (UTF-8 name) only when the option names UTF-8, an option of the whole
// archive that converts every name to that character set; a UTF-8 scope
// there would change nothing even where the C library has the locale. So
// a writer here passes the name's bytes unconverted and marks bit 11 itself.
bool CodesetNamesByHeaderCharset();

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
