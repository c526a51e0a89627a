// packer_zip: edits existing ZIP archives in place.
//
// Lists, checks, removes and replaces entries, copies an entry from one
// archive into another, adds files or memory blocks (through a temporary
// archive written by libarchive), rewrites an entry's date and UTF-8 flag,
// and inflates a deflated payload. The procedures with 32-bit offsets
// (_ZIP_Common, _ZIP_Remove, _ZIP_AddFileFromX, ...) take single-disk
// archives without ZIP64 below 2 GiB; ZIP_ReadEntries, ZIP_ReadEntryData and
// the 64-bit edits (ZIP_RemoveEntries64, ZIP_AddEntries64, ZIP_CopyEntry64,
// ZIP_ModifyHeader64) also take ZIP64 archives, archives past 2 and 4 GiB,
// entries past 4 GiB and more than 65,535 entries. Every operation opens and closes its own files and memory
// on every path and never closes a handle the caller passed in. Results are
// the status codes below; every step and failure is logged under
// "packer_zip".
//
// No state is kept between calls but two options (fsync'ed edits, how long a
// call waits for another editor) and the progress hook, both below, and the
// cause of a thread's last failure (ZIP_LastFailure). Calls on one archive,
// from threads or processes, take turns: each holds the archive's lock from
// its first read to its last write (shared to read, exclusive to edit; a
// front end that reads and then edits holds a ZipHold across both). An edit
// that changes an archive's length is journaled beside it
// ("<archive>-journal"), and the next call on an archive whose edit was
// interrupted completes (or undoes) that edit first.
//
// This header is all that callers include; the record layouts, the journal
// and the module's own units are declared in its internal headers
// (zip_internal.h, zip_edit.h, journal_format.h, ...), which only the module
// and its unit tests use.
//
// Choices of this build: an archive of 2 GiB or more is refused by the
// 32-bit procedures before anything is read; a fixed part (or a name) read
// or written only in part is a read or write failure; a descriptor that no signature follows is a
// failure, not a success with sizes nobody read; an archive of 0 entries
// reads no directory header; after a failed walk the first failure is the
// result. Every edit that writes first reads the whole directory and refuses,
// untouched, an archive that disagrees with itself (headers that do not tile
// the directory, local parts that overlap or lack their header or name, a
// ZIP64 locator where a 32-bit procedure reads). Names are compared
// case-insensitively with TextToLower (C.UTF-8 tables) unless a call is
// asked to compare them exactly; 8-bit names are Windows-1252.
//
// Entries' data is read (extract.cc) in blocks of 64 KiB through zlib's
// streaming inflate, so a read takes the same memory whatever the entry's
// size or what its data inflates to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// The largest archive the signed 32-bit offsets can describe.
constexpr int64_t ZIP_MAX_ARCHIVE_SIZE = 0x7FFFFFFF;
// The largest archive the 64-bit procedures edit (ZIP64 offsets, with room
// for every sum of two of them in a signed 64-bit value).
constexpr int64_t ZIP_MAX_ARCHIVE_SIZE64 = int64_t{1} << 62;

std::u16string _ZIP_GetStatusText(int32_t code);

// ------------------------------------------------------------------ date values
// Date values: signed 32-bit seconds since 1970-01-01 00:00:00 without time zone; -1 invalid.
int32_t _ZIP_DosDateTimeToDate(uint16_t dosDate, uint16_t dosTime);
int32_t _ZIP_DateToDosDateTime(int32_t date, uint16_t* dosDate, uint16_t* dosTime);
// Date value from its parts; -1 when a part is out of range or the moment outside 1970..2038-01-19 03:14:07.
int32_t ZIP_MakeDate(int year, int month, int day, int hour, int minute, int second);
// Parts of a date value; all -1 for the date -1.
struct ZipDateParts {
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
};
ZipDateParts ZIP_DateParts(int32_t date);

// ----------------------------------------------------------------- entry records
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

// ------------------------------------------------------------------- edit engine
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

