// Entry removal: cuts an entry's central header and its local part out of
// the archive in place, and corrects the end record and every directory
// header that pointed behind the removed data.
//
// Only an existing archive is opened (a missing one is a read failure and
// nothing is created). Everything is decided before the first write: the end
// record, the entry's ranges (mode 4), the whole directory read in one block
// and the layout check, then the new directory built in memory (the header
// dropped, the offsets behind the cut shifted down, the end record counted
// down). The edit itself is one plan for _ZIP_ApplyEdit: the local parts
// behind the entry move down over it, and the new directory, end record and
// whatever followed the old one close the file. Every refusal leaves the
// archive untouched; what a failure of the edit leaves is the journal's to say.
//
// Writes: the redo of journal_format.h. Up to R3 a reader finds the archive
// as it was; in R4 (the local parts behind the entry moving down over it) a
// damaged archive, which the next call's recovery completes; from the end
// of R5 the edited archive; R6 leaves nothing to recover.
#include <string>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

std::u16string Text(std::u16string_view text) { return std::u16string(text); }

// The removal reports an unknown length like one of 2 GiB, and both disk
// checks with one line.
const ZipEndMessage kSize = {u"_ZIP_Remove (1655)", ZIP_ERR_INVALID, [](const ZipEndFacts& f) {
                               return u"ERROR! Archives of 2 GiB or more are not supported! Size >" +
                                      Dec(f.Length) + u"<";
                             }};
const ZipEndMessage kDisks = {u"_ZIP_Remove (1675)", ZIP_ERR_MULTI_FILE, [](const ZipEndFacts&) {
                                return Text(u"ERROR! Currently only ZIP archives with 1 disk are supported!");
                              }};

const ZipEndMessages kEndMessages = {
    3,
    kSize,
    kSize,
    {u"_ZIP_Remove (1661)", ZIP_ERR_INVALID,
     [](const ZipEndFacts& f) {
       return u"ERROR! No EndOfDirectory signature found >" + Dec(f.Found) + u"< - Not a zip file?";
     }},
    nullptr,
    {u"_ZIP_Remove (1668)", ZIP_ERR_READ_FILE,
     [](const ZipEndFacts& f) { return u"ERROR! Reading file EOCD >" + Text(f.ZipFile) + u"<"; }},
    kDisks,
    kDisks,
    {u"_ZIP_Remove (1676)", ZIP_ERR_ZIP64,
     [](const ZipEndFacts&) { return Text(u"ERROR! ZIP64 File detected - is not supported!"); }},
};

const ZipLayoutMessages kLayoutMessages = {
    3,
    {u"_ZIP_Remove (1688)", ZIP_ERR_SIGNATURE,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Wrong signature detected! (CDH) >" + _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Remove (1677)", ZIP_ERR_ZIP64,
     [](const ZipLayoutFacts&) { return Text(u"ERROR! ZIP64 File detected - is not supported!"); }},
    {u"_ZIP_Remove (1690)", ZIP_ERR_SIGNATURE,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Wrong signature detected! (LFH) >" + _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Remove (1692)", ZIP_ERR_READ_FILE,
     [](const ZipLayoutFacts& f) { return u"ERROR! Reading file LFH >" + Text(f.ZipFile) + u"<"; }},
    {u"_ZIP_Remove (1693)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Different Filenames detected! CDH >" + f.CentralName + u"< LFH >" + f.LocalName + u"<";
     }},
    {u"_ZIP_Remove (1689)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Another entry's local header lies inside the range to be removed! Offset >" +
              _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Remove (1687)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Inconsistent archive layout! Local parts overlap at >" + _ZIP_HexText(f.Position) +
              u"<";
     }},
};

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

