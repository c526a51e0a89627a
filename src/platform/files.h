// The file layer: files through the layer's own handle numbers.
//
// Handles are never reused within a process and map to file descriptors, so
// "is this an open file" is an exact question; -1 (kNoFile) means no handle.
// Paths are Windows form (see paths.h). Opens use O_CLOEXEC. Share modes are
// recorded but POSIX has no mandatory sharing, so no open is refused for them.
// Reads and writes work at the handle's position, retry on EINTR and loop on
// short writes; they return the bytes moved, 0 meaning failure (or, for reads,
// the end of the file). Positions and lengths are 64-bit.
//
// errno is turned into the classic error codes (FileErrorCode) in this layer
// only: FileLastError() answers the code of the calling thread's last failure.
// The listing of folders and the open of outside input (a disc's files) are
// in listing.h.
//
// All functions are thread-safe.
//
// On Windows (windows/files.cc) handles map to file HANDLEs of the wide file
// API, and share modes are the system's: kShareRead, kShareWrite and
// kShareDelete are FILE_SHARE_READ, _WRITE and _DELETE, so an open that
// another handle's share mode excludes (in this process too) fails with 32.
// The locks stay advisory: they lie beyond the end of any file (at 2^62 plus
// their offset), where Windows's locks exclude each other but never keep a
// read or a write out. Paths get the "\\?\" prefix, so device names such as
// "CON" or "NUL.m2ts" are files and paths past MAX_PATH work; a drive without
// its medium fails an open with 21. There is no file size limit (-1). The
// owner checks of the POSIX build (FileOpenOwnAppend for the log,
// FileOpenPrivate for the ZIP module's journal, FileSweepUnheld,
// DirectoryIsOwn for the private temporary folder, FileNameIsPlanted) are
// not made: the per-user folders of Windows are kept by their access lists,
// and FileInfo::owner is 0. FileInfo::mode is 0600 for a file whose access
// list lets the current user alone at it (what FileCreatePrivate makes),
// else 0666 (0444 read-only). Links, second names and what is not a disk
// file are refused as here. See windows/files.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The classic error codes FileLastError answers.
enum FileErrorCode : uint32_t {
  kErrorNone = 0,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorNotReady = 21,  // a drive without a mapping
  kErrorWriteFault = 29,
  kErrorReadFault = 30,
  kErrorGeneralFailure = 31,    // anything without a closer code
  kErrorSharingViolation = 32,  // a lock that could not be had in time
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorDiskFull = 112,
  kErrorFileTooLarge = 223,  // beyond the process's file size limit (EFBIG)
};

using FileHandle = int64_t;
constexpr FileHandle kNoFile = -1;

enum FileShare : uint32_t {
  kShareNone = 0,
  kShareRead = 1,
  kShareWrite = 2,
  kShareDelete = 4,
};

// Owns a handle and closes it when it goes away, whichever way a scope ends;
// kNoFile (or a handle already closed) is left alone. Move-only: a moved-from
// ScopedFile owns nothing.
class ScopedFile {
 public:
  explicit ScopedFile(FileHandle file = kNoFile) : file_(file) {}
  ~ScopedFile();
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ScopedFile(ScopedFile&& other) noexcept : file_(other.release()) {}
  ScopedFile& operator=(ScopedFile&& other) noexcept;
  FileHandle get() const { return file_; }
  // Gives up ownership without closing; the handle is the caller's.
  FileHandle release() {
    FileHandle file = file_;
    file_ = kNoFile;
    return file;
  }

 private:
  FileHandle file_;
};

// Opens an existing file for reading.
FileHandle FileOpenRead(std::u16string_view path, uint32_t share);
// Tells the kernel that the file is read at random places (POSIX_FADV_RANDOM),
// so that a read fetches from the device only what it asks for and no
// read-ahead; 1 or 0 (the advice is only a hint either way).
int FileAdviseNoReadAhead(FileHandle file);
// Opens for reading and writing; created (mode 0666 & umask) when missing, never truncated.
FileHandle FileOpenReadWrite(std::u16string_view path, uint32_t share);
// Like FileOpenReadWrite, with every write going to the end of the file (O_APPEND).
FileHandle FileOpenAppend(std::u16string_view path, uint32_t share);
// Like FileOpenAppend, for a file of the program's own whose name others may
// know in advance (the log): opened from a descriptor of its folder, which
// must be a folder itself (the last step no link) of the effective user's,
// never through a symbolic link in the last step (O_NOFOLLOW), without
// blocking, and kept only when it is a regular file with one name that
// belongs to the effective user. FileLastError 5 for anything else: a link,
// another kind of file, a second name of a file (a hard link), another's file.
FileHandle FileOpenOwnAppend(std::u16string_view path, uint32_t share);
// Whether the name holds what would send a file of the program's own to
// another place: a symbolic link (the last step itself), a regular file with
// a second name (a hard link), or a file of another user's. 1 or 0; a missing
// name and a file of another kind of the user's own are not (their open fails
// on its own). Nothing is opened.
int FileNameIsPlanted(std::u16string_view path);
// Opens only an existing file for reading and writing.
FileHandle FileOpenExistingReadWrite(std::u16string_view path, uint32_t share);

