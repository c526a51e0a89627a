// The edit engine _ZIP_Common: end record, directory walk, entry verification,
// and per mode a check, a list, an entry's byte ranges, a header rewrite, or
// the hand-over to the entry copy.
//
// The engine reads only fixed parts and names, one positioned read each, and
// never changes the archive's length itself. A handle passed in by the caller
// is used as it is and never closed (the entry copy calls mode 4 this way on
// the engine's own handle); otherwise the engine opens the archive and closes
// whatever handle it holds at the end, also one handed back by the copy.
#include <cstdint>
#include <exception>
#include <string>

#include "modules/common_hex/common_hex.h"
#include "modules/common_log/common_log.h"
#include "modules/packer_zip/extra_fields.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_log.h"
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

bool IsZip64(uint32_t comprSize, uint32_t uncomprSize) {
  return comprSize == 0xFFFFFFFFu || uncomprSize == 0xFFFFFFFFu;
}

std::u16string DosText(uint16_t dosDate, uint16_t dosTime) {
  const ZipDateParts p = _ZIP_DateParts(_ZIP_DosDateTimeToDate(dosDate, dosTime));
  return ClockFormatMask(u"%dd.%mm.%yyyy - %hh:%ii:%ss",
                         LocalDateTime{p.year, p.month, p.day, p.hour, p.minute, p.second});
}

// The state of one call.
struct Call {
  std::u16string zipFile;
  int32_t mode = PKZIP_Mode_CheckEntry;
  std::u16string toProcess;
  int32_t caseSensitive = 0;
  const ZipModeArgs* args = nullptr;
  FileHandle preFileHdl = kNoFile;

  FileHandle file = kNoFile;
  EndOfCentralDirectory eocd;
  int32_t eocdOffset = 0;
  CentralDirectoryHeader cdh;
  int64_t cdhPos = 0;
  std::u16string cdhName;
  LocalFileHeader lfh;
  std::u16string lfhName;
  DataDescriptor descriptor;
  int32_t descriptorLength = 0;
  bool found = false;
  bool replaceEntry = false;
  std::u16string replaceFilename;

  bool OwnsFile() const { return preFileHdl == kNoFile; }
};

bool NamesMatch(const std::u16string& name, const std::u16string& wanted, int32_t caseSensitive) {
  if (caseSensitive == 1) return name == wanted;
  if (caseSensitive == 0) return TextToLower(name) == TextToLower(wanted);
  return false;
}

