#include "platform/ini.h"

#include "platform/files.h"
#include "platform/text.h"

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view TrimLeft(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

std::u16string_view TrimRight(std::u16string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

}  // namespace

std::vector<IniKey> IniParseGroup(std::string_view fileBytes, std::u16string_view group) {
  std::u16string text;
  if (fileBytes.size() >= 3 && static_cast<uint8_t>(fileBytes[0]) == 0xEF &&
      static_cast<uint8_t>(fileBytes[1]) == 0xBB && static_cast<uint8_t>(fileBytes[2]) == 0xBF) {
    text = TextFromUtf8(fileBytes.substr(3));
  } else {
    text = TextFromLatin1(fileBytes);
  }

  std::vector<IniKey> keys;
  bool inGroup = false;
  bool groupSeen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
    const std::u16string_view line = std::u16string_view(text).substr(pos, end - pos);
    // CR, LF and CR LF each end one line.
    pos = end;
    if (pos < text.size() && text[pos] == u'\r') {
      ++pos;
      if (pos < text.size() && text[pos] == u'\n') ++pos;
    } else if (pos < text.size()) {
      ++pos;
    }

    const std::u16string_view body = TrimLeft(line);
    if (body.empty() || body[0] == u';') continue;
    if (body[0] == u'[') {
      const size_t close = body.find(u']');
      const std::u16string_view name =
          body.substr(1, close == std::u16string_view::npos ? body.size() - 1 : close - 1);
      // Only the first group of that name is read; the next group line ends it.
      if (groupSeen) break;
      if (TextEqualsAsciiNoCase(name, group)) {
        inGroup = true;
        groupSeen = true;
      }
      continue;
    }
    if (!inGroup) continue;
    const size_t eq = body.find(u'=');
    IniKey key;
    if (eq == std::u16string_view::npos) {
      key.name = std::u16string(TrimRight(body));
    } else {
      key.name = std::u16string(TrimRight(body.substr(0, eq)));
      key.value = std::u16string(TrimRight(TrimLeft(body.substr(eq + 1))));
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

bool IniReadGroup(std::u16string_view path, std::u16string_view group, std::vector<IniKey>* keys) {
  keys->clear();
  const FileHandle file = FileOpenRead(path, kShareRead | kShareWrite);
  if (file == kNoFile) return false;
  std::string bytes;
  char buffer[65536];
  int64_t n;
  while ((n = FileRead(file, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  FileClose(file);
  *keys = IniParseGroup(bytes, group);
  return true;
}
