// File region primitives: cut a region out of an open file, open a gap in it,
// copy a region of another file into reserved space, and move a block inside
// a file or a memory buffer. They know nothing of ZIP records.
//
// The bytes themselves go through the module's one mover (byte_mover.h).
// Every region is checked against the file before the first byte is written,
// so a refused call leaves the file as it was. Reads and writes that move
// fewer bytes than asked are failures, never partial successes.
//
// None of them is journalled: the module's edits go through ZIP_ApplyEdit
// (journal.cc) instead. A process that dies inside one, or a power loss,
// leaves what a failure at that write leaves: a cut has every byte of its
// result in the file (the chunks moved at their new place, the rest at their
// old one) but not yet truncated; a gap has the file already longer, every
// old byte still present, some twice; a copy has the reserved space at its new
// size holding the chunks copied so far; a move in a file has its block cut
// out and held only in memory until its last write, so a death in between
// loses it. A caller that must survive that journals its edit.
#include <cstring>
#include <string>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/byte_mover.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/text.h"

using namespace packer_zip_internal;

int32_t _ZIP_DropDataFromFileHdl(FileHandle FileHdl, int64_t Offset, int64_t Size) {
  LogLazy(u"_ZIP_DropDataFromFileHdl (420)", [&] {
    return u">>> FileHdl >" + Dec(FileHdl) + u"< Offset >" + _ZIP_HexText(Offset) + u"< Size >" +
           _ZIP_HexText(Size) + u"<";
  });
  if (!FileIsOpen(FileHdl)) {
    Log(u"_ZIP_DropDataFromFileHdl (425)", u"ERROR! Invalid Handle");
    return ZIP_ERR_INVALID;
  }

  const int64_t ReadOffset = Offset + Size;
  const int64_t length = FileLength(FileHdl);
  // A negative start or size would move data upwards over bytes still to be
  // read; such a region is as far outside the file as one past its end.
  if (Offset < 0 || Size < 0 || length < 0 || ReadOffset > length) {
    LogLazy(u"_ZIP_DropDataFromFileHdl (433)", [&] {
      return u"ERROR! Invalid ReadOffset >" + Dec(ReadOffset) + u"< (Offset >" + Dec(Offset) + u"< Size >" +
             Dec(Size) + u"<) - is beyond file boundaries >" + Dec(length) + u"<";
    });
    return ZIP_ERR_INVALID;
  }
  if (Size == 0) return ZIP_OK;

  if (ReadOffset == length) {
    if (!FileSeek(FileHdl, Offset) || !FileTruncate(FileHdl)) {
      Log(u"_ZIP_DropDataFromFileHdl (458)", u"ERROR! Writing data failed!");
      return ZIP_ERR_WRITE_FILE;
    }
    return ZIP_OK;
  }

  MemBlock buffer = MemAllocateUninit(ZIP_WORK_BUFFER_SIZE);
  if (!buffer) {
    Log(u"_ZIP_DropDataFromFileHdl (440)", u"ERROR! Allocating memory");
    return ZIP_ERR_ALLOC_MEM;
  }

  // The mover goes front to back: each chunk is read in full before it lands
  // lower down, so no byte still to be read is overwritten.
  const ZipMoveSpan span{ReadOffset, Offset, length - ReadOffset, ZIP_WORK_BUFFER_SIZE, true};
  switch (ZipMoveBytes(FileHdl, FileHdl, span, buffer.data())) {
    case ZipMoveResult::kReadFailed:
      Log(u"_ZIP_DropDataFromFileHdl (452)", u"ERROR! Read file error!");
      return ZIP_ERR_READ_FILE;
    case ZipMoveResult::kWriteFailed:
      Log(u"_ZIP_DropDataFromFileHdl (458)", u"ERROR! Writing data failed!");
      return ZIP_ERR_WRITE_FILE;
    case ZipMoveResult::kOk:
      break;
  }
  if (!FileSeek(FileHdl, Offset + span.length) || !FileTruncate(FileHdl)) {
    Log(u"_ZIP_DropDataFromFileHdl (458)", u"ERROR! Writing data failed!");
    return ZIP_ERR_WRITE_FILE;
  }
  return ZIP_OK;
}

