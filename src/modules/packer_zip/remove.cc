// Entry removal, and the one planner of the edits of many entries.
//
// _ZIP_Remove cuts one entry's central header and its local part out of a
// 32-bit archive in place (ZIP64 and 2 GiB and more refused), and corrects
// the end record and every directory header that pointed behind the removed
// data. Everything is decided before the first write: the end record, the
// entry's ranges (mode 4), the whole directory read in one block and the
// layout check, then the new directory built in memory. The edit itself is
// one plan for ZIP_ApplyEdit: the local parts behind the entry move down
// over it, and the new directory, end record and whatever followed the old
// one close the file. Every refusal leaves the archive untouched.
//
// ZipWideEdit plans removals of many names, additions with replace and
// copies on the archive's 64-bit facts (wide_plan.h): ZIP64 end record and
// extra fields, 32-bit fields read unsigned, any count of entries. Every
// entry of every name is found, and each removed local part located whole,
// before anything is written; the new directory is built in memory, each
// header's offset moved (in its ZIP64 field where it has one; a header whose
// offset reaches 0xFFFFFFFF gains that field), and the ZIP64 end record and
// locator are written exactly when a count, size or offset needs them.
// The directory is read once, in one block: the planner keeps a position
// per header, compares stored names by their bytes (decoding one only where
// a match needs its text), and copies the raw headers that stay in runs,
// patching only the offsets that move; a removal compacts the block itself
// into the new directory, so that its cost is the directory's bytes and the
// data that moves, not an object per entry.
//
// Writes (journal_format.h's states), one plan for ZIP_ApplyEdit each:
// - A removal, a replace or a copy over existing entries is a redo. The
//   bytes kept between removed parts, with any new local parts, are first
//   gathered into a private temporary file (the archive untouched; a leftover
//   is swept). Up to R3 a reader finds the archive as it was; in R4 (the
//   local parts behind the last removed one moving by the difference) a
//   damaged archive, which the next call's recovery completes; in R5 (the
//   gathered part written where the first removed one began, then the new
//   directory and end records, then the truncation) a damaged one too, which
//   the recovery writes again; from the end of R5 the edited archive; R6
//   leaves nothing to recover.
// - An addition or copy that replaces nothing is an undo (an append in front
//   of the directory, nothing moves): U4 leaves no directory, which the
//   recovery puts back (the archive as it was); from U5 on the edited one.
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/little_endian.h"
#include "modules/packer_zip/wide_plan.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

std::u16string Text(std::u16string_view text) { return std::u16string(text); }

// Where a central header keeps its 32-bit local header offset.
constexpr size_t kCentralOffsetField = 42;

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
  int32_t status = ZIP_ReadEndRecord(file, ZipFile, kEndMessages, true, &end);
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
  status = ZIP_CheckLayout(file, ZipFile, dir, end, ZIP_Edited(entry), kLayoutMessages);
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
  std::string directory = ZIP_DirectoryBytes(dir, end);
  directory.erase(static_cast<size_t>(entry.CDHOffset - eocd.CDOffset()), static_cast<size_t>(entry.CDHSize));
  ZIP_ShiftLocalOffsets(directory, entry.LFHOffset, -cut);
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
  // refuses the archive. So an emptied archive ends with its end record,
  // whose comment (counted in its length field) stays.
  const std::string behind = ZIP_BytesAfterEndRecord(dir, end);
  edit.Tail += emptied ? behind.substr(0, std::min<size_t>(behind.size(), after.CommentLength())) : behind;
  if (ZIP_ApplyEdit(ZipFile, file, edit) != ZIP_OK) {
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

// The bytes the removed local parts leave between them, in order, in a
// temporary part (ZipTempPart): the plan's new local part.
class GatheredPart {
 public:
  // The ranges of the archive, then (when given) the new entries' local parts.
  bool Make(std::u16string_view ZipFile, FileHandle archive,
            const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t total, const ZipWideNew* extra) {
    if (!part_.Create(ZipFile)) return false;
    const FileHandle file = part_.file();
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(total, 1), 1 << 20)));
    int64_t at = 0;
    auto copy = [&](FileHandle source, int64_t from, int64_t to) {
      for (int64_t pos = from; pos < to;) {
        const int64_t n = std::min<int64_t>(to - pos, static_cast<int64_t>(buffer.size()));
        if (FileReadAt(source, pos, buffer.data(), n) != n || FileWriteAt(file, at, buffer.data(), n) != n)
          return false;
        pos += n;
        at += n;
      }
      return true;
    };
    for (const auto& [from, to] : ranges)
      if (!copy(archive, from, to)) return false;
    if (extra != nullptr) {
      ScopedFile source(FileOpenRead(extra->File, kZipShareArchive));
      if (!FileIsOpen(source.get()) ||
          !copy(source.get(), extra->LocalFrom, extra->LocalFrom + extra->LocalSize))
        return false;
    }
    return true;
  }
  const std::u16string& path() const { return part_.path(); }

 private:
  ZipTempPart part_;
};

