// The file layer on Windows: the layer's handle numbers mapped to file
// HANDLEs of the wide file API.
//
// What differs from the POSIX room, and why:
//   - Share modes are the system's: kShareRead, kShareWrite and kShareDelete
//     are FILE_SHARE_READ, _WRITE and _DELETE, handed to CreateFileW as the
//     caller gives them, so an open that another holder's share mode
//     excludes fails with 32. Files the layer creates itself
//     (FileCreatePrivate, FileCreateUnique, FileCreateUniqueHeld) take no
//     share mode from their caller and share everything, as on POSIX; the
//     sweeper of leftovers is kept off a held file by its lock alone.
//   - Positions are the layer's own: every read and write names its offset
//     (OVERLAPPED), and FileRead, FileWrite, FileSeek and FileTell move one
//     position per open file, which a FileDuplicate shares. So the positioned
//     forms leave the position alone, as pread and pwrite do, which a
//     synchronous handle's own file pointer would not.
//   - Append handles write with the end-of-file offset (0xFFFFFFFF:
//     0xFFFFFFFF), which the system applies in the same step as the write.
//   - Byte-range locks of Windows are mandatory: a region locked by another
//     handle cannot be read or written through it. The layer's locks are
//     advisory, as the callers expect (the ZIP module locks bytes 0 and 1 of
//     an archive it goes on reading and writing through other handles). So
//     each lock is taken with LockFileEx at kLockBase (2^62) plus its offset,
//     far beyond the end of any file, where locks exclude each other exactly
//     as the layer's do and never a read or a write; a whole-file lock covers
//     [kLockBase, 2^63), so it conflicts with every range lock. LockFileEx
//     cannot convert a lock in place: a second request of the other kind on
//     the same range through the same open file lets the old lock go and
//     takes the new one; when the new one cannot be had within the wait, the
//     old kind is asked for again without waiting.
//   - A FileDuplicate is a second layer handle on the same system handle, so
//     position and locks are shared and last until the last of them closes.
//   - There is no file size limit (FileSizeLimit answers -1), no read-ahead
//     advice after the open and no write-back hint (both answer 1).
//   - FileSync and FileSyncData are FlushFileBuffers, through a second
//     handle with write access (ReOpenFile) when the layer's handle was
//     opened for reading, since FlushFileBuffers refuses a handle without
//     write access where fsync takes any descriptor. FileSyncFolderOf
//     flushes the folder where the system lets a folder handle be opened for
//     writing and answers 1 where it does not (see below).
//   - Owners are not looked at (FileInfo::owner is 0, permission bits are
//     0666 or 0444 for a read-only file, with 0111 for a folder; 0600 or
//     0400 for a file whose access list lets the current user alone at it,
//     as the private files below have it): the per-user folders of Windows
//     are kept by their access lists. So the log file, the private temporary
//     folder and the ZIP module's journal are not checked for their owner;
//     a journal is told for one of the module's own by its access list
//     (mode 0600) and its magic. What the
//     POSIX room refuses by kind is refused here too: links (name-surrogate
//     reparse points) where none may be, second names (the link count), and
//     anything that is not a disk file (GetFileType).
//   - The private files (FileCreatePrivate, a FileCreateUnique mode without
//     bits for others) get an access list of their own that grants the
//     current user alone.
//
// Crash consistency. A write that returned is in the system's cache: a
// process that dies right after it leaves it in the file (the cache belongs
// to the system), and a loss of power keeps it only once FlushFileBuffers
// (FileSync, FileSyncData) has returned, which also makes the file's length
// and its own directory entry durable (NTFS commits its log up to the file's
// changes). That is the flush each "D:" step of the journal's states stands
// on (packer_zip/journal_format.h: R1..R5, U1..U5, P1..P3). A rename within
// a volume is one step for every reader: the old file or the new one under
// the name. The entries of a folder (a journal's removal in R6, U6, P4) are
// flushed through a handle on the folder where the system grants one for
// writing; where it does not, a removal that power loss undoes brings the
// journal back, and its recovery, which may be made again at any state,
// gives the same archive.
#include "platform/files.h"

#include "platform/windows/files_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/drives.h"
#include "platform/files_internal.h"
#include "platform/files_seams.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

using files_windows::FromNativePath;
using files_windows::NativePath;
using files_windows::UnixTimeOf;
using files_windows::Wide;

thread_local uint32_t t_lastError = 0;
thread_local DWORD t_lastWinError = 0;

// The one place where Windows error codes become the classic codes.
uint32_t ErrorFromWindows(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return kErrorNone;
    case ERROR_FILE_NOT_FOUND:
      return kErrorFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
      return kErrorPathNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_DIR_NOT_EMPTY:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_DELETE_PENDING:
      return kErrorAccessDenied;
    case ERROR_INVALID_HANDLE:
      return kErrorInvalidHandle;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return kErrorNotEnoughMemory;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
      return kErrorNotReady;
    case ERROR_WRITE_FAULT:
      return kErrorWriteFault;
    case ERROR_READ_FAULT:
    case ERROR_CRC:
    case ERROR_SECTOR_NOT_FOUND:
      return kErrorReadFault;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return kErrorSharingViolation;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return kErrorFileExists;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return kErrorInvalidParameter;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return kErrorDiskFull;
    case ERROR_FILE_TOO_LARGE:
      return kErrorFileTooLarge;
    default:
      return kErrorGeneralFailure;
  }
}

void SetError(uint32_t code) {
  t_lastError = code;
  t_lastWinError = code;  // the classic codes are Windows codes of the same meaning
}
void SetWinError(DWORD error) {
  t_lastError = ErrorFromWindows(error);
  t_lastWinError = error;
}

constexpr uint64_t kLockBase = uint64_t{1} << 62;

struct HeldLock {
  int64_t start;
  int64_t length;  // -1: the whole file
  FileLockKind kind;
};

// One open file: the system handle, the layer's position and the locks held
// through it. Shared by a handle and its duplicates; the system handle is
// closed when the last of them goes.
struct OpenEntry {
  HANDLE handle = INVALID_HANDLE_VALUE;
  uint32_t share = 0;
  bool append = false;
  std::mutex lock;  // the position and the held locks
  int64_t position = 0;
  std::vector<HeldLock> locks;
  ~OpenEntry() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

struct Tables {
  std::mutex lock;
  int64_t nextHandle = 1;
  std::map<FileHandle, std::shared_ptr<OpenEntry>> files;
};

Tables& TheTables() {
  static auto* tables = new Tables();
  return *tables;
}

std::shared_ptr<OpenEntry> Get(FileHandle file) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.files.find(file);
  return it == t.files.end() ? nullptr : it->second;
}

