// The directory reader: the end record with its checks, the central directory
// in one block, the walk over its headers, a local header in one read, the
// layout check every edit makes before it writes, and the shift of local
// offsets inside a directory held in memory.
//
// Every read is positioned, so nothing here depends on where an earlier call
// left a file. The engine walks the block as it walked the file: a header is
// whatever the block holds at a position, and a header cut off by the end of
// the file is a read failure, as it was. Only the checks of an edit are
// strict; the reading modes keep going as far as the bytes allow.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "modules/packer_zip/little_endian.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

// How much more than the central header's name and extra field a local header
// is read on the first try: local extra fields are often a little longer than
// their central copies (time stamps, Unix ids, alignment padding).
constexpr int64_t kLocalMargin = 256;

// A name read with its header's block, with the file reader's rule and log
// lines: an empty name cannot be read, and one cut off by the end of the file
// is as unreadable as a missing one.
std::u16string NameFromBytes(std::string_view bytes, uint16_t length, uint16_t flags, int32_t* status) {
  std::u16string name;
  if (length == 0 || bytes.size() != length) {
    Log(u"_ZIP_GetFilename (766)", u"ERROR! Reading file");
    *status = ZIP_ERR_READ_FILE;
  } else {
    *status = ZIP_OK;
    name = ZIP_DecodeName(reinterpret_cast<const uint8_t*>(bytes.data()), length, flags);
  }
  LogLazy(u"_ZIP_GetFilename (782)", [&] { return u"GetFilename-Result >" + name + u"<"; });
  return name;
}

// The local headers of the layout check, read in blocks: the headers sorted
// by offset, each read takes the next one and every further one whose name
// and extra field (by the central lengths, with the margin) still end within
// kLocalBlock of it, so that a directory of many small entries costs a
// handful of reads, while entries of many megabytes cost one small read each
// and no data. A header not whole in its block is read on its own.
constexpr int64_t kLocalBlock = 1 << 20;

class LocalHeaderBlocks {
 public:
  LocalHeaderBlocks(FileHandle file, int64_t length) : file_(file), length_(length) {}

  // `ends[i]` is where the guessed read of the i-th header (in offset order) ends.
  void Plan(std::vector<int64_t> offsets, std::vector<int64_t> ends) {
    offsets_ = std::move(offsets);
    ends_ = std::move(ends);
  }

  // The i-th header (in offset order) of the plan.
  ZipLocalState Read(size_t i, const CentralDirectoryHeader& central, ZipLocalHeader* local) {
    const int64_t offset = offsets_[i];
    if (offset < 0) return ZIP_ReadLocalHeader(file_, offset, central, local);
    if (offset < start_ || ends_[i] > start_ + size_) Fill(i);
    const int64_t have = start_ + size_ - offset;
    if (offset < start_ || have < ZIP_LFH_SIZE) return ZIP_ReadLocalHeader(file_, offset, central, local);
    const uint8_t* p = buffer_.data() + (offset - start_);
    if (ZipLoadLe32(p) != ZIP_SIG_LFH) return ZipLocalState::kNoSignature;
    std::memcpy(local->Fixed.Raw, p, ZIP_LFH_SIZE);
    const int64_t whole = ZIP_LFH_SIZE + int64_t{local->Fixed.FilenameLength()} + local->Fixed.ExtraLength();
    if (whole > have) return ZIP_ReadLocalHeader(file_, offset, central, local);
    const char* text = reinterpret_cast<const char*>(p + ZIP_LFH_SIZE);
    local->Name.assign(text, local->Fixed.FilenameLength());
    local->Extra.assign(text + local->Fixed.FilenameLength(), local->Fixed.ExtraLength());
    local->Whole = true;
    return ZipLocalState::kOk;
  }

 private:
  void Fill(size_t i) {
    const int64_t from = offsets_[i];
    int64_t to = ends_[i];
    for (size_t j = i + 1; j < offsets_.size() && ends_[j] - from <= kLocalBlock; ++j)
      to = std::max(to, ends_[j]);
    to = std::min(to, length_);
    start_ = from;
    size_ = 0;
    if (to <= from) return;
    buffer_.resize(static_cast<size_t>(to - from));
    size_ = std::max<int64_t>(FileReadAt(file_, from, buffer_.data(), to - from), 0);
  }

