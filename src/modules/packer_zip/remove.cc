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
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/paths.h"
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

// One removed entry: its central header and the bytes its local part takes
// (up to the next local part, or its own extent when it is the last).
struct Removed {
  int64_t CDHOffset, CDHSize, From, To;
  int64_t ReplacedBy;  // the new entry that takes this header's place, or -1
};

// The bytes the removed local parts leave between them, in order, in a file
// of the private temporary folder that lives as long as this object; the
// plan's new local part. Named as the additions' temporary archives are, so
// that a sweep takes a leftover of a killed call.
class GatheredPart {
 public:
  ~GatheredPart() {
    if (!path_.empty()) FileDelete(path_);
    if (FileIsOpen(file_)) FileClose(file_);
  }
  // The ranges of the archive, then (when given) the new entries' local parts.
  bool Make(std::u16string_view ZipFile, FileHandle archive,
            const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t total,
            const ZipNewEntries* extra) {
    const std::u16string folder = PathTempFolder();
    if (folder.empty()) return false;
    file_ = FileCreateUniqueHeld(folder + PathFilePart(ZipFile) + u"_AddFileTemp-", 0600, &path_);
    if (!FileIsOpen(file_)) {
      path_.clear();
      return false;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(total, 1), 1 << 20)));
    int64_t at = 0;
    auto copy = [&](FileHandle source, int64_t from, int64_t to) {
      for (int64_t pos = from; pos < to;) {
        const int64_t n = std::min<int64_t>(to - pos, static_cast<int64_t>(buffer.size()));
        if (FileReadAt(source, pos, buffer.data(), n) != n || FileWriteAt(file_, at, buffer.data(), n) != n)
          return false;
        pos += n;
        at += n;
      }
      return true;
    };
    for (const auto& [from, to] : ranges)
      if (!copy(archive, from, to)) return false;
    if (extra != nullptr) {
      ScopedFile source(FileOpenRead(extra->File, kShareRead));
      if (!FileIsOpen(source.get()) || !copy(source.get(), 0, extra->LocalSize)) return false;
    }
    return true;
  }
  const std::u16string& path() const { return path_; }

 private:
  FileHandle file_ = kNoFile;
  std::u16string path_;
};

// A name looked for by the edit: an escaped name by its stored bytes, any
// other by its decoded text; once a header holds exactly its bytes, only such
// headers match.
class NameWanted {
 public:
  explicit NameWanted(const std::u16string& name) : name_(name), bytes_(TextToNameBytes(name)) {}
  void See(std::string_view stored) { byBytes_ = byBytes_ || Stored(stored) == bytes_; }
  bool Matches(std::string_view stored, const std::u16string& decoded, int32_t CaseSensitive) const {
    if (CaseSensitive != 0 && CaseSensitive != 1) return false;
    if (byBytes_) return Stored(stored) == bytes_;
    return _ZIP_NameMatches(stored, decoded, name_, CaseSensitive);
  }

 private:
  static std::string_view Stored(std::string_view name) { return name.substr(0, name.find('\0')); }
  std::u16string name_;
  std::string bytes_;
  bool byBytes_ = false;
};