// ----------------------------------------------------------------------- removal
// CaseSensitive (as in the engine): 0 names match without regard to case, 1 exactly.
int32_t _ZIP_Remove(std::u16string_view ZipFile, std::u16string_view FileToRemove, FileHandle PreFileHdl,
                    int32_t CaseSensitive = 0);

// ------------------------------------------------------------------------ adding
int32_t _ZIP_AddFileFromX(std::u16string_view ZipFile, const uint8_t* Memory, int32_t MemorySize,
                          std::u16string_view SourceFile, std::u16string_view ZippedFilename,
                          FileHandle PreFileHdl, int32_t FileDateTime, int32_t CaseSensitive = 0);
int32_t _ZIP_ModifyHeader(std::u16string_view ZipFile, std::u16string_view Filename, int32_t FileDateTime,
                          int32_t UTF8, int32_t CaseSensitive);
// What a new entry of ZIP_AddEntries64 stands for. kFolder: a folder entry,
// its Name ending in '/', no data. kLink: a symbolic link, its text
// (LinkTarget, no zero byte) stored as the data, not deflated. Both carry
// Mode (permission bits) in the Unix mode of their external attributes and
// neither reads a file nor calls the opener.
enum class ZipAddKind { kFile, kFolder, kLink };

// One new entry of ZIP_AddEntries64: from memory when MemorySize is at least 1,
// else from SourceFile; FileDateTime -1 is the current local time.
// SourceSize: the file's size as the caller last saw it, for the progress
// report only (-1: looked up here).
struct ZipAddSource {
  std::u16string SourceFile;
  const uint8_t* Memory = nullptr;
  int64_t MemorySize = 0;
  std::u16string Name;
  int32_t FileDateTime = -1;
  int64_t SourceSize = -1;
  ZipAddKind Kind = ZipAddKind::kFile;
  uint32_t Mode = 0;       // kFolder, kLink: permission bits
  std::string LinkTarget;  // kLink
};

// For a caller that checks each file as it opens it, and takes the entry's
// date from the open file: ZIP_AddEntries64 then opens no source file itself
// but calls the opener for each source that has no memory block, in order,
// right before its content is compressed (folder and link sources are
// not files: the opener is not called for them). The opener gives the file open for
// reading at its start (ZIP_AddEntries64 reads it and closes it) and fills
// `info` from the open file; it may set `*FileDateTime` (the source's,
// -1 for the current time). Or it gives kNoFile after saying why: then
// nothing is written to the archive, the opener is still called for every
// later file source (each file closed unread) so that all are checked, and
// the call answers ZIP_ERR_ADDELEMENT.
using ZipAddOpener = std::function<FileHandle(size_t index, FileInfo* info, int32_t* FileDateTime)>;

// ------------------------------------------------------------ the 64-bit edits
// The edits of many entries, for every archive that ZIP_ReadEntries reads:
// ZIP64 end record and extra fields, 2 GiB and more, more than 65,535
// entries, entries of 4 GiB and more. Each is one journalled edit under the
// archive's exclusive hold, decided whole before its first write (a refusal
// leaves the archive as it was). The result gets a ZIP64 end record and
// locator exactly when its count reaches 0xFFFF or its directory's size or
// offset 0xFFFFFFFF, and loses them when it no longer needs them; a central
// header whose local offset reaches 0xFFFFFFFF gets it in a ZIP64 extra
// field. Names are backslashes made slashes and are matched as by
// ZIP_EntryNameMatches: where a header holds exactly a name's bytes, only
// such headers are that name's. ZIP_OK or a status code.
//
// Removes every entry whose name matches one of Names (every entry of a
// duplicated name too). Every name must match an entry: otherwise
// ZIP_ERR_ENTRY_NOT_FOUND. Removing the last entry leaves an empty archive
// whose directory offset is 0 and that ends with its end record.
int32_t ZIP_RemoveEntries64(std::u16string_view ZipFile, const std::vector<std::u16string>& Names,
                            int32_t CaseSensitive = 0);
