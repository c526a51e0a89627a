// A folder's listing, judged without opening a name, and the open of outside
// input: what the program reads from a disc. See listing.h.
#include "platform/listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files_internal.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

using files_internal::Register;
using files_internal::SetErrno;
using files_internal::SetError;
using files_internal::WildcardMatch;

// A descriptor owned for the length of a scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The root folder of a path's drive, held open: every name below it is
// looked up from this descriptor, never again by the root's path, so that a
// folder swapped for a link while the program reads cannot lead it out.
struct DriveRoot {
  OwnedFd fd;        // O_PATH, a directory
  std::string real;  // where the descriptor lies, for absolute links on the disc ("/" for C:)
};

std::atomic<bool> g_walkForced{false};
std::atomic<bool> g_noOpenat2{false};  // the kernel answered ENOSYS once
std::mutex g_hookLock;
std::function<void(const std::string&)>* g_afterOpenHook = nullptr;

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup
constexpr int kWalkAttempts = 16;

int OpenPathFd(int dirFd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirFd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The pieces of a relative path that name something: empty pieces and "."
// say nothing and are dropped; ".." stays, it climbs.
void PushPieces(const std::string& path, std::deque<std::string>* todo) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string piece = path.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") pieces.push_back(std::move(piece));
    pos = end + 1;
  }
  todo->insert(todo->begin(), pieces.begin(), pieces.end());
}

// An absolute link's text as a path below the root, when it names a place
// inside it (a disc's link written with the disc's mount point); false when
// it leads elsewhere. Decided on the text: nothing outside is looked at.
bool InsideText(const std::string& real, const std::string& text, std::string* inside) {
  if (real == "/") {
    *inside = text;
    return true;
  }
  if (text.compare(0, real.size(), real) != 0 || (text.size() > real.size() && text[real.size()] != '/'))
    return false;
  *inside = text.substr(real.size());
  return true;
}

// The lookup beneath the root done here, one name at a time, for a kernel
// without openat2: each piece is opened with O_PATH | O_NOFOLLOW from the
// descriptor of the folder before it, a link is read from its own descriptor
// (so the link read is the one found) and its text worked in; ".." climbs
// back to a folder already held, never above the root. What is opened in the
// end is the name in a folder held open, without following a link, and only
// when it is still the object the walk found. A descriptor, or -1 with errno
// (EXDEV when the path leads out of the root, EAGAIN when the last name
// changed between the look and the open).
int WalkBeneath(const DriveRoot& root, const std::string& rel, int flags) {
  std::vector<OwnedFd> held;  // the folders below the root on the way, innermost last
  auto current = [&] { return held.empty() ? root.fd.get() : held.back().get(); };
  std::deque<std::string> todo;
  PushPieces(rel, &todo);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == "..") {
      if (held.empty()) {
        errno = EXDEV;
        return -1;
      }
      held.pop_back();
      continue;
    }
    OwnedFd node(OpenPathFd(current(), name.c_str(), O_PATH | O_NOFOLLOW));
    if (node.get() < 0) return -1;
    struct stat st;
    if (::fstat(node.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(node.get(), "", text, sizeof text);
      if (n <= 0) {
        if (n == 0) errno = ENOENT;
        return -1;
      }
      std::string target(text, static_cast<size_t>(n));
      if (target[0] == '/') {
        std::string inside;
        if (!InsideText(root.real, target, &inside)) {
          errno = EXDEV;
          return -1;
        }
        held.clear();
        target = inside;
      }
      PushPieces(target, &todo);
      continue;
    }
    if (!todo.empty()) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      held.push_back(std::move(node));
      continue;
    }
    if ((flags & O_PATH) != 0) return node.release();
    OwnedFd opened(OpenPathFd(current(), name.c_str(), flags | O_NOFOLLOW));
    if (opened.get() < 0) {
      // A link, another kind or nothing where the walk found this object:
      // the name was swapped between the look and the open.
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) errno = EAGAIN;
      return -1;
    }
    struct stat now;
    if (::fstat(opened.get(), &now) != 0) return -1;
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      errno = EAGAIN;
      return -1;
    }
    return opened.release();
  }
  // The path ends at a folder already held (the root, "..", a link to a folder).
  return OpenPathFd(current(), ".", flags);
}

