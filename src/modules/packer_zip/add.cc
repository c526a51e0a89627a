// Adding a file or memory block: libarchive's ZIP writer compresses the new
// entry into a one-entry temporary archive, the edit engine fixes its date
// and UTF-8 flag there (mode 6), reads its ranges (mode 4) and copies it into
// the target (mode 5), replacing an entry of the same name or appending.
// A missing target, or an empty one without a handle, is written directly.
//
// The temporary archive lives in the per-user private temporary folder, named
// after the target's file name with "_AddFileTemp"; it is deleted after a
// successful copy and left behind after a failure, for the next addition to
// replace. Names reach the writer as their exact UTF-8 bytes: the writer is
// given no character set, so it converts nothing, and in the "C" locale it
// sets no UTF-8 flag of its own; mode 6 decides the flag from the name.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "modules/common_log/common_log.h"
#include "modules/common_string/common_string.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

constexpr int64_t kReadBlock = 0x200000;

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

class OwnedFile {
 public:
  explicit OwnedFile(FileHandle file) : file_(file) {}
  ~OwnedFile() {
    if (FileIsOpen(file_)) FileClose(file_);
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  FileHandle get() const { return file_; }

 private:
  FileHandle file_;
};

std::u16string WithSlashes(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out) {
    if (c == u'\\') c = u'/';
  }
  return out;
}

