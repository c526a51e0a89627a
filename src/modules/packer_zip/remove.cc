// Entry removal: cuts an entry's central header and its local part out of
// the archive in place, then corrects the end record and every directory
// header that pointed behind the removed data.
//
// Only an existing archive is opened (a missing one is a read failure and
// nothing is created). The archive's size and the entry's two ranges are
// checked before the first cut, so every refusal leaves the file untouched.
#include <string>

#include "modules/common_hex/common_hex.h"
#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_log.h"
#include "platform/files.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

// Closes the archive on every way out when this operation opened it.
class ArchiveHandle {
 public:
  ArchiveHandle() = default;
  ~ArchiveHandle() {
    if (owned_ && FileIsOpen(file_)) FileClose(file_);
  }
  ArchiveHandle(const ArchiveHandle&) = delete;
  ArchiveHandle& operator=(const ArchiveHandle&) = delete;
  void Borrow(FileHandle file) { file_ = file; }
  void Own(FileHandle file) {
    file_ = file;
    owned_ = true;
  }
  FileHandle get() const { return file_; }

 private:
  FileHandle file_ = kNoFile;
  bool owned_ = false;
};

int32_t RemoveEntry(std::u16string_view ZipFile, const std::u16string& name, FileHandle file) {
  const int64_t length = FileLength(file);
  if (length < 0 || length > ZIP_MAX_ARCHIVE_SIZE) {
    LogLazy(u"_ZIP_Remove (1655)", [&] {
      return u"ERROR! Archives of 2 GiB or more are not supported! Size >" + Dec(length) + u"<";
    });
    return ZIP_ERR_INVALID;
  }

  const int64_t found = _ZIP_FindEndRecord(file, length);
  if (found < 0) {
    LogLazy(u"_ZIP_Remove (1661)", [&] {
      return u"ERROR! No EndOfDirectory signature found >" + Dec(found) + u"< - Not a zip file?";
    });
    return ZIP_ERR_INVALID;
  }
  int32_t eocdPos = static_cast<int32_t>(found);

  EndOfCentralDirectory eocd;
  if (FileReadAt(file, eocdPos, eocd.Raw, eocd.Size) != static_cast<int64_t>(eocd.Size)) {
    LogLazy(u"_ZIP_Remove (1668)",
            [&] { return u"ERROR! Reading file EOCD >" + std::u16string(ZipFile) + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  if (eocd.NrOfDisk() != 0 || eocd.NrOfEntries() != eocd.NrOfTotalEntries()) {
    Log(u"_ZIP_Remove (1675)", u"ERROR! Currently only ZIP archives with 1 disk are supported!");
    return ZIP_ERR_MULTI_FILE;
  }

  MoveEntryData entry;
  ZipModeArgs args;
  args.EntryData = &entry;
  const int32_t located = _ZIP_Common(ZipFile, PKZIP_Mode_GetMoveEntryData, name, 0, args, file);
  if (located != ZIP_OK) {
    LogLazy(u"_ZIP_Remove (1684)",
            [&] { return u"ERROR! couldn't get data for to-be-removed entry >" + name + u"<"; });
    return located;
  }

  // The local part must lie in front of its header and both in front of the
  // end record; otherwise the second cut would no longer be where it was.
  const int64_t lfhEnd = int64_t{entry.LFHOffset} + entry.LFHSize;
  const int64_t cdhEnd = int64_t{entry.CDHOffset} + entry.CDHSize;
  if (entry.LFHOffset < 0 || entry.LFHSize <= 0 || entry.CDHSize < 46 || lfhEnd > entry.CDHOffset ||
      entry.CDHOffset < eocd.CDOffset() || cdhEnd > eocdPos) {
    LogLazy(u"_ZIP_Remove (1686)", [&] {
      return u"ERROR! Inconsistent archive layout! lfh offset >" + _ZIP_HexText(entry.LFHOffset) +
             u"< lfh size >" + _ZIP_HexText(entry.LFHSize) + u"< cdh offset >" +
             _ZIP_HexText(entry.CDHOffset) + u"< cdh size >" + _ZIP_HexText(entry.CDHSize) + u"<";
    });
    return ZIP_ERR_INVALID;
  }

  // The correcting walk after the cuts stops at a header that is not one, and
  // a local header of another entry inside the cut range would be cut with
  // it; so that such archives are refused untouched, the directory is walked
  // once before anything is cut.
  const int64_t walkEnd = int64_t{eocd.CDOffset()} + eocd.CDSize();
  int64_t walkPos = eocd.CDOffset();
  for (int32_t count = 0; walkPos < walkEnd && count < eocd.NrOfEntries(); ++count) {
    CentralDirectoryHeader cdh;
    if (_ZIP_VerifySignature(file, walkPos, ZIP_SIG_CDH) < 1 ||
        FileReadAt(file, walkPos, cdh.Raw, cdh.Size) != static_cast<int64_t>(cdh.Size)) {
      LogLazy(u"_ZIP_Remove (1688)",
              [&] { return u"ERROR! Wrong signature detected! (CDH) >" + _ZIP_HexText(walkPos) + u"<"; });
      return ZIP_ERR_SIGNATURE;
    }
    const int64_t local = cdh.LocalHeaderOffset();
    if (walkPos != entry.CDHOffset && local >= entry.LFHOffset && local < lfhEnd) {
      LogLazy(u"_ZIP_Remove (1689)", [&] {
        return u"ERROR! Another entry's local header lies inside the range to be removed! Offset >" +
               _ZIP_HexText(local) + u"<";
      });
      return ZIP_ERR_INVALID;
    }
    walkPos += 46 + int64_t{cdh.FilenameLength()} + cdh.ExtraLength() + cdh.CommentLength();
    // A header that runs past the directory overlaps the end record, which the
    // correction of its offset would then overwrite.
    if (walkPos > walkEnd || walkEnd > eocdPos) {
      LogLazy(u"_ZIP_Remove (1688)",
              [&] { return u"ERROR! Wrong signature detected! (CDH) >" + _ZIP_HexText(walkPos) + u"<"; });
      return ZIP_ERR_SIGNATURE;
    }
  }

  if (_ZIP_DropDataFromFileHdl(file, entry.CDHOffset, entry.CDHSize) != ZIP_OK) {
    Log(u"_ZIP_Remove (1691)", u"ERROR! Deleting CentralDirectoryHeader failed!");
    return ZIP_ERR_DELETE_DATA;
  }
  if (_ZIP_DropDataFromFileHdl(file, entry.LFHOffset, entry.LFHSize) != ZIP_OK) {
    Log(u"_ZIP_Remove (1699)", u"ERROR! Deleting LocalFileData failed!");
    return ZIP_ERR_DELETE_DATA;
  }

  eocd.SetNrOfEntries(static_cast<uint16_t>(eocd.NrOfEntries() - 1));
  eocd.SetNrOfTotalEntries(static_cast<uint16_t>(eocd.NrOfTotalEntries() - 1));
  eocd.SetCDOffset(eocd.CDOffset() - entry.LFHSize);
  eocd.SetCDSize(eocd.CDSize() - entry.CDHSize);
  eocdPos -= entry.LFHSize + entry.CDHSize;

  if (_ZIP_VerifySignature(file, eocdPos, ZIP_SIG_EOCD) < 1) {
    Log(u"_ZIP_Remove (1715)", u"ERROR! Wrong signature detected! (EOCD)");
    return ZIP_ERR_SIGNATURE;
  }
  if (FileWriteAt(file, eocdPos, eocd.Raw, eocd.Size) != static_cast<int64_t>(eocd.Size)) {
    Log(u"_ZIP_Remove (1722)", u"ERROR! Writing of corrected EndOfCentralDirectory failed!");
    return ZIP_ERR_WRITE_FILE;
  }

  const int64_t cdEnd = int64_t{eocd.CDOffset()} + eocd.CDSize();
  int64_t pos = eocd.CDOffset();
  for (int32_t count = 0; pos < cdEnd && count < eocd.NrOfEntries(); ++count) {
    // A header that is not one would have its bytes "corrected" into garbage.
    if (_ZIP_VerifySignature(file, pos, ZIP_SIG_CDH) < 1) {
      LogLazy(u"_ZIP_Remove (1733)",
              [&] { return u"ERROR! Wrong signature detected! (CDH) >" + _ZIP_HexText(pos) + u"<"; });
      return ZIP_ERR_SIGNATURE;
    }
    CentralDirectoryHeader cdh;
    if (FileReadAt(file, pos, cdh.Raw, cdh.Size) != static_cast<int64_t>(cdh.Size)) {
      LogLazy(u"_ZIP_Remove (1736)",
              [&] { return u"ERROR! Reading file CDH Remove >" + std::u16string(ZipFile) + u"<"; });
      return ZIP_ERR_READ_FILE;
    }
    if (cdh.LocalHeaderOffset() > entry.LFHOffset) {
      cdh.SetLocalHeaderOffset(cdh.LocalHeaderOffset() - entry.LFHSize);
      if (FileWriteAt(file, pos, cdh.Raw, cdh.Size) != static_cast<int64_t>(cdh.Size)) {
        LogLazy(u"_ZIP_Remove (1747)", [&] {
          return u"ERROR! Writing corrected CentralDirectoryHeader failed! >" + std::u16string(ZipFile) +
                 u"<";
        });
        return ZIP_ERR_WRITE_FILE;
      }
    }
    pos += 46 + int64_t{cdh.FilenameLength()} + cdh.ExtraLength() + cdh.CommentLength();
  }
  return ZIP_OK;
}

}  // namespace

int32_t _ZIP_Remove(std::u16string_view ZipFile, std::u16string_view FileToRemove, FileHandle PreFileHdl) {
  LogLazy(u"_ZIP_Remove (1634)", [&] {
    return u"************* _ZIP_Remove ************** ZipFile >" + std::u16string(ZipFile) +
           u"< FileToRemove >" + std::u16string(FileToRemove) + u"< PreFileHdl >" + Dec(PreFileHdl) + u"<";
  });
  std::u16string name(FileToRemove);
  for (auto& c : name) {
    if (c == u'\\') c = u'/';
  }

  ZipHold hold;
  const int32_t held = hold.Take(ZipFile, true);
  if (held != ZIP_OK) return held;
  ArchiveHandle archive;
  if (PreFileHdl != kNoFile) {
    LogLazy(u"_ZIP_Remove (1647)", [&] { return u"PreFileHdl is set! >" + Dec(PreFileHdl) + u"<"; });
    if (!FileIsOpen(PreFileHdl)) {
      Log(u"_ZIP_Remove (1651)", u"ERROR! PreFileHdl is not valid!!");
      return ZIP_ERR_READ_FILE;
    }
    archive.Borrow(PreFileHdl);
  } else {
    archive.Own(FileOpenExistingReadWrite(ZipFile, kShareRead));
    if (!FileIsOpen(archive.get())) {
      LogLazy(u"_ZIP_Remove (1642)",
              [&] { return u"ERROR! opening file >" + std::u16string(ZipFile) + u"< for write access"; });
      return ZIP_ERR_READ_FILE;
    }
  }
  return RemoveEntry(ZipFile, name, archive.get());
}
