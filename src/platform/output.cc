#include "platform/output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files_internal.h"
#include "platform/paths.h"

namespace {

// The GNU strerror_r may return a fixed string and leave the buffer untouched, so the returned
// pointer is what counts.
std::string ErrnoText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

// O_DIRECTORY makes a plain file fail with ENOTDIR. `extra` is O_NOFOLLOW for folders below the
// root and 0 where links may be followed.
int OpenFolder(int at, const char* name, int extra) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Six letters and digits, as mkstemp makes them.
std::string RandomSuffix() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  // The suffix need only be unlikely to clash: the exclusive create in OpenIn decides whether a
  // name is free.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const unsigned long seed =
        static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
  }
  std::string s;
  // The array's closing zero is not a choice, which leaves 62 characters; a byte of 200 gives
  // index 14, the letter 'o'.
  for (unsigned char b : bytes) s += kLetters[b % (sizeof kLetters - 1)];
  return s;
}

// A new file's hidden name beside its final one: ".<name>.tlz-XXXXXX".
std::string HiddenName(const std::string& name) {
  std::string hidden = ".";
  hidden.append(name, 0, 200);
  hidden += ".tlz-";
  hidden += RandomSuffix();
  return hidden;
}

// The POSIX bytes of a '/'-separated relative name, by the path conversion of paths.h.
std::vector<std::string> PosixParts(std::u16string_view relative) {
  // Drive C adds no root folder of its own, so "a/b" becomes "C:\a\b" and then "/a/b", which
  // splits into "a" and "b".
  std::u16string win = u"C:\\";
  for (char16_t c : relative) win += c == u'/' ? u'\\' : c;
  const std::string posix = PathToPosix(win);
  std::vector<std::string> parts;
  std::string part;
  // Starts behind the leading '/'; the extra turn at posix.size() stores the last part.
  for (size_t i = 1; i <= posix.size(); ++i) {
    if (i == posix.size() || posix[i] == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += posix[i];
    }
  }
  return parts;
}

// Opens `root` (made whole, as mkdir -p does: it is the folder the user
// named) and walks down the first `depth` parts, making the folders that are
// missing and following no link; the last folder's descriptor, or -1 with
// the reason in *error.
// The folder that a FileOutputRoots of this thread keeps open.
struct KeptRoot {
  int scopes = 0;  // FileOutputRoots alive on this thread
  std::string path;
  int fd = -1;
};
thread_local KeptRoot gKeptRoot;

int WalkBelow(const std::string& rootPosix, const std::vector<std::string>& parts, size_t depth,
              std::string* error) {
  KeptRoot& kept = gKeptRoot;
  // `at` is the kept root's own descriptor (never closed here) or one of this walk's.
  const bool keptRoot = kept.scopes > 0 && kept.fd >= 0 && kept.path == rootPosix;
  int at = keptRoot ? kept.fd : OpenFolder(AT_FDCWD, rootPosix.c_str(), 0);
  // The root is made only when it is missing: a mkdir of each of its
  // folders for every output costs more than a small file's own write.
  if (at < 0 && errno == ENOENT) {
    for (size_t i = 1; i <= rootPosix.size(); ++i) {
      if (i == rootPosix.size() || rootPosix[i] == '/') {
        const std::string prefix = rootPosix.substr(0, i);
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
          *error = ErrnoText(errno);
          return -1;
        }
      }
    }
    at = OpenFolder(AT_FDCWD, rootPosix.c_str(), 0);
  }
  if (at < 0) {
    *error = ErrnoText(errno);
    return -1;
  }
  bool borrowed = keptRoot;
  if (!keptRoot && kept.scopes > 0 && kept.fd < 0) {
    kept.path = rootPosix;
    kept.fd = at;
    borrowed = true;
  }
  const auto release = [&](int fd) {
    if (borrowed && fd == kept.fd) return;
    ::close(fd);
  };
  if (depth == 0 && borrowed) {
    // The caller closes what it gets: a second descriptor of the kept one.
    const int copy = ::fcntl(at, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) *error = ErrnoText(errno);
    return copy;
  }
  for (size_t i = 0; i < depth; ++i) {
    int next = OpenFolder(at, parts[i].c_str(), O_NOFOLLOW);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(at, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        *error = "making folder " + parts[i] + ": " + ErrnoText(errno);
        release(at);
        return -1;
      }
      next = OpenFolder(at, parts[i].c_str(), O_NOFOLLOW);
    }
    if (next < 0) {
      // A link (ELOOP) or a file (ENOTDIR) where a folder must be.
      *error = parts[i] + ": " + ErrnoText(errno == ELOOP ? ENOTDIR : errno);
      release(at);
      return -1;
    }
    release(at);
    at = next;
  }
  return at;
}

