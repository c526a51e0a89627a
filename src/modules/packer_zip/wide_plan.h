// The 64-bit view of an archive that the edits of many entries plan on, and
// the one planner they share (remove.cc). Internal to packer_zip.
//
// An archive is read whole before an edit: the end record (ZIP64 end record
// where a locator leads to one), the directory with what follows it, and
// every central header with its 64-bit sizes and local offset (ZIP64 extra
// field where a 32-bit field is saturated, else the field read unsigned).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/packer_zip/extra_fields.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/text.h"

namespace packer_zip_internal {

// One central header with its 64-bit values; its views point into the
// archive's directory block. Its name is decoded only where a match needs
// the text (ZipWideName): an edit of one entry of a large directory reads
// the stored bytes of the others and nothing more.
struct ZipWideHeader {
  size_t Index = 0;  // its place in the directory
  int64_t Offset = 0;
  CentralDirectoryHeader Fixed;
  std::string_view Name, Extra;
  ZipWideValues Wide;
  int64_t Extent() const { return Fixed.Extent(); }
};

// A header's name decoded by its flags, as the directory listing shows it.
std::u16string ZipWideName(const ZipWideHeader& h);

// The headers of a loaded archive: where each stands in the directory
// block, one flat list, and each read from the block when asked for (a
// value, checked when the archive was loaded). A directory of many entries
// costs its own bytes and eight more per entry.
class ZipWideHeaders {
 public:
  class Iterator {
   public:
    Iterator(const ZipWideHeaders* list, size_t i) : list_(list), i_(i) {}
    ZipWideHeader operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return i_ != other.i_; }

   private:
    const ZipWideHeaders* list_;
    size_t i_;
  };
  // Tied to its archive's block: not copied with it.
  ZipWideHeaders() = default;
  ZipWideHeaders(const ZipWideHeaders&) = delete;
  ZipWideHeaders& operator=(const ZipWideHeaders&) = delete;
  size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }
  ZipWideHeader operator[](size_t i) const;
  // Where the header stands, and its stored name: no more read than that.
  int64_t Position(size_t i) const { return at_[i]; }
  std::string_view Name(size_t i) const;
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, at_.size()); }
  // For the load: the block read, each header's position in turn.
  void Attach(const ZipDirectory* dir) { dir_ = dir; }
  void reserve(size_t n) { at_.reserve(n); }
  void push_back(int64_t position) { at_.push_back(position); }

 private:
  const ZipDirectory* dir_ = nullptr;
  std::vector<int64_t> at_;
};

struct ZipWideArchive {
  std::u16string zip;
  FileHandle file = kNoFile;
  ZipEndRecord end;
  ZipDirectory dir;
  ZipWideHeaders headers;
  std::vector<int64_t> locals;  // every header's local offset, sorted
  // The local offsets rise with the directory order (as every writer here
  // and most others lay an archive out): the local part in front of
  // headers[i]'s is headers[i - 1]'s.
  bool ordered = false;
};

// The end record, the directory with its tail, every header checked: they
// tile the directory up to the records that close the archive, and each
// names a local header in front of the directory. ZIP_OK or a status code,
// logged.
int32_t ZipWideLoad(ZipWideArchive& a);

// The exclusive hold taken, the archive opened for writing and loaded.
int32_t ZipWideOpenForEdit(ZipWideArchive& a, ZipHold& hold, ScopedFile& file);

// An entry's local part: header, name, extra field, data and descriptor (of
// any of its four forms), checked against the central header: signature,
// name, no other entry's local header inside it, in front of the directory.
struct ZipWideLocal {
  int64_t Offset = 0;
  int64_t Extent = 0;
  LocalFileHeader Fixed;
};
int32_t ZipWideLocate(const ZipWideArchive& a, const ZipWideHeader& h, ZipWideLocal* part);

// Sets the local header offset of a whole central header (fixed part, name,
// extra field, comment): in its ZIP64 field where it has the offset there;
// else in the 32-bit field while it fits; else the ZIP64 field takes it (made
// or extended, the 32-bit field saturated, version needed 4.5 at least).
// false when the extra field would grow past 65,535 bytes.
bool ZipWideSetOffset(std::string* header, int64_t offset);

