#include "platform/drives.h"

#include <sys/stat.h>

#include <mutex>
#include <sstream>

#include "platform/files.h"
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

constexpr int64_t kIniLimit = 1 << 20;
constexpr int64_t kMountsLimit = 16 << 20;

// A missing or unreadable file reads as empty: no entries from it.
std::string ReadOutsideFile(const std::string& posixPath) {
  std::string bytes;
  if (posixPath.empty() || !FileReadWholeRegular(PathFromPosix(posixPath), kMountsLimit, &bytes)) return {};
  return bytes;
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

// The type number of a type word, or kDriveUnknown for a word that is none.
int DriveTypeFromWord(std::u16string_view word) {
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

std::u16string IniFileBesideExecutable() {
  const std::u16string exe = PathExecutable();
  return PathFolderPart(exe) + PathFilePartNoExt(exe) + u".ini";
}

// The INI file's bytes; empty when it is missing, unreadable or too large,
// and in the last case *passedOver says so.
std::string IniBytes(const std::u16string& file, std::u16string* passedOver) {
  std::string bytes;
  if (!FileReadWholeRegular(file, kIniLimit, &bytes)) {
    if (FileLastError() == kErrorNotEnoughMemory)
      *passedOver = u"larger than " + TextFromInt(kIniLimit) + u" bytes, no INI file of ours";
    return {};
  }
  return bytes;
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Whether `tail` (what follows a comma) is a type word, alone or followed by
// a remark that starts with ';'. The word goes to `word`.
bool IsTypeTail(std::u16string_view tail, std::u16string_view* word) {
  tail = Trim(tail);
  size_t n = 0;
  while (n < tail.size() && IsAsciiLetter(tail[n])) ++n;
  if (n == 0) return false;
  const std::u16string_view rest = Trim(tail.substr(n));
  if (!rest.empty() && rest[0] != u';') return false;
  *word = tail.substr(0, n);
  return true;
}

// A value: PATH, or PATH "," WORD, either followed by a remark ";..." after
// the word. The path may stand in double quotes, as users write paths with
// blanks; unquoted, it runs to the first comma that a type word follows (so
// a path holding ", word;" must be quoted). Empty `reason` on success.
void SplitValue(std::u16string_view value, std::u16string_view* path, std::u16string_view* word,
                bool* hasWord, std::u16string* reason) {
  value = Trim(value);
  *hasWord = false;
  if (!value.empty() && value[0] == u'"') {
    const size_t close = value.find(u'"', 1);
    if (close == std::u16string_view::npos) {
      *reason = u"a quote that is not closed";
      return;
    }
    *path = value.substr(1, close - 1);
    const std::u16string_view rest = Trim(value.substr(close + 1));
    if (rest.empty()) return;
    if (rest[0] != u',') {
      *reason = u"text after the closing quote";
      return;
    }
    *hasWord = true;
    if (!IsTypeTail(rest.substr(1), word)) *word = Trim(rest.substr(1));
    return;
  }
  size_t lastComma = std::u16string_view::npos;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != u',') continue;
    lastComma = i;
    if (IsTypeTail(value.substr(i + 1), word)) {
      *path = Trim(value.substr(0, i));
      *hasWord = true;
      return;
    }
  }
  if (lastComma == std::u16string_view::npos) {
    *path = value;
    return;
  }
  // No comma is followed by a word alone: the text after the last one is the
  // word the line meant, and it is none.
  *path = Trim(value.substr(0, lastComma));
  *word = Trim(value.substr(lastComma + 1));
  *hasWord = true;
}

bool IsFolder(const std::string& root) {
  struct stat st;
  return ::stat(root.empty() ? "/" : root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ReadIniLines(std::string_view iniBytes, DriveTable* table) {
  for (const IniKey& key : IniParseGroup(iniBytes, u"Drives")) {
    // A value saved as UTF-8 is UTF-8, with or without a byte-order mark.
    const std::u16string value =
        TextIsWellFormedUtf8(key.valueBytes) ? TextFromUtf8(key.valueBytes) : key.value;
    DriveLineProblem problem;
    problem.line = key.line;
    problem.text = key.name + u" = " + value;
    const std::u16string_view name = Trim(key.name);
    const char16_t letter = name.size() == 1 ? UpperLetter(name[0]) : u'\0';
    std::u16string_view path, word;
    bool hasWord = false;
    if (letter < u'A' || letter > u'Z') {
      problem.reason = u"not a drive letter";
    } else if (letter == u'C') {
      problem.reason = u"C: is the root folder";
    } else if (HasLetter(table->entries, letter)) {
      problem.reason = u"the letter was given before";
    } else {
      SplitValue(value, &path, &word, &hasWord, &problem.reason);
    }
    int type = kDriveFixed;
    if (problem.reason.empty()) {
      if (hasWord) type = DriveTypeFromWord(word);
      if (path.empty())
        problem.reason = u"no folder";
      else if (path.find(u'\0') != std::u16string_view::npos)
        problem.reason = u"a NUL character in the folder";
      else if (path[0] != u'/')
        problem.reason = u"a relative path (the folder must begin with /)";
      else if (type == kDriveUnknown)
        problem.reason = u"an unknown type word >" + std::u16string(word) + u"<";
    }
    if (!problem.reason.empty()) {
      problem.reason += u", the line is not used";
      table->problems.push_back(std::move(problem));
      continue;
    }
    std::string root = TextToUtf8(path);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();
    // A folder that is missing is a drive without a disc (a disc image not
    // mounted yet): the letter stays, and the log says why it has no files.
    if (!IsFolder(root)) {
      problem.reason = u"no such folder, the drive has no disc";
      table->problems.push_back(std::move(problem));
    }
    table->entries.push_back(DriveEntry{letter, root, type});
  }
}

std::vector<DriveEntry> RefreshCache() {
  std::vector<DriveEntry> table = DriveCurrentTable().entries;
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

DriveTable DriveReadTable(std::string_view iniBytes, std::string_view mountBytes) {
  DriveTable table;
  ReadIniLines(iniBytes, &table);
  std::istringstream mounts{std::string(mountBytes)};
  std::string line;
  char16_t next = u'D';
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target, type;
    if (!(fields >> source >> target >> type)) continue;
    const bool optical = type == "udf" || type == "iso9660" || source.rfind("/dev/sr", 0) == 0 ||
                         source.rfind("/dev/cdrom", 0) == 0;
    if (!optical) continue;
    while (next <= u'Z' && (next == u'C' || HasLetter(table.entries, next))) ++next;
    if (next > u'Z') break;
    std::string root = UnescapeMountField(target);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();
    table.entries.push_back(DriveEntry{next, root, kDriveCdrom});
  }
  return table;
}

DriveTable DriveCurrentTable() {
  std::string mounts;
  {
    std::lock_guard<std::mutex> guard(DrivesLock());
    mounts = MountTableOverride();
  }
  if (mounts.empty()) mounts = "/proc/self/mounts";
  const std::u16string iniFile = IniFileBesideExecutable();
  std::u16string passedOver;
  const std::string iniBytes = IniBytes(iniFile, &passedOver);
  DriveTable table = DriveReadTable(iniBytes, ReadOutsideFile(mounts));
  table.iniFile = iniFile;
  table.iniPassedOver = passedOver;
  return table;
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
