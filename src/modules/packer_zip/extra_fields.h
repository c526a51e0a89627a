// What a date change of the header rewrite (mode 6) must look after beyond
// the DOS fields: the time stamps of the extra fields, and encrypted entries
// whose password check rests on the time. Internal to packer_zip.
//
// Readers that know them prefer the extended timestamp (0x5455, "UT": 32-bit
// Unix times) and the NTFS field (0x000A: 100 ns ticks since 1601-01-01
// UTC) to the DOS date and time, so a header rewrite that changes the date
// must change their modification times too, or the entry shows two dates.
// Both hold UTC, where the DOS fields hold local time.
//
// The extra field comes from the archive and is parsed defensively: a field
// or an attribute whose length runs past what holds it ends the walk there,
// and nothing it would have covered is touched. Only existing bytes are
// overwritten; nothing is inserted or moved. No state; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"

constexpr uint16_t ZIP_EXTRA_UT = 0x5455;
constexpr uint16_t ZIP_EXTRA_NTFS = 0x000A;
constexpr uint16_t ZIP_EXTRA_ZIP64 = 0x0001;
constexpr uint16_t ZIP_EXTRA_UNIX_OLD = 0x5855;  // Info-ZIP Unix, the old layout

// The 64-bit values of a header whose 32-bit fields hold 0xFFFFFFFF: the
// ZIP64 extra field holds, in this order, the uncompressed size, the
// compressed size and the local header's offset, each (8 bytes) only where
// its 32-bit field is 0xFFFFFFFF. On entry the values hold the 32-bit fields
// (unsigned); those marked are replaced. false when a marked value is
// missing (no ZIP64 field, or one too short for it). `offset` may be nullptr
// (a local header has none). `where`, when given, receives the position of
// each value in `extra` (-1 where none).
struct ZipWideValues {
  int64_t Uncompr = 0, Compr = 0, Offset = 0;
  int64_t UncomprAt = -1, ComprAt = -1, OffsetAt = -1;
  bool Field = false;  // a ZIP64 extra field is there
};
bool ZIP_ReadZip64Extra(std::string_view extra, bool uncompr, bool compr, bool offset,
                         ZipWideValues* values);
// A central header's sizes and local header offset as 64-bit values, read
// through its ZIP64 extra field where its fields say so; false as above.
bool ZIP_WideCentral(const CentralDirectoryHeader& h, std::string_view extra, ZipWideValues* values);
// A local header's sizes likewise (they may be 0 there when a descriptor follows).
bool ZIP_WideLocal(const LocalFileHeader& h, std::string_view extra, ZipWideValues* values);

// The modification time of the first UT field of an extra field that holds
// one (flag bit 0 and the four bytes behind it); false when there is none.
bool ZIP_ExtraFieldModTime(std::string_view extra, int64_t* unixTime);

// Sets the modification time of every UT field that holds one and of every
// NTFS time attribute in the `length` bytes of an extra field; the other
// times (access, creation) are left. Returns the number of fields changed.
int32_t ZIP_SetExtraFieldTimes(uint8_t* extra, int64_t length, int64_t unixTime);

// An entry's two headers as they stand in the file, fixed part, name and
// extra field each, read with one positioned read apiece.
struct ZipHeaderBlocks {
  std::string Local;          // 30 + name + extra bytes at the local header's offset
  std::string Central;        // 46 + name + extra bytes at the central header's position
  int32_t LocalFields = 0;    // time fields changed in Local's extra field
  int32_t CentralFields = 0;  // the same in Central's
};

// Reads both blocks (ZIP_OK, or ZIP_ERR_READ_FILE when either cannot be read
// whole) and sets the modification times of their extra fields to the moment
// that the date value names in local time. Blocks whose extra field holds no
// time field are left empty: the caller then writes the fixed part alone.
int32_t ZIP_ReadHeaderBlocksWithTimes(FileHandle file, int64_t lfhPos, const LocalFileHeader& lfh,
                                       int64_t cdhPos, const CentralDirectoryHeader& cdh, int32_t date,
                                       ZipHeaderBlocks* blocks);

// The header's fixed part written at `position`: alone when `block` is empty,
// else at the front of the block, which is then written whole. true when
// every byte was written.
bool ZIP_WriteHeaderBlock(FileHandle file, int64_t position, const uint8_t* fixed, size_t fixedSize,
                           std::string* block);

// Traditional PKWARE encryption with bit 3 set takes the password check byte
// from the DOS time, so a new date would make every password look wrong.
// true (and the reason logged) when these flags forbid a date change.
bool ZIP_RefuseEncryptedDateChange(uint16_t flags, const std::u16string& name);
