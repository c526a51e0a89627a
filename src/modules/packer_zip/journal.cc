// The journal of packer_zip's edits: every edit that changes an archive's
// length, moves its bytes or rewrites its records is first written down
// beside the archive, so that an edit cut off at any instant is completed
// (or, for an append, undone) by the next call. journal_format.h holds the
// layout, the name and the states each write leaves.
//
// A write that returned is in the page cache: after the death of the process
// (SIGKILL, a crash, a closed terminal) every later reader sees it, in the
// order it was made. So ordering needs no flush. The flushes are fdatasync:
// what the recovery reads is bytes and lengths, never times. A power loss or a failing
// device keeps only what a flush made durable, in any order in between: with
// the sync option (the journal's durable flag) each step that a later write
// depends on is flushed first, and nothing more. The shift flushes only
// before a chunk's destination would overwrite a source that the recovery
// from the latest durable record still reads; a shift by at least the bytes
// it moves flushes not once. A flush that fails fails the edit with the
// journal left for the next call; the journal goes only once the archive's
// final state is durable.
//
// A journal is recovered as it was written: a durable one durably, whoever
// recovers it. Before the recovery writes anything its plan must agree with
// the archive (identity, length, the bytes in front of the edit) and with the
// journal's own length; it reads the journal in blocks of the edit's buffer,
// never whole.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/byte_mover.h"
#include "modules/packer_zip/journal_format.h"
#include "modules/packer_zip/little_endian.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

using namespace packer_zip_internal;
using namespace packer_zip_journal;

namespace {

std::atomic<int32_t> g_sync{0};
std::atomic<ZipProgressHook> g_progressHook{nullptr};
std::atomic<void*> g_progressContext{nullptr};

// The bytes one edit moves, counted for the progress hook. Only the edit's
// own thread counts, and only while ZIP_ApplyEdit runs: a recovery reports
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
  if (hook) hook(ZipProgress{t_moved->done, t_moved->total, 0, 0}, g_progressContext.load());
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

constexpr int64_t kChunk = ZIP_WORK_BUFFER_SIZE;
std::atomic<int64_t> g_chunk{kChunk};
// A shift by at least a tenth of the chunk (1 MB) moves chunks of the shift's
// own size, which never overlap their source; a smaller one saves each chunk
// in the journal before it is written.
int64_t UnsavedChunkMin() { return g_chunk.load() / 10; }
// The piece of a durable chunk that is sent on to the device at once.
constexpr int64_t kWritebackPiece = 1 << 20;
// The most a patch journals: two headers of the largest extent.
constexpr int64_t kPatchMax = 2 * (ZIP_CDH_MAX_EXTENT + kPatchHeadSize);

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
  bool durable = false;

  int64_t Kept() const { return keptEnd - at - oldSize; }
  int64_t Delta() const { return newSize - oldSize; }
  bool Shifts() const { return Kept() > 0 && Delta() != 0; }
  int64_t Chunks() const { return ShiftSpan().Chunks(); }
  int64_t Longest() const { return std::max(before, after); }
  int64_t TailAt() const { return kPayloadAt; }
  int64_t SecondAt() const { return kPayloadAt + tailSize; }  // new part (redo) or old tail (undo)
  int64_t SecondSize() const { return kind == kRedo ? newSize : kind == kUndo ? before - keptEnd : 0; }
  int64_t SlotAt(int64_t slot) const {
    const int64_t base = (SecondAt() + SecondSize() + kSlotAlign - 1) / kSlotAlign * kSlotAlign;
    return base + slot * chunk;
  }
  int64_t JournalSize() const { return saveChunks ? SlotAt(2) : SecondAt() + SecondSize(); }

  // The shift as the mover's span: the kept local parts, moved by Delta().
  ZipMoveSpan ShiftSpan() const {
    return ZipMoveSpan{at + oldSize, at + oldSize + Delta(), Shifts() ? Kept() : 0, chunk, true};
  }
  // Chunk k of the shift: its source and length; the destination is source + Delta().
  void ChunkAt(int64_t k, int64_t* src, int64_t* len) const { ShiftSpan().ChunkAt(k, src, len); }

  // Whether chunk k's destination overlaps the source of a chunk in [from, k).
  bool Overwrites(int64_t from, int64_t k) const {
    if (from >= k) return false;
    int64_t src = 0, len = 0, firstSrc = 0, firstLen = 0;
    ChunkAt(k, &src, &len);
    ChunkAt(from, &firstSrc, &firstLen);
    const int64_t dst = src + Delta();
    // Moving down, the sources of chunks from..k-1 lie in [firstSrc, src);
    // moving up, in [src + len, firstSrc + firstLen).
    return Delta() < 0 ? dst + len > firstSrc : dst < firstSrc + firstLen;
  }
};