  FileHandle file_;
  int64_t length_;
  std::vector<int64_t> offsets_, ends_;
  std::vector<uint8_t> buffer_;
  int64_t start_ = 0;
  int64_t size_ = 0;
};

}  // namespace

// ------------------------------------------------------------------ end record

namespace {

// Whether the end record at `at` (its fixed part in `fixed`) agrees with
// where it stands: its comment ends the file, and its directory ends at it,
// or a ZIP64 locator stands in front of it.
bool EndRecordAgrees(const EndOfCentralDirectory& fixed, int64_t at, int64_t length, bool locator) {
  if (at + ZIP_EOCD_SIZE + fixed.CommentLength() != length) return false;
  return locator ||
         int64_t{static_cast<uint32_t>(fixed.CDOffset())} + static_cast<uint32_t>(fixed.CDSize()) == at;
}

// The last "504B0506" of the tail that agrees with where it stands, or
// `last` (the last one of the file) when none does. A comment may hold the
// signature and what looks like a record; only the real end record's comment
// runs exactly to the end of the file.
int64_t ChooseEndRecord(FileHandle file, int64_t length, int64_t last) {
  const int64_t from = std::max<int64_t>(0, length - ZIP_EOCD_SIZE - 65535 - ZIP64_LOCATOR_SIZE);
  if (last < from) return last;
  const int64_t size = length - from;
  std::string tail(static_cast<size_t>(size), '\0');
  if (FileReadAt(file, from, tail.data(), size) != size) return last;
  const auto* b = reinterpret_cast<const uint8_t*>(tail.data());
  for (int64_t at = last - from; at >= 0; --at) {
    if (at + ZIP_EOCD_SIZE > size || ZipLoadLe32(b + at) != ZIP_SIG_EOCD) continue;
    EndOfCentralDirectory fixed;
    std::memcpy(fixed.Raw, b + at, ZIP_EOCD_SIZE);
    const bool locator =
        at >= ZIP64_LOCATOR_SIZE && ZipLoadLe32(b + at - ZIP64_LOCATOR_SIZE) == ZIP_SIG_ZIP64_LOCATOR;
    if (EndRecordAgrees(fixed, from + at, length, locator)) return from + at;
  }
  return last;
}

// The ZIP64 end record that the locator in front of the end record names.
int32_t ReadZip64End(FileHandle file, std::u16string_view ZipFile, ZipEndRecord* end) {
  auto bad = [&](const char16_t* why) {
    LogLazy(u"ZIP_ReadEndRecord64 (2520)",
            [&] { return u"ERROR! ZIP64 end record not sound >" + std::u16string(ZipFile) + u"< " + why; });
    ZIP_NoteFailure(u"the archive's ZIP64 end record is damaged", ZipFile, "");
    return ZIP_ERR_INVALID;
  };
  uint8_t locator[ZIP64_LOCATOR_SIZE];
  if (FileReadAt(file, end->Offset - ZIP64_LOCATOR_SIZE, locator, ZIP64_LOCATOR_SIZE) != ZIP64_LOCATOR_SIZE)
    return bad(u"(locator not read)");
  const int64_t at = ZipLoadLe64(locator + 8);
  // One disk: the record on disk 0 of 1.
  if (ZipLoadLe32(locator + 4) != 0 || ZipLoadLe32(locator + 16) > 1) return bad(u"(disk numbers)");
  if (at < 0 || at > end->Offset - ZIP64_LOCATOR_SIZE - ZIP64_EOCD_SIZE) return bad(u"(offset)");
  uint8_t r[ZIP64_EOCD_SIZE];
  if (FileReadAt(file, at, r, ZIP64_EOCD_SIZE) != ZIP64_EOCD_SIZE) return bad(u"(not read)");
  if (ZipLoadLe32(r) != ZIP_SIG_ZIP64_EOCD) return bad(u"(no signature)");
  const int64_t recordSize = ZipLoadLe64(r + 4);
  if (recordSize < ZIP64_EOCD_SIZE - 12 || at + 12 + recordSize != end->Offset - ZIP64_LOCATOR_SIZE)
    return bad(u"(size)");
  if (ZipLoadLe32(r + 16) != 0 || ZipLoadLe32(r + 20) != 0) return bad(u"(disk numbers)");
  const int64_t entries = ZipLoadLe64(r + 24);
  const int64_t total = ZipLoadLe64(r + 32);
  const int64_t size = ZipLoadLe64(r + 40);
  const int64_t offset = ZipLoadLe64(r + 48);
  if (entries != total) return ZIP_ERR_MULTI_FILE;
  if (entries < 0 || size < 0 || offset < 0 || offset > at || size > at - offset) return bad(u"(directory)");
  end->Zip64 = true;
  end->Zip64Offset = at;
  end->WideEntries = entries;
  end->WideCDOffset = offset;
  end->WideCDSize = size;
  return ZIP_OK;
}

int32_t ReadEnd(FileHandle file, std::u16string_view ZipFile, const ZipEndMessages& messages, bool writes,
                bool wide, ZipEndRecord* end) {
  ZipEndFacts facts;
  facts.ZipFile = ZipFile;
  facts.Eocd = &end->Eocd;
  auto refuse = [&](const ZipEndMessage& m) {
    LogLazy(m.Location, messages.Level, [&] { return m.Text(facts); });
    return m.Status;
  };

  // The 32-bit procedures hold signed 32-bit offsets: anything from 2 GiB on
  // would be misread and, by the calls that write, damaged.
  const int64_t length = FileLength(file);
  facts.Length = length;
  if (length < 0) return refuse(messages.Length);
  if (!wide && length > ZIP_MAX_ARCHIVE_SIZE) return refuse(messages.TooLarge);
  end->Length = length;

  int64_t found = ZIP_FindEndRecord(file, length);
  facts.Found = found;
  if (found < 0) return refuse(messages.NotFound);
  found = ChooseEndRecord(file, length, found);
  facts.Found = found;
  if (messages.FoundLocation != nullptr)
    LogLazy(messages.FoundLocation, 3, [&] { return u"EOCD offset >0x" + TextHex(found, 1) + u"<"; });
  end->Offset = found;

  // The 20 bytes in front, where a ZIP64 locator would stand, come with the same read.
  uint8_t bytes[ZIP64_LOCATOR_SIZE + ZIP_EOCD_SIZE];
  const int64_t front = found >= ZIP64_LOCATOR_SIZE ? ZIP64_LOCATOR_SIZE : 0;
  const int64_t want = front + ZIP_EOCD_SIZE;
  if (FileReadAt(file, found - front, bytes, want) != want) return refuse(messages.Read);
  std::memcpy(end->Eocd.Raw, bytes + front, ZIP_EOCD_SIZE);
  end->Zip64Locator = front > 0 && ZipLoadLe32(bytes) == ZIP_SIG_ZIP64_LOCATOR;

  if (end->Eocd.NrOfDisk() != 0 && !(wide && end->Zip64Locator && end->Eocd.NrOfDisk() == 0xFFFF))
    return refuse(messages.Disk);
  if (end->Eocd.NrOfEntries() != end->Eocd.NrOfTotalEntries()) return refuse(messages.Counts);
  // An empty directory has no place of its own; an emptied archive behind a
  // stub says 0 (remove.cc), and the next entry goes in front of the end record.
  if (end->Eocd.NrOfEntries() == 0 && end->Eocd.CDSize() == 0 && end->Eocd.CDOffset() == 0)
    end->Eocd.SetCDOffset(static_cast<int32_t>(found));
  if (!wide) {
    // A ZIP64 end record holds the true counts, sizes and offsets: where a
    // field of the end record is saturated, reading on without it gives a
    // wrong answer, and an edit that corrected only the 16- and 32-bit
    // fields would leave it describing the old archive.
    const EndOfCentralDirectory& e = end->Eocd;
    const bool saturated = e.NrOfEntries() == 0xFFFF || static_cast<uint32_t>(e.CDSize()) == 0xFFFFFFFFu ||
                           static_cast<uint32_t>(e.CDOffset()) == 0xFFFFFFFFu;
    if (end->Zip64Locator && (writes || saturated)) return refuse(messages.Zip64);
    return ZIP_OK;
  }
  end->Wide = true;
  end->WideEntries = end->Eocd.NrOfEntries();
  end->WideCDOffset = static_cast<uint32_t>(end->Eocd.CDOffset());
  end->WideCDSize = static_cast<uint32_t>(end->Eocd.CDSize());
  if (!end->Zip64Locator) return ZIP_OK;
  const int32_t status = ReadZip64End(file, ZipFile, end);
  if (status == ZIP_ERR_MULTI_FILE) return refuse(messages.Counts);
  return status;
}

}  // namespace

