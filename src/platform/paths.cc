#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/ini.h"
#include "platform/text.h"

namespace {

bool _IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::mutex& _PathsLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::u16string& _ExecutableOverride() {
  static auto* path = new std::u16string();
  return *path;
}

std::string& _MountTableOverride() {
  static auto* path = new std::string();
  return *path;
}

// The table of the last drive query; path mapping uses it so that a dump over
// thousands of files does not re-read the INI and the mount table per file.
struct DriveCache {
  bool loaded = false;
  std::vector<DriveEntry> table;
};

DriveCache& _DriveCache() {
  static auto* cache = new DriveCache();
  return *cache;
}

std::string _ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Mount table fields escape blanks, tabs, newlines and backslashes as \ooo.
std::string _UnescapeMountField(const std::string& field) {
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

int _DriveTypeFromWord(std::u16string_view word) {
  if (word.empty()) return kDriveFixed;
  if (TextEqualsAsciiNoCase(word, u"removable")) return kDriveRemovable;
  if (TextEqualsAsciiNoCase(word, u"fixed")) return kDriveFixed;
  if (TextEqualsAsciiNoCase(word, u"remote")) return kDriveRemote;
  if (TextEqualsAsciiNoCase(word, u"cdrom")) return kDriveCdrom;
  if (TextEqualsAsciiNoCase(word, u"ramdisk")) return kDriveRamdisk;
  return kDriveUnknown;
}

std::u16string_view _Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

char16_t _UpperLetter(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool _HasLetter(const std::vector<DriveEntry>& table, char16_t letter) {
  for (const auto& e : table)
    if (e.letter == letter) return true;
  return false;
}

std::string _IniBesideExecutable() {
  const std::u16string exe = PathExecutable();
  const std::u16string ini = PathFolderPart(exe) + PathFilePartNoExt(exe) + u".ini";
  return PathToPosix(ini);
}

std::vector<DriveEntry> _RefreshDriveCache() {
  std::vector<DriveEntry> table = DriveCurrentTable();
  std::lock_guard<std::mutex> guard(_PathsLock());
  _DriveCache().table = table;
  _DriveCache().loaded = true;
  return table;
}

}  // namespace

std::u16string PathFolderPart(std::u16string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (_IsSeparator(path[i - 1])) return std::u16string(path.substr(0, i));
  return {};
}

std::u16string PathFilePart(std::u16string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (_IsSeparator(path[i - 1])) return std::u16string(path.substr(i));
  return std::u16string(path);
}

std::u16string PathFilePartNoExt(std::u16string_view path) {
  const std::u16string file = PathFilePart(path);
  const size_t dot = file.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0 || dot == file.size() - 1) return file;
  if (file.find(u' ', dot) != std::u16string::npos) return file;
  return file.substr(0, dot);
}

std::u16string PathExecutable() {
  {
    std::lock_guard<std::mutex> guard(_PathsLock());
    if (!_ExecutableOverride().empty()) return _ExecutableOverride();
  }
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return PathFromPosix(std::string(buffer, static_cast<size_t>(n)));
}

void PathSetExecutableForTest(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(_PathsLock());
  _ExecutableOverride() = std::u16string(path);
}

namespace {

// Where the fallback per-user folder is made; tests point it elsewhere so that
// they never touch the user's real one.
std::string& _TempBase() {
  static std::string base = "/tmp";
  return base;
}

bool _IsPrivateFolder(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0777) == 0700;
}

}  // namespace

std::u16string PathTempFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (runtime != nullptr && runtime[0] == '/' && _IsPrivateFolder(runtime)) {
    folder = runtime;
  } else {
    {
      std::lock_guard<std::mutex> guard(_PathsLock());
      folder = _TempBase() + "/tessaloom-" + std::to_string(getuid());
    }
    (void)mkdir(folder.c_str(), 0700);
    if (!_IsPrivateFolder(folder)) return {};
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return PathFromPosix(folder) + u"\\";
}

void PathSetTempBaseForTest(const std::string& posixFolder) {
  std::lock_guard<std::mutex> guard(_PathsLock());
  _TempBase() = posixFolder.empty() ? "/tmp" : posixFolder;
}

