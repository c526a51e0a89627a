// packer_zip: edits existing ZIP archives in place.
//
// Lists, checks, removes and replaces entries, copies an entry from one
// archive into another, adds a file or memory block (through a one-entry
// temporary archive written by libarchive), rewrites an entry's date and
// UTF-8 flag, and inflates a deflated payload. Archives are single-disk,
// without ZIP64, below 2 GiB. Every operation opens and closes its own files
// and memory on every path and never closes a handle the caller passed in.
// Results are the status codes below; every step and failure is logged under
// "packer_zip".
//
// No state is kept between calls. The module is not meant for concurrent
// calls on one archive; different archives may be edited from different threads.
//
// Choices of this build: an archive of 2 GiB or more is refused before
// anything is read; a fixed part (or a name) read or written only in part is
// a read or write failure; a descriptor that no signature follows is a
// failure, not a success with sizes nobody read; an archive of 0 entries
// reads no directory header; after a failed walk the first failure is the
// result. Names are compared case-insensitively with TextToLower (C.UTF-8
// tables); 8-bit names are Windows-1252.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// ---------------------------------------------------------------- status codes
constexpr int32_t ZIP_OK = 1;
constexpr int32_t ZIP_NOT_OK = 0;
constexpr int32_t ZIP_ERR_INVALID = -1401;
constexpr int32_t ZIP_ERR_READ_FILE = -1402;
constexpr int32_t ZIP_ERR_ALLOC_MEM = -1403;
constexpr int32_t ZIP_ERR_MULTI_FILE = -1404;
constexpr int32_t ZIP_ERR_DATA_DESCR = -1405;
constexpr int32_t ZIP_ERR_ZIP64 = -1406;
constexpr int32_t ZIP_ERR_WRITE_FILE = -1407;
constexpr int32_t ZIP_ERR_DELETE_DATA = -1408;
constexpr int32_t ZIP_ERR_SIGNATURE = -1409;
constexpr int32_t ZIP_ERR_ENTRY_NOT_FOUND = -1410;
constexpr int32_t ZIP_ERR_ADDELEMENT = -1411;
constexpr int32_t ZIP_ERR_WRONG_PARAMETER = -1412;
constexpr int32_t ZIP_ERR_UNSPEC_ERROR = -1413;
constexpr int32_t ZIP_ERR_INFLATE_ERROR = -1414;

// ------------------------------------------------------------------ signatures
constexpr uint32_t ZIP_SIG_LFH = 0x04034B50;
constexpr uint32_t ZIP_SIG_CDH = 0x02014B50;
constexpr uint32_t ZIP_SIG_EOCD = 0x06054B50;
constexpr uint32_t ZIP_SIG_DATADESCR = 0x08074B50;
constexpr uint32_t ZIP_SIG_ARCHIVEDECRYPTION = 0x08064B50;
inline constexpr char16_t ZIP_HEX_LFH[] = u"504B0304";
inline constexpr char16_t ZIP_HEX_CDH[] = u"504B0102";
inline constexpr char16_t ZIP_HEX_EOCD[] = u"504B0506";
inline constexpr char16_t ZIP_HEX_DATADESCR[] = u"504B0708";
inline constexpr char16_t ZIP_HEX_ARCHIVEDECRYPTION[] = u"504B0608";

constexpr uint16_t ZIP_FLAG_DATADESCR = 0x0008;
constexpr uint16_t ZIP_FLAG_UTF8 = 0x0800;
// The largest archive the signed 32-bit offsets can describe.
constexpr int64_t ZIP_MAX_ARCHIVE_SIZE = 0x7FFFFFFF;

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

