// Entry copy between archives: the second half of the engine's mode 5.
//
// The entry's local part and central header are carried over byte for byte;
// nothing is decompressed. A replaced entry's local part is overwritten in
// place (the file grows or shrinks by the difference and every header behind
// it is corrected); an appended entry goes directly in front of the central
// directory, which in any archive is the one place where inserting bytes
// moves no local part and therefore needs no offset correction. Because the
// append point comes from the end record, an archive without entries takes
// a first entry like any other.
//
// Everything that can be checked is checked before the first write: sizes
// against the 2 GiB range of the signed 32-bit records, the layout of the
// directory and the end record, and the entry counter's 16 bits.
#include <string>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

// Refuses, before anything is written, an edit whose input or result does not
// fit the module's records or whose regions do not lie where they must.
int32_t CheckBeforeWriting(std::u16string_view SrcFile, FileHandle file, const EndOfCentralDirectory& eocd,
                           int32_t EOCDOffset, bool replace, const MoveEntryData& dst,
                           const MoveEntryData& src) {
  const int64_t dstLength = FileLength(file);
  const int64_t srcLength = FileSizeQuery(SrcFile);
  int64_t result = dstLength + src.LFHSize + src.CDHSize;
  if (replace) result -= int64_t{dst.LFHSize} + dst.CDHSize;
  if (dstLength < 0 || dstLength > ZIP_MAX_ARCHIVE_SIZE || srcLength > ZIP_MAX_ARCHIVE_SIZE ||
      result > ZIP_MAX_ARCHIVE_SIZE) {
    LogLazy(u"_ZIP_Common_CopyEntry_File2File (1401)", [&] {
      return u"ERROR! Archive of 2 GiB or more is not supported! Destination >" + Dec(dstLength) +
             u"< Source >" + Dec(srcLength) + u"< Result >" + Dec(result) + u"<";
    });
    return ZIP_ERR_INVALID;
  }

  const int64_t cdOffset = eocd.CDOffset();
  const int64_t cdSize = eocd.CDSize();
  const bool badDirectory = cdOffset < 0 || cdSize < 0 || cdOffset + cdSize > EOCDOffset;
  const bool badEntry =
      src.LFHSize <= 0 || src.CDHSize < ZIP_CDH_SIZE ||
      (replace && (dst.LFHOffset < 0 || dst.LFHSize <= 0 || int64_t{dst.LFHOffset} + dst.LFHSize > cdOffset ||
                   dst.CDHOffset < cdOffset || int64_t{dst.CDHOffset} + dst.CDHSize > cdOffset + cdSize));
  if (badDirectory || badEntry) {
    LogLazy(u"_ZIP_Common_CopyEntry_File2File (1403)", [&] {
      return u"ERROR! Inconsistent archive layout! CDOffset >" + _ZIP_HexText(cdOffset) + u"< CDSize >" +
             _ZIP_HexText(cdSize) + u"< EOCD >" + _ZIP_HexText(EOCDOffset) + u"< lfh offset >" +
             _ZIP_HexText(dst.LFHOffset) + u"< lfh size >" + _ZIP_HexText(dst.LFHSize) + u"<";
    });
    return ZIP_ERR_INVALID;
  }

  if (!replace && eocd.NrOfEntries() == 0xFFFF) {
    Log(u"_ZIP_Common_CopyEntry_File2File (1404)", u"ERROR! Archive holds the maximum of 65535 entries!");
    return ZIP_ERR_INVALID;
  }

  // A replace overwrites the old local range and then corrects the directory:
  // every header must be one (the correction stops at one that is not), and no
  // other entry's local header may lie inside the range that is overwritten.
  if (replace) {
    int64_t pos = cdOffset;
    for (int32_t count = 0; pos < cdOffset + cdSize && count < eocd.NrOfEntries(); ++count) {
      CentralDirectoryHeader cdh;
      if (_ZIP_VerifySignature(file, pos, ZIP_SIG_CDH) < 1 ||
          FileReadAt(file, pos, cdh.Raw, cdh.Size) != static_cast<int64_t>(cdh.Size)) {
        LogLazy(u"_ZIP_Common_CopyEntry_File2File (1405)",
                [&] { return u"ERROR! Wrong signature detected! (CDH) >" + _ZIP_HexText(pos) + u"<"; });
        return ZIP_ERR_SIGNATURE;
      }
      const int64_t local = cdh.LocalHeaderOffset();
      if (pos != dst.CDHOffset && local >= dst.LFHOffset && local < int64_t{dst.LFHOffset} + dst.LFHSize) {
        LogLazy(u"_ZIP_Common_CopyEntry_File2File (1406)", [&] {
          return u"ERROR! Another entry's local header lies inside the replaced range! Offset >" +
                 _ZIP_HexText(local) + u"<";
        });
        return ZIP_ERR_INVALID;
      }
      pos += cdh.Extent();
    }
  }
  return ZIP_OK;
}

