// Modification times in the UT and NTFS extra fields of an entry's headers,
// and the other limits of a date change.
//
// Layouts (APPNOTE 4.5, Info-ZIP's extrafld.txt):
//   every field:  id (2), data size (2), data
//   UT  0x5455:   flags (1: bit 0 mtime, bit 1 atime, bit 2 ctime), then the
//                 times flagged, 4 bytes each, mtime first; a central header
//                 carries the flags and at most the mtime
//   NTFS 0x000A:  reserved (4), then attributes: tag (2), size (2), data;
//                 tag 1 (size 24) holds mtime, atime, ctime, 8 bytes each
#include "modules/packer_zip/extra_fields.h"

#include <cstring>

#include "modules/packer_zip/little_endian.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/clock.h"

using namespace packer_zip_internal;

namespace {

// 1601-01-01 to 1970-01-01 in seconds.
constexpr int64_t kNtfsEpochOffset = 11'644'473'600;
constexpr int64_t kNtfsTicksPerSecond = 10'000'000;

// The NTFS field's time attribute, if its data holds one whole; false otherwise.
bool SetNtfsTime(uint8_t* data, int64_t size, uint64_t ticks) {
  bool changed = false;
  int64_t at = 4;  // behind the reserved word
  while (at + 4 <= size) {
    const uint16_t tag = ZipLoadLe16(data + at);
    const int64_t attributeSize = ZipLoadLe16(data + at + 2);
    if (at + 4 + attributeSize > size) break;
    if (tag == 0x0001 && attributeSize >= 8) {
      ZipStoreLe(data + at + 4, ticks, 8);
      changed = true;
    }
    at += 4 + attributeSize;
  }
  return changed;
}

}  // namespace

bool ZIP_ExtraFieldModTime(std::string_view extra, int64_t* unixTime) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(extra.data());
  const int64_t length = static_cast<int64_t>(extra.size());
  int64_t at = 0;
  while (at + 4 <= length) {
    const uint16_t id = ZipLoadLe16(bytes + at);
    const int64_t size = ZipLoadLe16(bytes + at + 2);
    if (at + 4 + size > length) break;
    const uint8_t* data = bytes + at + 4;
    if (id == ZIP_EXTRA_UT && size >= 5 && (data[0] & 0x01) != 0) {
      *unixTime = static_cast<int32_t>(ZipLoadLe32(data + 1));
      return true;
    }
    at += 4 + size;
  }
  return false;
}

int32_t ZIP_SetExtraFieldTimes(uint8_t* extra, int64_t length, int64_t unixTime) {
  // UT holds a signed 32-bit time; a moment it cannot hold leaves it alone.
  const bool utFits = unixTime >= INT32_MIN && unixTime <= INT32_MAX;
  const bool ntfsFits = unixTime >= -kNtfsEpochOffset;
  const uint64_t ticks = static_cast<uint64_t>(unixTime + kNtfsEpochOffset) * kNtfsTicksPerSecond;
  int32_t changed = 0;
  int64_t at = 0;
  while (at + 4 <= length) {
    const uint16_t id = ZipLoadLe16(extra + at);
    const int64_t size = ZipLoadLe16(extra + at + 2);
    if (at + 4 + size > length) break;
    uint8_t* data = extra + at + 4;
    if (id == ZIP_EXTRA_UT && utFits && size >= 5 && (data[0] & 0x01) != 0) {
      ZipStoreLe(data + 1, static_cast<uint32_t>(static_cast<int32_t>(unixTime)), 4);
      ++changed;
    } else if (id == ZIP_EXTRA_NTFS && ntfsFits && SetNtfsTime(data, size, ticks)) {
      ++changed;
    }
    at += 4 + size;
  }
  return changed;
}

