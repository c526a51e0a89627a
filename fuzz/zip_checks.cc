#include "zip_checks.h"

#include <filesystem>

#include "fuzz_support.h"
#include "modules/packer_zip/little_endian.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/text.h"

namespace fz {

uint16_t Le16(const std::string& s, size_t o) {
  if (o + 2 > s.size()) return 0;
  return ZipLoadLe16(reinterpret_cast<const uint8_t*>(s.data() + o));
}

uint32_t Le32(const std::string& s, size_t o) {
  if (o + 4 > s.size()) return 0;
  return ZipLoadLe32(reinterpret_cast<const uint8_t*>(s.data() + o));
}

int32_t ZipCheck(const std::u16string& zip) {
  return _ZIP_Common(zip, PKZIP_Mode_CheckArchive, u"", 0, ZipModeArgs{}, kNoFile);
}

ListResult ZipList(const std::u16string& zip) {
  ListResult r;
  ZipModeArgs args;
  args.EntryList = &r.entries;
  r.status = _ZIP_Common(zip, PKZIP_Mode_GetEntryList, u"", 0, args, kNoFile);
  return r;
}

int32_t ZipMoveData(const std::u16string& zip, const std::u16string& name, MoveEntryData* data) {
  ZipModeArgs args;
  args.EntryData = data;
  return _ZIP_Common(zip, PKZIP_Mode_GetMoveEntryData, name, 0, args, kNoFile);
}

void CheckStatus(const char* what, int32_t status, const std::string& logText, const std::string& label) {
  if (status == ZIP_OK) return;
  FZ_CHECK(status < 0, std::string(what) + " returned " + std::to_string(status) + ", " + label);
  FZ_CHECK(HasZipError(logText), std::string(what) + " returned " + std::to_string(status) +
                                     " without an error line in the log, " + label);
}

void CheckMoveData(const MoveEntryData& d, const std::string& bytes, const std::string& label) {
  const std::string what = "mode 4 data {CDH " + std::to_string(d.CDHOffset) + "+" +
                           std::to_string(d.CDHSize) + ", LFH " + std::to_string(d.LFHOffset) + "+" +
                           std::to_string(d.LFHSize) + ", data " + std::to_string(d.DataOffset) + ", compr " +
                           std::to_string(d.ComprSize) + "} ";
  // The sign test has to come first: -1 cast to size_t would make the bounds test in Le16 wrap
  // around and pass. The checks below read through this offset, so they depend on this one.
  FZ_CHECK(d.CDHOffset >= 0 && Le32(bytes, static_cast<size_t>(d.CDHOffset)) == ZIP_SIG_CDH,
           what + "no central header at CDHOffset, " + label);
  const auto cdh = static_cast<size_t>(d.CDHOffset);
  // 46 fixed bytes plus name, extra field and comment: a 5-byte name, a 36-byte extra field and no
  // comment make 87.
  FZ_CHECK(d.CDHSize == 46 + Le16(bytes, cdh + 28) + Le16(bytes, cdh + 30) + Le16(bytes, cdh + 32),
           what + "CDHSize is not the header's extent, " + label);
  FZ_CHECK(static_cast<int32_t>(Le32(bytes, cdh + 42)) == d.LFHOffset,
           what + "LFHOffset is not the header's, " + label);
  FZ_CHECK(d.LFHOffset >= 0 && Le32(bytes, static_cast<size_t>(d.LFHOffset)) == ZIP_SIG_LFH,
           what + "no local header at LFHOffset, " + label);
  const auto lfh = static_cast<size_t>(d.LFHOffset);
  FZ_CHECK(static_cast<int64_t>(d.DataOffset) ==
               static_cast<int64_t>(d.LFHOffset) + 30 + Le16(bytes, lfh + 26) + Le16(bytes, lfh + 28),
           what + "DataOffset is not behind the local name and extra field, " + label);
  // What is left of the local extent after header and data. With LFHOffset 100, DataOffset 135,
  // ComprSize 50 and LFHSize 101 it is 101 - 35 - 50 = 16, a descriptor with its signature;
  // without the signature it would be 12.
  const int64_t descriptor = static_cast<int64_t>(d.LFHSize) -
                             (static_cast<int64_t>(d.DataOffset) - d.LFHOffset) -
                             static_cast<int64_t>(d.ComprSize);
  const bool hasDescriptor = Le16(bytes, lfh + 6) & ZIP_FLAG_DATADESCR;
  FZ_CHECK(hasDescriptor ? (descriptor == 12 || descriptor == 16) : descriptor == 0,
           what + "LFHSize holds a descriptor of " + std::to_string(descriptor) + ", " + label);
  FZ_CHECK(d.Method == Le16(bytes, lfh + 8), what + "Method is not the local header's, " + label);
  // With the descriptor flag set, the real CRC and sizes follow the data and the local header may
  // hold zeros, so they are compared only without it.
  if (!hasDescriptor) {
    FZ_CHECK(static_cast<uint32_t>(d.ComprSize) == Le32(bytes, lfh + 18) &&
                 static_cast<uint32_t>(d.CRC32) == Le32(bytes, lfh + 14),
             what + "sizes are not the local header's, " + label);
  }
}

namespace {

// CDOffset of the end record the readers take, -1 without one.
int64_t DirectoryOffset(const std::string& bytes) {
  const size_t eocd = ChosenEndRecord(bytes);
  if (eocd == std::string::npos) return -1;
  return static_cast<int32_t>(Le32(bytes, eocd + 16));
}

}  // namespace

std::vector<LocalPart> LocalParts(const std::u16string& zip, const std::string& bytes, const ListResult& list,
                                  size_t skip) {
  constexpr size_t kCheckedEntries = 8;
  std::vector<LocalPart> parts;
  // The limit counts accepted parts, not entries looked at, so skipped entries don't use it up. It
  // bounds the work, as each candidate costs a pass over all names and an engine call.
  for (size_t i = 0; i < list.entries.size() && parts.size() < kCheckedEntries; ++i) {
    if (i == skip) continue;
    const std::u16string lower = TextToLower(list.entries[i].Filename);
    bool unique = true;
    for (size_t k = 0; k < list.entries.size(); ++k)
      if (k != i && TextToLower(list.entries[k].Filename) == lower) unique = false;
    if (!unique) continue;
    MoveEntryData d;
    if (ZipMoveData(zip, list.entries[i].Filename, &d) != ZIP_OK) continue;
    // A negative size is refused before the unsigned cast, and the range must lie inside the
    // bytes, since substr would otherwise quietly return a shorter part.
    if (d.LFHSize < 0 || static_cast<uint64_t>(d.LFHOffset) + static_cast<uint64_t>(d.LFHSize) > bytes.size())
      continue;
    if (RangeHoldsOtherEntry(d, i, bytes) || int64_t{d.LFHOffset} + d.LFHSize > DirectoryOffset(bytes))
      continue;
    parts.push_back({i, bytes.substr(static_cast<size_t>(d.LFHOffset), static_cast<size_t>(d.LFHSize))});
  }
  return parts;
}

std::vector<int64_t> RawLocalOffsets(const std::string& bytes) {
  std::vector<int64_t> offsets;
  const size_t eocd = ChosenEndRecord(bytes);
  if (eocd == std::string::npos) return offsets;
  const uint16_t count = Le16(bytes, eocd + 8);
  const int64_t cdSize = static_cast<int32_t>(Le32(bytes, eocd + 12));
  const int64_t cdOffset = static_cast<int32_t>(Le32(bytes, eocd + 16));
  int64_t pos = cdOffset;
  do {
    if (pos < 0 || Le32(bytes, static_cast<size_t>(pos)) != ZIP_SIG_CDH) break;
    const auto p = static_cast<size_t>(pos);
    offsets.push_back(static_cast<int32_t>(Le32(bytes, p + 42)));
    pos += 46 + Le16(bytes, p + 28) + Le16(bytes, p + 30) + Le16(bytes, p + 32);
  } while (pos < cdOffset + cdSize && offsets.size() < count);
  return offsets;
}

bool DirectoryConsistent(const std::string& bytes, size_t listed) {
  const size_t eocd = ChosenEndRecord(bytes);
  if (eocd == std::string::npos || eocd + 22 > bytes.size()) return false;
  const uint16_t count = Le16(bytes, eocd + 8);
  const int64_t cdSize = static_cast<int32_t>(Le32(bytes, eocd + 12));
  const int64_t cdOffset = static_cast<int32_t>(Le32(bytes, eocd + 16));
  if (cdOffset < 0 || cdSize < 0 || cdOffset + cdSize != static_cast<int64_t>(eocd)) return false;
  int64_t pos = cdOffset;
  size_t walked = 0;
  while (pos < cdOffset + cdSize && walked < count) {
    if (Le32(bytes, static_cast<size_t>(pos)) != ZIP_SIG_CDH) return false;
    const auto p = static_cast<size_t>(pos);
    pos += 46 + Le16(bytes, p + 28) + Le16(bytes, p + 30) + Le16(bytes, p + 32);
    ++walked;
  }
  return walked == count && walked == listed && pos == cdOffset + cdSize;
}

// The end record a reader of the module takes: the last one whose comment
// ends the file and whose directory ends at it (or behind a ZIP64 locator),
// else the last one of all.
size_t ChosenEndRecord(const std::string& bytes) {
  const std::string sig("PK\x05\x06", 4);
  const size_t last = bytes.rfind(sig);
  if (last == std::string::npos) return last;
  const size_t from = bytes.size() > 22 + 65535 + 20 ? bytes.size() - 22 - 65535 - 20 : 0;
  for (size_t at = last; at != std::string::npos && at >= from; at = at == 0 ? std::string::npos : bytes.rfind(sig, at - 1)) {
    if (at + 22 > bytes.size() || at + 22 + Le16(bytes, at + 20) != bytes.size()) continue;
    const bool locator = at >= 20 && Le32(bytes, at - 20) == ZIP_SIG_ZIP64_LOCATOR;
    if (locator || uint64_t{Le32(bytes, at + 16)} + Le32(bytes, at + 12) == at) return at;
  }
  return last;
}

bool EditableLayout(const std::string& bytes) {
  const size_t eocd = ChosenEndRecord(bytes);
  if (eocd == std::string::npos || eocd + 22 > bytes.size()) return false;
  if (eocd >= 20 && Le32(bytes, eocd - 20) == ZIP_SIG_ZIP64_LOCATOR) return false;
  const uint16_t count = Le16(bytes, eocd + 8);
  const int64_t cdSize = static_cast<int32_t>(Le32(bytes, eocd + 12));
  int64_t cdOffset = static_cast<int32_t>(Le32(bytes, eocd + 16));
  // An empty directory at offset 0 stands at its end record (an emptied
  // archive behind a stub says 0).
  if (count == 0 && cdSize == 0 && cdOffset == 0) cdOffset = static_cast<int64_t>(eocd);
  if (cdOffset < 0 || cdSize < 0 || cdOffset + cdSize != static_cast<int64_t>(eocd)) return false;
  int64_t pos = cdOffset;
  for (uint16_t i = 0; i < count; ++i) {
    if (pos + 46 > cdOffset + cdSize || Le32(bytes, static_cast<size_t>(pos)) != ZIP_SIG_CDH) return false;
    const auto p = static_cast<size_t>(pos);
    pos += 46 + Le16(bytes, p + 28) + Le16(bytes, p + 30) + Le16(bytes, p + 32);
  }
  return pos == cdOffset + cdSize;
}

// The range is half open: with LFHOffset 100 and LFHSize 50, a header at 149 counts and one at 150
// does not. Another entry that shares the same local header counts too.
bool RangeHoldsOtherEntry(const MoveEntryData& d, size_t index, const std::string& bytes) {
  const std::vector<int64_t> offsets = RawLocalOffsets(bytes);
  for (size_t k = 0; k < offsets.size(); ++k)
    if (k != index && offsets[k] >= d.LFHOffset && offsets[k] < int64_t{d.LFHOffset} + d.LFHSize) return true;
  return false;
}

void CheckLocalPartsKept(const std::vector<LocalPart>& parts, const std::string& after,
                         const std::string& label) {
  const std::vector<int64_t> offsets = RawLocalOffsets(after);
  for (const LocalPart& p : parts) {
    const std::string which = "entry " + std::to_string(p.index + 1);
    FZ_CHECK(p.index < offsets.size(), which + " has no central header any more, " + label);
    const int64_t at = offsets[p.index];
    // The bounds are tested before compare, which throws when its start lies behind the end of the
    // string.
    FZ_CHECK(at >= 0 && static_cast<uint64_t>(at) + p.bytes.size() <= after.size() &&
                 after.compare(static_cast<size_t>(at), p.bytes.size(), p.bytes) == 0,
             "the local part of " + which + " is not where its header points (" + std::to_string(at) + "), " +
                 label);
  }
}

// EntryNumber is left out, so an entry that only moved in the listing still counts as the same.
bool SameEntry(const EntryInfo& a, const EntryInfo& b) {
  return a.Filename == b.Filename && a.ComprSize == b.ComprSize && a.UncomprSize == b.UncomprSize &&
         a.IsEmpty == b.IsEmpty && a.FileDateTime == b.FileDateTime && a.CRC32 == b.CRC32;
}

std::string ShowList(const ListResult& list) {
  std::string s = "status " + std::to_string(list.status) + " [";
  for (const EntryInfo& e : list.entries) s += " " + std::to_string(e.EntryNumber) + ":" + Utf8(e.Filename);
  return s + " ]";
}

std::vector<SeenEntry> ReadSeen(const std::u16string& zip, const std::vector<ZipEntry>& entries) {
  std::vector<SeenEntry> out;
  for (const ZipEntry& e : entries) {
    std::u16string reason;
    out.push_back(
        {e.NameBytes, e.CRC32, e.ComprSize, e.UncomprSize, ZIP_VerifyEntry(zip, e, &reason) == ZIP_OK});
  }
  return out;
}

std::string ShowSeen(const std::vector<SeenEntry>& list) {
  std::string s = "[";
  for (const SeenEntry& e : list)
    s += Hex(e.name, 40) + ":" + std::to_string(e.uncompr) + (e.verified ? "" : "!") + " ";
  return s + "]";
}

bool AddTempLeft() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(PosixIn(""), ec))
    if (entry.path().filename().string().find("_AddFileTemp-") != std::string::npos) return true;
  return false;
}

}  // namespace fz
