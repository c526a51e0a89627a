// The journal of packer_zip's edits: every edit that changes an archive's
// length or moves its bytes is first written down beside the archive
// ("<archive>-journal"), so that a process that dies at any instant leaves
// an edit that the next call completes (or, for an append, undoes).
//
// A write that returned is in the page cache: after the death of the process
// (SIGKILL, a crash, a closed terminal) every later reader sees it, in the
// order it was made. So ordering needs no fsync; with the sync option each
// step that a later one depends on is also made durable (power loss).
//
// Two kinds of edit (see zip_edit.h for the plan):
//
// Redo (removal, replace): the journal holds the new tail and a copy of the
// new local part. Writes in order, and what a reader and the recovery find
// after each:
//   1. journal payload, then its header in one write. Archive untouched; a
//      journal without a valid header is an edit that never began: removed.
//   2. the archive's space reserved up to its longer length (posix_fallocate):
//      the archive, perhaps followed by reserved zeros; recovery rolls forward.
//   3. the kept local parts shift by the growth, chunk by chunk, each chunk
//      followed by a progress record. A reader may find a damaged archive;
//      recovery goes on from the recorded chunk. A chunk never overwrites its
//      own source unless that source was first saved in the journal (one of
//      two slots, so a torn save leaves the other whole): the shift is always
//      resumable from the record.
//   4. a record "writing", the new local part, the new tail, the truncation to
//      the final length: the edited archive. Recovery writes all three again.
//   5. the journal removed: the edited archive, nothing to recover.
//
// Undo (append: nothing moves, the new local part goes where the directory
// was): the journal holds the old tail (directory, end record and what
// follows) and the new one.
//   1. journal as above. Archive untouched.
//   2. reservation, then the new local part over the old tail: a reader finds
//      no directory; recovery writes the old tail back and truncates to the old
//      length, which is the archive as it was, byte for byte.
//   3. a record "writing", the new tail, the truncation: the edited archive;
//      recovery writes the tail again.
//   4. the journal removed.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

std::atomic<int32_t> g_sync{0};
std::atomic<ZipProgressHook> g_progressHook{nullptr};
std::atomic<void*> g_progressContext{nullptr};

// The bytes one edit moves, counted for the progress hook. Only the edit's
// own thread counts, and only while _ZIP_ApplyEdit runs: a recovery reports
// nothing.
struct Moved {
  int64_t done = 0;
  int64_t total = 0;
};
thread_local Moved* t_moved = nullptr;

void Advance(int64_t n) {
  if (t_moved == nullptr) return;
  t_moved->done += n;
  const ZipProgressHook hook = g_progressHook.load();
  if (hook) hook(t_moved->done, t_moved->total, g_progressContext.load());
}

class CountMoves {
 public:
  explicit CountMoves(int64_t total) : moved_{0, total} { t_moved = &moved_; }
  ~CountMoves() { t_moved = nullptr; }
  CountMoves(const CountMoves&) = delete;
  CountMoves& operator=(const CountMoves&) = delete;

 private:
  Moved moved_;
};
std::atomic<int32_t> g_lockWaitMs{10000};

constexpr char kMagic[8] = {'T', 'L', 'Z', 'I', 'P', 'J', 'N', '1'};
constexpr int64_t kHeaderSize = 128;
constexpr int64_t kRecordAt = 128;  // two progress records of 32 bytes
constexpr int64_t kRecordSize = 32;
constexpr int64_t kPayloadAt = 4096;
constexpr int64_t kChunk = ZIP_WORK_BUFFER_SIZE;
std::atomic<int64_t> g_chunk{kChunk};
// A shift by at least a tenth of the chunk (1 MB) moves chunks of the shift's
// own size, which never overlap their source; a smaller one saves each chunk
// in the journal before it is written.
int64_t UnsavedChunkMin() { return g_chunk.load() / 10; }

enum Kind : uint32_t { kRedo = 1, kUndo = 2 };
enum Phase : uint32_t { kShifting = 1, kWriting = 2 };