// The entry from a file: its size and permission bits, its content in 2 MiB blocks;
// anything but exactly its size in bytes written is a failure.
bool AddFromFile(archive* a, archive_entry* entry, std::u16string_view SourceFile) {
  OwnedFile source(FileOpenRead(SourceFile, kShareRead));
  if (!FileIsOpen(source.get())) return false;
  struct stat st;
  if (::fstat(FileDescriptor(source.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  archive_entry_copy_stat(entry, &st);
  // The entry's date is the one the header fix writes into the DOS fields;
  // a time-stamp extra field with the file's own times would contradict it
  // in every reader that prefers that field.
  archive_entry_unset_mtime(entry);
  archive_entry_unset_atime(entry);
  archive_entry_unset_ctime(entry);
  archive_entry_unset_birthtime(entry);
  archive_entry_set_filetype(entry, AE_IFREG);
  if (archive_write_header(a, entry) != ARCHIVE_OK) return false;

  MemBlock block = MemAllocate(kReadBlock);
  if (!block) return false;
  int64_t written = 0;
  for (;;) {
    const int64_t got = FileRead(source.get(), block.data(), kReadBlock);
    if (got <= 0) break;
    if (archive_write_data(a, block.data(), static_cast<size_t>(got)) != got) return false;
    written += got;
  }
  return written == static_cast<int64_t>(st.st_size);
}

bool AddFromMemory(archive* a, archive_entry* entry, const uint8_t* Memory, int32_t MemorySize) {
  archive_entry_set_size(entry, MemorySize);
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  if (archive_write_header(a, entry) != ARCHIVE_OK) return false;
  return archive_write_data(a, Memory, static_cast<size_t>(MemorySize)) == MemorySize;
}

}  // namespace

int32_t _ZIP_WriteTempArchive(std::u16string_view ZipTempFile, const uint8_t* Memory, int32_t MemorySize,
                              std::u16string_view SourceFile, std::u16string_view ZippedFilename) {
  const std::string posix = PathToPosix(ZipTempFile);
  ArchivePtr a(archive_write_new());
  // An older file of that name would otherwise be written over in place.
  if (FileSizeQuery(ZipTempFile) >= 0) FileDelete(ZipTempFile);
  if (posix.empty() || !a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_option(a.get(), "zip", "compression-level", "6") != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), posix.c_str()) != ARCHIVE_OK) {
    LogLazy(u"_ZIP_AddFileFromX (2153)", 0,
            [&] { return u"ERROR! Couldn't create zip file >" + std::u16string(ZipTempFile) + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }

  EntryPtr entry(archive_entry_new());
  const bool fromMemory = MemorySize >= 1;
  bool added = false;
  if (entry) {
    // The multibyte form is stored as it is; the UTF-8 setter would go
    // through the locale and lose every name outside ASCII in "C".
    archive_entry_set_pathname(entry.get(), TextToUtf8(WithSlashes(ZippedFilename)).c_str());
    added = fromMemory ? Memory != nullptr && AddFromMemory(a.get(), entry.get(), Memory, MemorySize)
                       : AddFromFile(a.get(), entry.get(), SourceFile);
  }
  if (!added) {
    archive_write_close(a.get());
    if (fromMemory) {
      LogLazy(u"_ZIP_AddFileFromX (2160)", 0,
              [&] { return u"ERROR! Couldn't add memory to zip! >" + std::u16string(ZipTempFile) + u"<"; });
    } else {
      Log(u"_ZIP_AddFileFromX (2168)", u"ERROR! Couldn't add file to zip!", 0);
    }
    return ZIP_ERR_ADDELEMENT;
  }
  // Closing writes the directory and the end record; without them there is no archive.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    LogLazy(u"_ZIP_AddFileFromX (2153)", 0,
            [&] { return u"ERROR! Couldn't create zip file >" + std::u16string(ZipTempFile) + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  return ZIP_OK;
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
                          FileHandle PreFileHdl, int32_t FileDateTime) {
  if (FileDateTime == -1) {
    const LocalDateTime now = ClockLocalNow();
    FileDateTime = _ZIP_MakeDate(now.year, now.month, now.day, now.hour, now.minute, now.second);
  }
  const std::u16string name = WithSlashes(ZippedFilename);

  // One addition at a time per archive, from the size read here to the last write.
  ZipHold hold;
  const int32_t held = hold.Take(ZipFile, true);
  if (held != ZIP_OK) return held;
  const int64_t targetSize = FileSizeQuery(ZipFile);
  std::u16string ZipTempFile;
  if (targetSize < 0 || (PreFileHdl == kNoFile && targetSize == 0)) {
    ZipTempFile = std::u16string(ZipFile);
  } else {
    const std::u16string folder = PathTempFolder();
    // No private folder: a shared one would let others plant the file.
    if (folder.empty()) {
      LogLazy(u"_ZIP_AddFileFromX (2153)", 0, [&] {
        return u"ERROR! Couldn't create zip file >" + PathFilePart(ZipFile) + u"_AddFileTemp<";
      });
      return ZIP_ERR_WRITE_FILE;
    }
    ZipTempFile = folder + PathFilePart(ZipFile) + u"_AddFileTemp";
  }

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

  LogLazy(u"_ZIP_AddFileFromX (2150)", 3, [&] { return u"Createpack >" + ZipTempFile + u"<"; });
  int32_t result = _ZIP_WriteTempArchive(ZipTempFile, Memory, MemorySize, SourceFile, name);
  if (result != ZIP_OK) return result;

  if (FileSizeQuery(ZipTempFile) > ZIP_MAX_ARCHIVE_SIZE) {
    LogLazy(u"_ZIP_AddFileFromX (2172)", 0, [&] {
      return u"ERROR! Archives of 2 GiB or more are not supported! >" + ZipTempFile + u"< Size >" +
             Dec(FileSizeQuery(ZipTempFile)) + u"<";
    });
    return ZIP_ERR_INVALID;
  }

  if (_ZIP_ModifyHeader(ZipTempFile, name, FileDateTime, CMSTR_NeedsUTF8(name), 0) != ZIP_OK) {
    LogLazy(u"_ZIP_AddFileFromX (2179)", 0, [&] {
      return u"ERROR! Couldn't modify header (FileDateTime / UTF8) in temp zip file >" + ZipTempFile + u"<";
    });
    return ZIP_ERR_WRITE_FILE;
  }
  LogLazy(u"_ZIP_AddFileFromX (2184)", 3,
          [&] { return u"ZipFile >" + std::u16string(ZipFile) + u"< ZipTempFile >" + ZipTempFile + u"<"; });
  if (ZipTempFile == ZipFile) return ZIP_OK;

  if (PreFileHdl != kNoFile && FileLength(PreFileHdl) == 0) {
    Log(u"_ZIP_AddFileFromX (2189)",
        u">>>>>>>>>>>>>>>>>>>> destination file has 0 size and prefilehdl is specified", 3);
    result = _ZIP_CopyDataFromFile2FileHdl(ZipTempFile, 0, FileSizeQuery(ZipTempFile), PreFileHdl, 0, 0);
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
    result = _ZIP_Common(ZipFile, PKZIP_Mode_CopyEntry_File2File, ZipTempFile, 0, copy, PreFileHdl);
    if (result != ZIP_OK) {
      LogLazy(u"_ZIP_AddFileFromX (2215)", 0, [&] {
        return u"Error copying data file2file for >" + std::u16string(ZipFile) + u"< >" + ZipTempFile + u"<";
      });
      return result;
    }
  }

  if (!FileDelete(ZipTempFile)) {
    LogLazy(u"_ZIP_AddFileFromX (2225)", 0,
            [&] { return u"ERROR! Couldn't delete temp file >" + ZipTempFile + u"<"; });
  }
  return result;
}
