// packer_zip's own units: what they share and callers of the module never see.
//
// Owns the record layouts (fixed parts as their exact file bytes, their sizes
// and signatures), the region primitives, the record readers, the directory
// reader (end record, the directory in one block, its headers, the layout
// check every edit makes before it writes), the entry copy, the temporary
// one-entry archive, and the logging shorthands of the module's units.
//
// Nothing here keeps state between calls. A directory block, and every view
// into it, lives as long as the ZipDirectory that read it; the block is not
// updated when the archive changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/little_endian.h"
#include "modules/packer_zip/packer_zip.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/text.h"

// Notes the cause of a failure for ZIP_LastFailure (see packer_zip.h), with
// the system's reason of the calling thread's last file-layer failure unless
// `system` is given. Only the first note since the last clear is kept.
void ZIP_NoteFailure(std::u16string_view what, std::u16string_view file, std::string_view system = {});
// A failed write, truncation or reservation of `file`, noted by what the
// file layer's last error says: a full disk, the file size limit (with the
// `needed` length when it is known, else 0), no permission, or a plain
// write failure.
void ZIP_NoteWriteFailure(std::u16string_view file, int64_t needed = 0);
// A pending journal that this call may not complete (see ZipFailure).
void ZIP_NoteEditWaits(std::u16string_view journal, std::u16string_view archive);

// ------------------------------------------------------------------ signatures
constexpr uint32_t ZIP_SIG_LFH = 0x04034B50;
constexpr uint32_t ZIP_SIG_CDH = 0x02014B50;
constexpr uint32_t ZIP_SIG_EOCD = 0x06054B50;
constexpr uint32_t ZIP_SIG_DATADESCR = 0x08074B50;
constexpr uint32_t ZIP_SIG_ARCHIVEDECRYPTION = 0x08064B50;
constexpr uint32_t ZIP_SIG_ZIP64_LOCATOR = 0x07064B50;
constexpr uint32_t ZIP_SIG_ZIP64_EOCD = 0x06064B50;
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
constexpr int64_t ZIP64_EOCD_SIZE = 56;      // ZIP64 end record, fixed part (version 1)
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
  uint16_t U16(size_t o) const { return ZipLoadLe16(Raw + o); }
  uint32_t U32(size_t o) const { return ZipLoadLe32(Raw + o); }
  void SetU16(size_t o, uint16_t v) { ZipStoreLe16(Raw + o, v); }
  void SetU32(size_t o, uint32_t v) { ZipStoreLe32(Raw + o, v); }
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

// A header whose sizes (or offset) hold 0xFFFFFFFF has its true values in a ZIP64 extra field.
inline bool ZIP_IsZip64(uint32_t comprSize, uint32_t uncomprSize) {
  return comprSize == 0xFFFFFFFFu || uncomprSize == 0xFFFFFFFFu;
}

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
// The block holds MemorySize bytes; a move reaching outside it is refused (ZIP_ERR_INVALID).
int32_t _ZIP_MoveDataInMem(uint8_t* Memory, int32_t SrcOffset, int32_t DstOffset, int32_t Size,
                           int64_t MemorySize);

// --------------------------------------------------------------- record readers
int32_t _ZIP_VerifySignature(FileHandle FileHdl, int64_t Position, uint32_t Signature);
// The name decoding rule of the name readers, without their log lines.
std::u16string ZIP_DecodeName(const uint8_t* bytes, uint16_t length, uint16_t flags);
// The signature check's trace line (level 4), for a signature checked in a block already read.
void ZIP_LogSignature(uint32_t expected, uint32_t found);
// The block holds MemorySize bytes; four bytes that do not all lie in it are no match (0).
int32_t _ZIP_VerifySignatureMem(const uint8_t* Memory, int64_t Position, uint32_t Signature,
                                int64_t MemorySize);
std::u16string _ZIP_GetFilename(FileHandle FileHdl, int64_t Position, uint16_t Length, uint16_t Flags,
                                int32_t* Status);
std::u16string _ZIP_GetFilenameMem(const uint8_t* Memory, int64_t Position, uint16_t Length, uint16_t Flags,
                                   int32_t* Status);
// Position of the last "504B0506" in the file of the given length (the end
// record), with the results of CMHEX_FindHexInFileHdl searching backward from
// the end; the archive's tail is looked at first.
int64_t ZIP_FindEndRecord(FileHandle FileHdl, int64_t Length);
// The descriptor of the entry whose data starts at DataOffset: every record
// signature that can follow the data is tried in turn (signed descriptor,
// local header, decryption header, directory header, each occurrence of one
// kind before the next kind) until one ends the data exactly. Occurrences are
// looked for up to DirectoryOffset, where the directory's first header
// stands, or to the end of the file when it is -1 (or lies before the data).
int32_t _ZIP_ReadDataDescriptor(FileHandle FileHdl, int64_t DataOffset, DataDescriptor* Descriptor,
                                int32_t* DescriptorLength, int64_t DirectoryOffset = -1);

