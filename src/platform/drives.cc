#include "platform/drives.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

std::mutex& DrivesLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::string& MountTableOverride() {
  static auto* path = new std::string();
  return *path;
}

// The table of the last drive query; path mapping uses it so that a dump over
// thousands of files does not re-read the INI and the mount table per file.
struct DriveCache {
  bool loaded = false;
  std::vector<DriveEntry> table;
};

DriveCache& Cache() {
  static auto* cache = new DriveCache();
  return *cache;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Mount table fields escape blanks, tabs, newlines and backslashes as \ooo.
std::string UnescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4 && field[i + 1] >= '0' && field[i + 1] <= '7' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

int DriveTypeFromWord(std::u16string_view word) {
  if (word.empty()) return kDriveFixed;
  if (TextEqualsAsciiNoCase(word, u"removable")) return kDriveRemovable;
  if (TextEqualsAsciiNoCase(word, u"fixed")) return kDriveFixed;
  if (TextEqualsAsciiNoCase(word, u"remote")) return kDriveRemote;
  if (TextEqualsAsciiNoCase(word, u"cdrom")) return kDriveCdrom;
  if (TextEqualsAsciiNoCase(word, u"ramdisk")) return kDriveRamdisk;
  return kDriveUnknown;
}

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

char16_t UpperLetter(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool HasLetter(const std::vector<DriveEntry>& table, char16_t letter) {
  for (const auto& e : table)
    if (e.letter == letter) return true;
  return false;
}

std::string IniBesideExecutable() {
  const std::u16string exe = PathExecutable();
  const std::u16string ini = PathFolderPart(exe) + PathFilePartNoExt(exe) + u".ini";
  return PathToPosix(ini);
}

std::vector<DriveEntry> RefreshCache() {
  std::vector<DriveEntry> table = DriveCurrentTable();
  std::lock_guard<std::mutex> guard(DrivesLock());
  Cache().table = table;
  Cache().loaded = true;
  return table;
}

bool FindRoot(const std::vector<DriveEntry>& table, char16_t letter, std::string* root) {
  for (const auto& e : table)
    if (e.letter == letter) {
      *root = e.root;
      return true;
    }
  return false;
}

}  // namespace

std::vector<DriveEntry> DriveReadTable(const std::string& iniPath, const std::string& mountsPath) {
  std::vector<DriveEntry> table;
  if (!iniPath.empty()) {
    const std::string bytes = ReadWholeFile(iniPath);
    for (const IniKey& key : IniParseGroup(bytes, u"Drives")) {
      const std::u16string_view name = Trim(key.name);
      if (name.size() != 1) continue;
      const char16_t letter = UpperLetter(name[0]);
      if (letter < u'A' || letter > u'Z' || letter == u'C' || HasLetter(table, letter)) continue;
      std::u16string_view value = key.value;
      std::u16string_view word;
      const size_t comma = value.rfind(u',');
      if (comma != std::u16string_view::npos) {
        word = Trim(value.substr(comma + 1));
        value = value.substr(0, comma);
      }
      std::string root = TextToUtf8(Trim(value));
      if (root.empty() || root[0] != '/') continue;
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      if (root == "/") root.clear();
      table.push_back(DriveEntry{letter, root, DriveTypeFromWord(word)});
    }
  }
  std::istringstream mounts(ReadWholeFile(mountsPath));
  std::string line;
  char16_t next = u'D';
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target, type;
    if (!(fields >> source >> target >> type)) continue;
    const bool optical = type == "udf" || type == "iso9660" || source.rfind("/dev/sr", 0) == 0 ||
                         source.rfind("/dev/cdrom", 0) == 0;
    if (!optical) continue;
    while (next <= u'Z' && (next == u'C' || HasLetter(table, next))) ++next;
    if (next > u'Z') break;
    std::string root = UnescapeMountField(target);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();
    table.push_back(DriveEntry{next, root, kDriveCdrom});
  }
  return table;
}

std::vector<DriveEntry> DriveCurrentTable() {
  std::string mounts;
  {
    std::lock_guard<std::mutex> guard(DrivesLock());
    mounts = MountTableOverride();
  }
  if (mounts.empty()) mounts = "/proc/self/mounts";
  return DriveReadTable(IniBesideExecutable(), mounts);
}

void DriveSetMountTableForTest(const std::string& path) {
  {
    std::lock_guard<std::mutex> guard(DrivesLock());
    MountTableOverride() = path;
  }
  RefreshCache();
}

int DriveGetType(std::u16string_view root) {
  if (root.empty()) return kDriveNoRootDir;
  if (root.size() > 3 || (root.size() >= 2 && root[1] != u':') ||
      (root.size() == 3 && root[2] != u'\\' && root[2] != u'/'))
    return kDriveNoRootDir;
  const char16_t letter = UpperLetter(root[0]);
  if (letter < u'A' || letter > u'Z') return kDriveNoRootDir;
  if (letter == u'C') return kDriveFixed;
  for (const auto& e : RefreshCache())
    if (e.letter == letter) return e.type;
  return kDriveNoRootDir;
}

bool DriveRootOf(char16_t letter, std::string* root) {
  {
    std::lock_guard<std::mutex> guard(DrivesLock());
    if (Cache().loaded && FindRoot(Cache().table, letter, root)) return true;
  }
  // Unknown to the last query: the disc may be new, so look once more.
  return FindRoot(RefreshCache(), letter, root);
}
