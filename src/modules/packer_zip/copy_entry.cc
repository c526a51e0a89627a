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
// Everything is decided before the first write: sizes against the 2 GiB range
// of the signed 32-bit records, the entry counter's 16 bits, the whole
// directory and layout of the target and of the source, and the entry's
// place in the source's directory. Then the new directory is built in memory
// (offsets shifted, the replaced header swapped for the source's, or the new
// one added at the end; the end record corrected), and the edit is one plan
// for ZIP_ApplyEdit: the source's local range in place of the old one (or
// in front of the directory), the local parts behind it moved by the
// difference, the new directory and end record behind them.
//
// Writes: a replace is the redo of journal_format.h (the journal holds a
// copy of the new local part): up to R3 the archive as it was, in R4 and R5
// a damaged archive that the next call's recovery completes, then the edited
// one. An append moves nothing and is the undo: U4 leaves no directory (the
// recovery puts the old one back: the archive as it was), U5 the edited
// archive (the recovery writes the new tail again).
#include <algorithm>
#include <optional>
#include <string>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/wide_plan.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

std::u16string Text(std::u16string_view text) { return std::u16string(text); }

// What the target's layout check refuses.
const ZipLayoutMessages kTargetLayout = {
    3,
    {u"_ZIP_Common_CopyEntry_File2File (1405)", ZIP_ERR_SIGNATURE,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Wrong signature detected! (CDH) >" + _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Common_CopyEntry_File2File (1408)", ZIP_ERR_ZIP64,
     [](const ZipLayoutFacts&) { return Text(u"ERROR! ZIP64 File detected - is not supported!"); }},
    {u"_ZIP_Common_CopyEntry_File2File (1409)", ZIP_ERR_SIGNATURE,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Wrong signature detected! (LFH) >" + _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Common_CopyEntry_File2File (1410)", ZIP_ERR_READ_FILE,
     [](const ZipLayoutFacts& f) { return u"ERROR! Reading file LFH >" + Text(f.ZipFile) + u"<"; }},
    {u"_ZIP_Common_CopyEntry_File2File (1411)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Different Filenames detected! CDH >" + f.CentralName + u"< LFH >" + f.LocalName + u"<";
     }},
    {u"_ZIP_Common_CopyEntry_File2File (1406)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Another entry's local header lies inside the replaced range! Offset >" +
              _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Common_CopyEntry_File2File (1402)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Inconsistent archive layout! Local parts overlap at >" + _ZIP_HexText(f.Position) +
              u"<";
     }},
};

// The source's end record: the copy reads from it what it writes into the target.
const ZipEndMessage kSourceSize = {u"_ZIP_Common_CopyEntry_File2File (1412)", ZIP_ERR_INVALID,
                                   [](const ZipEndFacts& f) {
                                     return u"ERROR! Source archive of 2 GiB or more is not supported! >" +
                                            Text(f.ZipFile) + u"< Size >" + Dec(f.Length) + u"<";
                                   }};
const ZipEndMessage kSourceDisks = {
    u"_ZIP_Common_CopyEntry_File2File (1417)", ZIP_ERR_MULTI_FILE, [](const ZipEndFacts& f) {
      return u"ERROR! Source >" + Text(f.ZipFile) + u"< - only ZIP archives with 1 disk are supported!";
    }};
const ZipEndMessages kSourceEnd = {
    3,
    kSourceSize,
    kSourceSize,
    {u"_ZIP_Common_CopyEntry_File2File (1414)", ZIP_ERR_INVALID,
     [](const ZipEndFacts& f) {
       return u"ERROR! No EndOfDirectory signature found in the source >" + Text(f.ZipFile) + u"< >" +
              Dec(f.Found) + u"<";
     }},
    nullptr,
    {u"_ZIP_Common_CopyEntry_File2File (1416)", ZIP_ERR_READ_FILE,
     [](const ZipEndFacts& f) { return u"ERROR! Reading source EOCD >" + Text(f.ZipFile) + u"<"; }},
    kSourceDisks,
    kSourceDisks,
    {u"_ZIP_Common_CopyEntry_File2File (1418)", ZIP_ERR_ZIP64,
     [](const ZipEndFacts&) { return Text(u"ERROR! ZIP64 File detected - is not supported! (source)"); }},
};

