// Adding a file or memory block: libarchive's ZIP writer compresses the new
// entry into a one-entry temporary archive, the edit engine fixes its date
// and UTF-8 flag there (mode 6), reads its ranges (mode 4) and copies it into
// the target (mode 5), replacing an entry of the same name or appending.
//
// The temporary archive is never shared: each addition makes its own, with a
// name nobody has used ("<target file name>_AddFileTemp-" and six random
// characters, created exclusively) and removes it however the addition ends.
// The ZIP writer (modules/zip_writer) writes it through the handle made
// here, since an open by name would make the file anew. For an existing target it lives in the
// per-user private temporary folder (mode 0600).
//
// A missing target is made crash-safely: the one-entry archive is written
// beside it under such a name and then given the target's name in one step
// that never replaces a file (RENAME_NOREPLACE), so nobody sees a half-made
// archive at the target's path. If the target appeared meanwhile, the
// addition goes on as one to an existing archive, with the file made beside
// it as the source. An empty target without a handle is replaced the same
// way, by a rename that replaces it.
//
// Names reach the writer as exact bytes, which it stores unconverted and
// without a UTF-8 flag of its own; mode 6 decides the flag from the name. A
// name holding name escapes (ZIP_EntryNameMatches) is stored as the bytes it
// stands for, without bit 11. A replace whose new name is
// the replaced entry's name as read keeps that entry's stored name bytes and
// its bit 11 (an 8-bit name of an older writer stays what every reader showed).
//
// Writes in order: the temporary archive and its header fix (a patch of
// journal_format.h, on the temporary archive, never the target); for a
// missing target, one rename (a reader finds no archive, then the whole one);
// for an existing one, the entry copy's: the redo (a replace) or the undo (an
// append) of journal_format.h, as copy_entry.cc says; the temporary
// archive's removal.
//
// ZIP_AddEntries64 compresses all its sources into one temporary archive
// (private folder; beside a missing or empty target, which it then becomes by
// the same rename), fixes their headers there without a journal, and hands
// their local parts to the one planner (remove.cc), whose head comment says
// what a reader finds after each of its writes: the undo of an append, or
// the redo where entries are replaced. Folder and link entries (ZipAddKind)
// are written into the same temporary archive by the writer and take the
// same way into the target: they bring no write of their own.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/common_string/common_string.h"
#include "modules/packer_zip/wide_plan.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "modules/zip_writer/zip_writer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

// A name's length field has 16 bits.
constexpr size_t kMaxNameBytes = 0xFFFF;

std::u16string WithSlashes(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out) {
    if (c == u'\\') c = u'/';
  }
  return out;
}

// The entry from an open file whose facts are `info`: its size and
// permission bits, its content in 2 MiB blocks; anything but exactly its
// size in bytes written is a failure.
bool AddFromHandle(ZipWriter* writer, ZipWriterEntry* entry, FileHandle source, const FileInfo& info) {
  if (info.kind != kKindRegular) return false;
  // Only the size and permission bits go into the entry. Its date is the one
  // the header fix writes into the DOS fields: a time-stamp extra field with
  // the file's own times would contradict it in every reader that prefers
  // that field.
  entry->mode = info.mode & 07777;
  return writer->AddFromFile(*entry, source, info.size, true) == 1;
}

// The same from a file named by its path; `size` gets its size.
bool AddFromFile(ZipWriter* writer, ZipWriterEntry* entry, std::u16string_view SourceFile,
                 int64_t* size = nullptr) {
  ScopedFile source(FileOpenRead(SourceFile, kZipShareArchive));
  if (!FileIsOpen(source.get())) return false;
  FileInfo info;
  if (!FileGetInfo(source.get(), &info)) return false;
  if (size != nullptr) *size = info.size;
  return AddFromHandle(writer, entry, source.get(), info);
}

// The temporary archive of one addition: removed when the addition ends,
// unless it has become the target. It is locked from its creation to its
// removal, and the addition's own calls on it find it held by this thread,
// so that a sweep of leftovers (ZIP_SweepLeftovers) in another process, or
// in this one, never takes a temporary archive that is in use.
class TempArchive {
 public:
  TempArchive() = default;
  ~TempArchive() { Remove(); }  // removed before the hold lets go
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;

  // A new file of a name of its own; kNoFile when none could be made. The
  // caller may close the handle: a duplicate keeps the lock.
  FileHandle Create(std::u16string_view prefix, uint32_t mode) {
    const FileHandle file = FileCreateUniqueHeld(prefix, mode, &path_);
    if (FileIsOpen(file)) hold_.Adopt(FileDuplicate(file));
    return file;
  }
  const std::u16string& path() const { return path_; }
  // It is the target now: nothing to remove, and it stays held to the end.
  void Placed() { path_.clear(); }
  // 1 when it is gone (or was never made).
  int Remove() {
    if (path_.empty()) return 1;
    const int removed = FileDelete(path_);
    path_.clear();
    return removed;
  }