FileHandle Register(std::shared_ptr<OpenEntry> open) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> guard(t.lock);
  const FileHandle handle = t.nextHandle++;
  t.files[handle] = std::move(open);
  SetError(kErrorNone);
  return handle;
}

FileHandle RegisterHandle(HANDLE handle, uint32_t share, bool append) {
  auto open = std::make_shared<OpenEntry>();
  open->handle = handle;
  open->share = share;
  open->append = append;
  return Register(std::move(open));
}

using files_seams::AllowedByFault;
using files_seams::CountMutation;
using files_seams::SyncAllowed;

// Ends at once, as a killed process does: no destructors, no flushes.
[[noreturn]] void CrashNow() {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(files_seams::CrashCode()));
  for (;;) ::Sleep(INFINITE);
}

bool IdentityOf(HANDLE handle, uint64_t* device, uint64_t* index, int64_t* length, DWORD* links) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  if (device != nullptr) *device = info.dwVolumeSerialNumber;
  if (index != nullptr) *index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  if (length != nullptr) *length = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  if (links != nullptr) *links = info.nNumberOfLinks;
  return true;
}

// Tells the trace seam of a call, with the identity of the open file `handle` (or none).
void Trace(FileTraceKind kind, HANDLE handle, std::u16string_view path, int64_t offset, const void* data,
           int64_t length) {
  if (!files_seams::Tracing()) return;
  uint64_t device = 0, index = 0;
  if (handle != INVALID_HANDLE_VALUE) IdentityOf(handle, &device, &index, nullptr, nullptr);
  files_seams::Trace(kind, device, index, path, offset, data, length);
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

constexpr DWORD kChunk = DWORD{1} << 30;

// Reads up to `length` bytes at `offset`; the bytes read (short at the end of
// the file), with the error set when a read failed.
int64_t ReadBytesAt(HANDLE handle, int64_t offset, void* buffer, int64_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < length) {
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(length - done, kChunk));
    OVERLAPPED overlapped = At(static_cast<uint64_t>(offset + done));
    DWORD got = 0;
    if (!::ReadFile(handle, p + done, want, &got, &overlapped)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_HANDLE_EOF) SetWinError(error);
      break;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

DWORD AccessOf(bool write) { return write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ; }

HANDLE Create(std::u16string_view path, DWORD access, uint32_t share, DWORD disposition, DWORD flags,
              SECURITY_ATTRIBUTES* security = nullptr) {
  const std::wstring native = NativePath(path);
  if (native.empty()) {
    SetError(kErrorPathNotFound);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE handle = ::CreateFileW(native.c_str(), access, share & 7u, security, disposition,
                                      flags | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) SetWinError(::GetLastError());
  return handle;
}

FileHandle Open(std::u16string_view path, bool write, uint32_t share, DWORD disposition, bool append) {
  const HANDLE handle = Create(path, AccessOf(write), share, disposition, 0);
  if (handle == INVALID_HANDLE_VALUE) return kNoFile;
  return RegisterHandle(handle, share, append);
}

// The kind of an open handle: a disk file or folder, a link itself (opened
// with FILE_FLAG_OPEN_REPARSE_POINT), a device or a pipe.
FileKind KindOf(HANDLE handle) {
  switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_CHAR:
      return kKindDevice;
    case FILE_TYPE_PIPE:
      return kKindFifo;
    default:
      return kKindOther;
  }
  DWORD attributes = 0, tag = 0;
  if (!files_windows::AttributesOf(handle, &attributes, &tag)) return kKindOther;
  if (files_windows::IsNameSurrogate(attributes, tag)) return kKindLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return kKindDirectory;
  return kKindRegular;
}

// Opens `path` for reading (and writing) only when it is a regular file with
// one name and no link in the last step: a handle, or INVALID_HANDLE_VALUE
// with the error set (5 for anything else).
HANDLE OpenRegular(std::u16string_view path, DWORD access, uint32_t share, DWORD disposition, bool oneName) {
  const HANDLE handle = Create(path, access, share, disposition, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  DWORD links = 1;
  if (KindOf(handle) != kKindRegular || !IdentityOf(handle, nullptr, nullptr, nullptr, &links) ||
      (oneName && links != 1)) {
    ::CloseHandle(handle);
    SetError(kErrorAccessDenied);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// An access list that lets the current user alone at the file, for the
// files the POSIX room makes with mode 0600. False when it cannot be made
// (then the folder's inherited list applies).
class PrivateSecurity {
 public:
  PrivateSecurity() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buffer(size);
    wchar_t* sid = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
      ::LocalFree(sid);
      if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                 nullptr)) {
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
      }
    }
    ::CloseHandle(token);
  }
  ~PrivateSecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// The current user's SID (the process token's), read once; empty when it cannot be had.
const std::vector<uint8_t>& CurrentUserSid() {
  static const std::vector<uint8_t>* sid = [] {
    auto* out = new std::vector<uint8_t>();
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buffer(size);
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
      if (::IsValidSid(user)) {
        const auto* bytes = static_cast<const uint8_t*>(user);
        out->assign(bytes, bytes + ::GetLengthSid(user));
      }
    }
    ::CloseHandle(token);
    return out;
  }();
  return *sid;
}

// Whether the open file's access list lets the current user alone at it:
// its entries that allow anything name that user (one of them at least) or
// the system itself (LocalSystem, which may open any file anyway). So the
// list PrivateSecurity makes is private, and so is the one Wine shows for a
// file whose host mode keeps others out; a list inherited from a folder
// (Administrators, Users, Everyone) is not. The handle needs READ_CONTROL
// (every GENERIC_READ open has it).
bool GrantsCurrentUserAlone(HANDLE handle) {
  const std::vector<uint8_t>& user = CurrentUserSid();
  if (user.empty()) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return false;
  // No list at all lets everybody in.
  bool alone = dacl != nullptr;
  bool userAllowed = false;
  for (DWORD i = 0; alone && dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      alone = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials only narrow it
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (::EqualSid(sid, const_cast<uint8_t*>(user.data()))) {
      userAllowed = true;
    } else if (!::IsWellKnownSid(sid, WinLocalSystemSid)) {
      alone = false;
    }
  }
  ::LocalFree(descriptor);
  return alone && userAllowed;
}

constexpr uint32_t kShareAll = kShareRead | kShareWrite | kShareDelete;

