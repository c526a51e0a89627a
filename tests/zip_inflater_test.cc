// The streaming inflater behind the reading of entries' data, on each of its
// backends: every stream gives the same bytes however its input and output
// are cut up, the bytes behind a stream's end stay unused, damage and a
// stream cut short are told apart alike by both, and the CRC-32 is zlib's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "modules/packer_zip/inflater.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"

namespace {

using packer_zip_internal::ZIP_Crc32;
using packer_zip_internal::ZIP_InflateBackend;
using packer_zip_internal::ZIP_IsalBuiltIn;
using packer_zip_internal::ZIP_SetInflateBackend;
using packer_zip_internal::ZipInflateBackend;
using packer_zip_internal::ZipInflater;

// What inflating a stream gave: the bytes, how it ended, the input left over.
struct Outcome {
  std::string bytes;
  ZipInflater::Result end = ZipInflater::kGoOn;  // kGoOn: the input ran out first
  int code = Z_OK;
  size_t unused = 0;
};

// Feeds `stream` in pieces of `piece` bytes and drains it into room for
// `room` bytes at a time, as the entry reader drives it.
Outcome InflateAll(const std::string& stream, size_t piece, size_t room) {
  Outcome o;
  auto inflater = ZipInflater::Make();
  if (!inflater) {
    ADD_FAILURE() << "no inflater";
    return o;
  }
  std::vector<uint8_t> out(room);
  size_t fed = 0;
  for (int guard = 0; guard < 10000000; ++guard) {
    if (inflater->Unused() == 0 && fed < stream.size()) {
      const size_t n = std::min(piece, stream.size() - fed);
      inflater->Feed(reinterpret_cast<const uint8_t*>(stream.data()) + fed, n);
      fed += n;
    }
    const size_t before = inflater->Unused();
    size_t made = 0;
    const ZipInflater::Result r = inflater->Inflate(out.data(), room, &made);
    o.bytes.append(reinterpret_cast<const char*>(out.data()), made);
    if (r != ZipInflater::kGoOn) {
      o.end = r;
      if (r == ZipInflater::kDamaged) o.code = inflater->DamageCode();
      o.unused = inflater->Unused() + (stream.size() - fed);
      return o;
    }
    if (made == 0 && inflater->Unused() == before && fed == stream.size()) return o;  // cut short
  }
  ADD_FAILURE() << "the inflater made no progress";
  return o;
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (seed >> 16) % 5);
  }
  return s;
}

// Raw deflate whose first match reaches into a preset dictionary: without
// the dictionary, a distance back past the stream's start.
std::string WithDictionary(const std::string& dictionary, const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                       static_cast<uInt>(dictionary.size()));
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class ZipInflaterTest : public ::testing::TestWithParam<ZipInflateBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == ZipInflateBackend::kIsal && !ZIP_IsalBuiltIn()) GTEST_SKIP() << "this build has no ISA-L";
    ZIP_SetInflateBackend(GetParam());
    ASSERT_EQ(GetParam(), ZIP_InflateBackend());
  }
  void TearDown() override {
    ZIP_SetInflateBackend(ZIP_IsalBuiltIn() ? ZipInflateBackend::kIsal : ZipInflateBackend::kZlib);
  }
};

TEST_P(ZipInflaterTest, EveryStreamGivesItsBytesHoweverItIsCutUp) {
  const std::string text = Pattern(3 << 20, 7);
  const std::string zeros(5 << 20, '\0');  // long matches, copies that straddle every output block
  const std::string noise = ts::Noise(200000, 3);
  const struct {
    const char* label;
    std::string data;
    std::string stream;
  } streams[] = {
      {"empty", "", std::string("\x03\x00", 2)},
      {"hello", "hello", ts::RawDeflate("hello")},
      {"text, fastest", text, ts::RawDeflate(text, 1)},
      {"text, best", text, ts::RawDeflate(text, 9)},
      {"zeros", zeros, ts::RawDeflate(zeros, 9)},
      {"stored blocks", noise, ts::RawDeflate(noise, 0)},
      {"noise", noise, ts::RawDeflate(noise, 6)},
  };
  const struct {
    size_t piece;
    size_t room;
  } cuts[] = {{1, 1}, {7, 4099}, {65536, 65536}, {1 << 20, 1 << 20}, {size_t{64} << 20, size_t{8} << 20}};
  for (const auto& s : streams) {
    for (const auto& cut : cuts) {
      // A byte at a time in and out costs seconds on the larger streams; their
      // boundaries are met by the other cuts.
      if (cut.piece == 1 && s.data.size() > 300000) continue;
      SCOPED_TRACE(std::string(s.label) + ", pieces of " + std::to_string(cut.piece) + ", room " +
                   std::to_string(cut.room));
      const Outcome o = InflateAll(s.stream, cut.piece, cut.room);
      EXPECT_EQ(ZipInflater::kEnd, o.end);
      EXPECT_TRUE(ts::SameBytes(s.data, o.bytes));
      EXPECT_EQ(0u, o.unused);
    }
  }
}