int32_t EditEntries(std::u16string_view ZipFile, const std::vector<std::u16string>& names,
                    const ZipNewEntries* add, FileHandle file, int32_t CaseSensitive) {
  ZipEndRecord end;
  int32_t status = _ZIP_ReadEndRecord(file, ZipFile, kEndMessages, true, &end);
  if (status != ZIP_OK) return status;
  const EndOfCentralDirectory& eocd = end.Eocd;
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
  status = _ZIP_CheckLayout(file, ZipFile, dir, end, ZipEditedEntry{}, kLayoutMessages);
  if (status != ZIP_OK) return status;

  // Every entry of every name, found before anything is written; a name
  // that matches nothing refuses the whole removal. The layout check has
  // made sure that the headers tile the directory.
  const int64_t cdOffset = eocd.CDOffset();
  std::vector<bool> matched(names.size(), false);
  std::vector<Removed> removed;
  std::vector<int64_t> locals;
  std::vector<int64_t> placeOf(add != nullptr ? add->Names.size() : 0, -1);
  // Where some header holds exactly a name's bytes, only such headers are
  // that name's: an 8-bit name and its UTF-8 twin decode alike.
  std::vector<NameWanted> wanted;
  for (const auto& n : names) wanted.push_back(NameWanted(n));
  std::vector<NameWanted> added;
  if (add != nullptr)
    for (const auto& n : add->Names) added.push_back(NameWanted(n));
  if (eocd.NrOfEntries() > 0) {
    ZipDirCursor cursor(dir, eocd);
    ZipDirEntry header;
    do {
      if (cursor.Read(&header) != ZipHeaderState::kOk) break;
      for (auto& w : wanted) w.See(header.Name);
      for (auto& w : added) w.See(header.Name);
    } while (cursor.Next(header));
  }
  if (eocd.NrOfEntries() > 0) {
    ZipDirCursor cursor(dir, eocd);
    ZipDirEntry header;
    do {
      if (cursor.Read(&header) != ZipHeaderState::kOk) break;
      locals.push_back(header.Fixed.LocalHeaderOffset());
      int32_t nameStatus = ZIP_OK;
      const std::u16string name = _ZIP_DirEntryName(header, &nameStatus);
      if (nameStatus != ZIP_OK) return nameStatus;
      bool hit = false;
      for (size_t i = 0; i < names.size(); ++i) {
        if (wanted[i].Matches(header.Name, name, CaseSensitive)) {
          matched[i] = true;
          hit = true;
        }
      }
      // An entry of a new name is replaced: its header's place in the
      // directory goes to the new entry, the first of that name only.
      int64_t replacedBy = -1;
      if (add != nullptr) {
        for (size_t i = 0; i < add->Names.size(); ++i) {
          if (added[i].Matches(header.Name, name, CaseSensitive)) {
            hit = true;
            if (placeOf[i] < 0) {
              placeOf[i] = header.Offset;
              replacedBy = static_cast<int64_t>(i);
            }
          }
        }
      }
      if (hit)
        removed.push_back({header.Offset, header.Extent(), header.Fixed.LocalHeaderOffset(), 0, replacedBy});
    } while (cursor.Next(header));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!matched[i]) {
      LogLazy(u"_ZIP_Remove (1684)",
              [&] { return u"ERROR! couldn't get data for to-be-removed entry >" + names[i] + u"<"; });
      return ZIP_ERR_ENTRY_NOT_FOUND;
    }
  }
  if (removed.empty() && add == nullptr) return ZIP_OK;
  const int64_t entriesAfter = int64_t{eocd.NrOfEntries()} - static_cast<int64_t>(removed.size()) +
                               (add != nullptr ? static_cast<int64_t>(add->Headers.size()) : 0);
  if (entriesAfter > 0xFFFF) {
    LogLazy(u"_ZIP_Remove (1679)", [&] {
      return u"ERROR! More than 65535 entries need ZIP64 - is not supported! Entries >" + Dec(entriesAfter) +
             u"<";
    });
    return ZIP_ERR_ZIP64;
  }

  // Each removed local part reaches to the next local part (bytes of no entry
  // between go with it, as with one entry); the last in the file to its own
  // end, descriptor included, so that bytes in front of the directory stay.
  std::sort(locals.begin(), locals.end());
  for (Removed& r : removed) {
    const auto next = std::upper_bound(locals.begin(), locals.end(), r.From);
    if (next != locals.end()) {
      r.To = *next;
      continue;
    }
    ZipDirEntry header;
    std::memcpy(header.Fixed.Raw, dir.At(r.CDHOffset, ZIP_CDH_SIZE), ZIP_CDH_SIZE);
    ZipLocalHeader local;
    if (_ZIP_ReadLocalHeader(file, r.From, header.Fixed, &local) != ZipLocalState::kOk) {
      LogLazy(u"_ZIP_Remove (1692)",
              [&] { return u"ERROR! Reading file LFH >" + std::u16string(ZipFile) + u"<"; });
      return ZIP_ERR_READ_FILE;
    }
    const int64_t data = r.From + ZIP_LFH_SIZE + local.Fixed.FilenameLength() + local.Fixed.ExtraLength();
    int64_t size = static_cast<uint32_t>(local.Fixed.ComprSize());
    int32_t descriptor = 0;
    if (local.Fixed.Flags() & ZIP_FLAG_DATADESCR) {
      DataDescriptor d;
      if (_ZIP_ReadDataDescriptor(file, data, &d, &descriptor, cdOffset) < 1) {
        Log(u"_ZIP_Remove (1685)", u"ERROR! DataDescriptorError!");
        return ZIP_ERR_INVALID;
      }
      size = static_cast<uint32_t>(header.Fixed.ComprSize());
    }
    r.To = data + size + descriptor;
    if (r.To > cdOffset) {
      LogLazy(u"_ZIP_Remove (1686)", [&] {
        return u"ERROR! Inconsistent archive layout! lfh offset >" + _ZIP_HexText(r.From) + u"<";
      });
      return ZIP_ERR_INVALID;
    }
  }

  // The last entry gone, no byte in front of the directory belongs to an
  // entry any more: a gap left standing between a stub (or nothing) and the
  // empty directory is taken by readers for a damaged archive.
  // So too when new entries take their place: nothing of the old local
  // parts stands in front of the new ones.
  const bool emptied = entriesAfter == 0;
  const bool allOldGone = static_cast<int64_t>(removed.size()) == int64_t{eocd.NrOfEntries()};
  if (allOldGone && !removed.empty()) {
    auto last = std::max_element(removed.begin(), removed.end(),
                                 [](const Removed& a, const Removed& b) { return a.From < b.From; });
    last->To = cdOffset;
  }

  // The plan: from the first removed local part to the end of the last one
  // the bytes are replaced by what lies between the removed parts (gathered
  // beforehand, so that the journal holds them before anything moves); the
  // local parts behind the last one move down as one.
  std::vector<Removed> byFile = removed;
  std::sort(byFile.begin(), byFile.end(), [](const Removed& a, const Removed& b) { return a.From < b.From; });
  std::vector<std::pair<int64_t, int64_t>> kept;
  int64_t keptBytes = 0;
  auto keep = [&](int64_t from, int64_t to) {
    if (to <= from) return;
    kept.emplace_back(from, to);
    keptBytes += to - from;
  };
  for (size_t i = 0; i + 1 < byFile.size(); ++i) keep(byFile[i].To, byFile[i + 1].From);
  // With new entries behind a removal, everything from the first removed
  // local part on is rewritten: the kept parts behind the last removed one
  // are set aside too, and the new local parts follow them.
  if (add != nullptr && !byFile.empty()) keep(byFile.back().To, cdOffset);
  // How far a local part at `offset` moves down: the removed bytes in front of it.
  std::vector<int64_t> before(byFile.size() + 1, 0);
  for (size_t i = 0; i < byFile.size(); ++i) before[i + 1] = before[i] + (byFile[i].To - byFile[i].From);
  auto drop = [&](int64_t offset) {
    const auto it = std::upper_bound(byFile.begin(), byFile.end(), offset,
                                     [](int64_t o, const Removed& r) { return o < r.From; });
    return before[static_cast<size_t>(it - byFile.begin())];
  };
  const int64_t cut = before.back();

  // Where the new local parts start in the edited archive.
  const int64_t newBase = cdOffset - cut;
  auto newHeader = [&](size_t i) {
    std::string h = add->Headers[i];
    CentralDirectoryHeader fixed;
    std::memcpy(fixed.Raw, h.data(), ZIP_CDH_SIZE);
    fixed.SetLocalHeaderOffset(static_cast<int32_t>(newBase + fixed.LocalHeaderOffset()));
    std::memcpy(h.data(), fixed.Raw, ZIP_CDH_SIZE);
    return h;
  };
  std::string directory;
  {
    size_t k = 0;
    ZipDirCursor cursor(dir, eocd);
    ZipDirEntry header;
    if (eocd.NrOfEntries() > 0) {
      do {
        if (cursor.Read(&header) != ZipHeaderState::kOk) break;
        if (k < removed.size() && removed[k].CDHOffset == header.Offset) {
          if (removed[k].ReplacedBy >= 0) directory += newHeader(static_cast<size_t>(removed[k].ReplacedBy));
          ++k;
          continue;
        }
        // The layout check found every header whole in the block.
        const size_t at = directory.size();
        directory.append(reinterpret_cast<const char*>(dir.At(header.Offset, header.Extent())),
                         static_cast<size_t>(header.Extent()));
        CentralDirectoryHeader fixed = header.Fixed;
        const int64_t local = fixed.LocalHeaderOffset();
        fixed.SetLocalHeaderOffset(static_cast<int32_t>(local - drop(local)));
        std::memcpy(directory.data() + at, fixed.Raw, ZIP_CDH_SIZE);
      } while (cursor.Next(header));
    }
    for (size_t i = 0; i < placeOf.size(); ++i)
      if (placeOf[i] < 0) directory += newHeader(i);
  }
  const int64_t newLocal = add != nullptr ? add->LocalSize : 0;
  EndOfCentralDirectory after = eocd;
  after.SetNrOfEntries(static_cast<uint16_t>(entriesAfter));
  after.SetNrOfTotalEntries(static_cast<uint16_t>(entriesAfter));
  after.SetCDOffset(static_cast<int32_t>(newBase + newLocal));
  after.SetCDSize(static_cast<int32_t>(directory.size()));
  // An empty directory says it starts at 0: readers take the bytes in front
  // of its end record for a stub then, as they do for any empty archive,
  // where an offset behind the stub tells them of bytes missing. The module
  // reads such a directory as standing at its end record.
  if (emptied) after.SetCDOffset(0);

  ZipEdit edit;
  if (byFile.empty()) {
    // Only new entries: an append of their local parts, straight from the temporary archive.
    edit.At = cdOffset;
    edit.OldSize = 0;
    edit.NewPartFile = add->File;
    edit.NewPartSize = newLocal;
  } else {
    edit.At = byFile.front().From;
    edit.OldSize = (add != nullptr ? cdOffset : byFile.back().To) - edit.At;
  }
  edit.KeptEnd = cdOffset;
  edit.Tail = directory;
  edit.Tail.append(reinterpret_cast<const char*>(after.Raw), after.Size);
  // Bytes behind the end record belong to no entry and no comment. Readers
  // that find the directory by the offsets accept them while a directory
  // header stands where those say; behind an empty one, Java's reader
  // refuses the archive. So an emptied archive ends with its end record.
  if (!emptied) edit.Tail += _ZIP_BytesAfterEndRecord(dir, end);
  GatheredPart part;
  if (!byFile.empty() && keptBytes + newLocal > 0) {
    if (!part.Make(ZipFile, file, kept, keptBytes + newLocal, add)) {
      _ZIP_NoteFailure(u"the entries between the removed ones cannot be set aside", ZipFile);
      Log(u"_ZIP_Remove (1698)", u"ERROR! Gathering the entries between the removed ones failed!");
      return ZIP_ERR_WRITE_FILE;
    }
    edit.NewPartFile = part.path();
    edit.NewPartSize = keptBytes + newLocal;
  }
  if (_ZIP_ApplyEdit(ZipFile, file, edit) != ZIP_OK) {
    Log(u"_ZIP_Remove (1699)", u"ERROR! Deleting LocalFileData failed!");
    return ZIP_ERR_DELETE_DATA;
  }
  return ZIP_OK;
}

}  // namespace

