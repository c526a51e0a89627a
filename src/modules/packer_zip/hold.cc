// The hold of an archive for one public call of packer_zip: one lock for the
// whole call, shared for readers and exclusive for editors, so that no reader
// sees an edit half done and no two editors meet; and, under that lock, a
// pending edit recovered.
//
// The journal is looked at only once the lock is had. Only an editor that
// holds the archive exclusively makes a journal and removes it before it lets
// go, so a journal found under the lock is that of an editor that died, and
// it stays what it is while the lock is held. Looked at before the lock, it
// could be one that an editor was about to make, and a reader would go on to
// read the archive half shifted. A reader that finds one takes the archive
// exclusively to recover it first, and one without write access refuses.
//
// The lock lives on a descriptor of its own (an open file description lock),
// so the call's own opens and closes of the archive never drop it. It is two
// one-byte locks on that descriptor: the archive's lock at byte 0 and a
// turnstile at byte 1. An editor closes the turnstile (exclusively) while it
// waits for the archive's lock and opens it once it has it; a reader passes
// the turnstile (takes it shared and drops it) before it asks for its shared
// lock. So readers that keep coming cannot starve a waiting editor: the ones
// inside finish, the new ones wait behind it. Nobody waits at a turnstile
// while holding the archive behind it.
//
// Calls nested in a held call (the entry copy asks the engine for an entry's
// ranges; adding runs the engine three times) find the archive in this
// thread's list of held archives and take nothing: a lock of their own would
// wait for the one their caller holds. Two archives held at once are taken
// in one order (TakeBoth), so crossed copies cannot wait for each other.
#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/clock.h"
#include "platform/files.h"

using namespace packer_zip_internal;

namespace {

// The archives this thread holds, by device and inode, with the hold of each.
struct HeldArchive {
  uint64_t device;
  uint64_t inode;
  ZipHold* hold;
};
thread_local std::vector<HeldArchive> t_held;

std::vector<HeldArchive>::iterator FindHeld(uint64_t device, uint64_t inode) {
  return std::find_if(t_held.begin(), t_held.end(),
                      [&](const HeldArchive& h) { return h.device == device && h.inode == inode; });
}

constexpr int64_t kArchiveByte = 0;
constexpr int64_t kTurnstileByte = 1;

bool HeldHere(const FileIdentity& id) {
  return FindHeld(id.device, id.inode) != t_held.end();
}

// The archive's lock, editors first; false when it was not had within `waitMs`.
bool LockArchive(FileHandle file, bool exclusive, int64_t waitMs) {
  const int64_t start = ClockMonotonicMs();
  auto left = [&] { return std::max<int64_t>(0, waitMs - (ClockMonotonicMs() - start)); };
  if (!exclusive) {
    if (!FileLockRange(file, kTurnstileByte, 1, kLockShared, waitMs)) return false;
    FileLockRange(file, kTurnstileByte, 1, kLockNone, 0);
    return FileLockRange(file, kArchiveByte, 1, kLockShared, left()) != 0;
  }
  if (!FileLockRange(file, kTurnstileByte, 1, kLockExclusive, waitMs)) return false;
  const bool had = FileLockRange(file, kArchiveByte, 1, kLockExclusive, left()) != 0;
  FileLockRange(file, kTurnstileByte, 1, kLockNone, 0);
  return had;
}

void NoteInUse(const std::u16string& zip, int64_t waitMs) {
  ZIP_NoteFailure(u"in use by another process", zip, "gave up after " + std::to_string(waitMs) + " ms");
}

// Opens the archive for its lock: for writing where it can be, since recovery writes.
FileHandle OpenForLock(const std::u16string& zip, bool* writable) {
  FileHandle file = FileOpenExistingReadWrite(zip, kZipShareArchive);
  *writable = FileIsOpen(file);
  if (!*writable) file = FileOpenRead(zip, kZipShareArchive);
  return file;
}

}  // namespace

ZipHold::~ZipHold() { Release(); }