// Opens `rel` (a path relative to the drive's root; empty names the root)
// without ever leaving the root: openat2 with RESOLVE_BENEATH, which follows
// relative links that stay beneath and refuses every other way out ("..",
// absolute links, /proc's magic links) atomically in the kernel. An absolute
// link is refused there even when it names a place inside the disc; the walk
// then decides, as it does where the kernel has no openat2. A descriptor, or
// -1 with errno (EXDEV when the path leads out of the root).
int OpenBeneath(const DriveRoot& root, const std::string& rel, int flags) {
  const char* path = rel.empty() ? "." : rel.c_str();
  if (!g_walkForced.load() && !g_noOpenat2.load()) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // On C: the root is the whole tree, where an absolute link means what it says.
    how.resolve = (root.real == "/" ? RESOLVE_IN_ROOT : RESOLVE_BENEATH) | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 4; ++attempt) {
      const long fd = ::syscall(SYS_openat2, root.fd.get(), path, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename elsewhere in the tree met the lookup; EINTR: a signal.
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ENOSYS) g_noOpenat2.store(true);
      // EPERM too: some sandboxes refuse system calls they do not know that
      // way; the walk then answers with the file system's own error.
      if (errno != ENOSYS && errno != EXDEV && errno != EAGAIN && errno != E2BIG && errno != EINVAL &&
          errno != EPERM)
        return -1;
      break;
    }
  }
  // A name swapped under the walk is looked up again, as the kernel's
  // lookup would have seen one state or the other; an attacker who swaps
  // without end gets a refusal, never a way out.
  for (int attempt = 0; attempt < kWalkAttempts; ++attempt) {
    const int fd = WalkBeneath(root, rel, flags);
    if (fd >= 0 || errno != EAGAIN) return fd;
  }
  errno = EACCES;
  return -1;
}

// The root of the drive that the Windows-form `path` names, held open, and
// the path below it; false when the drive has no mapping or its root cannot
// be opened (errno set then, ENOENT for a missing mapping).
bool OpenDriveRoot(std::u16string_view path, DriveRoot* root, std::string* rel) {
  if (path.size() < 2 || path[1] != u':') {
    errno = ENOENT;
    return false;
  }
  const std::string rootPosix = PathToPosix(std::u16string(path.substr(0, 2)) + u"\\");
  const std::string posix = PathToPosix(path);
  if (rootPosix.empty() || posix.empty()) {
    errno = ENOENT;
    return false;
  }
  if (posix.compare(0, rootPosix.size(), rootPosix) == 0)
    *rel = posix.substr(rootPosix.size());
  else
    rel->clear();  // the root itself, written without its final separator
  // The root is the user's own choice (the drive table): a link there is followed.
  root->fd = OwnedFd(OpenPathFd(AT_FDCWD, rootPosix.c_str(), O_PATH | O_DIRECTORY));
  if (root->fd.get() < 0) return false;
  char real[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(root->fd.get());
  const ssize_t n = ::readlink(self.c_str(), real, sizeof real);
  if (n > 0 && real[0] == '/') {
    root->real.assign(real, static_cast<size_t>(n));
  } else {
    char* resolved = ::realpath(rootPosix.c_str(), nullptr);
    if (resolved == nullptr) return false;
    root->real = resolved;
    ::free(resolved);
  }
  return true;
}

DirEntryKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return kEntryFile;
  if (S_ISDIR(mode)) return kEntryDirectory;
  if (S_ISFIFO(mode)) return kEntryFifo;
  if (S_ISSOCK(mode)) return kEntrySocket;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return kEntryDevice;
  return kEntryOther;
}

// The kind of `name` in the listed folder (held as `folderFd`, reached as
// `relFolder` below the root), judged by fstatat on the name and, for a
// link, by what the link leads to beneath the root (an O_PATH lookup, which
// opens nothing for reading); *size is a regular file's length, else 0;
// *link whether the name is a link.
DirEntryKind ClassifyEntry(const DriveRoot& root, int folderFd, const std::string& relFolder,
                           const std::string& name, int64_t* size, bool* link) {
  *size = 0;
  *link = false;
  struct stat st;
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return kEntryOther;
  *link = S_ISLNK(st.st_mode);
  if (!*link) {
    if (S_ISREG(st.st_mode)) *size = static_cast<int64_t>(st.st_size);
    return KindOfMode(st.st_mode);
  }
  std::string rel = relFolder;
  if (!rel.empty() && rel.back() != '/') rel += '/';
  const OwnedFd target(OpenBeneath(root, rel + name, O_PATH));
  if (target.get() < 0) {
    if (errno == EXDEV) return kEntryOutside;
    // A link to nothing inside (or a loop) is a file whose open fails as that of a missing file.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return kEntryFile;
    return kEntryOther;
  }
  if (::fstat(target.get(), &st) != 0) return kEntryOther;
  if (S_ISREG(st.st_mode)) *size = static_cast<int64_t>(st.st_size);
  return KindOfMode(st.st_mode);
}