void Put64(uint8_t* p, int64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
int64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t Crc(const uint8_t* p, size_t n, uint32_t start = 0) {
  return static_cast<uint32_t>(crc32(start, p, static_cast<uInt>(n)));
}

// The edit as the journal records it.
struct Plan {
  uint32_t kind = kRedo;
  uint64_t device = 0, inode = 0;
  int64_t before = 0, after = 0;
  int64_t at = 0, oldSize = 0, keptEnd = 0, newSize = 0, tailSize = 0;
  int64_t chunk = kChunk;
  uint32_t saveChunks = 0;
  uint32_t prefixCrc = 0;  // of the bytes in front of the edit, which it never writes

  int64_t Kept() const { return keptEnd - at - oldSize; }
  int64_t Delta() const { return newSize - oldSize; }
  bool Shifts() const { return Kept() > 0 && Delta() != 0; }
  int64_t Chunks() const { return Shifts() ? (Kept() + chunk - 1) / chunk : 0; }
  int64_t Longest() const { return std::max(before, after); }
  // Journal layout: header, records, then the payload.
  int64_t TailAt() const { return kPayloadAt; }
  int64_t SecondAt() const { return kPayloadAt + tailSize; }  // new part (redo) or old tail (undo)
  int64_t SecondSize() const { return kind == kRedo ? newSize : before - keptEnd; }
  int64_t SlotAt(int64_t slot) const {
    const int64_t base = (SecondAt() + SecondSize() + 4095) / 4096 * 4096;
    return base + slot * chunk;
  }
  int64_t JournalSize() const { return saveChunks ? SlotAt(2) : SecondAt() + SecondSize(); }

  // Chunk k of the shift: its source and length; the destination is source + Delta().
  void ChunkAt(int64_t k, int64_t* src, int64_t* len) const {
    const int64_t start = at + oldSize;
    if (Delta() < 0) {  // front to back
      *src = start + k * chunk;
      *len = std::min(chunk, keptEnd - *src);
    } else {  // back to front
      const int64_t end = keptEnd - k * chunk;
      *src = std::max(start, end - chunk);
      *len = end - *src;
    }
  }
};

void EncodeHeader(const Plan& p, uint8_t* h, const std::string& tail) {
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h, kMagic, 8);
  Put32(h + 8, p.kind);
  Put32(h + 12, p.saveChunks);
  Put64(h + 16, static_cast<int64_t>(p.device));
  Put64(h + 24, static_cast<int64_t>(p.inode));
  Put64(h + 32, p.before);
  Put64(h + 40, p.after);
  Put64(h + 48, p.at);
  Put64(h + 56, p.oldSize);
  Put64(h + 64, p.keptEnd);
  Put64(h + 72, p.newSize);
  Put64(h + 80, p.tailSize);
  Put64(h + 88, p.chunk);
  Put32(h + 96, p.prefixCrc);
  Put32(h + 124, Crc(reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), Crc(h, 124)));
}

// The plan from a header, checked for every range it names; false when the
// header is not one of ours or describes an impossible edit.
bool DecodeHeader(const uint8_t* h, Plan* p) {
  if (std::memcmp(h, kMagic, 8) != 0) return false;
  p->kind = Get32(h + 8);
  p->saveChunks = Get32(h + 12);
  p->device = static_cast<uint64_t>(Get64(h + 16));
  p->inode = static_cast<uint64_t>(Get64(h + 24));
  p->before = Get64(h + 32);
  p->after = Get64(h + 40);
  p->at = Get64(h + 48);
  p->oldSize = Get64(h + 56);
  p->keptEnd = Get64(h + 64);
  p->newSize = Get64(h + 72);
  p->tailSize = Get64(h + 80);
  p->chunk = Get64(h + 88);
  p->prefixCrc = Get32(h + 96);
  const int64_t limit = ZIP_MAX_ARCHIVE_SIZE;
  const bool ranges = p->before >= 0 && p->before <= limit && p->at >= 0 && p->oldSize >= 0 &&
                      p->newSize >= 0 && p->newSize <= limit && p->tailSize >= 0 && p->tailSize <= limit &&
                      p->at + p->oldSize <= p->keptEnd && p->keptEnd <= p->before &&
                      p->after == p->at + p->newSize + p->Kept() + p->tailSize && p->after <= limit &&
                      p->chunk >= 1 && p->chunk <= kChunk && p->saveChunks <= 1;
  if (!ranges) return false;
  if (p->kind == kUndo) return p->oldSize == 0 && p->Kept() == 0;
  return p->kind == kRedo;
}