// Removes, as ZIP_RemoveEntries64 does, every entry whose stored name (up
// to its first zero byte) is exactly one of NameBytes, without decoding the
// names of the others. When a name is held by no entry, or the archive is
// refused before anything is planned, *Planned is false and nothing is
// written or reported (ZIP_ERR_ENTRY_NOT_FOUND or the refusal's status): the
// caller resolves the names by their text then.
int32_t ZIP_RemoveEntriesByBytes64(std::u16string_view ZipFile, const std::vector<std::string>& NameBytes,
                                   bool* Planned);
// Adds them all (or makes the archive of them when it is missing or empty):
// compressed together into one temporary archive, whose local parts go in
// as one: in front of the directory, or, where entries are replaced, where
// the first replaced local part was. Each replaces every entry of its name
// (the first one's place in the directory is its own), so exactly one entry
// of that name is left. Names must differ from one another.
int32_t ZIP_AddEntries64(std::u16string_view ZipFile, const std::vector<ZipAddSource>& Sources,
                         int32_t CaseSensitive = 0, const ZipAddOpener& Opener = nullptr);
// Copies the first entry of SrcFile stored exactly under Name (byte for
// byte: local part and central header, nothing decompressed) into ZipFile,
// which must exist, replacing every entry of that name there (matched with
// CaseSensitive) in the first one's place, or behind the last entry. SrcFile
// may be ZipFile. Both archives are held for the whole call.
int32_t ZIP_CopyEntry64(std::u16string_view ZipFile, std::u16string_view SrcFile, std::u16string_view Name,
                        int32_t CaseSensitive = 0);

// ----------------------------------------------------------------- entry data
// An entry as its central header describes it, with what reading its data needs.
struct ZipEntry {
  int32_t EntryNumber = 0;  // from 1, directory order
  std::u16string Filename;
  std::string NameBytes;  // the name as stored, up to its first zero byte
  int64_t CDHOffset = 0;
  int64_t LFHOffset = 0;
  int64_t DirectoryOffset = 0;  // where the directory starts: no data reaches past it
  uint16_t Method = 0;
  uint16_t Flags = 0;
  uint16_t VersionMadeBy = 0;
  uint32_t ExternalAttributes = 0;
  uint32_t CRC32 = 0;
  int64_t ComprSize = 0;
  int64_t UncomprSize = 0;
  int32_t FileDateTime = -1;  // date value
  // The modification time of the central header's extended-timestamp (UT)
  // field, seconds since 1970 UTC, when it holds one (HasUnixTime).
  bool HasUnixTime = false;
  int64_t UnixTime = 0;
  // Only the 64-bit edits (ZIP_RemoveEntries64 ...) take it: its archive has a
  // ZIP64 end record or is 2 GiB or more, or its header a ZIP64 extra field.
  bool Wide = false;
};

