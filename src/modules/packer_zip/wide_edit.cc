// The 64-bit view of an archive (wide_plan.h) and the header rewrite on
// archives that the 32-bit procedures refuse (ZIP64 end record or extra
// fields, 2 GiB and more, more than 65,535 entries). The directory is read
// through its 64-bit facts (ZIP64 end record, ZIP64 extra fields, 32-bit
// fields unsigned); ZIP64 end records are written exactly where a count, size
// or offset does not fit its 16- or 32-bit field.
//
// Everything is decided before the first write, under the exclusive hold:
// the end record, the whole directory read in one block and checked (the
// headers tile it up to the records that close the archive, every local
// header the directory names stands in front of it), the edited entry's
// local part located with its signature and the central name. The header
// rewrite is one patch for ZIP_ApplyPatches (journal_format.h's patch: a
// reader finds both headers old or both new). Every refusal leaves the
// archive untouched.
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/extra_fields.h"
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

constexpr char16_t kWhere[] = u"ZIP_Edit64 (2601)";

const ZipEndMessage kLength = {kWhere, ZIP_ERR_READ_FILE, [](const ZipEndFacts& f) {
                                 return u"ERROR! Reading file >" + Text(f.ZipFile) + u"<";
                               }};
const ZipEndMessage kDisks = {u"ZIP_Edit64 (2602)", ZIP_ERR_MULTI_FILE, [](const ZipEndFacts&) {
                                return Text(u"ERROR! Currently only ZIP archives with 1 disk are supported!");
                              }};
const ZipEndMessages kEndMessages = {
    3,
    kLength,
    kLength,
    {u"ZIP_Edit64 (2603)", ZIP_ERR_INVALID,
     [](const ZipEndFacts& f) {
       return u"ERROR! No EndOfDirectory signature found >" + Text(f.ZipFile) + u"< - Not a zip file?";
     }},
    nullptr,
    {u"ZIP_Edit64 (2604)", ZIP_ERR_READ_FILE,
     [](const ZipEndFacts& f) { return u"ERROR! Reading file EOCD >" + Text(f.ZipFile) + u"<"; }},
    kDisks,
    kDisks,
    {u"ZIP_Edit64 (2605)", ZIP_ERR_INVALID, [](const ZipEndFacts&) { return Text(u"ERROR! ZIP64 locator"); }},
};

using Header = ZipWideHeader;
using Archive = ZipWideArchive;

int32_t Refuse(const Archive& a, int64_t position, const char16_t* why, int32_t status = ZIP_ERR_INVALID) {
  LogLazy(u"ZIP_Edit64 (2606)", [&] {
    return u"ERROR! Archive refused >" + a.zip + u"< at >" + _ZIP_HexText(position) + u"< " + why;
  });
  ZIP_NoteFailure(u"the archive disagrees with itself", a.zip, "");
  return status;
}

// The first entry of that name, matched as the edits of many entries match
// (an escaped name by its bytes).
std::optional<Header> Find(const Archive& a, std::u16string_view name, int32_t CaseSensitive) {
  ZipNameWanted wanted{std::u16string(name)};
  for (const Header& h : a.headers) wanted.See(h.Name);
  for (const Header& h : a.headers)
    if (wanted.Matches(h, CaseSensitive)) return h;
  return std::nullopt;
}

// Whether a descriptor of this form stands at `at`: its CRC-32 and sizes those of the central header.
bool DescriptorAt(FileHandle file, int64_t at, bool signature, bool wide, const Header& h) {
  uint8_t b[24] = {};
  const int64_t n = (signature ? 4 : 0) + 4 + (wide ? 16 : 8);
  if (FileReadAt(file, at, b, n) != n) return false;
  const uint8_t* p = b;
  if (signature) {
    if (ZipLoadLe32(p) != ZIP_SIG_DATADESCR) return false;
    p += 4;
  }
  if (ZipLoadLe32(p) != h.Fixed.CRC32()) return false;
  const int64_t compr = wide ? ZipLoadLe64(p + 4) : ZipLoadLe32(p + 4);
  const int64_t uncompr = wide ? ZipLoadLe64(p + 12) : ZipLoadLe32(p + 8);
  return compr == h.Wide.Compr && uncompr == h.Wide.Uncompr;
}

// Where the ZIP64 field (id and size included) stands in an extra field, -1 for none.
int64_t Zip64FieldAt(std::string_view extra) {
  size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(extra.data()) + pos;
    const uint16_t id = ZipLoadLe16(p);
    const size_t size = ZipLoadLe16(p + 2);
    if (pos + 4 + size > extra.size()) return -1;
    if (id == ZIP_EXTRA_ZIP64) return static_cast<int64_t>(pos);
    pos += 4 + size;
  }
  return -1;
}

}  // namespace

