// DriveReadTable on a fuzzed INI file and a fuzzed mount table. The input is
// a 16-bit length, that many bytes of INI file, then the mount table.
// The INI half is checked against its rules written out again; the mount
// half for the shape of the table (letters from D: on, CD-ROM type).
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/ini.h"
#include "platform/drives.h"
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

int TypeOfWord(const std::u16string& word) {
  if (word.empty()) return kDriveFixed;
  const char16_t* names[] = {u"removable", u"fixed", u"remote", u"cdrom", u"ramdisk"};
  const int types[] = {kDriveRemovable, kDriveFixed, kDriveRemote, kDriveCdrom, kDriveRamdisk};
  for (int i = 0; i < 5; ++i)
    if (TextEqualsAsciiNoCase(word, names[i])) return types[i];
  return kDriveUnknown;
}

// The [Drives] lines: first line of a letter wins, C: never, root absolute.
std::vector<DriveEntry> ReferenceIni(const std::string& ini) {
  std::vector<DriveEntry> out;
  for (const IniKey& key : IniParseGroup(ini, u"Drives")) {
    const std::u16string name = Trim(key.name);
    if (name.size() != 1) continue;
    char16_t letter = name[0];
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
    if (letter < u'A' || letter > u'Z' || letter == u'C') continue;
    bool taken = false;
    for (const DriveEntry& e : out) taken = taken || e.letter == letter;
    if (taken) continue;
    std::u16string value = key.value, word;
    const size_t comma = value.rfind(u',');
    if (comma != std::u16string::npos) {
      word = Trim(std::u16string_view(value).substr(comma + 1));
      value.resize(comma);
    }
    std::string root = TextToUtf8(Trim(value));
    if (root.empty() || root[0] != '/') continue;
    while (!root.empty() && root.back() == '/') root.pop_back();
    out.push_back(DriveEntry{letter, root, TypeOfWord(word)});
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
  WriteBytes(PosixIn("drives.ini"), ini);
  WriteBytes(PosixIn("mounts"), mounts);
  const std::vector<DriveEntry> table = DriveReadTable(PosixIn("drives.ini"), PosixIn("mounts"));
  const std::string label = "ini " + Hex(ini, 200) + " mounts " + Hex(mounts, 200) + " gave " + Show(table);

  for (size_t i = 0; i < table.size(); ++i) {
    FZ_CHECK(table[i].letter >= u'A' && table[i].letter <= u'Z' && table[i].letter != u'C',
             "bad letter: " + label);
    FZ_CHECK(table[i].type >= 0 && table[i].type <= 6, "bad type: " + label);
    FZ_CHECK(table[i].root.empty() || table[i].root.back() != '/', "root ends in '/': " + label);
    for (size_t j = 0; j < i; ++j) FZ_CHECK(table[i].letter != table[j].letter, "letter twice: " + label);
  }
  const std::vector<DriveEntry> want = ReferenceIni(ini);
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
