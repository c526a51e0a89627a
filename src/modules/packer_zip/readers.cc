// Record readers: signature checks, entry names and the data descriptor locator.
//
// They only read. Each read is positioned, so callers need not care where an
// earlier call left the file; the readers leave it after the last byte read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "modules/common_hex/common_hex.h"
#include "modules/common_log/common_log.h"
#include "modules/common_string/common_string.h"
#include "modules/packer_zip/little_endian.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/memory.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

void LogSignatures(const char16_t* location, uint32_t expected, uint32_t found) {
  LogLazy(location, 4, [&] {
    return u"Signature >" + TextHex(expected, 8) + u"<  File-Signature >" + TextHex(found, 8) + u"<";
  });
}

}  // namespace

// The decoding rule for names: UTF-8 when bit 11 says so or the bytes are
// well-formed multi-byte UTF-8, else the ANSI code page. A zero byte ends the name.
std::u16string ZIP_DecodeName(const uint8_t* bytes, uint16_t length, uint16_t flags) {
  size_t n = 0;
  while (n < length && bytes[n] != 0) ++n;
  const std::string_view raw(reinterpret_cast<const char*>(bytes), n);
  if ((flags & ZIP_FLAG_UTF8) != 0 || CMSTR_IsUTF8Mem(bytes, static_cast<int32_t>(n)) == 1)
    return TextFromUtf8(raw);
  return TextFromAnsi(raw);
}

void ZIP_LogSignature(uint32_t expected, uint32_t found) {
  LogSignatures(u"_ZIP_VerifySignature (828)", expected, found);
}

namespace {

// Successive occurrences of one record signature that begin in
// [from, lastStart] of an open file, read forward in windows that overlap by
// three bytes, so that each byte of the range is read once however many
// occurrences it holds. Windows start small and grow: the record behind an
// entry's data usually lies close by, and a large entry should still not cost
// a read per 64 KiB.
class SignatureScan {
 public:
  // `buffer` holds the windows; it grows as they do and may be handed from
  // one scan to the next.
  SignatureScan(FileHandle file, const uint8_t* signature, int64_t from, int64_t lastStart, MemBlock* buffer)
      : file_(file), signature_(signature), from_(from), lastStart_(lastStart), buffer_(*buffer) {}

  // The next occurrence; -1 when the range holds no more (a failed read ends
  // the range, as it ends the module's other searches).
  int64_t Next() {
    for (;;) {
      const int64_t found = FindInWindow();
      if (found >= 0) {
        at_ = found + 1;
        return windowStart_ + found;
      }
      // The next window begins with this one's last three bytes, where an
      // occurrence may start that this window could not hold whole.
      const int64_t start = length_ > 0 ? windowStart_ + length_ - 3 : from_;
      if (start > lastStart_ || !Read(start)) return -1;
    }
  }

  // The 12 bytes at `position` when the current window holds them, so that a
  // range full of signatures does not cost a read for each.
  bool Copy12(int64_t position, uint8_t* out) const {
    if (position < windowStart_ || position + 12 > windowStart_ + length_) return false;
    std::memcpy(out, buffer_.data() + (position - windowStart_), 12);
    return true;
  }

 private:
  // The signature's first occurrence in the window from at_ on, -1 if none.
  // Every signature of the format begins with "PK", so memchr on the first
  // byte skips most of the data; a range full of occurrences costs a compare each.
  int64_t FindInWindow() const {
    if (length_ < 4) return -1;
    const uint8_t* data = buffer_.data();
    const uint8_t* end = data + length_ - 3;  // the last position where four bytes fit, plus one
    for (const uint8_t* p = data + at_; p < end;) {
      p = static_cast<const uint8_t*>(std::memchr(p, signature_[0], static_cast<size_t>(end - p)));
      if (p == nullptr) return -1;
      if (std::memcmp(p, signature_, 4) == 0) return p - data;
      ++p;
    }
    return -1;
  }

  bool Read(int64_t start) {
    constexpr int64_t kFirstWindow = 64 * 1024;
    window_ = window_ == 0 ? kFirstWindow : std::min<int64_t>(window_ * 2, ZIP_WORK_BUFFER_SIZE);
    const int64_t want = std::min(window_, lastStart_ + 4 - start);
    if (buffer_.size() < want) {
      // The smaller block goes first, so that the heap can give its room to the larger one.
      buffer_.reset();
      buffer_ = MemAllocate(want);
      if (!buffer_) return false;
    }
    const int64_t got = FileReadAt(file_, start, buffer_.data(), want);
    if (got < 4) return false;
    windowStart_ = start;
    length_ = got;
    at_ = 0;
    return true;
  }