void ReportOpenFailure(int error) {
  // Out of the root is no place the program reads: denied, as for a non-file.
  SetErrno(error == EXDEV ? EACCES : error);
}

}  // namespace

FileHandle FileOpenInput(std::u16string_view path, uint32_t share) {
  DriveRoot root;
  std::string rel;
  if (!OpenDriveRoot(path, &root, &rel)) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  // O_NONBLOCK: a FIFO or a device in the file's place cannot hold the open.
  OwnedFd fd(OpenBeneath(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    ReportOpenFailure(errno);
    return kNoFile;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetError(kErrorAccessDenied);
    return kNoFile;
  }
  // Reads of a regular file never wait anyway; the flag goes with the open.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  {
    std::lock_guard<std::mutex> guard(g_hookLock);
    if (g_afterOpenHook != nullptr) (*g_afterOpenHook)(PathToPosix(path));
  }
  return Register(fd.release(), share);
}

void FileSetBeneathWalkForTest(bool forced) { g_walkForced.store(forced); }

void FileSetAfterInputOpenForTest(std::function<void(const std::string& posixPath)> hook) {
  std::lock_guard<std::mutex> guard(g_hookLock);
  delete g_afterOpenHook;
  g_afterOpenHook = hook ? new std::function<void(const std::string&)>(std::move(hook)) : nullptr;
}

DirHandle DirExamine(std::u16string_view folder, std::u16string_view pattern) {
  DriveRoot root;
  std::string rel;
  if (!OpenDriveRoot(folder, &root, &rel)) {
    const int error = errno;
    // A letter without a mapping is a drive without a disc: not ready.
    const bool letter = folder.size() >= 2 && folder[1] == u':';
    const bool mapped = letter && !PathToPosix(folder).empty();
    if (!mapped) {
      SetError(letter ? kErrorNotReady : kErrorPathNotFound);
    } else {
      SetErrno(error == ENOENT ? ENOTDIR : error);
    }
    return -1;
  }
  // The folder is opened beneath the root; one that leads out of it is
  // still listed (by its path, since it is not the disc's), but everything
  // in it is outside and nothing of it is ever opened.
  bool outside = false;
  OwnedFd folderFd(OpenBeneath(root, rel, O_RDONLY | O_DIRECTORY));
  if (folderFd.get() < 0 && errno == EXDEV) {
    outside = true;
    folderFd = OwnedFd(OpenPathFd(AT_FDCWD, PathToPosix(folder).c_str(), O_RDONLY | O_DIRECTORY));
  }
  if (folderFd.get() < 0) {
    SetErrno(errno == ENOENT ? ENOTDIR : errno);
    return -1;
  }
  // No read-ahead on the folder either, where the file system reads a folder
  // with the open folder's read-ahead state (ext4 does); elsewhere a hint
  // without effect.
  (void)::posix_fadvise(folderFd.get(), 0, 0, POSIX_FADV_RANDOM);
  const int readFd = OpenPathFd(folderFd.get(), ".", O_RDONLY | O_DIRECTORY);
  DIR* dir = readFd < 0 ? nullptr : ::fdopendir(readFd);
  if (dir == nullptr) {
    const int error = errno;
    if (readFd >= 0) ::close(readFd);
    SetErrno(error);
    return -1;
  }
  std::vector<DirEntry> entries;
  const std::u16string lowerPattern = TextToLower(pattern);
  while (struct dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    // One to one: a name that is not UTF-8 or holds a '\' is offered in a
    // form that PathToPosix turns back into exactly these bytes.
    const std::u16string wide = TextFromNameBytes(name);
    if (!WildcardMatch(TextToLower(wide), lowerPattern)) continue;
    DirEntry entry;
    entry.name = wide;
    entry.kind =
        outside ? kEntryOutside : ClassifyEntry(root, folderFd.get(), rel, name, &entry.size, &entry.isLink);
    entry.isDirectory = entry.kind == kEntryDirectory;
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  const bool empty = entries.empty();
  const DirHandle handle = files_internal::RegisterListing(std::move(entries));
  if (empty) SetError(kErrorFileNotFound);
  return handle;
}