int32_t ZIP_ReadHeaderBlocksWithTimes(FileHandle file, int64_t lfhPos, const LocalFileHeader& lfh,
                                       int64_t cdhPos, const CentralDirectoryHeader& cdh, int32_t date,
                                       ZipHeaderBlocks* blocks) {
  *blocks = ZipHeaderBlocks{};
  if (lfh.ExtraLength() == 0 && cdh.ExtraLength() == 0) return ZIP_OK;
  const ZipDateParts p = ZIP_DateParts(date);
  const int64_t unixTime =
      ClockTimeFromLocal(LocalDateTime{p.year, p.month, p.day, p.hour, p.minute, p.second});

  struct Side {
    std::string* bytes;
    int32_t* fields;
    int64_t position;
    int64_t fixed;
    uint16_t nameLength;
    uint16_t extraLength;
  } sides[] = {
      {&blocks->Local, &blocks->LocalFields, lfhPos, ZIP_LFH_SIZE, lfh.FilenameLength(), lfh.ExtraLength()},
      {&blocks->Central, &blocks->CentralFields, cdhPos, ZIP_CDH_SIZE, cdh.FilenameLength(),
       cdh.ExtraLength()},
  };
  for (const Side& side : sides) {
    if (side.extraLength == 0) continue;
    const int64_t size = side.fixed + side.nameLength + side.extraLength;
    std::string bytes(static_cast<size_t>(size), '\0');
    if (FileReadAt(file, side.position, bytes.data(), size) != size) {
      LogLazy(u"_ZIP_Common (1267)", 0,
              [&] { return u"ERROR! Reading extra field at >" + _ZIP_HexText(side.position) + u"<"; });
      *blocks = ZipHeaderBlocks{};
      return ZIP_ERR_READ_FILE;
    }
    uint8_t* extra = reinterpret_cast<uint8_t*>(bytes.data()) + side.fixed + side.nameLength;
    *side.fields = unixTime == -1 ? 0 : ZIP_SetExtraFieldTimes(extra, side.extraLength, unixTime);
    if (*side.fields > 0) *side.bytes = std::move(bytes);
  }
  LogLazy(u"_ZIP_Common (1268)", 4, [&] {
    return u"Mode ModifyHeader\\ChangeDateTime - extra field times >" + Dec(unixTime) + u"< LFH >" +
           Dec(blocks->LocalFields) + u"< CDH >" + Dec(blocks->CentralFields) + u"<";
  });
  return ZIP_OK;
}

bool ZIP_WriteHeaderBlock(FileHandle file, int64_t position, const uint8_t* fixed, size_t fixedSize,
                           std::string* block) {
  if (block->empty())
    return FileWriteAt(file, position, fixed, static_cast<int64_t>(fixedSize)) ==
           static_cast<int64_t>(fixedSize);
  std::memcpy(block->data(), fixed, fixedSize);
  const int64_t size = static_cast<int64_t>(block->size());
  return FileWriteAt(file, position, block->data(), size) == size;
}

bool ZIP_ReadZip64Extra(std::string_view extra, bool uncompr, bool compr, bool offset,
                         ZipWideValues* values) {
  const auto* b = reinterpret_cast<const uint8_t*>(extra.data());
  const int64_t length = static_cast<int64_t>(extra.size());
  int64_t at = 0;
  while (at + 4 <= length) {
    const uint16_t id = ZipLoadLe16(b + at);
    const int64_t size = ZipLoadLe16(b + at + 2);
    if (at + 4 + size > length) break;
    if (id == ZIP_EXTRA_ZIP64) {
      values->Field = true;
      int64_t p = at + 4;
      const int64_t stop = at + 4 + size;
      auto take = [&](bool marked, int64_t* value, int64_t* where) {
        if (!marked) return true;
        if (p + 8 > stop) return false;
        *value = ZipLoadLe64(b + p);
        *where = p;
        p += 8;
        return *value >= 0;
      };
      return take(uncompr, &values->Uncompr, &values->UncomprAt) &&
             take(compr, &values->Compr, &values->ComprAt) &&
             take(offset, &values->Offset, &values->OffsetAt);
    }
    at += 4 + size;
  }
  return !uncompr && !compr && !offset;
}

bool ZIP_WideCentral(const CentralDirectoryHeader& h, std::string_view extra, ZipWideValues* values) {
  constexpr uint32_t kMarked = 0xFFFFFFFFu;
  const auto compr = static_cast<uint32_t>(h.ComprSize());
  const auto uncompr = static_cast<uint32_t>(h.UncomprSize());
  const auto offset = static_cast<uint32_t>(h.LocalHeaderOffset());
  *values = ZipWideValues{};
  values->Compr = compr;
  values->Uncompr = uncompr;
  values->Offset = offset;
  return ZIP_ReadZip64Extra(extra, uncompr == kMarked, compr == kMarked, offset == kMarked, values);
}

