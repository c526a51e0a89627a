// The journal of packer_zip's edits: its file layout and the states an
// archive and its journal pass through, each write named with the state it
// leaves. This header owns the format; journal.cc reads and writes it, and
// the edits (remove.cc, copy_entry.cc, add.cc, engine.cc, wide_edit.cc,
// metadata.cc) cite the states.
//
// Name. "<archive>-journal" beside the archive, where <archive> is the real
// path of the archive (every link in the path followed), so that an edit
// made through a symbolic link is found from the archive's own name. When
// that name would pass the folder's limit on name length, the journal is
// "<prefix>-<hash>-journal": the longest prefix of the archive's name that
// fits, and the 16 hexadecimal digits of the FNV-1a (64-bit) hash of the
// whole name, which every call computes the same way. An archive with more
// than one name (hard links) is never edited: an interrupted edit could not
// be found from its other names.
//
// Layout (integers little-endian; offsets in bytes):
//
//   header, 128 bytes at 0
//     0   8  magic "TLZIPJN2"; the journal's first write, so that a file of
//            that name without it is never taken for a journal
//     8   4  kind: 1 redo (removal, replace, copy), 2 undo (append), 3 patch
//    12   4  1 when each chunk of the shift is saved in a slot first
//    16   8  device of the archive
//    24   8  inode of the archive
//    32   8  length before the edit
//    40   8  length after the edit
//    48   8  At: where the changed local part starts
//    56   8  OldSize: its old extent
//    64   8  KeptEnd: end of the local parts that stay (the old directory)
//    72   8  NewSize: extent of the new local part
//    80   8  TailSize: the new directory, its end record and what follows
//    88   8  the shift's chunk in bytes
//    96   4  CRC-32 of the 64 KiB (or fewer) in front of At, never written
//   100   4  flags: bit 0, durable (the recovery flushes as the edit did)
//   104   4  salt: 0, or 1 where the CRC below would otherwise be 0
//   108  16  zero
//   124   4  CRC-32 of bytes 0..123 and then the payload's tail; 0 until the
//            header is whole (never 0 once it is)
//   records, two of 32 bytes at 128 and 160 (sequence number n in slot n % 2)
//     0   8  sequence number, from 1
//     8   4  phase: 1 shifting, 2 writing
//    12   4  1 when chunk `next` is saved in slot next % 2
//    16   8  next: the first chunk of the shift not known to be durable
//    24   4  CRC-32 of that saved chunk
//    28   4  CRC-32 of bytes 0..27
//   payload from 4096
//     tail (TailSize): the new tail; for a patch, its writes, each
//       8 offset, 4 length, then the bytes
//     then the new local part (redo) or the old tail (undo)
//     then, from the next multiple of 4096, two slots of one chunk each when
//       chunks are saved
//   The journal's length is exactly the end of what it holds: it is reserved
//   whole before the payload is written.
//
// States of a redo (D: with the durable flag, the flush that ends a step; a
// loss of power keeps only what the last flush of each file covered):
//   R0 no journal: the archive as it was.
//   R1 journal begun: the magic written (D: flushed). The archive untouched;
//      recovery removes the journal (an edit that never began).
//   R2 journal armed: payload, then header (D: payload flushed before the
//      header is written, header flushed with the journal's folder entry).
//      Recovery rolls forward from here on.
//   R3 reserved: the archive's space up to its longer length (D: flushed).
//   R4 shifting: the kept local parts move by the growth, chunk by chunk. A
//      record "shifting, next = k" is written (D: after the archive's flush,
//      and flushed itself) before any chunk's destination overwrites the
//      source of a chunk from k on, and, with saved chunks, before each
//      chunk, together with its slot. Recovery redoes the chunks from the
//      latest valid record: their sources are intact (or saved), and a chunk
//      redone over its own earlier copy changes nothing.
//   R5 writing: the record "writing" (D: after the archive's flush, flushed),
//      then the new local part, the new tail, the truncation to the final
//      length (D: flushed). Recovery writes all three again.
//   R6 the journal removed (D: with its folder entry) only after R5 is
//      durable: the edited archive.
// States of an undo (an append; nothing moves):
//   U1, U2 as R1, R2 (the journal holds the old tail).
//   U3 reserved (D: flushed).
//   U4 the new local part over the old tail (D: flushed). A reader finds no
//      directory; recovery writes the old tail back and truncates to the old
//      length: the archive as it was.
//   U5 writing: the record "writing", the new tail, the truncation (D:
//      flushed). Recovery writes the tail again; should the record be lost,
//      it undoes, which is as correct.
//   U6 the journal removed, as R6.
// States of a patch (records rewritten in place, the length unchanged):
//   P1, P2 as R1, R2 (the journal holds the writes).
//   P3 the writes, in order (D: flushed). Recovery makes them all again.
//   P4 the journal removed, as R6.
#pragma once

#include <cstdint>

namespace packer_zip_journal {

inline constexpr char kMagic[8] = {'T', 'L', 'Z', 'I', 'P', 'J', 'N', '2'};

// Header fields.
constexpr int64_t kHeaderSize = 128;
constexpr int64_t kKindAt = 8;
constexpr int64_t kSaveChunksAt = 12;
constexpr int64_t kDeviceAt = 16;
constexpr int64_t kInodeAt = 24;
constexpr int64_t kBeforeAt = 32;
constexpr int64_t kAfterAt = 40;
constexpr int64_t kEditAt = 48;
constexpr int64_t kOldSizeAt = 56;
constexpr int64_t kKeptEndAt = 64;
constexpr int64_t kNewSizeAt = 72;
constexpr int64_t kTailSizeAt = 80;
constexpr int64_t kChunkAt = 88;
constexpr int64_t kPrefixCrcAt = 96;
constexpr int64_t kFlagsAt = 100;
constexpr int64_t kSaltAt = 104;
constexpr int64_t kHeaderCrcAt = 124;

constexpr uint32_t kFlagDurable = 1;

enum Kind : uint32_t { kRedo = 1, kUndo = 2, kPatch = 3 };

// Records.
constexpr int64_t kRecordAt = 128;
constexpr int64_t kRecordSize = 32;
constexpr int64_t kSeqAt = 0;
constexpr int64_t kPhaseAt = 8;
constexpr int64_t kSavedAt = 12;
constexpr int64_t kNextAt = 16;
constexpr int64_t kSlotCrcAt = 24;
constexpr int64_t kRecordCrcAt = 28;

enum Phase : uint32_t { kShifting = 1, kWriting = 2 };

// Payload.
constexpr int64_t kPayloadAt = 4096;
constexpr int64_t kSlotAlign = 4096;
// One write of a patch: its offset and length in front of its bytes.
constexpr int64_t kPatchHeadSize = 12;

}  // namespace packer_zip_journal