// Whether an open file can be linked in through /proc/self/fd (mounted
// /proc), looked up once.
bool ProcFdUsable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

}  // namespace

FileOutputRoots::FileOutputRoots() { ++gKeptRoot.scopes; }

FileOutputRoots::~FileOutputRoots() {
  if (--gKeptRoot.scopes > 0) return;
  if (gKeptRoot.fd >= 0) ::close(gKeptRoot.fd);
  gKeptRoot.fd = -1;
  gKeptRoot.path.clear();
}

FileHandle FileCreateNew(std::u16string_view path, uint32_t mode) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) {
    files_internal::SetError(kErrorPathNotFound);
    return kNoFile;
  }
  int fd;
  do {
    fd = ::open(posix.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    files_internal::SetErrno(errno);
    return kNoFile;
  }
  return files_internal::Register(fd, kShareRead);
}

// temp_ is non-empty only while an uncommitted file exists. The folder is closed last because
// unlinkat needs it.
FileOutput::~FileOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty() && folder_ >= 0) ::unlinkat(folder_, temp_.c_str(), 0);
  if (folder_ >= 0) ::close(folder_);
}

int FileOutput::Fail(const std::string& what, int error) {
  error_ = what.empty() ? ErrnoText(error) : what + ": " + ErrnoText(error);
  return kFailed;
}