// The module's comparison of entry names: exact with CaseSensitive 1, else
// without regard to case (TextToLower).
bool ZIP_NamesEqual(std::u16string_view a, std::u16string_view b, int32_t CaseSensitive);
// Entry names are text, and 8-bit names are decoded with the ANSI code page,
// so two stored names can read alike and a name's bytes can be lost. A name
// text that holds the name escapes of platform/text.h (U+DC80..U+DCFF for a
// byte that is no UTF-8, U+F05C for a backslash) denotes stored bytes: it
// matches the entries whose bytes are those (without regard to case as
// ZIP_NamesEqual, but never a '/' for its U+F05C), and the additions store it
// as those bytes, without bit 11. Any other text matches the decoded names.
bool ZIP_EntryNameMatches(const ZipEntry& Entry, std::u16string_view Wanted, int32_t CaseSensitive);
// The text that denotes this entry's stored bytes and no other's: its name,
// or, where the name was not UTF-8 or holds a backslash, the escaped bytes.
std::u16string ZIP_EntryKey(const ZipEntry& Entry);
// Entry name patterns as unzip and zip -d read them: '*' any run of
// characters, '/' included; '?' one character; '[...]' one character of the
// set ("a-z" a range; '!' or '^' first: any character not in it); '\' takes
// the next character as it is. A character is one UTF-8 sequence or a byte
// that begins none; names and patterns are bytes, matched byte for byte
// (CaseSensitive 1) or without regard to case (TextToLower). A '[' without
// its ']' or a '\' at the end makes a pattern that matches nothing.
bool ZIP_NamePatternMatches(std::string_view Name, std::string_view Pattern, int32_t CaseSensitive);
// Whether the text holds a character that makes it a pattern ('*', '?', '[', '\').
bool ZIP_NameIsPattern(std::string_view Pattern);
// The pattern matched against the entry's stored bytes and, for an 8-bit
// name, against the UTF-8 of the text it decodes to.
bool ZIP_EntryNamePatternMatches(const ZipEntry& Entry, std::string_view Pattern, int32_t CaseSensitive);
// The modification time that an entry's local extra field gives, as unzip
// and 7-Zip read them: the extended timestamp (0x5455, "UT"), else the NTFS
// field (0x000A), else Info-ZIP's old Unix field (0x5855); seconds since
// 1970 UTC, or -1 when none of them holds one. Fields that run past the
// extra field are not read.
int64_t ZIP_ExtraFieldModified(std::string_view Extra);
// Every entry of the directory in directory order; ZIP_OK or a status code.
int32_t ZIP_ReadEntries(std::u16string_view ZipFile, std::vector<ZipEntry>* Entries);
// Receives one entry of ZIP_ForEachEntry's walk; a status other than ZIP_OK
// ends the walk.
using ZipEntryVisitor = std::function<int32_t(const ZipEntry& Entry)>;
// The entries of ZIP_ReadEntries handed to Visit one at a time, in directory
// order, none kept: the directory in memory and one entry, whatever the
// count. An entry that Visit saw may be followed by a fault of the directory
// that ZIP_ReadEntries would have answered before any entry. ZIP_OK, Visit's
// status that ended the walk, or a status code.
int32_t ZIP_ForEachEntry(std::u16string_view ZipFile, const ZipEntryVisitor& Visit);
// Receives an entry's data in order, in blocks of at most 64 KiB; false stops
// the read (ZIP_ERR_WRITE_FILE).
using ZipDataSink = std::function<bool(const uint8_t* data, size_t size)>;
// Streams the entry's data (stored or deflated) to Sink and checks it against
// the CRC-32 and the sizes of its central header. Data that would inflate past
// its size is refused before the sink sees it. ZIP_OK, or a status code with
// the reason in words in *Reason (encrypted entry, unknown method, bad CRC-32,
// damaged deflate data, wrong size, a read failure). Sink may be empty.
// LocalExtra, when given, receives the extra field of the entry's local
// header (which is where unzip reads an entry's times from).
int32_t ZIP_ReadEntryData(std::u16string_view ZipFile, const ZipEntry& Entry, const ZipDataSink& Sink,
                          std::u16string* Reason, std::string* LocalExtra = nullptr);
// The header rewrite as _ZIP_ModifyHeader (date value or -1, UTF8 1 set, 0
// clear, -1 keep) for every archive that ZIP_ReadEntries reads, of the first
// entry of that name, under the same hold and journal as the others. ZIP_OK
// or a status code, the archive untouched on every refusal.
int32_t ZIP_ModifyHeader64(std::u16string_view ZipFile, std::u16string_view Name, int32_t FileDateTime,
                           int32_t UTF8, int32_t CaseSensitive);
