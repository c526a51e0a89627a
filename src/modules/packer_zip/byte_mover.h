// packer_zip's one byte mover: every run of bytes that the module moves
// within a file (the region primitives' cut and gap, the journal's shift) or
// copies from one file to another (the reserved space of a copy, the journal's
// copies, a new local part) goes through ZipMoveBytes, chunk by chunk through
// one buffer. Internal to the module.
//
// Within one file the chunks go in the order that never overwrites a byte
// still to be read: front to back when the bytes move towards the start,
// back to front when they move towards the end. Between two files they go
// front to back. Each chunk is read whole and written whole; a read or write
// that moves fewer bytes than asked ends the move. Chunk k is always the same
// range for the same span, so that a caller that records how far a move got
// (the journal) can take it up again at a later chunk.
//
// After a death or a power loss between two of its writes, a moved run holds
// the chunks written so far at their new place and the rest at their old
// place (in one file, with the bytes in between duplicated); the mover undoes
// nothing and flushes nothing. Where the file is a user's archive, the
// journal makes that recoverable: the shift is journal_format.h's state R4
// (the records "shifting, next = k" that the fetch step writes, from which
// recovery moves chunk k on again), the new local part and the tail state R5,
// the old tail of an undo U4; a region primitive called outside an edit is
// left as its own notes (regions.cc) say.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/files.h"

namespace packer_zip_internal {

// Where a move's chunks lie: `length` bytes from `from` to `to`, at most
// `chunk` bytes at a time; `inPlace` when source and destination are one file.
struct ZipMoveSpan {
  int64_t from = 0;
  int64_t to = 0;
  int64_t length = 0;
  int64_t chunk = 1;
  bool inPlace = false;

  bool BackToFront() const { return inPlace && to > from; }
  int64_t Chunks() const { return length > 0 ? (length + chunk - 1) / chunk : 0; }
  // Chunk k's source and length; its destination is its source + to - from.
  void ChunkAt(int64_t k, int64_t* source, int64_t* size) const;
};

enum class ZipMoveResult { kOk, kReadFailed, kWriteFailed };

// What a caller adds to each chunk; every step is optional.
struct ZipMoveSteps {
  // Puts chunk k (`size` bytes from `source`) into the buffer and does what
  // must come before its write; false ends the move with kReadFailed. Without
  // it, the chunk is read from the source file.
  std::function<bool(int64_t k, int64_t source, int64_t size)> fetch;
  // Told the size of every chunk once it is written.
  std::function<void(int64_t size)> moved;
  // Above 0: a chunk is written in pieces of this size, each sent on to the
  // device as soon as it is written (FileStartWriteback), so that copying
  // and writing back overlap and a later flush waits less.
  int64_t writebackPiece = 0;
};

// Moves the chunks of `span` from `firstChunk` on, from `source` to
// `destination` (the same handle when span.inPlace), through `buffer`, which
// holds at least span.chunk bytes.
ZipMoveResult ZipMoveBytes(FileHandle source, FileHandle destination, const ZipMoveSpan& span,
                           uint8_t* buffer, int64_t firstChunk = 0, const ZipMoveSteps& steps = {});

}  // namespace packer_zip_internal