namespace packer_zip_internal {

int32_t ZipWideLoad(Archive& a) {
  int32_t status = ZIP_ReadEndRecord64(a.file, a.zip, kEndMessages, &a.end);
  if (status != ZIP_OK) return status;
  status = a.dir.Read(a.file, a.end, true);
  if (status != ZIP_OK) {
    LogLazy(u"ZIP_Edit64 (2607)", [&] { return u"ERROR! Reading file CDH >" + a.zip + u"<"; });
    return status;
  }
  const ZipEndRecord& end = a.end;
  const int64_t cdOffset = end.DirOffset();
  const int64_t cdEnd = end.DirectoryEnd();
  if (cdEnd != end.RecordsStart())
    return Refuse(a, cdEnd, u"(the directory does not end at the end records)");
  if (end.DirectoryEnd() > a.dir.End() || a.dir.End() != end.Length)
    return Refuse(a, cdOffset, u"(the directory is not in the file)");
  a.headers.Attach(&a.dir);
  try {
    const auto most = static_cast<size_t>(std::min<int64_t>(end.EntryCount(), end.DirSize() / ZIP_CDH_SIZE));
    a.headers.reserve(most);
    a.locals.reserve(most);
  } catch (const std::exception&) {
    return ZIP_ERR_ALLOC_MEM;
  }
  int64_t pos = cdOffset;
  while (static_cast<int64_t>(a.headers.size()) < end.EntryCount() && pos < cdEnd) {
    const uint8_t* p = pos + ZIP_CDH_SIZE <= cdEnd ? a.dir.At(pos, ZIP_CDH_SIZE) : nullptr;
    if (p == nullptr || ZipLoadLe32(p) != ZIP_SIG_CDH) return Refuse(a, pos, u"(no central header)");
    Header h;
    h.Index = a.headers.size();
    h.Offset = pos;
    std::memcpy(h.Fixed.Raw, p, ZIP_CDH_SIZE);
    const uint8_t* whole = pos + h.Extent() <= cdEnd ? a.dir.At(pos, h.Extent()) : nullptr;
    if (whole == nullptr) return Refuse(a, pos, u"(a central header runs past the directory)");
    const char* text = reinterpret_cast<const char*>(whole) + ZIP_CDH_SIZE;
    h.Name = std::string_view(text, h.Fixed.FilenameLength());
    h.Extra = std::string_view(text + h.Fixed.FilenameLength(), h.Fixed.ExtraLength());
    if (!ZIP_WideCentral(h.Fixed, h.Extra, &h.Wide))
      return Refuse(a, pos, u"(ZIP64 values marked but missing)", ZIP_ERR_ZIP64);
    if (h.Wide.Offset >= cdOffset) return Refuse(a, pos, u"(a local header behind the directory)");
    // A header without a name is refused as the name's decoding refuses it;
    // any other name is decoded only where a match needs its text.
    if (h.Name.empty()) {
      Log(u"_ZIP_GetFilename (766)", u"ERROR! Reading file");
      return ZIP_ERR_READ_FILE;
    }
    a.locals.push_back(h.Wide.Offset);
    a.headers.push_back(pos);
    pos += h.Extent();
  }
  if (static_cast<int64_t>(a.headers.size()) != end.EntryCount() || pos != cdEnd)
    return Refuse(a, pos, u"(the headers do not tile the directory)");
  // Most archives list their entries in file order: one pass tells, and the
  // sort is left to those that do not.
  a.ordered =
      std::adjacent_find(a.locals.begin(), a.locals.end(), std::greater_equal<int64_t>()) == a.locals.end();
  if (!a.ordered) std::sort(a.locals.begin(), a.locals.end());
  return ZIP_OK;
}

ZipWideHeader ZipWideHeaders::operator[](size_t i) const {
  Header h;
  h.Index = i;
  h.Offset = at_[i];
  std::memcpy(h.Fixed.Raw, dir_->At(h.Offset, ZIP_CDH_SIZE), ZIP_CDH_SIZE);
  const char* text = reinterpret_cast<const char*>(dir_->At(h.Offset, h.Extent())) + ZIP_CDH_SIZE;
  h.Name = std::string_view(text, h.Fixed.FilenameLength());
  h.Extra = std::string_view(text + h.Fixed.FilenameLength(), h.Fixed.ExtraLength());
  ZIP_WideCentral(h.Fixed, h.Extra, &h.Wide);  // held when the archive was loaded
  return h;
}

std::string_view ZipWideHeaders::Name(size_t i) const {
  const uint8_t* p = dir_->At(at_[i], ZIP_CDH_SIZE);
  const size_t length = ZipLoadLe16(p + 28);  // the file name length
  return std::string_view(
      reinterpret_cast<const char*>(dir_->At(at_[i], ZIP_CDH_SIZE + length)) + ZIP_CDH_SIZE, length);
}

std::u16string ZipWideName(const Header& h) {
  ZipDirEntry view;
  view.Fixed = h.Fixed;
  view.Name = h.Name;
  view.Whole = true;
  int32_t status = ZIP_OK;
  return ZIP_DirEntryName(view, &status);
}

int32_t ZipWideLocate(const Archive& a, const Header& h, ZipWideLocal* part) {
  ZipLocalHeader local;
  const ZipLocalState state = ZIP_ReadLocalHeader(a.file, h.Wide.Offset, h.Fixed, &local);
  if (state != ZipLocalState::kOk || !local.Whole)
    return Refuse(a, h.Wide.Offset, u"(no local header where the directory says)", ZIP_ERR_SIGNATURE);
  if (local.Name != h.Name) return Refuse(a, h.Wide.Offset, u"(local and central name differ)");
  part->Offset = h.Wide.Offset;
  part->Fixed = local.Fixed;
  const int64_t dataAt =
      h.Wide.Offset + ZIP_LFH_SIZE + local.Fixed.FilenameLength() + local.Fixed.ExtraLength();
  int64_t end = dataAt + h.Wide.Compr;
  if (local.Fixed.Flags() & ZIP_FLAG_DATADESCR) {
    // 8-byte sizes where the local header has a ZIP64 field; each form is tried, the signed ones first.
    ZipWideValues lv;
    const bool wideFirst = ZIP_WideLocal(local.Fixed, local.Extra, &lv) && lv.Field;
    int64_t length = 0;
    for (const bool signature : {true, false}) {
      for (const bool wide : {wideFirst, !wideFirst}) {
        if (length == 0 && DescriptorAt(a.file, end, signature, wide, h))
          length = (signature ? 4 : 0) + 4 + (wide ? 16 : 8);
      }
    }
    if (length == 0) return Refuse(a, end, u"(no data descriptor behind the data)");
    end += length;
  }
  if (end > a.end.DirOffset()) return Refuse(a, h.Wide.Offset, u"(the local part runs into the directory)");
  // Exactly one header names a local header in [offset, end): this one.
  const auto first = std::lower_bound(a.locals.begin(), a.locals.end(), part->Offset);
  const auto last = std::lower_bound(a.locals.begin(), a.locals.end(), end);
  if (last - first != 1) {
    const int64_t at = first + 1 < a.locals.end() ? *(first + 1) : part->Offset;
    return Refuse(a, at, u"(another local header inside the entry)");
  }
  part->Extent = end - part->Offset;
  return ZIP_OK;
}

bool ZipWideSetOffset(std::string* header, int64_t offset) {
  CentralDirectoryHeader fixed;
  std::memcpy(fixed.Raw, header->data(), ZIP_CDH_SIZE);
  const size_t extraAt = ZIP_CDH_SIZE + fixed.FilenameLength();
  const std::string_view extra(header->data() + extraAt, fixed.ExtraLength());
  ZipWideValues wide;
  const bool known = ZIP_WideCentral(fixed, extra, &wide);
  if (known && wide.OffsetAt >= 0) {
    ZipStoreLe64(reinterpret_cast<uint8_t*>(header->data()) + extraAt + wide.OffsetAt, offset);
    return true;
  }
  if (offset < 0xFFFFFFFF) {
    fixed.SetLocalHeaderOffset(static_cast<int32_t>(static_cast<uint32_t>(offset)));
    std::memcpy(header->data(), fixed.Raw, ZIP_CDH_SIZE);
    return true;
  }
  // The ZIP64 field holds, in order, the values whose 32-bit fields are
  // saturated: the offset comes behind the sizes it holds, so the field is
  // made anew with those and the offset, where the old one stood.
  std::string values;
  auto put = [&](int64_t v) {
    uint8_t b[8];
    ZipStoreLe64(b, v);
    values.append(reinterpret_cast<const char*>(b), 8);
  };
  if (fixed.UncomprSize() == -1) put(wide.Uncompr);
  if (fixed.ComprSize() == -1) put(wide.Compr);
  put(offset);
  const int64_t fieldAt = Zip64FieldAt(extra);
  size_t from = extra.size(), oldSize = 0;
  if (fieldAt >= 0) {
    from = static_cast<size_t>(fieldAt);
    oldSize = 4 + ZipLoadLe16(reinterpret_cast<const uint8_t*>(extra.data()) + fieldAt + 2);
  }
  const size_t newExtra = extra.size() - oldSize + 4 + values.size();
  if (newExtra > 0xFFFF) return false;
  std::string field(4, '\0');
  ZipStoreLe16(reinterpret_cast<uint8_t*>(field.data()), ZIP_EXTRA_ZIP64);
  ZipStoreLe16(reinterpret_cast<uint8_t*>(field.data()) + 2, static_cast<uint16_t>(values.size()));
  field += values;
  header->replace(extraAt + from, oldSize, field);
  fixed.SetExtraLength(static_cast<uint16_t>(newExtra));
  fixed.SetLocalHeaderOffset(-1);
  if (fixed.VersionNeeded() < 45)
    fixed.SetVersionNeeded(static_cast<uint16_t>((fixed.VersionNeeded() & 0xFF00) | 45));
  std::memcpy(header->data(), fixed.Raw, ZIP_CDH_SIZE);
  return true;
}

void ZipWideEndRecords(std::string* out, const Archive& a, int64_t count, int64_t offset, int64_t size,
                       bool bare) {
  // As Info-ZIP and 7-Zip write them; an archive that no longer needs them
  // loses them (some readers refuse an empty one that has them).
  const bool zip64 = count >= 0xFFFF || offset >= 0xFFFFFFFF || size >= 0xFFFFFFFF;
  if (zip64) {
    const int64_t at = offset + size;
    uint8_t r[ZIP64_EOCD_SIZE + ZIP64_LOCATOR_SIZE] = {};
    ZipStoreLe32(r, ZIP_SIG_ZIP64_EOCD);
    ZipStoreLe64(r + 4, ZIP64_EOCD_SIZE - 12);
    ZipStoreLe16(r + 12, 45);  // made by and needed: version 4.5, ZIP64
    ZipStoreLe16(r + 14, 45);
    ZipStoreLe64(r + 24, count);
    ZipStoreLe64(r + 32, count);
    ZipStoreLe64(r + 40, size);
    ZipStoreLe64(r + 48, offset);
    uint8_t* l = r + ZIP64_EOCD_SIZE;
    ZipStoreLe32(l, ZIP_SIG_ZIP64_LOCATOR);
    ZipStoreLe64(l + 8, at);
    ZipStoreLe32(l + 16, 1);
    out->append(reinterpret_cast<const char*>(r), sizeof r);
  }
  EndOfCentralDirectory e = a.end.Eocd;
  e.SetNrOfDisk(0);
  e.SetDiskWithCD(0);
  const auto count16 = static_cast<uint16_t>(std::min<int64_t>(count, 0xFFFF));
  e.SetNrOfEntries(count16);
  e.SetNrOfTotalEntries(count16);
  e.SetCDSize(static_cast<int32_t>(static_cast<uint32_t>(std::min<int64_t>(size, 0xFFFFFFFF))));
  e.SetCDOffset(static_cast<int32_t>(static_cast<uint32_t>(std::min<int64_t>(offset, 0xFFFFFFFF))));
  out->append(reinterpret_cast<const char*>(e.Raw), e.Size);
  const std::string after = ZIP_BytesAfterEndRecord(a.dir, a.end);
  out->append(bare ? after.substr(0, std::min<size_t>(after.size(), e.CommentLength())) : after);
}

int32_t ZipWideOpenForEdit(Archive& a, ZipHold& hold, ScopedFile& file) {
  const int32_t held = hold.Take(a.zip, true);
  if (held != ZIP_OK) return held;
  file = ScopedFile(FileOpenExistingReadWrite(a.zip, kZipShareArchive));
  if (!FileIsOpen(file.get())) {
    ZIP_NoteFailure(u"the archive cannot be opened for writing", a.zip);
    LogLazy(u"ZIP_Edit64 (2608)", [&] { return u"ERROR! opening file >" + a.zip + u"< for write access"; });
    return ZIP_ERR_READ_FILE;
  }
  a.file = file.get();
  return ZipWideLoad(a);
}

ZipTempPart::~ZipTempPart() {
  if (!path_.empty()) FileDelete(path_);
  if (FileIsOpen(file_)) FileClose(file_);
}

bool ZipTempPart::Create(std::u16string_view ZipFile) {
  const std::u16string folder = PathTempFolder();
  if (folder.empty()) return false;
  file_ = FileCreateUniqueHeld(folder + PathFilePart(ZipFile) + u"_AddFileTemp-", 0600, &path_);
  if (FileIsOpen(file_)) return true;
  path_.clear();
  return false;
}

}  // namespace packer_zip_internal

