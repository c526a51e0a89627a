#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/drives.h"
#include "platform/files_internal.h"
#include "platform/files_seams.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

// Each thread has its own last error, so one thread's failure cannot overwrite another's. Many
// calls leave it alone when they succeed, such as FileRead or FileSeek, so it means something only
// right after a call that reported failure.
thread_local uint32_t t_lastError = 0;
thread_local int t_lastErrno = 0;

// The one place where errno becomes the classic error codes.
uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return kErrorNone;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case ELOOP:  // a link where none may be (O_NOFOLLOW), or links without end
    case EROFS:
    case EISDIR:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EIO:
      return kErrorReadFault;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EEXIST:
      return kErrorFileExists;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EFBIG:
      return kErrorFileTooLarge;
    case ENOMEDIUM:
      return kErrorNotReady;
    default:
      return kErrorGeneralFailure;
  }
}

// The errno that a classic code stands for, for the failure's text.
int ErrnoFromError(uint32_t code) {
  switch (code) {
    case kErrorNone:
      return 0;
    case kErrorFileNotFound:
    case kErrorPathNotFound:
      return ENOENT;
    case kErrorAccessDenied:
      return EACCES;
    case kErrorInvalidHandle:
      return EBADF;
    case kErrorNotEnoughMemory:
      return ENOMEM;
    case kErrorNotReady:
      return ENOMEDIUM;
    case kErrorWriteFault:
    case kErrorReadFault:
      return EIO;
    case kErrorSharingViolation:
      return EBUSY;
    case kErrorFileExists:
      return EEXIST;
    case kErrorInvalidParameter:
      return EINVAL;
    case kErrorDiskFull:
      return ENOSPC;
    case kErrorFileTooLarge:
      return EFBIG;
    default:
      return EIO;
  }
}

// For failures found by the code itself, where no system call left an errno; the number for the
// text is derived from the code.
void SetError(uint32_t code) {
  t_lastError = code;
  t_lastErrno = ErrnoFromError(code);
}
// For failed system calls. Pass errno on before any further call, such as a close, can change it.
void SetErrno(int error) {
  t_lastError = ErrorFromErrno(error);
  t_lastErrno = error;
}

// The table owns the descriptor from Register until FileClose.
struct OpenFile {
  int fd = -1;
  uint32_t share = 0;
};

// The lock guards both the counter and the map. Handle numbers only go up and are not used again,
// so a closed handle finds no entry, whereas the kernel soon gives a closed descriptor's number to
// another file.
struct Tables {
  std::mutex lock;
  int64_t nextHandle = 1;
  std::map<FileHandle, OpenFile> files;
};

// Allocated once and not destroyed, so that file calls made while the process exits, from static
// destructors for instance, still find the table.
Tables& TheTables() {
  static auto* tables = new Tables();
  return *tables;
}

// The descriptor, or -1 for a handle that is unknown or closed. The lock is released before the
// caller uses the descriptor, so a handle must not be closed on one thread while another is still
// working with it.
int Fd(FileHandle file) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.files.find(file);
  return it == t.files.end() ? -1 : it->second.fd;
}

using files_seams::AllowedByFault;
using files_seams::CountMutation;
using files_seams::SyncAllowed;

[[noreturn]] void CrashNow() { ::_exit(files_seams::CrashCode()); }

// Tells the trace seam of a call, with the identity of the open file `fd` (or none, -1).
void Trace(FileTraceKind kind, int fd, std::u16string_view path, int64_t offset, const void* data,
           int64_t length) {
  if (!files_seams::Tracing()) return;
  uint64_t device = 0, inode = 0;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    device = static_cast<uint64_t>(st.st_dev);
    inode = static_cast<uint64_t>(st.st_ino);
  }
  files_seams::Trace(kind, device, inode, path, offset, data, length);
}