std::u16string StripTrailingSeparators(std::u16string_view path) {
  while (path.size() > 3 && (path.back() == u'\\' || path.back() == u'/')) path.remove_suffix(1);
  return std::u16string(path);
}

bool IsDriveRootText(std::u16string_view path) {
  return (path.size() == 2 || (path.size() == 3 && (path[2] == u'\\' || path[2] == u'/'))) && path[1] == u':';
}

// Attributes and size of what a path names, following a final link.
bool Examine(std::u16string_view path, DWORD* attributes, int64_t* size) {
  const std::wstring native = NativePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (native.empty() || !::GetFileAttributesExW(native.c_str(), GetFileExInfoStandard, &data)) {
    SetWinError(native.empty() ? ERROR_PATH_NOT_FOUND : ::GetLastError());
    return false;
  }
  *attributes = data.dwFileAttributes;
  *size = static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  // The attributes of a link are its own; its target's come from an open.
  const HANDLE handle = ::CreateFileW(native.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetWinError(::GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(handle, &info) != 0;
  if (ok) {
    *attributes = info.dwFileAttributes;
    *size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  } else {
    SetWinError(::GetLastError());
  }
  ::CloseHandle(handle);
  return ok;
}


}  // namespace

namespace files_windows {

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The current folder of the process, or of `drive` ("X:"); empty when the system cannot say.
std::u16string CurrentFolder(std::u16string_view drive) {
  std::wstring buffer(32768, L'\0');
  DWORD n;
  if (drive.empty()) {
    n = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), &buffer[0]);
  } else {
    const std::wstring of = Wide(drive);
    n = ::GetFullPathNameW(of.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], nullptr);
  }
  if (n == 0 || n >= buffer.size()) return {};
  return FromNativePath(buffer.substr(0, n));
}

}  // namespace

std::u16string AbsolutePath(std::u16string_view path) {
  if (path.empty()) return {};
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':' && (path.size() == 2 || IsSeparator(path[2])))
    return std::u16string(path);
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return std::u16string(path);
  std::u16string base;
  std::u16string_view rest = path;
  if (IsSeparator(path[0])) {
    // Rooted: the current folder's drive (or UNC share) and the path from its root.
    const std::u16string current = CurrentFolder(u"");
    if (current.size() >= 2 && current[1] == u':') return current.substr(0, 2) + std::u16string(path);
    return std::u16string(path);
  }
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
    base = CurrentFolder(path.substr(0, 2));
    rest = path.substr(2);
  } else {
    base = CurrentFolder(u"");
  }
  if (base.empty()) return std::u16string(path);
  if (!IsSeparator(base.back())) base += u'\\';
  return base + std::u16string(rest);
}

std::wstring NativePath(std::u16string_view path) {
  std::wstring text = Wide(AbsolutePath(path));
  if (text.empty()) return text;
  for (wchar_t& c : text)
    if (c == L'/') c = L'\\';
  if (text.rfind(L"\\\\?\\", 0) == 0 || text.rfind(L"\\\\.\\", 0) == 0) return text;
  std::wstring head;
  size_t restAt = 0;
  const bool letter = ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z'));
  if (letter && text.size() >= 2 && text[1] == L':' && (text.size() == 2 || text[2] == L'\\')) {
    head = L"\\\\?\\" + text.substr(0, 2) + L"\\";
    restAt = 2;
  } else if (text.rfind(L"\\\\", 0) == 0 && text.size() > 2) {
    head = L"\\\\?\\UNC\\";
    restAt = 2;
  } else {
    return text;  // relative: the system resolves it against the current folder
  }
  std::vector<std::wstring> parts;
  size_t i = restAt;
  while (i <= text.size()) {
    const size_t end = std::min(text.find(L'\\', i), text.size());
    const std::wstring part = text.substr(i, end - i);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::wstring out = head;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += L'\\';
    out += parts[k];
  }
  if (!parts.empty() && text.back() == L'\\') out += L'\\';
  return out;
}

void UnixTimeOf(int64_t fileTime, int64_t* seconds, int32_t* nanos) {
  // 11644473600 s lie between 1601-01-01 and 1970-01-01.
  const int64_t ticks = fileTime - 116444736000000000LL;
  int64_t s = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --s;
  }
  *seconds = s;
  *nanos = static_cast<int32_t>(rest * 100);
}

std::u16string FromNativePath(const std::wstring& native) {
  std::wstring text = native;
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0)
    text = L"\\\\" + text.substr(8);
  else if (text.rfind(L"\\\\?\\", 0) == 0)
    text = text.substr(4);
  return FromWide(text.data(), text.size());
}

void SetWinError(DWORD error) { ::SetWinError(error); }
void SetError(uint32_t code) { ::SetError(code); }
FileHandle RegisterHandle(HANDLE handle, uint32_t share, bool append) {
  return ::RegisterHandle(handle, share, append);
}

HANDLE HandleOf(FileHandle file) {
  const std::shared_ptr<OpenEntry> open = Get(file);
  return open == nullptr ? INVALID_HANDLE_VALUE : open->handle;
}

int64_t NewHandleNumber() {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.nextHandle++;
}

bool AttributesOf(HANDLE handle, DWORD* attributes, DWORD* reparseTag) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    *attributes = info.FileAttributes;
    *reparseTag = info.ReparseTag;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION basic;
  if (!::GetFileInformationByHandle(handle, &basic)) return false;
  *attributes = basic.dwFileAttributes;
  // Without the tag a reparse point counts as a link: refused rather than followed.
  *reparseTag = (basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? 0xA000000Cu : 0;
  return true;
}

}  // namespace files_windows

namespace files_internal {

void SetError(uint32_t code) { ::SetError(code); }
int64_t NewHandleNumber() { return files_windows::NewHandleNumber(); }

}  // namespace files_internal

ScopedFile::~ScopedFile() {
  if (file_ != kNoFile && FileIsOpen(file_)) FileClose(file_);
}

ScopedFile& ScopedFile::operator=(ScopedFile&& other) noexcept {
  if (this != &other) {
    if (file_ != kNoFile && FileIsOpen(file_)) FileClose(file_);
    file_ = other.release();
  }
  return *this;
}

FileHandle FileOpenRead(std::u16string_view path, uint32_t share) {
  return Open(path, false, share, OPEN_EXISTING, false);
}

int FileAdviseNoReadAhead(FileHandle file) {
  if (Get(file) == nullptr) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  return 1;  // the system takes its access hint only at the open
}

