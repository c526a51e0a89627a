// The edit engine _ZIP_Common: end record, directory walk, entry verification,
// and per mode a check, a list, an entry's byte ranges, a header rewrite, or
// the hand-over to the entry copy.
//
// The engine reads the directory in one positioned read and walks it in
// memory; of the entry it works on it reads the local header in one more (and
// its descriptor). It never changes the archive's length itself, and mode 6
// first checks the whole layout, as every edit does. A handle passed in by
// the caller is used as it is and never closed (the entry copy calls mode 4
// this way on the engine's own handle); otherwise the engine opens the
// archive and closes whatever handle it holds at the end, also one handed
// back by the copy.
//
// Mode 6 rewrites two records in place and moves nothing: the local header
// (fixed part, name and extra field) and the central header, journaled as
// one patch (journal_format.h, states P1 to P4): up to P2 the archive is as
// it was; from P2 on the recovery makes both writes again, so a reader never
// finds the two dates or flags disagreeing once the next call has run.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/extra_fields.h"
#include "modules/packer_zip/little_endian.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

std::u16string SlashesForward(std::u16string text) {
  for (char16_t& c : text)
    if (c == u'\\') c = u'/';
  return text;
}

std::u16string DosText(uint16_t dosDate, uint16_t dosTime) {
  const ZipDateParts p = ZIP_DateParts(_ZIP_DosDateTimeToDate(dosDate, dosTime));
  return ClockFormatMask(u"%dd.%mm.%yyyy - %hh:%ii:%ss",
                         LocalDateTime{p.year, p.month, p.day, p.hour, p.minute, p.second});
}

std::u16string Text(std::u16string_view text) { return std::u16string(text); }

// The end record's refusals in the engine's words.
const ZipEndMessages kEndMessages = {
    0,
    {u"_ZIP_Common (1069)", ZIP_ERR_READ_FILE,
     [](const ZipEndFacts& f) { return u"ERROR! Reading file >" + Text(f.ZipFile) + u"<"; }},
    {u"_ZIP_Common (1081)", ZIP_ERR_INVALID,
     [](const ZipEndFacts& f) {
       return u"ERROR! Archive of 2 GiB or more is not supported! >" + Text(f.ZipFile) + u"< Size >" +
              Dec(f.Length) + u"<";
     }},
    {u"_ZIP_Common (1088)", ZIP_ERR_INVALID,
     [](const ZipEndFacts& f) {
       return u"ERROR! No EndOfDirectory signature found >" + Dec(f.Found) + u"< - Not a zip file?";
     }},
    u"_ZIP_Common (1093)",
    {u"_ZIP_Common (1097)", ZIP_ERR_READ_FILE,
     [](const ZipEndFacts& f) { return u"ERROR! Reading file EOCD >" + Text(f.ZipFile) + u"<"; }},
    {u"_ZIP_Common (1104)", ZIP_ERR_MULTI_FILE,
     [](const ZipEndFacts& f) {
       return u"ERROR! Currently only ZIP archives with 1 disk are supported! NrOfDisk >" +
              Dec(f.Eocd->NrOfDisk()) + u"<";
     }},
    {u"_ZIP_Common (1110)", ZIP_ERR_MULTI_FILE,
     [](const ZipEndFacts& f) {
       return u"ERROR! Number of entries does not match! NrOfEntries >" + Dec(f.Eocd->NrOfEntries()) +
              u"< NrOfTotalEntries >" + Dec(f.Eocd->NrOfTotalEntries()) + u"<";
     }},
    {u"_ZIP_Common (1112)", ZIP_ERR_ZIP64,
     [](const ZipEndFacts&) { return Text(u"ERROR! ZIP64 File detected - is not supported!"); }},
};

