// packer_zip's own units: what they share and callers of the module never see.
//
// Owns the record layouts (fixed parts as their exact file bytes, their sizes
// and signatures), the region primitives, the record readers, the entry copy,
// the temporary one-entry archive, and the logging shorthands of the
// module's units.
//
// Nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/text.h"

// ------------------------------------------------------------------ signatures
constexpr uint32_t ZIP_SIG_LFH = 0x04034B50;
constexpr uint32_t ZIP_SIG_CDH = 0x02014B50;
constexpr uint32_t ZIP_SIG_EOCD = 0x06054B50;
constexpr uint32_t ZIP_SIG_DATADESCR = 0x08074B50;
constexpr uint32_t ZIP_SIG_ARCHIVEDECRYPTION = 0x08064B50;
constexpr uint32_t ZIP_SIG_ZIP64_LOCATOR = 0x07064B50;
inline constexpr char16_t ZIP_HEX_LFH[] = u"504B0304";
inline constexpr char16_t ZIP_HEX_CDH[] = u"504B0102";
inline constexpr char16_t ZIP_HEX_EOCD[] = u"504B0506";
inline constexpr char16_t ZIP_HEX_DATADESCR[] = u"504B0708";
inline constexpr char16_t ZIP_HEX_ARCHIVEDECRYPTION[] = u"504B0608";

constexpr uint16_t ZIP_FLAG_DATADESCR = 0x0008;
constexpr uint16_t ZIP_FLAG_UTF8 = 0x0800;

// ---------------------------------------------------------------- record sizes
constexpr int64_t ZIP_LFH_SIZE = 30;         // local header, fixed part
constexpr int64_t ZIP_CDH_SIZE = 46;         // central directory header, fixed part
constexpr int64_t ZIP_EOCD_SIZE = 22;        // end record, fixed part
constexpr int64_t ZIP_DESCRIPTOR_SIZE = 12;  // data descriptor, without its signature
constexpr int64_t ZIP64_LOCATOR_SIZE = 20;   // stands directly in front of the end record
// The longest a central header can be: its fixed part and three 16-bit lengths.
constexpr int64_t ZIP_CDH_MAX_EXTENT = ZIP_CDH_SIZE + 3 * 65535;

// --------------------------------------------------------------------- records
// Fixed parts as their exact file bytes; fields are read and written
// little-endian through the accessors, so the layout never depends on the host.
template <size_t N>
struct ZipRecordBytes {
  uint8_t Raw[N] = {};
  static constexpr size_t Size = N;

 protected:
  uint16_t U16(size_t o) const { return static_cast<uint16_t>(Raw[o] | (Raw[o + 1] << 8)); }
  uint32_t U32(size_t o) const {
    return static_cast<uint32_t>(Raw[o]) | (static_cast<uint32_t>(Raw[o + 1]) << 8) |
           (static_cast<uint32_t>(Raw[o + 2]) << 16) | (static_cast<uint32_t>(Raw[o + 3]) << 24);
  }
  void SetU16(size_t o, uint16_t v) {
    Raw[o] = static_cast<uint8_t>(v);
    Raw[o + 1] = static_cast<uint8_t>(v >> 8);
  }
  void SetU32(size_t o, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) Raw[o + i] = static_cast<uint8_t>(v >> (8 * i));
  }
};

#define ZIP_FIELD16(Name, Offset)               \
  uint16_t Name() const { return U16(Offset); } \
  void Set##Name(uint16_t v) { SetU16(Offset, v); }
#define ZIP_FIELDU32(Name, Offset)              \
  uint32_t Name() const { return U32(Offset); } \
  void Set##Name(uint32_t v) { SetU32(Offset, v); }
#define ZIP_FIELDS32(Name, Offset)                                   \
  int32_t Name() const { return static_cast<int32_t>(U32(Offset)); } \
  void Set##Name(int32_t v) { SetU32(Offset, static_cast<uint32_t>(v)); }

struct LocalFileHeader : ZipRecordBytes<ZIP_LFH_SIZE> {
  ZIP_FIELDU32(Signature, 0)
  ZIP_FIELD16(VersionNeeded, 4)
  ZIP_FIELD16(Flags, 6)
  ZIP_FIELD16(Method, 8)
  ZIP_FIELD16(ModTime, 10)
  ZIP_FIELD16(ModDate, 12)
  ZIP_FIELDU32(CRC32, 14)
  ZIP_FIELDS32(ComprSize, 18)
  ZIP_FIELDS32(UncomprSize, 22)
  ZIP_FIELD16(FilenameLength, 26)
  ZIP_FIELD16(ExtraLength, 28)
};

struct CentralDirectoryHeader : ZipRecordBytes<ZIP_CDH_SIZE> {
  ZIP_FIELDU32(Signature, 0)
  ZIP_FIELD16(VersionMadeBy, 4)
  ZIP_FIELD16(VersionNeeded, 6)
  ZIP_FIELD16(Flags, 8)
  ZIP_FIELD16(Method, 10)
  ZIP_FIELD16(ModTime, 12)
  ZIP_FIELD16(ModDate, 14)
  ZIP_FIELDU32(CRC32, 16)
  ZIP_FIELDS32(ComprSize, 20)
  ZIP_FIELDS32(UncomprSize, 24)
  ZIP_FIELD16(FilenameLength, 28)
  ZIP_FIELD16(ExtraLength, 30)
  ZIP_FIELD16(CommentLength, 32)
  ZIP_FIELD16(DiskNumberStart, 34)
  ZIP_FIELD16(InternalAttributes, 36)
  ZIP_FIELDU32(ExternalAttributes, 38)
  ZIP_FIELDS32(LocalHeaderOffset, 42)

