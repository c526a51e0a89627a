#include "platform/ini.h"

#include "platform/text.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

}  // namespace

// The lines are cut and trimmed on the bytes: every byte that matters to the
// syntax is ASCII, which neither Latin-1 nor UTF-8 uses inside a longer
// character, so decoding each piece gives the same text as decoding the file.
std::vector<IniKey> IniParseGroup(std::string_view fileBytes, std::u16string_view group) {
  const bool utf8 = fileBytes.substr(0, 3) == "\xEF\xBB\xBF";
  if (utf8) fileBytes.remove_prefix(3);
  auto decode = [utf8](std::string_view bytes) { return utf8 ? TextFromUtf8(bytes) : TextFromLatin1(bytes); };

  std::vector<IniKey> keys;
  bool inGroup = false;
  bool groupSeen = false;
  int lineNumber = 0;
  size_t pos = 0;
  while (pos < fileBytes.size()) {
    size_t end = pos;
    while (end < fileBytes.size() && fileBytes[end] != '\r' && fileBytes[end] != '\n') ++end;
    const std::string_view line = fileBytes.substr(pos, end - pos);
    ++lineNumber;
    // CR, LF and CR LF each end one line.
    pos = end;
    if (pos < fileBytes.size() && fileBytes[pos] == '\r') {
      ++pos;
      if (pos < fileBytes.size() && fileBytes[pos] == '\n') ++pos;
    } else if (pos < fileBytes.size()) {
      ++pos;
    }

    const std::string_view body = TrimLeft(line);
    if (body.empty() || body[0] == ';') continue;
    if (body[0] == '[') {
      const size_t close = body.find(']');
      const std::string_view name =
          body.substr(1, close == std::string_view::npos ? body.size() - 1 : close - 1);
      // Only the first group of that name is read; the next group line ends it.
      if (groupSeen) break;
      if (TextEqualsAsciiNoCase(decode(name), group)) {
        inGroup = true;
        groupSeen = true;
      }
      continue;
    }
    if (!inGroup) continue;
    const size_t eq = body.find('=');
    IniKey key;
    key.line = lineNumber;
    if (eq == std::string_view::npos) {
      key.name = decode(TrimRight(body));
    } else {
      key.name = decode(TrimRight(body.substr(0, eq)));
      key.valueBytes = std::string(TrimRight(TrimLeft(body.substr(eq + 1))));
      key.value = decode(key.valueBytes);
    }
    keys.push_back(std::move(key));
  }
  return keys;
}