// What the header rewrite refuses before it writes.
const ZipLayoutMessages kLayoutMessages = {
    0,
    {u"_ZIP_Common (1240)", ZIP_ERR_SIGNATURE,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Wrong signature detected! (CDH) 2 >" + _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Common (1241)", ZIP_ERR_ZIP64,
     [](const ZipLayoutFacts&) { return Text(u"ERROR! ZIP64 File detected - is not supported!"); }},
    {u"_ZIP_Common (1242)", ZIP_ERR_SIGNATURE,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Wrong signature detected! (LFH) >" + _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Common (1243)", ZIP_ERR_READ_FILE,
     [](const ZipLayoutFacts& f) { return u"ERROR! Reading file LFH >" + Text(f.ZipFile) + u"<"; }},
    {u"_ZIP_Common (1244)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Different Filenames detected! CDH >" + f.CentralName + u"< LFH >" + f.LocalName + u"<";
     }},
    {u"_ZIP_Common (1245)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Another entry's local header lies inside the entry's range! Offset >" +
              _ZIP_HexText(f.Position) + u"<";
     }},
    {u"_ZIP_Common (1246)", ZIP_ERR_INVALID,
     [](const ZipLayoutFacts& f) {
       return u"ERROR! Inconsistent archive layout! Local parts overlap at >" + _ZIP_HexText(f.Position) +
              u"<";
     }},
};

// The state of one call.
struct Call {
  std::u16string zipFile;
  int32_t mode = PKZIP_Mode_CheckEntry;
  std::u16string toProcess;
  int32_t caseSensitive = 0;
  const ZipModeArgs* args = nullptr;
  FileHandle preFileHdl = kNoFile;

  FileHandle file = kNoFile;
  ZipEndRecord end;
  ZipDirectory directory;
  EndOfCentralDirectory eocd;
  int32_t eocdOffset = 0;
  CentralDirectoryHeader cdh;
  int64_t cdhPos = 0;
  std::u16string cdhName;
  std::u16string cdhKey;  // mode 5: the text that denotes this header's stored bytes
  // Whether a header's name bytes are those of the name looked for (or of the
  // one to replace): then only such a header matches (see NamesMatch).
  bool toProcessByBytes = false;
  bool replaceByBytes = false;
  LocalFileHeader lfh;
  std::u16string lfhName;
  DataDescriptor descriptor;
  int32_t descriptorLength = 0;
  bool found = false;
  bool replaceEntry = false;
  std::u16string replaceFilename;

  bool OwnsFile() const { return preFileHdl == kNoFile; }
};

std::string_view StoredBytes(std::string_view name) { return name.substr(0, name.find('\0')); }

// A wanted name with name escapes is matched against the stored bytes
// (ZIP_EntryNameMatches), any other against the decoded name. Where some
// header holds exactly the wanted name's bytes, only such a header matches:
// an 8-bit name and its UTF-8 twin decode alike, and each is named by its bytes.
bool NamesMatch(std::string_view bytes, const std::u16string& name, const std::u16string& wanted,
                int32_t caseSensitive, bool byBytes) {
  if (caseSensitive != 1 && caseSensitive != 0) return false;
  if (byBytes) return StoredBytes(bytes) == TextToNameBytes(wanted);
  return ZIP_NameMatches(bytes, name, wanted, caseSensitive);
}

// Whether a header of the directory holds exactly the bytes `wanted` stands for.
bool SomeHeaderHolds(const ZipDirectory& dir, const EndOfCentralDirectory& eocd,
                     const std::u16string& wanted) {
  const std::string bytes = TextToNameBytes(wanted);
  ZipDirCursor cursor(dir, eocd);
  ZipDirEntry entry;
  do {
    if (cursor.Read(&entry) != ZipHeaderState::kOk) return false;
    if (StoredBytes(entry.Name) == bytes) return true;
  } while (cursor.Next(entry));
  return false;
}