  FileHandle file_;
  const uint8_t* signature_;
  int64_t from_;
  int64_t lastStart_;
  MemBlock& buffer_;
  int64_t window_ = 0;
  int64_t windowStart_ = 0;
  int64_t length_ = 0;  // bytes of the current window; 0 before the first
  int64_t at_ = 0;      // where the search in the window goes on
};

}  // namespace

int32_t _ZIP_VerifySignature(FileHandle FileHdl, int64_t Position, uint32_t Signature) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  // Fewer than four bytes (the end of the file) leave the high bytes 0: a mismatch, not a failure.
  if (FileReadAt(FileHdl, Position, bytes, 4) <= 0) {
    Log(u"_ZIP_VerifySignature (825)", u"ERROR! Reading file");
    return ZIP_ERR_READ_FILE;
  }
  const uint32_t found = ZipLoadLe32(bytes);
  ZIP_LogSignature(Signature, found);
  return found == Signature ? 1 : 0;
}

int32_t _ZIP_VerifySignatureMem(const uint8_t* Memory, int64_t Position, uint32_t Signature,
                                int64_t MemorySize) {
  if (Memory == nullptr || Position < 0 || Position > MemorySize - 4) return ZIP_NOT_OK;
  const uint32_t found = ZipLoadLe32(Memory + Position);
  LogSignatures(u"_ZIP_VerifySignatureMem (847)", Signature, found);
  return found == Signature ? 1 : 0;
}

std::u16string _ZIP_GetFilename(FileHandle FileHdl, int64_t Position, uint16_t Length, uint16_t Flags,
                                int32_t* Status) {
  std::u16string name;
  MemBlock buffer = MemAllocate(static_cast<int64_t>(Length) + 2);
  if (!buffer) {
    Log(u"_ZIP_GetFilename (778)", u"ERROR! Allocating memory - Filename");
    *Status = ZIP_ERR_ALLOC_MEM;
  } else if (Length == 0 || FileReadAt(FileHdl, Position, buffer.data(), Length) != Length) {
    // A name cut off by the end of the file is as unreadable as a missing one;
    // an empty name cannot be read at all.
    Log(u"_ZIP_GetFilename (766)", u"ERROR! Reading file");
    *Status = ZIP_ERR_READ_FILE;
  } else {
    *Status = ZIP_OK;
    name = ZIP_DecodeName(buffer.data(), Length, Flags);
  }
  buffer.reset();
  LogLazy(u"_ZIP_GetFilename (782)", [&] { return u"GetFilename-Result >" + name + u"<"; });
  return name;
}

std::u16string _ZIP_GetFilenameMem(const uint8_t* Memory, int64_t Position, uint16_t Length, uint16_t Flags,
                                   int32_t* Status) {
  *Status = ZIP_OK;
  const std::u16string name = ZIP_DecodeName(Memory + Position, Length, Flags);
  LogLazy(u"_ZIP_GetFilenameMem (811)",
          [&] { return u"GetFilenameMem-Result >" + name + u"< >" + TextFromInt(Length) + u"<"; });
  return name;
}

