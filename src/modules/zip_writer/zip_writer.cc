#include "modules/zip_writer/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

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
    static_cast<ZipWriter*>(self)->Put(buffer, static_cast<int64_t>(length));
    return static_cast<la_ssize_t>(length);
  }
};

// Bit 11 is bit 3 of the flag word's high byte: offset 7 of a local header,
// 9 of a central one.
void ZipWriter::MarkUtf8(std::string* piece) {
  if (markLocal_) {
    // The local header is the first piece the entry's header writes, whole.
    if (piece->size() >= 30 && piece->compare(0, 4, "PK\x03\x04", 4) == 0) (*piece)[7] |= 0x08;
    markLocal_ = false;
    return;
  }
  static const char kCentral[4] = {'P', 'K', 1, 2};
  if (directory_ == Directory::kWaiting) {
    if (piece->size() < 4 || piece->compare(0, 4, kCentral, 4) != 0) return;
    directory_ = Directory::kReading;
  }
  size_t i = 0;
  while (directory_ == Directory::kReading && i < piece->size()) {
    if (skip_ > 0) {
      const int64_t take = std::min<int64_t>(skip_, static_cast<int64_t>(piece->size() - i));
      i += static_cast<size_t>(take);
      skip_ -= take;
      continue;
    }
    const char byte = (*piece)[i];
    if (headerAt_ < 4 && byte != kCentral[headerAt_]) {
      directory_ = Directory::kDone;  // the end records follow the last header
      return;
    }
    if (headerAt_ == 9 && headerIndex_ < marks_.size() && marks_[headerIndex_]) (*piece)[i] |= 0x08;
    if (headerAt_ >= 28 && headerAt_ < 34) headerLengths_[headerAt_ - 28] = static_cast<uint8_t>(byte);
    ++i;
    if (++headerAt_ == 46) {
      const auto le16 = [&](int at) { return headerLengths_[at] | headerLengths_[at + 1] << 8; };
      skip_ = le16(0) + le16(2) + le16(4);
      headerAt_ = 0;
      ++headerIndex_;
    }
  }
}

void ZipWriter::Put(const void* bytes, int64_t length) {
  if (failed_) return;
  std::string marked;
  if (markLocal_ || directory_ == Directory::kWaiting || directory_ == Directory::kReading) {
    marked.assign(static_cast<const char*>(bytes), static_cast<size_t>(length));
    MarkUtf8(&marked);
    bytes = marked.data();
  }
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
  marks_.clear();
  markLocal_ = false;
  directory_ = Directory::kNotYet;
  headerIndex_ = 0;
  headerAt_ = 0;
  skip_ = 0;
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
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), entry.mode & 07777);
  if (entry.times != nullptr) {
    archive_entry_set_mtime(e.get(), entry.times->modifiedSeconds, entry.times->modifiedNanos);
    archive_entry_set_atime(e.get(), entry.times->accessedSeconds, entry.times->accessedNanos);
    archive_entry_set_ctime(e.get(), entry.times->changedSeconds, entry.times->changedNanos);
  }
  // The owner is no part of an entry: the "ux" field holds user and group 0.
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  // The writer sets bit 11 for a name outside ASCII exactly when the
  // thread's character set is UTF-8, so the header is written under the
  // character set the entry asks for, whatever the process's locale is.
  // Where libarchive does not read it, the name's bytes go in under "C" and
  // the mark is the writer's own (see the header).
  const bool utf8 = entry.utf8 && !IsAscii(entry.name);
  const bool markOurselves = utf8 && !CodesetReachesLibraries();
  const CodesetScope codeset(utf8 && !markOurselves);
  if (!codeset.ok()) return 0;
  markLocal_ = markOurselves;
  const int written = archive_write_header(archive_, e.get());
  markLocal_ = false;
  if (written != ARCHIVE_OK) return 0;
  marks_.push_back(markOurselves);
  return 1;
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
  if (std::find(marks_.begin(), marks_.end(), true) != marks_.end()) directory_ = Directory::kWaiting;
  const bool closed = archive_write_close(archive_) == ARCHIVE_OK;
  directory_ = Directory::kDone;
  Flush();
  const bool completed = closed && !failed_;
  archive_write_free(archive_);
  archive_ = nullptr;
  file_ = kNoFile;
  return completed ? 1 : 0;
}