// Local header, local name and descriptor of the entry whose central header
// the walk stands on; the engine's copy of the local header then carries the
// descriptor's CRC and sizes.
int32_t VerifyEntry(Call& c) {
  const int64_t lfhPos = c.cdh.LocalHeaderOffset();
  ZipLocalHeader local;
  const ZipLocalState state = ZIP_ReadLocalHeader(c.file, lfhPos, c.cdh, &local);
  if (state != ZipLocalState::kNoSignature) {
    ZIP_LogSignature(ZIP_SIG_LFH, ZIP_SIG_LFH);
  } else {
    uint8_t found[4] = {0, 0, 0, 0};
    if (lfhPos >= 0 && FileReadAt(c.file, lfhPos, found, 4) > 0)
      ZIP_LogSignature(ZIP_SIG_LFH, ZipLoadLe32(found));
  }
  if (state == ZipLocalState::kNoSignature) {
    Log(u"_ZIP_Common (1183)", u"ERROR! Wrong signature detected! (LFH)", 0);
    return ZIP_ERR_SIGNATURE;
  }
  if (state == ZipLocalState::kCut) {
    LogLazy(u"_ZIP_Common (1190)", 0, [&] { return u"ERROR! Reading file LFH >" + c.zipFile + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  c.lfh = local.Fixed;
  int32_t status = ZIP_OK;
  c.lfhName = ZIP_LocalName(local, c.cdh.Flags(), &status);
  if (status != ZIP_OK) {
    LogLazy(u"_ZIP_Common (1197)", 4,
            [&] { return u"ERROR! Getting Filename failed >" + _ZIP_GetStatusText(status) + u"<"; });
    return status;
  }
  if (ZIP_IsZip64(static_cast<uint32_t>(c.lfh.ComprSize()), static_cast<uint32_t>(c.lfh.UncomprSize()))) {
    Log(u"_ZIP_Common (1202)", u"ERROR! ZIP64 File detected - is not supported!", 0);
    return ZIP_ERR_ZIP64;
  }
  if (c.lfh.Flags() & ZIP_FLAG_DATADESCR) {
    const int64_t dataOffset = lfhPos + ZIP_LFH_SIZE + c.lfh.FilenameLength() + c.lfh.ExtraLength();
    status =
        _ZIP_ReadDataDescriptor(c.file, dataOffset, &c.descriptor, &c.descriptorLength, c.eocd.CDOffset());
    if (status < 1) {
      Log(u"_ZIP_Common (1221)", u"ERROR! DataDescriptorError!", 0);
      return status;
    }
    c.lfh.SetCRC32(c.descriptor.CRC32);
    c.lfh.SetComprSize(static_cast<int32_t>(c.descriptor.ComprSize));
    c.lfh.SetUncomprSize(static_cast<int32_t>(c.descriptor.UncomprSize));
  }
  if (c.cdhName != c.lfhName) {
    LogLazy(u"_ZIP_Common (1232)", 0, [&] {
      return u"ERROR! Different Filenames detected! CDH >" + c.cdhName + u"< LFH >" + c.lfhName + u"<";
    });
    return ZIP_ERR_INVALID;
  }
  return ZIP_OK;
}

void FillMoveEntryData(const Call& c, MoveEntryData* out) {
  const int64_t names = int64_t{c.lfh.FilenameLength()} + c.lfh.ExtraLength();
  const int64_t lfhOffset = c.cdh.LocalHeaderOffset();
  out->CDHOffset = static_cast<int32_t>(c.cdhPos);
  out->CDHSize = static_cast<int32_t>(c.cdh.Extent());
  out->LFHOffset = c.cdh.LocalHeaderOffset();
  out->LFHSize = static_cast<int32_t>(ZIP_LFH_SIZE + names + c.lfh.ComprSize() + c.descriptorLength);
  out->DataOffset = static_cast<int32_t>(lfhOffset + ZIP_LFH_SIZE + names);
  out->ComprSize = c.lfh.ComprSize();
  out->UncomprSize = c.lfh.UncomprSize();
  out->CRC32 = static_cast<int32_t>(c.lfh.CRC32());
  out->Method = c.lfh.Method();
}

// Mode 6 writes into the archive, so the whole directory and every local
// header are checked first, as for every edit.
int32_t CheckBeforeRewrite(const Call& c) {
  MoveEntryData entry;
  FillMoveEntryData(c, &entry);
  return ZIP_CheckLayout(c.file, c.zipFile, c.directory, c.end, ZIP_Edited(entry), kLayoutMessages);
}

// Mode 6: date and UTF-8 flag into the local header, then both headers back.
int32_t RewriteHeaders(Call& c) {
  const int32_t dateValue = c.args->FileDateTime;
  const int32_t utf8 = c.args->UTF8;
  if (dateValue != -1 && ZIP_RefuseEncryptedDateChange(c.lfh.Flags() | c.cdh.Flags(), c.cdhName))
    return ZIP_ERR_WRONG_PARAMETER;
  ZipHeaderBlocks blocks;
  if (dateValue != -1) {
    LogLazy(u"_ZIP_Common (1259)", 4, [&] {
      return u"Mode ModifyHeader\\ChangeDateTime - current Time >" +
             DosText(c.lfh.ModDate(), c.lfh.ModTime()) + u"<";
    });
    uint16_t dosDate = 0, dosTime = 0;
    _ZIP_DateToDosDateTime(dateValue, &dosDate, &dosTime);
    c.lfh.SetModDate(dosDate);
    c.lfh.SetModTime(dosTime);
    LogLazy(u"_ZIP_Common (1263)", 4, [&] {
      return u"Mode ModifyHeader\\ChangeDateTime - NEW Time >" + DosText(c.lfh.ModDate(), c.lfh.ModTime()) +
             u"<";
    });
    c.cdh.SetModDate(dosDate);
    c.cdh.SetModTime(dosTime);
    const int32_t status =
        ZIP_ReadHeaderBlocksWithTimes(c.file, c.cdh.LocalHeaderOffset(), c.lfh, c.cdhPos, c.cdh,
                                       _ZIP_DosDateTimeToDate(dosDate, dosTime), &blocks);
    if (status != ZIP_OK) return status;
  }
  if (utf8 != -1) {
    if (utf8 == 1) c.lfh.SetFlags(static_cast<uint16_t>(c.lfh.Flags() | ZIP_FLAG_UTF8));
    if (utf8 == 0) c.lfh.SetFlags(static_cast<uint16_t>(c.lfh.Flags() & ~ZIP_FLAG_UTF8));
    c.cdh.SetFlags(c.lfh.Flags());
  }
  if (c.OwnsFile()) {
    FileClose(c.file);
    c.file = FileOpenExistingReadWrite(c.zipFile, kZipShareArchive);
    if (!FileIsOpen(c.file)) {
      ZIP_NoteFailure(u"the archive cannot be opened for writing", c.zipFile);
      LogLazy(u"_ZIP_Common (1287)", 0,
              [&] { return u"ERROR! opening file >" + c.zipFile + u"< for write access"; });
      return ZIP_ERR_READ_FILE;
    }
  }
  // Where an extra field carries times, the header goes back whole with it.
  // Both go through the journal as one patch: never one without the other.
  const auto bytes = [](const uint8_t* fixed, size_t fixedSize, std::string* block) {
    if (block->empty()) return std::string(reinterpret_cast<const char*>(fixed), fixedSize);
    std::memcpy(block->data(), fixed, fixedSize);
    return *block;
  };
  const std::vector<ZipPatch> patches = {
      {c.cdh.LocalHeaderOffset(), bytes(c.lfh.Raw, c.lfh.Size, &blocks.Local)},
      {c.cdhPos, bytes(c.cdh.Raw, c.cdh.Size, &blocks.Central)},
  };
  if (ZIP_ApplyPatches(c.zipFile, c.file, patches) != ZIP_OK) {
    LogLazy(u"_ZIP_Common (1296)", 0, [&] { return u"ERROR! Writing file >" + c.zipFile + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  return ZIP_OK;
}

// One central header: read, checked, and handled as the mode says. Returns
// ZIP_OK to go on, kStop to end the walk without a failure, or a failure.
constexpr int32_t kStop = 2;

int32_t VisitHeader(Call& c, const ZipDirCursor& cursor, ZipDirEntry* entry, int32_t number) {
  c.cdhPos = cursor.Position();
  const ZipHeaderState state = cursor.Read(entry);
  {
    // The signature check's trace, as a check in the file gives it.
    uint8_t found[4] = {0, 0, 0, 0};
    const int64_t have = std::min<int64_t>(c.directory.Available(c.cdhPos), 4);
    if (have > 0) {
      std::memcpy(found, c.directory.At(c.cdhPos, have), static_cast<size_t>(have));
      ZIP_LogSignature(ZIP_SIG_CDH, ZipLoadLe32(found));
    }
  }
  if (state == ZipHeaderState::kNoSignature) {
    LogLazy(u"_ZIP_Common (1129)", 0,
            [&] { return u"ERROR! Wrong signature detected! (CDH) 1 >" + _ZIP_HexText(c.cdhPos) + u"<"; });
    return ZIP_ERR_SIGNATURE;
  }
  if (state == ZipHeaderState::kCut) {
    LogLazy(u"_ZIP_Common (1136)", 0, [&] { return u"ERROR! Reading file CDH >" + c.zipFile + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  c.cdh = entry->Fixed;
  int32_t status = ZIP_OK;
  c.cdhName = ZIP_DirEntryName(*entry, &status);
  if (status != ZIP_OK) {
    LogLazy(u"_ZIP_Common (1143)", 4,
            [&] { return u"ERROR! Getting Filename failed >" + _ZIP_GetStatusText(status) + u"<"; });
    return status;
  }
  if (ZIP_IsZip64(static_cast<uint32_t>(c.cdh.ComprSize()), static_cast<uint32_t>(c.cdh.UncomprSize()))) {
    Log(u"_ZIP_Common (1147)", u"ERROR! ZIP64 File detected - is not supported!", 0);
    return ZIP_ERR_ZIP64;
  }
  c.descriptorLength = 0;
  LogLazy(u"_ZIP_Common (1155)", 3,
          [&] { return u"Common - Entry CDH >" + c.cdhName + u"< ToProcess >" + c.toProcess + u"< 1"; });

  if (c.mode == PKZIP_Mode_GetEntryList) {
    EntryInfo info;
    info.EntryNumber = number;
    info.Filename = c.cdhName;
    info.ComprSize = c.cdh.ComprSize();
    info.UncomprSize = c.cdh.UncomprSize();
    info.IsEmpty = c.cdh.ComprSize() == 0 ? 1 : 0;
    info.FileDateTime = _ZIP_DosDateTimeToDate(c.cdh.ModDate(), c.cdh.ModTime());
    info.CRC32 = static_cast<int32_t>(c.cdh.CRC32());
    try {
      c.args->EntryList->push_back(std::move(info));
    } catch (const std::exception&) {
      Log(u"_ZIP_Common (1171)", u"ERROR! Couldn't add list element!", 0);
      return ZIP_ERR_ADDELEMENT;
    }
    return ZIP_OK;
  }

  if (c.mode == PKZIP_Mode_CopyEntry_File2File) {
    // The last header is looked up again by the copy; an 8-bit name could
    // read like an earlier one's.
    const std::u16string asBytes = TextFromNameBytes(entry->Name.substr(0, entry->Name.find('\0')));
    c.cdhKey = TextHasNameEscapes(asBytes) ? asBytes : c.cdhName;
    if (c.replaceEntry &&
        NamesMatch(entry->Name, c.cdhName, c.replaceFilename, c.caseSensitive, c.replaceByBytes)) {
      c.found = true;
      LogLazy(u"_ZIP_Common (1320)", 3, [&] {
        return u"File found to replace! >" + c.cdhName + u"< ToReplace >" + c.replaceFilename + u"<";
      });
      return kStop;
    }
    return ZIP_OK;
  }

  if (!NamesMatch(entry->Name, c.cdhName, c.toProcess, c.caseSensitive, c.toProcessByBytes)) return ZIP_OK;
  c.found = true;
  status = VerifyEntry(c);
  if (status != ZIP_OK) return status;
  if (c.mode == PKZIP_Mode_GetMoveEntryData) {
    FillMoveEntryData(c, c.args->EntryData);
    return kStop;
  }
  if (c.mode == PKZIP_Mode_ModifyHeader) {
    status = CheckBeforeRewrite(c);
    if (status != ZIP_OK) return status;
    status = RewriteHeaders(c);
    return status == ZIP_OK ? kStop : status;
  }
  return ZIP_OK;  // checking: every entry of that name is verified
}

int32_t WalkDirectory(Call& c) {
  const int32_t read = c.directory.Read(c.file, c.end, false);
  if (read == ZIP_ERR_ALLOC_MEM) {
    LogLazy(u"_ZIP_Common (1120)", 0,
            [&] { return u"ERROR! Allocating memory - directory >" + c.zipFile + u"<"; });
    return read;
  }
  if (read != ZIP_OK) {
    LogLazy(u"_ZIP_Common (1121)", 0, [&] { return u"ERROR! Reading file CDH >" + c.zipFile + u"<"; });
    return read;
  }
  if (c.mode == PKZIP_Mode_CopyEntry_File2File) {
    c.replaceByBytes = c.replaceEntry && SomeHeaderHolds(c.directory, c.eocd, c.replaceFilename);
  } else if (c.mode != PKZIP_Mode_GetEntryList) {
    c.toProcessByBytes = SomeHeaderHolds(c.directory, c.eocd, c.toProcess);
  }
  ZipDirCursor cursor(c.directory, c.eocd);
  ZipDirEntry entry;
  int32_t counter = 0;
  // The bound is tested after each header, so a directory that claims entries
  // always has its first header read.
  do {
    const int32_t status = VisitHeader(c, cursor, &entry, counter + 1);
    if (status == kStop) return ZIP_OK;
    if (status != ZIP_OK) return status;
    ++counter;
  } while (cursor.Next(entry));
  return ZIP_OK;
}

// Handle, end record and walk; returns the call's result. The caller closes.
int32_t Run(Call& c) {
  if (!c.OwnsFile()) {
    LogLazy(u"_ZIP_Common (1074)", 3, [&] { return u"PreFileHdl is set! >" + Dec(c.preFileHdl) + u"<"; });
    if (!FileIsOpen(c.preFileHdl)) {
      Log(u"_ZIP_Common (1078)", u"ERROR! PreFileHdl is not valid!!", 0);
      return ZIP_ERR_READ_FILE;
    }
    c.file = c.preFileHdl;
  } else {
    LogLazy(u"_ZIP_Common (1065)", 3, [&] { return u"Open file >" + c.zipFile + u"<"; });
    c.file = FileOpenRead(c.zipFile, kZipShareArchive);
    if (!FileIsOpen(c.file)) {
      LogLazy(u"_ZIP_Common (1069)", 0, [&] { return u"ERROR! Reading file >" + c.zipFile + u"<"; });
      return ZIP_ERR_READ_FILE;
    }
  }

  const bool writes = c.mode == PKZIP_Mode_CopyEntry_File2File || c.mode == PKZIP_Mode_ModifyHeader;
  const int32_t read = ZIP_ReadEndRecord(c.file, c.zipFile, kEndMessages, writes, &c.end);
  if (read != ZIP_OK) return read;
  c.eocd = c.end.Eocd;
  c.eocdOffset = static_cast<int32_t>(c.end.Offset);
  if (c.mode == PKZIP_Mode_GetEntryList) c.args->EntryList->clear();
  if (c.mode == PKZIP_Mode_CheckArchive) return ZIP_OK;

  // An archive of 0 entries has no directory header to read: an empty list,
  // nothing found, or an append.
  int32_t result = c.eocd.NrOfEntries() > 0 ? WalkDirectory(c) : ZIP_OK;

  if (c.mode != PKZIP_Mode_GetEntryList && c.mode != PKZIP_Mode_CopyEntry_File2File && !c.found) {
    LogLazy(u"_ZIP_Common (1333)", 0,
            [&] { return u"ERROR! file not found in ZIP FILE >" + c.toProcess + u"<"; });
    // A walk that stopped on a failure keeps that failure as the result.
    if (result == ZIP_OK) result = ZIP_ERR_ENTRY_NOT_FOUND;
  }

  if (c.mode == PKZIP_Mode_CopyEntry_File2File && result == ZIP_OK) {
    if (c.replaceEntry && !c.found) {
      Log(u"_ZIP_Common (1342)", u"No existing entry found - disable ReplaceExistingFile", 3);
      c.replaceEntry = false;
    }
    const int32_t status = _ZIP_Common_CopyEntry_File2File(
        c.zipFile, c.toProcess, &c.file, c.preFileHdl, &c.eocd, c.eocdOffset, c.replaceFilename, c.cdhKey,
        c.replaceEntry ? 1 : 0, *c.args->EntryData, c.caseSensitive);
    if (status < 1) {
      Log(u"_ZIP_Common (1348)", u"ERROR! _ZIP_Common_CopyEntry_File2File failed", 0);
      result = status;
    }
  }
  return result;
}

}  // namespace

int32_t _ZIP_Common(std::u16string_view ZipFile, int32_t Mode, std::u16string_view FileToProcess,
                    int32_t CaseSensitive, const ZipModeArgs& Args, FileHandle PreFileHdl) {
  LogLazy(u"_ZIP_Common (1013)", 3, [&] {
    return u"************* _ZIP_Common ************** Mode >" + Dec(Mode) + u"< ZipFile >" +
           std::u16string(ZipFile) + u"< FileToProcess >" + std::u16string(FileToProcess) +
           u"< PreFileHdl >" + Dec(PreFileHdl) + u"<";
  });
  Call c;
  c.zipFile = ZipFile;
  // Unknown modes check entries.
  c.mode = Mode >= PKZIP_Mode_CheckArchive && Mode <= PKZIP_Mode_ModifyHeader ? Mode : PKZIP_Mode_CheckEntry;
  c.toProcess = FileToProcess;
  c.caseSensitive = CaseSensitive;
  c.args = &Args;
  c.preFileHdl = PreFileHdl;

  if (c.mode == PKZIP_Mode_CopyEntry_File2File) {
    c.replaceEntry = Args.ReplaceFilename != nullptr;
    // Entry names use "/"; a name given Windows-style must find the entry it means.
    if (c.replaceEntry) c.replaceFilename = SlashesForward(*Args.ReplaceFilename);
    LogLazy(u"_ZIP_Common (1032)", 3, [&] {
      return u"Mode >#PKZIP_Mode_CopyEntry_File2File< ReplaceEntry >" + Dec(c.replaceEntry ? 1 : 0) +
             u"< ReplaceFilename >" + c.replaceFilename + u"<";
    });
  }
  if (c.mode == PKZIP_Mode_GetEntryList && Args.EntryList == nullptr) {
    Log(u"_ZIP_Common (1042)", u"ERROR! No EntryList Parameter!", 0);
    return ZIP_ERR_WRONG_PARAMETER;
  }
  if (c.mode == PKZIP_Mode_GetMoveEntryData && Args.EntryData == nullptr) {
    Log(u"_ZIP_Common (1048)", u"ERROR! No MoveEntryData Parameter!", 0);
    return ZIP_ERR_WRONG_PARAMETER;
  }
  if (c.mode == PKZIP_Mode_CopyEntry_File2File && (FileToProcess.empty() || Args.EntryData == nullptr)) {
    Log(u"_ZIP_Common (1054)", u"ERROR! No FileToProcess / MoveEntryData Parameter!", 0);
    return ZIP_ERR_WRONG_PARAMETER;
  }
  if (c.mode != PKZIP_Mode_GetEntryList) c.toProcess = SlashesForward(c.toProcess);

  // Modes 5 and 6 write; the source of a copy is read while the target changes.
  const bool writes = c.mode == PKZIP_Mode_CopyEntry_File2File || c.mode == PKZIP_Mode_ModifyHeader;
  ZipHold hold, source;
  const int32_t held = c.mode == PKZIP_Mode_CopyEntry_File2File
                           ? ZipHold::TakeBoth(hold, c.zipFile, true, source, c.toProcess, false)
                           : hold.Take(c.zipFile, writes);
  if (held != ZIP_OK) return held;
  const int32_t result = Run(c);
  if (c.OwnsFile() && FileIsOpen(c.file)) FileClose(c.file);
  return result;
}