// Creates a new file for reading and writing, owner-only (mode 0600), never
// through a symbolic link; fails (80) when the name exists.
FileHandle FileCreatePrivate(std::u16string_view path);
// Opens an existing file for reading and writing only when it is a private
// file of this user: a regular file (not a link, one name), owned by the
// effective user, writable by nobody else, in a folder that others cannot
// write to (or that has the sticky bit). Never blocks. kNoFile with
// FileLastError 2 when it is missing, 5 when it is there but not private.
FileHandle FileOpenPrivate(std::u16string_view path);
// Reads the whole of a small file that comes from outside (the INI file, the
// mount table) into `bytes`: opened without blocking, following a link, and
// read only when it is a regular file. 1, or 0 with `bytes` empty when it is
// missing (FileLastError 2), is no regular file (5), is longer than `limit`
// bytes (8) or a read fails.
int FileReadWholeRegular(std::u16string_view path, int64_t limit, std::string* bytes);
// Creates a new file of a name nobody has used: `prefix` followed by six
// random letters and digits (the pattern of mkstemp), exclusively (O_EXCL,
// never through a symbolic link), for reading and writing, with the
// permission bits `mode` less the umask. Its Windows-form path goes to
// *path. kNoFile when no such file could be made (a missing folder: 2).
FileHandle FileCreateUnique(std::u16string_view prefix, uint32_t mode, std::u16string* path);
// FileCreateUnique with an exclusive lock (as FileLockExclusive) on the new
// file from the moment it is known to be there under its name: a sweeper of
// leftovers (FileSweepUnheld) that got in first, between the creation and the
// lock, has removed it, and another name is made. The lock lasts as long as
// the handle, or a duplicate of it, is open.
FileHandle FileCreateUniqueHeld(std::u16string_view prefix, uint32_t mode, std::u16string* path);
// Removes the leftovers of runs that were killed: the files of `folder`
// (Windows form, with or without its trailing separator) whose names `ours`
// accepts, and only those that are regular files with one name, owned by the
// effective user, and on which nobody holds a lock (a non-blocking exclusive
// lock is had). Links are never followed, nothing else is touched, and a
// folder that cannot be read removes nothing. The number removed.
int FileSweepUnheld(std::u16string_view folder, bool (*ours)(std::u16string_view name, const void* context),
                    const void* context);
// Gives the file at `from` the name `to` only when `to` does not exist, in one
// step that no other process sees half done (renameat2 RENAME_NOREPLACE;
// where the file system lacks that flag, a hard link and the removal of the
// old name). 1 or 0; FileLastError 80 when `to` exists.
int FileRenameNoReplace(std::u16string_view from, std::u16string_view to);
// Gives the file at `from` the name `to`, replacing a file of that name (rename); 1 or 0.
int FileRenameReplace(std::u16string_view from, std::u16string_view to);

