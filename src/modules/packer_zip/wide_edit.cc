// The 64-bit edits: removal and the header rewrite on archives that the
// 32-bit procedures refuse (ZIP64 end record or extra fields, 2 GiB and more,
// more than 65,535 entries). They read the directory through its 64-bit
// facts (ZIP64 end record, ZIP64 extra fields, 32-bit fields unsigned) and
// write ZIP64 end records exactly where a count, size or offset does not fit
// its 16- or 32-bit field.
//
// Everything is decided before the first write, under the exclusive hold:
// the end record, the whole directory read in one block and checked (the
// headers tile it up to the records that close the archive, every local
// header the directory names stands in front of it with its signature and
// the central name), the edited entry's local part located. The removal is
// one plan for _ZIP_ApplyEdit (journal_format.h's redo: up to R3 a reader
// finds the archive as it was, in R4 a damaged one that the next call's
// recovery completes, from the end of R5 the edited one); the header rewrite
// one patch for _ZIP_ApplyPatches (both headers or neither). Every refusal
// leaves the archive untouched.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/extra_fields.h"
#include "modules/packer_zip/little_endian.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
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

// One central header with its 64-bit values.
struct Header {
  int64_t Offset = 0;
  CentralDirectoryHeader Fixed;
  std::string_view Name, Extra;
  ZipWideValues Wide;
  std::u16string Decoded;
  int64_t Extent() const { return Fixed.Extent(); }
};

struct Archive {
  std::u16string zip;
  FileHandle file = kNoFile;
  ZipEndRecord end;
  ZipDirectory dir;
  std::vector<Header> headers;
};

int32_t Refuse(const Archive& a, int64_t position, const char16_t* why, int32_t status = ZIP_ERR_INVALID) {
  LogLazy(u"ZIP_Edit64 (2606)", [&] {
    return u"ERROR! Archive refused >" + a.zip + u"< at >" + _ZIP_HexText(position) + u"< " + why;
  });
  _ZIP_NoteFailure(u"the archive disagrees with itself", a.zip, "");
  return status;
}

// The end record, the directory with the tail, every header checked.
int32_t Load(Archive& a) {
  int32_t status = _ZIP_ReadEndRecord64(a.file, a.zip, kEndMessages, &a.end);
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
  try {
    a.headers.reserve(static_cast<size_t>(std::min<int64_t>(end.EntryCount(), end.DirSize() / ZIP_CDH_SIZE)));
  } catch (const std::exception&) {
    return ZIP_ERR_ALLOC_MEM;
  }
  int64_t pos = cdOffset;
  while (static_cast<int64_t>(a.headers.size()) < end.EntryCount() && pos < cdEnd) {
    const uint8_t* p = pos + ZIP_CDH_SIZE <= cdEnd ? a.dir.At(pos, ZIP_CDH_SIZE) : nullptr;
    if (p == nullptr || ZipLoadLe32(p) != ZIP_SIG_CDH) return Refuse(a, pos, u"(no central header)");
    Header h;
    h.Offset = pos;
    std::memcpy(h.Fixed.Raw, p, ZIP_CDH_SIZE);
    const uint8_t* whole = pos + h.Extent() <= cdEnd ? a.dir.At(pos, h.Extent()) : nullptr;
    if (whole == nullptr) return Refuse(a, pos, u"(a central header runs past the directory)");
    const char* text = reinterpret_cast<const char*>(whole) + ZIP_CDH_SIZE;
    h.Name = std::string_view(text, h.Fixed.FilenameLength());
    h.Extra = std::string_view(text + h.Fixed.FilenameLength(), h.Fixed.ExtraLength());
    if (!_ZIP_WideCentral(h.Fixed, h.Extra, &h.Wide))
      return Refuse(a, pos, u"(ZIP64 values marked but missing)", ZIP_ERR_ZIP64);
    if (h.Wide.Offset >= cdOffset) return Refuse(a, pos, u"(a local header behind the directory)");
    ZipDirEntry view;
    view.Fixed = h.Fixed;
    view.Name = h.Name;
    view.Whole = true;
    h.Decoded = _ZIP_DirEntryName(view, &status);
    if (status != ZIP_OK) return status;
    a.headers.push_back(std::move(h));
    pos += a.headers.back().Extent();
  }
  if (static_cast<int64_t>(a.headers.size()) != end.EntryCount() || pos != cdEnd)
    return Refuse(a, pos, u"(the headers do not tile the directory)");
  return ZIP_OK;
}