int32_t ZIP_ReadEndRecord(FileHandle file, std::u16string_view ZipFile, const ZipEndMessages& messages,
                           bool writes, ZipEndRecord* end) {
  return ReadEnd(file, ZipFile, messages, writes, false, end);
}

int32_t ZIP_ReadEndRecord64(FileHandle file, std::u16string_view ZipFile, const ZipEndMessages& messages,
                             ZipEndRecord* end) {
  return ReadEnd(file, ZipFile, messages, true, true, end);
}

// ------------------------------------------------------------------- directory

int32_t ZipDirectory::Read(FileHandle file, const ZipEndRecord& end, bool withTail) {
  block_.reset();
  size_ = 0;
  start_ = end.DirOffset();
  if (start_ < 0 || start_ >= end.Length) return ZIP_OK;  // nothing of it in the file

  // A walk visits headers that start below the directory's end (and always
  // the first one), so one longest header past that covers all it can reach.
  int64_t stop = std::max(start_, end.DirectoryEnd()) + ZIP_CDH_MAX_EXTENT;
  if (withTail && end.DirectoryEnd() == end.RecordsStart()) stop = end.Length;
  stop = std::min(stop, end.Length);
  const int64_t size = stop - start_;
  block_ = MemAllocateForRead(size);
  if (!block_) return ZIP_ERR_ALLOC_MEM;
  if (FileReadAt(file, start_, block_.data(), size) != size) {
    block_.reset();
    return ZIP_ERR_READ_FILE;
  }
  size_ = size;
  return ZIP_OK;
}