const ZipLayoutMessages kSourceLayout = {
    3,
    {u"_ZIP_Common_CopyEntry_File2File (1419)", ZIP_ERR_SIGNATURE,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Wrong signature detected! (CDH) source >" + _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Common_CopyEntry_File2File (1420)", ZIP_ERR_ZIP64,
     [](const ZipLayoutFacts&) { return Text(u"ERROR! ZIP64 File detected - is not supported! (source)"); }},
    {u"_ZIP_Common_CopyEntry_File2File (1421)", ZIP_ERR_SIGNATURE,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Wrong signature detected! (LFH) source >" + _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Common_CopyEntry_File2File (1422)", ZIP_ERR_READ_FILE,
     [](const ZipLayoutFacts& f) { return u"ERROR! Reading source LFH >" + Text(f.ZipFile) + u"<"; }},
    {u"_ZIP_Common_CopyEntry_File2File (1423)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Different Filenames detected in the source! CDH >" + f.CentralName + u"< LFH >" +
              f.LocalName + u"<";
     }},
    {u"_ZIP_Common_CopyEntry_File2File (1424)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Another entry's local header lies inside the source range! Offset >" +
              _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Common_CopyEntry_File2File (1425)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Inconsistent source layout! Local parts overlap at >" + _ZIP_HexText(f.Position) +
              u"<";
     }},
};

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
  return ZIP_OK;
}