// ------------------------------------------------------------ metadata edits
// Edits of names, comments and permission bits in place, for every archive
// that ZIP_ReadEntries reads, each one journalled edit under the archive's
// exclusive hold, decided whole before its first write; every other byte of
// the archive stays as it was. Names are matched as by the 64-bit edits
// (backslashes made slashes, ZIP_EntryNameMatches), the first entry of a
// name being the one edited. ZIP_OK or a status code, the archive untouched
// on every refusal.
//
// Renames the entry in its local and its central header. The new name is
// stored as the additions store one (UTF-8, bit 11 where it is not plain
// ASCII; an escaped name as the bytes it stands for, without bit 11) in
// both headers; a Unicode Path extra field (which holds the old name) is
// dropped from both. When a header's length changes, the bytes behind the
// local header move by the difference. Refused (ZIP_ERR_WRONG_PARAMETER): an
// empty new name, one with a zero byte or longer than 65,535 bytes, one
// that another entry holds already (matched with CaseSensitive), and one
// that ends with '/' where the old one does not, or the other way round (a
// file would become a folder for readers, or a folder a file).
int32_t ZIP_RenameEntry64(std::u16string_view ZipFile, std::u16string_view Name, std::u16string_view NewName,
                          int32_t CaseSensitive = 0);
// Sets the comment (its bytes as given, at most 65,535; empty removes it) of
// the archive, in its end record, or of an entry, in its central header
// (the directory is rewritten). An archive comment that holds the end
// record's signature "PK\5\6" is refused: readers would take it for the end
// record.
int32_t ZIP_SetComment64(std::u16string_view ZipFile, std::string_view Comment);
int32_t ZIP_SetEntryComment64(std::u16string_view ZipFile, std::u16string_view Name, std::string_view Comment,
                              int32_t CaseSensitive = 0);
// The comments as stored (reads only, under a shared hold).
int32_t ZIP_ReadComment64(std::u16string_view ZipFile, std::string* Comment);
int32_t ZIP_ReadEntryComment64(std::u16string_view ZipFile, std::u16string_view Name, int32_t CaseSensitive,
                               std::string* Comment);
// Sets the Unix permission bits of every entry of each name (every name
// must match one) as chmod(1) takes a mode: octal (0 to 07777), or symbolic
// clauses [ugoa]*([+-=][rwxXst]*)+ joined by commas, no who meaning a (no
// umask is applied). They go in the upper half of the central header's
// external attributes with the entry's file type; "made by" becomes Unix
// (3), its version byte kept; the lower half (DOS attributes) stays.
int32_t ZIP_SetMode64(std::u16string_view ZipFile, const std::vector<std::u16string>& Names,
                      std::string_view Mode, int32_t CaseSensitive = 0);
// The mode an entry has as Unix readers take it: its external attributes'
// upper half where "made by" is Unix and that half is set; else a folder
// (040755, where its name ends with '/' or its DOS attribute says so) or a
// file (0100644), write taken away where the DOS read-only bit is set.
uint32_t ZIP_EntryMode(uint16_t VersionMadeBy, uint32_t ExternalAttributes, std::string_view NameBytes);
// The 12 permission bits that Mode makes of Old (IsDirectory for X); false
// when Mode is not a mode.
bool ZIP_ApplyModeText(std::string_view Mode, uint32_t Old, bool IsDirectory, uint32_t* New);

// The layout check of PKZIP_Mode_CheckArchive (or, with a Name, of
// PKZIP_Mode_CheckEntry for the first entry of that name) for every archive
// that ZIP_ReadEntries reads, ZIP64 and past 2 GiB too: the end records,
// the directory's headers tiling it, and each local header where its central
// header says, with its signature, its name and its descriptor, no other
// entry's header inside it. Reads only; ZIP_OK or a status code.
int32_t ZIP_CheckArchive64(std::u16string_view ZipFile, std::u16string_view Name, int32_t CaseSensitive);
// The same without an output: the data read, inflated and checked.
int32_t ZIP_VerifyEntry(std::u16string_view ZipFile, const ZipEntry& Entry, std::u16string* Reason);
// The same for each of Entries, in their order, from one opening of the
// archive under one shared hold: Report gets each entry's status and reason
// (the module's last failure cleared before each). ZIP_OK once the archive
// could be held and opened, else that status and no report.
using ZipVerifyReport =
    std::function<void(const ZipEntry& Entry, int32_t Status, const std::u16string& Reason)>;
int32_t ZIP_VerifyEntries(std::u16string_view ZipFile, const std::vector<const ZipEntry*>& Entries,
                          const ZipVerifyReport& Report);