struct Progress {
  uint64_t seq = 0;  // 0: no record yet
  uint32_t phase = kShifting;
  int64_t next = 0;    // first chunk not known to be done
  uint32_t saved = 0;  // chunk `next` is saved in slot next % 2
};

// The journal's open file and its records.
class Journal {
 public:
  Journal(std::u16string path, FileHandle file) : path_(std::move(path)), file_(file) {}
  ~Journal() {
    if (FileIsOpen(file_)) FileClose(file_);
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  FileHandle file() const { return file_; }
  const std::u16string& path() const { return path_; }

  bool Record(const Progress& progress) {
    Progress p = progress;
    p.seq = ++seq_;
    uint8_t r[kRecordSize] = {};
    Put64(r, static_cast<int64_t>(p.seq));
    Put32(r + 8, p.phase);
    Put32(r + 12, p.saved);
    Put64(r + 16, p.next);
    Put32(r + 24, Crc(r, 24));
    if (FileWriteAt(file_, kRecordAt + static_cast<int64_t>(p.seq % 2) * kRecordSize, r, kRecordSize) !=
        kRecordSize)
      return false;
    return !g_sync.load() || FileSync(file_);
  }

  // The newer of the two valid records; a journal with none is at its start.
  Progress Latest() {
    Progress best;
    uint8_t r[2 * kRecordSize] = {};
    if (FileReadAt(file_, kRecordAt, r, sizeof r) != static_cast<int64_t>(sizeof r)) return best;
    for (int i = 0; i < 2; ++i) {
      const uint8_t* q = r + i * kRecordSize;
      if (Get32(q + 24) != Crc(q, 24)) continue;
      Progress p;
      p.seq = static_cast<uint64_t>(Get64(q));
      p.phase = Get32(q + 8);
      p.saved = Get32(q + 12);
      p.next = Get64(q + 16);
      if (p.seq > best.seq && p.seq % 2 == static_cast<uint64_t>(i)) best = p;
    }
    seq_ = best.seq;
    return best;
  }

  void Remove() {
    if (FileIsOpen(file_)) FileClose(file_);
    file_ = kNoFile;
    FileDelete(path_);
    if (g_sync.load()) FileSyncFolderOf(path_);
  }

 private:
  std::u16string path_;
  FileHandle file_;
  uint64_t seq_ = 0;
};

// The work buffer of one edit or recovery: a chunk of the shift, a block of
// a copy, or the bytes the prefix check reads, whichever is longest, and
// never longer than the module's chunk. Every byte is written before it is read.
class Buffer {
 public:
  explicit Buffer(const Plan& plan)
      : size_(std::max<int64_t>({plan.Shifts() ? plan.chunk : 0,
                                 std::min(g_chunk.load(), std::max(plan.newSize, plan.SecondSize())),
                                 int64_t{65536}})),
        data_(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size_))) {}
  uint8_t* data() const { return data_.get(); }
  int64_t size() const { return size_; }

 private:
  int64_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

// Copies `length` bytes from `src` at `from` to `dst` at `to`, in chunks of
// the buffer's size; the ranges must not overlap.
bool CopyRange(FileHandle src, int64_t from, FileHandle dst, int64_t to, int64_t length,
               const Buffer& buffer) {
  for (int64_t done = 0; done < length;) {
    const int64_t n = std::min(buffer.size(), length - done);
    if (FileReadAt(src, from + done, buffer.data(), n) != n) return false;
    if (FileWriteAt(dst, to + done, buffer.data(), n) != n) return false;
    done += n;
    Advance(n);
  }
  return true;
}

uint32_t PrefixCrc(FileHandle archive, int64_t at, const Buffer& buffer) {
  const int64_t n = std::min<int64_t>(at, 65536);
  if (n == 0) return 0;
  if (FileReadAt(archive, at - n, buffer.data(), n) != n) return 0xFFFFFFFFu;
  return Crc(buffer.data(), static_cast<size_t>(n));
}