std::string PathToPosix(std::u16string_view path) {
  if (path.size() < 2 || path[1] != u':') return {};
  const char16_t letter = _UpperLetter(path[0]);
  if (letter < u'A' || letter > u'Z') return {};
  std::string root;
  if (letter != u'C') {
    bool found = false;
    {
      std::lock_guard<std::mutex> guard(_PathsLock());
      if (_DriveCache().loaded) {
        for (const auto& e : _DriveCache().table)
          if (e.letter == letter) {
            root = e.root;
            found = true;
            break;
          }
      }
    }
    if (!found) {
      // Unknown to the last query: the disc may be new, so look once more.
      for (const auto& e : _RefreshDriveCache())
        if (e.letter == letter) {
          root = e.root;
          found = true;
          break;
        }
    }
    if (!found) return {};
  }
  std::string rest = TextToUtf8(path.substr(2));
  for (char& c : rest)
    if (c == '\\') c = '/';
  if (rest.empty() || rest[0] != '/') rest.insert(rest.begin(), '/');
  return root + rest;
}

std::u16string PathFromPosix(std::string_view posixPath) {
  std::u16string rest = TextFromUtf8(posixPath);
  for (char16_t& c : rest)
    if (c == u'/') c = u'\\';
  if (rest.empty() || rest[0] != u'\\') rest.insert(rest.begin(), u'\\');
  return u"C:" + rest;
}

std::vector<DriveEntry> DriveReadTable(const std::string& iniPath, const std::string& mountsPath) {
  std::vector<DriveEntry> table;
  if (!iniPath.empty()) {
    const std::string bytes = _ReadWholeFile(iniPath);
    for (const IniKey& key : IniParseGroup(bytes, u"Drives")) {
      const std::u16string_view name = _Trim(key.name);
      if (name.size() != 1) continue;
      const char16_t letter = _UpperLetter(name[0]);
      if (letter < u'A' || letter > u'Z' || letter == u'C' || _HasLetter(table, letter)) continue;
      std::u16string_view value = key.value;
      std::u16string_view word;
      const size_t comma = value.rfind(u',');
      if (comma != std::u16string_view::npos) {
        word = _Trim(value.substr(comma + 1));
        value = value.substr(0, comma);
      }
      std::string root = TextToUtf8(_Trim(value));
      if (root.empty() || root[0] != '/') continue;
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      if (root == "/") root.clear();
      table.push_back(DriveEntry{letter, root, _DriveTypeFromWord(word)});
    }
  }
  std::istringstream mounts(_ReadWholeFile(mountsPath));
  std::string line;
  char16_t next = u'D';
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target, type;
    if (!(fields >> source >> target >> type)) continue;
    const bool optical = type == "udf" || type == "iso9660" || source.rfind("/dev/sr", 0) == 0 ||
                         source.rfind("/dev/cdrom", 0) == 0;
    if (!optical) continue;
    while (next <= u'Z' && (next == u'C' || _HasLetter(table, next))) ++next;
    if (next > u'Z') break;
    std::string root = _UnescapeMountField(target);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();
    table.push_back(DriveEntry{next, root, kDriveCdrom});
  }
  return table;
}

std::vector<DriveEntry> DriveCurrentTable() {
  std::string mounts;
  {
    std::lock_guard<std::mutex> guard(_PathsLock());
    mounts = _MountTableOverride();
  }
  if (mounts.empty()) mounts = "/proc/self/mounts";
  return DriveReadTable(_IniBesideExecutable(), mounts);
}

void DriveSetMountTableForTest(const std::string& path) {
  {
    std::lock_guard<std::mutex> guard(_PathsLock());
    _MountTableOverride() = path;
  }
  _RefreshDriveCache();
}

int DriveGetType(std::u16string_view root) {
  if (root.empty()) return kDriveNoRootDir;
  if (root.size() > 3 || (root.size() >= 2 && root[1] != u':') ||
      (root.size() == 3 && !_IsSeparator(root[2])))
    return kDriveNoRootDir;
  const char16_t letter = _UpperLetter(root[0]);
  if (letter < u'A' || letter > u'Z') return kDriveNoRootDir;
  if (letter == u'C') return kDriveFixed;
  for (const auto& e : _RefreshDriveCache())
    if (e.letter == letter) return e.type;
  return kDriveNoRootDir;
}
