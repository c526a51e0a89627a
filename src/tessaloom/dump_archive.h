// The dump's ZIP archive: a new file beside the executable, written with the
// ZIP writer (modules/zip_writer) and never edited afterwards.
//
// The file is made exclusively under its name: an older file, a folder or a
// link planted there is never written through, replaced or deleted (it may
// be another run's archive); Create then answers that the name is taken.
//
// Entry names keep one byte per character where they can, as the writer
// stores them in the C locale the program runs in: a name of characters
// below 256 is those bytes, without the UTF-8 flag. A name holding a
// character from 256 up, which one byte cannot hold, is stored as UTF-8 with
// the UTF-8 flag (bit 11), so that no two names become alike. A name holding
// characters that stand for bytes of a POSIX name (U+DC80..U+DCFF, U+F05C,
// see platform/text.h) is stored as that POSIX name's bytes, without the flag.
// Memory entries are regular files 0644 without time stamps (DOS date
// 1980-01-01); a file entry takes the file's own status (times, mode) except
// its owner: every entry's Unix owner field ("ux") holds user and group 0.
//
// Each add returns with its entry whole in the file (see zip_writer.h for
// what a reader finds at any moment). Not thread-safe: the dump serialises
// its use with the session lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "modules/zip_writer/zip_writer.h"
#include "platform/files.h"

class DumpArchive {
 public:
  enum CreateResult : int { kFailed = 0, kCreated = 1, kNameTaken = 2 };

  DumpArchive() = default;
  ~DumpArchive() { Close(); }
  DumpArchive(const DumpArchive&) = delete;
  DumpArchive& operator=(const DumpArchive&) = delete;

  // Makes a new file at `path` (never over anything of that name) and opens
  // the writer on it: kCreated, kNameTaken, or kFailed.
  int Create(std::u16string_view path);
  // An entry of `size` bytes from `data`, written in one call. 1 when the writer took them all.
  int AddMemory(std::u16string_view name, const uint8_t* data, int64_t size);
  // An entry holding the file at `path` as its length was when it was opened,
  // copied in chunks of 2 MiB; the file is opened only when it is a regular
  // file, never through a link in its place (so a planted link cannot put the
  // file it leads to into the sample), and is closed again in every case
  // (POSIX has no share modes to ask for). 1 when every byte went in.
  int AddFile(std::u16string_view path, std::u16string_view name);
  // Finishes the archive with the central directory and the end record, and
  // closes its file. 1 when the writer completed the archive, 0 when it could
  // not (a write failed now or earlier). Closing a closed archive does
  // nothing and gives 1.
  int Close();
  bool IsOpen() const { return writer_.IsOpen(); }

 private:
  ZipWriter writer_;
  ScopedFile file_;
};
