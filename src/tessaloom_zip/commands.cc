// The commands of tessaloom-zip, each a thin layer over packer_zip.
#include "tessaloom_zip/commands.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace {

std::string g_detail;

int32_t Fail(int32_t status, const std::string& detail) {
  g_detail = detail;
  return status;
}

void Out(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

std::string Two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string DateText(int32_t date) {
  if (date == -1) return "-";
  const ZipDateParts p = _ZIP_DateParts(date);
  return std::to_string(p.year) + "-" + Two(p.month) + "-" + Two(p.day) + " " + Two(p.hour) + ":" +
         Two(p.minute) + ":" + Two(p.second);
}

}  // namespace

const std::string& ZipToolDetail() { return g_detail; }

int32_t ZipToolList(const std::u16string& archive) {
  std::vector<EntryInfo> entries;
  ZipModeArgs args;
  args.EntryList = &entries;
  const int32_t status = _ZIP_Common(archive, PKZIP_Mode_GetEntryList, u"", 0, args, kNoFile);
  if (status != ZIP_OK) return status;
  std::string text;
  // An entry name is outside text: a tab, a line break or a terminal sequence
  // in it is shown escaped, so it neither acts on the terminal nor breaks the
  // one-line-per-entry form.
  for (const EntryInfo& e : entries) {
    text += std::to_string(e.EntryNumber) + "\t" + TextToUtf8(TextEscapeForDisplay(e.Filename)) + "\t" +
            std::to_string(e.ComprSize) + "\t" + std::to_string(e.UncomprSize) + "\t" +
            DateText(e.FileDateTime) + "\t" + TextToUtf8(TextHex(static_cast<uint32_t>(e.CRC32), 8)) + "\n";
  }
  Out(text);
  return ZIP_OK;
}

int32_t ZipToolCheck(const std::u16string& archive, const std::u16string* entry) {
  ZipModeArgs args;
  const int32_t status = entry ? _ZIP_Common(archive, PKZIP_Mode_CheckEntry, *entry, 0, args, kNoFile)
                               : _ZIP_Common(archive, PKZIP_Mode_CheckArchive, u"", 0, args, kNoFile);
  if (status == ZIP_OK) Out(TextToUtf8(_ZIP_GetStatusText(status)) + "\n");
  return status;
}

int32_t ZipToolRemove(const std::u16string& archive, const std::u16string& entry) {
  EndSignalHold hold;
  return _ZIP_Remove(archive, entry, kNoFile);
}

int32_t ZipToolAdd(const std::u16string& archive, const std::u16string& file, const std::u16string& name,
                   int32_t date) {
  if (!file.empty()) {
    EndSignalHold hold;
    return _ZIP_AddFileFromX(archive, nullptr, 0, file, name, kNoFile, date);
  }

  std::string data;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
    data.append(chunk, got);
    if (data.size() > static_cast<size_t>(ZIP_MAX_ARCHIVE_SIZE))
      return Fail(ZIP_ERR_INVALID, "standard input holds 2 GiB or more");
  }
  if (std::ferror(stdin)) return Fail(ZIP_ERR_READ_FILE, "standard input could not be read");
  // Reading the input may be stopped; from here on the edit completes.
  EndSignalHold hold;
  if (!data.empty()) {
    return _ZIP_AddFileFromX(archive, reinterpret_cast<const uint8_t*>(data.data()),
                             static_cast<int32_t>(data.size()), u"", name, kNoFile, date);
  }
  // A memory block of 0 bytes means "take the file" to the module, so an
  // empty input becomes an empty file of our own in the private folder.
  const std::u16string folder = PathTempFolder();
  if (folder.empty()) return Fail(ZIP_ERR_WRITE_FILE, "no private temporary folder for the empty input");
  const std::u16string empty =
      folder + u"tessaloom-zip-stdin-" + TextFromInt(static_cast<int64_t>(::getpid()));
  FileDelete(empty);
  const FileHandle h = FileOpenReadWrite(empty, kShareNone);
  if (!FileIsOpen(h)) return Fail(ZIP_ERR_WRITE_FILE, "the empty input could not be staged");
  FileClose(h);
  const int32_t status = _ZIP_AddFileFromX(archive, nullptr, 0, empty, name, kNoFile, date);
  FileDelete(empty);
  return status;
}