// open(2) with O_CLOEXEC, retried when a signal cuts it short.
int OpenFd(const std::string& posix, int flags, mode_t mode) {
  int fd;
  do {
    // The mode counts only when the flags hold O_CREAT, and the process's umask is taken off it.
    // O_CLOEXEC keeps the descriptor from programs started with exec.
    fd = ::open(posix.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Takes over the descriptor: from here on it is closed through FileClose. The last error is
// cleared, so a successful open leaves kErrorNone.
FileHandle Register(int fd, uint32_t share) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> guard(t.lock);
  const FileHandle handle = t.nextHandle++;
  t.files[handle] = OpenFile{fd, share};
  SetError(kErrorNone);
  return handle;
}

// The plain open behind the handles that may follow a final link. Unlike OpenRegularFd it also
// accepts devices and FIFOs, and opening a FIFO for reading waits until a writer comes.
FileHandle Open(std::u16string_view path, int flags, uint32_t share) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  const int fd = OpenFd(posix, flags, 0666);
  if (fd < 0) {
    SetErrno(errno);
    return kNoFile;
  }
  // A directory is no file to read or write, as on the original platform.
  struct stat st;
  // Matters for read-only opens: with write access open(2) itself refuses a directory with EISDIR,
  // which maps to the same code as the one set below.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetError(kErrorAccessDenied);
    return kNoFile;
  }
  return Register(fd, share);
}