// Shifts the LocalHeaderOffset of every header whose local part lay behind
// the replaced one; the directory has already moved by SizeDelta.
int32_t CorrectOffsets(std::u16string_view ZipFile, FileHandle file, const EndOfCentralDirectory& eocd,
                       const MoveEntryData& dst, int64_t SizeDelta) {
  const int64_t end = int64_t{eocd.CDOffset()} + eocd.CDSize() + SizeDelta;
  int64_t pos = int64_t{eocd.CDOffset()} + SizeDelta;
  int32_t count = 0;
  while (pos < end && count < eocd.NrOfEntries()) {
    if (_ZIP_VerifySignature(file, pos, ZIP_SIG_CDH) < 1) {
      LogLazy(u"_ZIP_Common_CopyEntry_File2File (1446)",
              [&] { return u"ERROR! Wrong signature detected! (CDH) a >" + _ZIP_HexText(pos) + u"<"; });
      return ZIP_ERR_SIGNATURE;
    }
    CentralDirectoryHeader cdh;
    if (FileReadAt(file, pos, cdh.Raw, cdh.Size) != static_cast<int64_t>(cdh.Size)) {
      LogLazy(u"_ZIP_Common_CopyEntry_File2File (1454)",
              [&] { return u"ERROR! Reading file CDH Remove >" + std::u16string(ZipFile) + u"<"; });
      return ZIP_ERR_READ_FILE;
    }
    if (cdh.LocalHeaderOffset() > dst.LFHOffset) {
      cdh.SetLocalHeaderOffset(static_cast<int32_t>(static_cast<uint32_t>(cdh.LocalHeaderOffset()) +
                                                    static_cast<uint32_t>(SizeDelta)));
      if (FileWriteAt(file, pos, cdh.Raw, cdh.Size) != static_cast<int64_t>(cdh.Size)) {
        LogLazy(u"_ZIP_Common_CopyEntry_File2File (1465)", [&] {
          return u"ERROR! Writing corrected CentralDirectoryHeader failed! >" + std::u16string(ZipFile) +
                 u"<";
        });
        return ZIP_ERR_WRITE_FILE;
      }
    } else {
      LogLazy(u"_ZIP_Common_CopyEntry_File2File (1471)", 4, [&] {
        int32_t status = ZIP_OK;
        const std::u16string name =
            _ZIP_GetFilename(file, pos + ZIP_CDH_SIZE, cdh.FilenameLength(), cdh.Flags(), &status);
        return u"entry >" + name + u"< has offset BEFORE the file that has been replaced";
      });
    }
    pos += cdh.Extent();
    ++count;
  }
  return ZIP_OK;
}

