// A folder's listing, judged without opening a name, and the open of outside
// input: what the program reads from a disc. See listing.h.
#include "platform/listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files_internal.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

using files_internal::NewHandleNumber;
using files_internal::OpenRegularFd;
using files_internal::Register;
using files_internal::SetErrno;
using files_internal::SetError;

struct Listing {
  std::vector<DirEntry> entries;
  size_t next = 0;
};

std::mutex& ListingsLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::map<DirHandle, std::shared_ptr<Listing>>& Listings() {
  static auto* listings = new std::map<DirHandle, std::shared_ptr<Listing>>();
  return *listings;
}

bool WildcardMatch(std::u16string_view name, std::u16string_view pattern) {
  size_t n = 0, p = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// What a path resolves to with every link followed (realpath); empty with
// *error set when it cannot be resolved.
std::string ResolvedPath(const std::string& posix, int* error) {
  char* real = ::realpath(posix.c_str(), nullptr);
  if (real == nullptr) {
    *error = errno;
    return {};
  }
  std::string resolved(real);
  ::free(real);
  return resolved;
}

// The resolved root folder of the drive a Windows-form path names ("/" for
// C:); empty when the drive has no mapping or its root is not there.
std::string ResolvedDriveRoot(std::u16string_view path) {
  if (path.size() < 2 || path[1] != u':') return {};
  const std::string root = PathToPosix(std::u16string(path.substr(0, 2)) + u"\\");
  if (root.empty()) return {};
  int error = 0;
  return ResolvedPath(root, &error);
}

bool LiesInside(const std::string& resolved, const std::string& root) {
  if (resolved.empty() || resolved[0] != '/') return false;
  if (root == "/") return true;
  return resolved.compare(0, root.size(), root) == 0 &&
         (resolved.size() == root.size() || resolved[root.size()] == '/');
}

// Where a link whose target is missing would lead: its text taken from the
// link's (resolved) folder, with "." and ".." worked out by the text alone.
// It only decides how a link to nothing is reported; nothing is opened by it.
std::string LexicalTarget(const std::string& resolvedFolder, const std::string& linkText) {
  const std::string joined =
      !linkText.empty() && linkText[0] == '/' ? linkText : resolvedFolder + "/" + linkText;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t end = joined.find('/', pos);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

DirEntryKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return kEntryFile;
  if (S_ISDIR(mode)) return kEntryDirectory;
  if (S_ISFIFO(mode)) return kEntryFifo;
  if (S_ISSOCK(mode)) return kEntrySocket;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return kEntryDevice;
  return kEntryOther;
}

// The kind of the listed name `full` in the folder that resolves to
// `resolvedFolder`, judged by lstat and, for a link, by what it resolves to;
// nothing is opened. *size is a regular file's length, else 0.
DirEntryKind ClassifyEntry(const std::string& full, const std::string& resolvedFolder,
                           const std::string& root, int64_t* size) {
  *size = 0;
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) return kEntryOther;
  if (!S_ISLNK(st.st_mode)) {
    // The folder itself may have been reached through a link that leads out.
    if (!LiesInside(resolvedFolder, root)) return kEntryOutside;
    if (S_ISREG(st.st_mode)) *size = static_cast<int64_t>(st.st_size);
    return KindOfMode(st.st_mode);
  }
  int error = 0;
  const std::string resolved = ResolvedPath(full, &error);
  if (resolved.empty()) {
    char text[PATH_MAX];
    const ssize_t n = ::readlink(full.c_str(), text, sizeof text);
    if (n < 0) return kEntryOther;
    const std::string target = LexicalTarget(resolvedFolder, std::string(text, static_cast<size_t>(n)));
    return LiesInside(target, root) ? kEntryFile : kEntryOutside;
  }
  if (!LiesInside(resolved, root)) return kEntryOutside;
  if (::stat(resolved.c_str(), &st) != 0) return kEntryOther;
  if (S_ISREG(st.st_mode)) *size = static_cast<int64_t>(st.st_size);
  return KindOfMode(st.st_mode);
}