int32_t _ZIP_ReadDataDescriptor(FileHandle FileHdl, int64_t DataOffset, DataDescriptor* Descriptor,
                                int32_t* DescriptorLength, int64_t DirectoryOffset) {
  // Where the descriptor starts is recorded nowhere. Each record signature
  // that can follow the data implies one candidate; the first that ends the
  // data exactly is the descriptor. Several can be there: the data itself may
  // hold the bytes (a stored archive inside the entry), and a later entry's
  // signed descriptor lies ahead of the record that follows an unsigned one.
  // So every occurrence of a signature is tried before the next kind, the
  // signed descriptor first, up to the directory when the caller knows where
  // it starts (its first header is the last candidate).
  struct Mark {
    uint8_t signature[4];
    int64_t candidateDelta;  // from the signature's position to the descriptor's 12 bytes
    const char16_t* location;
    const char16_t* message;
  };
  static const Mark kMarks[] = {
      {{0x50, 0x4B, 0x07, 0x08}, 4, u"_ZIP_ReadDataDescriptor (881)", u"Signature of DataDescriptor found!"},
      {{0x50, 0x4B, 0x03, 0x04},
       -12,
       u"_ZIP_ReadDataDescriptor (892)",
       u"Signature of LocalFileHeader found!"},
      {{0x50, 0x4B, 0x06, 0x08},
       -12,
       u"_ZIP_ReadDataDescriptor (901)",
       u"Signature of ArchiveDecryptionHeader found!"},
      {{0x50, 0x4B, 0x01, 0x02},
       -12,
       u"_ZIP_ReadDataDescriptor (910)",
       u"Signature of CentralDirectoryHeader found!"},
  };
  const int64_t length = FileLength(FileHdl);
  // A directory said to start before the data is no bound worth having.
  const int64_t lastStart =
      DirectoryOffset >= DataOffset && DirectoryOffset <= length - 4 ? DirectoryOffset : length - 4;

  MemBlock buffer;
  bool tried = false;
  int64_t firstCandidate = 0;
  bool firstSigned = false;
  uint32_t firstComprSize = 0;
  for (const Mark& mark : kMarks) {
    const bool isSigned = mark.candidateDelta > 0;
    SignatureScan scan(FileHdl, mark.signature, DataOffset, lastStart, &buffer);
    bool logged = false;
    for (int64_t found = scan.Next(); found >= 0; found = scan.Next()) {
      const int64_t candidate = found + mark.candidateDelta;
      const int64_t descriptorStart = candidate - (isSigned ? 4 : 0);
      // A record that begins inside the descriptor's own 12 bytes cannot follow it.
      if (descriptorStart < DataOffset) continue;
      if (!logged) {
        Log(mark.location, mark.message, 4);
        logged = true;
      }
      uint8_t bytes[12] = {};
      if (!scan.Copy12(candidate, bytes) && FileReadAt(FileHdl, candidate, bytes, 12) != 12) {
        Log(u"_ZIP_ReadDataDescriptor (921)", u"ERROR! Reading file");
        return ZIP_ERR_READ_FILE;
      }
      const uint32_t comprSize = ZipLoadLe32(bytes + 4);
      if (descriptorStart == DataOffset + static_cast<int32_t>(comprSize)) {
        Descriptor->CRC32 = ZipLoadLe32(bytes);
        Descriptor->ComprSize = comprSize;
        Descriptor->UncomprSize = ZipLoadLe32(bytes + 8);
        *DescriptorLength = isSigned ? 16 : 12;
        return ZIP_OK;
      }
      if (!tried) {
        tried = true;
        firstCandidate = candidate;
        firstSigned = isSigned;
        firstComprSize = comprSize;
      }
    }
  }

  *Descriptor = DataDescriptor{};
  if (!tried) {
    // Nothing that can follow the data: the archive is cut off or damaged, and
    // the caller must not go on with sizes it never got.
    LogLazy(u"_ZIP_ReadDataDescriptor (915)", [&] {
      return u"ERROR! No DataDescriptor found after the data! Offset >" + TextFromInt(DataOffset) + u"<";
    });
    return ZIP_ERR_INVALID;
  }
  // The first candidate tried is the one named: where the search began to go wrong.
  LogLazy(u"_ZIP_ReadDataDescriptor (929)", [&] {
    return u"ERROR! Couldn't find correct DataDescriptor! Offset >" + TextFromInt(DataOffset) +
           u"< ComprSize >" + TextFromInt(static_cast<int32_t>(firstComprSize)) +
           u"< DataDescriptorOffset >" + TextFromInt(firstSigned ? firstCandidate + 4 : firstCandidate) +
           u"<";
  });
  return ZIP_ERR_INVALID;
}

int64_t ZIP_FindEndRecord(FileHandle FileHdl, int64_t Length) {
  // The record and its comment (at most 65,535 bytes) close the archive, so
  // in every archive written as the format intends the last "504B0506" lies
  // in this tail. Any occurrence found there is the last one of the file; a
  // longer file that has none there is searched whole, window by window, so
  // the result is the same as that of the whole search, without reading a
  // full window near the end of every large archive.
  constexpr int64_t kTail = ZIP_EOCD_SIZE + 65535;
  static constexpr uint8_t kSignature[4] = {0x50, 0x4B, 0x05, 0x06};
  const int64_t tail = Length < kTail ? Length : kTail;
  if (tail >= 4) {
    MemBlock buffer = MemAllocateUninit(tail);
    if (buffer && FileReadAt(FileHdl, Length - tail, buffer.data(), tail) == tail) {
      const int32_t at = _FindMemReverse(buffer.data(), static_cast<int32_t>(tail), kSignature, 4, 0);
      if (at >= 0) return Length - tail + at;
      // A tail that is the whole file has been searched whole.
      if (tail == Length) return -1;
    }
  }
  return CMHEX_FindHexInFileHdl(FileHdl, ZIP_HEX_EOCD, Length, 1, nullptr);
}
