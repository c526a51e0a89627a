// IniParseGroup for the groups "LogLevel" and "Drives" against the group and
// key rules written out again (names, values, the values' own bytes and the
// line numbers), and FileReadWholeRegular on the same bytes as a file.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "targets.h"

namespace fz {

namespace {

bool Blank(char16_t c) { return c == u' ' || c == u'\t'; }

// Only A to Z are folded, by adding 32 (u'L' 76 becomes u'l' 108). Accented letters stay as they
// are, so names that differ in the case of such a letter do not match.
char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The second loop stops at b, not at 0, so a text of blanks alone ends with b == e and gives an
// empty string instead of a negative length.
std::u16string Trim(std::u16string_view s, bool left, bool right) {
  size_t b = 0, e = s.size();
  if (left)
    while (b < e && Blank(s[b])) ++b;
  if (right)
    while (e > b && Blank(s[e - 1])) --e;
  return std::u16string(s.substr(b, e - b));
}

// Only the first group with the wanted name is read. Keys keep their order in the file and
// duplicates are not merged. Line numbers start at 1 and also count blank lines, remarks and the
// lines of other groups.
std::vector<IniKey> Reference(std::string_view bytes, std::u16string_view group) {
  std::u16string text;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    text = TextFromUtf8(bytes.substr(3));
  else
    text = TextFromLatin1(bytes);
  // Lines: CR, LF and CR LF end one line each.
  std::vector<std::u16string> lines;
  std::u16string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' || text[i] == u'\n') {
      lines.push_back(line);
      line.clear();
      // Steps over the LF of a CR LF pair. Without it "a\r\nb" would give three lines and every
      // later line number would be too high.
      if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      line.push_back(text[i]);
    }
  }
  // A last line without a line end still counts.
  if (!line.empty()) lines.push_back(line);

  std::vector<IniKey> keys;
  bool inside = false;
  int number = 0;
  for (const std::u16string& raw : lines) {
    ++number;
    const std::u16string body = Trim(raw, true, false);
    if (body.empty() || body[0] == u';') continue;
    if (body[0] == u'[') {
      // Any header ends the group, even one that repeats its name, so the c=3 of a second
      // [LogLevel] is not returned.
      if (inside) break;
      const size_t close = body.find(u']');
      // For "[LogLevel] trailing" the bracket is at 9, so 8 characters are taken and the rest is
      // ignored. Without a closing bracket the name runs to the end of the line. Blanks inside the
      // brackets stay, so "[ LogLevel ]" is another group.
      const std::u16string name =
          body.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
      inside = SameNoCase(name, group);
      continue;
    }
    if (!inside) continue;
    // The first equals sign splits the line, so "v = a=b" has the value "a=b". Without one, the
    // whole line is the name and the value stays empty.
    const size_t eq = body.find(u'=');
    IniKey key;
    key.line = number;
    key.name = Trim(body.substr(0, eq), false, true);
    if (eq != std::u16string::npos) key.value = Trim(body.substr(eq + 1), true, true);
    keys.push_back(key);
  }
  return keys;
}

std::string Show(const std::vector<IniKey>& keys) {
  std::string s;
  for (const IniKey& k : keys)
    s += std::to_string(k.line) + ":[" + Utf8(k.name) + "]=[" + Utf8(k.value) + "] ";
  return s;
}

// Leaves valueBytes out, since Reference does not fill it; FuzzIni checks that field on its own.
bool Same(const std::vector<IniKey>& a, const std::vector<IniKey>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value || a[i].line != b[i].line) return false;
  return true;
}

}  // namespace

int FuzzIni(const uint8_t* data, size_t size) {
  Init();
  if (size > 1 << 16) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const char16_t* group : {u"LogLevel", u"Drives"}) {
    const std::vector<IniKey> got = IniParseGroup(bytes, group);
    const std::vector<IniKey> want = Reference(bytes, group);
    FZ_CHECK(Same(got, want), "IniParseGroup(" + Hex(bytes, 256) + ", " + Utf8(group) + ") gave " +
                                  Show(got) + " expected " + Show(want));
  }
  // The bytes of a value are the bytes in the file that decode to it.
  const bool utf8 = bytes.substr(0, 3) == "\xEF\xBB\xBF";
  for (const IniKey& key : IniParseGroup(bytes, u"LogLevel")) {
    FZ_CHECK((utf8 ? TextFromUtf8(key.valueBytes) : TextFromLatin1(key.valueBytes)) == key.value,
             "value bytes " + Hex(key.valueBytes) + " differ from the value of " + Hex(bytes, 256));
    // An empty valueBytes is found at position 0, so a key without a value passes.
    FZ_CHECK(bytes.find(key.valueBytes) != std::string_view::npos, "value bytes not in " + Hex(bytes, 256));
  }
  // The file reader must hand the parser every byte of the file.
  const std::string path = PosixIn("fuzz.ini");
  WriteBytes(path, data, size);
  std::string fromFile;
  FZ_CHECK(FileReadWholeRegular(WinIn("fuzz.ini"), 1 << 20, &fromFile),
           "FileReadWholeRegular could not read " + path);
  FZ_CHECK(fromFile == bytes, "FileReadWholeRegular differs from the file's bytes");
  return 0;
}

}  // namespace fz