const uint8_t* ZipDirectory::At(int64_t position, int64_t length) const {
  if (!block_ || length < 0 || position < start_ || position - start_ > size_ - length) return nullptr;
  return block_.data() + (position - start_);
}

int64_t ZipDirectory::Available(int64_t position) const {
  if (!block_ || position < start_ || position - start_ > size_) return 0;
  return size_ - (position - start_);
}

ZipDirCursor::ZipDirCursor(const ZipDirectory& dir, const EndOfCentralDirectory& eocd)
    : dir_(dir),
      position_(eocd.CDOffset()),
      end_(int64_t{eocd.CDOffset()} + eocd.CDSize()),
      entries_(eocd.NrOfEntries()) {}

ZipDirCursor::ZipDirCursor(const ZipDirectory& dir, const ZipEndRecord& end)
    : dir_(dir), position_(end.DirOffset()), end_(end.DirectoryEnd()), entries_(end.EntryCount()) {}

ZipHeaderState ZipDirCursor::Read(ZipDirEntry* entry) const {
  const int64_t have = dir_.Available(position_);
  const uint8_t* p = dir_.At(position_, have);
  if (have < 4 || ZipLoadLe32(p) != ZIP_SIG_CDH) return ZipHeaderState::kNoSignature;
  if (have < ZIP_CDH_SIZE) return ZipHeaderState::kCut;
  entry->Offset = position_;
  std::memcpy(entry->Fixed.Raw, p, ZIP_CDH_SIZE);
  const char* text = reinterpret_cast<const char*>(p + ZIP_CDH_SIZE);
  size_t rest = static_cast<size_t>(have - ZIP_CDH_SIZE);
  auto take = [&](uint16_t length) {
    const size_t n = std::min<size_t>(length, rest);
    const std::string_view view(text, n);
    text += n;
    rest -= n;
    return view;
  };
  entry->Name = take(entry->Fixed.FilenameLength());
  entry->Extra = take(entry->Fixed.ExtraLength());
  entry->Comment = take(entry->Fixed.CommentLength());
  entry->Whole = entry->Name.size() == entry->Fixed.FilenameLength() &&
                 entry->Extra.size() == entry->Fixed.ExtraLength() &&
                 entry->Comment.size() == entry->Fixed.CommentLength();
  return ZipHeaderState::kOk;
}