// The records that close the archive behind a directory of `count` headers
// and `size` bytes at `offset`: a ZIP64 end record and locator exactly where
// a value does not fit its 16- or 32-bit field, then the end record with the
// old one's comment; what followed the old end record's comment too, unless
// `bare`.
void ZipWideEndRecords(std::string* out, const ZipWideArchive& a, int64_t count, int64_t offset, int64_t size,
                       bool bare);

// New entries for the planner: the local parts [LocalFrom, LocalFrom +
// LocalSize) of File, and for each its name as matched, its whole central
// header and its local offset in File.
struct ZipWideNew {
  std::u16string File;
  int64_t LocalFrom = 0;
  int64_t LocalSize = 0;
  std::vector<std::u16string> Names;
  std::vector<std::string> Headers;
  std::vector<int64_t> Offsets;
};

// A name looked for by an edit: an escaped name by its stored bytes, any
// other by its decoded text; once a header holds exactly its bytes (See),
// only such headers match.
class ZipNameWanted {
 public:
  explicit ZipNameWanted(const std::u16string& name) : name_(name), bytes_(TextToNameBytes(name)) {}
  // Whether this header holds exactly the name's bytes.
  bool See(std::string_view stored) {
    const bool holds = Holds(stored);
    byBytes_ = byBytes_ || holds;
    return holds;
  }
  // The header's name is decoded only when the bytes do not decide.
  bool Matches(const ZipWideHeader& h, int32_t CaseSensitive) const {
    if (CaseSensitive != 0 && CaseSensitive != 1) return false;
    if (byBytes_) return Holds(h.Name);
    return ZIP_NameMatches(h.Name, ZipWideName(h), name_, CaseSensitive);
  }
  // Whether some header seen holds exactly the name's bytes; then a header
  // matches when its stored name is those (MatchesBytes), no text needed.
  bool ByBytes() const { return byBytes_; }
  bool MatchesBytes(std::string_view stored) const { return Holds(stored); }

 private:
  // The stored name up to its first zero byte is the name's bytes: those
  // bytes, then the end or a zero byte (which the name's bytes do not hold).
  bool Holds(std::string_view stored) const {
    // Names of one directory mostly share their length and first bytes: the
    // last byte tells most of them apart before the comparison.
    if (zero_ || stored.size() < bytes_.size() || bytes_.empty() ||
        stored[bytes_.size() - 1] != bytes_.back() || stored.compare(0, bytes_.size(), bytes_) != 0)
      return false;
    return stored.size() == bytes_.size() || stored[bytes_.size()] == '\0';
  }
  std::u16string name_;
  std::string bytes_;
  bool zero_ = bytes_.find('\0') != std::string::npos;  // no stored name up to its zero byte holds it
  bool byBytes_ = false;
};

// One journalled edit of a loaded archive (held exclusively, open for
// writing): every entry of each name of `remove` goes (a name that matches
// none: ZIP_ERR_ENTRY_NOT_FOUND, nothing written), and the entries of `add`
// come in, each in the directory place of the first entry of its name, every
// entry of that name replaced, or behind the last header.
// With `byBytesOnly`, the names to remove are matched only by their stored
// bytes: where one is held by no header, *byBytesOnly is false and the edit
// answers ZIP_ERR_ENTRY_NOT_FOUND, nothing written or logged.
int32_t ZipWideEdit(ZipWideArchive& a, const std::vector<std::u16string>& remove, const ZipWideNew* add,
                    int32_t CaseSensitive, bool* byBytesOnly = nullptr);

// A file of the private temporary folder that lives (and is held) as long
// as this object: a plan's new local part. Named as the additions'
// temporary archives are (<archive>_AddFileTemp-...), so that a sweep takes
// the leftover of a killed call.
class ZipTempPart {
 public:
  ZipTempPart() = default;
  ~ZipTempPart();
  ZipTempPart(const ZipTempPart&) = delete;
  ZipTempPart& operator=(const ZipTempPart&) = delete;
  // Makes the file for an edit of `ZipFile`; false when no private folder
  // or no file can be had.
  bool Create(std::u16string_view ZipFile);
  FileHandle file() const { return file_; }
  const std::u16string& path() const { return path_; }

 private:
  FileHandle file_ = kNoFile;
  std::u16string path_;
};

}  // namespace packer_zip_internal
