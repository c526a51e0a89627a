// Outside input and folder listings on Windows.
//
// There is no openat2 here. A path beneath a drive's root is opened one
// folder at a time from the root: each folder part is opened itself
// (FILE_FLAG_OPEN_REPARSE_POINT, so a link or junction is never followed)
// and refused when it is a link of any kind that leads elsewhere (a
// name-surrogate reparse point: symbolic link, junction, mount point), and
// every part stays open, without sharing its removal or renaming, until the
// file is open, so no part can be swapped for a link meanwhile. ".." parts
// are taken away with the part before them before anything is opened, so
// they cannot climb above the root. The file itself is opened the same way
// and kept only when the open handle is a disk file (GetFileType) that is
// neither a folder nor a link: a device or a pipe is never read. Links on a
// disc are thus refused, not followed (the POSIX room follows those that stay
// inside the root; a Windows disc has none, and a junction cannot be told to
// stay inside without following it).
//
// The listing takes every name of the folder (FindFirstFileW with "*") and
// matches the pattern itself, without regard to case (the system's own
// matching would also match the short 8.3 names, so "*.m2t" would find
// "00000.m2ts"). An entry's kind comes from its directory entry: a link is
// kEntryOutside, and so is every entry of a folder reached through one.
#include "platform/listing.h"

#include "platform/windows/files_windows.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/drives.h"
#include "platform/files_internal.h"
#include "platform/text.h"

namespace {

using files_windows::FromWide;
using files_windows::IsNameSurrogate;
using files_windows::NativePath;
using files_windows::SetError;
using files_windows::SetWinError;

std::mutex g_hookLock;
std::function<void(const std::string&)>* g_afterOpenHook = nullptr;

// System handles held for the length of a scope.
class HeldHandles {
 public:
  ~HeldHandles() {
    for (HANDLE h : handles_) ::CloseHandle(h);
  }
  void add(HANDLE h) { handles_.push_back(h); }

