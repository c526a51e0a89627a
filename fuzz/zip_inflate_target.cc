// The two inflate backends of entries' data on the same raw deflate stream:
// the input's first byte chooses how the stream is cut into pieces and how
// much room each call gets, the rest is the stream. A stream whole to one
// must be whole to the other, with the same bytes and the same bytes left
// unused behind it; one refused by one (damaged or cut short) is refused by
// the other, but for the streams whose Huffman code sets are incomplete,
// which igzip decodes and zlib refuses. A build without
// ISA-L checks zlib's outcome against the one-call raw inflate helper.
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modules/packer_zip/inflater.h"
#include "modules/packer_zip/packer_zip.h"
#include "targets.h"

namespace fz {

namespace {

using packer_zip_internal::ZipInflateBackend;
using packer_zip_internal::ZipInflater;

constexpr size_t kMostOutput = 4 << 20;  // a bomb is compared on its first bytes

struct Outcome {
  int end = 0;  // 0 cut short, 1 whole, 2 damaged, 3 stopped at kMostOutput
  std::string bytes;
  size_t unused = 0;
};

Outcome Inflate(ZipInflateBackend backend, const uint8_t* stream, size_t size, size_t piece, size_t room) {
  packer_zip_internal::ZIP_SetInflateBackend(backend);
  Outcome o;
  auto inflater = ZipInflater::Make();
  FZ_CHECK(inflater != nullptr, "no inflater");
  std::vector<uint8_t> out(room);
  size_t fed = 0;
  for (;;) {
    if (inflater->Unused() == 0 && fed < size) {
      const size_t n = std::min(piece, size - fed);
      inflater->Feed(stream + fed, n);
      fed += n;
    }
    const size_t before = inflater->Unused();
    size_t made = 0;
    const ZipInflater::Result r = inflater->Inflate(out.data(), room, &made);
    FZ_CHECK(made <= room, "more output than room");
    o.bytes.append(reinterpret_cast<const char*>(out.data()), made);
    if (r == ZipInflater::kEnd) {
      o.end = 1;
      o.unused = inflater->Unused() + (size - fed);
      return o;
    }
    if (r == ZipInflater::kDamaged) {
      o.end = 2;
      return o;
    }
    if (o.bytes.size() >= kMostOutput) {
      o.end = 3;
      o.bytes.resize(kMostOutput);
      return o;
    }
    if (made == 0 && inflater->Unused() == before && fed == size) return o;
    FZ_CHECK(made > 0 || inflater->Unused() != before || before == 0, "a call with input and room did nothing");
  }
}

// Whether zlib refuses the stream for a code set that is not complete (or
// is over-subscribed): its reason, from a plain inflate of the whole stream.
bool IncompleteCodeSet(const uint8_t* stream, size_t size) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  std::vector<uint8_t> out(1 << 16);
  z.next_in = const_cast<Bytef*>(stream);
  z.avail_in = static_cast<uInt>(size);
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_OK && z.avail_out == out.size()) break;  // no progress
  }
  const std::string why = z.msg ? z.msg : "";
  inflateEnd(&z);
  return rc == Z_DATA_ERROR &&
         (why == "invalid distances set" || why == "invalid literal/lengths set" || why == "invalid code lengths set");
}

}  // namespace

int FuzzZipInflate(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const size_t kPieces[] = {1, 3, 64, 4096, 65536, 1 << 20};
  static const size_t kRooms[] = {1, 258, 4099, 65536};
  const size_t piece = kPieces[data[0] % 6];
  const size_t room = kRooms[(data[0] / 6) % 4];
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;

  const Outcome z = Inflate(ZipInflateBackend::kZlib, stream, n, piece, room);
  if (packer_zip_internal::ZIP_IsalBuiltIn()) {
    const Outcome s = Inflate(ZipInflateBackend::kIsal, stream, n, piece, room);
    packer_zip_internal::ZIP_SetInflateBackend(ZipInflateBackend::kIsal);
    // A stream both stop at the output bound is compared on what both made.
    // A stream that is damaged and cut short too may be called either by
    // either (the two find the damage after different numbers of bits):
    // both refuse it, with the same status; only a whole stream must be
    // whole to both.
    // igzip builds its Huffman tables without checking that a code set is
    // complete, so it decodes some streams that zlib refuses for exactly
    // that; their bytes are still checked by the CRC-32 of their entries.
    const bool bounded = z.end == 3 || s.end == 3;
    const bool incompleteCodes = z.end == 2 && s.end != 2 && IncompleteCodeSet(stream, n);
    FZ_CHECK(bounded || incompleteCodes || (z.end == 1) == (s.end == 1),
             "zlib ends " + std::to_string(z.end) + ", ISA-L " + std::to_string(s.end) + " on " +
                 Hex(std::string(reinterpret_cast<const char*>(stream), n)));
    if (z.end == 1 && s.end == 1) {
      FZ_CHECK(z.bytes == s.bytes, "zlib and ISA-L inflate to different bytes");
      FZ_CHECK(z.unused == s.unused, "zlib and ISA-L leave " + std::to_string(z.unused) + " and " +
                                         std::to_string(s.unused) + " bytes unused");
    }
    if (bounded && z.end != 2 && s.end != 2) {
      const size_t common = std::min(z.bytes.size(), s.bytes.size());
      FZ_CHECK(z.bytes.compare(0, common, s.bytes, 0, common) == 0, "a bomb inflates differently");
    }
  }
  // The streaming inflate agrees with the one-call helper where both see all.
  if (z.end == 1 && z.bytes.size() < (1 << 20)) {
    std::vector<uint8_t> whole(z.bytes.size() + 1);
    const int32_t got = ZLIB_InflatePayload(stream, static_cast<uint32_t>(n), whole.data(),
                                            static_cast<uint32_t>(whole.size()), -15);
    FZ_CHECK(got == static_cast<int32_t>(z.bytes.size()), "the helper gives " + std::to_string(got) + " bytes");
    FZ_CHECK(std::string(reinterpret_cast<const char*>(whole.data()), z.bytes.size()) == z.bytes,
             "the helper gives other bytes");
  }
  return 0;
}

}  // namespace fz