// ------------------------------------------------------------------ end record
// The preamble of every call that walks a directory: the archive's length
// (below 2 GiB), the last "504B0506" (the tail first), its fixed part read
// whole, one disk, equal entry counts and, for calls that write, no ZIP64
// locator in front of it. Each caller refuses in its own words, with its own
// locations, level and results: the message table it passes.
struct ZipEndRecord {
  int64_t Length = 0;  // of the archive
  int64_t Offset = 0;  // of the end record
  EndOfCentralDirectory Eocd;
  bool Zip64Locator = false;  // "504B0607" in the 20 bytes in front of the end record
  // Filled by ZIP_ReadEndRecord64: the directory's facts as 64-bit values,
  // from the ZIP64 end record where one is in use, else the end record's
  // fields read unsigned.
  bool Wide = false;
  bool Zip64 = false;        // a ZIP64 end record (and its locator) in use
  int64_t Zip64Offset = -1;  // where the ZIP64 end record stands
  int64_t WideEntries = 0;
  int64_t WideCDOffset = 0;
  int64_t WideCDSize = 0;

  int64_t DirOffset() const { return Wide ? WideCDOffset : int64_t{Eocd.CDOffset()}; }
  int64_t DirSize() const { return Wide ? WideCDSize : int64_t{Eocd.CDSize()}; }
  int64_t EntryCount() const { return Wide ? WideEntries : int64_t{Eocd.NrOfEntries()}; }
  int64_t DirectoryEnd() const { return DirOffset() + DirSize(); }
  // Where the records that close the archive begin: the ZIP64 end record, or the end record.
  int64_t RecordsStart() const { return Zip64 ? Zip64Offset : Offset; }
};

// What a refusal's message may name.
struct ZipEndFacts {
  std::u16string_view ZipFile;
  int64_t Length = 0;
  int64_t Found = 0;  // the search's result
  const EndOfCentralDirectory* Eocd = nullptr;
};
struct ZipEndMessage {
  const char16_t* Location;
  int32_t Status;
  std::u16string (*Text)(const ZipEndFacts&);
};
struct ZipEndMessages {
  int32_t Level;
  ZipEndMessage Length;           // the archive's length cannot be had
  ZipEndMessage TooLarge;         // 2 GiB or more
  ZipEndMessage NotFound;         // no end record
  const char16_t* FoundLocation;  // logs "EOCD offset >0x…<" at level 3 there, or nullptr
  ZipEndMessage Read;             // its fixed part not read whole
  ZipEndMessage Disk;             // NrOfDisk not 0
  ZipEndMessage Counts;           // NrOfEntries not NrOfTotalEntries
  ZipEndMessage Zip64;            // a ZIP64 locator, refused where the call writes
};
// ZIP_OK with `end` filled, or the table's status after logging its line.
// The end record is the last "504B0506" whose own fields agree with where it
// stands (its comment ends the file, its directory ends at it or at ZIP64
// records in front of it); when none agrees, the last one. An archive with a
// ZIP64 locator is refused (the table's Zip64 line) by calls that write, and
// by readers too where a count, size or offset of the end record is
// saturated (0xFFFF, 0xFFFFFFFF): it stands for a larger value.
int32_t ZIP_ReadEndRecord(FileHandle file, std::u16string_view ZipFile, const ZipEndMessages& messages,
                           bool writes, ZipEndRecord* end);
// The same for the module's 64-bit procedures: no 2 GiB limit (TooLarge is
// not used), and a ZIP64 locator leads to the ZIP64 end record, whose
// counts, size and offset are then the directory's (a locator or record that
// is not sound: ZIP_ERR_INVALID, logged). `end->Wide` is set.
int32_t ZIP_ReadEndRecord64(FileHandle file, std::u16string_view ZipFile, const ZipEndMessages& messages,
                             ZipEndRecord* end);

// ------------------------------------------------------------------- directory
// The central directory in one block, read with one positioned read: from
// CDOffset to one longest header past CDOffset + CDSize, so that every header
// a walk reaches is in it (cut only by the end of the file). With the tail,
// and a directory that ends at the end record, the block runs to the end of
// the archive: the directory, the end record and whatever follows it.
class ZipDirectory {
 public:
  // ZIP_OK, ZIP_ERR_ALLOC_MEM, or ZIP_ERR_READ_FILE (nothing logged: the caller says it).
  int32_t Read(FileHandle file, const ZipEndRecord& end, bool withTail);
  // The bytes [position, position + length) of the archive when all of them are in the block, else nullptr.
  const uint8_t* At(int64_t position, int64_t length) const;
  // The same bytes to be rewritten in place (an edit that compacts the block).
  uint8_t* MutableAt(int64_t position, int64_t length) { return const_cast<uint8_t*>(At(position, length)); }
  // How many bytes the block holds from `position` on (0 outside it).
  int64_t Available(int64_t position) const;
  int64_t Start() const { return start_; }
  int64_t End() const { return start_ + size_; }

