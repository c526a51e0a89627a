// The record readers on fuzzed bytes: _ZIP_VerifySignature, _ZIP_GetFilename
// and _ZIP_GetFilenameMem, _ZIP_ReadDataDescriptor, each against its rule
// written out again. Input: a 32-bit position, a 16-bit name length, 16-bit
// flags, then the file's bytes. The position is the name's place and the
// data offset for the descriptor search.
#include <string>

#include "fuzz_support.h"
#include "modules/common_string/common_string.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/text.h"
#include "targets.h"
#include "zip_checks.h"

namespace fz {

namespace {

std::u16string DecodeName(const std::string& raw, uint16_t flags) {
  const std::string name = raw.substr(0, raw.find('\0'));
  if ((flags & ZIP_FLAG_UTF8) ||
      CMSTR_IsUTF8Mem(reinterpret_cast<const uint8_t*>(name.data()), static_cast<int32_t>(name.size())) == 1)
    return TextFromUtf8(name);
  return TextFromAnsi(name);
}

struct Expected {
  int32_t status;
  int32_t length;  // -7: left as it was
  DataDescriptor d;
};

Expected ReferenceDescriptor(const std::string& file, int64_t dataOffset, const DataDescriptor& before) {
  // Every occurrence of each signature in turn, until a candidate ends the data.
  static const char* const kSigs[] = {"PK\x07\x08", "PK\x03\x04", "PK\x06\x08", "PK\x01\x02"};
  if (static_cast<uint64_t>(dataOffset) > file.size()) return {ZIP_ERR_INVALID, -7, DataDescriptor{}};
  for (int i = 0; i < 4; ++i) {
    const bool isSigned = i == 0;
    for (size_t p = file.find(kSigs[i], static_cast<size_t>(dataOffset), 4); p != std::string::npos;
         p = file.find(kSigs[i], p + 1, 4)) {
      const int64_t candidate = static_cast<int64_t>(p) + (isSigned ? 4 : -12);
      const int64_t start = candidate - (isSigned ? 4 : 0);
      if (start < dataOffset) continue;
      if (static_cast<uint64_t>(candidate) + 12 > file.size()) return {ZIP_ERR_READ_FILE, -7, before};
      DataDescriptor d;
      d.CRC32 = Le32(file, static_cast<size_t>(candidate));
      d.ComprSize = Le32(file, static_cast<size_t>(candidate) + 4);
      d.UncomprSize = Le32(file, static_cast<size_t>(candidate) + 8);
      if (start == dataOffset + static_cast<int32_t>(d.ComprSize)) return {ZIP_OK, isSigned ? 16 : 12, d};
    }
  }
  return {ZIP_ERR_INVALID, -7, DataDescriptor{}};
}

}  // namespace

int FuzzZipReaders(const uint8_t* data, size_t size) {
  Init();
  if (size > 1 << 16) return 0;
  Bytes in(data, size);
  const uint32_t rawPosition = in.U32();
  const uint16_t length = in.U16();
  const uint16_t flags = in.U16();
  const std::string file = in.Rest();
  // Positions around the file, a few beyond its end included.
  const int64_t position = static_cast<int64_t>(rawPosition % (file.size() + 24));
  const std::string label = "position " + std::to_string(position) + " length " + std::to_string(length) +
                            " flags " + std::to_string(flags) + " file " + Hex(file, 256);

  WriteBytes(PosixIn("readers.bin"), file);
  const FileHandle h = FileOpenRead(WinIn("readers.bin"), kShareRead);
  FZ_CHECK(h != kNoFile, "cannot open the file");
  LogCapture log(3);

  // Signature check: the bytes that are there, missing high bytes 0.
  const uint32_t signature = Le32(file.substr(0, 4) + std::string(4, '\0'), 0);
  const int32_t sig = _ZIP_VerifySignature(h, position, signature);
  if (static_cast<uint64_t>(position) >= file.size()) {
    FZ_CHECK(sig == ZIP_ERR_READ_FILE,
             "signature check beyond the end: " + std::to_string(sig) + ", " + label);
  } else {
    const uint32_t there = Le32(file.substr(static_cast<size_t>(position), 4) + std::string(4, '\0'), 0);
    FZ_CHECK(sig == (there == signature ? 1 : 0), "signature check: " + std::to_string(sig) + ", " + label);
  }

  // Names: from the file, and from memory where the block holds them.
  int32_t status = 12345;
  const std::u16string name = _ZIP_GetFilename(h, position, length, flags, &status);
  const bool whole = length > 0 && static_cast<uint64_t>(position) + length <= file.size();
  if (!whole) {
    FZ_CHECK(status == ZIP_ERR_READ_FILE && name.empty(), "name reader on a cut-off name, " + label);
  } else {
    const std::string raw = file.substr(static_cast<size_t>(position), length);
    const std::u16string want = DecodeName(raw, flags);
    FZ_CHECK(status == ZIP_OK && name == want,
             "name reader: >" + Utf8(name) + "< expected >" + Utf8(want) + "<, " + label);
    int32_t memStatus = 12345;
    const std::u16string fromMemory = _ZIP_GetFilenameMem(reinterpret_cast<const uint8_t*>(file.data()),
                                                          position, length, flags, &memStatus);
    FZ_CHECK(memStatus == ZIP_OK && fromMemory == want,
             "memory name reader: >" + Utf8(fromMemory) + "<, " + label);
  }

  // Descriptor locator: each candidate in turn, checked against the data's end.
  DataDescriptor d{0xA1A1A1A1u, 0xB2B2B2B2u, 0xC3C3C3C3u};
  const DataDescriptor before = d;
  int32_t descriptorLength = -7;
  LogCapture logDescriptor(3);
  const int32_t r = _ZIP_ReadDataDescriptor(h, position, &d, &descriptorLength);
  const Expected want = ReferenceDescriptor(file, position, before);
  FZ_CHECK(r == want.status && descriptorLength == want.length && d.CRC32 == want.d.CRC32 &&
               d.ComprSize == want.d.ComprSize && d.UncomprSize == want.d.UncomprSize,
           "descriptor: " + std::to_string(r) + " length " + std::to_string(descriptorLength) + " compr " +
               std::to_string(d.ComprSize) + ", expected " + std::to_string(want.status) + " length " +
               std::to_string(want.length) + " compr " + std::to_string(want.d.ComprSize) + ", " + label);
  CheckStatus("_ZIP_ReadDataDescriptor", r, logDescriptor.Text(), label);
  FileClose(h);
  return 0;
}

}  // namespace fz
