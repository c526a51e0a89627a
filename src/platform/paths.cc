#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <mutex>

#include "platform/drives.h"
#include "platform/text.h"

namespace {

char16_t UpperLetter(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Allocated once and never destroyed, so it stays usable while the process exits.
std::mutex& PathsLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::u16string& ExecutableOverride() {
  static auto* path = new std::u16string();
  return *path;
}

}  // namespace

std::vector<std::u16string> PathProcessArguments(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(TextFromUtf8(argv[i]));
  return arguments;
}

std::u16string PathExecutable() {
  {
    std::lock_guard<std::mutex> guard(PathsLock());
    if (!ExecutableOverride().empty()) return ExecutableOverride();
  }
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  // readlink writes no closing zero, so the length must come from n.
  return PathFromPosix(std::string(buffer, static_cast<size_t>(n)));
}

void PathSetExecutableForTest(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(PathsLock());
  ExecutableOverride() = std::u16string(path);
}

namespace {

// Where the fallback per-user folder is made when tests point it elsewhere,
// so that they never touch the user's real one; empty: $TMPDIR, else /tmp.
std::string& TempBase() {
  static std::string base;
  return base;
}

// $TMPDIR as the user set it, when it is absolute (a relative one would move
// with the working folder); else /tmp.
std::string DefaultTempBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

bool IsPrivateFolder(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  // The mode must be exactly 0700 and the owner this user. lstat does not follow a link standing
  // at the fallback name, so such a link fails the folder test.
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0777) == 0700;
}

}  // namespace

std::u16string PathTempFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (runtime != nullptr && runtime[0] == '/' && IsPrivateFolder(runtime)) {
    folder = runtime;
  } else {
    {
      std::lock_guard<std::mutex> guard(PathsLock());
      folder = TempBase().empty() ? DefaultTempBase() : TempBase();
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder += "/tessaloom-" + std::to_string(getuid());
    (void)mkdir(folder.c_str(), 0700);
    if (!IsPrivateFolder(folder)) return {};
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return PathFromPosix(folder) + u"\\";
}

void PathSetTempBaseForTest(const std::string& posixFolder) {
  std::lock_guard<std::mutex> guard(PathsLock());
  TempBase() = posixFolder;
}

namespace {

// Makes every missing level of the absolute `posix` folder with mode 0700, as
// a state folder wants; levels that are there stay as they are. A level
// another process makes at the same time counts as made.
bool MakeLevelsPrivate(const std::string& posix) {
  for (size_t slash = posix.find('/', 1);; slash = posix.find('/', slash + 1)) {
    const std::string level = posix.substr(0, slash);
    if (!level.empty() && level.back() != '/' && mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
    if (slash == std::string::npos) return true;
  }
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

}  // namespace

bool PathInstalledLayout() { return TL_INSTALLED_LAYOUT != 0; }

std::u16string PathStateFolder() {
  std::string base;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    base = HomeFolder();
    if (base.empty()) return {};
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    base += "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string folder = (base == "/" ? "" : base) + "/tessaloom";
  if (!MakeLevelsPrivate(folder)) return {};
  return PathFromPosix(folder) + u"\\";
}

std::u16string PathCurrentFolder() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) break;
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  // getcwd answers "(unreachable)..." for a folder outside the process's root.
  if (buffer.empty() || buffer[0] != '/') return {};
  std::u16string folder = PathFromPosix(buffer);
  if (folder.back() != u'\\') folder += u'\\';
  return folder;
}

std::string PathToPosix(std::u16string_view path) {
  if (path.size() < 2 || path[1] != u':') return {};
  const char16_t letter = UpperLetter(path[0]);
  if (letter < u'A' || letter > u'Z') return {};
  std::string root;
  // Other letters need a mapping. With D: at "/mnt/d", "D:\a\b" becomes "/mnt/d/a/b".
  if (letter != u'C' && !DriveRootOf(letter, &root)) return {};
  // Both separators first; a backslash inside a name is U+F05C until the
  // name conversion gives it back as '\'.
  std::u16string wide(path.substr(2));
  for (char16_t& c : wide)
    if (c == u'\\') c = u'/';
  std::string rest = TextToNameBytes(wide);
  // A path without a separator after the colon counts from the drive's root: "C:x" gives "/x" and
  // "C:" gives "/".
  if (rest.empty() || rest[0] != '/') rest.insert(rest.begin(), '/');
  return root + rest;
}

std::u16string PathFromPosix(std::string_view posixPath) {
  // A '\' inside a name has become U+F05C, so every '\' left is a separator.
  std::u16string rest = TextFromNameBytes(posixPath);
  for (char16_t& c : rest)
    if (c == u'/') c = u'\\';
  // Relative or empty input is also placed at the root: "a" gives "C:\a".
  if (rest.empty() || rest[0] != u'\\') rest.insert(rest.begin(), u'\\');
  return u"C:" + rest;
}