// The header's fields; its CRC field stays 0 for HeaderCrc to fill.
void EncodeHeader(const Plan& p, uint8_t* h) {
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h, kMagic, sizeof kMagic);
  ZipStoreLe32(h + kKindAt, p.kind);
  ZipStoreLe32(h + kSaveChunksAt, p.saveChunks);
  ZipStoreLe64(h + kDeviceAt, static_cast<int64_t>(p.device));
  ZipStoreLe64(h + kInodeAt, static_cast<int64_t>(p.inode));
  ZipStoreLe64(h + kBeforeAt, p.before);
  ZipStoreLe64(h + kAfterAt, p.after);
  ZipStoreLe64(h + kEditAt, p.at);
  ZipStoreLe64(h + kOldSizeAt, p.oldSize);
  ZipStoreLe64(h + kKeptEndAt, p.keptEnd);
  ZipStoreLe64(h + kNewSizeAt, p.newSize);
  ZipStoreLe64(h + kTailSizeAt, p.tailSize);
  ZipStoreLe64(h + kChunkAt, p.chunk);
  ZipStoreLe32(h + kPrefixCrcAt, p.prefixCrc);
  ZipStoreLe32(h + kFlagsAt, p.durable ? kFlagDurable : 0);
}

// The header's CRC: its first 124 bytes, then the tail.
uint32_t HeaderCrc(const uint8_t* h, std::string_view tail) {
  return Crc(reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), Crc(h, kHeaderCrcAt));
}

// The longest new tail an edit of the module can write behind the kept
// bytes: the old directory and end records, each old header grown by a
// ZIP64 offset field (an offset moved past 4 GiB), the ZIP64 end record and
// locator, and a central header for each new local part, every one of which
// holds a local header of at least ZIP_LFH_SIZE bytes.
int64_t LongestTail(const Plan& p) {
  const int64_t oldTail = p.before - p.keptEnd;
  constexpr int64_t kOffsetField = 4 + 8;
  return oldTail + oldTail / ZIP_CDH_SIZE * kOffsetField + ZIP64_EOCD_SIZE + ZIP64_LOCATOR_SIZE +
         (p.newSize / ZIP_LFH_SIZE + 1) * ZIP_CDH_MAX_EXTENT;
}

// Whether the plan describes an edit this module could have made on an
// archive of these lengths; checked before the recovery writes a byte.
bool PlanIsSound(const Plan& p) {
  const int64_t limit = ZIP_MAX_ARCHIVE_SIZE64;
  if (p.before < 0 || p.before > limit || p.after < 0 || p.after > limit || p.tailSize < 0) return false;
  if (p.saveChunks > 1 || p.chunk < 1 || p.chunk > kChunk) return false;
  if (p.kind == kPatch)
    return p.before == p.after && p.at == 0 && p.oldSize == 0 && p.keptEnd == 0 && p.newSize == 0 &&
           p.saveChunks == 0 && p.tailSize <= kPatchMax;
  const bool ranges = p.at >= 0 && p.oldSize >= 0 && p.newSize >= 0 && p.newSize <= limit &&
                      p.at + p.oldSize <= p.keptEnd && p.keptEnd <= p.before &&
                      p.after == p.at + p.newSize + p.Kept() + p.tailSize &&
                      p.tailSize <= LongestTail(p);
  if (!ranges) return false;
  if (p.saveChunks && !p.Shifts()) return false;
  if (p.kind == kUndo) return p.oldSize == 0 && p.Kept() == 0;
  return p.kind == kRedo;
}

bool DecodeHeader(const uint8_t* h, Plan* p) {
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return false;
  p->kind = ZipLoadLe32(h + kKindAt);
  p->saveChunks = ZipLoadLe32(h + kSaveChunksAt);
  p->device = static_cast<uint64_t>(ZipLoadLe64(h + kDeviceAt));
  p->inode = static_cast<uint64_t>(ZipLoadLe64(h + kInodeAt));
  p->before = ZipLoadLe64(h + kBeforeAt);
  p->after = ZipLoadLe64(h + kAfterAt);
  p->at = ZipLoadLe64(h + kEditAt);
  p->oldSize = ZipLoadLe64(h + kOldSizeAt);
  p->keptEnd = ZipLoadLe64(h + kKeptEndAt);
  p->newSize = ZipLoadLe64(h + kNewSizeAt);
  p->tailSize = ZipLoadLe64(h + kTailSizeAt);
  p->chunk = ZipLoadLe64(h + kChunkAt);
  p->prefixCrc = ZipLoadLe32(h + kPrefixCrcAt);
  p->durable = (ZipLoadLe32(h + kFlagsAt) & kFlagDurable) != 0;
  return PlanIsSound(*p);
}

struct Progress {
  uint64_t seq = 0;  // 0: no record yet
  uint32_t phase = kShifting;
  int64_t next = 0;    // first chunk not known to be done
  uint32_t saved = 0;  // chunk `next` is saved in slot next % 2
  uint32_t slotCrc = 0;
};