int32_t _ZIP_EditEntries(std::u16string_view ZipFile, FileHandle file,
                         const std::vector<std::u16string>& Remove, const ZipNewEntries* Add,
                         int32_t CaseSensitive) {
  return EditEntries(ZipFile, Remove, Add, file, CaseSensitive);
}

int32_t _ZIP_RemoveEntries(std::u16string_view ZipFile, const std::vector<std::u16string>& Names,
                           FileHandle PreFileHdl, int32_t CaseSensitive) {
  std::u16string joined;
  std::vector<std::u16string> names;
  for (const std::u16string& n : Names) {
    std::u16string name(n);
    for (auto& c : name) {
      if (c == u'\\') c = u'/';
    }
    joined += (joined.empty() ? u"" : u"< >") + name;
    names.push_back(std::move(name));
  }
  LogLazy(u"_ZIP_Remove (1634)", [&] {
    return u"************* _ZIP_RemoveEntries ************** ZipFile >" + std::u16string(ZipFile) +
           u"< FileToRemove >" + joined + u"< PreFileHdl >" + Dec(PreFileHdl) + u"<";
  });
  ZipHold hold;
  const int32_t held = hold.Take(ZipFile, true);
  if (held != ZIP_OK) return held;
  ArchiveHandle archive;
  if (PreFileHdl != kNoFile) {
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
  return EditEntries(ZipFile, names, nullptr, archive.get(), CaseSensitive);
}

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