// Local header, local name and descriptor of the entry whose central header
// the walk stands on; the engine's copy of the local header then carries the
// descriptor's CRC and sizes.
int32_t VerifyEntry(Call& c) {
  const int64_t lfhPos = c.cdh.LocalHeaderOffset();
  if (_ZIP_VerifySignature(c.file, lfhPos, ZIP_SIG_LFH) < 1) {
    Log(u"_ZIP_Common (1183)", u"ERROR! Wrong signature detected! (LFH)", 0);
    return ZIP_ERR_SIGNATURE;
  }
  if (FileReadAt(c.file, lfhPos, c.lfh.Raw, c.lfh.Size) != static_cast<int64_t>(c.lfh.Size)) {
    LogLazy(u"_ZIP_Common (1190)", 0, [&] { return u"ERROR! Reading file LFH >" + c.zipFile + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  int32_t status = ZIP_OK;
  c.lfhName = _ZIP_GetFilename(c.file, lfhPos + 30, c.lfh.FilenameLength(), c.cdh.Flags(), &status);
  if (status != ZIP_OK) {
    LogLazy(u"_ZIP_Common (1197)", 4,
            [&] { return u"ERROR! Getting Filename failed >" + _ZIP_GetStatusText(status) + u"<"; });
    return status;
  }
  if (IsZip64(static_cast<uint32_t>(c.lfh.ComprSize()), static_cast<uint32_t>(c.lfh.UncomprSize()))) {
    Log(u"_ZIP_Common (1202)", u"ERROR! ZIP64 File detected - is not supported!", 0);
    return ZIP_ERR_ZIP64;
  }
  if (c.lfh.Flags() & ZIP_FLAG_DATADESCR) {
    const int64_t dataOffset = lfhPos + 30 + c.lfh.FilenameLength() + c.lfh.ExtraLength();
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
  out->CDHSize = 46 + c.cdh.FilenameLength() + c.cdh.ExtraLength() + c.cdh.CommentLength();
  out->LFHOffset = c.cdh.LocalHeaderOffset();
  out->LFHSize = static_cast<int32_t>(30 + names + c.lfh.ComprSize() + c.descriptorLength);
  out->DataOffset = static_cast<int32_t>(lfhOffset + 30 + names);
  out->ComprSize = c.lfh.ComprSize();
  out->UncomprSize = c.lfh.UncomprSize();
  out->CRC32 = static_cast<int32_t>(c.lfh.CRC32());
  out->Method = c.lfh.Method();
}

// Mode 6: date and UTF-8 flag into the local header, then both headers back.
int32_t RewriteHeaders(Call& c) {
  const int32_t dateValue = c.args->FileDateTime;
  const int32_t utf8 = c.args->UTF8;
  if (dateValue != -1 && _ZIP_RefuseEncryptedDateChange(c.lfh.Flags() | c.cdh.Flags(), c.cdhName))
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
        _ZIP_ReadHeaderBlocksWithTimes(c.file, c.cdh.LocalHeaderOffset(), c.lfh, c.cdhPos, c.cdh,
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
    c.file = FileOpenExistingReadWrite(c.zipFile, kShareRead);
    if (!FileIsOpen(c.file)) {
      LogLazy(u"_ZIP_Common (1287)", 0,
              [&] { return u"ERROR! opening file >" + c.zipFile + u"< for write access"; });
      return ZIP_ERR_READ_FILE;
    }
  }
  // Where an extra field carries times, the header goes back whole with it.
  if (!_ZIP_WriteHeaderBlock(c.file, c.cdh.LocalHeaderOffset(), c.lfh.Raw, c.lfh.Size, &blocks.Local)) {
    LogLazy(u"_ZIP_Common (1296)", 0, [&] { return u"ERROR! Writing file >" + c.zipFile + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  if (!_ZIP_WriteHeaderBlock(c.file, c.cdhPos, c.cdh.Raw, c.cdh.Size, &blocks.Central)) {
    LogLazy(u"_ZIP_Common (1304)", 0,
            [&] { return u"ERROR! Writing corrected CentralDirectoryHeader failed! >" + c.zipFile + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  return ZIP_OK;
}

// One central header: read, checked, and handled as the mode says. Returns
// ZIP_OK to go on, kStop to end the walk without a failure, or a failure.
constexpr int32_t kStop = 2;

int32_t VisitHeader(Call& c, int32_t number) {
  if (_ZIP_VerifySignature(c.file, c.cdhPos, ZIP_SIG_CDH) < 1) {
    LogLazy(u"_ZIP_Common (1129)", 0,
            [&] { return u"ERROR! Wrong signature detected! (CDH) 1 >" + _ZIP_HexText(c.cdhPos) + u"<"; });
    return ZIP_ERR_SIGNATURE;
  }
  if (FileReadAt(c.file, c.cdhPos, c.cdh.Raw, c.cdh.Size) != static_cast<int64_t>(c.cdh.Size)) {
    LogLazy(u"_ZIP_Common (1136)", 0, [&] { return u"ERROR! Reading file CDH >" + c.zipFile + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  int32_t status = ZIP_OK;
  c.cdhName = _ZIP_GetFilename(c.file, c.cdhPos + 46, c.cdh.FilenameLength(), c.cdh.Flags(), &status);
  if (status != ZIP_OK) {
    LogLazy(u"_ZIP_Common (1143)", 4,
            [&] { return u"ERROR! Getting Filename failed >" + _ZIP_GetStatusText(status) + u"<"; });
    return status;
  }
  if (IsZip64(static_cast<uint32_t>(c.cdh.ComprSize()), static_cast<uint32_t>(c.cdh.UncomprSize()))) {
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
    if (c.replaceEntry && NamesMatch(c.cdhName, c.replaceFilename, c.caseSensitive)) {
      c.found = true;
      LogLazy(u"_ZIP_Common (1320)", 3, [&] {
        return u"File found to replace! >" + c.cdhName + u"< ToReplace >" + c.replaceFilename + u"<";
      });
      return kStop;
    }
    return ZIP_OK;
  }

  if (!NamesMatch(c.cdhName, c.toProcess, c.caseSensitive)) return ZIP_OK;
  c.found = true;
  status = VerifyEntry(c);
  if (status != ZIP_OK) return status;
  if (c.mode == PKZIP_Mode_GetMoveEntryData) {
    FillMoveEntryData(c, c.args->EntryData);
    return kStop;
  }
  if (c.mode == PKZIP_Mode_ModifyHeader) {
    status = RewriteHeaders(c);
    return status == ZIP_OK ? kStop : status;
  }
  return ZIP_OK;  // checking: every entry of that name is verified
}

int32_t WalkDirectory(Call& c) {
  const int64_t cdOffset = c.eocd.CDOffset();
  const int64_t cdEnd = cdOffset + c.eocd.CDSize();
  c.cdhPos = cdOffset;
  int32_t counter = 0;
  // The bound is tested after each header, so a directory that claims entries
  // always has its first header read.
  do {
    const int32_t status = VisitHeader(c, counter + 1);
    if (status == kStop) return ZIP_OK;
    if (status != ZIP_OK) return status;
    c.cdhPos += 46 + int64_t{c.cdh.FilenameLength()} + c.cdh.ExtraLength() + c.cdh.CommentLength();
    ++counter;
  } while (c.cdhPos < cdEnd && counter < c.eocd.NrOfEntries());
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
    c.file = FileOpenRead(c.zipFile, kShareRead);
    if (!FileIsOpen(c.file)) {
      LogLazy(u"_ZIP_Common (1069)", 0, [&] { return u"ERROR! Reading file >" + c.zipFile + u"<"; });
      return ZIP_ERR_READ_FILE;
    }
  }

  // The records hold signed 32-bit offsets: anything from 2 GiB on would be
  // misread and, in the modes that write, damaged.
  const int64_t length = FileLength(c.file);
  if (length < 0) {
    LogLazy(u"_ZIP_Common (1069)", 0, [&] { return u"ERROR! Reading file >" + c.zipFile + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  if (length > ZIP_MAX_ARCHIVE_SIZE) {
    LogLazy(u"_ZIP_Common (1081)", 0, [&] {
      return u"ERROR! Archive of 2 GiB or more is not supported! >" + c.zipFile + u"< Size >" + Dec(length) +
             u"<";
    });
    return ZIP_ERR_INVALID;
  }

  const int64_t eocdPos = _ZIP_FindEndRecord(c.file, length);
  if (eocdPos < 0) {
    LogLazy(u"_ZIP_Common (1088)", 0, [&] {
      return u"ERROR! No EndOfDirectory signature found >" + Dec(eocdPos) + u"< - Not a zip file?";
    });
    return ZIP_ERR_INVALID;
  }
  LogLazy(u"_ZIP_Common (1093)", 3, [&] { return u"EOCD offset >0x" + TextHex(eocdPos, 1) + u"<"; });
  c.eocdOffset = static_cast<int32_t>(eocdPos);
  if (FileReadAt(c.file, eocdPos, c.eocd.Raw, c.eocd.Size) != static_cast<int64_t>(c.eocd.Size)) {
    LogLazy(u"_ZIP_Common (1097)", 0, [&] { return u"ERROR! Reading file EOCD >" + c.zipFile + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  if (c.eocd.NrOfDisk() != 0) {
    LogLazy(u"_ZIP_Common (1104)", 0, [&] {
      return u"ERROR! Currently only ZIP archives with 1 disk are supported! NrOfDisk >" +
             Dec(c.eocd.NrOfDisk()) + u"<";
    });
    return ZIP_ERR_MULTI_FILE;
  }
  if (c.eocd.NrOfEntries() != c.eocd.NrOfTotalEntries()) {
    LogLazy(u"_ZIP_Common (1110)", 0, [&] {
      return u"ERROR! Number of entries does not match! NrOfEntries >" + Dec(c.eocd.NrOfEntries()) +
             u"< NrOfTotalEntries >" + Dec(c.eocd.NrOfTotalEntries()) + u"<";
    });
    return ZIP_ERR_MULTI_FILE;
  }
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
        c.zipFile, c.toProcess, &c.file, c.preFileHdl, &c.eocd, c.eocdOffset, c.replaceFilename, c.cdhName,
        c.replaceEntry ? 1 : 0, *c.args->EntryData);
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
  int32_t held = hold.Take(c.zipFile, writes);
  if (held == ZIP_OK && c.mode == PKZIP_Mode_CopyEntry_File2File) held = source.Take(c.toProcess, false);
  if (held != ZIP_OK) return held;
  const int32_t result = Run(c);
  if (c.OwnsFile() && FileIsOpen(c.file)) FileClose(c.file);
  return result;
}