int FileOutput::Open(std::u16string_view path, bool replace, const FileIdentity& avoid) {
  const std::string posix = PathToPosix(path);
  if (posix.empty()) return Fail("", ENOENT);
  struct stat st;
  // stat follows links: a link to a device is written in place, while a link to a regular file
  // goes on to OpenIn, where replacing swaps the link and leaves its target alone.
  if (::stat(posix.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return Fail("", EISDIR);
    // A device or a pipe takes the data where it stands, untruncated.
    do {
      fd_ = ::open(posix.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return Fail("", errno);
    inPlace_ = true;
    return kOk;
  }
  const size_t slash = posix.find_last_of('/');
  // "/a/b" gives the folder "/a"; for "/b" the slash itself is kept, since an empty name would not
  // open.
  const std::string folder = slash == std::string::npos ? "." : posix.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? posix : posix.substr(slash + 1);
  if (name.empty()) return Fail("", EISDIR);
  folder_ = OpenFolder(AT_FDCWD, folder.c_str(), 0);
  if (folder_ < 0) return Fail("", errno);
  return OpenIn(folder_, name, replace, avoid);
}

namespace {

// The folder `relative` below `root`, made where missing (no link followed
// on the way); its descriptor, or -1 with *error said.
int FolderBelow(std::u16string_view root, std::u16string_view relative, std::string* error) {
  const std::string rootPosix = PathToPosix(root);
  if (rootPosix.empty()) {
    *error = ErrnoText(ENOENT);
    return -1;
  }
  const std::vector<std::string> parts = PosixParts(relative);
  return WalkBelow(rootPosix, parts, parts.size(), error);
}

}  // namespace

int FileMakeFolderBelow(std::u16string_view root, std::u16string_view relative, std::string* error) {
  const int fd = FolderBelow(root, relative, error);
  if (fd < 0) return 0;
  ::close(fd);
  return 1;
}

int FileSetFolderBelow(std::u16string_view root, std::u16string_view relative, int64_t mode, int64_t modified,
                       std::string* error) {
  const int fd = FolderBelow(root, relative, error);
  if (fd < 0) return 0;
  int ok = 1;
  if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    *error = "setting its permissions: " + ErrnoText(errno);
    ok = 0;
  }
  if (ok && modified >= 0) {
    const struct timespec times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
    if (::futimens(fd, times) != 0) {
      *error = "setting its date: " + ErrnoText(errno);
      ok = 0;
    }
  }
  ::close(fd);
  return ok;
}

int FileOutput::OpenBelow(std::u16string_view root, std::u16string_view relative, bool replace,
                          const FileIdentity& avoid) {
  const std::string rootPosix = PathToPosix(root);
  if (rootPosix.empty()) return Fail("", ENOENT);
  const std::vector<std::string> parts = PosixParts(relative);
  if (parts.empty()) return Fail("", EINVAL);
  std::string error;
  // The last part is the file's name, so the walk stops one short of it; the descriptor stays in
  // folder_ for Commit and the destructor.
  folder_ = WalkBelow(rootPosix, parts, parts.size() - 1, &error);
  if (folder_ < 0) {
    error_ = error;
    return kFailed;
  }
  return OpenIn(folder_, parts.back(), replace, avoid);
}

int FileOutput::OpenIn(int folder, const std::string& name, bool replace, const FileIdentity& avoid) {
  name_ = name;
  replace_ = replace;
  struct stat st;
  bool taken = false;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    taken = true;
    if (static_cast<uint64_t>(st.st_dev) == avoid.device && static_cast<uint64_t>(st.st_ino) == avoid.inode)
      return kSameFile;
    if (S_ISDIR(st.st_mode)) return Fail("", EISDIR);
    if (!replace) return kExists;
  }
  // A new name is best written as a file without a name, linked in once it
  // is whole: one change of the folder instead of two (a hidden name made,
  // then renamed), and nothing left behind when the process dies. A name
  // that is taken, a file system without O_TMPFILE, or no /proc to link it
  // through: a hidden name beside the final one, renamed.
  if (!taken && ProcFdUsable()) {
    do {
      fd_ = ::openat(folder, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode_ >= 0 ? 0600 : 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ >= 0) {
      unnamed_ = true;
      return kOk;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = HiddenName(name);
    do {
      fd_ = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode_ >= 0 ? 0600 : 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ >= 0) {
      temp_ = temp;
      return kOk;
    }
    if (errno != EEXIST) return Fail("", errno);
  }
  return Fail("", EEXIST);
}

int FileOutput::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the data, and the loop sends the rest. A result of 0 counts as
    // a full disk, as it would otherwise loop forever.
    if (n <= 0) return Fail("", n < 0 ? errno : ENOSPC);
    p += n;
    size -= static_cast<size_t>(n);
  }
  return kOk;
}

int FileOutput::Commit(int64_t modified) {
  if (fd_ < 0) return Fail("", EBADF);
  if (!inPlace_ && modified >= 0) {
    const struct timespec times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
    if (::futimens(fd_, times) != 0) return Fail("setting its date", errno);
  }
  // The bits are set on the hidden file: the file takes its name with them.
  if (!inPlace_ && mode_ >= 0 && ::fchmod(fd_, static_cast<mode_t>(mode_)) != 0)
    return Fail("setting its permissions", errno);
  if (unnamed_) return CommitUnnamed();
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return Fail("", errno);
  if (inPlace_) return kOk;
  // The name changes in one step: the old file or the new one, never half of either.
  int renamed = ::renameat2(folder_, temp_.c_str(), folder_, name_.c_str(), replace_ ? 0 : RENAME_NOREPLACE);
  if (renamed != 0 && errno == EINVAL && !replace_) {
    // A file system without the flag: a second name, then the first removed.
    renamed = ::linkat(folder_, temp_.c_str(), folder_, name_.c_str(), 0);
    if (renamed == 0) ::unlinkat(folder_, temp_.c_str(), 0);
  } else if (renamed != 0 && errno == EINVAL) {
    renamed = ::renameat(folder_, temp_.c_str(), folder_, name_.c_str());
  }
  if (renamed != 0) return errno == EEXIST ? kExists : Fail("", errno);
  temp_.clear();
  return kOk;
}

int FileOutput::CommitUnnamed() {
  // The file gets its name whole, in one step, and only where the name is
  // free: linkat never replaces. A name taken meanwhile is replaced (when
  // asked) through a hidden name and a rename, as a named output is.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int linked = ::linkat(AT_FDCWD, self.c_str(), folder_, name_.c_str(), AT_SYMLINK_FOLLOW);
  if (linked != 0 && errno == EEXIST && replace_) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string temp = HiddenName(name_);
      linked = ::linkat(AT_FDCWD, self.c_str(), folder_, temp.c_str(), AT_SYMLINK_FOLLOW);
      if (linked == 0) {
        temp_ = temp;
        break;
      }
      if (errno != EEXIST) break;
    }
    if (linked == 0) {
      linked = ::renameat(folder_, temp_.c_str(), folder_, name_.c_str());
      if (linked == 0) temp_.clear();  // else the destructor removes it
    }
  }
  const int error = errno;
  const int closed = ::close(fd_);
  fd_ = -1;
  if (linked != 0) return !replace_ && error == EEXIST ? kExists : Fail("", error);
  if (closed != 0) return Fail("", errno);
  return kOk;
}
