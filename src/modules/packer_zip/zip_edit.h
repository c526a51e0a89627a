// packer_zip's crash-safe edits: one plan form for every edit that changes an
// archive's length or moves its bytes, the journal that makes it recoverable,
// and the hold (lock plus recovery) that every public call of the module
// takes on an archive. Internal to the module.
//
// An edit is described, before anything is written, as
//
//   after = before[0, At) + NewPart + before[At + OldSize, KeptEnd) + Tail
//
// At is where the changed entry's local part starts (the directory's offset
// for an append), OldSize its old local extent (0 for an append), KeptEnd the
// end of the local parts that stay (the directory's offset); NewPart (the new
// local part, empty for a removal) comes from a file, Tail is the new
// directory with its end record and whatever followed the old one. The caller
// has already shifted the local offsets of Tail's headers by the growth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/packer_zip/packer_zip.h"
#include "platform/files.h"

struct ZipEdit {
  int64_t At = 0;
  int64_t OldSize = 0;
  int64_t KeptEnd = 0;
  std::u16string NewPartFile;  // "" when NewPartSize is 0
  int64_t NewPartOffset = 0;
  int64_t NewPartSize = 0;
  std::string Tail;
  // When set, the tail is these bytes instead of Tail's (a block of the
  // caller's that outlives the call, such as the directory compacted in
  // place): no copy of a large directory is made for the edit.
  std::string_view TailBytes;
  std::string_view TailView() const {
    return TailBytes.data() != nullptr ? TailBytes : std::string_view(Tail);
  }
};

// Carries the edit out on `file` (open for reading and writing on ZipFile,
// held exclusively): journal first, then the writes, then the journal
// removed. ZIP_OK, or ZIP_ERR_WRITE_FILE / ZIP_ERR_READ_FILE with the reason
// logged; a refusal before the first write of the archive (the journal could
// not be made, the space could not be reserved) leaves the archive as it was.
int32_t ZIP_ApplyEdit(std::u16string_view ZipFile, FileHandle file, const ZipEdit& edit);

// Writes that rewrite records in place, the archive's length unchanged
// (mode 6's local and central header): journaled as one patch, so that an
// interruption leaves them all made or none. Status as ZIP_ApplyEdit.
struct ZipPatch {
  int64_t At = 0;
  std::string Bytes;
};
int32_t ZIP_ApplyPatches(std::u16string_view ZipFile, FileHandle file, const std::vector<ZipPatch>& patches);

// Completes or undoes the edit whose journal lies beside ZipFile, if it
// belongs to this archive, and removes the journal. ZIP_OK when there was
// nothing to do or the archive is whole again; a journal that is not ours
// (another file's identity, another owner, writable by others) is reported
// and left alone (ZIP_ERR_INVALID). The caller holds the archive exclusively.
// `report`, when given, says which of these it was.
int32_t ZIP_RecoverHeldArchive(std::u16string_view ZipFile, ZipRecovery* report = nullptr);

// The journal's path for an archive: "<archive>-journal" after the archive's
// real path, shortened by a fixed rule where the name would be too long (see
// journal_format.h).
std::u16string ZIP_JournalPath(std::u16string_view ZipFile);

// The options (ZIP_SetSyncWrites, ZIP_SetLockWait) and the hold (ZipHold)
// are the callers' too: packer_zip.h declares them.

// Tells the progress hook (packer_zip.h) that an addition has compressed
// `files` of its `filesTotal` files, `bytes` of their `bytesTotal` bytes.
void ZipReportCompressed(int64_t files, int64_t filesTotal, int64_t bytes, int64_t bytesTotal);

// The shift's chunk (default and at most 10,000,000 bytes), smaller in tests
// so that small archives move in many chunks; 0 restores the default.
void ZIP_SetEditChunkForTest(int64_t bytes);
// The chunk now in force.
int64_t ZipEditChunk();