FileHandle FileOpenReadWrite(std::u16string_view path, uint32_t share) {
  return Open(path, true, share, OPEN_ALWAYS, false);
}

FileHandle FileOpenAppend(std::u16string_view path, uint32_t share) {
  return Open(path, true, share, OPEN_ALWAYS, true);
}

FileHandle FileOpenOwnAppend(std::u16string_view path, uint32_t share) {
  const std::u16string folder = PathFolderPart(path);
  if (folder.empty() || PathFilePart(path).empty()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  // The folder is held while the file is opened in it, without sharing its
  // removal or renaming, so no link can take its place meanwhile.
  const std::wstring nativeFolder = NativePath(folder);
  const HANDLE held = ::CreateFileW(nativeFolder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    SetWinError(::GetLastError());
    return kNoFile;
  }
  const bool isFolder = KindOf(held) == kKindDirectory;
  if (!isFolder) {
    ::CloseHandle(held);
    SetError(kErrorAccessDenied);
    return kNoFile;
  }
  const HANDLE handle = OpenRegular(path, GENERIC_READ | GENERIC_WRITE, share, OPEN_ALWAYS, true);
  ::CloseHandle(held);
  if (handle == INVALID_HANDLE_VALUE) return kNoFile;
  return RegisterHandle(handle, share, true);
}

int FileNameIsPlanted(std::u16string_view path) {
  const std::wstring native = NativePath(path);
  if (native.empty()) return 0;
  const HANDLE handle = ::CreateFileW(native.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  const FileKind kind = KindOf(handle);
  DWORD links = 1;
  IdentityOf(handle, nullptr, nullptr, nullptr, &links);
  ::CloseHandle(handle);
  if (kind == kKindLink) return 1;
  return kind == kKindRegular && links != 1 ? 1 : 0;
}

FileHandle FileOpenExistingReadWrite(std::u16string_view path, uint32_t share) {
  return Open(path, true, share, OPEN_EXISTING, false);
}

FileHandle FileCreatePrivate(std::u16string_view path) {
  PrivateSecurity security;
  const HANDLE handle = Create(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW,
                               FILE_FLAG_OPEN_REPARSE_POINT, security.get());
  if (handle == INVALID_HANDLE_VALUE) return kNoFile;
  Trace(kTraceCreate, handle, path, 0, nullptr, 0);
  return RegisterHandle(handle, kShareNone, false);
}

FileHandle FileOpenPrivate(std::u16string_view path) {
  const HANDLE handle = OpenRegular(path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING, true);
  if (handle == INVALID_HANDLE_VALUE) {
    if (FileLastError() != kErrorFileNotFound && FileLastError() != kErrorPathNotFound)
      SetError(kErrorAccessDenied);
    return kNoFile;
  }
  return RegisterHandle(handle, kShareNone, false);
}

int FileReadWholeRegular(std::u16string_view path, int64_t limit, std::string* bytes) {
  bytes->clear();
  // A link is followed (the INI beside the executable may be one), but only to a regular file.
  const HANDLE handle = Create(path, GENERIC_READ, kShareRead | kShareWrite, OPEN_EXISTING, 0);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  if (KindOf(handle) != kKindRegular) {
    ::CloseHandle(handle);
    SetError(kErrorAccessDenied);
    return 0;
  }
  char buffer[65536];
  int64_t offset = 0;
  for (;;) {
    SetError(kErrorNone);
    const int64_t n = ReadBytesAt(handle, offset, buffer, sizeof buffer);
    if (FileLastError() != kErrorNone || static_cast<int64_t>(bytes->size()) + n > limit) {
      if (FileLastError() == kErrorNone) SetError(kErrorNotEnoughMemory);
      ::CloseHandle(handle);
      bytes->clear();
      return 0;
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  ::CloseHandle(handle);
  SetError(kErrorNone);
  return 1;
}

int64_t FileRead(FileHandle file, void* buffer, int64_t length) {
  const std::shared_ptr<OpenEntry> open = Get(file);
  if (open == nullptr) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  if (length <= 0) return 0;
  std::lock_guard<std::mutex> guard(open->lock);
  const int64_t done = ReadBytesAt(open->handle, open->position, buffer, length);
  open->position += done;
  return done;
}

int64_t FileReadAt(FileHandle file, int64_t offset, void* buffer, int64_t length) {
  const std::shared_ptr<OpenEntry> open = Get(file);
  if (open == nullptr || offset < 0) {
    SetError(open == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter);
    return 0;
  }
  if (length <= 0) return 0;
  return ReadBytesAt(open->handle, offset, buffer, length);
}

namespace {

// Writes up to `length` bytes at `offset`, or at the position (offset -1);
// the seams decide how many bytes the call may move.
int64_t WriteBytes(FileHandle file, int64_t offset, const void* buffer, int64_t length) {
  const std::shared_ptr<OpenEntry> open = Get(file);
  if (open == nullptr) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  if (length <= 0) return 0;
  bool crashAfter = false;
  const int64_t mutation = CountMutation(length, &crashAfter);
  if (mutation < 0) {
    SetError(kErrorDiskFull);
    return 0;
  }
  const int64_t allowed = std::min(AllowedByFault(length), mutation);
  std::unique_lock<std::mutex> guard(open->lock, std::defer_lock);
  if (offset < 0) guard.lock();
  const bool atEnd = open->append;
  const int64_t start = offset < 0 ? open->position : offset;
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < allowed) {
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(allowed - done, kChunk));
    OVERLAPPED overlapped = atEnd ? At(~uint64_t{0}) : At(static_cast<uint64_t>(start + done));
    DWORD wrote = 0;
    if (!::WriteFile(open->handle, p + done, want, &wrote, &overlapped)) {
      SetWinError(::GetLastError());
      if (crashAfter) CrashNow();
      break;
    }
    if (wrote == 0) break;
    done += wrote;
  }
  int64_t traceAt = offset < 0 ? -1 : offset;
  if (offset < 0) {
    if (atEnd) {
      LARGE_INTEGER size;
      open->position = ::GetFileSizeEx(open->handle, &size) ? size.QuadPart : open->position + done;
    } else {
      open->position = start + done;
    }
  }
  if (done > 0) Trace(kTraceWrite, open->handle, {}, traceAt, buffer, done);
  if (crashAfter) CrashNow();
  if (done < length && done == allowed) SetError(kErrorDiskFull);
  return done;
}

}  // namespace

int64_t FileWrite(FileHandle file, const void* buffer, int64_t length) {
  return WriteBytes(file, -1, buffer, length);
}

int64_t FileWriteAt(FileHandle file, int64_t offset, const void* buffer, int64_t length) {
  if (offset < 0) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
  return WriteBytes(file, offset, buffer, length);
}

int FileSeek(FileHandle file, int64_t position) {
  const std::shared_ptr<OpenEntry> open = Get(file);
  if (open == nullptr || position < 0) {
    SetError(open == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter);
    return 0;
  }
  std::lock_guard<std::mutex> guard(open->lock);
  open->position = position;
  return 1;
}

int64_t FileTell(FileHandle file) {
  const std::shared_ptr<OpenEntry> open = Get(file);
  if (open == nullptr) {
    SetError(kErrorInvalidHandle);
    return -1;
  }
  std::lock_guard<std::mutex> guard(open->lock);
  return open->position;
}

int64_t FileLength(FileHandle file) {
  const std::shared_ptr<OpenEntry> open = Get(file);
  LARGE_INTEGER size;
  if (open == nullptr || !::GetFileSizeEx(open->handle, &size)) {
    SetError(kErrorInvalidHandle);
    return -1;
  }
  return size.QuadPart;
}

namespace {

// Sets the end of the file, with the open file's lock held (the system
// handle's own pointer is used for it and nothing else).
bool SetLength(OpenEntry& open, int64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = length;
  if (!::SetFilePointerEx(open.handle, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(open.handle)) {
    SetWinError(::GetLastError());
    return false;
  }
  return true;
}

std::shared_ptr<OpenEntry> BeginLengthChange(FileHandle file, int64_t length, bool* crashAfter) {
  std::shared_ptr<OpenEntry> open = Get(file);
  if (open == nullptr || length < 0) {
    SetError(open == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter);
    return nullptr;
  }
  if (CountMutation(0, crashAfter) < 0) {
    SetError(kErrorDiskFull);
    return nullptr;
  }
  return open;
}

}  // namespace

int FileTruncate(FileHandle file) {
  const int64_t position = FileTell(file);
  if (position < 0) return 0;
  return FileTruncateAt(file, position);
}

int FileTruncateAt(FileHandle file, int64_t length) {
  bool crashAfter = false;
  const std::shared_ptr<OpenEntry> open = BeginLengthChange(file, length, &crashAfter);
  if (open == nullptr) return 0;
  bool ok;
  {
    std::lock_guard<std::mutex> guard(open->lock);
    ok = SetLength(*open, length);
  }
  if (ok) Trace(kTraceTruncate, open->handle, {}, length, nullptr, 0);
  if (crashAfter) CrashNow();
  return ok ? 1 : 0;
}

int FileReserve(FileHandle file, int64_t length, int64_t from) {
  (void)from;  // a file that is not sparse has no holes in front of `from` to leave alone
  bool crashAfter = false;
  const std::shared_ptr<OpenEntry> open = BeginLengthChange(file, length, &crashAfter);
  if (open == nullptr) return 0;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(open->handle, &size)) {
    SetWinError(::GetLastError());
    if (crashAfter) CrashNow();
    return 0;
  }
  DWORD error = ERROR_SUCCESS;
  // The write fault seam stands for a full disk, before the file grows.
  if (files_seams::GrowthBeyondFault(length - size.QuadPart)) error = ERROR_DISK_FULL;
  if (error == ERROR_SUCCESS && length > size.QuadPart) {
    // The clusters are allocated first (the call fails when they are not
    // there), then the length set; a file that is not sparse gets every
    // cluster up to its end, so later writes inside cannot run out of space.
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = length;
    if (!::SetFileInformationByHandle(open->handle, FileAllocationInfo, &allocation, sizeof allocation)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL) error = e;
    }
    if (error == ERROR_SUCCESS) {
      std::lock_guard<std::mutex> guard(open->lock);
      if (!SetLength(*open, length)) error = t_lastWinError;
    }
  }
  if (error == ERROR_SUCCESS) Trace(kTraceReserve, open->handle, {}, length, nullptr, 0);
  if (crashAfter) CrashNow();
  if (error != ERROR_SUCCESS) {
    SetWinError(error);
    return 0;
  }
  return 1;
}

int64_t FileSizeLimit() { return -1; }

namespace {

int Flush(FileHandle file) {
  const std::shared_ptr<OpenEntry> open = Get(file);
  if (open == nullptr) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  if (!SyncAllowed()) {
    SetError(kErrorWriteFault);
    return 0;
  }
  if (!::FlushFileBuffers(open->handle)) {
    DWORD error = ::GetLastError();
    // FlushFileBuffers wants write access, fsync does not: a handle opened
    // for reading is flushed through a second one with write access.
    bool flushed = false;
    if (error == ERROR_ACCESS_DENIED) {
      const HANDLE writable = ::ReOpenFile(open->handle, GENERIC_WRITE, kShareAll, 0);
      if (writable != INVALID_HANDLE_VALUE) {
        flushed = ::FlushFileBuffers(writable) != 0;
        if (!flushed) error = ::GetLastError();
        ::CloseHandle(writable);
      } else {
        error = ::GetLastError();
      }
    }
    if (!flushed) {
      SetWinError(error);
      return 0;
    }
  }
  Trace(kTraceSync, open->handle, {}, 0, nullptr, 0);
  return 1;
}

}  // namespace

int FileSync(FileHandle file) { return Flush(file); }

int FileSyncData(FileHandle file) { return Flush(file); }

int FileStartWriteback(FileHandle file, int64_t offset, int64_t length) {
  if (Get(file) == nullptr || offset < 0 || length < 0) {
    SetError(Get(file) == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter);
    return 0;
  }
  return 1;
}

int FileSyncFolderOf(std::u16string_view path) {
  std::u16string folder = PathFolderPart(path);
  if (folder.empty()) folder = u".\\";
  const std::wstring native = NativePath(folder);
  const HANDLE handle = ::CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED) {
      SetWinError(error);
      return 0;
    }
  }
  if (!SyncAllowed()) {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    SetError(kErrorWriteFault);
    return 0;
  }
  // Where a folder handle cannot be flushed, the entries are in the file
  // system's log already (renames are made write-through).
  if (handle != INVALID_HANDLE_VALUE) {
    (void)::FlushFileBuffers(handle);
    ::CloseHandle(handle);
  }
  Trace(kTraceSyncFolder, INVALID_HANDLE_VALUE, path, 0, nullptr, 0);
  return 1;
}