bool SyncArchive(FileHandle archive) { return !g_sync.load() || FileSync(archive); }

// The shift from chunk `progress.next` on, then the record "writing".
bool Shift(const Plan& plan, FileHandle archive, Journal& journal, Progress progress, const Buffer& buffer) {
  const int64_t chunks = plan.Chunks();
  for (int64_t k = progress.next; k < chunks; ++k) {
    int64_t src = 0, len = 0;
    plan.ChunkAt(k, &src, &len);
    const int64_t slotAt = plan.SlotAt(k % 2);
    if (progress.saved && k == progress.next) {
      // The chunk's source may already be partly overwritten: its saved copy counts.
      if (FileReadAt(journal.file(), slotAt, buffer.data(), len) != len) return false;
    } else {
      if (FileReadAt(archive, src, buffer.data(), len) != len) return false;
      if (plan.saveChunks) {
        if (FileWriteAt(journal.file(), slotAt, buffer.data(), len) != len) return false;
        if (g_sync.load() && !FileSync(journal.file())) return false;
        if (!journal.Record(Progress{0, kShifting, k, 1})) return false;
      }
    }
    if (FileWriteAt(archive, src + plan.Delta(), buffer.data(), len) != len) return false;
    if (!SyncArchive(archive)) return false;
    Advance(len);
    if (!plan.saveChunks && !journal.Record(Progress{0, kShifting, k + 1, 0})) return false;
  }
  return journal.Record(Progress{0, kWriting, chunks, 0});
}

// The new local part, from `partFile` at `partAt`.
bool WritePart(const Plan& plan, FileHandle archive, FileHandle partFile, int64_t partAt,
               const Buffer& buffer) {
  return plan.newSize == 0 || CopyRange(partFile, partAt, archive, plan.at, plan.newSize, buffer);
}

// The new tail behind the kept local parts, and the final length.
bool WriteTail(const Plan& plan, FileHandle archive, const std::string& tail) {
  const int64_t tailAt = plan.at + plan.newSize + plan.Kept();
  const int64_t n = static_cast<int64_t>(tail.size());
  if (n > 0 && FileWriteAt(archive, tailAt, tail.data(), n) != n) return false;
  return FileTruncateAt(archive, plan.after) && SyncArchive(archive);
}

// Finishes an edit whose journal is complete, from its latest record: redo
// goes forward; undo goes back unless its new local part was already whole.
// Answers whether the archive is now the edited one (`*forward`).
bool Finish(const Plan& plan, FileHandle archive, Journal& journal, const std::string& tail,
            const Buffer& buffer, bool* forward) {
  const Progress progress = journal.Latest();
  *forward = plan.kind == kRedo || progress.phase == kWriting;
  if (plan.kind == kUndo) {
    if (progress.phase == kWriting) return WriteTail(plan, archive, tail);
    return CopyRange(journal.file(), plan.SecondAt(), archive, plan.keptEnd, plan.SecondSize(), buffer) &&
           FileTruncateAt(archive, plan.before) && SyncArchive(archive);
  }
  if (progress.phase != kWriting) {
    if (!FileReserve(archive, plan.Longest())) return false;
    if (!Shift(plan, archive, journal, progress, buffer)) return false;
  }
  return WritePart(plan, archive, journal.file(), plan.SecondAt(), buffer) && WriteTail(plan, archive, tail);
}

}  // namespace

void ZIP_SetProgressHook(ZipProgressHook hook, void* context) {
  g_progressContext.store(context);
  g_progressHook.store(hook);
}

void _ZIP_SetSyncWrites(int32_t on) { g_sync.store(on ? 1 : 0); }
int32_t _ZIP_SyncWrites() { return g_sync.load(); }
void _ZIP_SetLockWait(int32_t milliseconds) { g_lockWaitMs.store(std::max(0, milliseconds)); }
int32_t _ZIP_LockWait() { return g_lockWaitMs.load(); }
void _ZIP_SetEditChunkForTest(int64_t bytes) { g_chunk.store(bytes > 0 && bytes <= kChunk ? bytes : kChunk); }

