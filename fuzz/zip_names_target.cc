// Entry name patterns (ZIP_NamePatternMatches) against a matcher written out
// again from the rules, recursively, for ASCII patterns and names; for any
// bytes: '*' matches every name, a name quoted character by character
// matches itself with and without regard to case. The same bytes also go
// through the extra field time reader (ZIP_ExtraFieldModified), which must
// stay within them. Input: the pattern, a zero byte, the name.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "modules/packer_zip/packer_zip.h"
#include "targets.h"

namespace fz {

namespace {

bool Ascii(std::string_view s) {
  for (const char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

// One character of a set at p[i] (a '\' quotes the next), its end in *next;
// false when the pattern ends first.
bool SetChar(std::string_view p, size_t i, char* ch, size_t* next) {
  if (i >= p.size()) return false;
  if (p[i] == '\\') {
    if (i + 1 >= p.size()) return false;
    *ch = p[i + 1];
    *next = i + 2;
    return true;
  }
  *ch = p[i];
  *next = i + 1;
  return true;
}

// -1: the pattern is malformed from here (matches nothing), else 0 or 1.
int Reference(std::string_view p, std::string_view n) {
  if (p.empty()) return n.empty() ? 1 : 0;
  if (p[0] == '*') {
    int result = 0;
    for (size_t k = 0; k <= n.size(); ++k) {
      const int r = Reference(p.substr(1), n.substr(k));
      if (r < 0) return -1;
      if (r == 1) result = 1;
    }
    return result;
  }
  size_t rest = 1;
  bool takes = false;
  const bool have = !n.empty();
  if (p[0] == '\\') {
    if (p.size() < 2) return -1;
    takes = have && n[0] == p[1];
    rest = 2;
  } else if (p[0] == '?') {
    takes = have;
  } else if (p[0] == '[') {
    size_t i = 1;
    bool negated = false;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
      negated = true;
      ++i;
    }
    bool in = false;
    for (;;) {
      if (i >= p.size()) return -1;
      if (p[i] == ']') break;
      char from, to;
      size_t next;
      if (!SetChar(p, i, &from, &next)) return -1;
      to = from;
      if (next + 1 < p.size() && p[next] == '-' && p[next + 1] != ']') {
        if (!SetChar(p, next + 1, &to, &next)) return -1;
      }
      if (have && n[0] >= from && n[0] <= to) in = true;
      i = next;
    }
    takes = have && in != negated;
    rest = i + 1;
  } else {
    takes = have && n[0] == p[0];
  }
  // The rest must be well formed for the pattern to match anything at all.
  const int tail = Reference(p.substr(rest), have ? n.substr(1) : n);
  if (tail < 0) return -1;
  return takes && tail == 1 ? 1 : 0;
}

std::string Quoted(std::string_view name) {
  std::string out;
  for (const char ch : name) {
    if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

int FuzzZipNames(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const int64_t modified = ZIP_ExtraFieldModified(all);
  FZ_CHECK(modified >= -1, "a time from the extra field is -1 or a moment");
  const size_t zero = all.find('\0');
  if (zero == std::string_view::npos) return 0;
  const std::string_view pattern = all.substr(0, zero);
  const std::string name(all.substr(zero + 1));

  FZ_CHECK(ZIP_NamePatternMatches(name, "*", 1) && ZIP_NamePatternMatches(name, "*", 0), "'*' matches every name");
  const std::string quoted = Quoted(name);
  FZ_CHECK(ZIP_NamePatternMatches(name, quoted, 1), "a quoted name matches itself");
  FZ_CHECK(ZIP_NamePatternMatches(name, quoted, 0), "a quoted name matches itself without regard to case");
  const bool exact = ZIP_NamePatternMatches(name, pattern, 1);
  // Without regard to case a negated set refuses more ("A" is not "[!a]"), so
  // only a pattern without one matches at least what it matches exactly.
  const bool negates = pattern.find("[!") != std::string_view::npos || pattern.find("[^") != std::string_view::npos;
  if (exact && !negates)
    FZ_CHECK(ZIP_NamePatternMatches(name, pattern, 0), "an exact match is one without regard to case");
  // The recursive reference is exponential in the '*': short inputs only.
  if (Ascii(pattern) && Ascii(name) && pattern.size() <= 24 && name.size() <= 24 &&
      std::count(pattern.begin(), pattern.end(), '*') <= 3) {
    FZ_CHECK(exact == (Reference(pattern, name) == 1), "the pattern matches as the rules say");
  }
  return 0;
}

}  // namespace fz