namespace {

// One attempt at a lock of the system's on the layer's range.
bool TryLock(HANDLE handle, int64_t start, int64_t length, FileLockKind kind) {
  const uint64_t from = kLockBase + static_cast<uint64_t>(start);
  const uint64_t size = length < 0 ? kLockBase : static_cast<uint64_t>(length);
  OVERLAPPED overlapped = At(from);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (kind == kLockExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (::LockFileEx(handle, flags, 0, static_cast<DWORD>(size), static_cast<DWORD>(size >> 32), &overlapped))
    return true;
  SetWinError(::GetLastError());
  return false;
}

void DropLock(HANDLE handle, const HeldLock& held) {
  const uint64_t from = kLockBase + static_cast<uint64_t>(held.start);
  const uint64_t size = held.length < 0 ? kLockBase : static_cast<uint64_t>(held.length);
  OVERLAPPED overlapped = At(from);
  ::UnlockFileEx(handle, 0, static_cast<DWORD>(size), static_cast<DWORD>(size >> 32), &overlapped);
}

// `length` -1 is the whole file. Polled: LockFileEx waits without a time limit.
int Lock(FileHandle file, int64_t start, int64_t length, FileLockKind kind, int64_t waitMs) {
  const std::shared_ptr<OpenEntry> open = Get(file);
  if (open == nullptr) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  FileLockKind before = kLockNone;
  {
    std::lock_guard<std::mutex> guard(open->lock);
    if (kind == kLockNone) {
      // The lock of that range, and every lock inside it (all for the whole file), go.
      auto gone = [&](const HeldLock& held) {
        const bool inside = length < 0 || (held.length >= 0 && held.start >= start &&
                                           held.start + held.length <= start + length);
        if (inside) DropLock(open->handle, held);
        return inside;
      };
      open->locks.erase(std::remove_if(open->locks.begin(), open->locks.end(), gone), open->locks.end());
      SetError(kErrorNone);
      return 1;
    }
    for (auto it = open->locks.begin(); it != open->locks.end(); ++it) {
      if (it->start != start || it->length != length) continue;
      if (it->kind == kind) {
        SetError(kErrorNone);
        return 1;
      }
      before = it->kind;
      DropLock(open->handle, *it);
      open->locks.erase(it);
      break;
    }
  }
  int64_t waited = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(open->lock);
      if (TryLock(open->handle, start, length, kind)) {
        open->locks.push_back(HeldLock{start, length, kind});
        SetError(kErrorNone);
        return 1;
      }
    }
    const uint32_t error = FileLastError();
    if (error != kErrorSharingViolation || waited >= waitMs) {
      if (before != kLockNone) {
        std::lock_guard<std::mutex> guard(open->lock);
        if (TryLock(open->handle, start, length, before)) open->locks.push_back(HeldLock{start, length, before});
      }
      SetError(error == kErrorSharingViolation ? kErrorSharingViolation : error);
      return 0;
    }
    const int64_t step = std::min<int64_t>(waited < 100 ? 2 : 20, waitMs - waited);
    ::Sleep(static_cast<DWORD>(step));
    waited += step;
  }
}

}  // namespace