void ZipHold::Release() {
  if (lock_ == kNoFile) return;
  auto it = FindHeld(device_, inode_);
  if (it != t_held.end()) t_held.erase(it);
  FileUnlock(lock_);
  FileClose(lock_);
  lock_ = kNoFile;
}

bool ZipHold::ReleaseHeldHere(std::u16string_view ZipFile) {
  FileIdentity id;
  {
    ScopedFile file(FileOpenRead(ZipFile, kZipShareArchive));
    if (!FileIsOpen(file.get()) || !FileGetIdentity(file.get(), &id)) return false;
  }
  const auto it = FindHeld(id.device, id.inode);
  if (it == t_held.end()) return false;
  it->hold->Release();
  return true;
}

void ZipHold::Adopt(FileHandle file) {
  Release();
  FileIdentity id;
  if (!FileIsOpen(file)) return;
  if (!FileGetIdentity(file, &id) || HeldHere(id)) {
    FileClose(file);
    return;
  }
  lock_ = file;
  device_ = id.device;
  inode_ = id.inode;
  t_held.push_back(HeldArchive{device_, inode_, this});
}

int32_t ZipHold::Take(std::u16string_view ZipFile, bool exclusive) {
  const std::u16string zip(ZipFile);
  bool writable = false;
  const FileHandle file = OpenForLock(zip, &writable);
  // Nothing to hold: the call itself reports a missing or unreadable archive.
  if (!FileIsOpen(file)) return ZIP_OK;
  FileIdentity id;
  if (!FileGetIdentity(file, &id)) {
    FileClose(file);
    return ZIP_OK;
  }
  return Hold(zip, file, writable, id, exclusive);
}

namespace {

std::atomic<ZipRecoveryHook> g_recoveryHook{nullptr};
std::atomic<void*> g_recoveryContext{nullptr};

void TellRecovery(const std::u16string& zip, ZipRecoveryOutcome outcome) {
  if (outcome != ZipRecoveryOutcome::kCompleted && outcome != ZipRecoveryOutcome::kUndone) return;
  const ZipRecoveryHook hook = g_recoveryHook.load();
  if (hook) hook(zip, outcome, g_recoveryContext.load());
}

}  // namespace

void ZIP_SetRecoveryHook(ZipRecoveryHook hook, void* context) {
  g_recoveryContext.store(context);
  g_recoveryHook.store(hook);
}

int32_t ZipHold::Hold(std::u16string_view ZipFile, FileHandle file, bool writable, const FileIdentity& id,
                      bool exclusive) {
  const std::u16string zip(ZipFile);
  Release();
  if (HeldHere(id)) {
    FileClose(file);
    return ZIP_OK;
  }
  const std::u16string journal = ZIP_JournalPath(zip);
  const int64_t wait = ZIP_LockWait();
  bool lockedExclusive = exclusive && writable;
  for (;;) {
    if (!LockArchive(file, lockedExclusive, wait)) {
      FileClose(file);
      NoteInUse(zip, wait);
      LogLazy(u"ZipHold (2441)", 0, [&] {
        return u"ERROR! Archive >" + zip + u"< is held by another editor - gave up after >" + Dec(wait) +
               u"< ms";
      });
      return exclusive ? ZIP_ERR_WRITE_FILE : ZIP_ERR_READ_FILE;
    }
    lock_ = file;
    device_ = id.device;
    inode_ = id.inode;
    t_held.push_back(HeldArchive{device_, inode_, this});
    if (FileSizeQuery(journal) < 0) break;

    if (lockedExclusive) {
      ZipRecovery report;
      const int32_t recovered = ZIP_RecoverHeldArchive(zip, &report);
      TellRecovery(zip, report.Outcome);
      // A journal that is not ours is reported and left; reading may go on,
      // but no edit is made beside it.
      if (recovered == ZIP_OK || (!exclusive && recovered == ZIP_ERR_INVALID)) break;
      Release();
      return recovered;
    }
    if (!writable) {
      LogLazy(u"ZipHold (2443)", 0, [&] {
        return u"ERROR! Archive >" + zip + u"< has an unfinished edit and cannot be opened for writing";
      });
      ZIP_NoteEditWaits(journal, zip);
      Release();
      return ZIP_ERR_WRITE_FILE;
    }
    // A reader with write access recovers it: the shared lock goes, the
    // exclusive one is taken, and the journal is looked at again, since
    // another caller may have recovered it in between.
    const FileHandle keep = FileDuplicate(lock_);
    Release();
    if (!FileIsOpen(keep)) return ZIP_ERR_READ_FILE;
    file = keep;
    lockedExclusive = true;
  }
  // A reader that recovered goes on with a shared lock, which the exclusive
  // one becomes without letting go.
  if (lockedExclusive && !exclusive && !FileLockRange(lock_, kArchiveByte, 1, kLockShared, 0)) {
    Release();
    return ZIP_ERR_READ_FILE;
  }
  return ZIP_OK;
}

