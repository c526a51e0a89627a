// The INI file's syntax: finds one group in given bytes and hands out its keys.
//
// A group line is "[" then the name up to "]" or the end of the line (the rest
// after "]" is ignored; blanks inside the brackets belong to the name). The
// group read is the first whose name equals the one asked for without regard
// to ASCII case; it ends at the next group line. Key lines: leading blanks and
// tabs skipped; the key runs to the first "=" (or the end of the line) with
// trailing blanks and tabs removed; the value is the rest after the first "="
// with leading and trailing blanks and tabs removed. A line whose first
// character after blanks and tabs is ";" is a comment; empty lines are ignored.
// Line ends CR, LF or CR LF. A file starting with EF BB BF is UTF-8 (the mark
// is skipped); otherwise each byte is one Latin-1 character.
//
// The parser is pure: it never opens a file. The callers read the file
// (FileReadWholeRegular, which takes only a regular file and never blocks) and
// hand over its bytes. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct IniKey {
  std::u16string name;
  std::u16string value;    // decoded as the file is (UTF-8 after a byte-order mark, else Latin-1)
  std::string valueBytes;  // the same value as the bytes that stand in the file
  int line = 0;            // line number in the file, from 1
};

// The keys of the group in file order; empty when the group is missing.
std::vector<IniKey> IniParseGroup(std::string_view fileBytes, std::u16string_view group);