int FileLockExclusive(FileHandle file, int64_t waitMs) { return Lock(file, 0, -1, kLockExclusive, waitMs); }
int FileLockShared(FileHandle file, int64_t waitMs) { return Lock(file, 0, -1, kLockShared, waitMs); }
int FileUnlock(FileHandle file) { return Lock(file, 0, -1, kLockNone, 0); }

int FileLockRange(FileHandle file, int64_t start, int64_t length, FileLockKind kind, int64_t waitMs) {
  if (start < 0 || length <= 0 || static_cast<uint64_t>(start) >= kLockBase ||
      static_cast<uint64_t>(length) > kLockBase - static_cast<uint64_t>(start)) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
  return Lock(file, start, length, kind, kind == kLockNone ? 0 : waitMs);
}

FileHandle FileDuplicate(FileHandle file) {
  std::shared_ptr<OpenEntry> open = Get(file);
  if (open == nullptr) {
    SetError(kErrorInvalidHandle);
    return kNoFile;
  }
  return Register(std::move(open));
}

int FileGetIdentity(FileHandle file, FileIdentity* identity) {
  const std::shared_ptr<OpenEntry> open = Get(file);
  if (open == nullptr || identity == nullptr ||
      !IdentityOf(open->handle, &identity->device, &identity->inode, &identity->length, nullptr)) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  return 1;
}

int FileGetInfo(FileHandle file, FileInfo* info) {
  const std::shared_ptr<OpenEntry> open = Get(file);
  BY_HANDLE_FILE_INFORMATION basic;
  if (open == nullptr || info == nullptr || !::GetFileInformationByHandle(open->handle, &basic)) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  info->kind = KindOf(open->handle);
  // A file whose access list lets its user alone at it is what mode 0600 is
  // on POSIX (the private files of FileCreatePrivate among them).
  const bool readOnly = (basic.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  uint32_t mode = GrantsCurrentUserAlone(open->handle) ? (readOnly ? 0400 : 0600) : (readOnly ? 0444 : 0666);
  if (info->kind == kKindDirectory) mode |= (mode & 0444) >> 2;
  info->mode = mode;
  info->owner = 0;
  info->size = static_cast<int64_t>((uint64_t{basic.nFileSizeHigh} << 32) | basic.nFileSizeLow);
  FILE_BASIC_INFO times{};
  if (!::GetFileInformationByHandleEx(open->handle, FileBasicInfo, &times, sizeof times)) {
    times.LastWriteTime.QuadPart =
        static_cast<LONGLONG>((uint64_t{basic.ftLastWriteTime.dwHighDateTime} << 32) |
                              basic.ftLastWriteTime.dwLowDateTime);
    times.LastAccessTime.QuadPart =
        static_cast<LONGLONG>((uint64_t{basic.ftLastAccessTime.dwHighDateTime} << 32) |
                              basic.ftLastAccessTime.dwLowDateTime);
    times.ChangeTime = times.LastWriteTime;
  }
  UnixTimeOf(times.LastWriteTime.QuadPart, &info->modifiedSeconds, &info->modifiedNanos);
  UnixTimeOf(times.LastAccessTime.QuadPart, &info->accessedSeconds, &info->accessedNanos);
  UnixTimeOf(times.ChangeTime.QuadPart, &info->changedSeconds, &info->changedNanos);
  info->links = basic.nNumberOfLinks;
  return 1;
}

int FileIsOpen(FileHandle file) { return Get(file) != nullptr ? 1 : 0; }

int FileClose(FileHandle file) {
  std::shared_ptr<OpenEntry> open;
  {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.files.find(file);
    if (it == t.files.end()) {
      SetError(kErrorInvalidHandle);
      return 0;
    }
    open = std::move(it->second);
    t.files.erase(it);
  }
  // The last layer handle on the file closes the system's; a duplicate keeps it.
  if (open.use_count() == 1) {
    const HANDLE handle = open->handle;
    open->handle = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(handle)) {
      SetWinError(::GetLastError());
      return 0;
    }
  }
  return 1;
}