TEST_P(ZipInflaterTest, BytesBehindTheStreamStayUnused) {
  const std::string data = Pattern(300000, 11);
  for (size_t behind : {1u, 5u, 9u, 100000u}) {
    SCOPED_TRACE(behind);
    const std::string stream = ts::RawDeflate(data) + std::string(behind, 'Z');
    for (size_t piece : {size_t{3}, size_t{65536}, stream.size()}) {
      SCOPED_TRACE(piece);
      const Outcome o = InflateAll(stream, piece, 65536);
      EXPECT_EQ(ZipInflater::kEnd, o.end);
      EXPECT_TRUE(ts::SameBytes(data, o.bytes));
      EXPECT_EQ(behind, o.unused);
    }
  }
}

TEST_P(ZipInflaterTest, DamageAndAShortStreamAreToldApart) {
  const std::string data = Pattern(200000, 5);
  const std::string good = ts::RawDeflate(data);
  std::string badBlockType = good;
  badBlockType[0] = static_cast<char>(badBlockType[0] | 0x06);  // block type 3, reserved
  std::string ruined = good;
  for (size_t i = 10; i < 60; ++i) ruined[i] = static_cast<char>(0xFF);
  const struct {
    const char* label;
    std::string stream;
    ZipInflater::Result end;
  } cases[] = {
      {"reserved block type", badBlockType, ZipInflater::kDamaged},
      {"overwritten code tables", ruined, ZipInflater::kDamaged},
      {"distance before the start", WithDictionary(data.substr(0, 30000), data.substr(0, 30000)),
       ZipInflater::kDamaged},
      {"half the stream", good.substr(0, good.size() / 2), ZipInflater::kGoOn},
      {"all but the last byte", good.substr(0, good.size() - 1), ZipInflater::kGoOn},
      {"nothing", "", ZipInflater::kGoOn},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{5}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
      const Outcome o = InflateAll(c.stream, piece, 65536);
      EXPECT_EQ(c.end, o.end);
      if (c.end == ZipInflater::kDamaged) {
        EXPECT_EQ(Z_DATA_ERROR, o.code);
      }
      // What came out before the end or the damage is the data's start;
      // but igzip writes a few bytes of its own before it finds a distance
      // back past the start. The verdict is what counts: a damaged entry's
      // output is never given its name.
      EXPECT_LE(o.bytes.size(), data.size());
      const bool farBack = std::string(c.label) == "distance before the start";
      if (!farBack || GetParam() == ZipInflateBackend::kZlib) {
        EXPECT_EQ(data.substr(0, o.bytes.size()), o.bytes);
      } else {
        EXPECT_LE(o.bytes.size(), 258u);  // at most one match's worth
      }
    }
  }
}

TEST_P(ZipInflaterTest, AnInflaterResetTakesTheNextStream) {
  auto inflater = ZipInflater::Make();
  ASSERT_TRUE(inflater);
  for (const std::string& data : {Pattern(100000, 1), std::string("second"), Pattern(70000, 2)}) {
    ASSERT_TRUE(inflater->Reset());
    const std::string stream = ts::RawDeflate(data);
    inflater->Feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    std::string out(data.size() + 10, '\0');
    size_t made = 0;
    ASSERT_EQ(ZipInflater::kEnd, inflater->Inflate(reinterpret_cast<uint8_t*>(out.data()), out.size(), &made));
    out.resize(made);
    EXPECT_TRUE(ts::SameBytes(data, out));
  }
}

TEST_P(ZipInflaterTest, TheChecksumIsZlibsCrc32) {
  const std::string data = ts::Noise(1 << 20, 9);
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{63}, size_t{4097}, data.size()}) {
    SCOPED_TRACE(n);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(ts::Crc32(data.substr(0, n)), ZIP_Crc32(0, p, n));
    // Continued over a second piece, as the reader sums block by block.
    EXPECT_EQ(ts::Crc32(data.substr(0, n)), ZIP_Crc32(ZIP_Crc32(0, p, n / 3), p + n / 3, n - n / 3));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ZipInflaterTest,
                         ::testing::Values(ZipInflateBackend::kZlib, ZipInflateBackend::kIsal),
                         [](const auto& info) { return info.param == ZipInflateBackend::kZlib ? "zlib" : "isal"; });