int32_t _ZIP_InsertGapIntoFileHdl(FileHandle FileHdl, int64_t Offset, int64_t Size, int64_t BufferSize,
                                  uint8_t* Buffer) {
  LogLazy(u"_ZIP_InsertGapIntoFileHdl (483)",
          [&] { return u"Offset >" + Dec(Offset) + u"< Size >" + Dec(Size) + u"<"; });
  if (!FileIsOpen(FileHdl)) {
    Log(u"_ZIP_InsertGapIntoFileHdl (495)", u"ERROR! Invalid Handle");
    return ZIP_ERR_INVALID;
  }

  const int64_t end = FileLength(FileHdl);
  // A gap can open anywhere from the first byte to the end of the file, and
  // only upwards; the borrowed buffer must really be there.
  if (Offset < 0 || end < 0 || Offset > end || Size < 0 || BufferSize < 0 ||
      (BufferSize > 0 && Buffer == nullptr)) {
    LogLazy(u"_ZIP_InsertGapIntoFileHdl (499)", [&] {
      return u"ERROR! Invalid gap >" + Dec(Offset) + u"< Size >" + Dec(Size) + u"< BufferSize >" +
             Dec(BufferSize) + u"< - is beyond file boundaries >" + Dec(end) + u"<";
    });
    return ZIP_ERR_INVALID;
  }

  MemBlock own;
  uint8_t* chunk = Buffer;
  int64_t chunkLength = BufferSize;
  if (BufferSize == 0) {
    own = MemAllocateUninit(ZIP_WORK_BUFFER_SIZE);
    if (!own) {
      Log(u"_ZIP_InsertGapIntoFileHdl (504)", u"ERROR! Allocating memory");
      return ZIP_ERR_ALLOC_MEM;
    }
    chunk = own.data();
    chunkLength = ZIP_WORK_BUFFER_SIZE;
  }

  if (Size == 0) return ZIP_OK;

  const uint8_t zero = 0;
  if (FileWriteAt(FileHdl, end + Size - 1, &zero, 1) != 1) {
    Log(u"_ZIP_InsertGapIntoFileHdl (540)", u"ERROR! Writing data failed!");
    return ZIP_ERR_WRITE_FILE;
  }
  if (Offset == end) return ZIP_OK;

  // The mover goes back to front: each chunk lands above every byte still to
  // be read. The range lies inside the file measured above, so anything short
  // of a full read means the file changed or failed under us.
  const ZipMoveSpan span{Offset, Offset + Size, end - Offset, chunkLength, true};
  switch (ZipMoveBytes(FileHdl, FileHdl, span, chunk)) {
    case ZipMoveResult::kReadFailed:
      Log(u"_ZIP_InsertGapIntoFileHdl (534)", u"ERROR! Read file error!");
      return ZIP_ERR_READ_FILE;
    case ZipMoveResult::kWriteFailed:
      Log(u"_ZIP_InsertGapIntoFileHdl (540)", u"ERROR! Writing data failed!");
      return ZIP_ERR_WRITE_FILE;
    case ZipMoveResult::kOk:
      break;
  }
  return ZIP_OK;
}