int32_t ZipToolCopy(const std::u16string& target, const std::u16string& source, const std::u16string& entry) {
  EndSignalHold hold;
  MoveEntryData src;
  ZipModeArgs lookup;
  lookup.EntryData = &src;
  const int32_t found = _ZIP_Common(source, PKZIP_Mode_GetMoveEntryData, entry, 0, lookup, kNoFile);
  if (found != ZIP_OK) return Fail(found, "the entry was not taken from the source archive");
  ZipModeArgs copy;
  copy.EntryData = &src;
  copy.ReplaceFilename = &entry;
  return _ZIP_Common(target, PKZIP_Mode_CopyEntry_File2File, source, 0, copy, kNoFile);
}

int32_t ZipToolTouch(const std::u16string& archive, const std::u16string& entry, int32_t date, int32_t utf8) {
  EndSignalHold hold;
  return _ZIP_ModifyHeader(archive, entry, date, utf8, 0);
}

int32_t ZipToolExtract(const std::u16string& archive, const std::u16string& entry,
                       const std::u16string& outFile) {
  // One shared hold from finding the entry to reading its data, so that no
  // edit moves the data in between.
  ZipHold hold;
  const int32_t held = hold.Take(archive, false);
  if (held != ZIP_OK) return held;
  MoveEntryData e;
  ZipModeArgs args;
  args.EntryData = &e;
  const int32_t found = _ZIP_Common(archive, PKZIP_Mode_GetMoveEntryData, entry, 0, args, kNoFile);
  if (found != ZIP_OK) return found;
  if (e.ComprSize < 0 || e.UncomprSize < 0)
    return Fail(ZIP_ERR_INVALID, "negative sizes in the entry's headers");
  if (e.Method != 0 && e.Method != 8)
    return Fail(ZIP_ERR_INVALID, "compression method " + std::to_string(e.Method) + " is not supported");

  // One spare byte each, so that empty entries still have blocks to point at.
  MemBlock packed = MemAllocate(int64_t{e.ComprSize} + 1);
  MemBlock plain = MemAllocate(int64_t{e.UncomprSize} + 1);
  if (!packed || !plain) return Fail(ZIP_ERR_ALLOC_MEM, "the entry does not fit in memory");
  {
    ScopedFile in(FileOpenRead(archive, kShareRead));
    if (!FileIsOpen(in.get())) return ZIP_ERR_READ_FILE;
    if (e.ComprSize > 0 && FileReadAt(in.get(), e.DataOffset, packed.data(), e.ComprSize) != e.ComprSize)
      return Fail(ZIP_ERR_READ_FILE, "the entry's data ends early");
  }
  if (e.Method == 8) {
    const int32_t n = ZLIB_InflatePayload(packed.data(), static_cast<uint32_t>(e.ComprSize), plain.data(),
                                          static_cast<uint32_t>(e.UncomprSize), -15);
    if (n != e.UncomprSize)
      return Fail(ZIP_ERR_INFLATE_ERROR,
                  "inflate gave " + std::to_string(n) + " for " + std::to_string(e.UncomprSize) + " bytes");
  } else {
    if (e.ComprSize != e.UncomprSize) return Fail(ZIP_ERR_INVALID, "stored entry with two different sizes");
    std::copy(packed.data(), packed.data() + e.ComprSize, plain.data());
  }
  const uint32_t crc = static_cast<uint32_t>(crc32(0L, plain.data(), static_cast<uInt>(e.UncomprSize)));
  if (crc != static_cast<uint32_t>(e.CRC32)) {
    return Fail(ZIP_ERR_INVALID, "CRC-32 " + TextToUtf8(TextHex(crc, 8)) + " instead of " +
                                     TextToUtf8(TextHex(static_cast<uint32_t>(e.CRC32), 8)));
  }

  if (outFile.empty()) {
    if (std::fwrite(plain.data(), 1, static_cast<size_t>(e.UncomprSize), stdout) !=
        static_cast<size_t>(e.UncomprSize))
      return Fail(ZIP_ERR_WRITE_FILE, "standard output could not be written");
    return ZIP_OK;
  }
  const FileHandle out = FileOpenReadWrite(outFile, kShareRead);
  if (!FileIsOpen(out)) return Fail(ZIP_ERR_WRITE_FILE, "the output file could not be opened");
  bool ok = FileSeek(out, 0) != 0;
  if (ok && e.UncomprSize > 0) ok = FileWrite(out, plain.data(), e.UncomprSize) == e.UncomprSize;
  ok = ok && FileTruncate(out) != 0;
  FileClose(out);
  return ok ? ZIP_OK : Fail(ZIP_ERR_WRITE_FILE, "the output file could not be written");
}
