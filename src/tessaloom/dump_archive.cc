#include "tessaloom/dump_archive.h"

#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/output.h"
#include "platform/text.h"

namespace {

// The name as the entry stores it (see the header).
ZipWriterEntry EntryNamed(std::u16string_view name) {
  ZipWriterEntry entry;
  if (TextHasNameEscapes(name)) {
    entry.name = TextToNameBytes(name);
    return entry;
  }
  bool oneByte = true;
  for (char16_t c : name) oneByte = oneByte && c < 256;
  if (!oneByte) {
    entry.name = TextToUtf8(name);
    entry.utf8 = true;
    return entry;
  }
  entry.name.reserve(name.size());
  for (char16_t c : name) entry.name += static_cast<char>(c);
  return entry;
}

}  // namespace

int DumpArchive::Create(std::u16string_view path) {
  Close();
  ScopedFile file(FileCreateNew(path, 0666));
  if (file.get() == kNoFile) return FileLastError() == kErrorFileExists ? kNameTaken : kFailed;
  if (!writer_.Open(file.get())) return kFailed;
  file_ = std::move(file);
  return kCreated;
}

int DumpArchive::AddMemory(std::u16string_view name, const uint8_t* data, int64_t size) {
  if (!writer_.IsOpen() || size < 0) return 0;
  return writer_.AddMemory(EntryNamed(name), data, size);
}

int DumpArchive::AddFile(std::u16string_view path, std::u16string_view name) {
  if (!writer_.IsOpen()) return 0;
  // The log, a file of the program's own: a link planted in its place would
  // put the file it leads to into the sample. Its writer keeps it open for
  // writing, so this reader lets others read, write and delete; a reader
  // that refused to share writing could not open it on Windows.
  const ScopedFile file(FileOpenRegularReadShared(path, kShareRead | kShareWrite | kShareDelete));
  if (file.get() == kNoFile) return 0;
  const int64_t size = FileLength(file.get());
  FileInfo info;
  if (size < 0 || !FileGetInfo(file.get(), &info)) return 0;
  ZipWriterEntry entry = EntryNamed(name);
  entry.mode = info.mode;
  entry.times = &info;
  // Only the length taken at the start: lines logged meanwhile are no part of this entry.
  return writer_.AddFromFile(entry, file.get(), size, false);
}

int DumpArchive::Close() {
  if (!writer_.IsOpen()) return 1;
  const int completed = writer_.Close();
  const ScopedFile closing(file_.release());
  return completed;
}
