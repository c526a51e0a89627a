// The dump's ZIP archive, written with libarchive's ZIP writer.
//
// Every entry is deflated at level 6 with the sizes in a data descriptor
// (general-purpose bit 3). Entry names are stored one byte per character, as
// the writer does in the C locale the program runs in: characters below 256
// as that byte, any other character as '?'; the UTF-8 flag is never set. A
// name holding characters that stand for bytes of a POSIX name (U+DC80..U+DCFF,
// U+F05C, see platform/text.h) is stored as that POSIX name's bytes.
// Memory entries are regular files 0644 without time stamps (DOS date
// 1980-01-01); a file entry takes the file's own status (times, mode) except
// its owner: every entry's Unix owner field ("ux") holds user and group 0.
//
// Not thread-safe: the dump serialises its use with the session lock.
#pragma once

#include <cstdint>
#include <string_view>

struct archive;

class DumpArchive {
 public:
  DumpArchive() = default;
  ~DumpArchive() { Close(); }
  DumpArchive(const DumpArchive&) = delete;
  DumpArchive& operator=(const DumpArchive&) = delete;

  // Deletes any file at `path` (the result is not looked at), then opens the
  // writer on it. 1, or 0 when the writer cannot be opened there.
  int Create(std::u16string_view path);
  // An entry of `size` bytes from `data`, written in one call. 1 when the writer took them all.
  int AddMemory(std::u16string_view name, const uint8_t* data, int64_t size);
  // An entry holding the file at `path` as its length was when it was opened,
  // copied in chunks of 2 MiB; the file is opened only when it is a regular
  // file, never through a link in its place (so a planted link cannot put the
  // file it leads to into the sample), and is closed again in every case
  // (POSIX has no share modes to ask for). 1 when every byte went in.
  int AddFile(std::u16string_view path, std::u16string_view name);
  // Finishes the last entry and writes the central directory and the end record.
  // 1 when the writer completed the archive, 0 when it could not (a write
  // failed now or earlier). Closing a closed archive does nothing and gives 1.
  int Close();
  bool IsOpen() const { return archive_ != nullptr; }

 private:
  struct archive* archive_ = nullptr;
};
