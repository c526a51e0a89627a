// packer_zip: the two inflate backends behind ZipInflater, and the CRC-32.
#include "modules/packer_zip/inflater.h"

#include <zlib.h>

#include <atomic>
#include <new>

#if TL_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace packer_zip_internal {

namespace {

std::atomic<ZipInflateBackend> gBackend{TL_HAVE_ISAL ? ZipInflateBackend::kIsal : ZipInflateBackend::kZlib};

class ZlibInflater final : public ZipInflater {
 public:
  ~ZlibInflater() override {
    if (live_) inflateEnd(&z_);
  }
  bool Init() {
    live_ = inflateInit2(&z_, -15) == Z_OK;
    return live_;
  }
  bool Reset() override { return live_ && inflateReset(&z_) == Z_OK; }
  void Feed(const uint8_t* data, size_t size) override {
    z_.next_in = const_cast<Bytef*>(data);  // zlib does not write through it
    z_.avail_in = static_cast<uInt>(size);
  }
  size_t Unused() const override { return z_.avail_in; }
  Result Inflate(uint8_t* out, size_t room, size_t* made) override {
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    *made = room - z_.avail_out;
    if (rc == Z_STREAM_END) return kEnd;
    // Z_BUF_ERROR only says that this call could make no progress.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return kGoOn;
    // A stream that asks for a preset dictionary is none that ZIP entries hold.
    code_ = rc == Z_NEED_DICT ? Z_DATA_ERROR : rc;
    return kDamaged;
  }
  int DamageCode() const override { return code_; }

 private:
  z_stream z_{};
  bool live_ = false;
  int code_ = Z_OK;
};

#if TL_HAVE_ISAL
class IsalInflater final : public ZipInflater {
 public:
  IsalInflater() {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_DEFLATE;  // raw deflate; the reader sums the output itself
  }
  bool Reset() override {
    isal_inflate_reset(&state_);
    state_.crc_flag = ISAL_DEFLATE;
    return true;
  }
  void Feed(const uint8_t* data, size_t size) override {
    state_.next_in = const_cast<uint8_t*>(data);  // igzip does not write through it
    state_.avail_in = static_cast<uint32_t>(size);
  }
  // igzip reads input ahead into a bit buffer; once the stream is done, the
  // whole bytes left there are input behind the stream, not part of it.
  size_t Unused() const override {
    if (state_.block_state != ISAL_BLOCK_FINISH || state_.read_in_length <= 0) return state_.avail_in;
    return state_.avail_in + static_cast<size_t>(state_.read_in_length / 8);
  }
  Result Inflate(uint8_t* out, size_t room, size_t* made) override {
    if (state_.block_state == ISAL_BLOCK_FINISH) {
      *made = 0;
      return kEnd;
    }
    state_.next_out = out;
    state_.avail_out = static_cast<uint32_t>(room);
    const int rc = isal_inflate(&state_);
    *made = room - state_.avail_out;
    // igzip checks distances against total_out, a 32-bit count that would
    // wrap past 4 GiB (an entry of ZIP64 size) and could then call a far
    // match damaged. Any count above the 32 KiB window checks the same, so
    // a large one is set back (the reader counts its output itself).
    if (state_.total_out >= kRebaseFrom) state_.total_out = kRebaseTo;
    if (rc < 0) return kDamaged;  // invalid block, symbol or distance
    if (rc == ISAL_NEED_DICT) return kDamaged;
    return state_.block_state == ISAL_BLOCK_FINISH ? kEnd : kGoOn;
  }
  // igzip's reasons are finer than zlib's; all are damaged data to zlib.
  int DamageCode() const override { return Z_DATA_ERROR; }

 private:
  static constexpr uint32_t kRebaseFrom = 1u << 30;
  static constexpr uint32_t kRebaseTo = 1u << 20;
  inflate_state state_{};
};
#endif

}  // namespace

bool ZIP_IsalBuiltIn() { return TL_HAVE_ISAL != 0; }

void ZIP_SetInflateBackend(ZipInflateBackend backend) {
  gBackend = ZIP_IsalBuiltIn() ? backend : ZipInflateBackend::kZlib;
}

ZipInflateBackend ZIP_InflateBackend() { return gBackend; }

uint32_t ZIP_Crc32(uint32_t crc, const uint8_t* data, size_t size) {
#if TL_HAVE_ISAL
  if (gBackend == ZipInflateBackend::kIsal) return crc32_gzip_refl(crc, data, size);
#endif
  // zlib's counts are 32-bit: a larger block goes in pieces.
  while (size > 0) {
    const size_t n = size < (1u << 30) ? size : (1u << 30);
    crc = static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
    data += n;
    size -= n;
  }
  return crc;
}

std::unique_ptr<ZipInflater> ZipInflater::Make() { return Make(gBackend); }

std::unique_ptr<ZipInflater> ZipInflater::Make(ZipInflateBackend backend) {
#if TL_HAVE_ISAL
  if (backend == ZipInflateBackend::kIsal) {
    // The state is 85 KiB (its Huffman tables): on the heap, not the stack.
    return std::unique_ptr<ZipInflater>(new (std::nothrow) IsalInflater());
  }
#else
  (void)backend;
#endif
  std::unique_ptr<ZlibInflater> z(new (std::nothrow) ZlibInflater());
  if (!z || !z->Init()) return nullptr;
  return z;
}

}  // namespace packer_zip_internal