 private:
  MemBlock block_;
  int64_t start_ = 0;
  int64_t size_ = 0;
};

// One central header as it stands in the block. The views hold what the block
// has of the name, extra field and comment; Whole says whether that is all.
struct ZipDirEntry {
  int64_t Offset = 0;
  CentralDirectoryHeader Fixed;
  std::string_view Name, Extra, Comment;
  bool Whole = false;

  int64_t Extent() const { return Fixed.Extent(); }
};

enum class ZipHeaderState {
  kOk,           // signature and fixed part there
  kNoSignature,  // fewer than 4 bytes, or not "504B0102"
  kCut,          // the fixed part is cut off by the end of the file
};

// Walks the headers as the engine does: from CDOffset by extents, while the
// position is below CDOffset + CDSize and fewer than NrOfEntries headers have
// been visited; the first header is always visited.
class ZipDirCursor {
 public:
  ZipDirCursor(const ZipDirectory& dir, const EndOfCentralDirectory& eocd);
  // The same bounds from the 64-bit facts of a wide end record.
  ZipDirCursor(const ZipDirectory& dir, const ZipEndRecord& end);
  int64_t Position() const { return position_; }
  ZipHeaderState Read(ZipDirEntry* entry) const;  // the header at the position
  bool Next(const ZipDirEntry& entry);            // past it; false once the walk ends

 private:
  const ZipDirectory& dir_;
  int64_t position_;
  int64_t end_;
  int64_t count_ = 0;
  int64_t entries_;
};

// The entry's name decoded by the readers' rule (UTF-8 when bit 11 says so or
// the bytes are well-formed UTF-8, else Windows-1252). A name that is empty or
// cut off cannot be read: ZIP_ERR_READ_FILE, logged here at level 3.
std::u16string ZIP_DirEntryName(const ZipDirEntry& entry, int32_t* status);
// Whether a stored name (its bytes, and its text as decoded) is the one asked
// for, by the rule of ZIP_EntryNameMatches; CaseSensitive 1 exact, else without
// regard to case.
bool ZIP_NameMatches(std::string_view bytes, std::u16string_view decoded, std::u16string_view wanted,
                      int32_t CaseSensitive);
// The name bytes that a name text stands for when it holds name escapes
// (true then), else false and `bytes` untouched.
bool ZIP_NameEscapedBytes(std::u16string_view name, std::string* bytes);

// One local header with its name and extra field, read with one positioned
// read sized from the central header's lengths (a second read only when the
// local ones are longer by more than a small margin).
struct ZipLocalHeader {
  LocalFileHeader Fixed;
  std::string Name, Extra;  // raw bytes; shorter than declared when cut off
  bool Whole = false;       // name and extra field read whole
};
enum class ZipLocalState {
  kOk,
  kNoSignature,  // fewer than 4 bytes, or not "504B0304"
  kCut,          // the fixed part is cut off
};
ZipLocalState ZIP_ReadLocalHeader(FileHandle file, int64_t offset, const CentralDirectoryHeader& central,
                                   ZipLocalHeader* local);
// The local name decoded with the central header's flags, by the rule of ZIP_DirEntryName.
std::u16string ZIP_LocalName(const ZipLocalHeader& local, uint16_t flags, int32_t* status);

