// Record readers: signature checks, entry names and the data descriptor locator.
//
// They only read. Each read is positioned, so callers need not care where an
// earlier call left the file; the readers leave it after the last byte read.
#include <cstdint>
#include <string>

#include "modules/common_hex/common_hex.h"
#include "modules/common_log/common_log.h"
#include "modules/common_string/common_string.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/memory.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void LogSignatures(const char16_t* location, uint32_t expected, uint32_t found) {
  LogLazy(location, 4, [&] {
    return u"Signature >" + TextHex(expected, 8) + u"<  File-Signature >" + TextHex(found, 8) + u"<";
  });
}

// The decoding rule for names: UTF-8 when bit 11 says so or the bytes are
// well-formed multi-byte UTF-8, else the ANSI code page. A zero byte ends the name.
std::u16string DecodeName(const uint8_t* bytes, uint16_t length, uint16_t flags) {
  size_t n = 0;
  while (n < length && bytes[n] != 0) ++n;
  const std::string_view raw(reinterpret_cast<const char*>(bytes), n);
  if ((flags & ZIP_FLAG_UTF8) != 0 || CMSTR_IsUTF8Mem(bytes, static_cast<int32_t>(n)) == 1)
    return TextFromUtf8(raw);
  return TextFromAnsi(raw);
}

}  // namespace

int32_t _ZIP_VerifySignature(FileHandle FileHdl, int64_t Position, uint32_t Signature) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  // Fewer than four bytes (the end of the file) leave the high bytes 0: a mismatch, not a failure.
  if (FileReadAt(FileHdl, Position, bytes, 4) <= 0) {
    Log(u"_ZIP_VerifySignature (825)", u"ERROR! Reading file");
    return ZIP_ERR_READ_FILE;
  }
  const uint32_t found = LoadLe32(bytes);
  LogSignatures(u"_ZIP_VerifySignature (828)", Signature, found);
  return found == Signature ? 1 : 0;
}

int32_t _ZIP_VerifySignatureMem(const uint8_t* Memory, int64_t Position, uint32_t Signature) {
  const uint32_t found = LoadLe32(Memory + Position);
  LogSignatures(u"_ZIP_VerifySignatureMem (847)", Signature, found);
  return found == Signature ? 1 : 0;
}

std::u16string _ZIP_GetFilename(FileHandle FileHdl, int64_t Position, uint16_t Length, uint16_t Flags,
                                int32_t* Status) {
  std::u16string name;
  MemBlock buffer = MemAllocate(static_cast<int64_t>(Length) + 2);
  if (!buffer) {
    Log(u"_ZIP_GetFilename (778)", u"ERROR! Allocating memory - Filename");
    *Status = ZIP_ERR_ALLOC_MEM;
  } else if (Length == 0 || FileReadAt(FileHdl, Position, buffer.data(), Length) != Length) {
    // A name cut off by the end of the file is as unreadable as a missing one;
    // an empty name cannot be read at all.
    Log(u"_ZIP_GetFilename (766)", u"ERROR! Reading file");
    *Status = ZIP_ERR_READ_FILE;
  } else {
    *Status = ZIP_OK;
    name = DecodeName(buffer.data(), Length, Flags);
  }
  buffer.reset();
  LogLazy(u"_ZIP_GetFilename (782)", [&] { return u"GetFilename-Result >" + name + u"<"; });
  return name;
}

std::u16string _ZIP_GetFilenameMem(const uint8_t* Memory, int64_t Position, uint16_t Length, uint16_t Flags,
                                   int32_t* Status) {
  *Status = ZIP_OK;
  const std::u16string name = DecodeName(Memory + Position, Length, Flags);
  LogLazy(u"_ZIP_GetFilenameMem (811)",
          [&] { return u"GetFilenameMem-Result >" + name + u"< >" + TextFromInt(Length) + u"<"; });
  return name;
}