// The largest block a ZipEntryReader hands to its sink.
constexpr size_t ZIP_READER_BLOCK = size_t{1} << 20;
// Reads the data of any number of entries of one archive, one after the
// other, from one opening of it under one shared hold (taken by Open, kept
// until the reader is destroyed): an extraction of many entries opens and
// holds the archive once, and the local headers of a run of small entries
// are read a window at a time. Read is ZIP_ReadEntryData, with blocks of at
// most ZIP_READER_BLOCK bytes. Used by one thread.
class ZipEntryReader {
 public:
  ZipEntryReader();
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  // ZIP_OK, or the hold's or the open's failure (then every Read fails with
  // ZIP_ERR_READ_FILE).
  int32_t Open(std::u16string_view ZipFile);
  // LocalExtra as for ZIP_ReadEntryData.
  int32_t Read(const ZipEntry& Entry, const ZipDataSink& Sink, std::u16string* Reason,
               std::string* LocalExtra = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ------------------------------------------------------------------ edit progress
// What a long call has done so far. While an addition compresses its files
// into its temporary archive (ZIP_AddEntries64, _ZIP_AddFileFromX), after each
// file: FilesDone of FilesTotal files, Done of Total bytes of their sources.
// While an edit moves bytes (journal copy, shift, new local part): Done of
// Total bytes moved, FilesTotal 0.
struct ZipProgress {
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
};
// Called from the calling thread as the work goes on; never during a
// recovery. Default none; the hook must not call the module.
using ZipProgressHook = void (*)(const ZipProgress& progress, void* context);
void ZIP_SetProgressHook(ZipProgressHook hook, void* context);

// ------------------------------------------------------------ options and hold
// Module options. Sync: the journal and the archive are fsync'ed at each step
// that a later one depends on, so that an edit also survives a power loss or
// a failing device (off by default for the module's callers: process death
// needs no fsync; tessaloom-zip turns it on). The journal records it, and its
// recovery flushes as the edit did. Lock wait: how long a call
// waits for another editor of the same archive, in milliseconds; a call that
// waits in vain fails with ZIP_ERR_WRITE_FILE when it edits the archive and
// with ZIP_ERR_READ_FILE when it only reads it (ZipHold::Take).
void ZIP_SetSyncWrites(int32_t on);
void ZIP_SetLockWait(int32_t milliseconds);
int32_t ZIP_LockWait();
int32_t ZIP_SyncWrites();

// Holds an archive for the length of one public call: a shared (readers)
// or exclusive (editors) lock until it is destroyed, and, once the lock is
// had, a pending edit recovered. Calls nested inside a held call of the same
// thread on the same archive take nothing. A missing archive is not held
// (Take answers ZIP_OK).
//
// Editors are preferred: an editor that waits keeps new readers out, so that
// readers in a loop cannot starve it.
//
// A front end that reads an archive and then edits it (resolves names, then
// removes) takes one exclusive ZipHold around both, so that no other editor
// comes between; the module's calls inside it, on the same thread, take
// nothing more. A hold belongs to the thread that took it.
class ZipHold {
 public:
  ZipHold() = default;
  ~ZipHold();
  ZipHold(const ZipHold&) = delete;
  ZipHold& operator=(const ZipHold&) = delete;
  // ZIP_OK, or the failure (lock not had in time: ZIP_ERR_WRITE_FILE for an
  // editor, ZIP_ERR_READ_FILE for a reader, logged with the archive's name;
  // a journal that a reader without write access may not complete:
  // ZIP_ERR_WRITE_FILE; recovery failed: its status). The cause is noted.
  int32_t Take(std::u16string_view ZipFile, bool exclusive);
  // Takes two archives in one fixed order (device, then inode), whichever is
  // named first, so that two calls holding the same pair crosswise never wait
  // for each other; the same archive twice is held once, exclusively when
  // either asks for that. On a failure neither is held.
  static int32_t TakeBoth(ZipHold& first, std::u16string_view firstFile, bool firstExclusive, ZipHold& second,
                          std::u16string_view secondFile, bool secondExclusive);
  // Becomes the hold of a file that `file` already locks exclusively (a new
  // file of FileCreateUniqueHeld), and owns the handle from now on.
  void Adopt(FileHandle file);
  bool holds() const { return lock_ != kNoFile; }
  // Lets go at once, before the hold goes away: for a rename over the held
  // file itself, which Windows refuses while any handle has it open.
  void Release();
  // The same for the hold of this thread, whichever it is (a caller's around
  // the call), that holds the file `ZipFile` names; false when none does.
  static bool ReleaseHeldHere(std::u16string_view ZipFile);

 private:
  int32_t Hold(std::u16string_view ZipFile, FileHandle file, bool writable, const FileIdentity& id,
               bool exclusive);
  FileHandle lock_ = kNoFile;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

// ---------------------------------------------------------------------- recovery
// What running the recovery on an archive did.
enum class ZipRecoveryOutcome {
  kNothingToDo,  // no journal beside the archive
  kNeverBegan,   // a journal of an edit that never touched the archive: removed
  kCompleted,    // the interrupted edit carried out to its end
  kUndone,       // the interrupted append taken back: the archive as it was
  kLeftAlone,    // a journal that is not this archive's: reported, left in place
  kFailed,       // completing or undoing failed; the journal stays
};
struct ZipRecovery {
  ZipRecoveryOutcome Outcome = ZipRecoveryOutcome::kNothingToDo;
  std::u16string Reason;  // why a journal was left alone or the recovery failed
};
// Recovers a pending edit of the archive under an exclusive hold and says
// what it did. ZIP_OK for kNothingToDo, kNeverBegan, kCompleted and kUndone.
int32_t ZIP_RecoverArchive(std::u16string_view ZipFile, ZipRecovery* Report);
// Told when a call, before its own work, completed or undid an interrupted
// edit of the archive it was given (outcome kCompleted or kUndone; a journal
// of an edit that never began is removed without a word), so that a front
// end can say so: the archive is not the one the interrupted call left. Not
// told for ZIP_RecoverArchive, whose caller has the report. Called on the
// calling thread; default none; the hook must not call the module.
using ZipRecoveryHook = void (*)(std::u16string_view ZipFile, ZipRecoveryOutcome outcome, void* context);
void ZIP_SetRecoveryHook(ZipRecoveryHook hook, void* context);

// Removes the temporary archives that killed additions left: those in the
// private temporary folder, and those beside ZipFile that were made for it
// ("<archive>_AddFileTemp-" and six letters or digits), but only regular
// files of this user with one name that no live process holds. Every
// addition sweeps first; front ends may call it before other edits.
void ZIP_SweepLeftovers(std::u16string_view ZipFile);

// ------------------------------------------------------------- why a call failed
// The cause of a refused or failed call, in words a user can act on, for a
// front end to show beside the status code: what stood in the way ("the disk
// is full"), the file it concerns (the journal's path where it is the
// journal) and the operating system's reason (strerror), each empty where
// there is none. Kept per thread: the first cause noted since the caller's
// last ZIP_ClearLastFailure wins, since the deepest failure is the most
// precise one and the callers that give up after it add nothing new.
// EditWaits: the call met an interrupted edit's journal (File) that it may
// not complete, as a reader without write access to the archive; a call
// with write access completes it.
struct ZipFailure {
  std::u16string What;
  std::u16string File;
  std::string System;
  bool EditWaits = false;
  std::u16string Archive;  // the archive whose edit waits
  bool empty() const { return What.empty(); }
};
void ZIP_ClearLastFailure();
ZipFailure ZIP_LastFailure();

// ------------------------------------------------------------------- raw inflate
int32_t ZLIB_InflatePayload(const uint8_t* InBuffer, uint32_t InSize, uint8_t* OutBuffer, uint32_t OutSize,
                            int32_t WindowBits);
std::u16string ZLIB_GetStatusText(int32_t code);