// The journal's open file, its records, and whether its steps are flushed.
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
  void SetDurable(bool durable) { durable_ = durable; }
  bool durable() const { return durable_; }

  bool Sync() { return !durable_ || FileSyncData(file_); }

  bool Record(const Progress& progress) {
    Progress p = progress;
    p.seq = ++seq_;
    uint8_t r[kRecordSize] = {};
    ZipStoreLe64(r + kSeqAt, static_cast<int64_t>(p.seq));
    ZipStoreLe32(r + kPhaseAt, p.phase);
    ZipStoreLe32(r + kSavedAt, p.saved);
    ZipStoreLe64(r + kNextAt, p.next);
    ZipStoreLe32(r + kSlotCrcAt, p.slotCrc);
    ZipStoreLe32(r + kRecordCrcAt, Crc(r, kRecordCrcAt));
    return FileWriteAt(file_, kRecordAt + static_cast<int64_t>(p.seq % 2) * kRecordSize, r, kRecordSize) ==
           kRecordSize;
  }

  // The newer of the two valid records; a journal with none is at its start.
  Progress Latest() {
    Progress best;
    uint8_t r[2 * kRecordSize] = {};
    if (FileReadAt(file_, kRecordAt, r, sizeof r) != static_cast<int64_t>(sizeof r)) return best;
    for (int i = 0; i < 2; ++i) {
      const uint8_t* q = r + i * kRecordSize;
      if (ZipLoadLe32(q + kRecordCrcAt) != Crc(q, kRecordCrcAt)) continue;
      Progress p;
      p.seq = static_cast<uint64_t>(ZipLoadLe64(q + kSeqAt));
      p.phase = ZipLoadLe32(q + kPhaseAt);
      p.saved = ZipLoadLe32(q + kSavedAt);
      p.next = ZipLoadLe64(q + kNextAt);
      p.slotCrc = ZipLoadLe32(q + kSlotCrcAt);
      if (p.seq > best.seq && p.seq % 2 == static_cast<uint64_t>(i)) best = p;
    }
    seq_ = best.seq;
    return best;
  }

  // The journal's name gone (durable with its folder entry): the end of an
  // edit, whose archive must already be durable.
  bool Remove() {
    if (FileIsOpen(file_)) FileClose(file_);
    file_ = kNoFile;
    if (!FileDelete(path_)) return false;
    return !durable_ || FileSyncFolderOf(path_);
  }

 private:
  std::u16string path_;
  FileHandle file_;
  uint64_t seq_ = 0;
  bool durable_ = false;
};