int32_t _ZIP_ReadDataDescriptor(FileHandle FileHdl, int64_t DataOffset, DataDescriptor* Descriptor,
                                int32_t* DescriptorLength) {
  // Where the descriptor starts is recorded nowhere: take the first record
  // signature that can follow the data and try the one candidate it implies.
  struct Mark {
    const char16_t* hex;
    int64_t candidateDelta;  // from the signature's position to the descriptor's 12 bytes
    const char16_t* location;
    const char16_t* message;
  };
  static const Mark kMarks[] = {
      {ZIP_HEX_DATADESCR, 4, u"_ZIP_ReadDataDescriptor (881)", u"Signature of DataDescriptor found!"},
      {ZIP_HEX_LFH, -12, u"_ZIP_ReadDataDescriptor (892)", u"Signature of LocalFileHeader found!"},
      {ZIP_HEX_ARCHIVEDECRYPTION, -12, u"_ZIP_ReadDataDescriptor (901)",
       u"Signature of ArchiveDecryptionHeader found!"},
      {ZIP_HEX_CDH, -12, u"_ZIP_ReadDataDescriptor (910)", u"Signature of CentralDirectoryHeader found!"},
  };
  int64_t candidate = -1;
  bool isSigned = false;
  for (const Mark& mark : kMarks) {
    const int64_t found = CMHEX_FindHexInFileHdl(FileHdl, mark.hex, DataOffset, 0, nullptr);
    if (found >= 0) {
      candidate = found + mark.candidateDelta;
      isSigned = mark.candidateDelta > 0;
      CMLOG_Log(kModule, mark.location, mark.message, 4);
      break;
    }
  }
  if (candidate < 0) {
    // Nothing that can follow the data: the archive is cut off or damaged, and
    // the caller must not go on with sizes it never got.
    CMLOG_LogLazy(kModule, u"_ZIP_ReadDataDescriptor (915)", 3, [&] {
      return u"ERROR! No DataDescriptor found after the data! Offset >" + TextFromInt(DataOffset) + u"<";
    });
    *Descriptor = DataDescriptor{};
    return ZIP_ERR_INVALID;
  }

  uint8_t bytes[12] = {};
  if (FileReadAt(FileHdl, candidate, bytes, 12) != 12) {
    CMLOG_Log(kModule, u"_ZIP_ReadDataDescriptor (921)", u"ERROR! Reading file", 3);
    return ZIP_ERR_READ_FILE;
  }
  Descriptor->CRC32 = LoadLe32(bytes);
  Descriptor->ComprSize = LoadLe32(bytes + 4);
  Descriptor->UncomprSize = LoadLe32(bytes + 8);

  const int64_t descriptorStart = candidate - (isSigned ? 4 : 0);
  const int64_t comprSize = static_cast<int32_t>(Descriptor->ComprSize);
  if (descriptorStart != DataOffset + comprSize) {
    CMLOG_LogLazy(kModule, u"_ZIP_ReadDataDescriptor (929)", 3, [&] {
      return u"ERROR! Couldn't find correct DataDescriptor! Offset >" + TextFromInt(DataOffset) +
             u"< ComprSize >" + TextFromInt(comprSize) + u"< DataDescriptorOffset >" +
             TextFromInt(isSigned ? candidate + 4 : candidate) + u"<";
    });
    *Descriptor = DataDescriptor{};
    return ZIP_ERR_INVALID;
  }
  *DescriptorLength = isSigned ? 16 : 12;
  return ZIP_OK;
}

int64_t _ZIP_FindEndRecord(FileHandle FileHdl, int64_t Length) {
  // The record and its comment (at most 65,535 bytes) close the archive, so
  // in every archive written as the format intends the last "504B0506" lies
  // in this tail. Any occurrence found there is the last one of the file; a
  // longer file that has none there is searched whole, window by window, so
  // the result is the same as that of the whole search, without reading a
  // full window near the end of every large archive.
  constexpr int64_t kTail = ZIP_EOCD_SIZE + 65535;
  static constexpr uint8_t kSignature[4] = {0x50, 0x4B, 0x05, 0x06};
  const int64_t tail = Length < kTail ? Length : kTail;
  if (tail >= 4) {
    MemBlock buffer = MemAllocateUninit(tail);
    if (buffer && FileReadAt(FileHdl, Length - tail, buffer.data(), tail) == tail) {
      const int32_t at = _FindMemReverse(buffer.data(), static_cast<int32_t>(tail), kSignature, 4, 0);
      if (at >= 0) return Length - tail + at;
      // A tail that is the whole file has been searched whole.
      if (tail == Length) return -1;
    }
  }
  return CMHEX_FindHexInFileHdl(FileHdl, ZIP_HEX_EOCD, Length, 1, nullptr);
}