int32_t _ZIP_CopyDataFromFile2FileHdl(std::u16string_view SrcFile, int64_t SrcOffset, int64_t SrcSize,
                                      FileHandle DstHdl, int64_t DstOffset, int64_t qDstPreAlloc) {
  LogLazy(u"_ZIP_CopyDataFromFile2FileHdl (569)", [&] {
    return u">> SrcFile >" + std::u16string(SrcFile) + u"< SrcOffset >" + Dec(SrcOffset) + u"< SrcSize >" +
           Dec(SrcSize) + u"< DstOffset >" + Dec(DstOffset) + u"< qDstPreAlloc >" + Dec(qDstPreAlloc) + u"<";
  });
  if (SrcSize <= 0) {
    LogLazy(u"_ZIP_CopyDataFromFile2FileHdl (574)", [&] {
      return u"ERROR! Invalid SrcSize! >" + Dec(SrcSize) + u"< Filesize >" + Dec(FileSizeQuery(SrcFile)) +
             u"<";
    });
    return ZIP_ERR_WRONG_PARAMETER;
  }
  if (!FileIsOpen(DstHdl)) {
    Log(u"_ZIP_CopyDataFromFile2FileHdl (580)", u"ERROR! Invalid Handle");
    return ZIP_ERR_INVALID;
  }

  // Shared, not exclusive: the source is often a file this call already has
  // open (the temporary archive an addition built, the archive itself), and
  // Windows refuses an unshared open of a file that is open elsewhere.
  ScopedFile src(FileOpenRead(SrcFile, kZipShareArchive));
  if (!FileIsOpen(src.get())) {
    Log(u"_ZIP_CopyDataFromFile2FileHdl (587)", u"ERROR! Couldn't read source file");
    return ZIP_ERR_READ_FILE;
  }

  // Checked before the destination is touched: a source that ends inside the
  // region would otherwise leave the reserved space half written.
  const int64_t srcLength = FileLength(src.get());
  if (SrcOffset < 0 || srcLength < 0 || SrcSize > srcLength - SrcOffset) {
    LogLazy(u"_ZIP_CopyDataFromFile2FileHdl (590)", [&] {
      return u"ERROR! Source region >" + Dec(SrcOffset) + u"< >" + Dec(SrcSize) +
             u"< is beyond file boundaries >" + Dec(srcLength) + u"<";
    });
    return ZIP_ERR_INVALID;
  }
  if (DstOffset < 0 || qDstPreAlloc < 0) {
    LogLazy(u"_ZIP_CopyDataFromFile2FileHdl (591)", [&] {
      return u"ERROR! Invalid destination >" + Dec(DstOffset) + u"< qDstPreAlloc >" + Dec(qDstPreAlloc) +
             u"<";
    });
    return ZIP_ERR_INVALID;
  }

  MemBlock buffer = MemAllocateUninit(ZIP_WORK_BUFFER_SIZE);
  if (!buffer) {
    Log(u"_ZIP_CopyDataFromFile2FileHdl (594)", u"ERROR! Allocating memory");
    return ZIP_ERR_ALLOC_MEM;
  }

  // Fit the reserved space to the size of what arrives.
  const int64_t dstLength = FileLength(DstHdl);
  if (qDstPreAlloc > SrcSize) {
    Log(u"_ZIP_CopyDataFromFile2FileHdl (600)",
        u"There's more size pre-allocated as we need - remove the additional space");
    const int32_t cut = _ZIP_DropDataFromFileHdl(DstHdl, DstOffset + SrcSize, qDstPreAlloc - SrcSize);
    if (cut != ZIP_OK) {
      Log(u"_ZIP_CopyDataFromFile2FileHdl (604)", u"ERROR! Couldn't remove additional prealloc space");
      return cut;
    }
  } else if (DstOffset + qDstPreAlloc < dstLength) {
    const int32_t gap = _ZIP_InsertGapIntoFileHdl(DstHdl, DstOffset + qDstPreAlloc, SrcSize - qDstPreAlloc,
                                                  ZIP_WORK_BUFFER_SIZE, buffer.data());
    if (gap != ZIP_OK) {
      Log(u"_ZIP_CopyDataFromFile2FileHdl (613)", u"ERROR! Couldn't insert gap");
      return gap;
    }
  } else if (qDstPreAlloc > 0) {
    Log(u"_ZIP_CopyDataFromFile2FileHdl (621)",
        u"ERROR! If the Dst is outside the current file nothing can be pre-allocated!");
    return ZIP_ERR_WRONG_PARAMETER;
  } else if (DstOffset > dstLength) {
    const uint8_t zero = 0;
    if (FileWriteAt(DstHdl, DstOffset - 1, &zero, 1) != 1) {
      Log(u"_ZIP_CopyDataFromFile2FileHdl (654)", u"ERROR! Writing data failed!");
      return ZIP_ERR_WRITE_FILE;
    }
  }

  switch (ZipMoveBytes(src.get(), DstHdl,
                       ZipMoveSpan{SrcOffset, DstOffset, SrcSize, ZIP_WORK_BUFFER_SIZE, false},
                       buffer.data())) {
    case ZipMoveResult::kReadFailed:
      Log(u"_ZIP_CopyDataFromFile2FileHdl (647)", u"ERROR! Read file error!");
      return ZIP_ERR_READ_FILE;
    case ZipMoveResult::kWriteFailed:
      Log(u"_ZIP_CopyDataFromFile2FileHdl (654)", u"ERROR! Writing data failed!");
      return ZIP_ERR_WRITE_FILE;
    case ZipMoveResult::kOk:
      break;
  }
  return ZIP_OK;
}