bool ZipDirCursor::Next(const ZipDirEntry& entry) {
  position_ += entry.Extent();
  ++count_;
  return position_ < end_ && count_ < entries_;
}

std::u16string ZIP_DirEntryName(const ZipDirEntry& entry, int32_t* status) {
  return NameFromBytes(entry.Name, entry.Fixed.FilenameLength(), entry.Fixed.Flags(), status);
}

std::u16string ZIP_LocalName(const ZipLocalHeader& local, uint16_t flags, int32_t* status) {
  return NameFromBytes(local.Name, local.Fixed.FilenameLength(), flags, status);
}

ZipLocalState ZIP_ReadLocalHeader(FileHandle file, int64_t offset, const CentralDirectoryHeader& central,
                                   ZipLocalHeader* local) {
  const int64_t guess = ZIP_LFH_SIZE + central.FilenameLength() + central.ExtraLength() + kLocalMargin;
  std::string bytes(static_cast<size_t>(guess), '\0');
  int64_t got = offset < 0 ? 0 : std::max<int64_t>(FileReadAt(file, offset, bytes.data(), guess), 0);
  if (got < 4 || ZipLoadLe32(reinterpret_cast<const uint8_t*>(bytes.data())) != ZIP_SIG_LFH)
    return ZipLocalState::kNoSignature;
  if (got < ZIP_LFH_SIZE) return ZipLocalState::kCut;
  std::memcpy(local->Fixed.Raw, bytes.data(), ZIP_LFH_SIZE);

  const uint16_t nameLength = local->Fixed.FilenameLength();
  const uint16_t extraLength = local->Fixed.ExtraLength();
  const int64_t whole = ZIP_LFH_SIZE + nameLength + extraLength;
  // A short first read met the end of the file; a full one may have stopped
  // inside a long extra field.
  if (whole > got && got == guess) {
    bytes.resize(static_cast<size_t>(whole));
    got += std::max<int64_t>(FileReadAt(file, offset + got, bytes.data() + got, whole - got), 0);
  }
  const size_t have = static_cast<size_t>(std::min(got, whole) - ZIP_LFH_SIZE);
  local->Name.assign(bytes, ZIP_LFH_SIZE, std::min<size_t>(nameLength, have));
  local->Extra.assign(bytes, ZIP_LFH_SIZE + local->Name.size(),
                      std::min<size_t>(extraLength, have - local->Name.size()));
  local->Whole = local->Name.size() == nameLength && local->Extra.size() == extraLength;
  return ZipLocalState::kOk;
}

// ---------------------------------------------------------------- layout check

