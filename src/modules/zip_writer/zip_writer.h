// zip_writer: a new ZIP archive written front to back with libarchive's ZIP
// writer, through a platform file handle.
//
// The one place where the program sets up libarchive's writer. The dump
// writes its sample archive with it, and packer_zip's addition writes its
// one-entry temporary archive with it. It is a unit of its own, not a part
// of packer_zip, because the dump must not depend on the editing module (its
// archive is written by the writer library alone) and the writer needs
// nothing of the editing module: only libarchive and the platform's files.
//
// Every archive: ZIP, deflate at level 6 (raw deflate, 15-bit window), sizes
// and CRC in a data descriptor after each entry's data (general-purpose
// bit 3), no padding at the end. Names are stored as exactly the bytes given,
// converted by no character set; bit 11 (UTF-8 name) is set when asked for
// and the name is not plain ASCII, never otherwise.
//
// By default nothing is held back: the writer has no block buffer, and each
// add ends its entry (the rest of the deflate stream and the descriptor)
// before it returns, so every entry added so far is in the file. What a
// reader finds if the process dies: the entries added so far, whole, without
// a central directory (a streaming reader reads them; one that starts at the
// directory refuses the file), plus perhaps the start of the entry being
// added; after Close, a complete archive. After a failed write (a full disk)
// nothing more is written: every later add and the close report the
// failure, and the file keeps the entries that were whole before it.
//
// Opened with `largeWrites`, for a file nobody else reads (an addition's
// private temporary archive), the writer gathers its output and writes it in
// pieces of 1 MiB: an add may return with its entry still in memory, and
// only Close puts the rest in the file. If the process dies, the file holds
// some whole pieces, perhaps ending inside an entry; nobody reads it then
// but the sweep that removes it. A failed write is reported by the next add
// that writes, or by Close; nothing after it is written.
//
// Where the writer marks bit 11 itself (CodesetNamesByHeaderCharset, on
// Windows), an archive with a UTF-8 name gets its central directory and end
// records gathered at Close and written in one piece: if the process dies
// during Close, the file is as it was before it (the entries, no directory)
// or holds part of the directory, as without the gathering.
//
// One ZipWriter is used by one thread at a time. The handle stays the
// caller's: the writer neither closes it nor moves it but by writing.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/files.h"

struct archive;

// What an entry stands for: the Unix file type in its external attributes.
enum class ZipWriterKind { kFile, kFolder, kLink };

// The header of one entry.
struct ZipWriterEntry {
  std::string name;      // stored as exactly these bytes ('/' between folders)
  bool utf8 = false;     // the name is UTF-8: bit 11 when it is not plain ASCII
  uint32_t mode = 0644;  // permission bits (the Unix mode in the external attributes)
  ZipWriterKind kind = ZipWriterKind::kFile;
  std::string linkTarget;  // kLink: the link's text, stored as the entry's data
  // Modification, access and change times (extended-timestamp field, DOS
  // date); null: none (DOS date 1980-01-01, the field just its flags byte).
  const FileInfo* times = nullptr;
};

class ZipWriter {
 public:
  ZipWriter() = default;
  ~ZipWriter() { Close(); }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an archive written through `file` (open for writing, at the
  // position where the archive is to begin; normally a new, empty file).
  // 1, or 0 when the writer cannot be set up. `largeWrites`: see above.
  int Open(FileHandle file, bool largeWrites = false);
  // A regular-file entry of `size` bytes from `data`. 1 when the writer took
  // them all and the entry is in the file (with largeWrites: in the writer).
  int AddMemory(const ZipWriterEntry& entry, const uint8_t* data, int64_t size);
  // A regular-file entry of `size` bytes read from `source` at its position,
  // in chunks of at most 2 MiB. With `wholeFile`, the source must end there
  // (a further read gives nothing); otherwise what follows is no part of the
  // entry. 1 when exactly `size` bytes went in and the entry is in the file.
  int AddFromFile(const ZipWriterEntry& entry, FileHandle source, int64_t size, bool wholeFile);
  // A folder entry (the name ends in '/', no data) or a symbolic link entry
  // (its text as the data, stored, not deflated), as `entry.kind` says; the
  // external attributes hold the Unix mode 040000 or 0120000 with the
  // permission bits. 1 when the entry is in the file.
  int AddSpecial(const ZipWriterEntry& entry);
  // Writes the central directory and the end record. 1 when the archive is
  // complete, 0 when it could not be (a write failed now or earlier). Closing
  // a closed writer does nothing and gives 1.
  int Close();
  bool IsOpen() const { return archive_ != nullptr; }

 private:
  int Header(const ZipWriterEntry& entry, int64_t size);
  int FinishEntry();
  void Take(const void* bytes, int64_t length);
  void MarkCentralDirectory();
  void Put(const void* bytes, int64_t length);
  void Flush();
  friend struct ZipWriterOutput;

  struct archive* archive_ = nullptr;
  FileHandle file_ = kNoFile;
  bool failed_ = false;
  bool largeWrites_ = false;
  std::string pending_;  // with largeWrites: output not yet written
  // Where the writer marks bit 11 itself (CodesetNamesByHeaderCharset): the
  // header being written has a UTF-8 name; the UTF-8 names so far; while
  // closing, the central directory and end records, marked before they go.
  bool markLocalHeader_ = false;
  std::set<std::string> utf8Names_;
  bool closing_ = false;
  std::string closingBytes_;
};