int32_t ZipHold::TakeBoth(ZipHold& first, std::u16string_view firstFile, bool firstExclusive, ZipHold& second,
                          std::u16string_view secondFile, bool secondExclusive) {
  struct Side {
    ZipHold* hold;
    std::u16string zip;
    bool exclusive;
    bool writable = false;
    FileHandle file = kNoFile;
    FileIdentity id;
  };
  Side a{&first, std::u16string(firstFile), firstExclusive, false, kNoFile, FileIdentity{}};
  Side b{&second, std::u16string(secondFile), secondExclusive, false, kNoFile, FileIdentity{}};
  for (Side* s : {&a, &b}) {
    s->file = OpenForLock(s->zip, &s->writable);
    if (FileIsOpen(s->file) && !FileGetIdentity(s->file, &s->id)) {
      FileClose(s->file);
      s->file = kNoFile;
    }
  }
  if (FileIsOpen(a.file) && FileIsOpen(b.file) && a.id.device == b.id.device && a.id.inode == b.id.inode) {
    FileClose(b.file);
    return first.Hold(a.zip, a.file, a.writable, a.id, a.exclusive || b.exclusive);
  }
  Side* early = &a;
  Side* late = &b;
  if (FileIsOpen(a.file) && FileIsOpen(b.file) &&
      std::make_pair(b.id.device, b.id.inode) < std::make_pair(a.id.device, a.id.inode))
    std::swap(early, late);
  int32_t status = ZIP_OK;
  if (FileIsOpen(early->file))
    status = early->hold->Hold(early->zip, early->file, early->writable, early->id, early->exclusive);
  if (status != ZIP_OK) {
    if (FileIsOpen(late->file)) FileClose(late->file);
    return status;
  }
  if (FileIsOpen(late->file))
    status = late->hold->Hold(late->zip, late->file, late->writable, late->id, late->exclusive);
  if (status != ZIP_OK) early->hold->Release();
  return status;
}

int32_t ZIP_RecoverArchive(std::u16string_view ZipFile, ZipRecovery* Report) {
  ZipRecovery ignored;
  if (Report == nullptr) Report = &ignored;
  *Report = ZipRecovery{};
  const std::u16string zip(ZipFile);
  // The lock is taken here, not through ZipHold, so that the recovery's
  // outcome is this call's to report.
  ScopedFile file(FileOpenExistingReadWrite(zip, kZipShareArchive));
  if (!FileIsOpen(file.get())) {
    ZIP_NoteFailure(u"the archive cannot be opened for writing", zip);
    LogLazy(u"ZIP_RecoverArchive (2451)", 0,
            [&] { return u"ERROR! opening file >" + zip + u"< for write access"; });
    return ZIP_ERR_READ_FILE;
  }
  const int64_t wait = ZIP_LockWait();
  if (!LockArchive(file.get(), true, wait)) {
    NoteInUse(zip, wait);
    LogLazy(u"ZIP_RecoverArchive (2452)", 0, [&] {
      return u"ERROR! Archive >" + zip + u"< is held by another editor - gave up after >" + Dec(wait) +
             u"< ms";
    });
    return ZIP_ERR_WRITE_FILE;
  }
  const int32_t status = ZIP_RecoverHeldArchive(zip, Report);
  FileUnlock(file.get());
  return status;
}
