// packer_zip: the raw inflate helper, one zlib inflate call from memory to memory.

#include <zlib.h>

#include <string>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

// The interface version the helper was written against; zlib accepts any
// version of the same major number.
constexpr char kZlibInterfaceVersion[] = "1.2.8";

void LogStatus(std::u16string_view location, std::u16string_view prefix, int code) {
  LogLazy(location, [&] { return std::u16string(prefix) + ZLIB_GetStatusText(code); });
}

// Owns an initialised inflate stream: zlib's allocations are released on
// every way out, also after a failed inflate.
class InflateStream {
 public:
  InflateStream(const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize) {
    stream_.next_in = const_cast<Bytef*>(in);  // zlib does not write through it
    stream_.avail_in = inSize;
    stream_.next_out = out;
    stream_.avail_out = outSize;
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
  }
  ~InflateStream() { End(); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  int Init(int windowBits) {
    const int rc =
        inflateInit2_(&stream_, windowBits, kZlibInterfaceVersion, static_cast<int>(sizeof(z_stream)));
    live_ = rc == Z_OK;
    return rc;
  }
  int Finish() { return inflate(&stream_, Z_FINISH); }
  int End() {
    if (!live_) return Z_OK;
    live_ = false;
    return inflateEnd(&stream_);
  }
  uLong TotalOut() const { return stream_.total_out; }

 private:
  z_stream stream_{};
  bool live_ = false;
};

}  // namespace

int32_t ZLIB_InflatePayload(const uint8_t* InBuffer, uint32_t InSize, uint8_t* OutBuffer, uint32_t OutSize,
                            int32_t WindowBits) {
  InflateStream stream(InBuffer, InSize, OutBuffer, OutSize);

  int rc = stream.Init(WindowBits);
  if (rc != Z_OK) {
    LogStatus(u"ZLIB_InflatePayload (213)", u"inflateInit2 >", rc);
    return rc;
  }

  rc = stream.Finish();
  if (rc != Z_STREAM_END) {
    LogStatus(u"ZLIB_InflatePayload (216)", u"inflate >", rc);
    // The stream is ended by the destructor; its result cannot change what
    // the caller learns from the inflate. Z_OK still counts as output.
    if (rc == Z_OK) return static_cast<int32_t>(stream.TotalOut());
    return rc;
  }

  const uLong total = stream.TotalOut();
  rc = stream.End();
  if (rc != Z_OK) {
    LogStatus(u"ZLIB_InflatePayload (219)", u"inflateEnd >", rc);
    return rc;
  }
  return static_cast<int32_t>(total);
}

std::u16string ZLIB_GetStatusText(int32_t code) {
  switch (code) {
    case Z_NEED_DICT:
      return u"#Z_NEED_DICT";
    case Z_STREAM_END:
      return u"#Z_STREAM_END";
    case Z_OK:
      return u"#Z_OK";
    case Z_STREAM_ERROR:
      return u"#Z_STREAM_ERROR";
    case Z_DATA_ERROR:
      return u"#Z_DATA_ERROR";
    case Z_MEM_ERROR:
      return u"#Z_MEM_ERROR";
    case Z_BUF_ERROR:
      return u"#Z_BUF_ERROR";
    case Z_VERSION_ERROR:
      return u"#Z_VERSION_ERROR";
    default:
      return u"Unknown error " + TextFromInt(code);
  }
}