std::u16string _ZIP_JournalPath(std::u16string_view ZipFile) { return std::u16string(ZipFile) + u"-journal"; }

int32_t _ZIP_ApplyEdit(std::u16string_view ZipFile, FileHandle file, const ZipEdit& edit) {
  const std::u16string zip(ZipFile);
  FileIdentity id;
  if (!FileGetIdentity(file, &id)) {
    LogLazy(u"_ZIP_ApplyEdit (2401)", 0, [&] { return u"ERROR! Reading file >" + zip + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  Plan plan;
  plan.device = id.device;
  plan.inode = id.inode;
  plan.before = id.length;
  plan.at = edit.At;
  plan.oldSize = edit.OldSize;
  plan.keptEnd = edit.KeptEnd;
  plan.newSize = edit.NewPartSize;
  plan.tailSize = static_cast<int64_t>(edit.Tail.size());
  plan.after = plan.at + plan.newSize + plan.Kept() + plan.tailSize;
  plan.kind = plan.oldSize == 0 && plan.Kept() == 0 ? kUndo : kRedo;
  const int64_t gap = plan.Delta() < 0 ? -plan.Delta() : plan.Delta();
  const int64_t chunk = g_chunk.load();
  const bool small = gap < std::max<int64_t>(1, UnsavedChunkMin());
  // A chunk (and its two journal slots) never longer than the bytes that move:
  // a small archive's edit reserves kilobytes in the journal, not 20 MB.
  plan.chunk = plan.Shifts() ? std::min(small ? plan.Kept() : gap, chunk) : chunk;
  plan.saveChunks = plan.Shifts() && small ? 1 : 0;
  if (plan.at < 0 || plan.oldSize < 0 || plan.Kept() < 0 || plan.keptEnd > plan.before || plan.newSize < 0 ||
      plan.after > ZIP_MAX_ARCHIVE_SIZE || (plan.newSize > 0 && edit.NewPartFile.empty())) {
    LogLazy(u"_ZIP_ApplyEdit (2403)", 0, [&] {
      return u"ERROR! Edit outside the archive! At >" + Dec(plan.at) + u"< OldSize >" + Dec(plan.oldSize) +
             u"< KeptEnd >" + Dec(plan.keptEnd) + u"< Length >" + Dec(plan.before) + u"<";
    });
    return ZIP_ERR_INVALID;
  }

  // The buffer holds a chunk, a block of a copy, or the bytes the prefix check reads.
  Buffer buffer(plan);
  // Copies into the journal, the shift, and the new local part into the archive.
  CountMoves counting((plan.kind == kRedo ? plan.newSize : plan.SecondSize()) +
                      (plan.Shifts() ? plan.Kept() : 0) + plan.newSize);
  plan.prefixCrc = PrefixCrc(file, plan.at, buffer);

  const std::u16string journalPath = _ZIP_JournalPath(zip);
  Journal journal(journalPath, FileCreatePrivate(journalPath));
  if (!FileIsOpen(journal.file())) {
    const uint32_t why = FileLastError();
    _ZIP_NoteWriteFailure(journalPath);
    LogLazy(u"_ZIP_ApplyEdit (2405)", 0, [&] {
      return u"ERROR! Couldn't create the journal >" + journalPath + u"< (" + Dec(why) +
             u") - the archive is left untouched";
    });
    return ZIP_ERR_WRITE_FILE;
  }

  // The journal whole before the archive's first byte changes; its header last.
  FileHandle part = kNoFile;
  if (plan.newSize > 0) part = FileOpenRead(edit.NewPartFile, kShareRead);
  bool ok = plan.newSize == 0 || FileIsOpen(part);
  ok = ok && FileReserve(journal.file(), plan.JournalSize());
  ok = ok && (edit.Tail.empty() ||
              FileWriteAt(journal.file(), plan.TailAt(), edit.Tail.data(), plan.tailSize) == plan.tailSize);
  if (ok && plan.kind == kRedo)
    ok = plan.newSize == 0 ||
         CopyRange(part, edit.NewPartOffset, journal.file(), plan.SecondAt(), plan.newSize, buffer);
  if (ok && plan.kind == kUndo)
    ok = CopyRange(file, plan.keptEnd, journal.file(), plan.SecondAt(), plan.SecondSize(), buffer);
  uint8_t header[kHeaderSize];
  EncodeHeader(plan, header, edit.Tail);
  ok = ok && (!g_sync.load() || FileSync(journal.file()));
  ok = ok && FileWriteAt(journal.file(), 0, header, kHeaderSize) == kHeaderSize;
  ok = ok && (!g_sync.load() || (FileSync(journal.file()) && FileSyncFolderOf(journalPath)));
  if (!ok) {
    const uint32_t why = FileLastError();
    _ZIP_NoteWriteFailure(journalPath, plan.JournalSize());
    if (FileIsOpen(part)) FileClose(part);
    journal.Remove();
    LogLazy(u"_ZIP_ApplyEdit (2407)", 0, [&] {
      return u"ERROR! Couldn't write the journal >" + journalPath + u"< (" + Dec(why) +
             u") - the archive is left untouched";
    });
    return ZIP_ERR_WRITE_FILE;
  }

  // A full disk must show before anything moves.
  if (!FileReserve(file, plan.Longest())) {
    const uint32_t why = FileLastError();
    _ZIP_NoteWriteFailure(zip, plan.Longest());
    // Without the old length back the journal stays: the next call truncates.
    if (FileTruncateAt(file, plan.before)) journal.Remove();
    if (FileIsOpen(part)) FileClose(part);
    LogLazy(u"_ZIP_ApplyEdit (2409)", 0, [&] {
      return u"ERROR! Couldn't reserve >" + Dec(plan.Longest()) + u"< bytes for >" + zip + u"< (" + Dec(why) +
             u") - the archive is left untouched";
    });
    return ZIP_ERR_WRITE_FILE;
  }

  if (plan.kind == kUndo) {
    ok = WritePart(plan, file, part, edit.NewPartOffset, buffer) && SyncArchive(file) &&
         journal.Record(Progress{0, kWriting, 0, 0}) && WriteTail(plan, file, edit.Tail);
  } else {
    ok = Shift(plan, file, journal, Progress{}, buffer) &&
         WritePart(plan, file, part, edit.NewPartOffset, buffer) && WriteTail(plan, file, edit.Tail);
  }
  if (FileIsOpen(part)) FileClose(part);
  if (!ok) {
    const uint32_t why = FileLastError();
    _ZIP_NoteWriteFailure(zip);
    LogLazy(u"_ZIP_ApplyEdit (2411)", 0, [&] {
      return u"ERROR! Writing file >" + zip + u"< failed (" + Dec(why) +
             u") - the next call on the archive completes the edit from >" + journalPath + u"<";
    });
    return ZIP_ERR_WRITE_FILE;
  }
  journal.Remove();
  return ZIP_OK;
}

int32_t _ZIP_RecoverArchive(std::u16string_view ZipFile, ZipRecovery* report) {
  ZipRecovery ignored;
  if (report == nullptr) report = &ignored;
  *report = ZipRecovery{};
  auto outcome = [&](ZipRecoveryOutcome o, std::u16string why = u"") {
    report->Outcome = o;
    report->Reason = std::move(why);
  };
  const std::u16string zip(ZipFile);
  const std::u16string journalPath = _ZIP_JournalPath(zip);
  Journal journal(journalPath, FileOpenPrivate(journalPath));
  if (!FileIsOpen(journal.file())) {
    if (FileLastError() == kErrorFileNotFound) return ZIP_OK;
    outcome(ZipRecoveryOutcome::kLeftAlone,
            u"the journal " + journalPath + u" is not a private file of this user");
    _ZIP_NoteFailure(u"the journal is not a private file of this user", journalPath, "");
    LogLazy(u"_ZIP_RecoverArchive (2421)", 0, [&] {
      return u"ERROR! Journal >" + journalPath +
             u"< is not a private file of this user - left alone, the archive is not recovered";
    });
    return ZIP_ERR_INVALID;
  }

  // The header is the journal's last write before the archive's first: a
  // journal whose header is missing or torn belongs to an edit that never
  // touched the archive.
  uint8_t header[kHeaderSize] = {};
  const int64_t length = FileLength(journal.file());
  const int64_t got = FileReadAt(journal.file(), 0, header, kHeaderSize);
  const bool noHeader = std::all_of(header, header + sizeof kMagic, [](uint8_t b) { return b == 0; });
  const bool ours = got == kHeaderSize && std::memcmp(header, kMagic, sizeof kMagic) == 0;
  Plan plan;
  std::string tail;
  bool whole = false;
  if (ours) {
    const int64_t tailSize = Get64(header + 80);
    if (tailSize >= 0 && tailSize <= length - kPayloadAt) {
      tail.resize(static_cast<size_t>(tailSize));
      whole = tailSize == 0 || FileReadAt(journal.file(), kPayloadAt, tail.data(), tailSize) == tailSize;
    }
    whole = whole && Get32(header + 124) ==
                         Crc(reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), Crc(header, 124));
  }
  // A torn header write leaves the reserved zeros in the header's last bytes.
  const bool torn = ours && !whole && Get32(header + 124) == 0;
  if (noHeader || torn) {
    journal.Remove();
    outcome(ZipRecoveryOutcome::kNeverBegan);
    LogLazy(u"_ZIP_RecoverArchive (2423)", 2,
            [&] { return u"Removed the journal of an edit that never began >" + journalPath + u"<"; });
    return ZIP_OK;
  }
  if (!ours || !whole || !DecodeHeader(header, &plan) || length < plan.SecondAt() + plan.SecondSize()) {
    outcome(ZipRecoveryOutcome::kLeftAlone, u"the journal " + journalPath + u" is damaged or not a journal");
    _ZIP_NoteFailure(u"the journal is damaged or not a journal", journalPath, "");
    LogLazy(u"_ZIP_RecoverArchive (2425)", 0, [&] {
      return u"ERROR! Journal >" + journalPath + u"< is damaged or not a journal - left alone";
    });
    return ZIP_ERR_INVALID;
  }

  const FileHandle archive = FileOpenExistingReadWrite(zip, kShareRead);
  FileIdentity id;
  Buffer buffer(plan);
  const bool same = FileIsOpen(archive) && FileGetIdentity(archive, &id) && id.device == plan.device &&
                    id.inode == plan.inode &&
                    (id.length == plan.before || id.length == plan.after || id.length == plan.Longest()) &&
                    PrefixCrc(archive, plan.at, buffer) == plan.prefixCrc;
  if (!same) {
    if (FileIsOpen(archive)) FileClose(archive);
    outcome(ZipRecoveryOutcome::kLeftAlone,
            u"the journal " + journalPath + u" belongs to another file than the archive");
    _ZIP_NoteFailure(u"the journal belongs to another file than the archive", journalPath, "");
    LogLazy(u"_ZIP_RecoverArchive (2427)", 0, [&] {
      return u"ERROR! Journal >" + journalPath + u"< belongs to another file than >" + zip +
             u"< - left alone";
    });
    return ZIP_ERR_INVALID;
  }
  bool forward = true;
  const bool done = Finish(plan, archive, journal, tail, buffer, &forward);
  FileClose(archive);
  if (!done) {
    const uint32_t why = FileLastError();
    _ZIP_NoteWriteFailure(zip);
    outcome(ZipRecoveryOutcome::kFailed, u"completing the interrupted edit failed (" + Dec(why) + u")");
    LogLazy(u"_ZIP_RecoverArchive (2429)", 0, [&] {
      return u"ERROR! Completing the interrupted edit of >" + zip + u"< failed (" + Dec(why) + u")";
    });
    return ZIP_ERR_WRITE_FILE;
  }
  journal.Remove();
  outcome(forward ? ZipRecoveryOutcome::kCompleted : ZipRecoveryOutcome::kUndone);
  LogLazy(u"_ZIP_RecoverArchive (2431)", 1, [&] {
    return u"WARN! Recovered the interrupted edit of >" + zip + u"< (" +
           (forward ? u"completed" : u"undone") + u")";
  });
  return ZIP_OK;
}
