// The hold of an archive for one public call of packer_zip: a pending edit
// recovered first, then one lock for the whole call, shared for readers and
// exclusive for editors, so that no reader sees an edit half done and no two
// editors meet.
//
// The lock lives on a descriptor of its own (an open file description lock),
// so the call's own opens and closes of the archive never drop it. Calls
// nested in a held call (the entry copy asks the engine for an entry's
// ranges; adding runs the engine three times) find the archive in this
// thread's list of held archives and take nothing: a lock of their own would
// wait for the one their caller holds.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"

using namespace packer_zip_internal;

namespace {

thread_local std::vector<std::pair<uint64_t, uint64_t>> t_held;

}  // namespace

ZipHold::~ZipHold() {
  if (lock_ == kNoFile) return;
  auto it = std::find(t_held.begin(), t_held.end(), std::make_pair(device_, inode_));
  if (it != t_held.end()) t_held.erase(it);
  FileUnlock(lock_);
  FileClose(lock_);
}

int32_t ZipHold::Take(std::u16string_view ZipFile, bool exclusive) {
  const std::u16string zip(ZipFile);
  // Recovery writes, so the lock descriptor is opened for writing where it can be.
  FileHandle file = FileOpenExistingReadWrite(zip, kShareRead);
  bool writable = FileIsOpen(file);
  if (!writable) file = FileOpenRead(zip, kShareRead);
  // Nothing to hold: the call itself reports a missing or unreadable archive.
  if (!FileIsOpen(file)) return ZIP_OK;
  FileIdentity id;
  if (!FileGetIdentity(file, &id) ||
      std::find(t_held.begin(), t_held.end(), std::make_pair(id.device, id.inode)) != t_held.end()) {
    FileClose(file);
    return ZIP_OK;
  }

  const std::u16string journal = _ZIP_JournalPath(zip);
  const bool pending = FileSizeQuery(journal) >= 0;
  const bool lockForWriting = (exclusive || pending) && writable;
  const int64_t wait = _ZIP_LockWait();
  if (!(lockForWriting ? FileLockExclusive(file, wait) : FileLockShared(file, wait))) {
    FileClose(file);
    LogLazy(u"ZipHold (2441)", 0, [&] {
      return u"ERROR! Archive >" + zip + u"< is held by another editor - gave up after >" + Dec(wait) +
             u"< ms";
    });
    return exclusive ? ZIP_ERR_WRITE_FILE : ZIP_ERR_READ_FILE;
  }
  lock_ = file;
  device_ = id.device;
  inode_ = id.inode;
  t_held.emplace_back(device_, inode_);

  if (pending) {
    // An editor that holds the lock is the only one that may have a journal;
    // holding it ourselves, the journal is that of an editor that died.
    const int32_t recovered = lockForWriting ? _ZIP_RecoverArchive(zip) : ZIP_ERR_WRITE_FILE;
    if (!lockForWriting) {
      LogLazy(u"ZipHold (2443)", 0, [&] {
        return u"ERROR! Archive >" + zip + u"< has an unfinished edit and cannot be opened for writing";
      });
    }
    // A journal that is not ours is reported and left; reading may go on,
    // but no edit is made beside it.
    if (recovered != ZIP_OK && (exclusive || recovered != ZIP_ERR_INVALID)) return recovered;
    if (!exclusive && !FileLockShared(file, wait)) return ZIP_ERR_READ_FILE;
  }
  return ZIP_OK;
}

int32_t ZIP_RecoverArchive(std::u16string_view ZipFile, ZipRecovery* Report) {
  ZipRecovery ignored;
  if (Report == nullptr) Report = &ignored;
  *Report = ZipRecovery{};
  const std::u16string zip(ZipFile);
  // The lock is taken here, not through ZipHold, so that the recovery's
  // outcome is this call's to report.
  ScopedFile file(FileOpenExistingReadWrite(zip, kShareRead));
  if (!FileIsOpen(file.get())) {
    LogLazy(u"ZIP_RecoverArchive (2451)", 0,
            [&] { return u"ERROR! opening file >" + zip + u"< for write access"; });
    return ZIP_ERR_READ_FILE;
  }
  const int64_t wait = _ZIP_LockWait();
  if (!FileLockExclusive(file.get(), wait)) {
    LogLazy(u"ZIP_RecoverArchive (2452)", 0, [&] {
      return u"ERROR! Archive >" + zip + u"< is held by another editor - gave up after >" + Dec(wait) +
             u"< ms";
    });
    return ZIP_ERR_WRITE_FILE;
  }
  const int32_t status = _ZIP_RecoverArchive(zip, Report);
  FileUnlock(file.get());
  return status;
}