int32_t ZIP_CheckLayout(FileHandle file, std::u16string_view ZipFile, const ZipDirectory& dir,
                         const ZipEndRecord& end, const ZipEditedEntry& edited,
                         const ZipLayoutMessages& messages) {
  ZipLayoutFacts facts;
  facts.ZipFile = ZipFile;
  facts.End = &end;
  auto refuse = [&](const ZipLayoutMessage& m, int64_t position) {
    facts.Position = position;
    LogLazy(m.Location, messages.Level, [&] { return m.Text(facts); });
    return m.Status;
  };

  const EndOfCentralDirectory& eocd = end.Eocd;
  const int64_t cdOffset = eocd.CDOffset();
  const int64_t cdEnd = end.DirectoryEnd();
  if (cdOffset < 0 || eocd.CDSize() < 0) return refuse(messages.Header, cdOffset);

  // The headers, NrOfEntries of them, each whole inside the directory, one
  // behind the other up to its end, which is where the end record stands.
  std::vector<ZipDirEntry> headers;
  headers.reserve(eocd.NrOfEntries());
  int64_t pos = cdOffset;
  while (static_cast<int64_t>(headers.size()) < eocd.NrOfEntries() && pos < cdEnd) {
    const uint8_t* p = pos + ZIP_CDH_SIZE <= cdEnd ? dir.At(pos, ZIP_CDH_SIZE) : nullptr;
    if (p == nullptr || ZipLoadLe32(p) != ZIP_SIG_CDH) return refuse(messages.Header, pos);
    ZipDirEntry e;
    e.Offset = pos;
    std::memcpy(e.Fixed.Raw, p, ZIP_CDH_SIZE);
    const uint8_t* text = pos + e.Extent() <= cdEnd ? dir.At(pos, e.Extent()) : nullptr;
    if (text == nullptr) return refuse(messages.Header, pos);
    e.Name = std::string_view(reinterpret_cast<const char*>(text) + ZIP_CDH_SIZE, e.Fixed.FilenameLength());
    e.Whole = true;
    const int32_t local = e.Fixed.LocalHeaderOffset();
    if (ZIP_IsZip64(static_cast<uint32_t>(e.Fixed.ComprSize()),
                     static_cast<uint32_t>(e.Fixed.UncomprSize())) ||
        static_cast<uint32_t>(local) == 0xFFFFFFFFu)
      return refuse(messages.Zip64, pos);
    headers.push_back(e);
    pos += e.Extent();
  }
  if (static_cast<int64_t>(headers.size()) != eocd.NrOfEntries() || pos != cdEnd || cdEnd != end.Offset)
    return refuse(messages.Header, pos);
  if (edited.CDHOffset >= 0) {
    const auto it = std::find_if(headers.begin(), headers.end(),
                                 [&](const ZipDirEntry& e) { return e.Offset == edited.CDHOffset; });
    if (it == headers.end() || it->Extent() != edited.CDHSize ||
        it->Fixed.LocalHeaderOffset() != edited.LFHOffset)
      return refuse(messages.Header, edited.CDHOffset);
    // Cutting or overwriting the edited range would take another entry's local header with it.
    for (const ZipDirEntry& e : headers) {
      const int64_t local = e.Fixed.LocalHeaderOffset();
      if (e.Offset != edited.CDHOffset && local >= edited.LFHOffset &&
          local < edited.LFHOffset + edited.LFHSize)
        return refuse(messages.Inside, local);
    }
  }

  // Every local header in front of the directory, with its signature and the
  // central name; then the local parts, in file order, one behind the other.
  struct Part {
    int64_t offset, extent;
  };
  std::vector<Part> parts;
  parts.reserve(headers.size());
  // The headers in directory order decide which failure is reported; the
  // reads go in file order.
  std::vector<size_t> order(headers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return headers[a].Fixed.LocalHeaderOffset() < headers[b].Fixed.LocalHeaderOffset();
  });
  std::vector<size_t> rank(headers.size());
  std::vector<int64_t> offsets(headers.size()), ends(headers.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const ZipDirEntry& e = headers[order[k]];
    rank[order[k]] = k;
    offsets[k] = e.Fixed.LocalHeaderOffset();
    ends[k] = offsets[k] + ZIP_LFH_SIZE + e.Fixed.FilenameLength() + e.Fixed.ExtraLength() + kLocalMargin;
  }
  LocalHeaderBlocks blocks(file, end.Length);
  blocks.Plan(std::move(offsets), std::move(ends));
  for (size_t index = 0; index < headers.size(); ++index) {
    const ZipDirEntry& e = headers[index];
    const int64_t local = e.Fixed.LocalHeaderOffset();
    if (local < 0 || local >= cdOffset) return refuse(messages.LocalHeader, local);
    ZipLocalHeader lfh;
    const ZipLocalState state = blocks.Read(rank[index], e.Fixed, &lfh);
    if (state == ZipLocalState::kNoSignature) return refuse(messages.LocalHeader, local);
    if (state == ZipLocalState::kCut) return refuse(messages.LocalRead, local);
    const int64_t names = int64_t{lfh.Fixed.FilenameLength()} + lfh.Fixed.ExtraLength();
    if (local + ZIP_LFH_SIZE + names > cdOffset) return refuse(messages.Overlap, local);
    if (!lfh.Whole) return refuse(messages.LocalRead, local);
    if (ZIP_IsZip64(static_cast<uint32_t>(lfh.Fixed.ComprSize()),
                     static_cast<uint32_t>(lfh.Fixed.UncomprSize())))
      return refuse(messages.Zip64, local);
    if (lfh.Name != e.Name) {
      int32_t ignored = ZIP_OK;
      facts.CentralName =
          _ZIP_GetFilenameMem(reinterpret_cast<const uint8_t*>(e.Name.data()), 0,
                              static_cast<uint16_t>(e.Name.size()), e.Fixed.Flags(), &ignored);
      facts.LocalName =
          _ZIP_GetFilenameMem(reinterpret_cast<const uint8_t*>(lfh.Name.data()), 0,
                              static_cast<uint16_t>(lfh.Name.size()), e.Fixed.Flags(), &ignored);
      return refuse(messages.Names, local);
    }
    int64_t extent = 0;
    if (e.Offset == edited.CDHOffset) {
      extent = edited.LFHSize;  // its descriptor has been located
    } else if (lfh.Fixed.Flags() & ZIP_FLAG_DATADESCR) {
      extent = ZIP_LFH_SIZE + names + static_cast<uint32_t>(e.Fixed.ComprSize()) + ZIP_DESCRIPTOR_SIZE;
    } else {
      extent = ZIP_LFH_SIZE + names + static_cast<uint32_t>(lfh.Fixed.ComprSize());
    }
    parts.push_back({local, extent});
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.offset < b.offset; });
  for (size_t i = 0; i < parts.size(); ++i) {
    const int64_t next = i + 1 < parts.size() ? parts[i + 1].offset : cdOffset;
    if (parts[i].offset + parts[i].extent > next)
      return refuse(messages.Overlap, i + 1 < parts.size() ? next : parts[i].offset);
  }
  return ZIP_OK;
}