  // The header with its name, extra field and comment.
  int64_t Extent() const {
    return ZIP_CDH_SIZE + int64_t{FilenameLength()} + ExtraLength() + CommentLength();
  }
};

struct EndOfCentralDirectory : ZipRecordBytes<ZIP_EOCD_SIZE> {
  ZIP_FIELDU32(Signature, 0)
  ZIP_FIELD16(NrOfDisk, 4)
  ZIP_FIELD16(DiskWithCD, 6)
  ZIP_FIELD16(NrOfEntries, 8)
  ZIP_FIELD16(NrOfTotalEntries, 10)
  ZIP_FIELDS32(CDSize, 12)
  ZIP_FIELDS32(CDOffset, 16)
  ZIP_FIELD16(CommentLength, 20)
};

#undef ZIP_FIELD16
#undef ZIP_FIELDU32
#undef ZIP_FIELDS32

static_assert(sizeof(LocalFileHeader) == ZIP_LFH_SIZE);
static_assert(sizeof(CentralDirectoryHeader) == ZIP_CDH_SIZE);
static_assert(sizeof(EndOfCentralDirectory) == ZIP_EOCD_SIZE);

// The descriptor as the module holds it (its file form is 12 bytes, optionally
// behind the 4-byte signature).
struct DataDescriptor {
  uint32_t CRC32 = 0;
  uint32_t ComprSize = 0;
  uint32_t UncomprSize = 0;
};
static_assert(sizeof(DataDescriptor) == ZIP_DESCRIPTOR_SIZE);

// "0x" + 16 upper-case hex digits of the 64-bit two's complement.
std::u16string _ZIP_HexText(int64_t value);

// ------------------------------------------------------------ region primitives
constexpr int64_t ZIP_WORK_BUFFER_SIZE = 10'000'000;
int32_t _ZIP_DropDataFromFileHdl(FileHandle FileHdl, int64_t Offset, int64_t Size);
int32_t _ZIP_InsertGapIntoFileHdl(FileHandle FileHdl, int64_t Offset, int64_t Size, int64_t BufferSize,
                                  uint8_t* Buffer);
int32_t _ZIP_CopyDataFromFile2FileHdl(std::u16string_view SrcFile, int64_t SrcOffset, int64_t SrcSize,
                                      FileHandle DstHdl, int64_t DstOffset, int64_t qDstPreAlloc);
int32_t _ZIP_MoveDataInFile(FileHandle FileHdl, int64_t SrcOffset, int64_t DstOffset, int64_t Size);
int32_t _ZIP_MoveDataInMem(uint8_t* Memory, int32_t SrcOffset, int32_t DstOffset, int32_t Size);

// --------------------------------------------------------------- record readers
int32_t _ZIP_VerifySignature(FileHandle FileHdl, int64_t Position, uint32_t Signature);
int32_t _ZIP_VerifySignatureMem(const uint8_t* Memory, int64_t Position, uint32_t Signature);
std::u16string _ZIP_GetFilename(FileHandle FileHdl, int64_t Position, uint16_t Length, uint16_t Flags,
                                int32_t* Status);
std::u16string _ZIP_GetFilenameMem(const uint8_t* Memory, int64_t Position, uint16_t Length, uint16_t Flags,
                                   int32_t* Status);
// Position of the last "504B0506" in the file of the given length (the end
// record), with the results of CMHEX_FindHexInFileHdl searching backward from
// the end; the archive's tail is looked at first.
int64_t _ZIP_FindEndRecord(FileHandle FileHdl, int64_t Length);
int32_t _ZIP_ReadDataDescriptor(FileHandle FileHdl, int64_t DataOffset, DataDescriptor* Descriptor,
                                int32_t* DescriptorLength);

// --------------------------------------------------------------- entry copy
int32_t _ZIP_Common_CopyEntry_File2File(std::u16string_view ZipFile, std::u16string_view SrcFile,
                                        FileHandle* FileHdl, FileHandle PreFileHdl,
                                        EndOfCentralDirectory* Eocd, int32_t EOCDOffset,
                                        std::u16string_view ReplaceFilename,
                                        std::u16string_view LastEntryName, int32_t ReplaceEntry,
                                        const MoveEntryData& SrcEntry);

// ---------------------------------------------------------- temporary archive
// The one-entry archive that an addition starts from, written by libarchive
// (ZIP, deflate level 6) at ZipTempFile: from Memory when MemorySize >= 1,
// else from SourceFile; the name as its exact UTF-8 bytes, '\' made '/'.
int32_t _ZIP_WriteTempArchive(std::u16string_view ZipTempFile, const uint8_t* Memory, int32_t MemorySize,
                              std::u16string_view SourceFile, std::u16string_view ZippedFilename);

// -------------------------------------------------------------------- logging
// Every message of the module goes to the log under "packer_zip"; the region
// primitives, readers, removal and entry copy speak at level 3 unless a
// message asks for another, the engine and the adding pass their level. A
// message below its threshold builds no text.
namespace packer_zip_internal {

inline constexpr char16_t kModule[] = u"packer_zip";
inline constexpr int32_t kLevel = 3;

inline void Log(std::u16string_view location, std::u16string_view message, int32_t level = kLevel) {
  CMLOG_Log(kModule, location, message, level);
}

template <class Build>
void LogLazy(std::u16string_view location, int32_t level, Build&& build) {
  CMLOG_LogLazy(kModule, location, level, std::forward<Build>(build));
}

template <class Build>
void LogLazy(std::u16string_view location, Build&& build) {
  CMLOG_LogLazy(kModule, location, kLevel, std::forward<Build>(build));
}

inline std::u16string Dec(int64_t value) { return TextFromInt(value); }

}  // namespace packer_zip_internal