std::u16string Joined(const std::vector<std::u16string>& names) {
  std::u16string joined;
  for (const std::u16string& n : names) joined += (joined.empty() ? u"" : u"< >") + n;
  return joined;
}

std::vector<std::u16string> WithSlashes(const std::vector<std::u16string>& Names) {
  std::vector<std::u16string> names;
  for (std::u16string name : Names) {
    for (auto& c : name) {
      if (c == u'\\') c = u'/';
    }
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

namespace packer_zip_internal {

int32_t ZipWideEdit(ZipWideArchive& a, const std::vector<std::u16string>& names, const ZipWideNew* add,
                    int32_t CaseSensitive, bool* byBytesOnly) {
  const int64_t cdOffset = a.end.DirOffset();
  const int64_t oldCount = static_cast<int64_t>(a.headers.size());
  std::vector<bool> matched(names.size(), false);
  std::vector<Removed> removed;
  std::vector<ZipWideHeader> removedHeader;
  const size_t newCount = add != nullptr ? add->Headers.size() : 0;
  std::vector<int64_t> placeOf(newCount, -1);
  // Where some header holds exactly a name's bytes, only such headers are
  // that name's: an 8-bit name and its UTF-8 twin decode alike.
  std::vector<ZipNameWanted> wanted;
  for (const auto& n : names) wanted.push_back(ZipNameWanted(n));
  std::vector<ZipNameWanted> added;
  for (size_t i = 0; i < newCount; ++i) added.push_back(ZipNameWanted(add->Names[i]));
  // One pass over the stored names: which headers hold each name's bytes.
  const size_t headerCount = a.headers.size();
  const size_t nameCount = names.size() + newCount;
  auto wantedOf = [&](size_t k) -> ZipNameWanted& {
    return k < names.size() ? wanted[k] : added[k - names.size()];
  };
  std::vector<std::vector<size_t>> hits(nameCount);
  for (size_t j = 0; j < headerCount; ++j) {
    const std::string_view stored = a.headers.Name(j);
    for (size_t k = 0; k < nameCount; ++k)
      if (wantedOf(k).See(stored)) hits[k].push_back(j);
  }
  // A case option other than 0 or 1 matches nothing.
  if (CaseSensitive != 0 && CaseSensitive != 1)
    for (auto& h : hits) h.clear();
  // Where every name is matched by its bytes, only the headers that hold one are read whole.
  const bool bytesOnly =
      CaseSensitive == 1 &&
      std::all_of(wanted.begin(), wanted.end(), [](const auto& w) { return w.ByBytes(); }) &&
      std::all_of(added.begin(), added.end(), [](const auto& w) { return w.ByBytes(); });
  if (byBytesOnly != nullptr) {
    *byBytesOnly = bytesOnly;
    if (!bytesOnly) return ZIP_ERR_ENTRY_NOT_FOUND;
  }
  // The other names by their text: through an index of the decoded names
  // (each decoded once, folded where case does not count), or, for a name
  // that stands for bytes, header by header.
  std::vector<std::u16string> keys;
  auto keyOf = [&](std::u16string_view text) {
    return CaseSensitive == 1 ? std::u16string(text) : TextToLower(text);
  };
  std::vector<std::pair<std::u16string_view, size_t>> index;
  for (size_t k = 0; k < nameCount; ++k) {
    ZipNameWanted& w = wantedOf(k);
    if (w.ByBytes() || (CaseSensitive != 0 && CaseSensitive != 1)) continue;
    const std::u16string& name = k < names.size() ? names[k] : add->Names[k - names.size()];
    if (TextHasNameEscapes(name)) {
      for (size_t j = 0; j < headerCount; ++j)
        if (w.Matches(a.headers[j], CaseSensitive)) hits[k].push_back(j);
      continue;
    }
    if (keys.empty() && headerCount > 0) {
      keys.reserve(headerCount);
      for (size_t j = 0; j < headerCount; ++j) keys.push_back(keyOf(ZipWideName(a.headers[j])));
      for (size_t j = 0; j < headerCount; ++j) index.emplace_back(keys[j], j);
      std::sort(index.begin(), index.end());
    }
    const std::u16string key = keyOf(name);
    for (auto it = std::lower_bound(index.begin(), index.end(),
                                    std::make_pair(std::u16string_view(key), size_t{0}));
         it != index.end() && it->first == key; ++it)
      hits[k].push_back(it->second);
  }
  // Each header that some name matches, in directory order, with the names
  // that match it: the edit's view of the directory, as if every name had
  // been tried on every header.
  std::vector<std::pair<size_t, size_t>> byHeader;  // (header, name)
  for (size_t k = 0; k < nameCount; ++k)
    for (size_t j : hits[k]) byHeader.emplace_back(j, k);
  std::sort(byHeader.begin(), byHeader.end());
  byHeader.erase(std::unique(byHeader.begin(), byHeader.end()), byHeader.end());
  // Every entry of every name, found before anything is written; a name
  // that matches nothing refuses the whole edit.
  for (size_t v = 0; v < byHeader.size();) {
    const size_t j = byHeader[v].first;
    const ZipWideHeader h = a.headers[j];
    // An entry of a new name is replaced: its header's place in the
    // directory goes to the new entry, the first of that name only.
    int64_t replacedBy = -1;
    for (; v < byHeader.size() && byHeader[v].first == j; ++v) {
      const size_t k = byHeader[v].second;
      if (k < names.size()) {
        matched[k] = true;
        continue;
      }
      const size_t i = k - names.size();
      if (placeOf[i] < 0) {
        placeOf[i] = h.Offset;
        replacedBy = static_cast<int64_t>(i);
      }
    }
    removed.push_back({h.Offset, h.Extent(), h.Wide.Offset, 0, replacedBy});
    removedHeader.push_back(h);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!matched[i]) {
      LogLazy(u"_ZIP_Remove (1684)",
              [&] { return u"ERROR! couldn't get data for to-be-removed entry >" + names[i] + u"<"; });
      return ZIP_ERR_ENTRY_NOT_FOUND;
    }
  }
  if (removed.empty() && add == nullptr) return ZIP_OK;
  const int64_t entriesAfter =
      oldCount - static_cast<int64_t>(removed.size()) + static_cast<int64_t>(newCount);

  // Each removed local part reaches to the next local part (bytes of no entry
  // between go with it); the last in the file to its own end, descriptor
  // included, so that bytes in front of the directory stay. Each is located
  // whole: its local header and name where the directory says, no other
  // entry's local header inside it.
  // A kept local part in front of a removed one must end where that one
  // begins: were it to reach into it, the cut would take its tail.
  // The local part in front of another: the previous header's where the
  // archive lists its entries in file order, else found in the headers
  // sorted by offset (sorted once, only then).
  std::vector<std::pair<int64_t, size_t>> byOffset;
  auto inFront = [&](const ZipWideHeader& h) -> std::optional<ZipWideHeader> {
    if (a.ordered) {
      if (h.Index == 0) return std::nullopt;
      return a.headers[h.Index - 1];
    }
    if (byOffset.empty()) {
      byOffset.reserve(a.headers.size());
      for (const ZipWideHeader& x : a.headers) byOffset.emplace_back(x.Wide.Offset, x.Index);
      std::sort(byOffset.begin(), byOffset.end());
    }
    const auto self =
        std::lower_bound(byOffset.begin(), byOffset.end(), std::make_pair(h.Wide.Offset, size_t{0}));
    if (self == byOffset.begin()) return std::nullopt;
    return a.headers[(self - 1)->second];
  };
  std::vector<int64_t> removedFrom;
  for (const Removed& r : removed) removedFrom.push_back(r.From);
  std::sort(removedFrom.begin(), removedFrom.end());
  for (size_t k = 0; k < removed.size(); ++k) {
    Removed& r = removed[k];
    ZipWideLocal part;
    int32_t status = ZipWideLocate(a, removedHeader[k], &part);
    if (status != ZIP_OK) return status;
    const auto next = std::upper_bound(a.locals.begin(), a.locals.end(), r.From);
    r.To = next != a.locals.end() ? *next : part.Offset + part.Extent;
    const std::optional<ZipWideHeader> front = inFront(removedHeader[k]);
    if (!front) continue;
    const ZipWideHeader& before = *front;
    if (std::binary_search(removedFrom.begin(), removedFrom.end(), before.Wide.Offset)) continue;
    ZipWideLocal kept;
    status = ZipWideLocate(a, before, &kept);
    if (status != ZIP_OK) return status;
    if (kept.Offset + kept.Extent > r.From) {
      LogLazy(u"_ZIP_Remove (1687)", [&] {
        return u"ERROR! Inconsistent archive layout! Local parts overlap at >" + _ZIP_HexText(r.From) + u"<";
      });
      ZIP_NoteFailure(u"the archive disagrees with itself", a.zip, "");
      return ZIP_ERR_INVALID;
    }
  }

  // The last entry gone, no byte in front of the directory belongs to an
  // entry any more: a gap left standing between a stub (or nothing) and the
  // empty directory is taken by readers for a damaged archive.
  // So too when new entries take their place: nothing of the old local
  // parts stands in front of the new ones.
  const bool emptied = entriesAfter == 0;
  const bool allOldGone = static_cast<int64_t>(removed.size()) == oldCount;
  if (allOldGone && !removed.empty()) {
    auto last = std::max_element(removed.begin(), removed.end(),
                                 [](const Removed& x, const Removed& y) { return x.From < y.From; });
    last->To = cdOffset;
  }

  // The plan: from the first removed local part to the end of the last one
  // the bytes are replaced by what lies between the removed parts (gathered
  // beforehand, so that the journal holds them before anything moves) and
  // the new entries' local parts behind those; the local parts behind the
  // last removed one move as one, by the difference. Nothing behind the
  // last removed part is set aside, however large the archive.
  std::vector<Removed> byFile = removed;
  std::sort(byFile.begin(), byFile.end(), [](const Removed& x, const Removed& y) { return x.From < y.From; });
  std::vector<std::pair<int64_t, int64_t>> kept;
  int64_t keptBytes = 0;
  for (size_t i = 0; i + 1 < byFile.size(); ++i) {
    const int64_t from = byFile[i].To, to = byFile[i + 1].From;
    if (to <= from) continue;
    kept.emplace_back(from, to);
    keptBytes += to - from;
  }
  // The removed bytes in front of a local part at `offset`.
  std::vector<int64_t> before(byFile.size() + 1, 0);
  for (size_t i = 0; i < byFile.size(); ++i) before[i + 1] = before[i] + (byFile[i].To - byFile[i].From);
  auto drop = [&](int64_t offset) {
    const auto it = std::upper_bound(byFile.begin(), byFile.end(), offset,
                                     [](int64_t o, const Removed& r) { return o < r.From; });
    return before[static_cast<size_t>(it - byFile.begin())];
  };
  const int64_t cut = before.back();
  const int64_t newLocal = add != nullptr ? add->LocalSize : 0;
  // Where the new local parts start in the edited archive: in the removed
  // ones' place, or in front of the directory when nothing goes.
  const int64_t lastTo = byFile.empty() ? cdOffset : byFile.back().To;
  const int64_t newBase = byFile.empty() ? cdOffset : byFile.front().From + keptBytes;
  auto moved = [&](int64_t offset) { return offset - drop(offset) + (offset >= lastTo ? newLocal : 0); };
  const int64_t newCdOffset = cdOffset - cut + newLocal;
  if (newCdOffset > ZIP_MAX_ARCHIVE_SIZE64 - (a.end.Length - cdOffset) -
                        static_cast<int64_t>(newCount) * (ZIP_CDH_MAX_EXTENT + 28)) {
    Log(u"_ZIP_Remove (1679)", u"ERROR! The edited archive would be too large!");
    return ZIP_ERR_INVALID;
  }
  bool fits = true;
  auto placed = [&](std::string h, int64_t offset) {
    fits = ZipWideSetOffset(&h, offset) && fits;
    return h;
  };
  // The headers in directory order: each run of kept headers whose local
  // parts stay goes to keepRun(from, to) as one block of the directory, each
  // removed one to dropped(its index in `removed`), each kept one whose
  // local part moves to shifted(j, position, new offset), which may end the
  // walk (false, answered).
  auto walkHeaders = [&](auto keepRun, auto dropped, auto shifted) {
    int64_t runFrom = -1, runTo = -1;
    auto flush = [&] {
      if (runFrom >= 0) keepRun(runFrom, runTo);
      runFrom = -1;
    };
    size_t k = 0;
    for (size_t j = 0; j < headerCount; ++j) {
      const int64_t position = a.headers.Position(j);
      if (k < removed.size() && removed[k].CDHOffset == position) {
        flush();
        dropped(k++);
        continue;
      }
      const int64_t local = a.ordered ? a.locals[j] : a.headers[j].Wide.Offset;
      const int64_t to = moved(local);
      if (to == local) {
        if (runFrom < 0) runFrom = position;
        runTo = j + 1 < headerCount ? a.headers.Position(j + 1) : position + a.headers[j].Extent();
        continue;
      }
      flush();
      if (!shifted(j, position, to)) return false;
    }
    flush();
    return true;
  };
  std::string tail;
  std::string_view tailBytes;
  if (add == nullptr) {
    // A removal only shrinks the directory and lowers offsets (a header
    // never gains a field): it is compacted in the block it was read into,
    // runs of kept headers moved down over the removed ones, each moved
    // local offset patched where the header keeps it, the end records
    // behind. Nothing of the archive is written here; the journal takes the
    // block as the new tail.
    const int64_t blockSize = a.end.Length - cdOffset;
    uint8_t* base = a.dir.MutableAt(cdOffset, blockSize);
    if (base == nullptr) {  // the load read the directory up to the end of the file
      LogLazy(u"_ZIP_Remove (1736)", [&] { return u"ERROR! Reading file CDH Remove >" + a.zip + u"<"; });
      return ZIP_ERR_READ_FILE;
    }
    size_t w = 0;
    const bool walked = walkHeaders(
        [&](int64_t from, int64_t to) {
          std::memmove(base + w, base + (from - cdOffset), static_cast<size_t>(to - from));
          w += static_cast<size_t>(to - from);
        },
        [](size_t) {},
        [&](size_t j, int64_t position, int64_t to) {
          // Read before the move: the header's bytes stand at or behind `w`.
          const ZipWideHeader h = a.headers[j];
          const auto extent = static_cast<size_t>(h.Extent());
          std::memmove(base + w, base + (position - cdOffset), extent);
          uint8_t* moved32 = base + w;
          w += extent;
          if (h.Wide.OffsetAt >= 0) {
            ZipStoreLe64(moved32 + ZIP_CDH_SIZE + h.Fixed.FilenameLength() + h.Wide.OffsetAt, to);
          } else if (to < 0xFFFFFFFF) {
            ZipStoreLe32(moved32 + kCentralOffsetField, static_cast<uint32_t>(to));
          } else {
            return false;  // a lowered offset that was in the 32-bit field still fits there
          }
          return true;
        });
    if (!walked) {
      Log(u"_ZIP_Remove (1679)", u"ERROR! No room for the ZIP64 offset in a header's extra field!");
      return ZIP_ERR_ZIP64;
    }
    std::string records;
    try {
      ZipWideEndRecords(&records, a, entriesAfter, emptied ? 0 : newCdOffset, static_cast<int64_t>(w),
                        emptied);
      if (static_cast<int64_t>(w + records.size()) <= blockSize) {
        std::memcpy(base + w, records.data(), records.size());
        tailBytes = std::string_view(reinterpret_cast<const char*>(base), w + records.size());
      } else {
        tail.assign(reinterpret_cast<const char*>(base), w);
        tail += records;
      }
    } catch (const std::exception&) {
      Log(u"_ZIP_Remove (1737)", u"ERROR! Allocating memory");
      return ZIP_ERR_ALLOC_MEM;
    }
  } else {
    try {
      tail.reserve(static_cast<size_t>(a.end.Length - cdOffset));
      // The headers tile the directory: a run of kept headers whose local
      // parts stay is copied as one block. In an archive in file order the
      // sorted local offsets are the headers' own: a header that stays is
      // not read at all.
      walkHeaders(
          [&](int64_t from, int64_t to) {
            tail.append(reinterpret_cast<const char*>(a.dir.At(from, to - from)), static_cast<size_t>(to - from));
          },
          [&](size_t k) {
            const int64_t by = removed[k].ReplacedBy;
            if (by >= 0) {
              const auto i = static_cast<size_t>(by);
              tail += placed(add->Headers[i], newBase + add->Offsets[i] - add->LocalFrom);
            }
          },
          [&](size_t j, int64_t, int64_t to) {
            // The header whole, its local part moved by the bytes removed and
            // added in front of it; the offset patched where the header keeps
            // it, in its ZIP64 field or in the 32-bit field while it fits
            // there; a header that must gain the ZIP64 field is rebuilt.
            const ZipWideHeader h = a.headers[j];
            const auto* bytes = reinterpret_cast<const char*>(a.dir.At(h.Offset, h.Extent()));
            const auto extent = static_cast<size_t>(h.Extent());
            const size_t at = tail.size();
            if (h.Wide.OffsetAt >= 0) {
              tail.append(bytes, extent);
              const auto field = static_cast<size_t>(ZIP_CDH_SIZE + h.Fixed.FilenameLength() + h.Wide.OffsetAt);
              ZipStoreLe64(reinterpret_cast<uint8_t*>(tail.data()) + at + field, to);
            } else if (to < 0xFFFFFFFF) {
              tail.append(bytes, extent);
              ZipStoreLe32(reinterpret_cast<uint8_t*>(tail.data()) + at + kCentralOffsetField,
                           static_cast<uint32_t>(to));
            } else {
              tail += placed(std::string(bytes, extent), to);
            }
            return true;
          });
      for (size_t i = 0; i < newCount; ++i)
        if (placeOf[i] < 0) tail += placed(add->Headers[i], newBase + add->Offsets[i] - add->LocalFrom);
      if (!fits) {
        Log(u"_ZIP_Remove (1679)", u"ERROR! No room for the ZIP64 offset in a header's extra field!");
        return ZIP_ERR_ZIP64;
      }
      const auto size = static_cast<int64_t>(tail.size());
      // An empty directory says it starts at 0: readers take the bytes in
      // front of its end record for a stub then, as they do for any empty
      // archive, where an offset behind the stub tells them of bytes missing.
      // The module reads such a directory as standing at its end record.
      // Bytes behind the end record belong to no entry and no comment. Readers
      // that find the directory by the offsets accept them while a directory
      // header stands where those say; behind an empty one, Java's reader
      // refuses the archive. So an emptied archive ends with its end record.
      ZipWideEndRecords(&tail, a, entriesAfter, emptied ? 0 : newCdOffset, size, emptied);
    } catch (const std::exception&) {
      Log(u"_ZIP_Remove (1737)", u"ERROR! Allocating memory");
      return ZIP_ERR_ALLOC_MEM;
    }
  }

  ZipEdit edit;
  if (byFile.empty()) {
    // Only new entries: an append of their local parts, straight from where they are.
    edit.At = cdOffset;
    edit.OldSize = 0;
    edit.NewPartFile = add->File;
    edit.NewPartOffset = add->LocalFrom;
    edit.NewPartSize = newLocal;
  } else {
    edit.At = byFile.front().From;
    edit.OldSize = byFile.back().To - edit.At;
  }
  edit.KeptEnd = cdOffset;
  edit.Tail = std::move(tail);
  edit.TailBytes = tailBytes;
  GatheredPart part;
  if (!byFile.empty() && keptBytes + newLocal > 0) {
    if (!part.Make(a.zip, a.file, kept, keptBytes + newLocal, add)) {
      ZIP_NoteFailure(u"the entries between the removed ones cannot be set aside", a.zip);
      Log(u"_ZIP_Remove (1698)", u"ERROR! Gathering the entries between the removed ones failed!");
      return ZIP_ERR_WRITE_FILE;
    }
    edit.NewPartFile = part.path();
    edit.NewPartSize = keptBytes + newLocal;
  }
  if (ZIP_ApplyEdit(a.zip, a.file, edit) != ZIP_OK) {
    Log(u"_ZIP_Remove (1699)", u"ERROR! Deleting LocalFileData failed!");
    return ZIP_ERR_DELETE_DATA;
  }
  return ZIP_OK;
}

}  // namespace packer_zip_internal

int32_t ZIP_RemoveEntries64(std::u16string_view ZipFile, const std::vector<std::u16string>& Names,
                            int32_t CaseSensitive) {
  const std::vector<std::u16string> names = WithSlashes(Names);
  LogLazy(u"_ZIP_Remove (1634)", [&] {
    return u"************* ZIP_RemoveEntries64 ************** ZipFile >" + std::u16string(ZipFile) +
           u"< FileToRemove >" + Joined(names) + u"<";
  });
  ZipWideArchive a;
  a.zip = std::u16string(ZipFile);
  ZipHold hold;
  ScopedFile file;
  const int32_t status = ZipWideOpenForEdit(a, hold, file);
  if (status != ZIP_OK) return status;
  return ZipWideEdit(a, names, nullptr, CaseSensitive);
}

int32_t ZIP_RemoveEntriesByBytes64(std::u16string_view ZipFile, const std::vector<std::string>& NameBytes,
                                   bool* Planned) {
  *Planned = false;
  std::vector<std::u16string> names;
  for (const std::string& bytes : NameBytes) {
    names.push_back(TextFromNameBytes(bytes));
    if (TextToNameBytes(names.back()) != bytes) return ZIP_ERR_ENTRY_NOT_FOUND;  // no name stands for them
  }
  LogLazy(u"_ZIP_Remove (1634)", [&] {
    return u"************* ZIP_RemoveEntries64 ************** ZipFile >" + std::u16string(ZipFile) +
           u"< FileToRemove >" + Joined(names) + u"<";
  });
  ZipWideArchive a;
  a.zip = std::u16string(ZipFile);
  ZipHold hold;
  ScopedFile file;
  const int32_t status = ZipWideOpenForEdit(a, hold, file);
  if (status != ZIP_OK) return status;
  // Each name must be some header's stored bytes: then the planner matches
  // it by those bytes alone (and says so).
  return ZipWideEdit(a, names, nullptr, 1, Planned);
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
    archive.Own(FileOpenExistingReadWrite(ZipFile, kZipShareArchive));
    if (!FileIsOpen(archive.get())) {
      ZIP_NoteFailure(u"the archive cannot be opened for writing", ZipFile);
      LogLazy(u"_ZIP_Remove (1642)",
              [&] { return u"ERROR! opening file >" + std::u16string(ZipFile) + u"< for write access"; });
      return ZIP_ERR_READ_FILE;
    }
  }
  return RemoveEntry(ZipFile, name, archive.get(), CaseSensitive);
}