int64_t FileRead(FileHandle file, void* buffer, int64_t length);
int64_t FileWrite(FileHandle file, const void* buffer, int64_t length);
// Positioned forms (pread/pwrite): read or write at `offset`, as above, in
// one call where the kernel moves everything at once; the handle's position
// is left where it was.
int64_t FileReadAt(FileHandle file, int64_t offset, void* buffer, int64_t length);
int64_t FileWriteAt(FileHandle file, int64_t offset, const void* buffer, int64_t length);
// 1 on success, 0 on failure.
int FileSeek(FileHandle file, int64_t position);
int64_t FileTell(FileHandle file);    // -1 on failure
int64_t FileLength(FileHandle file);  // -1 on failure
// Truncates (or extends) the file at its current position; 1 or 0.
int FileTruncate(FileHandle file);
// Sets the file's length to `length` (ftruncate); 1 or 0.
int FileTruncateAt(FileHandle file, int64_t length);
// Reserves the blocks of [from, length) (posix_fallocate), so that later
// writes inside it cannot run out of space; the file grows to `length` when
// it is shorter. Blocks in front of `from` are left as they are: a caller
// that never writes there need not fill a sparse file's holes. File systems that cannot reserve (EOPNOTSUPP) answer 1 without
// reserving. 1 or 0 (112 when the space is not there, 223 when `length` is
// beyond the process's file size limit, which is tested first, so that no
// file system is asked for more than the process may write).
int FileReserve(FileHandle file, int64_t length, int64_t from = 0);
// The longest file the process may write (RLIMIT_FSIZE), or -1 for no limit.
int64_t FileSizeLimit();
// Makes the file's data and length durable (fsync); 1 or 0.
int FileSync(FileHandle file);
// Makes the file's data durable with what reading it back needs (its length,
// its blocks), but not its times (fdatasync): cheaper where only the bytes
// matter. 1 or 0; the device fault and trace seams count it as a FileSync.
int FileSyncData(FileHandle file);
// Starts writing [offset, offset + length) of the file to the device without
// waiting (sync_file_range SYNC_FILE_RANGE_WRITE), so that a later flush
// finds less to do; a hint that promises nothing about durability. 1 or 0.
int FileStartWriteback(FileHandle file, int64_t offset, int64_t length);
// Makes the entries of the folder holding `path` durable (fsync of the folder); 1 or 0.
int FileSyncFolderOf(std::u16string_view path);

// Advisory locks on the whole file, held by the open file description (OFD
// locks): another handle, in this process or another, that asks for a lock
// the holder's excludes waits. Exclusive for writers, shared for readers;
// a second request through the same handle converts the lock. The wait is
// bounded: 1 when the lock is held, 0 when it could not be had within
// `waitMs` milliseconds (FileLastError 32) or the call failed.
int FileLockExclusive(FileHandle file, int64_t waitMs);
int FileLockShared(FileHandle file, int64_t waitMs);
int FileUnlock(FileHandle file);
// The same on the `length` bytes from `start` only (they need not exist), so
// that one file can carry several independent locks; a whole-file lock of
// another holder conflicts with each of them.
enum FileLockKind : int { kLockNone, kLockShared, kLockExclusive };
int FileLockRange(FileHandle file, int64_t start, int64_t length, FileLockKind kind, int64_t waitMs);
// A second handle on the same open file (dup): it shares the position and the
// locks, which last until the last of the two is closed. kNoFile on failure.
FileHandle FileDuplicate(FileHandle file);

// Identity of an open file: device and inode number, and its length.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t length = -1;
};
// 1 and the identity, or 0.
int FileGetIdentity(FileHandle file, FileIdentity* identity);

// What an open file is: its kind, permission bits, owner, length and times.
enum FileKind : int {
  kKindRegular,
  kKindDirectory,
  kKindLink,
  kKindFifo,
  kKindSocket,
  kKindDevice,
  kKindOther,
  kKindMissing,  // FilePathKind: nothing to examine there (FileLastError says why)
};
struct FileInfo {
  FileKind kind = kKindOther;
  uint32_t mode = 0;  // permission bits (07777)
  uint32_t owner = 0;
  int64_t size = -1;
  int64_t modifiedSeconds = 0;  // POSIX times: seconds since 1970 (UTC) and nanoseconds
  int32_t modifiedNanos = 0;
  int64_t accessedSeconds = 0;
  int32_t accessedNanos = 0;
  int64_t changedSeconds = 0;  // the status change time (ctime)
  int32_t changedNanos = 0;
  uint32_t links = 0;  // the number of names (hard links) the file has
};
// 1 and the information (fstat), or 0.
int FileGetInfo(FileHandle file, FileInfo* info);
int FileIsOpen(FileHandle file);
int FileClose(FileHandle file);
// The file descriptor behind a handle, or -1.
int FileDescriptor(FileHandle file);
uint32_t FileLastError();
// The calling thread's last failure in the operating system's words
// (strerror of its errno); empty when the last call succeeded.
std::string FileLastErrorText();