int32_t ZIP_ModifyHeader64(std::u16string_view ZipFile, std::u16string_view Name, int32_t FileDateTime,
                           int32_t UTF8, int32_t CaseSensitive) {
  Archive a;
  a.zip = std::u16string(ZipFile);
  ZipHold hold;
  ScopedFile file;
  int32_t status = ZipWideOpenForEdit(a, hold, file);
  if (status != ZIP_OK) return status;
  const std::optional<Header> h = Find(a, Name, CaseSensitive);
  if (!h) {
    LogLazy(u"ZIP_Edit64 (2609)", [&] { return u"ERROR! Entry not found >" + std::u16string(Name) + u"<"; });
    return ZIP_ERR_ENTRY_NOT_FOUND;
  }
  ZipWideLocal part;
  status = ZipWideLocate(a, *h, &part);
  if (status != ZIP_OK) return status;
  LocalFileHeader lfh = part.Fixed;
  CentralDirectoryHeader cdh = h->Fixed;
  if (FileDateTime != -1 && ZIP_RefuseEncryptedDateChange(lfh.Flags() | cdh.Flags(), ZipWideName(*h)))
    return ZIP_ERR_WRONG_PARAMETER;
  ZipHeaderBlocks blocks;
  if (FileDateTime != -1) {
    uint16_t dosDate = 0, dosTime = 0;
    _ZIP_DateToDosDateTime(FileDateTime, &dosDate, &dosTime);
    lfh.SetModDate(dosDate);
    lfh.SetModTime(dosTime);
    cdh.SetModDate(dosDate);
    cdh.SetModTime(dosTime);
    status = ZIP_ReadHeaderBlocksWithTimes(a.file, part.Offset, lfh, h->Offset, cdh,
                                           _ZIP_DosDateTimeToDate(dosDate, dosTime), &blocks);
    if (status != ZIP_OK) return status;
  }
  if (UTF8 == 1) lfh.SetFlags(static_cast<uint16_t>(lfh.Flags() | ZIP_FLAG_UTF8));
  if (UTF8 == 0) lfh.SetFlags(static_cast<uint16_t>(lfh.Flags() & ~ZIP_FLAG_UTF8));
  if (UTF8 != -1) cdh.SetFlags(lfh.Flags());
  const auto bytes = [](const uint8_t* fixed, size_t fixedSize, std::string* block) {
    if (block->empty()) return std::string(reinterpret_cast<const char*>(fixed), fixedSize);
    std::memcpy(block->data(), fixed, fixedSize);
    return *block;
  };
  const std::vector<ZipPatch> patches = {
      {part.Offset, bytes(lfh.Raw, lfh.Size, &blocks.Local)},
      {h->Offset, bytes(cdh.Raw, cdh.Size, &blocks.Central)},
  };
  if (ZIP_ApplyPatches(a.zip, a.file, patches) != ZIP_OK) {
    LogLazy(u"ZIP_Edit64 (2611)", 0, [&] { return u"ERROR! Writing file >" + a.zip + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  return ZIP_OK;
}

int32_t ZIP_CheckArchive64(std::u16string_view ZipFile, std::u16string_view Name, int32_t CaseSensitive) {
  Archive a;
  a.zip = std::u16string(ZipFile);
  ZipHold hold;
  const int32_t held = hold.Take(a.zip, false);
  if (held != ZIP_OK) return held;
  ScopedFile file(FileOpenRead(a.zip, kZipShareArchive));
  if (!FileIsOpen(file.get())) {
    ZIP_NoteFailure(u"the archive cannot be opened", a.zip);
    LogLazy(u"ZIP_Check64 (2612)", [&] { return u"ERROR! Reading file >" + a.zip + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  a.file = file.get();
  int32_t status = ZipWideLoad(a);
  if (status != ZIP_OK) return status;
  std::optional<Header> only;
  if (!Name.empty()) {
    only = Find(a, Name, CaseSensitive);
    if (!only) {
      LogLazy(u"ZIP_Check64 (2613)",
              [&] { return u"ERROR! Entry not found >" + std::u16string(Name) + u"<"; });
      return ZIP_ERR_ENTRY_NOT_FOUND;
    }
  }
  for (const Header& h : a.headers) {
    if (only && h.Index != only->Index) continue;
    ZipWideLocal part;
    status = ZipWideLocate(a, h, &part);
    if (status != ZIP_OK) return status;
  }
  return ZIP_OK;
}
