// Output files of an extraction on Windows.
//
// A new file is made beside its final name (".<name>.tlz-XXXXXX", CREATE_NEW)
// and takes that name with MoveFileExW only when it is complete
// (MOVEFILE_WRITE_THROUGH; without MOVEFILE_REPLACE_EXISTING unless
// replacing was asked for, so a file that took the name meanwhile is never
// replaced). If the process dies while writing, the old file (or none) stays
// under the name and the new one under its hidden name; after the rename has
// returned, a reader finds the new file whole.
//
// The folders below a root are made one at a time, and each one found or
// made is checked on an open handle (FILE_FLAG_OPEN_REPARSE_POINT) to be a
// folder and no link or junction, so nothing is written outside the root.
// While the new file is open a folder on its way cannot be renamed or
// replaced (the system refuses it for a folder holding an open file).
// Device names ("CON", "NUL.txt") are files here (see files_windows.h), so
// there is no output written in place: every output is a file.
//
// FileOutput keeps the layer handle of the new file in fd_, and the new and
// the final name (Windows paths, UTF-8) in temp_ and name_; folder_ is unused.
#include "platform/output.h"

#include "platform/windows/files_windows.h"

#include <random>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"

namespace {

using files_windows::NativePath;

std::string WindowsText(DWORD error) {
  files_windows::SetWinError(error);
  return FileLastErrorText();
}

std::u16string RandomSuffix() {
  static const char16_t kLetters[] = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::u16string s;
  for (int i = 0; i < 6; ++i) s += kLetters[random() % 62];
  return s;
}

std::vector<std::u16string> Parts(std::u16string_view relative) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == u'/' || relative[i] == u'\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += relative[i];
    }
  }
  return parts;
}

// What stands at `path`, not following a link: 0 nothing, 1 a folder, 2 a
// link (or junction), 3 anything else; *identity for an existing one.
int WhatIs(std::u16string_view path, FileIdentity* identity, DWORD* error) {
  const std::wstring native = NativePath(path);
  const HANDLE h = ::CreateFileW(native.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = ::GetLastError();
    return *error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND ? 0 : 3;
  }
  DWORD attributes = 0, tag = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = files_windows::AttributesOf(h, &attributes, &tag) && ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!known) {
    *error = ERROR_ACCESS_DENIED;
    return 3;
  }
  if (identity != nullptr) {
    identity->device = info.dwVolumeSerialNumber;
    identity->inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  }
  if (files_windows::IsNameSurrogate(attributes, tag)) return 2;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 3;
}

// Makes `root` (whole, as mkdir -p does: it is the folder the user named)
// and the first `depth` parts below it, following no link below the root;
// the last folder's path with its '\', or empty with the reason in *error.
std::u16string WalkBelow(std::u16string_view root, const std::vector<std::u16string>& parts, size_t depth,
                         std::string* error) {
  std::u16string folder = files_windows::AbsolutePath(root);
  while (folder.size() > 3 && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
  // The root's own folders, from the drive (or the UNC share) on.
  size_t first = 3;
  if (folder.size() > 2 && folder[1] != u':') {
    int separators = 0;
    for (first = 2; first < folder.size() && separators < 2; ++first)
      if (folder[first] == u'\\' || folder[first] == u'/') ++separators;
  }
  for (size_t i = first; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == u'\\' || folder[i] == u'/') {
      const std::wstring native = NativePath(folder.substr(0, i));
      if (!::CreateDirectoryW(native.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        *error = WindowsText(::GetLastError());
        return {};
      }
    }
  }
  DWORD code = 0;
  if (WhatIs(folder.size() <= 2 ? folder + u"\\" : folder, nullptr, &code) != 1) {
    *error = WindowsText(code != 0 ? code : ERROR_DIRECTORY);
    return {};
  }
  if (folder.back() != u'\\') folder += u'\\';
  for (size_t i = 0; i < depth; ++i) {
    const std::u16string next = folder + parts[i];
    const std::wstring native = NativePath(next);
    if (!::CreateDirectoryW(native.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      *error = "making folder " + TextToUtf8(parts[i]) + ": " + WindowsText(::GetLastError());
      return {};
    }
    const int kind = WhatIs(next, nullptr, &code);
    if (kind != 1) {
      // A link or a file where a folder must be.
      *error = TextToUtf8(parts[i]) + ": " + WindowsText(kind == 0 ? code : ERROR_DIRECTORY);
      return {};
    }
    folder = next + u'\\';
  }
  return folder;
}

}  // namespace

FileHandle FileCreateNew(std::u16string_view path, uint32_t mode) {
  (void)mode;  // the folder's access list applies
  const std::wstring native = NativePath(path);
  if (native.empty()) {
    files_windows::SetError(kErrorPathNotFound);
    return kNoFile;
  }
  const HANDLE h = ::CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    files_windows::SetWinError(::GetLastError());
    return kNoFile;
  }
  return files_windows::RegisterHandle(h, kShareRead, false);
}

