#include "modules/zip_writer/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include "platform/codeset.h"
#include "platform/memory.h"

namespace {

constexpr int64_t kCopyChunk = 0x200000;
// With largeWrites, the output is written once this much has gathered.
constexpr int64_t kPendingLimit = 0x100000;

struct EntryFree {
  void operator()(struct archive_entry* entry) const { archive_entry_free(entry); }
};
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

// libarchive takes times as time_t, which is 32 bits wide in a 32-bit
// Windows build: a time past 2038 (or before 1901) there becomes the
// nearest one it can hold instead of wrapping around to the other end.
time_t ArchiveTime(int64_t seconds) {
  constexpr int64_t kLow = static_cast<int64_t>(std::numeric_limits<time_t>::min());
  constexpr int64_t kHigh = static_cast<int64_t>(std::numeric_limits<time_t>::max());
  return static_cast<time_t>(std::clamp(seconds, kLow, kHigh));
}

bool IsAscii(const std::string& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// libarchive's output: every piece goes to the file whole (FileWrite loops on
// short writes). After a write fails nothing more is written, so the file
// holds the entries before it; libarchive is still told that the bytes went,
// so that it ends its deflate stream itself (once told of a failure it
// leaves the stream and its buffers behind), and the writer reports the
// failure from then on.
struct ZipWriterOutput {
  static la_ssize_t Write(struct archive*, void* self, const void* buffer, size_t length) {
    static_cast<ZipWriter*>(self)->Take(buffer, static_cast<int64_t>(length));
    return static_cast<la_ssize_t>(length);
  }
};

// The general-purpose flag's bit 11: the name is UTF-8.
constexpr uint16_t kFlagUtf8Name = 1u << 11;

// Where bit 11 is marked by the writer itself (CodesetNamesByHeaderCharset):
// the format writes each local header's fixed 30 bytes in one piece while
// the header is written, and the central directory, the end records after
// it, at the close.
void ZipWriter::Take(const void* bytes, int64_t length) {
  if (markLocalHeader_ && length == 30 && std::memcmp(bytes, "PK\x03\x04", 4) == 0) {
    markLocalHeader_ = false;
    uint8_t header[30];
    std::memcpy(header, bytes, sizeof header);
    header[7] = static_cast<uint8_t>(header[7] | (kFlagUtf8Name >> 8));
    Put(header, sizeof header);
    return;
  }
  if (closing_) {
    closingBytes_.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
    return;
  }
  Put(bytes, length);
}

// Each central directory record (46 fixed bytes, then name, extra field and
// comment) whose name is one of the UTF-8 names gains bit 11.
void ZipWriter::MarkCentralDirectory() {
  size_t at = 0;
  std::string& cd = closingBytes_;
  while (at + 46 <= cd.size() && cd.compare(at, 4, "PK\x01\x02", 4) == 0) {
    auto u16 = [&cd](size_t where) {
      return static_cast<size_t>(static_cast<uint8_t>(cd[where]) | (static_cast<uint8_t>(cd[where + 1]) << 8));
    };
    const size_t nameLength = u16(at + 28), extraLength = u16(at + 30), commentLength = u16(at + 32);
    if (at + 46 + nameLength > cd.size()) break;
    if (utf8Names_.count(cd.substr(at + 46, nameLength)) != 0)
      cd[at + 9] = static_cast<char>(static_cast<uint8_t>(cd[at + 9]) | (kFlagUtf8Name >> 8));
    at += 46 + nameLength + extraLength + commentLength;
  }
}

void ZipWriter::Put(const void* bytes, int64_t length) {
  if (failed_) return;
  if (!largeWrites_) {
    if (FileWrite(file_, bytes, length) != length) failed_ = true;
    return;
  }
  pending_.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
  if (static_cast<int64_t>(pending_.size()) >= kPendingLimit) Flush();
}

void ZipWriter::Flush() {
  if (!failed_ && !pending_.empty()) {
    const int64_t want = static_cast<int64_t>(pending_.size());
    if (FileWrite(file_, pending_.data(), want) != want) failed_ = true;
  }
  pending_.clear();
}

int ZipWriter::Open(FileHandle file, bool largeWrites) {
  Close();
  if (!FileIsOpen(file)) return 0;
  struct archive* a = archive_write_new();
  if (a == nullptr) return 0;
  file_ = file;
  failed_ = false;
  largeWrites_ = largeWrites;
  pending_.clear();
  if (largeWrites) pending_.reserve(static_cast<size_t>(kPendingLimit) + 0x10000);
  // No block buffer (bytes per block 0): every piece the format writes goes
  // straight to the file, and nothing pads the end.
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_format_option(a, "zip", "compression-level", "6") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      archive_write_open2(a, this, nullptr, &ZipWriterOutput::Write, nullptr, nullptr) != ARCHIVE_OK) {
    archive_write_free(a);
    file_ = kNoFile;
    return 0;
  }
  archive_ = a;
  return 1;
}

int ZipWriter::Header(const ZipWriterEntry& entry, int64_t size) {
  if (archive_ == nullptr || failed_ || size < 0 || entry.name.empty()) return 0;
  EntryPtr e(archive_entry_new());
  if (!e) return 0;
  // The multibyte form is stored as it is: the writer is given no character
  // set, so it converts nothing.
  archive_entry_set_pathname(e.get(), entry.name.c_str());
  archive_entry_set_size(e.get(), size);
  switch (entry.kind) {
    case ZipWriterKind::kFile:
      archive_entry_set_filetype(e.get(), AE_IFREG);
      break;
    case ZipWriterKind::kFolder:
      archive_entry_set_filetype(e.get(), AE_IFDIR);
      break;
    case ZipWriterKind::kLink:
      // The writer stores the link's text as the entry's data itself, without deflating it.
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_set_symlink(e.get(), entry.linkTarget.c_str());
      break;
  }
  archive_entry_set_perm(e.get(), entry.mode & 07777);
  if (entry.times != nullptr) {
    archive_entry_set_mtime(e.get(), ArchiveTime(entry.times->modifiedSeconds), entry.times->modifiedNanos);
    archive_entry_set_atime(e.get(), ArchiveTime(entry.times->accessedSeconds), entry.times->accessedNanos);
    archive_entry_set_ctime(e.get(), ArchiveTime(entry.times->changedSeconds), entry.times->changedNanos);
  }
  // The owner is no part of an entry: the "ux" field holds user and group 0.
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  const bool utf8Name = entry.utf8 && !IsAscii(entry.name);
  if (CodesetNamesByHeaderCharset()) {
    // This libarchive would set bit 11 only through its "hdrcharset"
    // option, which holds for the whole archive and converts every name.
    // The name goes in as its bytes, which no character set converts here,
    // and the output marks bit 11 itself: in the local header now, in the
    // central directory when it is written (see Take). Under the "C"
    // character set the writer's own conversion leaves every byte as it is.
    const CodesetScope plain(false);
    if (!plain.ok()) return 0;
    markLocalHeader_ = utf8Name;
    if (utf8Name) utf8Names_.insert(entry.name);
    const int written = archive_write_header(archive_, e.get()) == ARCHIVE_OK ? 1 : 0;
    markLocalHeader_ = false;
    return written;
  }
  // The writer sets bit 11 for a name outside ASCII exactly when the
  // thread's character set is UTF-8, so the header is written under the
  // character set the entry asks for, whatever the process's locale is.
  const CodesetScope codeset(utf8Name);
  if (!codeset.ok()) return 0;
  return archive_write_header(archive_, e.get()) == ARCHIVE_OK ? 1 : 0;
}

int ZipWriter::FinishEntry() {
  // Ends the deflate stream and writes the descriptor now, not at the next
  // header: the entry is whole in the file (or, with largeWrites, in the
  // writer) when the add returns.
  return archive_write_finish_entry(archive_) == ARCHIVE_OK && !failed_ ? 1 : 0;
}

int ZipWriter::AddMemory(const ZipWriterEntry& entry, const uint8_t* data, int64_t size) {
  if (!Header(entry, size)) return 0;
  if (size > 0 && (data == nullptr || archive_write_data(archive_, data, static_cast<size_t>(size)) != size))
    return 0;
  return FinishEntry();
}

int ZipWriter::AddSpecial(const ZipWriterEntry& entry) {
  if (entry.kind == ZipWriterKind::kFile || entry.name.empty()) return 0;
  if (entry.kind == ZipWriterKind::kFolder && entry.name.back() != '/') return 0;
  // A link's text holds no zero byte (the writer takes it as a C string).
  if (entry.kind == ZipWriterKind::kLink &&
      (entry.linkTarget.empty() || entry.linkTarget.find('\0') != std::string::npos))
    return 0;
  if (!Header(entry, 0)) return 0;
  return FinishEntry();
}

int ZipWriter::AddFromFile(const ZipWriterEntry& entry, FileHandle source, int64_t size, bool wholeFile) {
  if (!FileIsOpen(source) || !Header(entry, size)) return 0;
  MemBlock chunk = MemAllocate(std::min(kCopyChunk, std::max<int64_t>(size, 1)));
  if (!chunk) return 0;
  int64_t written = 0;
  while (written < size) {
    const int64_t want = std::min(chunk.size(), size - written);
    const int64_t got = FileRead(source, chunk.data(), want);
    if (got <= 0) break;
    const la_ssize_t put = archive_write_data(archive_, chunk.data(), static_cast<size_t>(got));
    if (put > 0) written += put;
    if (put != got) break;
  }
  if (written != size) return 0;
  uint8_t more = 0;
  if (wholeFile && FileRead(source, &more, 1) != 0) return 0;
  return FinishEntry();
}

int ZipWriter::Close() {
  if (archive_ == nullptr) return 1;
  closing_ = !utf8Names_.empty();
  closingBytes_.clear();
  const bool closed = archive_write_close(archive_) == ARCHIVE_OK;
  if (closing_) {
    closing_ = false;
    MarkCentralDirectory();
    Put(closingBytes_.data(), static_cast<int64_t>(closingBytes_.size()));
    closingBytes_.clear();
  }
  utf8Names_.clear();
  Flush();
  const bool completed = closed && !failed_;
  archive_write_free(archive_);
  archive_ = nullptr;
  file_ = kNoFile;
  return completed ? 1 : 0;
}