std::string ZIP_DirectoryBytes(const ZipDirectory& dir, const ZipEndRecord& end) {
  const int64_t cdOffset = end.Eocd.CDOffset();
  const int64_t size = end.Offset - cdOffset;
  const uint8_t* p = dir.At(cdOffset, size);
  return p == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(size));
}

std::string ZIP_BytesAfterEndRecord(const ZipDirectory& dir, const ZipEndRecord& end) {
  const int64_t from = end.Offset + ZIP_EOCD_SIZE;
  const int64_t size = dir.End() - from;
  const uint8_t* p = dir.At(from, size);
  return p == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(size));
}

void ZIP_ShiftLocalOffsets(std::string& directory, int32_t Point, int64_t Delta) {
  size_t pos = 0;
  while (pos + ZIP_CDH_SIZE <= directory.size()) {
    CentralDirectoryHeader h;
    std::memcpy(h.Raw, directory.data() + pos, ZIP_CDH_SIZE);
    if (h.LocalHeaderOffset() > Point) {
      h.SetLocalHeaderOffset(
          static_cast<int32_t>(static_cast<uint32_t>(h.LocalHeaderOffset()) + static_cast<uint32_t>(Delta)));
      std::memcpy(directory.data() + pos, h.Raw, ZIP_CDH_SIZE);
    }
    pos += static_cast<size_t>(h.Extent());
  }
}