// The source as the copy reads it: its end record, its whole directory and
// layout, the entry one of its headers with the ranges mode 4 gave. Hands
// back the entry's central header with its name, extra field and comment.
int32_t CheckSource(std::u16string_view SrcFile, const MoveEntryData& src, std::string* header) {
  ScopedFile source(FileOpenRead(SrcFile, kZipShareArchive));
  if (!FileIsOpen(source.get())) {
    LogLazy(u"_ZIP_Common_CopyEntry_File2File (1413)",
            [&] { return u"ERROR! Couldn't read source file >" + Text(SrcFile) + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  ZipEndRecord end;
  int32_t status = ZIP_ReadEndRecord(source.get(), SrcFile, kSourceEnd, true, &end);
  if (status != ZIP_OK) return status;
  ZipDirectory dir;
  status = dir.Read(source.get(), end, false);
  if (status != ZIP_OK) {
    LogLazy(u"_ZIP_Common_CopyEntry_File2File (1426)", [&] {
      return u"ERROR! Reading source CDH >" + Text(SrcFile) + u"< >" + _ZIP_GetStatusText(status) + u"<";
    });
    return status;
  }
  status = ZIP_CheckLayout(source.get(), SrcFile, dir, end, ZIP_Edited(src), kSourceLayout);
  if (status != ZIP_OK) return status;
  const uint8_t* bytes = dir.At(src.CDHOffset, src.CDHSize);
  header->assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(src.CDHSize));
  return ZIP_OK;
}

// Everything after the handle has been taken over; returns the status.
int32_t CopyEntry(std::u16string_view ZipFile, std::u16string_view SrcFile, FileHandle* FileHdl,
                  FileHandle PreFileHdl, EndOfCentralDirectory* Eocd, int32_t EOCDOffset,
                  std::u16string_view ReplaceFilename, std::u16string_view LastEntryName, bool replace,
                  const MoveEntryData& SrcEntry, int32_t CaseSensitive) {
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
        _ZIP_Common(ZipFile, PKZIP_Mode_GetMoveEntryData, ReplaceFilename, CaseSensitive, args, *FileHdl);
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

  int32_t status = CheckBeforeWriting(SrcFile, *FileHdl, *Eocd, EOCDOffset, replace, dst, SrcEntry);
  if (status != ZIP_OK) return status;

  // The target whole: the plan below rests on every header and local part of
  // it, an append as much as a replace.
  ZipEndRecord end;
  end.Length = FileLength(*FileHdl);
  end.Offset = EOCDOffset;
  end.Eocd = *Eocd;
  ZipDirectory dir;
  status = dir.Read(*FileHdl, end, true);
  if (status == ZIP_ERR_ALLOC_MEM) {
    Log(u"_ZIP_Common_CopyEntry_File2File (1455)", u"ERROR! Allocating memory");
    return status;
  }
  if (status != ZIP_OK) {
    LogLazy(u"_ZIP_Common_CopyEntry_File2File (1454)",
            [&] { return u"ERROR! Reading file CDH Remove >" + std::u16string(ZipFile) + u"<"; });
    return status;
  }
  status = ZIP_CheckLayout(*FileHdl, ZipFile, dir, end, replace ? ZIP_Edited(dst) : ZipEditedEntry{},
                            kTargetLayout);
  if (status != ZIP_OK) return status;
  std::string copied;
  status = CheckSource(SrcFile, SrcEntry, &copied);
  if (status != ZIP_OK) return status;

  if (PreFileHdl == kNoFile) {
    FileClose(*FileHdl);
    *FileHdl = FileOpenExistingReadWrite(ZipFile, kZipShareArchive);
    if (!FileIsOpen(*FileHdl)) {
      ZIP_NoteFailure(u"the archive cannot be opened for writing", ZipFile);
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
  std::string directory = ZIP_DirectoryBytes(dir, end);
  if (replace) {
    Log(u"_ZIP_Common_CopyEntry_File2File (1438)",
        u"############ MODIFY OFFSET ENTRIES in CDH'S #####################");
    ZIP_ShiftLocalOffsets(directory, dst.LFHOffset, SizeDelta);
    // The headers whose offsets stay, the replaced one among them; their
    // names are read for the trace only.
    if (_GetLogLevel(kModule) >= 4) {
      ZipDirCursor cursor(dir, before);
      ZipDirEntry header;
      while (cursor.Read(&header) == ZipHeaderState::kOk) {
        if (!(header.Fixed.LocalHeaderOffset() > dst.LFHOffset)) {
          int32_t ignored = ZIP_OK;
          const std::u16string name = ZIP_DirEntryName(header, &ignored);
          LogLazy(u"_ZIP_Common_CopyEntry_File2File (1471)", 4,
                  [&] { return u"entry >" + name + u"< has offset BEFORE the file that has been replaced"; });
        }
        if (!cursor.Next(header)) break;
      }
    }
  }

  Log(u"_ZIP_Common_CopyEntry_File2File (1484)",
      u"############ COPY DIRECTORY ENTRY (CDH) FROM SRC #####################");
  Log(u"_ZIP_Common_CopyEntry_File2File (1522)",
      u"############ MODIFY OFFSET in DIRECTORY ENTRY (CDH) #####################");
  // The copied header keeps everything of the source's but the offset.
  const int32_t newOffset = replace ? dst.LFHOffset : dst.LFHOffset + dst.LFHSize;
  CentralDirectoryHeader placed;
  std::copy(copied.begin(), copied.begin() + ZIP_CDH_SIZE, placed.Raw);
  placed.SetLocalHeaderOffset(newOffset);
  std::copy(placed.Raw, placed.Raw + ZIP_CDH_SIZE, copied.begin());
  LogLazy(u"_ZIP_Common_CopyEntry_File2File (1539)", [&] {
    return u"New offset for data >" + _ZIP_HexText(newOffset) + u"< lfh offset >" +
           _ZIP_HexText(dst.LFHOffset) + u"< lfh size >" + _ZIP_HexText(dst.LFHSize) + u"<";
  });
  if (replace) {
    directory.replace(static_cast<size_t>(dst.CDHOffset - cdOffset), static_cast<size_t>(dst.CDHSize),
                      copied);
    Eocd->SetCDOffset(static_cast<int32_t>(cdOffset + SizeDelta));
    Eocd->SetCDSize(static_cast<int32_t>(cdSize + SrcEntry.CDHSize - dst.CDHSize));
  } else {
    directory += copied;
    Eocd->SetNrOfEntries(static_cast<uint16_t>(before.NrOfEntries() + 1));
    Eocd->SetNrOfTotalEntries(static_cast<uint16_t>(before.NrOfTotalEntries() + 1));
    Eocd->SetCDOffset(static_cast<int32_t>(cdOffset + SrcEntry.LFHSize));
    Eocd->SetCDSize(static_cast<int32_t>(cdSize + SrcEntry.CDHSize));
  }
  LogLazy(u"_ZIP_Common_CopyEntry_File2File (1562)", 4,
          [&] { return u"new CDH offset >" + _ZIP_HexText(Eocd->CDOffset()) + u"<"; });

  ZipEdit edit;
  edit.At = replace ? dst.LFHOffset : cdOffset;
  edit.OldSize = replace ? dst.LFHSize : 0;
  edit.KeptEnd = cdOffset;
  edit.NewPartFile = std::u16string(SrcFile);
  edit.NewPartOffset = SrcEntry.LFHOffset;
  edit.NewPartSize = SrcEntry.LFHSize;
  edit.Tail = directory;
  edit.Tail.append(reinterpret_cast<const char*>(Eocd->Raw), Eocd->Size);
  edit.Tail += ZIP_BytesAfterEndRecord(dir, end);
  status = ZIP_ApplyEdit(ZipFile, file, edit);
  if (status != ZIP_OK) {
    *Eocd = before;
    LogLazy(u"_ZIP_Common_CopyEntry_File2File (1432)", [&] {
      return u"ERROR! couldn't move data from file >" + std::u16string(SrcFile) + u"< to >" +
             std::u16string(ZipFile) + u"< a";
    });
    return status;
  }
  return ZIP_OK;
}

}  // namespace

int32_t _ZIP_Common_CopyEntry_File2File(std::u16string_view ZipFile, std::u16string_view SrcFile,
                                        FileHandle* FileHdl, FileHandle PreFileHdl,
                                        EndOfCentralDirectory* Eocd, int32_t EOCDOffset,
                                        std::u16string_view ReplaceFilename,
                                        std::u16string_view LastEntryName, int32_t ReplaceEntry,
                                        const MoveEntryData& SrcEntry, int32_t CaseSensitive) {
  Log(u"_ZIP_Common_CopyEntry_File2File (1381)",
      u"################# CopyEntry-File2File-Section ##########################");
  if (FileHdl == nullptr || Eocd == nullptr) return ZIP_ERR_WRONG_PARAMETER;

  const int32_t status = CopyEntry(ZipFile, SrcFile, FileHdl, PreFileHdl, Eocd, EOCDOffset, ReplaceFilename,
                                   LastEntryName, ReplaceEntry == 1, SrcEntry, CaseSensitive);
  // The engine closes what is handed back on success; on failure nothing may
  // be left for it to close.
  if (status != ZIP_OK && PreFileHdl == kNoFile) {
    if (FileIsOpen(*FileHdl)) FileClose(*FileHdl);
    *FileHdl = kNoFile;
  }
  return status;
}

int32_t ZIP_CopyEntry64(std::u16string_view ZipFile, std::u16string_view SrcFile, std::u16string_view Name,
                        int32_t CaseSensitive) {
  LogLazy(u"ZIP_CopyEntry64 (2620)", [&] {
    return u"************* ZIP_CopyEntry64 ************** ZipFile >" + std::u16string(ZipFile) +
           u"< SrcFile >" + std::u16string(SrcFile) + u"< Name >" + std::u16string(Name) + u"<";
  });
  ZipHold targetHold, sourceHold;
  int32_t status = ZipHold::TakeBoth(targetHold, ZipFile, true, sourceHold, SrcFile, false);
  if (status != ZIP_OK) return status;

  // The source entry: the first whose stored name is exactly Name, by the
  // rule of the edits (its bytes where a header holds them).
  ZipWideArchive source;
  source.zip = std::u16string(SrcFile);
  ScopedFile sourceFile(FileOpenRead(SrcFile, kZipShareArchive));
  if (!FileIsOpen(sourceFile.get())) {
    LogLazy(u"ZIP_CopyEntry64 (2621)",
            [&] { return u"ERROR! Couldn't read source file >" + std::u16string(SrcFile) + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  source.file = sourceFile.get();
  status = ZipWideLoad(source);
  if (status != ZIP_OK) return status;
  const std::u16string name(Name);
  ZipNameWanted wanted(name);
  for (const ZipWideHeader& h : source.headers) wanted.See(h.Name);
  std::optional<ZipWideHeader> found;
  for (const ZipWideHeader& h : source.headers) {
    if (wanted.Matches(h, 1)) {
      found = h;
      break;
    }
  }
  if (!found) {
    LogLazy(u"ZIP_CopyEntry64 (2622)",
            [&] { return u"ERROR! Entry not found in the source >" + name + u"<"; });
    return ZIP_ERR_ENTRY_NOT_FOUND;
  }
  ZipWideLocal part;
  status = ZipWideLocate(source, *found, &part);
  if (status != ZIP_OK) return status;
  ZipWideNew add;
  add.File = source.zip;
  add.LocalFrom = part.Offset;
  add.LocalSize = part.Extent;
  add.Names.push_back(name);
  add.Headers.emplace_back(reinterpret_cast<const char*>(source.dir.At(found->Offset, found->Extent())),
                           static_cast<size_t>(found->Extent()));
  add.Offsets.push_back(part.Offset);

  ZipHold nested;  // held already: takes nothing more
  ZipWideArchive target;
  target.zip = std::u16string(ZipFile);
  ScopedFile targetFile;
  status = ZipWideOpenForEdit(target, nested, targetFile);
  if (status != ZIP_OK) return status;
  status = ZipWideEdit(target, {}, &add, CaseSensitive);
  if (status != ZIP_OK) {
    LogLazy(u"ZIP_CopyEntry64 (2623)", [&] {
      return u"ERROR! couldn't move data from file >" + std::u16string(SrcFile) + u"< to >" +
             std::u16string(ZipFile) + u"<";
    });
  }
  return status;
}