 private:
  std::u16string path_;
  ZipHold hold_;
};

constexpr char16_t kTempMarker[] = u"_AddFileTemp-";
constexpr size_t kUniqueLength = 6;  // FileCreateUnique's letters and digits

// Whether `name` is `stem` (any stem when null) followed by the marker and a
// unique part: a temporary archive's name.
bool TempName(std::u16string_view name, const void* context) {
  const auto* stem = static_cast<const std::u16string*>(context);
  const std::u16string_view marker(kTempMarker);
  if (name.size() < marker.size() + kUniqueLength) return false;
  const size_t at = name.size() - kUniqueLength - marker.size();
  if (name.substr(at, marker.size()) != marker) return false;
  if (stem != nullptr && name.substr(0, at) != *stem) return false;
  if (stem == nullptr && at == 0) return false;
  for (char16_t c : name.substr(at + marker.size()))
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))) return false;
  return true;
}

// Why the temporary archive could not be made. The writer writes it on its
// own, past the file layer, so a file that stopped at the file size limit
// is what tells that cause.
void NoteTempFailure(FileHandle file, const std::u16string& path) {
  const int64_t limit = FileSizeLimit();
  if (limit >= 0 && FileLength(file) >= limit) {
    ZIP_NoteFailure(u"the file size limit (ulimit -f) of " + Dec(limit) + u" bytes is reached", path,
                     "File too large");
    return;
  }
  ZIP_NoteFailure(u"the new entry could not be written to the temporary archive", path);
}

bool NameTooLong(size_t bytes) {
  if (bytes <= kMaxNameBytes) return false;
  LogLazy(u"_ZIP_AddFileFromX (2147)", 0, [&] {
    return u"ERROR! Entry name longer than 65535 bytes in UTF-8 >" + Dec(static_cast<int64_t>(bytes)) + u"<";
  });
  return true;
}