// Both backends judge the same damaged streams alike: each byte of a stream
// overwritten in turn, the outcome of the one equal to the other's.
TEST(ZipInflaterBackends, DamagedStreamsAreJudgedAlike) {
  if (!ZIP_IsalBuiltIn()) GTEST_SKIP() << "this build has no ISA-L";
  const std::string data = Pattern(20000, 13);
  const std::string good = ts::RawDeflate(data);
  size_t differ = 0;
  for (size_t i = 0; i < good.size(); i += 7) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ (0x5A + i));
    ZIP_SetInflateBackend(ZipInflateBackend::kZlib);
    const Outcome z = InflateAll(bad, 4096, 65536);
    ZIP_SetInflateBackend(ZipInflateBackend::kIsal);
    const Outcome s = InflateAll(bad, 4096, 65536);
    // A stream both take whole gives both the same bytes; damage found by
    // one is found by the other (where they stop inside it may differ).
    if (z.end != s.end || (z.end == ZipInflater::kEnd && (z.bytes != s.bytes || z.unused != s.unused))) {
      ++differ;
      ADD_FAILURE() << "byte " << i << ": zlib " << z.end << " (" << z.bytes.size() << " bytes), ISA-L "
                    << s.end << " (" << s.bytes.size() << " bytes)";
      if (differ > 5) break;
    }
  }
  ZIP_SetInflateBackend(ZipInflateBackend::kIsal);
}

}  // namespace

namespace {

// The one known way the backends part: igzip does not check that a block's
// Huffman code sets are complete, and decodes a stream that zlib refuses as
// "invalid distances set". An entry of such a stream is still checked by
// its CRC-32 and sizes on both.
TEST(ZipInflaterBackends, IgzipTakesAnIncompleteCodeSetThatZlibRefuses) {
  if (!ZIP_IsalBuiltIn()) GTEST_SKIP() << "this build has no ISA-L";
  const std::string input =
      ts::ReadFile(ts::SourceDir() + "/fuzz/corpus/zip_inflate/regress-incomplete-distance-codes");
  ASSERT_GT(input.size(), 1u);
  const std::string stream = input.substr(1);
  ZIP_SetInflateBackend(ZipInflateBackend::kZlib);
  const Outcome z = InflateAll(stream, 65536, 65536);
  ZIP_SetInflateBackend(ZipInflateBackend::kIsal);
  const Outcome s = InflateAll(stream, 65536, 65536);
  EXPECT_EQ(ZipInflater::kDamaged, z.end);
  EXPECT_EQ(ZipInflater::kEnd, s.end);
}

}  // namespace

namespace {

// An entry of ZIP64 size inflates whole past 4 GiB of output, where
// igzip's own 32-bit count of its output would wrap (the inflater sets it
// back long before). The stream is one flushed segment of zeros, repeated,
// then an empty last block: 4 GiB in a few tenths of a second.
TEST(ZipInflaterBackends, IgzipInflatesPastFourGiB) {
  if (!ZIP_IsalBuiltIn()) GTEST_SKIP() << "this build has no ISA-L";
  constexpr size_t kSegment = size_t{64} << 20;
  std::string segment;
  {
    const std::string zeros(kSegment, '\0');
    z_stream z{};
    ASSERT_EQ(Z_OK, deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
    segment.resize(deflateBound(&z, zeros.size()) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(segment.data());
    z.avail_out = static_cast<uInt>(segment.size());
    ASSERT_EQ(Z_OK, deflate(&z, Z_SYNC_FLUSH));
    segment.resize(z.total_out);
    deflateEnd(&z);
  }
  const size_t segments = (size_t{4} << 30) / kSegment + 2;  // 4 GiB and 128 MiB
  ZIP_SetInflateBackend(ZipInflateBackend::kIsal);
  auto inflater = ZipInflater::Make();
  ASSERT_TRUE(inflater);
  std::vector<uint8_t> out(1 << 20);
  const std::vector<uint8_t> zero(out.size(), 0);
  const std::string last("\x03\x00", 2);
  uint64_t total = 0;
  bool allZero = true;
  ZipInflater::Result r = ZipInflater::kGoOn;
  for (size_t i = 0; i <= segments && r == ZipInflater::kGoOn; ++i) {
    const std::string& piece = i < segments ? segment : last;
    inflater->Feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    do {
      size_t made = 0;
      r = inflater->Inflate(out.data(), out.size(), &made);
      total += made;
      allZero = allZero && std::memcmp(out.data(), zero.data(), made) == 0;
      if (made == 0) break;
    } while (r == ZipInflater::kGoOn);
  }
  EXPECT_EQ(ZipInflater::kEnd, r);
  EXPECT_EQ(uint64_t{segments} * kSegment, total);
  EXPECT_TRUE(allZero);
}

}  // namespace