// What a path names, without following a final symbolic link (lstat).
FileKind FilePathKind(std::u16string_view path);
// Opens an existing regular file for reading, never through a final
// symbolic link and never waiting (O_NONBLOCK): a FIFO, a device or a link
// is refused (5) without being waited for.
FileHandle FileOpenRegularRead(std::u16string_view path);
// The same, `info` filled from the check of the open file (no second look).
FileHandle FileOpenRegularRead(std::u16string_view path, FileInfo* info);
// The same with the share mode the caller names, where FileOpenRegularRead
// lets others only read. On Windows the share mode is the system's, and a
// file another handle holds open for writing (the log, which its writer
// keeps open) opens only with kShareWrite among the modes.
FileHandle FileOpenRegularReadShared(std::u16string_view path, uint32_t share);
// A path (Windows form) that names exactly the open file, whatever becomes of
// the name it was opened by; empty when there is none.
std::u16string FilePathOfHandle(FileHandle file);
// Whether standard input (0), output (1) or error (2) is a terminal: 1 or 0.
int FileStandardIsTerminal(int stream);

// The file-size query: size in bytes; -1 for a missing path or an empty text,
// -2 for a directory. A drive root of 2 or 3 characters ("D:" or "D:\")
// answers -2 when the drive type is above 1, else -1. Other paths lose their
// trailing '\' and '/' before the lookup.
int64_t FileSizeQuery(std::u16string_view path);
// Directory test: an existing directory of that name; "D:" tests the drive root.
int DirectoryExists(std::u16string_view path);
// Whether the path (its trailing separators aside) names a folder itself,
// not a link to one, that belongs to the effective user. 1 or 0.
int DirectoryIsOwn(std::u16string_view path);
// Whether a new file can be made in the folder, found by making one (the
// mode bits do not tell: root writes past them, a read-only mount, an ACL or
// a quota refuses what they allow): an empty file of a fresh name
// ".write-probe-" + six letters or digits, made exclusively and removed at
// once. A process killed in between leaves that empty file behind; nothing
// else is touched. Takes no handle of the layer's. 1 or 0.
int DirectoryTakesFiles(std::u16string_view folder);
// Creates one directory level (mode 0777 & umask); 1 or 0.
int DirectoryCreate(std::u16string_view path);
// Deletes a file; 1 or 0.
int FileDelete(std::u16string_view path);
// The path (Windows form) that `path` resolves to with every symbolic link,
// "." and ".." followed (realpath); empty when it cannot be resolved.
std::u16string FileRealPath(std::u16string_view path);
// The longest file name, in bytes, that the folder holding `path` takes
// (pathconf _PC_NAME_MAX); 255 where the file system does not say.
int64_t FileNameLimitOf(std::u16string_view path);

// Test seams for forced faults: after `bytesBeforeFault` more bytes, every
// FileWrite comes up short (disk full); -1 turns the fault off.
void FileSetWriteFaultForTest(int64_t bytesBeforeFault);
// Number of FileWrite calls made so far in the process.
int64_t FileWriteCallsForTest();
// Crash seam: the process ends with _exit(code), without any clean-up, right
// after its `count`-th write, truncation or reservation from now on
// (FileWrite, FileWriteAt, FileTruncate, FileTruncateAt, FileReserve). With
// `torn` the last write moves only the first half of its bytes before the
// end, as a write cut short by a signal does. A count of 0 or less turns the
// seam off. The number of such calls made so far is counted either way.
void FileSetCrashForTest(int64_t count, bool torn, int code);
// The same moment without ending the process: after the `count`-th mutating
// call (torn: its write halved) every further one fails and changes nothing,
// as if the process had died there. A count of 0 or less turns it off.
void FileSetStopForTest(int64_t count, bool torn);
int64_t FileMutationsForTest();
// Device fault seam: after `syncsBeforeFault` more successful FileSync and
// FileSyncFolderOf calls every further one fails with an I/O error (29), as
// on a device whose writes fail; -1 turns the fault off.
void FileSetSyncFaultForTest(int64_t syncsBeforeFault);
// Trace seam: every mutating call (write, truncation, reservation, creation
// and deletion of a file) and every flush (FileSync, FileSyncFolderOf) is
// told to `hook` before it returns, with what it did; nullptr turns it off.
// For a write, `data` holds the bytes that reached the file.
enum FileTraceKind : int {
  kTraceWrite,
  kTraceTruncate,
  kTraceReserve,
  kTraceSync,
  kTraceCreate,
  kTraceDelete,
  kTraceSyncFolder,
};
struct FileTraceEvent {
  FileTraceKind kind = kTraceWrite;
  uint64_t device = 0, inode = 0;  // of the open file (create, write, truncate, reserve, sync)
  std::u16string path;             // create, delete, sync of a folder: the path given
  int64_t offset = 0;              // write: where; truncate, reserve: the length
  std::string data;                // write: the bytes written
};
using FileTraceHook = void (*)(const FileTraceEvent& event, void* context);
void FileSetTraceForTest(FileTraceHook hook, void* context);