// The one-entry archive written through `file` (open, empty), the entry
// named by the exact bytes `storedName`; `label` names the file in messages.
// The writer sets no bit 11: mode 6 decides the flag from the name.
int32_t WriteOneEntry(FileHandle file, std::u16string_view label, const uint8_t* Memory, int32_t MemorySize,
                      std::u16string_view SourceFile, const std::string& storedName) {
  ZipWriter writer;
  if (!writer.Open(file)) {
    LogLazy(u"_ZIP_AddFileFromX (2153)", 0,
            [&] { return u"ERROR! Couldn't create zip file >" + std::u16string(label) + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }

  ZipWriterEntry entry;
  entry.name = storedName;
  const bool fromMemory = MemorySize >= 1;
  const bool added = fromMemory ? Memory != nullptr && writer.AddMemory(entry, Memory, MemorySize) == 1
                                : AddFromFile(&writer, &entry, SourceFile);
  if (!added) {
    writer.Close();
    if (fromMemory) {
      LogLazy(u"_ZIP_AddFileFromX (2160)", 0,
              [&] { return u"ERROR! Couldn't add memory to zip! >" + std::u16string(label) + u"<"; });
    } else {
      Log(u"_ZIP_AddFileFromX (2168)", u"ERROR! Couldn't add file to zip!", 0);
    }
    return ZIP_ERR_ADDELEMENT;
  }
  // Closing writes the directory and the end record; without them there is no archive.
  if (!writer.Close()) {
    LogLazy(u"_ZIP_AddFileFromX (2153)", 0,
            [&] { return u"ERROR! Couldn't create zip file >" + std::u16string(label) + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  return ZIP_OK;
}

// The name under which a replace stores the new entry, and its bit 11. The
// entry replaced is the first whose name equals the new one without regard
// to case, or exactly with CaseSensitive 1 (as mode 5 finds it); when its name as read is exactly the new
// one, its stored bytes and bit 11 are kept, provided the temporary archive
// (where the writer sets no bit 11) reads those bytes as the same name too.
// Otherwise, and when the directory cannot be read whole (the copy will say
// why), the name is stored as given: UTF-8, bit 11 when not ASCII.
//
// The directory is read with one read and walked in memory: this runs before
// every addition to an archive, and a walk of header reads would cost as
// much again as the copy's own.
void ChooseStoredName(std::u16string_view ZipFile, FileHandle PreFileHdl, const std::u16string& name,
                      int32_t CaseSensitive, std::string* storedName, int32_t* utf8) {
  const FileHandle file = PreFileHdl != kNoFile ? PreFileHdl : FileOpenRead(ZipFile, kZipShareArchive);
  ZipEndRecord end;
  end.Length = FileLength(file);
  end.Offset = end.Length >= ZIP_EOCD_SIZE ? ZIP_FindEndRecord(file, end.Length) : -1;
  ZipDirectory dir;
  const bool read =
      end.Offset >= 0 &&
      FileReadAt(file, end.Offset, end.Eocd.Raw, end.Eocd.Size) == static_cast<int64_t>(end.Eocd.Size) &&
      end.Eocd.CDOffset() >= 0 && end.Eocd.CDSize() > 0 && end.Eocd.NrOfEntries() > 0 &&
      end.DirectoryEnd() <= end.Offset && dir.Read(file, end, false) == ZIP_OK;
  if (PreFileHdl == kNoFile && FileIsOpen(file)) FileClose(file);
  if (!read) return;

  // An entry stored under exactly the name's UTF-8 bytes is the one replaced
  // (mode 5 finds it so), also behind an 8-bit twin that reads alike.
  {
    const std::string utf8Bytes = TextToUtf8(name);
    ZipDirCursor scan(dir, end.Eocd);
    ZipDirEntry entry;
    do {
      if (scan.Read(&entry) != ZipHeaderState::kOk) break;
      if (entry.Name.substr(0, entry.Name.find('\0')) == utf8Bytes) {
        *utf8 = (entry.Fixed.Flags() & ZIP_FLAG_UTF8) != 0 ? 1 : 0;
        return;
      }
    } while (scan.Next(entry));
  }
  const std::u16string lower = TextToLower(name);
  ZipDirCursor cursor(dir, end.Eocd);
  ZipDirEntry entry;
  do {
    // Only headers whose fixed part and name lie inside the directory count.
    if (cursor.Read(&entry) != ZipHeaderState::kOk ||
        entry.Offset + ZIP_CDH_SIZE + entry.Fixed.FilenameLength() > end.DirectoryEnd())
      return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry.Name.data());
    const uint16_t nameLength = entry.Fixed.FilenameLength();
    int32_t status = ZIP_OK;
    const std::u16string stored = _ZIP_GetFilenameMem(bytes, 0, nameLength, entry.Fixed.Flags(), &status);
    if (CaseSensitive == 1 ? stored == name : TextToLower(stored) == lower) {
      const std::string raw(entry.Name);
      if (stored != name || raw.empty() || raw.find('\0') != std::string::npos ||
          _ZIP_GetFilenameMem(bytes, 0, nameLength, 0, &status) != name)
        return;
      *storedName = raw;
      *utf8 = (entry.Fixed.Flags() & ZIP_FLAG_UTF8) != 0 ? 1 : 0;
      LogLazy(u"_ZIP_AddFileFromX (2148)", 3, [&] {
        return u"Replaced entry keeps its stored name >" + name + u"< UTF8 >" + Dec(*utf8) + u"<";
      });
      return;
    }
  } while (cursor.Next(entry));
}

// Answered by PlaceNewArchive when the target is there after all.
constexpr int32_t kTargetAppeared = 2;

// Gives the finished one-entry archive `made` the target's name. A missing
// target is taken only while it is still missing; an empty one is replaced
// only while it is still empty. With synchronous writes the archive's bytes
// are durable before its name is, and the name before the call returns.
//
// Where the system refuses to replace a file that is open (Windows, even
// with every share mode granted), this thread's hold on the empty target
// (the call's own `hold`, or a caller's around the call) is what stands in
// the way: it is let go and the rename made once more. A rename that then
// succeeds found nobody with the target open, so no other editor can be
// inside it; one that took the target meanwhile keeps it open and the
// rename fails, reported as any other.
int32_t PlaceNewArchive(std::u16string_view ZipFile, const std::u16string& made, bool missing, ZipHold* hold) {
  if (ZIP_SyncWrites()) {
    const FileHandle h = FileOpenRead(made, kZipShareArchive);
    const bool synced = FileIsOpen(h) && FileSync(h);
    if (FileIsOpen(h)) FileClose(h);
    if (!synced) {
      LogLazy(u"_ZIP_AddFileFromX (2186)", 0, [&] { return u"ERROR! Couldn't sync file >" + made + u"<"; });
      return ZIP_ERR_WRITE_FILE;
    }
  }
  int placed = 0;
  if (missing) {
    placed = FileRenameNoReplace(made, ZipFile);
    if (!placed && FileLastError() == kErrorFileExists) return kTargetAppeared;
  } else {
    if (FileSizeQuery(ZipFile) != 0) return kTargetAppeared;
    placed = FileRenameReplace(made, ZipFile);
    if (!placed && FileLastError() == kErrorAccessDenied) {
      bool letGo = hold->holds();
      if (letGo)
        hold->Release();
      else
        letGo = ZipHold::ReleaseHeldHere(ZipFile);
      if (letGo) {
        if (FileSizeQuery(ZipFile) != 0) return kTargetAppeared;
        placed = FileRenameReplace(made, ZipFile);
      }
    }
  }
  if (!placed) {
    LogLazy(u"_ZIP_AddFileFromX (2187)", 0, [&] {
      return u"ERROR! Couldn't give the new archive its name >" + made + u"< >" + std::u16string(ZipFile) +
             u"<";
    });
    return ZIP_ERR_WRITE_FILE;
  }
  if (ZIP_SyncWrites()) FileSyncFolderOf(ZipFile);
  return ZIP_OK;
}

}  // namespace

int32_t ZIP_WriteTempArchive(std::u16string_view ZipTempFile, const uint8_t* Memory, int32_t MemorySize,
                              std::u16string_view SourceFile, std::u16string_view ZippedFilename) {
  const std::u16string name = WithSlashes(ZippedFilename);
  std::string storedName = TextToUtf8(name);
  ZIP_NameEscapedBytes(name, &storedName);
  if (NameTooLong(storedName.size())) return ZIP_ERR_WRONG_PARAMETER;
  // An older file of that name is not written over: it goes, and the new one
  // is made exclusively, never through a link planted in its place.
  if (FileSizeQuery(ZipTempFile) >= 0) FileDelete(ZipTempFile);
  const FileHandle file = FileCreatePrivate(ZipTempFile);
  if (!FileIsOpen(file)) {
    LogLazy(u"_ZIP_AddFileFromX (2153)", 0,
            [&] { return u"ERROR! Couldn't create zip file >" + std::u16string(ZipTempFile) + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  const int32_t result = WriteOneEntry(file, ZipTempFile, Memory, MemorySize, SourceFile, storedName);
  FileClose(file);
  return result;
}

int32_t _ZIP_ModifyHeader(std::u16string_view ZipFile, std::u16string_view Filename, int32_t FileDateTime,
                          int32_t UTF8, int32_t CaseSensitive) {
  ZipModeArgs args;
  args.FileDateTime = FileDateTime;
  args.UTF8 = UTF8;
  return _ZIP_Common(ZipFile, PKZIP_Mode_ModifyHeader, Filename, CaseSensitive, args, kNoFile);
}

int32_t _ZIP_AddFileFromX(std::u16string_view ZipFile, const uint8_t* Memory, int32_t MemorySize,
                          std::u16string_view SourceFile, std::u16string_view ZippedFilename,
                          FileHandle PreFileHdl, int32_t FileDateTime, int32_t CaseSensitive) {
  if (FileDateTime == -1) {
    const LocalDateTime now = ClockLocalNow();
    FileDateTime = ZIP_MakeDate(now.year, now.month, now.day, now.hour, now.minute, now.second);
  }
  const std::u16string name = WithSlashes(ZippedFilename);
  std::string storedName = TextToUtf8(name);
  ZIP_NameEscapedBytes(name, &storedName);
  if (NameTooLong(storedName.size())) return ZIP_ERR_WRONG_PARAMETER;

  // One addition at a time per archive, from the size read here to the last write.
  ZipHold hold;
  int32_t held = hold.Take(ZipFile, true);
  if (held != ZIP_OK) return held;
  ZIP_SweepLeftovers(ZipFile);
  const int64_t targetSize = FileSizeQuery(ZipFile);
  // A folder cannot become the archive, and is none to add to.
  auto refuseFolder = [&] {
    LogLazy(u"_ZIP_AddFileFromX (2153)", 0,
            [&] { return u"ERROR! Couldn't create zip file >" + std::u16string(ZipFile) + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  };
  if (targetSize == -2) return refuseFolder();
  // A missing target, or an empty one without a handle, becomes the one-entry archive itself.
  const bool direct = targetSize < 0 || (PreFileHdl == kNoFile && targetSize == 0);

  // The records hold signed 32-bit offsets: refuse what they cannot describe
  // before anything is written.
  const int64_t sourceSize = MemorySize >= 1 ? MemorySize : FileSizeQuery(SourceFile);
  if (targetSize > ZIP_MAX_ARCHIVE_SIZE || sourceSize > ZIP_MAX_ARCHIVE_SIZE) {
    LogLazy(u"_ZIP_AddFileFromX (2146)", 0, [&] {
      return u"ERROR! Archives of 2 GiB or more are not supported! Target >" + Dec(targetSize) +
             u"< Source >" + Dec(sourceSize) + u"<";
    });
    return ZIP_ERR_INVALID;
  }

  int32_t utf8 = CMSTR_NeedsUTF8(name);
  // A name that stands for bytes is stored as those bytes, and no reader may
  // take them for UTF-8 on the strength of bit 11.
  if (ZIP_NameEscapedBytes(name, &storedName)) {
    utf8 = 0;
  } else if (targetSize > 0) {
    ChooseStoredName(ZipFile, PreFileHdl, name, CaseSensitive, &storedName, &utf8);
  }

  TempArchive temp;
  FileHandle file = kNoFile;
  if (direct) {
    file = temp.Create(std::u16string(ZipFile) + kTempMarker, 0666);
    if (!FileIsOpen(file)) {
      ZIP_NoteFailure(u"the new archive cannot be created beside it",
                       std::u16string(ZipFile) + kTempMarker + u"XXXXXX");
      LogLazy(u"_ZIP_AddFileFromX (2153)", 0,
              [&] { return u"ERROR! Couldn't create zip file >" + std::u16string(ZipFile) + u"<"; });
      return ZIP_ERR_WRITE_FILE;
    }
  } else {
    // No private folder: a shared one would let others see or plant the file.
    const std::u16string folder = PathTempFolder();
    const std::u16string prefix = folder + PathFilePart(ZipFile) + kTempMarker;
    if (!folder.empty()) file = temp.Create(prefix, 0600);
    if (!FileIsOpen(file)) {
      if (folder.empty())
        ZIP_NoteFailure(u"no private temporary folder for the new entry", u"", "");
      else
        ZIP_NoteFailure(u"the temporary archive cannot be created", prefix + u"XXXXXX");
      LogLazy(u"_ZIP_AddFileFromX (2153)", 0,
              [&] { return u"ERROR! Couldn't create zip file >" + prefix + u"XXXXXX<"; });
      return ZIP_ERR_WRITE_FILE;
    }
  }
  const std::u16string ZipTempFile = temp.path();
  LogLazy(u"_ZIP_AddFileFromX (2150)", 3, [&] { return u"Createpack >" + ZipTempFile + u"<"; });
  int32_t result = WriteOneEntry(file, ZipTempFile, Memory, MemorySize, SourceFile, storedName);
  if (result != ZIP_OK) NoteTempFailure(file, ZipTempFile);
  FileClose(file);
  if (result != ZIP_OK) return result;

  if (FileSizeQuery(ZipTempFile) > ZIP_MAX_ARCHIVE_SIZE) {
    LogLazy(u"_ZIP_AddFileFromX (2172)", 0, [&] {
      return u"ERROR! Archives of 2 GiB or more are not supported! >" + ZipTempFile + u"< Size >" +
             Dec(FileSizeQuery(ZipTempFile)) + u"<";
    });
    return ZIP_ERR_INVALID;
  }

  if (_ZIP_ModifyHeader(ZipTempFile, name, FileDateTime, utf8, 0) != ZIP_OK) {
    LogLazy(u"_ZIP_AddFileFromX (2179)", 0, [&] {
      return u"ERROR! Couldn't modify header (FileDateTime / UTF8) in temp zip file >" + ZipTempFile + u"<";
    });
    return ZIP_ERR_WRITE_FILE;
  }
  LogLazy(u"_ZIP_AddFileFromX (2184)", 3,
          [&] { return u"ZipFile >" + std::u16string(ZipFile) + u"< ZipTempFile >" + ZipTempFile + u"<"; });

  FileHandle target = PreFileHdl;
  if (direct) {
    int32_t placed = PlaceNewArchive(ZipFile, ZipTempFile, targetSize < 0, &hold);
    if (placed == kTargetAppeared) {
      // Someone made the target while its archive was written: this becomes
      // an addition to theirs, which a handle given for a missing path does
      // not denote.
      if (FileSizeQuery(ZipFile) == -2) return refuseFolder();
      LogLazy(u"_ZIP_AddFileFromX (2185)", 3, [&] {
        return u"Target appeared while its archive was made - adding to it >" + std::u16string(ZipFile) +
               u"<";
      });
      if (targetSize < 0) target = kNoFile;
      held = hold.Take(ZipFile, true);
      if (held != ZIP_OK) return held;
      if (target == kNoFile && FileSizeQuery(ZipFile) == 0)
        placed = PlaceNewArchive(ZipFile, ZipTempFile, false, &hold);
    }
    if (placed == ZIP_OK) temp.Placed();
    if (placed != kTargetAppeared) return placed;
  }

  if (target != kNoFile && FileLength(target) == 0) {
    Log(u"_ZIP_AddFileFromX (2189)",
        u">>>>>>>>>>>>>>>>>>>> destination file has 0 size and prefilehdl is specified", 3);
    result = _ZIP_CopyDataFromFile2FileHdl(ZipTempFile, 0, FileSizeQuery(ZipTempFile), target, 0, 0);
    if (result != ZIP_OK) {
      LogLazy(u"_ZIP_AddFileFromX (2193)", 0, [&] {
        return u"ERROR! couldn't move data from temp file >" + ZipTempFile + u"< to PreFileHdl a";
      });
      return result;
    }
  } else {
    MoveEntryData EntryData;
    ZipModeArgs lookup;
    lookup.EntryData = &EntryData;
    result = _ZIP_Common(ZipTempFile, PKZIP_Mode_GetMoveEntryData, name, 0, lookup, kNoFile);
    if (result != ZIP_OK) {
      LogLazy(u"_ZIP_AddFileFromX (2203)", 0, [&] {
        return u"Error getting EntryData for >" + ZipTempFile + u"< File >" + std::u16string(ZippedFilename) +
               u"<";
      });
      return result;
    }
    LogLazy(u"_ZIP_AddFileFromX (2212)", 3, [&] {
      return u"EntryData >" + Dec(EntryData.LFHOffset) + u"< >" + Dec(EntryData.LFHSize) +
             u"< ZippedFilename >" + std::u16string(ZippedFilename) + u"<";
    });

    ZipModeArgs copy;
    copy.EntryData = &EntryData;
    copy.ReplaceFilename = &name;
    result = _ZIP_Common(ZipFile, PKZIP_Mode_CopyEntry_File2File, ZipTempFile, CaseSensitive, copy, target);
    if (result != ZIP_OK) {
      LogLazy(u"_ZIP_AddFileFromX (2215)", 0, [&] {
        return u"Error copying data file2file for >" + std::u16string(ZipFile) + u"< >" + ZipTempFile + u"<";
      });
      return result;
    }
  }

  if (!temp.Remove()) {
    LogLazy(u"_ZIP_AddFileFromX (2225)", 0,
            [&] { return u"ERROR! Couldn't delete temp file >" + ZipTempFile + u"<"; });
  }
  return result;
}

namespace {

// The date and UTF-8 flag of every entry of a temporary archive of several,
// in both its headers, without a walk per entry: the directory read once
// through its 64-bit facts, each local header rewritten with the central
// one's flags, CRC and sizes (the descriptor's), as the header fix of one
// entry does. The writes are few and large: the local headers in runs of up
// to the edit's chunk of the file (read whole, patched in memory, written
// back whole, the bytes between them unchanged), then the whole directory in
// one write.
// The temporary archive is private to this call, so its writes need no
// journal: if the process dies among them, nobody reads the file but the
// sweep that removes it. Fills `out` with the headers and the local parts'
// extent.
int32_t FixTempHeaders(FileHandle file, std::u16string_view label, const std::vector<ZipAddSource>& sources,
                       const std::vector<std::u16string>& names, ZipWideNew* out) {
  auto fail = [&] {
    LogLazy(u"_ZIP_AddFileFromX (2179)", 0, [&] {
      return u"ERROR! Couldn't modify header (FileDateTime / UTF8) in temp zip file >" +
             std::u16string(label) + u"<";
    });
    return ZIP_ERR_WRITE_FILE;
  };
  ZipWideArchive temp;
  temp.zip = std::u16string(label);
  temp.file = file;
  if (ZipWideLoad(temp) != ZIP_OK || temp.headers.size() != sources.size() || sources.empty()) return fail();
  const int64_t localEnd = temp.end.DirOffset();
  const ZipWideHeader& last = temp.headers[sources.size() - 1];
  const int64_t dirFrom = temp.headers[0].Offset;
  const int64_t dirTo = last.Offset + last.Extent();
  const uint8_t* dirBytes = dirTo > dirFrom ? temp.dir.At(dirFrom, dirTo - dirFrom) : nullptr;
  if (dirBytes == nullptr) return fail();
  std::string directory(reinterpret_cast<const char*>(dirBytes), static_cast<size_t>(dirTo - dirFrom));

  const int64_t runLimit = ZipEditChunk();
  std::string run;
  int64_t runFrom = 0;
  auto writeRun = [&] {
    const int64_t size = static_cast<int64_t>(run.size());
    const bool ok = size == 0 || FileWriteAt(file, runFrom, run.data(), size) == size;
    run.clear();
    return ok;
  };
  for (size_t i = 0; i < sources.size(); ++i) {
    const ZipWideHeader& h = temp.headers[i];
    CentralDirectoryHeader cdh = h.Fixed;
    const int64_t local = h.Wide.Offset;
    if (local < 0 || local + ZIP_LFH_SIZE > localEnd || h.Offset < dirFrom || h.Offset + ZIP_CDH_SIZE > dirTo)
      return fail();
    if (run.empty() || local < runFrom || local + ZIP_LFH_SIZE > runFrom + static_cast<int64_t>(run.size())) {
      if (!writeRun()) return fail();
      runFrom = local;
      const int64_t size = std::max<int64_t>(ZIP_LFH_SIZE, std::min(runLimit, localEnd - local));
      run.resize(static_cast<size_t>(size));
      if (FileReadAt(file, runFrom, run.data(), size) != size) return fail();
    }
    LocalFileHeader lfh;
    std::memcpy(lfh.Raw, run.data() + (local - runFrom), ZIP_LFH_SIZE);
    uint16_t dosDate = 0, dosTime = 0;
    _ZIP_DateToDosDateTime(sources[i].FileDateTime, &dosDate, &dosTime);
    // A name that stands for bytes is stored as those bytes, without bit 11.
    const bool utf8 = !TextHasNameEscapes(names[i]) && CMSTR_NeedsUTF8(names[i]);
    const uint16_t flags =
        static_cast<uint16_t>(utf8 ? (cdh.Flags() | ZIP_FLAG_UTF8) : (cdh.Flags() & ~ZIP_FLAG_UTF8));
    cdh.SetModDate(dosDate);
    cdh.SetModTime(dosTime);
    cdh.SetFlags(flags);
    lfh.SetModDate(dosDate);
    lfh.SetModTime(dosTime);
    lfh.SetFlags(flags);
    lfh.SetCRC32(cdh.CRC32());
    lfh.SetComprSize(cdh.ComprSize());
    lfh.SetUncomprSize(cdh.UncomprSize());
    std::memcpy(run.data() + (local - runFrom), lfh.Raw, ZIP_LFH_SIZE);
    std::memcpy(directory.data() + (h.Offset - dirFrom), cdh.Raw, ZIP_CDH_SIZE);
    std::string header(directory, static_cast<size_t>(h.Offset - dirFrom), static_cast<size_t>(h.Extent()));
    out->Headers.push_back(std::move(header));
    out->Offsets.push_back(local);
    out->Names.push_back(names[i]);
  }
  if (!writeRun()) return fail();
  const int64_t dirSize = static_cast<int64_t>(directory.size());
  if (FileWriteAt(file, dirFrom, directory.data(), dirSize) != dirSize) return fail();
  out->LocalFrom = 0;
  out->LocalSize = localEnd;
  return ZIP_OK;
}

}  // namespace

int32_t ZIP_AddEntries64(std::u16string_view ZipFile, const std::vector<ZipAddSource>& Sources,
                         int32_t CaseSensitive, const ZipAddOpener& Opener) {
  if (Sources.empty()) return ZIP_OK;
  std::vector<ZipAddSource> sources = Sources;
  std::vector<std::u16string> names;
  std::vector<std::string> stored;
  int64_t total = 0;
  auto setNow = [](ZipAddSource& a) {
    if (a.FileDateTime != -1) return;
    const LocalDateTime now = ClockLocalNow();
    a.FileDateTime = ZIP_MakeDate(now.year, now.month, now.day, now.hour, now.minute, now.second);
  };
  for (ZipAddSource& a : sources) {
    const bool special = a.Kind != ZipAddKind::kFile;
    const bool fromMemory = a.MemorySize >= 1 || special;
    // An opener may still give the date of a file it opens.
    if (fromMemory || !Opener) setNow(a);
    names.push_back(WithSlashes(a.Name));
    stored.push_back(TextToUtf8(names.back()));
    ZIP_NameEscapedBytes(names.back(), &stored.back());
    if (NameTooLong(stored.back().size())) return ZIP_ERR_WRONG_PARAMETER;
    total += special             ? static_cast<int64_t>(a.LinkTarget.size())
             : fromMemory        ? a.MemorySize
             : a.SourceSize >= 0 ? a.SourceSize
                                 : std::max<int64_t>(FileSizeQuery(a.SourceFile), 0);
  }

  ZipHold hold;
  int32_t held = hold.Take(ZipFile, true);
  if (held != ZIP_OK) return held;
  ZIP_SweepLeftovers(ZipFile);
  const int64_t targetSize = FileSizeQuery(ZipFile);
  const bool direct = targetSize <= 0;

  // One temporary archive for all of them: beside a target to be made, else
  // in the private folder.
  TempArchive temp;
  const std::u16string folder = PathTempFolder();
  const std::u16string prefix =
      direct ? std::u16string(ZipFile) + kTempMarker : folder + PathFilePart(ZipFile) + kTempMarker;
  FileHandle file = direct || !folder.empty() ? temp.Create(prefix, direct ? 0666 : 0600) : kNoFile;
  if (!FileIsOpen(file)) {
    ZIP_NoteFailure(u"the temporary archive cannot be created", prefix + u"XXXXXX");
    LogLazy(u"_ZIP_AddFileFromX (2153)", 0,
            [&] { return u"ERROR! Couldn't create zip file >" + prefix + u"XXXXXX<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  ScopedFile tempFile(file);
  const std::u16string ZipTempFile = temp.path();
  LogLazy(u"_ZIP_AddFileFromX (2150)", 3, [&] { return u"Createpack >" + ZipTempFile + u"<"; });
  {
    // Nobody else reads the temporary archive: the writer may gather its
    // output into large writes (zip_writer.h says what the file holds meanwhile).
    ZipWriter writer;
    if (!writer.Open(file, true)) {
      LogLazy(u"_ZIP_AddFileFromX (2153)", 0,
              [&] { return u"ERROR! Couldn't create zip file >" + ZipTempFile + u"<"; });
      return ZIP_ERR_WRITE_FILE;
    }
    int64_t compressed = 0;
    bool refused = false;  // the opener refused a file: the rest are only checked
    for (size_t i = 0; i < sources.size(); ++i) {
      ZipWriterEntry entry;
      entry.name = stored[i];
      ZipAddSource& a = sources[i];
      const bool special = a.Kind != ZipAddKind::kFile;
      const bool fromMemory = a.MemorySize >= 1 && !special;
      int64_t size = special ? static_cast<int64_t>(a.LinkTarget.size()) : fromMemory ? a.MemorySize : 0;
      bool added = false;
      if (special) {
        entry.kind = a.Kind == ZipAddKind::kFolder ? ZipWriterKind::kFolder : ZipWriterKind::kLink;
        entry.mode = a.Mode & 07777;
        entry.linkTarget = a.LinkTarget;
        added = !refused && writer.AddSpecial(entry) == 1;
      } else if (fromMemory) {
        added = !refused && a.Memory != nullptr && writer.AddMemory(entry, a.Memory, a.MemorySize) == 1;
      } else if (Opener) {
        FileInfo info;
        ScopedFile source(Opener(i, &info, &a.FileDateTime));
        if (!FileIsOpen(source.get())) {
          refused = true;
          continue;
        }
        if (refused) continue;
        setNow(a);
        size = info.size;
        added = AddFromHandle(&writer, &entry, source.get(), info);
      } else {
        added = AddFromFile(&writer, &entry, a.SourceFile, &size);
      }
      if (refused) continue;
      if (!added) {
        writer.Close();
        NoteTempFailure(file, ZipTempFile);
        if (fromMemory || special) {
          LogLazy(u"_ZIP_AddFileFromX (2160)", 0,
                  [&] { return u"ERROR! Couldn't add memory to zip! >" + ZipTempFile + u"<"; });
        } else {
          LogLazy(u"_ZIP_AddFileFromX (2168)", 0,
                  [&] { return u"ERROR! Couldn't add file to zip! >" + a.SourceFile + u"<"; });
        }
        return ZIP_ERR_ADDELEMENT;
      }
      compressed += size;
      ZipReportCompressed(static_cast<int64_t>(i + 1), static_cast<int64_t>(sources.size()), compressed,
                          total);
    }
    if (refused) {
      writer.Close();
      Log(u"_ZIP_AddFileFromX (2168)", u"ERROR! Couldn't add file to zip!", 0);
      return ZIP_ERR_ADDELEMENT;
    }
    if (!writer.Close()) {
      NoteTempFailure(file, ZipTempFile);
      LogLazy(u"_ZIP_AddFileFromX (2153)", 0,
              [&] { return u"ERROR! Couldn't create zip file >" + ZipTempFile + u"<"; });
      return ZIP_ERR_WRITE_FILE;
    }
  }
  ZipWideNew add;
  add.File = ZipTempFile;
  int32_t result = FixTempHeaders(file, ZipTempFile, sources, names, &add);
  if (result != ZIP_OK) return result;
  LogLazy(u"_ZIP_AddFileFromX (2184)", 3,
          [&] { return u"ZipFile >" + std::u16string(ZipFile) + u"< ZipTempFile >" + ZipTempFile + u"<"; });

  if (direct) {
    const int32_t placed = PlaceNewArchive(ZipFile, ZipTempFile, targetSize < 0, &hold);
    if (placed == ZIP_OK) temp.Placed();
    if (placed != kTargetAppeared) return placed;
    // Someone made the target meanwhile: an addition to theirs.
    held = hold.Take(ZipFile, true);
    if (held != ZIP_OK) return held;
  }
  // Held already: this hold takes nothing more.
  ZipHold nested;
  ZipWideArchive target;
  target.zip = std::u16string(ZipFile);
  ScopedFile targetFile;
  result = ZipWideOpenForEdit(target, nested, targetFile);
  if (result == ZIP_OK) result = ZipWideEdit(target, {}, &add, CaseSensitive);
  if (result != ZIP_OK) {
    LogLazy(u"_ZIP_AddFileFromX (2215)", 0, [&] {
      return u"Error copying data file2file for >" + std::u16string(ZipFile) + u"< >" + ZipTempFile + u"<";
    });
    return result;
  }
  if (!temp.Remove()) {
    LogLazy(u"_ZIP_AddFileFromX (2225)", 0,
            [&] { return u"ERROR! Couldn't delete temp file >" + ZipTempFile + u"<"; });
  }
  return ZIP_OK;
}

void ZIP_SweepLeftovers(std::u16string_view ZipFile) {
  // The private folder holds only this user's files: every temporary
  // archive there is one of ours, whatever its target.
  const std::u16string folder = PathTempFolder();
  if (!folder.empty()) FileSweepUnheld(folder, &TempName, nullptr);
  // Beside the target only those of its own name.
  const std::u16string stem = PathFilePart(ZipFile);
  if (!stem.empty()) FileSweepUnheld(PathFolderPart(ZipFile), &TempName, &stem);
}