int32_t RemoveEntry(std::u16string_view ZipFile, const std::u16string& name, FileHandle file,
                    int32_t CaseSensitive) {
  ZipEndRecord end;
  int32_t status = _ZIP_ReadEndRecord(file, ZipFile, kEndMessages, true, &end);
  if (status != ZIP_OK) return status;
  const EndOfCentralDirectory& eocd = end.Eocd;

  MoveEntryData entry;
  ZipModeArgs args;
  args.EntryData = &entry;
  status = _ZIP_Common(ZipFile, PKZIP_Mode_GetMoveEntryData, name, CaseSensitive, args, file);
  if (status != ZIP_OK) {
    LogLazy(u"_ZIP_Remove (1684)",
            [&] { return u"ERROR! couldn't get data for to-be-removed entry >" + name + u"<"; });
    return status;
  }

  // The local part must lie in front of its header and both in front of the
  // end record.
  const int64_t lfhEnd = int64_t{entry.LFHOffset} + entry.LFHSize;
  const int64_t cdhEnd = int64_t{entry.CDHOffset} + entry.CDHSize;
  if (entry.LFHOffset < 0 || entry.LFHSize <= 0 || entry.CDHSize < ZIP_CDH_SIZE || lfhEnd > entry.CDHOffset ||
      entry.CDHOffset < eocd.CDOffset() || cdhEnd > end.Offset) {
    LogLazy(u"_ZIP_Remove (1686)", [&] {
      return u"ERROR! Inconsistent archive layout! lfh offset >" + _ZIP_HexText(entry.LFHOffset) +
             u"< lfh size >" + _ZIP_HexText(entry.LFHSize) + u"< cdh offset >" +
             _ZIP_HexText(entry.CDHOffset) + u"< cdh size >" + _ZIP_HexText(entry.CDHSize) + u"<";
    });
    return ZIP_ERR_INVALID;
  }

  // The whole directory, with the end record and what follows it, and the
  // layout of every entry: the plan below rests on all of it.
  ZipDirectory dir;
  status = dir.Read(file, end, true);
  if (status == ZIP_ERR_ALLOC_MEM) {
    Log(u"_ZIP_Remove (1737)", u"ERROR! Allocating memory");
    return status;
  }
  if (status != ZIP_OK) {
    LogLazy(u"_ZIP_Remove (1736)",
            [&] { return u"ERROR! Reading file CDH Remove >" + std::u16string(ZipFile) + u"<"; });
    return status;
  }
  status = _ZIP_CheckLayout(file, ZipFile, dir, end, _ZIP_Edited(entry), kLayoutMessages);
  if (status != ZIP_OK) return status;

  // Bytes of no entry between the removed local part and the next one go
  // with it: left standing they would take its place, and a reader that
  // streams from the first byte (or from a stub's end) finds no local header
  // where the entry was. Bytes in front of the directory stay.
  int64_t cut = entry.LFHSize;
  {
    int64_t next = eocd.CDOffset();
    ZipDirCursor cursor(dir, eocd);
    ZipDirEntry header;
    do {
      if (cursor.Read(&header) != ZipHeaderState::kOk) break;
      const int64_t local = header.Fixed.LocalHeaderOffset();
      if (local >= lfhEnd && local < next) next = local;
    } while (cursor.Next(header));
    if (next < eocd.CDOffset()) cut = next - entry.LFHOffset;
  }
  // The last entry gone, no byte in front of the directory belongs to an
  // entry any more: a gap left standing between a stub (or nothing) and the
  // empty directory is taken by readers for a damaged archive.
  const bool emptied = eocd.NrOfEntries() == 1;
  if (emptied) cut = eocd.CDOffset() - entry.LFHOffset;

  // The new directory: the header dropped, the local offsets behind the cut
  // moved down by it; the end record counted down.
  std::string directory = _ZIP_DirectoryBytes(dir, end);
  directory.erase(static_cast<size_t>(entry.CDHOffset - eocd.CDOffset()), static_cast<size_t>(entry.CDHSize));
  _ZIP_ShiftLocalOffsets(directory, entry.LFHOffset, -cut);
  EndOfCentralDirectory after = eocd;
  after.SetNrOfEntries(static_cast<uint16_t>(eocd.NrOfEntries() - 1));
  after.SetNrOfTotalEntries(static_cast<uint16_t>(eocd.NrOfTotalEntries() - 1));
  after.SetCDOffset(static_cast<int32_t>(eocd.CDOffset() - cut));
  after.SetCDSize(eocd.CDSize() - entry.CDHSize);
  // An empty directory says it starts at 0: readers take the bytes in front
  // of its end record for a stub then, as they do for any empty archive,
  // where an offset behind the stub tells them of bytes missing. The module
  // reads such a directory as standing at its end record.
  if (emptied) {
    after.SetCDOffset(0);
    after.SetCDSize(0);
  }

  ZipEdit edit;
  edit.At = entry.LFHOffset;
  edit.OldSize = cut;
  edit.KeptEnd = eocd.CDOffset();
  edit.Tail = directory;
  edit.Tail.append(reinterpret_cast<const char*>(after.Raw), after.Size);
  // Bytes behind the end record belong to no entry and no comment. Readers
  // that find the directory by the offsets accept them while a directory
  // header stands where those say; behind an empty one, Java's reader
  // refuses the archive. So an emptied archive ends with its end record.
  if (!emptied) edit.Tail += _ZIP_BytesAfterEndRecord(dir, end);
  if (_ZIP_ApplyEdit(ZipFile, file, edit) != ZIP_OK) {
    Log(u"_ZIP_Remove (1699)", u"ERROR! Deleting LocalFileData failed!");
    return ZIP_ERR_DELETE_DATA;
  }
  return ZIP_OK;
}

}  // namespace

int32_t _ZIP_Remove(std::u16string_view ZipFile, std::u16string_view FileToRemove, FileHandle PreFileHdl,
                    int32_t CaseSensitive) {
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
      _ZIP_NoteFailure(u"the archive cannot be opened for writing", ZipFile);
      LogLazy(u"_ZIP_Remove (1642)",
              [&] { return u"ERROR! opening file >" + std::u16string(ZipFile) + u"< for write access"; });
      return ZIP_ERR_READ_FILE;
    }
  }
  return RemoveEntry(ZipFile, name, archive.get(), CaseSensitive);
}