FileOutput::~FileOutput() {
  if (fd_ >= 0) FileClose(fd_);
  if (!temp_.empty()) FileDelete(TextFromUtf8(temp_));
}

int FileOutput::Fail(const std::string& what, int error) {
  const std::string text = WindowsText(static_cast<DWORD>(error));
  error_ = what.empty() ? text : what + ": " + text;
  return kFailed;
}

int FileOutput::Open(std::u16string_view path, bool replace, const FileIdentity& avoid) {
  const std::u16string folder = PathFolderPart(path);
  const std::u16string name = PathFilePart(path);
  if (name.empty()) return Fail("", ERROR_DIRECTORY);
  if (folder.empty()) return Fail("", ERROR_PATH_NOT_FOUND);
  name_ = TextToUtf8(folder);
  return OpenIn(-1, TextToUtf8(name), replace, avoid);
}

// Windows walks below the folder by its path for each output.
FileOutputRoots::FileOutputRoots() = default;
FileOutputRoots::~FileOutputRoots() = default;

int FileMakeFolderBelow(std::u16string_view root, std::u16string_view relative, std::string* error) {
  const std::vector<std::u16string> parts = Parts(relative);
  return WalkBelow(root, parts, parts.size(), error).empty() ? 0 : 1;
}

int FileSetFolderBelow(std::u16string_view, std::u16string_view, int64_t, int64_t, std::string*) { return 1; }

int FileOutput::OpenBelow(std::u16string_view root, std::u16string_view relative, bool replace,
                          const FileIdentity& avoid) {
  const std::vector<std::u16string> parts = Parts(relative);
  if (parts.empty()) return Fail("", ERROR_INVALID_PARAMETER);
  std::string error;
  const std::u16string folder = WalkBelow(root, parts, parts.size() - 1, &error);
  if (folder.empty()) {
    error_ = error;
    return kFailed;
  }
  name_ = TextToUtf8(folder);
  return OpenIn(-1, TextToUtf8(parts.back()), replace, avoid);
}

// name_ holds the folder (with its '\') on the way in and the final path after.
int FileOutput::OpenIn(int, const std::string& name, bool replace, const FileIdentity& avoid) {
  const std::u16string folder = TextFromUtf8(name_);
  const std::u16string wideName = TextFromUtf8(name);
  const std::u16string final = folder + wideName;
  name_ = TextToUtf8(final);
  replace_ = replace;
  FileIdentity there;
  DWORD code = 0;
  const int kind = WhatIs(final, &there, &code);
  if (kind != 0) {
    if (there.device == avoid.device && there.inode == avoid.inode) return kSameFile;
    if (kind == 1) return Fail("", ERROR_DIRECTORY);
    if (!replace) return kExists;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::u16string temp = folder + u"." + wideName.substr(0, 200) + u".tlz-" + RandomSuffix();
    const FileHandle file = FileCreateNew(temp, 0666);
    if (file != kNoFile) {
      fd_ = static_cast<int>(file);
      temp_ = TextToUtf8(temp);
      return kOk;
    }
    if (FileLastError() != kErrorFileExists) return Fail("", static_cast<int>(FileLastError()));
  }
  return Fail("", ERROR_FILE_EXISTS);
}

int FileOutput::Write(const void* data, size_t size) {
  if (size == 0) return kOk;
  const int64_t wrote = FileWrite(fd_, data, static_cast<int64_t>(size));
  if (wrote != static_cast<int64_t>(size))
    return Fail("", FileLastError() != kErrorNone ? static_cast<int>(FileLastError()) : ERROR_DISK_FULL);
  return kOk;
}

int FileOutput::Commit(int64_t modified) {
  if (fd_ < 0) return Fail("", ERROR_INVALID_HANDLE);
  if (modified >= 0) {
    // Seconds since 1970 as 100 ns since 1601.
    const uint64_t ticks = static_cast<uint64_t>(modified) * 10000000ULL + 116444736000000000ULL;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    if (!::SetFileTime(files_windows::HandleOf(fd_), nullptr, &time, &time))
      return Fail("setting its date", static_cast<int>(::GetLastError()));
  }
  const int closed = FileClose(fd_);
  fd_ = -1;
  if (!closed) return Fail("", static_cast<int>(FileLastError()));
  const std::u16string temp = TextFromUtf8(temp_);
  const std::u16string final = TextFromUtf8(name_);
  // The name changes in one step: the old file or the new one, never half of either.
  const int renamed = replace_ ? FileRenameReplace(temp, final) : FileRenameNoReplace(temp, final);
  if (!renamed) return FileLastError() == kErrorFileExists ? kExists : Fail("", static_cast<int>(FileLastError()));
  temp_.clear();
  return kOk;
}
