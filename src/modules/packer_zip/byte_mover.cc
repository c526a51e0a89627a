// The byte mover (see byte_mover.h).
#include "modules/packer_zip/byte_mover.h"

#include <algorithm>

namespace packer_zip_internal {

void ZipMoveSpan::ChunkAt(int64_t k, int64_t* source, int64_t* size) const {
  if (BackToFront()) {
    const int64_t end = from + length - k * chunk;
    *source = std::max(from, end - chunk);
    *size = end - *source;
  } else {
    *source = from + k * chunk;
    *size = std::min(chunk, from + length - *source);
  }
}

ZipMoveResult ZipMoveBytes(FileHandle source, FileHandle destination, const ZipMoveSpan& span,
                           uint8_t* buffer, int64_t firstChunk, const ZipMoveSteps& steps) {
  const int64_t chunks = span.Chunks();
  for (int64_t k = firstChunk; k < chunks; ++k) {
    int64_t at = 0, size = 0;
    span.ChunkAt(k, &at, &size);
    const bool fetched =
        steps.fetch ? steps.fetch(k, at, size) : FileReadAt(source, at, buffer, size) == size;
    if (!fetched) return ZipMoveResult::kReadFailed;
    const int64_t dst = at + span.to - span.from;
    const int64_t piece = steps.writebackPiece > 0 ? steps.writebackPiece : size;
    for (int64_t done = 0; done < size;) {
      const int64_t n = std::min(piece, size - done);
      if (FileWriteAt(destination, dst + done, buffer + done, n) != n) return ZipMoveResult::kWriteFailed;
      if (steps.writebackPiece > 0) FileStartWriteback(destination, dst + done, n);
      done += n;
    }
    if (steps.moved) steps.moved(size);
  }
  return ZipMoveResult::kOk;
}

}  // namespace packer_zip_internal