struct LocalFileHeader : ZipRecordBytes<30> {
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

struct CentralDirectoryHeader : ZipRecordBytes<46> {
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
};

struct EndOfCentralDirectory : ZipRecordBytes<22> {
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

static_assert(sizeof(LocalFileHeader) == 30);
static_assert(sizeof(CentralDirectoryHeader) == 46);
static_assert(sizeof(EndOfCentralDirectory) == 22);

// The descriptor as the module holds it (its file form is 12 bytes, optionally
// behind the 4-byte signature).
struct DataDescriptor {
  uint32_t CRC32 = 0;
  uint32_t ComprSize = 0;
  uint32_t UncomprSize = 0;
};
static_assert(sizeof(DataDescriptor) == 12);

// Element of an entry list (mode 3).
struct EntryInfo {
  int32_t EntryNumber = 0;  // from 1, directory order
  std::u16string Filename;
  int64_t ComprSize = 0;
  int64_t UncomprSize = 0;
  int32_t IsEmpty = 0;
  int32_t FileDateTime = -1;  // date value
  int32_t CRC32 = 0;
};

// An entry's byte ranges (modes 4 and 5); "EntryData" in messages.
struct MoveEntryData {
  int32_t CDHOffset = 0;
  int32_t CDHSize = 0;
  int32_t LFHOffset = 0;
  int32_t LFHSize = 0;
  int32_t DataOffset = 0;
  int32_t ComprSize = 0;
  int32_t UncomprSize = 0;
  int32_t CRC32 = 0;
  int32_t Method = 0;
};

// ------------------------------------------------------- records and codes (5.1)
std::u16string _ZIP_GetStatusText(int32_t code);
// Date values: signed 32-bit seconds since 1970-01-01 00:00:00 without time zone; -1 invalid.
int32_t _ZIP_DosDateTimeToDate(uint16_t dosDate, uint16_t dosTime);
int32_t _ZIP_DateToDosDateTime(int32_t date, uint16_t* dosDate, uint16_t* dosTime);
// Date value from its parts; -1 when a part is out of range or the moment outside 1970..2038-01-19 03:14:07.
int32_t _ZIP_MakeDate(int year, int month, int day, int hour, int minute, int second);
// Parts of a date value; all -1 for the date -1.
struct ZipDateParts {
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
};
ZipDateParts _ZIP_DateParts(int32_t date);
// "0x" + 16 upper-case hex digits of the 64-bit two's complement.
std::u16string _ZIP_HexText(int64_t value);

// --------------------------------------------------------- region primitives (5.2)
constexpr int64_t ZIP_WORK_BUFFER_SIZE = 10'000'000;
int32_t _ZIP_DropDataFromFileHdl(FileHandle FileHdl, int64_t Offset, int64_t Size);
int32_t _ZIP_InsertGapIntoFileHdl(FileHandle FileHdl, int64_t Offset, int64_t Size, int64_t BufferSize,
                                  uint8_t* Buffer);
int32_t _ZIP_CopyDataFromFile2FileHdl(std::u16string_view SrcFile, int64_t SrcOffset, int64_t SrcSize,
                                      FileHandle DstHdl, int64_t DstOffset, int64_t qDstPreAlloc);
int32_t _ZIP_MoveDataInFile(FileHandle FileHdl, int64_t SrcOffset, int64_t DstOffset, int64_t Size);
int32_t _ZIP_MoveDataInMem(uint8_t* Memory, int32_t SrcOffset, int32_t DstOffset, int32_t Size);

// ----------------------------------------------------------- record readers (5.3)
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
// The descriptor of the entry whose data starts at DataOffset: every record
// signature that can follow the data is tried in turn (signed descriptor,
// local header, decryption header, directory header, each occurrence of one
// kind before the next kind) until one ends the data exactly. Occurrences are
// looked for up to DirectoryOffset, where the directory's first header
// stands, or to the end of the file when it is -1 (or lies before the data).
int32_t _ZIP_ReadDataDescriptor(FileHandle FileHdl, int64_t DataOffset, DataDescriptor* Descriptor,
                                int32_t* DescriptorLength, int64_t DirectoryOffset = -1);

// -------------------------------------------------------------- edit engine (5.4)
constexpr int32_t PKZIP_Mode_CheckArchive = 1;
constexpr int32_t PKZIP_Mode_CheckEntry = 2;
constexpr int32_t PKZIP_Mode_GetEntryList = 3;
constexpr int32_t PKZIP_Mode_GetMoveEntryData = 4;
constexpr int32_t PKZIP_Mode_CopyEntry_File2File = 5;
constexpr int32_t PKZIP_Mode_ModifyHeader = 6;

// The engine's fifth and sixth arguments, bound per mode:
//   mode 3: EntryList (filled);  mode 4: EntryData (filled);
//   mode 5: EntryData (the source entry, input) and ReplaceFilename (optional);
//   mode 6: FileDateTime (date value or -1) and UTF8 (1 set, 0 clear, -1 keep).
struct ZipModeArgs {
  std::vector<EntryInfo>* EntryList = nullptr;
  MoveEntryData* EntryData = nullptr;
  const std::u16string* ReplaceFilename = nullptr;
  int32_t FileDateTime = -1;
  int32_t UTF8 = -1;
};

int32_t _ZIP_Common(std::u16string_view ZipFile, int32_t Mode, std::u16string_view FileToProcess,
                    int32_t CaseSensitive, const ZipModeArgs& Args, FileHandle PreFileHdl);

// -------------------------------------------------------------- entry copy (5.5)
int32_t _ZIP_Common_CopyEntry_File2File(std::u16string_view ZipFile, std::u16string_view SrcFile,
                                        FileHandle* FileHdl, FileHandle PreFileHdl,
                                        EndOfCentralDirectory* Eocd, int32_t EOCDOffset,
                                        std::u16string_view ReplaceFilename,
                                        std::u16string_view LastEntryName, int32_t ReplaceEntry,
                                        const MoveEntryData& SrcEntry);

// ----------------------------------------------------------------- removal (5.6)
int32_t _ZIP_Remove(std::u16string_view ZipFile, std::u16string_view FileToRemove, FileHandle PreFileHdl);

// ------------------------------------------------------------------ adding (5.7)
int32_t _ZIP_AddFileFromX(std::u16string_view ZipFile, const uint8_t* Memory, int32_t MemorySize,
                          std::u16string_view SourceFile, std::u16string_view ZippedFilename,
                          FileHandle PreFileHdl, int32_t FileDateTime);
int32_t _ZIP_ModifyHeader(std::u16string_view ZipFile, std::u16string_view Filename, int32_t FileDateTime,
                          int32_t UTF8, int32_t CaseSensitive);
// The one-entry archive that an addition starts from, written by libarchive
// (ZIP, deflate level 6) at ZipTempFile: from Memory when MemorySize >= 1,
// else from SourceFile; the name as its exact UTF-8 bytes, '\' made '/'.
int32_t _ZIP_WriteTempArchive(std::u16string_view ZipTempFile, const uint8_t* Memory, int32_t MemorySize,
                              std::u16string_view SourceFile, std::u16string_view ZippedFilename);

// ------------------------------------------------------------ raw inflate (5.8)
int32_t ZLIB_InflatePayload(const uint8_t* InBuffer, uint32_t InSize, uint8_t* OutBuffer, uint32_t OutSize,
                            int32_t WindowBits);
std::u16string ZLIB_GetStatusText(int32_t code);
