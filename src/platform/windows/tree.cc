// The tree walk's opens on Windows. Without openat, a child is opened by
// the held folder's own path (GetFinalPathNameByHandle) and its name. The
// folder's handle shares reading and writing but not deletion, so while it
// is held the folder cannot be renamed, removed or replaced by a link: the
// path names the folder that was opened. Every open is made with
// FILE_FLAG_OPEN_REPARSE_POINT, and a link of the kinds that lead elsewhere
// (symbolic link, junction, mount point) is refused, followed or not, as
// the rest of this layer refuses links. A device or a pipe is never kept.
#include "platform/tree.h"

#include "platform/windows/files_windows.h"

#include <algorithm>

#include "platform/files_internal.h"
#include "platform/text.h"

namespace {

using files_windows::FromWide;
using files_windows::IsNameSurrogate;
using files_windows::NativePath;
using files_windows::UnixTimeOf;
using files_windows::SetError;
using files_windows::SetWinError;

int64_t Ticks(const FILETIME& time) {
  return static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

}  // namespace

FileHandle FileOpenBelow(FileHandle folder, std::u16string_view name, bool, FileInfo* info) {
  *info = FileInfo{};
  std::u16string path;
  if (folder == kNoFile) {
    path = std::u16string(name);
  } else {
    if (name.empty() || name == u"." || name == u".." ||
        name.find_first_of(u"\\/") != std::u16string_view::npos) {
      SetError(kErrorInvalidParameter);
      return kNoFile;
    }
    path = FilePathOfHandle(folder);
    if (path.empty()) {
      SetError(kErrorInvalidHandle);
      return kNoFile;
    }
    if (path.back() != u'\\') path += u'\\';
    path += name;
  }
  const std::wstring native = NativePath(path);
  if (native.empty()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  const HANDLE handle =
      ::CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetWinError(::GetLastError());
    info->kind = kKindMissing;
    return kNoFile;
  }
  const FileHandle file = files_windows::RegisterHandle(handle, kShareRead | kShareWrite, false);
  if (file == kNoFile || !FileGetInfo(file, info)) {
    if (file != kNoFile) FileClose(file);
    SetError(kErrorAccessDenied);
    return kNoFile;
  }
  if (info->kind != kKindRegular && info->kind != kKindDirectory) {
    FileClose(file);
    SetError(kErrorAccessDenied);
    return kNoFile;
  }
  SetError(kErrorNone);
  return file;
}

int FileReadLink(FileHandle, std::string* target) {
  target->clear();
  SetError(kErrorAccessDenied);
  return 0;
}

int FolderReadChildren(FileHandle folder, std::vector<TreeChild>* children) {
  children->clear();
  std::u16string path = FilePathOfHandle(folder);
  if (path.empty()) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  if (path.back() != u'\\') path += u'\\';
  const std::wstring search = NativePath(path) + L"*";
  WIN32_FIND_DATAW found;
  const HANDLE h = ::FindFirstFileW(search.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) {
      SetError(kErrorNone);
      return 1;
    }
    SetWinError(error);
    return 0;
  }
  std::vector<std::pair<std::string, TreeChild>> named;
  do {
    const std::u16string name = FromWide(found.cFileName, wcslen(found.cFileName));
    if (name == u"." || name == u"..") continue;
    TreeChild child;
    child.name = name;
    const DWORD attributes = found.dwFileAttributes;
    if (IsNameSurrogate(attributes, found.dwReserved0)) {
      child.info.kind = kKindLink;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      child.info.kind = kKindDirectory;
    } else {
      child.info.kind = kKindRegular;
    }
    child.info.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (child.info.kind == kKindDirectory) child.info.mode |= 0111;
    child.info.size = child.info.kind == kKindRegular
                          ? static_cast<int64_t>((uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow)
                          : 0;
    UnixTimeOf(Ticks(found.ftLastWriteTime), &child.info.modifiedSeconds, &child.info.modifiedNanos);
    UnixTimeOf(Ticks(found.ftLastAccessTime), &child.info.accessedSeconds, &child.info.accessedNanos);
    child.info.changedSeconds = child.info.modifiedSeconds;
    child.info.changedNanos = child.info.modifiedNanos;
    child.info.links = 1;
    named.emplace_back(TextToUtf8(name), std::move(child));
  } while (::FindNextFileW(h, &found));
  const DWORD error = ::GetLastError();
  ::FindClose(h);
  if (error != ERROR_NO_MORE_FILES) {
    SetWinError(error);
    return 0;
  }
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& n : named) children->push_back(std::move(n.second));
  SetError(kErrorNone);
  return 1;
}