// The entry's local part: header, name, extra field, data and descriptor.
struct LocalPart {
  int64_t Offset = 0;
  int64_t Extent = 0;
  LocalFileHeader Fixed;
};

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

int32_t Locate(const Archive& a, const Header& h, LocalPart* part) {
  ZipLocalHeader local;
  const ZipLocalState state = _ZIP_ReadLocalHeader(a.file, h.Wide.Offset, h.Fixed, &local);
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
    const bool wideFirst = _ZIP_WideLocal(local.Fixed, local.Extra, &lv) && lv.Field;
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
  for (const Header& other : a.headers) {
    if (&other != &h && other.Wide.Offset >= part->Offset && other.Wide.Offset < end)
      return Refuse(a, other.Wide.Offset, u"(another local header inside the entry)");
  }
  part->Extent = end - part->Offset;
  return ZIP_OK;
}

const Header* Find(const Archive& a, std::u16string_view name, int32_t CaseSensitive) {
  for (const Header& h : a.headers)
    if (ZIP_NamesEqual(h.Decoded, name, CaseSensitive)) return &h;
  return nullptr;
}

// A header's bytes with its local offset moved down by `cut` when it lies behind `point`.
void AppendShifted(std::string* out, const Header& h, int64_t point, int64_t cut) {
  const size_t at = out->size();
  out->append(reinterpret_cast<const char*>(h.Fixed.Raw), ZIP_CDH_SIZE);
  out->append(h.Name);
  out->append(h.Extra);
  const uint8_t* c = reinterpret_cast<const uint8_t*>(h.Extra.data()) + h.Extra.size();
  out->append(reinterpret_cast<const char*>(c), h.Fixed.CommentLength());
  if (h.Wide.Offset <= point) return;
  auto* p = reinterpret_cast<uint8_t*>(out->data()) + at;
  const int64_t moved = h.Wide.Offset - cut;
  if (h.Wide.OffsetAt >= 0) {
    ZipStoreLe64(p + ZIP_CDH_SIZE + h.Fixed.FilenameLength() + h.Wide.OffsetAt, moved);
  } else {
    ZipStoreLe32(p + 42, static_cast<uint32_t>(moved));
  }
}

// The records that close the archive behind a directory of `count` headers
// and `size` bytes at `offset`: ZIP64 end record and locator where a value
// does not fit, as Info-ZIP and 7-Zip write them (an archive that no longer
// needs them loses them: some readers refuse an empty one that has them), then the end record, whose comment
// and what followed it stay.
void AppendEndRecords(std::string* out, const Archive& a, int64_t count, int64_t offset, int64_t size) {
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
  out->append(_ZIP_BytesAfterEndRecord(a.dir, a.end));
}

int32_t OpenForEdit(Archive& a, ZipHold& hold, ScopedFile& file) {
  const int32_t held = hold.Take(a.zip, true);
  if (held != ZIP_OK) return held;
  file = ScopedFile(FileOpenExistingReadWrite(a.zip, kShareRead));
  if (!FileIsOpen(file.get())) {
    _ZIP_NoteFailure(u"the archive cannot be opened for writing", a.zip);
    LogLazy(u"ZIP_Edit64 (2608)", [&] { return u"ERROR! opening file >" + a.zip + u"< for write access"; });
    return ZIP_ERR_READ_FILE;
  }
  a.file = file.get();
  return Load(a);
}

}  // namespace