// The system handle's value, which (as a descriptor) the system may give again once closed.
int FileDescriptor(FileHandle file) {
  const HANDLE handle = files_windows::HandleOf(file);
  return handle == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

uint32_t FileLastError() { return t_lastError; }

std::string FileLastErrorText() {
  if (t_lastWinError == 0) return "";
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      t_lastWinError, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string message;
  if (n > 0 && text != nullptr) message = files_windows::FromWide(text, n);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == u'\r' || message.back() == u'\n' || message.back() == u' '))
    message.pop_back();
  if (message.empty()) return "Windows error " + std::to_string(t_lastWinError);
  return TextToUtf8(message);
}

FileKind FilePathKind(std::u16string_view path) {
  const std::wstring native = NativePath(path);
  if (native.empty()) {
    SetError(kErrorPathNotFound);
    return kKindMissing;
  }
  const HANDLE handle = ::CreateFileW(native.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A file open without any sharing still has its attributes.
    const DWORD attributes = ::GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      SetWinError(error);
      return kKindMissing;
    }
    SetError(kErrorNone);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return kKindLink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return kKindDirectory;
    return (attributes & FILE_ATTRIBUTE_DEVICE) ? kKindDevice : kKindRegular;
  }
  const FileKind kind = KindOf(handle);
  ::CloseHandle(handle);
  SetError(kErrorNone);
  return kind;
}

FileHandle FileOpenRegularRead(std::u16string_view path) {
  const HANDLE handle = OpenRegular(path, GENERIC_READ, kShareRead, OPEN_EXISTING, false);
  return handle == INVALID_HANDLE_VALUE ? kNoFile : RegisterHandle(handle, kShareRead, false);
}

FileHandle FileOpenRegularReadShared(std::u16string_view path, uint32_t share) {
  const HANDLE handle = OpenRegular(path, GENERIC_READ, share, OPEN_EXISTING, false);
  return handle == INVALID_HANDLE_VALUE ? kNoFile : RegisterHandle(handle, share, false);
}

FileHandle FileOpenRegularRead(std::u16string_view path, FileInfo* info) {
  const FileHandle file = FileOpenRegularRead(path);
  if (file == kNoFile || info == nullptr) return file;
  if (!FileGetInfo(file, info)) {
    const uint32_t error = FileLastError();
    FileClose(file);
    SetError(error);
    return kNoFile;
  }
  return file;
}

std::u16string FilePathOfHandle(FileHandle file) {
  const HANDLE handle = files_windows::HandleOf(file);
  if (handle == INVALID_HANDLE_VALUE) return u"";
  std::wstring buffer(1024, L'\0');
  for (int round = 0; round < 2; ++round) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, &buffer[0], static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return u"";
    if (n < buffer.size()) {
      buffer.resize(n);
      return FromNativePath(buffer);
    }
    buffer.assign(n + 1, L'\0');
  }
  return u"";
}

int FileStandardIsTerminal(int stream) {
  if (stream < 0 || stream > 2) return 0;
  static const DWORD kIds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  const HANDLE handle = ::GetStdHandle(kIds[stream]);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) ? 1 : 0;
}

int64_t FileSizeQuery(std::u16string_view path) {
  if (path.empty()) return -1;
  if (IsDriveRootText(path)) {
    std::u16string root(path.substr(0, 2));
    root += u'\\';
    return DriveGetType(root) > kDriveNoRootDir ? -2 : -1;
  }
  DWORD attributes = 0;
  int64_t size = 0;
  if (!Examine(StripTrailingSeparators(path), &attributes, &size)) return -1;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? -2 : size;
}

int DirectoryExists(std::u16string_view path) {
  const std::u16string stripped = StripTrailingSeparators(path);
  if (IsDriveRootText(stripped) && DriveGetType(stripped.substr(0, 2) + u"\\") <= kDriveNoRootDir) return 0;
  DWORD attributes = 0;
  int64_t size = 0;
  return Examine(stripped, &attributes, &size) && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

int DirectoryIsOwn(std::u16string_view path) {
  const std::wstring native = NativePath(StripTrailingSeparators(path));
  if (native.empty()) return 0;
  const HANDLE handle = ::CreateFileW(native.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  const bool folder = KindOf(handle) == kKindDirectory;
  ::CloseHandle(handle);
  return folder ? 1 : 0;
}

int DirectoryCreate(std::u16string_view path) {
  const std::wstring native = NativePath(path);
  if (native.empty()) {
    SetError(kErrorPathNotFound);
    return 0;
  }
  if (!::CreateDirectoryW(native.c_str(), nullptr)) {
    SetWinError(::GetLastError());
    return 0;
  }
  return 1;
}

int DirectoryTakesFiles(std::u16string_view folder) {
  const std::u16string base(StripTrailingSeparators(folder));
  if (base.empty()) return 0;
  static constexpr char16_t kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::u16string candidate = base + u"\\.write-probe-";
    for (int i = 0; i < 6; ++i) candidate += kLetters[random() % 62];
    // Removed by the system as the handle closes.
    const HANDLE handle = Create(candidate, GENERIC_WRITE, kShareAll, CREATE_NEW,
                                 FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle);
      return 1;
    }
    if (FileLastError() != kErrorFileExists) return 0;
  }
  return 0;
}

FileHandle FileCreateUnique(std::u16string_view prefix, uint32_t mode, std::u16string* path) {
  if (prefix.empty()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  static constexpr char16_t kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  PrivateSecurity security;
  SECURITY_ATTRIBUTES* attributes = (mode & 077) == 0 ? security.get() : nullptr;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::u16string candidate(prefix);
    for (int i = 0; i < 6; ++i) candidate += kLetters[random() % 62];
    const HANDLE handle = Create(candidate, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW,
                                 FILE_FLAG_OPEN_REPARSE_POINT, attributes);
    if (handle != INVALID_HANDLE_VALUE) {
      *path = candidate;
      return RegisterHandle(handle, kShareNone, false);
    }
    if (FileLastError() != kErrorFileExists) return kNoFile;
  }
  SetError(kErrorFileExists);
  return kNoFile;
}