// "D:\" becomes "D:", which callers must treat as a root again, and a path of separators alone
// becomes empty.
std::u16string StripTrailingSeparators(std::u16string_view path) {
  while (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.remove_suffix(1);
  return std::u16string(path);
}

// Looks at the shape only: "D:x" passes as well, but DriveGetType knows no such root and
// FileSizeQuery then answers -1.
bool IsDriveRootText(std::u16string_view path) {
  return (path.size() == 2 || path.size() == 3) && path[1] == u':';
}

// Opens `posix` only when it is a regular file: O_NONBLOCK keeps a FIFO or a
// device in the file's place from holding the open, the kind is checked on the
// open file, and the flag is cleared again (reads of a regular file never wait
// anyway). A descriptor, or -1 with the error code set (5 for anything but a
// regular file, a final link under O_NOFOLLOW included).
// `seen`, when given, gets what the descriptor's fstat found.
int OpenRegularFd(const std::string& posix, int flags, struct stat* seen = nullptr) {
  const int fd = OpenFd(posix, flags | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    SetErrno(errno == ELOOP ? EACCES : errno);
    return -1;
  }
  struct stat own;
  struct stat& st = seen != nullptr ? *seen : own;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetError(kErrorAccessDenied);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

ScopedFile::~ScopedFile() {
  // The owner may have closed the handle itself already. Without the FileIsOpen test FileClose
  // would then put kErrorInvalidHandle over the last error, which the caller may still want to
  // read.
  if (file_ != kNoFile && FileIsOpen(file_)) FileClose(file_);
}

ScopedFile& ScopedFile::operator=(ScopedFile&& other) noexcept {
  // Moving an object onto itself would otherwise close the very file it is to keep.
  if (this != &other) {
    if (file_ != kNoFile && FileIsOpen(file_)) FileClose(file_);
    file_ = other.release();
  }
  return *this;
}

FileHandle FileOpenRead(std::u16string_view path, uint32_t share) { return Open(path, O_RDONLY, share); }

int FileAdviseNoReadAhead(FileHandle file) {
  const int fd = Fd(file);
  if (fd < 0) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  // posix_fadvise returns its error number and does not set errno, so the result itself goes to
  // SetErrno. A length of 0 means up to the end of the file.
  const int error = ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  if (error != 0) SetErrno(error);
  return error == 0 ? 1 : 0;
}

FileHandle FileOpenOwnAppend(std::u16string_view path, uint32_t share) {
  const std::string posix = PathToPosix(path);
  const size_t slash = posix.rfind('/');
  if (posix.empty() || slash == std::string::npos || slash + 1 == posix.size()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  // The folder is held first and checked on its descriptor; the file is then
  // opened in that very folder, so no name swapped in meanwhile can move it.
  const std::string parent = slash == 0 ? "/" : posix.substr(0, slash);
  const int folder = OpenFd(parent, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
  if (folder < 0) {
    SetErrno(errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
    return kNoFile;
  }
  struct stat st;
  if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(folder);
    SetError(kErrorAccessDenied);
    return kNoFile;
  }
  int fd;
  do {
    fd = ::openat(folder, posix.c_str() + slash + 1,
                  O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  const int openError = errno;
  ::close(folder);
  if (fd < 0) {
    SetErrno(openError == ELOOP ? EACCES : openError);
    return kNoFile;
  }
  // A second name would let whoever made it read the log, or make the log
  // grow into a file of theirs that then ships with the archive.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    SetError(kErrorAccessDenied);
    return kNoFile;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return Register(fd, share);
}

int FileNameIsPlanted(std::u16string_view path) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) return 0;
  struct stat st;
  if (::lstat(posix.c_str(), &st) != 0) return 0;
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return 1;
  return S_ISREG(st.st_mode) && st.st_nlink != 1 ? 1 : 0;
}

FileHandle FileCreatePrivate(std::u16string_view path) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  const int fd = OpenFd(posix, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetErrno(errno);
    return kNoFile;
  }
  Trace(kTraceCreate, fd, path, 0, nullptr, 0);
  return Register(fd, kShareNone);
}

FileHandle FileOpenPrivate(std::u16string_view path) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  // Without O_CREAT a missing file is a failure and the mode 0 is not used. O_NONBLOCK keeps a
  // FIFO of that name from holding things up before the checks below.
  const int fd = OpenFd(posix, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) {
    // A link in the journal's place is no private file: there, but not ours.
    SetError(errno == ELOOP ? kErrorAccessDenied : ErrorFromErrno(errno));
    return kNoFile;
  }
  struct stat st, folder;
  const size_t slash = posix.rfind('/');
  // "/a/b" gives "/a", "/b" gives "/", and a name without a slash gives ".".
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : posix.substr(0, slash);
  // A link count of 1 rules out a second name elsewhere for the same file. The mask 022 is write
  // access for group and others: 0644 passes, 0664 does not.
  const bool privateFile = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                           st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
  // Whoever may write to the folder could swap the file for another. The sticky bit prevents that,
  // since only the owners and root may then rename or delete an entry, so a folder with mode 1777
  // is accepted.
  const bool safeFolder = ::stat(parent.c_str(), &folder) == 0 &&
                          ((folder.st_mode & 022) == 0 || (folder.st_mode & S_ISVTX) != 0);
  if (!privateFile || !safeFolder) {
    ::close(fd);
    SetError(kErrorAccessDenied);
    return kNoFile;
  }
  return Register(fd, kShareNone);
}

// Gives the whole file or nothing: the string is emptied at the start and again on failure. An
// empty file is a success with an empty string, so only the result tells the two apart.
int FileReadWholeRegular(std::u16string_view path, int64_t limit, std::string* bytes) {
  bytes->clear();
  const std::string posix = PathToPosix(path);
  if (posix.empty()) {
    SetError(kErrorPathNotFound);
    return 0;
  }
  // A link is followed (the INI beside the executable may be one), but only
  // to a regular file.
  const int fd = OpenRegularFd(posix, O_RDONLY);
  if (fd < 0) return 0;
  // Up to the end of the file, not to st_size: files of /proc report 0.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Checked before the bytes are added, so the string does not grow past the limit. With a limit
    // of 10, a file of exactly 10 bytes is read; one of 11 fails with kErrorNotEnoughMemory.
    if (n < 0 || static_cast<int64_t>(bytes->size()) + n > limit) {
      if (n < 0)
        SetErrno(errno);
      else
        SetError(kErrorNotEnoughMemory);
      ::close(fd);
      bytes->clear();
      return 0;
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  SetError(kErrorNone);
  return 1;
}

// Creates a missing file; without O_TRUNC an existing one keeps its contents.
FileHandle FileOpenReadWrite(std::u16string_view path, uint32_t share) {
  return Open(path, O_RDWR | O_CREAT, share);
}

FileHandle FileOpenAppend(std::u16string_view path, uint32_t share) {
  return Open(path, O_RDWR | O_CREAT | O_APPEND, share);
}

FileHandle FileOpenExistingReadWrite(std::u16string_view path, uint32_t share) {
  return Open(path, O_RDWR, share);
}

// Loops until the buffer is full, so a count below the length means the end of the file or an
// error. The end leaves the last error as it was, so an older value there is no sign of failure.
int64_t FileRead(FileHandle file, void* buffer, int64_t length) {
  const int fd = Fd(file);
  if (fd < 0) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  if (length <= 0) return 0;
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, p + done, static_cast<size_t>(length - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetErrno(errno);
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

namespace {

// Writes up to `length` bytes at `offset` (pwrite) or at the position (write,
// offset -1), looping on short writes and EINTR; the seams decide how many
// bytes the call may move.
int64_t WriteBytes(FileHandle file, int64_t offset, const void* buffer, int64_t length) {
  const int fd = Fd(file);
  if (fd < 0) {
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
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < allowed) {
    const ssize_t n = offset < 0 ? ::write(fd, p + done, static_cast<size_t>(allowed - done))
                                 : ::pwrite(fd, p + done, static_cast<size_t>(allowed - done),
                                            static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetErrno(errno);
      if (crashAfter) CrashNow();
      return done;
    }
    if (n == 0) break;
    done += n;
  }
  if (done > 0) Trace(kTraceWrite, fd, {}, offset < 0 ? -1 : offset, buffer, done);
  if (crashAfter) CrashNow();
  if (done < length) SetError(kErrorDiskFull);
  return done;
}

}  // namespace

int64_t FileWrite(FileHandle file, const void* buffer, int64_t length) {
  return WriteBytes(file, -1, buffer, length);
}

// pread leaves the file position where it was, so these reads can be mixed with FileRead and
// FileTell on the same handle.
int64_t FileReadAt(FileHandle file, int64_t offset, void* buffer, int64_t length) {
  const int fd = Fd(file);
  if (fd < 0 || offset < 0) {
    SetError(fd < 0 ? kErrorInvalidHandle : kErrorInvalidParameter);
    return 0;
  }
  if (length <= 0) return 0;
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, p + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetErrno(errno);
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t FileWriteAt(FileHandle file, int64_t offset, const void* buffer, int64_t length) {
  if (offset < 0) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
  return WriteBytes(file, offset, buffer, length);
}

int FileSeek(FileHandle file, int64_t position) {
  const int fd = Fd(file);
  if (fd < 0 || position < 0) {
    SetError(fd < 0 ? kErrorInvalidHandle : kErrorInvalidParameter);
    return 0;
  }
  // A position past the end is accepted; the file grows only when something is written there, and
  // the gap reads as zeros.
  if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) {
    SetErrno(errno);
    return 0;
  }
  return 1;
}

// Failure is -1, since 0 is a valid position.
int64_t FileTell(FileHandle file) {
  const int fd = Fd(file);
  if (fd < 0) {
    SetError(kErrorInvalidHandle);
    return -1;
  }
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) SetErrno(errno);
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

int64_t FileLength(FileHandle file) {
  const int fd = Fd(file);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    SetError(kErrorInvalidHandle);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

// Makes the current position the end of the file. When the position lies past the end, the file
// grows with zeros.
int FileTruncate(FileHandle file) {
  const int fd = Fd(file);
  if (fd < 0) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) {
    SetErrno(errno);
    return 0;
  }
  return FileTruncateAt(file, pos);
}

namespace {

// The checks and the crash seam's count that a truncation or a reservation
// makes first: the descriptor, or -1 with the error set.
int BeginLengthChange(FileHandle file, int64_t length, bool* crashAfter) {
  const int fd = Fd(file);
  if (fd < 0 || length < 0) {
    SetError(fd < 0 ? kErrorInvalidHandle : kErrorInvalidParameter);
    return -1;
  }
  // The arguments are checked first, so a call that fails on them is not counted. Length 0 is
  // passed because no bytes are moved: a torn crash changes nothing here, and only the refusal
  // after a stop matters.
  if (CountMutation(0, crashAfter) < 0) {
    SetError(kErrorDiskFull);
    return -1;
  }
  return fd;
}

}  // namespace

int FileTruncateAt(FileHandle file, int64_t length) {
  bool crashAfter = false;
  const int fd = BeginLengthChange(file, length, &crashAfter);
  if (fd < 0) return 0;
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) Trace(kTraceTruncate, fd, {}, length, nullptr, 0);
  if (crashAfter) CrashNow();
  if (rc != 0) {
    SetErrno(errno);
    return 0;
  }
  return 1;
}

int FileReserve(FileHandle file, int64_t length, int64_t from) {
  bool crashAfter = false;
  const int fd = BeginLengthChange(file, length, &crashAfter);
  if (fd < 0) return 0;
  // The write fault seam stands for a full disk: a reservation that reaches
  // past its budget fails as the real one would, before it grows the file.
  int rc = 0;
  const int64_t limit = FileSizeLimit();
  if (limit >= 0 && length > limit) rc = EFBIG;
  if (rc == 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && files_seams::GrowthBeyondFault(length - static_cast<int64_t>(st.st_size)))
      rc = ENOSPC;
  }
  from = std::max<int64_t>(0, std::min(from, length));
  if (rc == 0 && length > from) {
    do {
      rc = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(length - from));
    } while (rc == EINTR);
  }
  if (rc == 0 || rc == EOPNOTSUPP || rc == EINVAL) Trace(kTraceReserve, fd, {}, length, nullptr, 0);
  if (crashAfter) CrashNow();
  if (rc == EOPNOTSUPP || rc == EINVAL) {
    // Nothing to reserve with here; writes will find out about the space.
    struct stat st;
    if (fstat(fd, &st) == 0 && static_cast<int64_t>(st.st_size) < length && ::ftruncate(fd, length) != 0) {
      SetErrno(errno);
      return 0;
    }
    return 1;
  }
  if (rc != 0) {
    SetErrno(rc);
    return 0;
  }
  return 1;
}

int64_t FileSizeLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(limit.rlim_cur);
}

namespace {

int SyncWith(FileHandle file, int (*sync)(int)) {
  const int fd = Fd(file);
  if (fd < 0) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  if (!SyncAllowed()) {
    SetErrno(EIO);
    return 0;
  }
  if (sync(fd) != 0) {
    SetErrno(errno);
    return 0;
  }
  Trace(kTraceSync, fd, {}, 0, nullptr, 0);
  return 1;
}

}  // namespace

int FileSync(FileHandle file) { return SyncWith(file, ::fsync); }

int FileSyncData(FileHandle file) { return SyncWith(file, ::fdatasync); }

int FileStartWriteback(FileHandle file, int64_t offset, int64_t length) {
  const int fd = Fd(file);
  if (fd < 0 || offset < 0 || length < 0) {
    SetError(fd < 0 ? kErrorInvalidHandle : kErrorInvalidParameter);
    return 0;
  }
  if (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) !=
      0) {
    SetErrno(errno);
    return 0;
  }
  return 1;
}