// ---------------------------------------------------------------- layout check
// What every edit checks before it writes, in the archive it changes and in
// the source it copies from: the headers tile [CDOffset, CDOffset + CDSize)
// exactly, NrOfEntries of them, and that range ends at the end record; no
// header has ZIP64 sizes or offset; every local header the directory names
// stands in front of the directory with its signature and the central name;
// no other entry's local header lies inside the edited entry's range; and the
// local parts (header, name, extra field, data, descriptor) overlap neither
// each other nor the directory. Only the edited entry's descriptor has been
// located; every other one counts with its 12 bytes.
struct ZipLayoutFacts {
  std::u16string_view ZipFile;
  int64_t Position = 0;  // of the header, or the local header, at fault
  std::u16string CentralName, LocalName;
  const ZipEndRecord* End = nullptr;
};
struct ZipLayoutMessage {
  const char16_t* Location;
  int32_t Status;
  std::u16string (*Text)(const ZipLayoutFacts&);
};
struct ZipLayoutMessages {
  int32_t Level;
  ZipLayoutMessage Header;       // the headers do not tile the directory up to the end record,
                                 // or the edited entry is not one of them
  ZipLayoutMessage Zip64;        // ZIP64 sizes or offset in a header or local header
  ZipLayoutMessage LocalHeader;  // no local header where a header says
  ZipLayoutMessage LocalRead;    // a local header that could not be read
  ZipLayoutMessage Names;        // local and central name differ
  ZipLayoutMessage Inside;       // another entry's local header inside the edited range
  ZipLayoutMessage Overlap;      // local parts that overlap each other or the directory
};
// The entry an edit changes (or copies), by the ranges mode 4 gave; CDHOffset
// -1 for none (an append). It must be one of the directory's headers, of
// that extent, naming that local header.
struct ZipEditedEntry {
  int64_t CDHOffset = -1;
  int64_t CDHSize = 0;
  int64_t LFHOffset = 0;
  int64_t LFHSize = 0;
};
inline ZipEditedEntry ZIP_Edited(const MoveEntryData& d) {
  return {d.CDHOffset, d.CDHSize, d.LFHOffset, d.LFHSize};
}
// ZIP_OK, or the table's status after logging its line. `dir` must hold the
// directory (read after the end record of `end`).
int32_t ZIP_CheckLayout(FileHandle file, std::u16string_view ZipFile, const ZipDirectory& dir,
                         const ZipEndRecord& end, const ZipEditedEntry& edited,
                         const ZipLayoutMessages& messages);

// The directory's bytes [CDOffset, end record) and what follows the end
// record's fixed part (its comment and any further bytes), from a block read
// with the tail after the layout check passed.
std::string ZIP_DirectoryBytes(const ZipDirectory& dir, const ZipEndRecord& end);
std::string ZIP_BytesAfterEndRecord(const ZipDirectory& dir, const ZipEndRecord& end);

// Adds Delta to the LocalHeaderOffset (low 32 bits) of every header in
// `directory` (headers that tile it) whose offset lies behind Point, compared
// as signed 32-bit values.
void ZIP_ShiftLocalOffsets(std::string& directory, int32_t Point, int64_t Delta);

// --------------------------------------------------------------- entry copy
int32_t _ZIP_Common_CopyEntry_File2File(std::u16string_view ZipFile, std::u16string_view SrcFile,
                                        FileHandle* FileHdl, FileHandle PreFileHdl,
                                        EndOfCentralDirectory* Eocd, int32_t EOCDOffset,
                                        std::u16string_view ReplaceFilename,
                                        std::u16string_view LastEntryName, int32_t ReplaceEntry,
                                        const MoveEntryData& SrcEntry, int32_t CaseSensitive = 0);

// ---------------------------------------------------------- temporary archive
// The one-entry archive that an addition starts from, written by libarchive
// (ZIP, deflate level 6) at ZipTempFile: from Memory when MemorySize >= 1,
// else from SourceFile; the name as its exact UTF-8 bytes, '\' made '/'.
int32_t ZIP_WriteTempArchive(std::u16string_view ZipTempFile, const uint8_t* Memory, int32_t MemorySize,
                              std::u16string_view SourceFile, std::u16string_view ZippedFilename);

// -------------------------------------------------------------------- logging
// Every message of the module goes to the log under "packer_zip"; the region
// primitives, readers, removal and entry copy speak at level 3 unless a
// message asks for another, the engine and the adding pass their level. A
// message below its threshold builds no text. The module's own texts hold no
// control character, so each message is shown escaped as a whole: an entry
// name or a path with terminal sequences or a line break (outside text) can
// neither act on a terminal that shows the log nor forge a line of it.
namespace packer_zip_internal {

// Share mode of every open of an archive, its journal part or its temporary
// file. One call holds the archive open (the hold's lock handle, read/write)
// and opens it again through other handles; Windows refuses a second open
// whose sharing does not admit the access of those already open (error 32),
// and a held archive may be replaced by rename or its temporary file deleted
// while open. POSIX ignores the flags.
constexpr uint32_t kZipShareArchive = kShareRead | kShareWrite | kShareDelete;

inline constexpr char16_t kModule[] = u"packer_zip";
inline constexpr int32_t kLevel = 3;

inline void Log(std::u16string_view location, std::u16string_view message, int32_t level = kLevel) {
  if (level <= _GetLogLevel(kModule)) CMLOG_Log(kModule, location, TextEscapeForDisplay(message), level);
}

template <class Build>
void LogLazy(std::u16string_view location, int32_t level, Build&& build) {
  CMLOG_LogLazy(kModule, location, level, [&] { return TextEscapeForDisplay(build()); });
}

template <class Build>
void LogLazy(std::u16string_view location, Build&& build) {
  LogLazy(location, kLevel, std::forward<Build>(build));
}

inline std::u16string Dec(int64_t value) { return TextFromInt(value); }

}  // namespace packer_zip_internal