 private:
  std::vector<HANDLE> handles_;
};

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The root ("X:\") and the parts of a drive-absolute path, ".." and "."
// taken away; false for any other path.
bool SplitBeneath(std::u16string_view given, std::u16string* root, std::vector<std::u16string>* parts) {
  const std::u16string absolute = files_windows::AbsolutePath(given);
  const std::u16string_view path = absolute;
  if (path.size() < 2 || !IsLetter(path[0]) || path[1] != u':') return false;
  if (path.size() > 2 && path[2] != u'\\' && path[2] != u'/') return false;
  *root = std::u16string(path.substr(0, 2)) + u"\\";
  parts->clear();
  size_t i = 3;
  while (i <= path.size()) {
    size_t end = i;
    while (end < path.size() && path[end] != u'\\' && path[end] != u'/') ++end;
    const std::u16string part(path.substr(std::min(i, path.size()), end - std::min(i, path.size())));
    if (part == u"..") {
      if (!parts->empty()) parts->pop_back();
    } else if (!part.empty() && part != u".") {
      parts->push_back(part);
    }
    i = end + 1;
  }
  return true;
}

enum class Walk { kInside, kMissing, kNotFolder, kLink, kFailed };

// Opens and holds every folder of `parts` (the first `count` of them) from
// the root on; `*path` ends as the Windows path of the last one (with '\').
Walk WalkFolders(const std::u16string& root, const std::vector<std::u16string>& parts, size_t count,
                 HeldHandles* held, std::u16string* path) {
  *path = root;
  for (size_t i = 0; i < count; ++i) {
    *path += parts[i];
    const std::wstring native = NativePath(*path);
    const HANDLE h = ::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      SetWinError(error);
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Walk::kMissing : Walk::kFailed;
    }
    held->add(h);
    DWORD attributes = 0, tag = 0;
    if (!files_windows::AttributesOf(h, &attributes, &tag)) {
      SetWinError(::GetLastError());
      return Walk::kFailed;
    }
    if (IsNameSurrogate(attributes, tag)) return Walk::kLink;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Walk::kNotFolder;
    *path += u'\\';
  }
  return Walk::kInside;
}

DirEntryKind KindOfEntry(const WIN32_FIND_DATAW& found) {
  if (IsNameSurrogate(found.dwFileAttributes, found.dwReserved0)) return kEntryOutside;
  if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return kEntryDirectory;
  if (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return kEntryDevice;
  return kEntryFile;
}

}  // namespace

FileHandle FileOpenInput(std::u16string_view path, uint32_t share) {
  std::u16string root;
  std::vector<std::u16string> parts;
  if (!SplitBeneath(path, &root, &parts) || parts.empty()) {
    SetError(parts.empty() && !root.empty() ? kErrorAccessDenied : kErrorPathNotFound);
    return kNoFile;
  }
  HeldHandles held;
  std::u16string folder;
  switch (WalkFolders(root, parts, parts.size() - 1, &held, &folder)) {
    case Walk::kInside:
      break;
    case Walk::kMissing:
      SetError(kErrorFileNotFound);
      return kNoFile;
    case Walk::kNotFolder:
      SetError(kErrorPathNotFound);
      return kNoFile;
    case Walk::kLink:
      SetError(kErrorAccessDenied);
      return kNoFile;
    case Walk::kFailed:
      return kNoFile;
  }
  const std::u16string file = folder + parts.back();
  const std::wstring native = NativePath(file);
  HANDLE h = ::CreateFileW(native.c_str(), GENERIC_READ, share & 7u, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetWinError(::GetLastError());
    return kNoFile;
  }
  DWORD attributes = 0, tag = 0;
  const bool disk = ::GetFileType(h) == FILE_TYPE_DISK && files_windows::AttributesOf(h, &attributes, &tag);
  if (!disk || IsNameSurrogate(attributes, tag) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    SetError(kErrorAccessDenied);
    return kNoFile;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A reparse point that is no link (a deduplicated or cloud file) is read
    // through its filter, as any program reads it; the same file or nothing.
    BY_HANDLE_FILE_INFORMATION before, after;
    const HANDLE plain =
        ::CreateFileW(native.c_str(), GENERIC_READ, share & 7u, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool same = plain != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &before) &&
                      ::GetFileInformationByHandle(plain, &after) &&
                      before.dwVolumeSerialNumber == after.dwVolumeSerialNumber &&
                      before.nFileIndexHigh == after.nFileIndexHigh && before.nFileIndexLow == after.nFileIndexLow;
    ::CloseHandle(h);
    if (!same) {
      if (plain != INVALID_HANDLE_VALUE) ::CloseHandle(plain);
      SetError(kErrorAccessDenied);
      return kNoFile;
    }
    h = plain;
  }
  {
    std::lock_guard<std::mutex> guard(g_hookLock);
    if (g_afterOpenHook != nullptr) (*g_afterOpenHook)(TextToUtf8(file));
  }
  return files_windows::RegisterHandle(h, share, false);
}

// There is only the walk here.
void FileSetBeneathWalkForTest(bool) {}

// The hook hears the Windows path of the file, in UTF-8.
void FileSetAfterInputOpenForTest(std::function<void(const std::string& posixPath)> hook) {
  std::lock_guard<std::mutex> guard(g_hookLock);
  delete g_afterOpenHook;
  g_afterOpenHook = hook ? new std::function<void(const std::string&)>(std::move(hook)) : nullptr;
}

DirHandle DirExamine(std::u16string_view folder, std::u16string_view pattern) {
  std::u16string root;
  std::vector<std::u16string> parts;
  if (!SplitBeneath(folder, &root, &parts)) {
    SetError(kErrorPathNotFound);
    return -1;
  }
  // A letter without a drive, or a drive without its medium, is not ready.
  if (DriveGetType(root) <= kDriveNoRootDir) {
    SetError(kErrorNotReady);
    return -1;
  }
  HeldHandles held;
  std::u16string path;
  bool outside = false;
  switch (WalkFolders(root, parts, parts.size(), &held, &path)) {
    case Walk::kInside:
      break;
    case Walk::kLink:
      // Still listed, by its path, but everything in it is outside and nothing of it is opened.
      outside = true;
      path = root;
      for (const std::u16string& part : parts) path += part + u"\\";
      break;
    case Walk::kMissing:
    case Walk::kNotFolder:
      SetError(kErrorPathNotFound);
      return -1;
    case Walk::kFailed:
      if (FileLastError() == kErrorFileNotFound) SetError(kErrorPathNotFound);
      return -1;
  }
  std::vector<DirEntry> entries;
  std::wstring search = NativePath(path);
  if (search.back() != L'\\') search += L'\\';
  search += L'*';
  WIN32_FIND_DATAW found;
  const HANDLE h = ::FindFirstFileW(search.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) {
      SetWinError(error);
      if (FileLastError() == kErrorFileNotFound) SetError(kErrorPathNotFound);
      return -1;
    }
  } else {
    const std::u16string lowerPattern = TextToLower(pattern);
    do {
      const std::u16string name = FromWide(found.cFileName, wcslen(found.cFileName));
      if (name == u"." || name == u"..") continue;
      if (!files_internal::WildcardMatch(TextToLower(name), lowerPattern)) continue;
      DirEntry entry;
      entry.name = name;
      entry.kind = outside ? kEntryOutside : KindOfEntry(found);
      entry.size = entry.kind == kEntryFile
                       ? static_cast<int64_t>((uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow)
                       : 0;
      entry.isDirectory = entry.kind == kEntryDirectory;
      entries.push_back(std::move(entry));
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
  }
  const bool empty = entries.empty();
  const DirHandle handle = files_internal::RegisterListing(std::move(entries));
  SetError(empty ? kErrorFileNotFound : kErrorNone);
  return handle;
}