int FileSyncFolderOf(std::u16string_view path) {
  std::string posix = PathToPosix(path);
  const size_t slash = posix.rfind('/');
  posix = slash == std::string::npos ? "." : slash == 0 ? "/" : posix.substr(0, slash);
  const int fd = ::open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetErrno(errno);
    return 0;
  }
  const int rc = SyncAllowed() ? ::fsync(fd) : (errno = EIO, -1);
  if (rc != 0) SetErrno(errno);
  ::close(fd);
  if (rc == 0) Trace(kTraceSyncFolder, -1, path, 0, nullptr, 0);
  return rc == 0 ? 1 : 0;
}

namespace {

int Lock(FileHandle file, short type, int64_t start, int64_t length, int64_t waitMs) {
  const int fd = Fd(file);
  if (fd < 0) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(length);
  // Polled rather than F_OFD_SETLKW, which cannot be given a time limit.
  int64_t waited = 0;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
      SetError(kErrorNone);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) {
      SetErrno(errno);
      return 0;
    }
    if (waited >= waitMs) {
      SetError(kErrorSharingViolation);
      return 0;
    }
    const int64_t step = std::min<int64_t>(waited < 100 ? 2 : 20, waitMs - waited);
    const struct timespec pause = {0, static_cast<long>(step) * 1000000L};
    ::nanosleep(&pause, nullptr);
    waited += step;
  }
}

}  // namespace

