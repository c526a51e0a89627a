// The tree walk's opens on POSIX: openat(2) from the held folder's
// descriptor, O_NOFOLLOW unless a link is to be followed, O_NONBLOCK so that
// a FIFO or a device never makes the open wait; a link itself is opened with
// O_PATH and read with readlinkat on that descriptor.
#include "platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files_internal.h"
#include "platform/paths.h"
#include "platform/text.h"

using files_internal::InfoOfStat;
using files_internal::Register;
using files_internal::SetErrno;
using files_internal::SetError;

namespace {

int OpenAt(int dirfd, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileHandle FileOpenBelow(FileHandle folder, std::u16string_view name, bool followLink, FileInfo* info) {
  *info = FileInfo{};
  int dirfd = AT_FDCWD;
  std::string posix;
  if (folder == kNoFile) {
    posix = PathToPosix(name);
    if (posix.empty()) {
      SetError(kErrorPathNotFound);
      return kNoFile;
    }
  } else {
    dirfd = FileDescriptor(folder);
    if (dirfd < 0) {
      SetError(kErrorInvalidHandle);
      return kNoFile;
    }
    posix = TextToNameBytes(name);
    if (posix.empty() || posix == "." || posix == ".." || posix.find('/') != std::string::npos) {
      SetError(kErrorInvalidParameter);
      return kNoFile;
    }
  }
  int fd = OpenAt(dirfd, posix, O_RDONLY | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
  // Under O_NOFOLLOW, ELOOP is the final name being a link: opened as itself.
  if (fd < 0 && errno == ELOOP && !followLink) fd = OpenAt(dirfd, posix, O_PATH | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    // What stood there, for the caller's message (a socket refuses any open).
    struct stat st;
    if (::fstatat(dirfd, posix.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
      InfoOfStat(st, info);
      if (info->kind != kKindRegular && info->kind != kKindDirectory && info->kind != kKindLink) {
        SetError(kErrorAccessDenied);
        return kNoFile;
      }
    } else {
      info->kind = kKindMissing;
    }
    SetErrno(error);
    return kNoFile;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    SetErrno(errno);
    ::close(fd);
    return kNoFile;
  }
  InfoOfStat(st, info);
  const bool kept =
      info->kind == kKindRegular || info->kind == kKindDirectory || (info->kind == kKindLink && !followLink);
  if (!kept) {
    ::close(fd);
    SetError(kErrorAccessDenied);
    return kNoFile;
  }
  if (info->kind == kKindRegular) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return Register(fd, kShareRead);
}

int FileReadLink(FileHandle link, std::string* target) {
  target->clear();
  const int fd = FileDescriptor(link);
  if (fd < 0) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(fd, "", buffer.data(), buffer.size());
    if (n < 0) {
      SetErrno(errno);
      return 0;
    }
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      *target = std::move(buffer);
      SetError(kErrorNone);
      return 1;
    }
    if (buffer.size() >= (1u << 20)) {
      SetError(kErrorInvalidParameter);
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

int FolderReadChildren(FileHandle folder, std::vector<TreeChild>* children) {
  children->clear();
  const int fd = FileDescriptor(folder);
  if (fd < 0) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  // An open of its own: the listing's position is then no other reader's.
  const int own = OpenAt(fd, ".", O_RDONLY | O_DIRECTORY);
  DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
  if (dir == nullptr) {
    SetErrno(errno);
    if (own >= 0) ::close(own);
    return 0;
  }
  std::vector<std::pair<std::string, TreeChild>> found;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    TreeChild child;
    child.name = TextFromNameBytes(name);
    struct stat st;
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      InfoOfStat(st, &child.info);
      child.identity.device = static_cast<uint64_t>(st.st_dev);
      child.identity.inode = static_cast<uint64_t>(st.st_ino);
      child.identity.length = static_cast<int64_t>(st.st_size);
    } else {
      child.info.kind = kKindMissing;
    }
    found.emplace_back(name, std::move(child));
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    SetErrno(error);
    return 0;
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) children->push_back(std::move(f.second));
  SetError(kErrorNone);
  return 1;
}