bool ZIP_WideLocal(const LocalFileHeader& h, std::string_view extra, ZipWideValues* values) {
  constexpr uint32_t kMarked = 0xFFFFFFFFu;
  const auto compr = static_cast<uint32_t>(h.ComprSize());
  const auto uncompr = static_cast<uint32_t>(h.UncomprSize());
  *values = ZipWideValues{};
  values->Compr = compr;
  values->Uncompr = uncompr;
  // The local field holds both sizes whenever it is there, whatever the header says.
  ZipWideValues both;
  if (ZIP_ReadZip64Extra(extra, true, true, false, &both)) {
    if (uncompr == kMarked || compr == kMarked) {
      values->Uncompr = both.Uncompr;
      values->Compr = both.Compr;
    }
    values->Field = true;
    values->UncomprAt = both.UncomprAt;
    values->ComprAt = both.ComprAt;
    return true;
  }
  return ZIP_ReadZip64Extra(extra, uncompr == kMarked, compr == kMarked, false, values);
}

bool ZIP_RefuseEncryptedDateChange(uint16_t flags, const std::u16string& name) {
  constexpr uint16_t kEncryptedWithTimeCheck = 0x0001 | ZIP_FLAG_DATADESCR;
  if ((flags & kEncryptedWithTimeCheck) != kEncryptedWithTimeCheck) return false;
  LogLazy(u"_ZIP_Common (1257)", 0, [&] {
    return u"ERROR! The date of an encrypted entry whose password check depends on its time cannot be "
           u"changed! >" +
           name + u"< Flags >0x" + TextHex(flags, 4) + u"<";
  });
  return true;
}

namespace {

// The modification time in the data of one extra field of kind `id`, or -1.
//   UT   0x5455: flags (bit 0: mtime follows), then the mtime, signed 32-bit
//   NTFS 0x000A: reserved (4), attributes; tag 1 (24 bytes) begins with the mtime
//   5855 0x5855: atime, then mtime, signed 32-bit each (uid and gid may follow)
int64_t FieldModified(uint16_t id, const uint8_t* data, int64_t size) {
  if (id == ZIP_EXTRA_UT) {
    if (size < 5 || (data[0] & 0x01) == 0) return -1;
    return static_cast<int32_t>(ZipLoadLe32(data + 1));
  }
  if (id == ZIP_EXTRA_NTFS) {
    for (int64_t at = 4; at + 4 <= size;) {
      const uint16_t tag = ZipLoadLe16(data + at);
      const int64_t attributeSize = ZipLoadLe16(data + at + 2);
      if (at + 4 + attributeSize > size) break;
      if (tag == 0x0001 && attributeSize >= 8) {
        const uint64_t ticks = static_cast<uint64_t>(ZipLoadLe64(data + at + 4));
        return static_cast<int64_t>(ticks / kNtfsTicksPerSecond) - kNtfsEpochOffset;
      }
      at += 4 + attributeSize;
    }
    return -1;
  }
  if (id == ZIP_EXTRA_UNIX_OLD) {
    if (size < 8) return -1;
    return static_cast<int32_t>(ZipLoadLe32(data + 4));
  }
  return -1;
}

}  // namespace

int64_t ZIP_ExtraFieldModified(std::string_view extra) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(extra.data());
  const int64_t length = static_cast<int64_t>(extra.size());
  for (const uint16_t wanted : {ZIP_EXTRA_UT, ZIP_EXTRA_NTFS, ZIP_EXTRA_UNIX_OLD}) {
    for (int64_t at = 0; at + 4 <= length;) {
      const uint16_t id = ZipLoadLe16(bytes + at);
      const int64_t size = ZipLoadLe16(bytes + at + 2);
      if (at + 4 + size > length) break;
      if (id == wanted) {
        const int64_t modified = FieldModified(id, bytes + at + 4, size);
        if (modified >= 0) return modified;
      }
      at += 4 + size;
    }
  }
  return -1;
}