int FileLockExclusive(FileHandle file, int64_t waitMs) { return Lock(file, F_WRLCK, 0, 0, waitMs); }
int FileLockShared(FileHandle file, int64_t waitMs) { return Lock(file, F_RDLCK, 0, 0, waitMs); }
int FileUnlock(FileHandle file) { return Lock(file, F_UNLCK, 0, 0, 0); }

int FileLockRange(FileHandle file, int64_t start, int64_t length, FileLockKind kind, int64_t waitMs) {
  if (start < 0 || length <= 0) {
    SetError(kErrorInvalidParameter);
    return 0;
  }
  const short type = kind == kLockExclusive ? F_WRLCK : kind == kLockShared ? F_RDLCK : F_UNLCK;
  return Lock(file, type, start, length, kind == kLockNone ? 0 : waitMs);
}

FileHandle FileDuplicate(FileHandle file) {
  const int fd = Fd(file);
  if (fd < 0) {
    SetError(kErrorInvalidHandle);
    return kNoFile;
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    SetErrno(errno);
    return kNoFile;
  }
  return Register(copy, kShareNone);
}

int FileGetIdentity(FileHandle file, FileIdentity* identity) {
  const int fd = Fd(file);
  struct stat st;
  if (fd < 0 || identity == nullptr || fstat(fd, &st) != 0) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  // Device and inode number belong together: an inode number is unique only within its file
  // system.
  identity->device = static_cast<uint64_t>(st.st_dev);
  identity->inode = static_cast<uint64_t>(st.st_ino);
  identity->length = static_cast<int64_t>(st.st_size);
  return 1;
}