namespace {

// Puts a block that has been cut out of the file back at its old place after
// the second half of a move failed. The file is either as the cut left it, or
// it already holds the complete gap at DstOffset, which is closed first.
void RestoreCutBlock(FileHandle file, const MemBlock& block, int64_t SrcOffset, int64_t DstOffset,
                     int64_t Size, int64_t lengthAfterCut, bool gapOpened) {
  int32_t status = ZIP_OK;
  if (gapOpened) status = _ZIP_DropDataFromFileHdl(file, DstOffset, Size);
  if (status == ZIP_OK && FileLength(file) == lengthAfterCut) {
    status = _ZIP_InsertGapIntoFileHdl(file, SrcOffset, Size, 0, nullptr);
    if (status == ZIP_OK && FileWriteAt(file, SrcOffset, block.data(), Size) != Size)
      status = ZIP_ERR_WRITE_FILE;
  } else if (status == ZIP_OK) {
    status = ZIP_ERR_INVALID;
  }
  if (status == ZIP_OK) {
    LogLazy(u"_ZIP_MoveDataInFile (1814)",
            [&] { return u"DataToMove written back at >" + Dec(SrcOffset) + u"<"; });
  } else {
    LogLazy(u"_ZIP_MoveDataInFile (1816)", [&] {
      return u"ERROR! Couldn't write DataToMove back at >" + Dec(SrcOffset) + u"< >" +
             _ZIP_GetStatusText(status) + u"<";
    });
  }
}

}  // namespace

int32_t _ZIP_MoveDataInFile(FileHandle FileHdl, int64_t SrcOffset, int64_t DstOffset, int64_t Size) {
  MemBlock block = MemAllocateUninit(Size);
  if (!block) {
    LogLazy(u"_ZIP_MoveDataInFile (1783)",
            [&] { return u"ERROR - Couldn't allocate memory in size >" + Dec(Size) + u"<"; });
    return ZIP_ERR_ALLOC_MEM;
  }
  if (SrcOffset < 0 || FileReadAt(FileHdl, SrcOffset, block.data(), Size) != Size) {
    Log(u"_ZIP_MoveDataInFile (1790)", u"ERROR - Couldn't read data block into memory");
    return ZIP_ERR_READ_FILE;
  }
  const int64_t lengthAfterCut = FileLength(FileHdl) - Size;
  if (_ZIP_DropDataFromFileHdl(FileHdl, SrcOffset, Size) != ZIP_OK) {
    Log(u"_ZIP_MoveDataInFile (1798)", u"ERROR! Deleting DataToMove failed!");
    return ZIP_ERR_DELETE_DATA;
  }
  // From here on the block exists only in memory: a failure puts it back.
  const int32_t gap = _ZIP_InsertGapIntoFileHdl(FileHdl, DstOffset, Size, 0, nullptr);
  if (gap != ZIP_OK) {
    Log(u"_ZIP_MoveDataInFile (1806)", u"ERROR! Couldn't insert gap");
    RestoreCutBlock(FileHdl, block, SrcOffset, DstOffset, Size, lengthAfterCut, false);
    return gap;
  }
  if (FileWriteAt(FileHdl, DstOffset, block.data(), Size) != Size) {
    Log(u"_ZIP_MoveDataInFile (1812)", u"ERROR - Couldn't write data block into file");
    RestoreCutBlock(FileHdl, block, SrcOffset, DstOffset, Size, lengthAfterCut, true);
    return ZIP_ERR_WRITE_FILE;
  }
  return ZIP_OK;
}

int32_t _ZIP_MoveDataInMem(uint8_t* Memory, int32_t SrcOffset, int32_t DstOffset, int32_t Size,
                           int64_t MemorySize) {
  // Only moves towards the start, and only inside the block: the bytes moved
  // and those they pass end at SrcOffset + Size.
  if (SrcOffset < DstOffset || DstOffset < 0 || Memory == nullptr || Size < 0 ||
      int64_t{SrcOffset} + Size > MemorySize) {
    Log(u"_ZIP_MoveDataInMem (1839)", u"ERROR -not supported");
    return ZIP_ERR_INVALID;
  }
  MemBlock block = MemAllocateUninit(Size);
  if (!block) {
    LogLazy(u"_ZIP_MoveDataInMem (1846)",
            [&] { return u"ERROR - Couldn't allocate memory in size >" + Dec(Size) + u"<"; });
    return ZIP_ERR_ALLOC_MEM;
  }
  std::memcpy(block.data(), Memory + SrcOffset, static_cast<size_t>(Size));
  std::memmove(Memory + DstOffset + Size, Memory + DstOffset, static_cast<size_t>(SrcOffset - DstOffset));
  std::memcpy(Memory + DstOffset, block.data(), static_cast<size_t>(Size));
  return ZIP_OK;
}
