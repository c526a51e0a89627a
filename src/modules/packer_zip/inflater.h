// packer_zip: streaming raw inflate and the ZIP CRC-32 for reading entries'
// data, on one of two backends: ISA-L (igzip) where the build has it, zlib
// everywhere. Both give the same bytes and the same verdicts; the reader of
// entries (extract.cc) drives either through ZipInflater without knowing
// which it has.
//
// The raw inflate helper (ZLIB_InflatePayload, inflate.cc) is not built on
// this: it stays one zlib call from memory to memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace packer_zip_internal {

enum class ZipInflateBackend {
  kZlib,
  kIsal,
};

// Whether this build has ISA-L (TL_USE_ISAL and the library found).
bool ZIP_IsalBuiltIn();
// The backend of the inflaters and checksums made from now on, for the whole
// process: ISA-L where built in, else zlib. Asking for ISA-L in a build
// without it keeps zlib. The tests switch it to run the same cases on both.
void ZIP_SetInflateBackend(ZipInflateBackend backend);
ZipInflateBackend ZIP_InflateBackend();

// The CRC-32 of ZIP (and gzip) continued over `size` more bytes, by the
// backend in use.
uint32_t ZIP_Crc32(uint32_t crc, const uint8_t* data, size_t size);

// One raw deflate stream (no zlib or gzip wrapper), fed input in pieces and
// drained into output buffers of the caller's choice. The inflater never
// holds more than its own state (tens of KiB, the 32 KiB window among it).
class ZipInflater {
 public:
  enum Result {
    kGoOn,     // neither end nor damage yet: more room, or more input, is needed
    kEnd,      // the stream's last block is done; everything is in the output
    kDamaged,  // the data is no valid deflate stream (DamageCode says how)
  };
  // An inflater of the backend in use, or of the one named (zlib where the
  // build has no ISA-L); nullptr when there is no memory.
  static std::unique_ptr<ZipInflater> Make();
  static std::unique_ptr<ZipInflater> Make(ZipInflateBackend backend);
  virtual ~ZipInflater() = default;
  // Ready for the next stream, its memory kept; false when it cannot be.
  virtual bool Reset() = 0;
  // The next piece of input; the bytes must stay until Unused() is 0 or the
  // inflater is done with.
  virtual void Feed(const uint8_t* data, size_t size) = 0;
  // Bytes of the fed input not taken yet (after kEnd: those behind the stream).
  virtual size_t Unused() const = 0;
  // Inflates into `out` (room for `room` bytes); *made is what it wrote.
  virtual Result Inflate(uint8_t* out, size_t room, size_t* made) = 0;
  // After kDamaged, the zlib status the damage counts as (Z_DATA_ERROR,
  // Z_MEM_ERROR), so that both backends name it alike.
  virtual int DamageCode() const = 0;
};

}  // namespace packer_zip_internal