// Everything after the handle has been taken over; returns the status.
int32_t CopyEntry(std::u16string_view ZipFile, std::u16string_view SrcFile, FileHandle* FileHdl,
                  FileHandle PreFileHdl, EndOfCentralDirectory* Eocd, int32_t EOCDOffset,
                  std::u16string_view ReplaceFilename, std::u16string_view LastEntryName, bool replace,
                  const MoveEntryData& SrcEntry) {
  Log(u"_ZIP_Common_CopyEntry_File2File (1387)",
      u"########### GET DETAILS OF LAST/EXISTING ENTRY ##############");
  // Appending needs no neighbour: the new local part starts where the
  // directory starts now, as if an empty entry stood there.
  MoveEntryData dst;
  dst.LFHOffset = Eocd->CDOffset();
  dst.LFHSize = 0;
  if (replace) {
    ZipModeArgs args;
    args.EntryData = &dst;
    const int32_t status =
        _ZIP_Common(ZipFile, PKZIP_Mode_GetMoveEntryData, ReplaceFilename, 0, args, *FileHdl);
    if (status != ZIP_OK) {
      LogLazy(u"_ZIP_Common_CopyEntry_File2File (1398)", [&] {
        return u"ERROR! couldn't get data for latest entry >" + std::u16string(LastEntryName) + u"<";
      });
      return status;
    }
  } else {
    LogLazy(u"_ZIP_Common_CopyEntry_File2File (1399)", [&] {
      return u"Append in front of the central directory >" + _ZIP_HexText(dst.LFHOffset) + u"<";
    });
  }

  const int32_t checked = CheckBeforeWriting(SrcFile, *FileHdl, *Eocd, EOCDOffset, replace, dst, SrcEntry);
  if (checked != ZIP_OK) return checked;

  if (PreFileHdl == kNoFile) {
    FileClose(*FileHdl);
    *FileHdl = FileOpenExistingReadWrite(ZipFile, kShareRead);
    if (!FileIsOpen(*FileHdl)) {
      LogLazy(u"_ZIP_Common_CopyEntry_File2File (1407)",
              [&] { return u"ERROR! opening file >" + std::u16string(ZipFile) + u"< for write access"; });
      return ZIP_ERR_READ_FILE;
    }
  }
  const FileHandle file = *FileHdl;
  const EndOfCentralDirectory before = *Eocd;
  const int64_t cdOffset = before.CDOffset();
  const int64_t cdSize = before.CDSize();

  Log(u"_ZIP_Common_CopyEntry_File2File (1415)",
      u"############ COPY COMPRESSED DATA (LFH) FROM SRC #####################");
  const int64_t SizeDelta = replace ? int64_t{SrcEntry.LFHSize} - dst.LFHSize : 0;
  int32_t status = _ZIP_CopyDataFromFile2FileHdl(SrcFile, SrcEntry.LFHOffset, SrcEntry.LFHSize, file,
                                                 dst.LFHOffset, dst.LFHSize);
  if (status != ZIP_OK) {
    LogLazy(u"_ZIP_Common_CopyEntry_File2File (1432)", [&] {
      return u"ERROR! couldn't move data from file >" + std::u16string(SrcFile) + u"< to >" +
             std::u16string(ZipFile) + u"< a";
    });
    return status;
  }

  if (replace) {
    Log(u"_ZIP_Common_CopyEntry_File2File (1438)",
        u"############ MODIFY OFFSET ENTRIES in CDH'S #####################");
    status = CorrectOffsets(ZipFile, file, before, dst, SizeDelta);
    if (status != ZIP_OK) return status;
  }

  Log(u"_ZIP_Common_CopyEntry_File2File (1484)",
      u"############ COPY DIRECTORY ENTRY (CDH) FROM SRC #####################");
  int64_t cdhPos = 0;
  if (replace) {
    cdhPos = dst.CDHOffset + SizeDelta;
    if (_ZIP_VerifySignature(file, cdhPos, ZIP_SIG_CDH) < 1) {
      LogLazy(u"_ZIP_Common_CopyEntry_File2File (1491)",
              [&] { return u"ERROR! Wrong signature detected! (CDH) 65 >" + _ZIP_HexText(cdhPos) + u"<"; });
      return ZIP_ERR_SIGNATURE;
    }
    status = _ZIP_CopyDataFromFile2FileHdl(SrcFile, SrcEntry.CDHOffset, SrcEntry.CDHSize, file, cdhPos,
                                           dst.CDHSize);
  } else {
    // With no entries there is no header to find where the directory starts.
    if (before.NrOfEntries() > 0 &&
        _ZIP_VerifySignature(file, cdOffset + SrcEntry.LFHSize, ZIP_SIG_CDH) < 1) {
      Log(u"_ZIP_Common_CopyEntry_File2File (1505)", u"ERROR! Wrong signature detected! (CDH) 65");
      return ZIP_ERR_SIGNATURE;
    }
    cdhPos = cdOffset + SrcEntry.LFHSize + cdSize;
    status = _ZIP_CopyDataFromFile2FileHdl(SrcFile, SrcEntry.CDHOffset, SrcEntry.CDHSize, file, cdhPos, 0);
  }
  if (status != ZIP_OK) {
    LogLazy(u"_ZIP_Common_CopyEntry_File2File (1518)", [&] {
      return u"ERROR! couldn't move data from file >" + std::u16string(SrcFile) + u"< to >" +
             std::u16string(ZipFile) + u"< b";
    });
    return status;
  }

  Log(u"_ZIP_Common_CopyEntry_File2File (1522)",
      u"############ MODIFY OFFSET in DIRECTORY ENTRY (CDH) #####################");
  CentralDirectoryHeader placed;
  if (FileReadAt(file, cdhPos, placed.Raw, placed.Size) != static_cast<int64_t>(placed.Size)) {
    LogLazy(u"_ZIP_Common_CopyEntry_File2File (1526)",
            [&] { return u"ERROR! Reading file CDH Move >" + std::u16string(ZipFile) + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  const int32_t newOffset = replace ? dst.LFHOffset : dst.LFHOffset + dst.LFHSize;
  placed.SetLocalHeaderOffset(newOffset);
  LogLazy(u"_ZIP_Common_CopyEntry_File2File (1539)", [&] {
    return u"New offset for data >" + _ZIP_HexText(newOffset) + u"< lfh offset >" +
           _ZIP_HexText(dst.LFHOffset) + u"< lfh size >" + _ZIP_HexText(dst.LFHSize) + u"<";
  });
  if (FileWriteAt(file, cdhPos, placed.Raw, placed.Size) != static_cast<int64_t>(placed.Size)) {
    LogLazy(u"_ZIP_Common_CopyEntry_File2File (1543)", [&] {
      return u"ERROR! Writing corrected CentralDirectoryHeader failed! >" + std::u16string(ZipFile) + u"<";
    });
    return ZIP_ERR_WRITE_FILE;
  }

  int64_t eocdPos = 0;
  if (replace) {
    Eocd->SetCDOffset(static_cast<int32_t>(cdOffset + SizeDelta));
    Eocd->SetCDSize(static_cast<int32_t>(cdSize + SrcEntry.CDHSize - dst.CDHSize));
    eocdPos = EOCDOffset + SizeDelta + SrcEntry.CDHSize - dst.CDHSize;
  } else {
    Eocd->SetNrOfEntries(static_cast<uint16_t>(before.NrOfEntries() + 1));
    Eocd->SetNrOfTotalEntries(static_cast<uint16_t>(before.NrOfTotalEntries() + 1));
    Eocd->SetCDOffset(static_cast<int32_t>(cdOffset + SrcEntry.LFHSize));
    Eocd->SetCDSize(static_cast<int32_t>(cdSize + SrcEntry.CDHSize));
    eocdPos = int64_t{EOCDOffset} + SrcEntry.LFHSize + SrcEntry.CDHSize;
  }
  LogLazy(u"_ZIP_Common_CopyEntry_File2File (1562)", 4,
          [&] { return u"new CDH offset >" + _ZIP_HexText(Eocd->CDOffset()) + u"<"; });

  if (_ZIP_VerifySignature(file, eocdPos, ZIP_SIG_EOCD) < 1) {
    Log(u"_ZIP_Common_CopyEntry_File2File (1568)", u"ERROR! Wrong signature detected! (EOCD)");
    return ZIP_ERR_SIGNATURE;
  }
  if (FileWriteAt(file, eocdPos, Eocd->Raw, Eocd->Size) != static_cast<int64_t>(Eocd->Size)) {
    Log(u"_ZIP_Common_CopyEntry_File2File (1575)",
        u"ERROR! Writing of corrected EndOfCentralDirectory failed!");
    return ZIP_ERR_WRITE_FILE;
  }
  if (_ZIP_VerifySignature(file, eocdPos, ZIP_SIG_EOCD) < 1) {
    Log(u"_ZIP_Common_CopyEntry_File2File (1581)", u"ERROR! Wrong signature detected! (EOCD)");
    return ZIP_ERR_SIGNATURE;
  }
  return ZIP_OK;
}

}  // namespace

int32_t _ZIP_Common_CopyEntry_File2File(std::u16string_view ZipFile, std::u16string_view SrcFile,
                                        FileHandle* FileHdl, FileHandle PreFileHdl,
                                        EndOfCentralDirectory* Eocd, int32_t EOCDOffset,
                                        std::u16string_view ReplaceFilename,
                                        std::u16string_view LastEntryName, int32_t ReplaceEntry,
                                        const MoveEntryData& SrcEntry) {
  Log(u"_ZIP_Common_CopyEntry_File2File (1381)",
      u"################# CopyEntry-File2File-Section ##########################");
  if (FileHdl == nullptr || Eocd == nullptr) return ZIP_ERR_WRONG_PARAMETER;

  const int32_t status = CopyEntry(ZipFile, SrcFile, FileHdl, PreFileHdl, Eocd, EOCDOffset, ReplaceFilename,
                                   LastEntryName, ReplaceEntry == 1, SrcEntry);
  // The engine closes what is handed back on success; on failure nothing may
  // be left for it to close.
  if (status != ZIP_OK && PreFileHdl == kNoFile) {
    if (FileIsOpen(*FileHdl)) FileClose(*FileHdl);
    *FileHdl = kNoFile;
  }
  return status;
}
