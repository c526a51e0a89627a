// Paths on Windows: the layer's paths are the system's own, so the
// conversions to and from the "POSIX" form are UTF-8 of the same path.
//
// The executable's path comes from GetModuleFileNameW, with a buffer that
// grows for a path past MAX_PATH; the temporary folder is GetTempPathW's in
// its long form (GetLongPathNameW), the folder of the user's own (under the
// user's profile) that the system hands every program.
#include "platform/paths.h"

#include "platform/windows/files_windows.h"

#include <mutex>

#include "platform/text.h"

namespace {

std::mutex& PathsLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::u16string& ExecutableOverride() {
  static auto* path = new std::u16string();
  return *path;
}

// The tests' stand-in for the system's temporary folder (a Windows path, UTF-8).
std::string& TempBase() {
  static auto* base = new std::string();
  return *base;
}

// The long form of `path`; `path` itself when the system cannot say.
std::wstring LongForm(const std::wstring& path) {
  std::wstring buffer(path.size() + 1 > 1024 ? path.size() + 1 : 1024, L'\0');
  for (int round = 0; round < 2; ++round) {
    const DWORD n = ::GetLongPathNameW(path.c_str(), &buffer[0], static_cast<DWORD>(buffer.size()));
    if (n == 0) return path;
    if (n < buffer.size()) return buffer.substr(0, n);
    buffer.assign(n + 1, L'\0');
  }
  return path;
}

}  // namespace

std::vector<std::u16string> PathProcessArguments(int, char**) {
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr) return {};
  std::vector<std::u16string> words =
      PathSplitCommandLine(files_windows::FromWide(line, std::char_traits<wchar_t>::length(line)));
  if (!words.empty()) words.erase(words.begin());
  return words;
}

std::u16string PathExecutable() {
  {
    std::lock_guard<std::mutex> guard(PathsLock());
    if (!ExecutableOverride().empty()) return ExecutableOverride();
  }
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // The name fills the buffer when it was cut short.
    if (n < buffer.size()) {
      buffer.resize(n);
      return files_windows::FromNativePath(buffer);
    }
    if (buffer.size() >= 32768) return {};
    buffer.assign(buffer.size() * 2, L'\0');
  }
}

void PathSetExecutableForTest(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(PathsLock());
  ExecutableOverride() = std::u16string(path);
}

std::u16string PathTempFolder() {
  std::wstring folder;
  {
    std::lock_guard<std::mutex> guard(PathsLock());
    if (!TempBase().empty()) folder = files_windows::Wide(TextFromUtf8(TempBase()));
  }
  if (folder.empty()) {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (n == 0 || n > MAX_PATH + 1) return {};
    folder.assign(buffer, n);
  }
  for (wchar_t& c : folder)
    if (c == L'/') c = L'\\';
  folder = files_windows::Wide(files_windows::AbsolutePath(files_windows::FromWide(folder.data(), folder.size())));
  folder = LongForm(folder);
  if (folder.empty()) return {};
  if (folder.back() != L'\\') folder += L'\\';
  const DWORD attributes = ::GetFileAttributesW(files_windows::NativePath(
                                                    files_windows::FromWide(folder.data(), folder.size()))
                                                    .c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {};
  return files_windows::FromWide(folder.data(), folder.size());
}

void PathSetTempBaseForTest(const std::string& posixFolder) {
  std::lock_guard<std::mutex> guard(PathsLock());
  TempBase() = posixFolder;
}

// Windows keeps the layout beside the executable in every build: an installed
// copy's folder there is the user's choice, and the state folder is not asked.
bool PathInstalledLayout() { return false; }

std::u16string PathStateFolder() { return {}; }

std::u16string PathCurrentFolder() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (int round = 0; round < 3; ++round) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), &buffer[0]);
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      std::u16string folder = files_windows::FromNativePath(buffer);
      if (folder.empty()) return {};
      if (folder.back() != u'\\') folder += u'\\';
      return folder;
    }
    buffer.assign(n + 1, L'\0');
  }
  return {};
}

std::string PathToPosix(std::u16string_view path) {
  if (path.size() < 2 || path[1] != u':') return {};
  const char16_t letter = path[0];
  if (!((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z'))) return {};
  return TextToUtf8(path);
}

// A path from the C library or a build's own text ("/work/build/x" in a
// cross build under Wine) is made drive-absolute, as the system resolves it.
std::u16string PathFromPosix(std::string_view posixPath) {
  std::u16string path = TextFromUtf8(posixPath);
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  return files_windows::AbsolutePath(path);
}