FileHandle FileCreateUniqueHeld(std::u16string_view prefix, uint32_t mode, std::u16string* path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const FileHandle file = FileCreateUnique(prefix, mode, path);
    if (!FileIsOpen(file)) return kNoFile;
    // Locked first, then looked at: a sweeper removes only what it has
    // locked, so a name that still denotes this file now stays ours.
    FileIdentity held;
    bool ours = FileLockExclusive(file, 0) && FileGetIdentity(file, &held);
    if (ours) {
      const std::wstring native = NativePath(*path);
      const HANDLE named = ::CreateFileW(native.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      uint64_t device = 0, index = 0;
      ours = named != INVALID_HANDLE_VALUE && IdentityOf(named, &device, &index, nullptr, nullptr) &&
             device == held.device && index == held.inode;
      if (named != INVALID_HANDLE_VALUE) ::CloseHandle(named);
    }
    if (ours) return file;
    FileClose(file);
  }
  SetError(kErrorFileExists);
  return kNoFile;
}

int FileSweepUnheld(std::u16string_view folder, bool (*ours)(std::u16string_view name, const void* context),
                    const void* context) {
  std::u16string base(folder);
  if (base.empty()) return 0;
  if (base.back() != u'\\' && base.back() != u'/') base += u'\\';
  const std::wstring pattern = NativePath(base) + L"*";
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  std::vector<std::u16string> names;
  do {
    const std::u16string name = files_windows::FromWide(found.cFileName, wcslen(found.cFileName));
    if (name == u"." || name == u"..") continue;
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (ours(name, context)) names.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  int removed = 0;
  for (const std::u16string& name : names) {
    const std::wstring native = NativePath(base + name);
    const HANDLE handle = ::CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    DWORD links = 0;
    // Held by nobody; removed through the very handle that was checked.
    if (KindOf(handle) == kKindRegular && IdentityOf(handle, nullptr, nullptr, nullptr, &links) && links == 1 &&
        TryLock(handle, 0, -1, kLockExclusive)) {
      FILE_DISPOSITION_INFO disposition;
      disposition.DeleteFile = TRUE;
      if (::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) ++removed;
    }
    ::CloseHandle(handle);
  }
  return removed;
}

namespace {

int Move(std::u16string_view from, std::u16string_view to, DWORD flags) {
  const std::wstring src = NativePath(from);
  const std::wstring dst = NativePath(to);
  if (src.empty() || dst.empty()) {
    SetError(kErrorPathNotFound);
    return 0;
  }
  if (!::MoveFileExW(src.c_str(), dst.c_str(), flags | MOVEFILE_WRITE_THROUGH)) {
    SetWinError(::GetLastError());
    return 0;
  }
  SetError(kErrorNone);
  return 1;
}

}  // namespace

// MoveFileExW without MOVEFILE_REPLACE_EXISTING fails (183, answered as 80)
// when the target exists, in the same step as the rename.
int FileRenameNoReplace(std::u16string_view from, std::u16string_view to) { return Move(from, to, 0); }

namespace {

// The rename with POSIX semantics (Windows 10 1709 and later, NTFS): the
// name goes to the new file in one step even while the old one is open, and
// the old file lives on for those who hold it. Older systems and Wine refuse
// the call (ERROR_INVALID_PARAMETER).
bool RenameReplacingOpen(const std::wstring& from, const std::wstring& to) {
  const HANDLE handle = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const size_t nameBytes = to.size() * sizeof(wchar_t);
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  const DWORD flags = 0x1 | 0x2;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS
  std::memcpy(buffer.data(), &flags, sizeof flags);  // the Flags of the union at the start
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, to.data(), nameBytes);
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const bool renamed =
      ::SetFileInformationByHandle(handle, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size())) != 0;
  ::CloseHandle(handle);
  return renamed;
}

}  // namespace

// Windows replaces no file that is open, as an archive held by a lock of
// its editor is (POSIX renames over it). Then the rename with POSIX
// semantics is tried: one step, the old file living on for those who hold
// it. Where the system has none (before Windows 10, Wine) the call fails
// with ERROR_ACCESS_DENIED (5) and the target is left as it was; the one
// caller that replaces a file it holds open (packer_zip's addition to an
// empty archive) then lets its own hold go and renames again, so that the
// name always passes from the old file to the new in one step.
int FileRenameReplace(std::u16string_view from, std::u16string_view to) {
  if (Move(from, to, MOVEFILE_REPLACE_EXISTING)) return 1;
  if (FileLastError() != kErrorAccessDenied) return 0;
  if (RenameReplacingOpen(NativePath(from), NativePath(to))) {
    SetError(kErrorNone);
    return 1;
  }
  SetError(kErrorAccessDenied);
  return 0;
}

int FileDelete(std::u16string_view path) {
  // A process stopped by the crash seam removes nothing either.
  if (files_seams::Stopped()) {
    SetError(kErrorAccessDenied);
    return 0;
  }
  const std::wstring native = NativePath(path);
  if (native.empty()) {
    SetError(kErrorPathNotFound);
    return 0;
  }
  if (!::DeleteFileW(native.c_str())) {
    SetWinError(::GetLastError());
    return 0;
  }
  Trace(kTraceDelete, INVALID_HANDLE_VALUE, path, 0, nullptr, 0);
  return 1;
}

std::u16string FileRealPath(std::u16string_view path) {
  const std::wstring native = NativePath(path);
  if (native.empty()) return u"";
  const HANDLE handle =
      ::CreateFileW(native.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetWinError(::GetLastError());
    return u"";
  }
  const FileHandle file = RegisterHandle(handle, kShareAll, false);
  const std::u16string real = FilePathOfHandle(file);
  FileClose(file);
  return real;
}

// Asked on an open handle of the folder: the answer is that of the volume
// holding the folder (a folder may be the mount point of another volume than
// its drive's root), and only the file system's attributes are asked for,
// not the label and serial number that a query by root name reads as well
// (Wine reads them from the device, and says on standard error when it may
// not).
int64_t FileNameLimitOf(std::u16string_view path) {
  const std::u16string folder = PathFolderPart(path);
  const std::wstring native = NativePath(folder.empty() ? path : std::u16string_view(folder));
  if (native.empty()) return 255;
  const HANDLE handle =
      ::CreateFileW(native.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 255;
  DWORD longest = 0;
  const BOOL known = ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0);
  ::CloseHandle(handle);
  return known && longest != 0 ? static_cast<int64_t>(longest) : 255;
}