namespace {

void InfoOfStat(const struct stat& st, FileInfo* info) {
  if (S_ISREG(st.st_mode))
    info->kind = kKindRegular;
  else if (S_ISDIR(st.st_mode))
    info->kind = kKindDirectory;
  else if (S_ISLNK(st.st_mode))
    info->kind = kKindLink;
  else if (S_ISFIFO(st.st_mode))
    info->kind = kKindFifo;
  else if (S_ISSOCK(st.st_mode))
    info->kind = kKindSocket;
  else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    info->kind = kKindDevice;
  else
    info->kind = kKindOther;
  info->mode = static_cast<uint32_t>(st.st_mode & 07777);
  info->owner = static_cast<uint32_t>(st.st_uid);
  info->size = static_cast<int64_t>(st.st_size);
  info->modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  info->modifiedNanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  info->accessedSeconds = static_cast<int64_t>(st.st_atim.tv_sec);
  info->accessedNanos = static_cast<int32_t>(st.st_atim.tv_nsec);
  info->changedSeconds = static_cast<int64_t>(st.st_ctim.tv_sec);
  info->changedNanos = static_cast<int32_t>(st.st_ctim.tv_nsec);
  info->links = static_cast<uint32_t>(st.st_nlink);
}

}  // namespace

int FileGetInfo(FileHandle file, FileInfo* info) {
  const int fd = Fd(file);
  struct stat st;
  if (fd < 0 || info == nullptr || fstat(fd, &st) != 0) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  InfoOfStat(st, info);
  return 1;
}

int FileIsOpen(FileHandle file) { return Fd(file) >= 0 ? 1 : 0; }

int FileClose(FileHandle file) {
  int fd;
  {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.files.find(file);
    if (it == t.files.end()) {
      SetError(kErrorInvalidHandle);
      return 0;
    }
    fd = it->second.fd;
    // The entry goes before the descriptor is closed, so no lookup can find a number that the
    // kernel may already have given to another file. Closing outside the lock keeps a slow close
    // from holding up other threads.
    t.files.erase(it);
  }
  // The handle is gone even when close reports an error. Linux has released the descriptor by then
  // too, so the close must not be repeated.
  return ::close(fd) == 0 ? 1 : 0;
}

// The table still owns the descriptor: the caller must not close it, and it is valid only while
// the handle is open.
int FileDescriptor(FileHandle file) { return Fd(file); }

uint32_t FileLastError() { return t_lastError; }

std::string FileLastErrorText() {
  if (t_lastErrno == 0) return "";
  char buffer[256];
  // The GNU strerror_r answers its text, which need not be in `buffer`.
  return ::strerror_r(t_lastErrno, buffer, sizeof buffer);
}

FileKind FilePathKind(std::u16string_view path) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) {
    SetError(kErrorPathNotFound);
    return kKindMissing;
  }
  struct stat st;
  // lstat describes a link itself, not its target. kKindMissing also stands for a path that could
  // not be examined, for example through denied permission; FileLastError tells the cases apart.
  if (::lstat(posix.c_str(), &st) != 0) {
    SetErrno(errno);
    return kKindMissing;
  }
  SetError(kErrorNone);
  if (S_ISREG(st.st_mode)) return kKindRegular;
  if (S_ISDIR(st.st_mode)) return kKindDirectory;
  if (S_ISLNK(st.st_mode)) return kKindLink;
  if (S_ISFIFO(st.st_mode)) return kKindFifo;
  if (S_ISSOCK(st.st_mode)) return kKindSocket;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return kKindDevice;
  return kKindOther;
}

FileHandle FileOpenRegularRead(std::u16string_view path) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  const int fd = OpenRegularFd(posix, O_RDONLY | O_NOFOLLOW);
  return fd < 0 ? kNoFile : Register(fd, kShareRead);
}

FileHandle FileOpenRegularReadShared(std::u16string_view path, uint32_t share) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  const int fd = OpenRegularFd(posix, O_RDONLY | O_NOFOLLOW);
  return fd < 0 ? kNoFile : Register(fd, share);
}

FileHandle FileOpenRegularRead(std::u16string_view path, FileInfo* info) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  struct stat st;
  const int fd = OpenRegularFd(posix, O_RDONLY | O_NOFOLLOW, &st);
  if (fd < 0) return kNoFile;
  InfoOfStat(st, info);
  return Register(fd, kShareRead);
}