// The work buffer of one edit or recovery: a chunk of the shift, a block of
// a copy, or the bytes the prefix check reads, whichever is longest, and
// never longer than the module's chunk. Every byte is written before it is read.
class Buffer {
 public:
  explicit Buffer(const Plan& plan)
      : size_(std::max<int64_t>(
            {plan.Shifts() ? plan.chunk : 0,
             std::min(g_chunk.load(), std::max({plan.newSize, plan.SecondSize(), plan.tailSize})),
             plan.kind == kPatch ? plan.tailSize : 0,  // a patch's writes are read whole (bounded)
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
bool CopyRange(FileHandle src, int64_t from, FileHandle dst, int64_t to, int64_t length, const Buffer& buffer,
               bool count = true) {
  ZipMoveSteps steps;
  if (count) steps.moved = Advance;
  return ZipMoveBytes(src, dst, ZipMoveSpan{from, to, length, buffer.size(), false}, buffer.data(), 0,
                      steps) == ZipMoveResult::kOk;
}

// The CRC of `length` bytes of `file` from `from`, read block by block;
// false when they cannot all be read.
bool CrcRange(FileHandle file, int64_t from, int64_t length, const Buffer& buffer, uint32_t* crc) {
  for (int64_t done = 0; done < length;) {
    const int64_t n = std::min(buffer.size(), length - done);
    if (FileReadAt(file, from + done, buffer.data(), n) != n) return false;
    *crc = Crc(buffer.data(), static_cast<size_t>(n), *crc);
    done += n;
  }
  return true;
}

uint32_t PrefixCrc(FileHandle archive, int64_t at, const Buffer& buffer) {
  const int64_t n = std::min<int64_t>(at, 65536);
  if (n == 0) return 0;
  if (FileReadAt(archive, at - n, buffer.data(), n) != n) return 0xFFFFFFFFu;
  return Crc(buffer.data(), static_cast<size_t>(n));
}

// One edit or recovery at work: the plan, the two files and the buffer.
struct Work {
  const Plan& plan;
  FileHandle archive;
  Journal& journal;
  const Buffer& buffer;

  bool SyncArchive() const { return !plan.durable || FileSyncData(archive); }

  // A record that the recovery may start from: with the durable flag, every
  // archive write before it is flushed first and the record itself after.
  bool Barrier(const Progress& progress, bool flushRecord = true) const {
    return SyncArchive() && journal.Record(progress) && (!flushRecord || journal.Sync());
  }

  // Only what the edit writes is reserved: the bytes in front of `at` stay
  // as they are, holes of a sparse archive included.
  bool Reserve() const { return FileReserve(archive, plan.Longest(), plan.at) && SyncArchive(); }

  // The shift from `progress` on, then the record "writing". The mover
  // writes each chunk; the fetch puts it into the buffer and records in the
  // journal what the recovery needs before the chunk may overwrite anything.
  // Durable, a chunk goes in pieces, each sent on to the device as soon as it
  // is written, so that copying and writing back overlap and the next flush
  // waits less.
  bool Shift(const Progress& progress) const {
    int64_t from = progress.next;  // the latest record's chunk: its source and all later ones intact
    ZipMoveSteps steps;
    steps.writebackPiece = plan.durable ? kWritebackPiece : 0;
    steps.moved = Advance;
    steps.fetch = [&](int64_t k, int64_t src, int64_t len) {
      if (plan.saveChunks) {
        // The chunk overlaps its own source: saved in a slot, then recorded with its CRC.
        const int64_t slotAt = plan.SlotAt(k % 2);
        bool fromSlot = false;
        if (progress.saved && k == progress.next) {
          // The chunk's source may already be partly overwritten: its saved copy counts,
          // if it is whole; if not, the record's flush never ended and the source is untouched.
          uint32_t crc = 0;
          fromSlot = CrcRange(journal.file(), slotAt, len, buffer, &crc) && crc == progress.slotCrc;
        }
        if (fromSlot) return FileReadAt(journal.file(), slotAt, buffer.data(), len) == len;
        return FileReadAt(archive, src, buffer.data(), len) == len &&
               FileWriteAt(journal.file(), slotAt, buffer.data(), len) == len &&
               Barrier(Progress{0, kShifting, k, 1, Crc(buffer.data(), static_cast<size_t>(len))});
      }
      // Read first: the barrier's flush then finds the device busy with the
      // chunks before, not idle while this one is read.
      if (FileReadAt(archive, src, buffer.data(), len) != len) return false;
      if (plan.Overwrites(from, k)) {
        if (!Barrier(Progress{0, kShifting, k, 0, 0})) return false;
        from = k;
      }
      return true;
    };
    if (ZipMoveBytes(archive, archive, plan.ShiftSpan(), buffer.data(), progress.next, steps) !=
        ZipMoveResult::kOk)
      return false;
    return Barrier(Progress{0, kWriting, plan.Chunks(), 0, 0});
  }

  // The new local part, from `partFile` at `partAt`.
  bool WritePart(FileHandle partFile, int64_t partAt) const {
    return plan.newSize == 0 || CopyRange(partFile, partAt, archive, plan.at, plan.newSize, buffer);
  }

  // The new tail behind the kept local parts, and the final length. The
  // recovery copies the tail from the journal; the edit that armed the
  // journal writes it from `armed`, the very bytes the journal holds under
  // its CRC (so a reader finds what it would after the copy, and a crash
  // amid the write leaves the same state, which the recovery writes again
  // from the journal), without reading them back.
  bool WriteTail(const std::string_view* armed = nullptr) const {
    const int64_t tailAt = plan.at + plan.newSize + plan.Kept();
    const bool written =
        armed != nullptr
            ? static_cast<int64_t>(armed->size()) == plan.tailSize &&
                  FileWriteAt(archive, tailAt, armed->data(), plan.tailSize) == plan.tailSize
            : CopyRange(journal.file(), plan.TailAt(), archive, tailAt, plan.tailSize, buffer, false);
    return written && FileTruncateAt(archive, plan.after) && SyncArchive();
  }

  // The writes of a patch, in order, and their flush.
  bool WritePatches() const {
    const int64_t n = plan.tailSize;
    if (n > buffer.size() || FileReadAt(journal.file(), plan.TailAt(), buffer.data(), n) != n) return false;
    for (int64_t i = 0; i < n;) {
      const int64_t at = ZipLoadLe64(buffer.data() + i);
      const int64_t len = ZipLoadLe32(buffer.data() + i + 8);
      i += kPatchHeadSize;
      if (FileWriteAt(archive, at, buffer.data() + i, len) != len) return false;
      i += len;
    }
    return SyncArchive();
  }

  // Finishes an edit whose journal is armed, from its latest record: redo
  // and patch go forward; undo goes back unless its new local part was
  // already whole. Answers whether the archive is now the edited one.
  bool Finish(bool* forward) const {
    const Progress progress = journal.Latest();
    *forward = plan.kind != kUndo || progress.phase == kWriting;
    if (plan.kind == kPatch) return WritePatches();
    if (plan.kind == kUndo) {
      if (progress.phase == kWriting) return WriteTail();
      return CopyRange(journal.file(), plan.SecondAt(), archive, plan.keptEnd, plan.SecondSize(), buffer) &&
             FileTruncateAt(archive, plan.before) && SyncArchive();
    }
    if (progress.phase != kWriting) {
      if (!Reserve()) return false;
      if (!Shift(progress)) return false;
    }
    return WritePart(journal.file(), plan.SecondAt()) && WriteTail();
  }
};

// A patch's writes lie inside the archive, and the list ends where its bytes do.
bool PatchesAreSound(const Plan& plan, const Buffer& buffer, FileHandle journal) {
  const int64_t n = plan.tailSize;
  if (n > buffer.size() || FileReadAt(journal, plan.TailAt(), buffer.data(), n) != n) return false;
  for (int64_t i = 0; i < n;) {
    if (n - i < kPatchHeadSize) return false;
    const int64_t at = ZipLoadLe64(buffer.data() + i);
    const int64_t len = ZipLoadLe32(buffer.data() + i + 8);
    i += kPatchHeadSize;
    if (at < 0 || len > n - i || at + len > plan.before) return false;
    i += len;
  }
  return true;
}

std::u16string Hex16(uint64_t v) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string s(16, u'0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kDigits[v & 15];
  return s;
}

// The journal armed on `journal` before the archive's first write: the magic
// first (flushed when durable, so that a file of the journal's name always
// carries it), then the reservation, the payload, and the header whole.
// `payload` writes the tail and the second part.
template <typename WritePayload>
bool ArmJournal(const Plan& plan, Journal& journal, const WritePayload& payload, std::string_view tail) {
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  bool ok = FileWriteAt(journal.file(), 0, header, kHeaderSize) == kHeaderSize && journal.Sync();
  ok = ok && FileReserve(journal.file(), plan.JournalSize()) && payload();
  EncodeHeader(plan, header);
  uint32_t crc = HeaderCrc(header, tail);
  if (crc == 0) {
    // A CRC of 0 is the mark of a header not yet whole: salted away.
    ZipStoreLe32(header + kSaltAt, 1);
    crc = HeaderCrc(header, tail);
  }
  ZipStoreLe32(header + kHeaderCrcAt, crc);
  ok = ok && journal.Sync();
  ok = ok && FileWriteAt(journal.file(), 0, header, kHeaderSize) == kHeaderSize;
  return ok && (!journal.durable() || (FileSyncData(journal.file()) && FileSyncFolderOf(journal.path())));
}

// Refuses an archive whose edit could not be recovered from all its names.
bool RefuseLinkedArchive(const std::u16string& zip, FileHandle file) {
  FileInfo info;
  if (!FileGetInfo(file, &info) || info.links <= 1) return false;
  LogLazy(u"ZIP_ApplyEdit (2402)", 0, [&] {
    return u"ERROR! Archive >" + zip + u"< has >" + Dec(info.links) +
           u"< names (hard links) - an interrupted edit could not be found from its other names; not edited";
  });
  ZIP_NoteFailure(
      u"the archive has more than one name (hard links), so an interrupted edit could not be "
      u"found from its other names",
      zip, "");
  return true;
}

// The journal created for an edit of `zip`, or the failure logged.
bool CreateJournal(Journal* journal) {
  if (FileIsOpen(journal->file())) return true;
  const uint32_t why = FileLastError();
  LogLazy(u"ZIP_ApplyEdit (2405)", 0, [&] {
    return u"ERROR! Couldn't create the journal >" + journal->path() + u"< (" + Dec(why) +
           u") - the archive is left untouched";
  });
  ZIP_NoteFailure(why == kErrorFileExists ? u"a file of the journal's name is in the way"
                                           : u"the journal could not be created",
                   journal->path());
  return false;
}

void JournalWriteFailed(Journal& journal, int64_t needed) {
  const uint32_t why = FileLastError();
  ZIP_NoteWriteFailure(journal.path(), needed);
  journal.Remove();
  LogLazy(u"ZIP_ApplyEdit (2407)", 0, [&] {
    return u"ERROR! Couldn't write the journal >" + journal.path() + u"< (" + Dec(why) +
           u") - the archive is left untouched";
  });
}

void ArchiveWriteFailed(const std::u16string& zip, const Journal& journal) {
  const uint32_t why = FileLastError();
  LogLazy(u"ZIP_ApplyEdit (2411)", 0, [&] {
    return u"ERROR! Writing file >" + zip + u"< failed (" + Dec(why) +
           u") - the next call on the archive completes the edit from >" + journal.path() + u"<";
  });
  ZIP_NoteFailure(u"writing the archive failed; the next call completes the edit from its journal", zip);
}

// The journal's removal at the end of an edit whose archive is durable.
int32_t EndEdit(const std::u16string& zip, Journal& journal) {
  if (journal.Remove()) return ZIP_OK;
  const uint32_t why = FileLastError();
  LogLazy(u"ZIP_ApplyEdit (2413)", 0, [&] {
    return u"ERROR! Removing the journal >" + journal.path() + u"< of the edited archive >" + zip +
           u"< failed (" + Dec(why) + u")";
  });
  ZIP_NoteFailure(u"the journal of the finished edit could not be removed for good", journal.path());
  return ZIP_ERR_WRITE_FILE;
}

}  // namespace

void ZIP_SetProgressHook(ZipProgressHook hook, void* context) {
  g_progressContext.store(context);
  g_progressHook.store(hook);
}

void ZipReportCompressed(int64_t files, int64_t filesTotal, int64_t bytes, int64_t bytesTotal) {
  const ZipProgressHook hook = g_progressHook.load();
  if (hook) hook(ZipProgress{bytes, bytesTotal, files, filesTotal}, g_progressContext.load());
}

void ZIP_SetSyncWrites(int32_t on) { g_sync.store(on ? 1 : 0); }
int32_t ZIP_SyncWrites() { return g_sync.load(); }
void ZIP_SetLockWait(int32_t milliseconds) { g_lockWaitMs.store(std::max(0, milliseconds)); }
int32_t ZIP_LockWait() { return g_lockWaitMs.load(); }
void ZIP_SetEditChunkForTest(int64_t bytes) { g_chunk.store(bytes > 0 && bytes <= kChunk ? bytes : kChunk); }
int64_t ZipEditChunk() { return g_chunk.load(); }

std::u16string ZIP_JournalPath(std::u16string_view ZipFile) {
  std::u16string real = FileRealPath(ZipFile);
  if (real.empty()) real = std::u16string(ZipFile);  // no archive there: nothing to find it from
  const std::u16string suffix = u"-journal";
  const std::u16string folder = PathFolderPart(real);
  const std::u16string name = PathFilePart(real);
  const std::string bytes = TextToNameBytes(name);
  const int64_t limit = FileNameLimitOf(real);
  if (static_cast<int64_t>(bytes.size() + suffix.size()) <= limit) return real + suffix;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
  const std::u16string mark = u"-" + Hex16(hash) + suffix;
  const int64_t keep = std::max<int64_t>(0, limit - static_cast<int64_t>(mark.size()));
  std::u16string prefix = name;
  while (!prefix.empty() && static_cast<int64_t>(TextToNameBytes(prefix).size()) > keep) {
    prefix.pop_back();
    // Never half a surrogate pair.
    if (!prefix.empty() && prefix.back() >= 0xD800 && prefix.back() <= 0xDBFF) prefix.pop_back();
  }
  return folder + prefix + mark;
}

int32_t ZIP_ApplyEdit(std::u16string_view ZipFile, FileHandle file, const ZipEdit& edit) {
  const std::u16string zip(ZipFile);
  FileIdentity id;
  if (!FileGetIdentity(file, &id)) {
    LogLazy(u"ZIP_ApplyEdit (2401)", 0, [&] { return u"ERROR! Reading file >" + zip + u"<"; });
    ZIP_NoteFailure(u"the archive could not be read", zip);
    return ZIP_ERR_READ_FILE;
  }
  if (RefuseLinkedArchive(zip, file)) return ZIP_ERR_WRITE_FILE;
  Plan plan;
  plan.device = id.device;
  plan.inode = id.inode;
  plan.before = id.length;
  plan.at = edit.At;
  plan.oldSize = edit.OldSize;
  plan.keptEnd = edit.KeptEnd;
  plan.newSize = edit.NewPartSize;
  const std::string_view tail = edit.TailView();
  plan.tailSize = static_cast<int64_t>(tail.size());
  plan.after = plan.at + plan.newSize + plan.Kept() + plan.tailSize;
  plan.kind = plan.oldSize == 0 && plan.Kept() == 0 ? kUndo : kRedo;
  plan.durable = g_sync.load() != 0;
  const int64_t gap = plan.Delta() < 0 ? -plan.Delta() : plan.Delta();
  const int64_t chunk = g_chunk.load();
  const bool small = gap < std::max<int64_t>(1, UnsavedChunkMin());
  // A chunk (and its two journal slots) never longer than the bytes that move:
  // a small archive's edit reserves kilobytes in the journal, not 20 MB.
  plan.chunk = plan.Shifts() ? std::min(small ? plan.Kept() : gap, chunk) : chunk;
  plan.saveChunks = plan.Shifts() && small ? 1 : 0;
  if (plan.at < 0 || plan.oldSize < 0 || plan.Kept() < 0 || plan.keptEnd > plan.before || plan.newSize < 0 ||
      plan.after > ZIP_MAX_ARCHIVE_SIZE64 || (plan.newSize > 0 && edit.NewPartFile.empty()) ||
      !PlanIsSound(plan)) {
    LogLazy(u"ZIP_ApplyEdit (2403)", 0, [&] {
      return u"ERROR! Edit outside the archive! At >" + Dec(plan.at) + u"< OldSize >" + Dec(plan.oldSize) +
             u"< KeptEnd >" + Dec(plan.keptEnd) + u"< Length >" + Dec(plan.before) + u"<";
    });
    ZIP_NoteFailure(u"the edit does not fit the archive", zip, "");
    return ZIP_ERR_INVALID;
  }

  // The buffer holds a chunk, a block of a copy, or the bytes the prefix check reads.
  Buffer buffer(plan);
  // Copies into the journal, the shift, and the new local part into the archive.
  CountMoves counting((plan.kind == kRedo ? plan.newSize : plan.SecondSize()) +
                      (plan.Shifts() ? plan.Kept() : 0) + plan.newSize);
  plan.prefixCrc = PrefixCrc(file, plan.at, buffer);

  const std::u16string journalPath = ZIP_JournalPath(zip);
  Journal journal(journalPath, FileCreatePrivate(journalPath));
  journal.SetDurable(plan.durable);
  if (!CreateJournal(&journal)) return ZIP_ERR_WRITE_FILE;

  FileHandle part = kNoFile;
  if (plan.newSize > 0) part = FileOpenRead(edit.NewPartFile, kZipShareArchive);
  ScopedFile partOwner(part);
  const auto payload = [&] {
    if (plan.newSize > 0 && !FileIsOpen(part)) return false;
    if (plan.tailSize > 0 &&
        FileWriteAt(journal.file(), plan.TailAt(), tail.data(), plan.tailSize) != plan.tailSize)
      return false;
    if (plan.kind == kRedo)
      return plan.newSize == 0 ||
             CopyRange(part, edit.NewPartOffset, journal.file(), plan.SecondAt(), plan.newSize, buffer);
    return CopyRange(file, plan.keptEnd, journal.file(), plan.SecondAt(), plan.SecondSize(), buffer);
  };
  if (!ArmJournal(plan, journal, payload, tail)) {
    JournalWriteFailed(journal, plan.JournalSize());
    return ZIP_ERR_WRITE_FILE;
  }

  const Work work{plan, file, journal, buffer};
  // A full disk must show before anything moves.
  if (!work.Reserve()) {
    const uint32_t why = FileLastError();
    ZIP_NoteWriteFailure(zip, plan.Longest());
    // Without the old length back the journal stays: the next call truncates.
    if (FileTruncateAt(file, plan.before) && work.SyncArchive()) journal.Remove();
    LogLazy(u"ZIP_ApplyEdit (2409)", 0, [&] {
      return u"ERROR! Couldn't reserve >" + Dec(plan.Longest()) + u"< bytes for >" + zip + u"< (" + Dec(why) +
             u") - the archive is left untouched";
    });
    return ZIP_ERR_WRITE_FILE;
  }

  bool ok = false;
  if (plan.kind == kUndo) {
    // The record "writing" need not be flushed: lost, the recovery undoes, as correct.
    ok = work.WritePart(part, edit.NewPartOffset) && work.Barrier(Progress{0, kWriting, 0, 0, 0}, false) &&
         work.WriteTail(&tail);
  } else {
    ok = work.Shift(Progress{}) && work.WritePart(part, edit.NewPartOffset) && work.WriteTail(&tail);
  }
  if (!ok) {
    ArchiveWriteFailed(zip, journal);
    return ZIP_ERR_WRITE_FILE;
  }
  return EndEdit(zip, journal);
}

int32_t ZIP_ApplyPatches(std::u16string_view ZipFile, FileHandle file,
                          const std::vector<ZipPatch>& patches) {
  const std::u16string zip(ZipFile);
  FileIdentity id;
  if (!FileGetIdentity(file, &id)) {
    LogLazy(u"ZIP_ApplyEdit (2401)", 0, [&] { return u"ERROR! Reading file >" + zip + u"<"; });
    ZIP_NoteFailure(u"the archive could not be read", zip);
    return ZIP_ERR_READ_FILE;
  }
  if (RefuseLinkedArchive(zip, file)) return ZIP_ERR_WRITE_FILE;
  std::string list;
  for (const ZipPatch& p : patches) {
    uint8_t head[kPatchHeadSize];
    ZipStoreLe64(head, p.At);
    ZipStoreLe32(head + 8, static_cast<uint32_t>(p.Bytes.size()));
    list.append(reinterpret_cast<const char*>(head), sizeof head);
    list += p.Bytes;
  }
  Plan plan;
  plan.kind = kPatch;
  plan.device = id.device;
  plan.inode = id.inode;
  plan.before = plan.after = id.length;
  plan.tailSize = static_cast<int64_t>(list.size());
  plan.durable = g_sync.load() != 0;
  bool inside = PlanIsSound(plan);
  for (const ZipPatch& p : patches)
    inside = inside && p.At >= 0 && p.At + static_cast<int64_t>(p.Bytes.size()) <= plan.before;
  if (!inside) {
    LogLazy(u"ZIP_ApplyEdit (2403)", 0, [&] {
      return u"ERROR! Edit outside the archive! At >" + Dec(patches.empty() ? 0 : patches.front().At) +
             u"< OldSize >0< KeptEnd >0< Length >" + Dec(plan.before) + u"<";
    });
    ZIP_NoteFailure(u"the edit does not fit the archive", zip, "");
    return ZIP_ERR_INVALID;
  }
  Buffer buffer(plan);
  const std::u16string journalPath = ZIP_JournalPath(zip);
  Journal journal(journalPath, FileCreatePrivate(journalPath));
  journal.SetDurable(plan.durable);
  if (!CreateJournal(&journal)) return ZIP_ERR_WRITE_FILE;
  const auto payload = [&] {
    return list.empty() ||
           FileWriteAt(journal.file(), plan.TailAt(), list.data(), plan.tailSize) == plan.tailSize;
  };
  if (!ArmJournal(plan, journal, payload, list)) {
    JournalWriteFailed(journal, plan.JournalSize());
    return ZIP_ERR_WRITE_FILE;
  }
  const Work work{plan, file, journal, buffer};
  if (!work.WritePatches()) {
    ArchiveWriteFailed(zip, journal);
    return ZIP_ERR_WRITE_FILE;
  }
  return EndEdit(zip, journal);
}

int32_t ZIP_RecoverHeldArchive(std::u16string_view ZipFile, ZipRecovery* report) {
  ZipRecovery ignored;
  if (report == nullptr) report = &ignored;
  *report = ZipRecovery{};
  auto outcome = [&](ZipRecoveryOutcome o, std::u16string why = u"") {
    report->Outcome = o;
    report->Reason = std::move(why);
  };
  const std::u16string zip(ZipFile);
  const std::u16string journalPath = ZIP_JournalPath(zip);
  Journal journal(journalPath, FileOpenPrivate(journalPath));
  if (!FileIsOpen(journal.file())) {
    if (FileLastError() == kErrorFileNotFound) return ZIP_OK;
    outcome(ZipRecoveryOutcome::kLeftAlone,
            u"the journal " + journalPath + u" is not a private file of this user");
    ZIP_NoteFailure(u"the journal is not a private file of this user", journalPath, "");
    LogLazy(u"ZIP_RecoverHeldArchive (2421)", 0, [&] {
      return u"ERROR! Journal >" + journalPath +
             u"< is not a private file of this user - left alone, the archive is not recovered";
    });
    ZIP_NoteFailure(u"the journal is not a private file of this user", journalPath, "");
    return ZIP_ERR_INVALID;
  }

  // Only a file that carries the magic (the journal's first write) is ours.
  // One of ours whose header is not whole yet (its CRC still 0, as the magic
  // wrote it, or a torn header write) belongs to an edit that never touched
  // the archive. An empty file of the journal's mode is one whose magic was
  // never written.
  uint8_t header[kHeaderSize] = {};
  const int64_t length = FileLength(journal.file());
  const int64_t got = FileReadAt(journal.file(), 0, header, kHeaderSize);
  FileInfo info;
  const bool empty = length == 0 && FileGetInfo(journal.file(), &info) && info.mode == 0600;
  const bool ours =
      got >= static_cast<int64_t>(sizeof kMagic) && std::memcmp(header, kMagic, sizeof kMagic) == 0;
  if (!ours && !empty) {
    outcome(ZipRecoveryOutcome::kLeftAlone,
            u"the file " + journalPath + u" is not a journal of this program");
    LogLazy(u"ZIP_RecoverHeldArchive (2424)", 0, [&] {
      return u"ERROR! File >" + journalPath +
             u"< stands where the journal goes but is not a journal - left alone, no edit is made beside it";
    });
    ZIP_NoteFailure(u"a file that is not a journal stands where the journal goes", journalPath, "");
    return ZIP_ERR_INVALID;
  }
  if (empty || got < kHeaderSize || ZipLoadLe32(header + kHeaderCrcAt) == 0) {
    // Whether its edit was durable is not known: its removal is, so it is not found again.
    journal.SetDurable(true);
    if (!journal.Remove()) {
      outcome(ZipRecoveryOutcome::kFailed, u"the journal " + journalPath + u" could not be removed");
      ZIP_NoteFailure(u"the journal could not be removed", journalPath);
      return ZIP_ERR_WRITE_FILE;
    }
    outcome(ZipRecoveryOutcome::kNeverBegan);
    LogLazy(u"ZIP_RecoverHeldArchive (2423)", 2,
            [&] { return u"Removed the journal of an edit that never began >" + journalPath + u"<"; });
    return ZIP_OK;
  }

  Plan plan;
  const bool decoded = DecodeHeader(header, &plan) && length == plan.JournalSize();
  std::unique_ptr<Buffer> buffer;
  bool whole = false;
  if (decoded) {
    buffer = std::make_unique<Buffer>(plan);
    uint32_t crc = Crc(header, kHeaderCrcAt);
    whole = CrcRange(journal.file(), plan.TailAt(), plan.tailSize, *buffer, &crc) &&
            crc == ZipLoadLe32(header + kHeaderCrcAt) &&
            (plan.kind != kPatch || PatchesAreSound(plan, *buffer, journal.file()));
  }
  if (!whole) {
    outcome(ZipRecoveryOutcome::kLeftAlone, u"the journal " + journalPath + u" is damaged or not a journal");
    ZIP_NoteFailure(u"the journal is damaged or not a journal", journalPath, "");
    LogLazy(u"ZIP_RecoverHeldArchive (2425)", 0, [&] {
      return u"ERROR! Journal >" + journalPath + u"< is damaged or not a journal - left alone";
    });
    ZIP_NoteFailure(u"the journal is damaged", journalPath, "");
    return ZIP_ERR_INVALID;
  }
  journal.SetDurable(plan.durable);

  ScopedFile archive(FileOpenExistingReadWrite(zip, kZipShareArchive));
  FileIdentity id;
  // The archive's length tells how far the edit got: a shift not yet written
  // has the old or the reserved length; only the record "writing" allows the
  // final one.
  const Progress latest = journal.Latest();
  const bool same =
      FileIsOpen(archive.get()) && FileGetIdentity(archive.get(), &id) && id.device == plan.device &&
      id.inode == plan.inode &&
      (id.length == plan.before || id.length == plan.Longest() ||
       (id.length == plan.after && (plan.kind != kRedo || latest.phase == kWriting || !plan.Shifts()))) &&
      latest.next >= 0 && latest.next <= plan.Chunks() &&
      PrefixCrc(archive.get(), plan.at, *buffer) == plan.prefixCrc;
  if (!same) {
    outcome(ZipRecoveryOutcome::kLeftAlone,
            u"the journal " + journalPath + u" belongs to another file than the archive");
    ZIP_NoteFailure(u"the journal belongs to another file than the archive", journalPath, "");
    LogLazy(u"ZIP_RecoverHeldArchive (2427)", 0, [&] {
      return u"ERROR! Journal >" + journalPath + u"< belongs to another file than >" + zip +
             u"< - left alone";
    });
    ZIP_NoteFailure(u"the journal belongs to another file than the archive", journalPath, "");
    return ZIP_ERR_INVALID;
  }
  bool forward = true;
  const Work work{plan, archive.get(), journal, *buffer};
  if (!work.Finish(&forward)) {
    const uint32_t why = FileLastError();
    ZIP_NoteWriteFailure(zip);
    outcome(ZipRecoveryOutcome::kFailed, u"completing the interrupted edit failed (" + Dec(why) + u")");
    LogLazy(u"ZIP_RecoverHeldArchive (2429)", 0, [&] {
      return u"ERROR! Completing the interrupted edit of >" + zip + u"< failed (" + Dec(why) + u")";
    });
    ZIP_NoteFailure(u"completing the interrupted edit failed", zip);
    return ZIP_ERR_WRITE_FILE;
  }
  archive = ScopedFile();
  if (!journal.Remove()) {
    const uint32_t why = FileLastError();
    outcome(ZipRecoveryOutcome::kFailed, u"removing the journal failed (" + Dec(why) + u")");
    LogLazy(u"ZIP_RecoverHeldArchive (2429)", 0, [&] {
      return u"ERROR! Completing the interrupted edit of >" + zip + u"< failed (" + Dec(why) + u")";
    });
    ZIP_NoteFailure(u"the journal of the recovered edit could not be removed for good", journalPath);
    return ZIP_ERR_WRITE_FILE;
  }
  outcome(forward ? ZipRecoveryOutcome::kCompleted : ZipRecoveryOutcome::kUndone);
  LogLazy(u"ZIP_RecoverHeldArchive (2431)", 1, [&] {
    return u"WARN! Recovered the interrupted edit of >" + zip + u"< (" +
           (forward ? u"completed" : u"undone") + u")";
  });
  return ZIP_OK;
}
