#include "tessaloom/dump_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr int64_t kCopyChunk = 2097152;

struct EntryFree {
  void operator()(struct archive_entry* entry) const { archive_entry_free(entry); }
};
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

// One byte per character: the writer stores the multibyte form of the name
// unchanged in the C locale, without the UTF-8 flag. A name that the listing
// could only give with characters standing for bytes of the POSIX name (a
// Latin-1 byte, a backslash) is stored as the disc's own bytes of the name, so
// the entry is named as the file is.
std::string EntryNameBytes(std::u16string_view name) {
  if (TextHasNameEscapes(name)) return TextToNameBytes(name);
  std::string bytes;
  bytes.reserve(name.size());
  for (char16_t c : name) bytes += c < 256 ? static_cast<char>(c) : '?';
  return bytes;
}

}  // namespace

int DumpArchive::Create(std::u16string_view path) {
  Close();
  (void)FileDelete(path);
  const std::string posix = PathToPosix(path);
  if (posix.empty()) return 0;
  struct archive* writer = archive_write_new();
  if (writer == nullptr) return 0;
  if (archive_write_set_format_zip(writer) != ARCHIVE_OK ||
      archive_write_set_format_option(writer, "zip", "compression-level", "6") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(writer, 1) != ARCHIVE_OK ||
      archive_write_open_filename(writer, posix.c_str()) != ARCHIVE_OK) {
    archive_write_free(writer);
    return 0;
  }
  archive_ = writer;
  return 1;
}

int DumpArchive::AddMemory(std::u16string_view name, const uint8_t* data, int64_t size) {
  if (archive_ == nullptr || size < 0) return 0;
  EntryPtr entry(archive_entry_new());
  if (!entry) return 0;
  archive_entry_copy_pathname(entry.get(), EntryNameBytes(name).c_str());
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK) return 0;
  const la_ssize_t written = archive_write_data(archive_, data, static_cast<size_t>(size));
  return written == size ? 1 : 0;
}

int DumpArchive::AddFile(std::u16string_view path, std::u16string_view name) {
  if (archive_ == nullptr) return 0;
  // The log, a file of the program's own: a link planted in its place would
  // put the file it leads to into the sample.
  const ScopedFile file(FileOpenRegularRead(path));
  if (file.get() == kNoFile) return 0;
  const int64_t size = FileLength(file.get());
  FileInfo info;
  if (size < 0 || !FileGetInfo(file.get(), &info)) return 0;

  EntryPtr entry(archive_entry_new());
  if (!entry) return 0;
  // The file's status: its times and permission bits.
  archive_entry_set_mtime(entry.get(), info.modifiedSeconds, info.modifiedNanos);
  archive_entry_set_atime(entry.get(), info.accessedSeconds, info.accessedNanos);
  archive_entry_set_ctime(entry.get(), info.changedSeconds, info.changedNanos);
  archive_entry_set_perm(entry.get(), info.mode);
  // The owner is no part of the sample: the "ux" field holds user and group 0,
  // not the ids of whoever ran the dump.
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  archive_entry_copy_pathname(entry.get(), EntryNameBytes(name).c_str());
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK) return 0;

  MemBlock chunk = MemAllocate(std::min(kCopyChunk, std::max<int64_t>(size, 1)));
  if (!chunk) return 0;
  int64_t written = 0;
  // Only the length taken at the start: lines logged meanwhile are no part of this entry.
  while (written < size) {
    const int64_t want = std::min(chunk.size(), size - written);
    const int64_t got = FileRead(file.get(), chunk.data(), want);
    if (got <= 0) break;
    const la_ssize_t put = archive_write_data(archive_, chunk.data(), static_cast<size_t>(got));
    if (put > 0) written += put;
    if (put != got) break;
  }
  return written == size ? 1 : 0;
}

int DumpArchive::Close() {
  if (archive_ == nullptr) return 1;
  const bool completed = archive_write_close(archive_) == ARCHIVE_OK;
  archive_write_free(archive_);
  archive_ = nullptr;
  return completed ? 1 : 0;
}