// Opens outside input (see FileOpenInput): a descriptor, or -1 with the
// error code set. Between the resolution and the open a writable tree could
// be changed under the program; O_NOFOLLOW and the kind checked again on the
// open file keep that from reaching anything but a regular file, and a disc
// cannot be changed at all.
int OpenInput(const std::string& posix, const std::string& root) {
  struct stat st;
  int error = 0;
  const std::string resolved = ResolvedPath(posix, &error);
  if (resolved.empty()) {
    SetErrno(error);
    return -1;
  }
  if (!LiesInside(resolved, root)) {
    SetError(kErrorAccessDenied);
    return -1;
  }
  if (::stat(resolved.c_str(), &st) != 0) {
    SetErrno(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    SetError(kErrorAccessDenied);
    return -1;
  }
  return OpenRegularFd(resolved, O_RDONLY | O_NOFOLLOW);
}

}  // namespace

FileHandle FileOpenInput(std::u16string_view path, uint32_t share) {
  const std::string posix = PathToPosix(path);
  const std::string root = ResolvedDriveRoot(path);
  if (posix.empty() || root.empty()) {
    SetError(kErrorPathNotFound);
    return kNoFile;
  }
  const int fd = OpenInput(posix, root);
  return fd < 0 ? kNoFile : Register(fd, share);
}

DirHandle DirExamine(std::u16string_view folder, std::u16string_view pattern) {
  const std::string posix = PathToPosix(folder);
  if (posix.empty()) {
    // A letter without a mapping is a drive without a disc: not ready.
    const bool letter = folder.size() >= 2 && folder[1] == u':';
    SetError(letter ? kErrorNotReady : kErrorPathNotFound);
    return -1;
  }
  DIR* dir = ::opendir(posix.c_str());
  if (dir == nullptr) {
    SetErrno(errno == ENOENT ? ENOTDIR : errno);
    return -1;
  }
  // No read-ahead on the folder either, where the file system reads a folder
  // with the open folder's read-ahead state (ext4 does); elsewhere a hint
  // without effect.
  (void)::posix_fadvise(dirfd(dir), 0, 0, POSIX_FADV_RANDOM);
  // What the entries are judged against: the folder and its drive's root, resolved.
  int resolveError = 0;
  std::string resolvedFolder = ResolvedPath(posix, &resolveError);
  if (resolvedFolder.empty()) resolvedFolder = posix;
  const std::string root = ResolvedDriveRoot(folder);
  auto listing = std::make_shared<Listing>();
  const std::u16string lowerPattern = TextToLower(pattern);
  std::string base = posix;
  if (base.empty() || base.back() != '/') base += '/';
  while (struct dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    // One to one: a name that is not UTF-8 or holds a '\' is offered in a
    // form that PathToPosix turns back into exactly these bytes.
    const std::u16string wide = TextFromNameBytes(name);
    if (!WildcardMatch(TextToLower(wide), lowerPattern)) continue;
    DirEntry entry;
    entry.name = wide;
    entry.kind = ClassifyEntry(base + name, resolvedFolder, root, &entry.size);
    entry.isDirectory = entry.kind == kEntryDirectory;
    listing->entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(listing->entries.begin(), listing->entries.end(), [](const DirEntry& a, const DirEntry& b) {
    return TextToNameBytes(a.name) < TextToNameBytes(b.name);
  });
  const DirHandle handle = NewHandleNumber();
  {
    std::lock_guard<std::mutex> guard(ListingsLock());
    Listings()[handle] = listing;
  }
  if (listing->entries.empty()) SetError(kErrorFileNotFound);
  return handle;
}

int DirNextEntry(DirHandle listing, DirEntry* entry) {
  std::lock_guard<std::mutex> guard(ListingsLock());
  auto it = Listings().find(listing);
  if (it == Listings().end() || it->second->next >= it->second->entries.size()) return 0;
  *entry = it->second->entries[it->second->next++];
  return 1;
}

int DirIsOpen(DirHandle listing) {
  std::lock_guard<std::mutex> guard(ListingsLock());
  return Listings().count(listing) ? 1 : 0;
}

int DirFinish(DirHandle listing) {
  std::lock_guard<std::mutex> guard(ListingsLock());
  return Listings().erase(listing) ? 1 : 0;
}