int32_t ZIP_RemoveEntry64(std::u16string_view ZipFile, std::u16string_view Name, int32_t CaseSensitive) {
  Archive a;
  a.zip = std::u16string(ZipFile);
  ZipHold hold;
  ScopedFile file;
  int32_t status = OpenForEdit(a, hold, file);
  if (status != ZIP_OK) return status;
  const Header* h = Find(a, Name, CaseSensitive);
  if (h == nullptr) {
    LogLazy(u"ZIP_Edit64 (2609)", [&] { return u"ERROR! Entry not found >" + std::u16string(Name) + u"<"; });
    return ZIP_ERR_ENTRY_NOT_FOUND;
  }
  LocalPart part;
  status = Locate(a, *h, &part);
  if (status != ZIP_OK) return status;

  // Bytes of no entry between the removed local part and the next one go with it.
  const int64_t cdOffset = a.end.DirOffset();
  int64_t next = cdOffset;
  for (const Header& other : a.headers)
    if (other.Wide.Offset >= part.Offset + part.Extent && other.Wide.Offset < next) next = other.Wide.Offset;
  const int64_t cut = next - part.Offset;

  std::string tail;
  try {
    tail.reserve(static_cast<size_t>(a.end.Length - cdOffset));
    for (const Header& other : a.headers)
      if (&other != h) AppendShifted(&tail, other, part.Offset, cut);
    const int64_t size = static_cast<int64_t>(tail.size());
    AppendEndRecords(&tail, a, static_cast<int64_t>(a.headers.size()) - 1, cdOffset - cut, size);
  } catch (const std::exception&) {
    return ZIP_ERR_ALLOC_MEM;
  }
  ZipEdit edit;
  edit.At = part.Offset;
  edit.OldSize = cut;
  edit.KeptEnd = cdOffset;
  edit.Tail = std::move(tail);
  if (_ZIP_ApplyEdit(a.zip, a.file, edit) != ZIP_OK) {
    Log(u"ZIP_Edit64 (2610)", u"ERROR! Deleting LocalFileData failed!");
    return ZIP_ERR_DELETE_DATA;
  }
  return ZIP_OK;
}

int32_t ZIP_ModifyHeader64(std::u16string_view ZipFile, std::u16string_view Name, int32_t FileDateTime,
                           int32_t UTF8, int32_t CaseSensitive) {
  Archive a;
  a.zip = std::u16string(ZipFile);
  ZipHold hold;
  ScopedFile file;
  int32_t status = OpenForEdit(a, hold, file);
  if (status != ZIP_OK) return status;
  const Header* h = Find(a, Name, CaseSensitive);
  if (h == nullptr) {
    LogLazy(u"ZIP_Edit64 (2609)", [&] { return u"ERROR! Entry not found >" + std::u16string(Name) + u"<"; });
    return ZIP_ERR_ENTRY_NOT_FOUND;
  }
  LocalPart part;
  status = Locate(a, *h, &part);
  if (status != ZIP_OK) return status;
  LocalFileHeader lfh = part.Fixed;
  CentralDirectoryHeader cdh = h->Fixed;
  if (FileDateTime != -1 && _ZIP_RefuseEncryptedDateChange(lfh.Flags() | cdh.Flags(), h->Decoded))
    return ZIP_ERR_WRONG_PARAMETER;
  ZipHeaderBlocks blocks;
  if (FileDateTime != -1) {
    uint16_t dosDate = 0, dosTime = 0;
    _ZIP_DateToDosDateTime(FileDateTime, &dosDate, &dosTime);
    lfh.SetModDate(dosDate);
    lfh.SetModTime(dosTime);
    cdh.SetModDate(dosDate);
    cdh.SetModTime(dosTime);
    status = _ZIP_ReadHeaderBlocksWithTimes(a.file, part.Offset, lfh, h->Offset, cdh,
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
  if (_ZIP_ApplyPatches(a.zip, a.file, patches) != ZIP_OK) {
    LogLazy(u"ZIP_Edit64 (2611)", 0, [&] { return u"ERROR! Writing file >" + a.zip + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  return ZIP_OK;
}