std::u16string FilePathOfHandle(FileHandle file) {
  const int fd = Fd(file);
  if (fd < 0) return u"";
  // Descriptor 7 gives the Windows form of /proc/self/fd/7, which leads to the open file even
  // after its name was changed or deleted. It holds only within this process and while the handle
  // is open.
  return PathFromPosix("/proc/self/fd/" + std::to_string(fd));
}

int FileStandardIsTerminal(int stream) { return stream >= 0 && stream <= 2 && ::isatty(stream) ? 1 : 0; }

int64_t FileSizeQuery(std::u16string_view path) {
  if (path.empty()) return -1;
  // A drive root is answered from the drive table alone: a drive whose folder is missing still
  // gives -2, because its letter has an entry.
  if (IsDriveRootText(path)) {
    std::u16string root(path);
    if (root.size() == 2) root += u'\\';
    return DriveGetType(root) > kDriveNoRootDir ? -2 : -1;
  }
  // Without the stripping, stat would refuse a file's name followed by a separator.
  const std::string posix = PathToPosix(StripTrailingSeparators(path));
  if (posix.empty()) return -1;
  struct stat st;
  if (::stat(posix.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) return -2;
  return static_cast<int64_t>(st.st_size);
}

int DirectoryExists(std::u16string_view path) {
  const std::u16string stripped = StripTrailingSeparators(path);
  // Two questions for a drive root: the letter must have an entry, and the stat below must find
  // its folder. A drive without a disc therefore gives 0 here, unlike in FileSizeQuery.
  if (stripped.size() == 2 && stripped[1] == u':' && DriveGetType(stripped) <= kDriveNoRootDir) return 0;
  const std::string posix = PathToPosix(stripped.size() == 2 ? stripped + u"\\" : stripped);
  if (posix.empty()) return 0;
  struct stat st;
  return ::stat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int DirectoryIsOwn(std::u16string_view path) {
  const std::string posix = PathToPosix(StripTrailingSeparators(path));
  if (posix.empty()) return 0;
  struct stat st;
  return ::lstat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() ? 1 : 0;
}

int DirectoryCreate(std::u16string_view path) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) {
    SetError(kErrorPathNotFound);
    return 0;
  }
  // Creates one level only: a missing parent gives kErrorFileNotFound, an existing name
  // kErrorFileExists.
  if (::mkdir(posix.c_str(), 0777) != 0) {
    SetErrno(errno);
    return 0;
  }
  return 1;
}

int DirectoryTakesFiles(std::u16string_view folder) {
  std::string posix = PathToPosix(StripTrailingSeparators(folder));
  if (posix.empty()) return 0;
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return 0;
    std::string candidate = posix + "/.write-probe-";
    for (unsigned char r : random) candidate += kLetters[r % 62];
    const int fd = OpenFd(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      (void)::unlink(candidate.c_str());
      return 1;
    }
    if (errno != EEXIST) return 0;
  }
  return 0;
}

FileHandle FileCreateUnique(std::u16string_view prefix, uint32_t mode, std::u16string* path) {
  const std::string posixPrefix = PathToPosix(prefix);
  if (posixPrefix.empty()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // As mkstemp does: a few tries at names of 62^6 kinds, each made exclusively.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      SetErrno(errno);
      return kNoFile;
    }
    std::string candidate = posixPrefix;
    for (unsigned char r : random) candidate += kLetters[r % 62];
    const int fd =
        OpenFd(candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode & 0777));
    if (fd >= 0) {
      // The Windows form of the prefix keeps its own spelling; the suffix is ASCII.
      *path = std::u16string(prefix) + TextFromUtf8(candidate.substr(posixPrefix.size()));
      return Register(fd, kShareNone);
    }
    if (errno != EEXIST) {
      SetErrno(errno);
      return kNoFile;
    }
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
    struct stat held, named;
    const std::string posix = PathToPosix(*path);
    const bool ours = FileLockExclusive(file, 0) && ::fstat(Fd(file), &held) == 0 &&
                      ::lstat(posix.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                      held.st_ino == named.st_ino;
    if (ours) return file;
    FileClose(file);
  }
  SetError(kErrorFileExists);
  return kNoFile;
}

