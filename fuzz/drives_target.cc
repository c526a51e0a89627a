// DriveReadTable on a fuzzed INI file and a fuzzed mount table. The input is
// a 16-bit length, that many bytes of INI file, then the mount table.
// The INI half is checked against its rules written out again (entries and
// the lines reported as problems); the mount half for the shape of the table
// (letters from D: on, CD-ROM type).
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/drives.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "targets.h"

namespace fz {

namespace {

std::u16string Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return std::u16string(s);
}

int TypeOfWord(std::u16string_view word) {
  const char16_t* names[] = {u"removable", u"fixed", u"remote", u"cdrom", u"ramdisk"};
  const int types[] = {kDriveRemovable, kDriveFixed, kDriveRemote, kDriveCdrom, kDriveRamdisk};
  for (int i = 0; i < 5; ++i)
    if (TextEqualsAsciiNoCase(word, names[i])) return types[i];
  return kDriveUnknown;
}

bool Letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// "word" or "word ; remark" after a comma, blanks around.
bool WordTail(const std::u16string& tail, std::u16string* word) {
  const std::u16string t = Trim(tail);
  size_t n = 0;
  while (n < t.size() && Letter(t[n])) ++n;
  if (n == 0) return false;
  const std::u16string rest = Trim(std::u16string_view(t).substr(n));
  if (!rest.empty() && rest[0] != u';') return false;
  *word = t.substr(0, n);
  return true;
}

struct Expected {
  std::vector<DriveEntry> entries;
  std::vector<int> problemLines;
};

// The [Drives] lines: first line of a letter wins, C: never, the folder
// absolute, quoted or up to the first comma a type word follows, a known
// type word or none; a missing folder keeps its entry and is a problem too.
Expected ReferenceIni(const std::string& ini) {
  Expected out;
  for (const IniKey& key : IniParseGroup(ini, u"Drives")) {
    const std::u16string value =
        Trim(TextIsWellFormedUtf8(key.valueBytes) ? TextFromUtf8(key.valueBytes) : key.value);
    const std::u16string name = Trim(key.name);
    char16_t letter = name.size() == 1 ? name[0] : u'?';
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
    bool taken = false;
    for (const DriveEntry& e : out.entries) taken = taken || e.letter == letter;
    if (letter < u'A' || letter > u'Z' || letter == u'C' || taken) {
      out.problemLines.push_back(key.line);
      continue;
    }
    std::u16string path = value, word;
    bool hasWord = false, bad = false;
    if (!value.empty() && value[0] == u'"') {
      const size_t close = value.find(u'"', 1);
      if (close == std::u16string::npos) {
        bad = true;
      } else {
        path = value.substr(1, close - 1);
        const std::u16string rest = Trim(std::u16string_view(value).substr(close + 1));
        if (!rest.empty() && rest[0] != u',') bad = true;
        if (!rest.empty() && rest[0] == u',') {
          hasWord = true;
          if (!WordTail(rest.substr(1), &word)) word = Trim(std::u16string_view(rest).substr(1));
        }
      }
    } else {
      size_t last = std::u16string::npos;
      for (size_t i = 0; i < value.size() && !hasWord; ++i) {
        if (value[i] != u',') continue;
        last = i;
        if (WordTail(value.substr(i + 1), &word)) {
          hasWord = true;
          path = Trim(std::u16string_view(value).substr(0, i));
        }
      }
      if (!hasWord && last != std::u16string::npos) {
        hasWord = true;
        path = Trim(std::u16string_view(value).substr(0, last));
        word = Trim(std::u16string_view(value).substr(last + 1));
      }
    }
    const int type = hasWord ? TypeOfWord(word) : kDriveFixed;
    // A NUL would cut the folder short where the kernel reads it: the line is not used.
    if (bad || path.empty() || path.find(u'\0') != std::u16string::npos || path[0] != u'/' ||
        type == kDriveUnknown) {
      out.problemLines.push_back(key.line);
      continue;
    }
    std::string root = TextToUtf8(path);
    while (!root.empty() && root.back() == '/') root.pop_back();
    struct stat st;
    if (stat(root.empty() ? "/" : root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      out.problemLines.push_back(key.line);
    out.entries.push_back(DriveEntry{letter, root, type});
  }
  return out;
}

size_t OpticalLines(const std::string& mounts) {
  std::istringstream in(mounts);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string source, target, type;
    if (!(f >> source >> target >> type)) continue;
    if (type == "udf" || type == "iso9660" || source.rfind("/dev/sr", 0) == 0 ||
        source.rfind("/dev/cdrom", 0) == 0)
      ++n;
  }
  return n;
}

std::string Show(const std::vector<DriveEntry>& t) {
  std::string s;
  for (const DriveEntry& e : t)
    s += Utf8(std::u16string(1, e.letter)) + "=" + e.root + "," + std::to_string(e.type) + " ";
  return s;
}

}  // namespace

int FuzzDrives(const uint8_t* data, size_t size) {
  Init();
  if (size > 1 << 16) return 0;
  Bytes in(data, size);
  const std::string ini = in.Take(in.U16());
  const std::string mounts = in.Rest();
  const DriveTable read = DriveReadTable(ini, mounts);
  const std::vector<DriveEntry>& table = read.entries;
  const std::string label = "ini " + Hex(ini, 200) + " mounts " + Hex(mounts, 200) + " gave " + Show(table);

  for (size_t i = 0; i < table.size(); ++i) {
    FZ_CHECK(table[i].letter >= u'A' && table[i].letter <= u'Z' && table[i].letter != u'C',
             "bad letter: " + label);
    FZ_CHECK(table[i].type >= 0 && table[i].type <= 6, "bad type: " + label);
    FZ_CHECK(table[i].root.empty() || table[i].root.back() != '/', "root ends in '/': " + label);
    for (size_t j = 0; j < i; ++j) FZ_CHECK(table[i].letter != table[j].letter, "letter twice: " + label);
  }
  const Expected expected = ReferenceIni(ini);
  const std::vector<DriveEntry>& want = expected.entries;
  FZ_CHECK(read.problems.size() == expected.problemLines.size(), "problem lines miscounted: " + label);
  for (size_t i = 0; i < read.problems.size() && i < expected.problemLines.size(); ++i)
    FZ_CHECK(read.problems[i].line == expected.problemLines[i] && !read.problems[i].reason.empty(),
             "problem " + std::to_string(i) + " not at line " + std::to_string(expected.problemLines[i]) +
                 ": " + label);
  FZ_CHECK(table.size() >= want.size(), "INI drives missing: " + label);
  for (size_t i = 0; i < want.size(); ++i)
    FZ_CHECK(
        table[i].letter == want[i].letter && table[i].root == want[i].root && table[i].type == want[i].type,
        "INI drive " + std::to_string(i) + " differs, expected " + Show(want) + ": " + label);
  // Mounted discs take the free letters from D: on, in mount-table order.
  size_t free = 23;  // D..Z, less the letters the INI file took
  for (const DriveEntry& e : want) free -= e.letter >= u'D' ? 1 : 0;
  size_t expectMounts = OpticalLines(mounts);
  if (expectMounts > free) expectMounts = free;
  FZ_CHECK(table.size() - want.size() == expectMounts, "mounted discs miscounted: " + label);
  char16_t last = u'C';
  for (size_t i = want.size(); i < table.size(); ++i) {
    FZ_CHECK(table[i].type == kDriveCdrom, "mounted disc not CD-ROM: " + label);
    FZ_CHECK(table[i].letter > last, "mounted disc letters out of order: " + label);
    last = table[i].letter;
  }
  return 0;
}

}  // namespace fz