int FileSweepUnheld(std::u16string_view folder, bool (*ours)(std::u16string_view name, const void* context),
                    const void* context) {
  std::string posix = PathToPosix(folder);
  if (posix.empty()) return 0;
  const int dirFd = ::open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    ::close(dirFd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && ours(TextFromNameBytes(name), context)) names.push_back(name);
  }
  ::closedir(dir);
  const uid_t self = ::geteuid();
  int removed = 0;
  for (const std::string& name : names) {
    // Looked at by name without following a link before anything is opened,
    // so that no device or FIFO is ever opened; then the open file itself.
    struct stat before, opened, after;
    if (::fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
        before.st_uid != self || before.st_nlink != 1)
      continue;
    const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Held by nobody, and still the file that was looked at under that name.
    if (::fstat(fd, &opened) == 0 && opened.st_dev == before.st_dev && opened.st_ino == before.st_ino &&
        ::fcntl(fd, F_OFD_SETLK, &lock) == 0 &&
        ::fstatat(dirFd, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 && after.st_dev == opened.st_dev &&
        after.st_ino == opened.st_ino && ::unlinkat(dirFd, name.c_str(), 0) == 0)
      ++removed;
    ::close(fd);
  }
  ::close(dirFd);
  return removed;
}

int FileRenameNoReplace(std::u16string_view from, std::u16string_view to) {
  const std::string src = PathToPosix(from);
  const std::string dst = PathToPosix(to);
  if (src.empty() || dst.empty()) {
    SetError(kErrorPathNotFound);
    return 0;
  }
  // The kernel checks and renames in one step, so no file created under the new name in between
  // can be overwritten.
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 1;
  // These errnos can mean that the kernel or the file system does not know the flag; others,
  // EEXIST among them, are the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    SetErrno(errno);
    return 0;
  }
  // No RENAME_NOREPLACE here: link() fails as well when the name exists, and
  // until the old name goes the file merely has two.
  if (::link(src.c_str(), dst.c_str()) != 0) {
    SetErrno(errno);
    return 0;
  }
  (void)::unlink(src.c_str());
  return 1;
}

int FileRenameReplace(std::u16string_view from, std::u16string_view to) {
  const std::string src = PathToPosix(from);
  const std::string dst = PathToPosix(to);
  if (src.empty() || dst.empty()) {
    SetError(kErrorPathNotFound);
    return 0;
  }
  // rename replaces an existing target in one step, so others see the old file or the new one.
  // Both names must be on one file system; otherwise EXDEV comes back as kErrorGeneralFailure.
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    SetErrno(errno);
    return 0;
  }
  return 1;
}

int FileDelete(std::u16string_view path) {
  // A process stopped by the crash seam removes nothing either.
  if (files_seams::Stopped()) {
    SetError(kErrorAccessDenied);
    return 0;
  }
  const std::string posix = PathToPosix(path);
  if (posix.empty()) {
    SetError(kErrorPathNotFound);
    return 0;
  }
  if (::unlink(posix.c_str()) != 0) {
    SetErrno(errno);
    return 0;
  }
  Trace(kTraceDelete, -1, path, 0, nullptr, 0);
  return 1;
}

std::u16string FileRealPath(std::u16string_view path) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) return u"";
  char* real = ::realpath(posix.c_str(), nullptr);
  if (real == nullptr) {
    SetErrno(errno);
    return u"";
  }
  const std::u16string resolved = PathFromPosix(real);
  ::free(real);
  return resolved;
}

int64_t FileNameLimitOf(std::u16string_view path) {
  std::string posix = PathToPosix(path);
  const size_t slash = posix.rfind('/');
  posix = slash == std::string::npos ? "." : slash == 0 ? "/" : posix.substr(0, slash);
  const long limit = ::pathconf(posix.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<int64_t>(limit) : 255;
}

namespace files_internal {

void SetError(uint32_t code) { ::SetError(code); }
void SetErrno(int error) { ::SetErrno(error); }
FileHandle Register(int fd, uint32_t share) { return ::Register(fd, share); }
int OpenRegularFd(const std::string& posix, int flags) { return ::OpenRegularFd(posix, flags); }
void InfoOfStat(const struct stat& st, FileInfo* info) { ::InfoOfStat(st, info); }

// Draws from the same counter as Register, so a number handed out here cannot equal a file's
// handle. It gets no table entry, so the file calls treat it as not open.
int64_t NewHandleNumber() {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.nextHandle++;
}

}  // namespace files_internal
