// The raw inflate helper: one inflate call from memory to memory, its
// results, its log lines and the status texts.

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "modules/packer_zip/packer_zip.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Deflates with zlib itself; windowBits as for inflate (-15 raw, 15 zlib wrapper).
Bytes Deflate(const std::string& text, int windowBits, const std::string& dictionary = "") {
  z_stream s{};
  EXPECT_EQ(Z_OK, deflateInit2(&s, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY));
  // The dictionary goes in after the init and before the first deflate call. With the zlib wrapper
  // the stream header then carries the dictionary's checksum, which is what makes inflate answer
  // Z_NEED_DICT.
  if (!dictionary.empty())
    deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  // deflateBound is an upper limit for a single Z_FINISH pass, so the one deflate call can reach
  // Z_STREAM_END; the block is cut to its real length afterwards.
  Bytes out(deflateBound(&s, text.size()));
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The fixed seed gives the same bytes on every run. The "random bytes" row needs that: other bytes
// could end in Z_BUF_ERROR instead of Z_DATA_ERROR, or even decode.
Bytes RandomBytes(size_t n) {
  std::mt19937 rng(1234);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::string Text(const Bytes& b, size_t n) { return std::string(b.begin(), b.begin() + n); }

TEST(InflatePayload, Results) {
  const std::string lorem(5000, 'x');
  struct Row {
    const char* label;
    Bytes input;
    uint32_t outSize;
    int32_t windowBits;
    // Bytes written on success, otherwise the zlib status.
    int32_t expected;
    std::string line;     // the one log line, "" when none
    std::string content;  // expected output head on success
  } rows[] = {
      {"raw hello", Deflate("hello", -15), 100, -15, 5, "", "hello"},
      {"raw hello, output exactly its size", Deflate("hello", -15), 5, -15, 5, "", "hello"},
      {"zlib-wrapped hello", Deflate("hello", 15), 100, 15, 5, "", "hello"},
      {"a longer block", Deflate(lorem, -15), 5000, -15, 5000, "", lorem},
      {"empty raw stream 03 00", {0x03, 0x00}, 100, -15, 0, "", ""},
      {"output block too small", Deflate("hello", -15), 3, -15, Z_BUF_ERROR,
       "ZLIB_InflatePayload (216) / inflate >#Z_BUF_ERROR", ""},
      {"input cut off", Bytes{Deflate(lorem, -15).front()}, 5000, -15, Z_BUF_ERROR,
       "ZLIB_InflatePayload (216) / inflate >#Z_BUF_ERROR", ""},
      {"random bytes", RandomBytes(64), 1000, -15, Z_DATA_ERROR,
       "ZLIB_InflatePayload (216) / inflate >#Z_DATA_ERROR", ""},
      {"raw data read as zlib-wrapped", Deflate("hello", -15), 100, 15, Z_DATA_ERROR,
       "ZLIB_InflatePayload (216) / inflate >#Z_DATA_ERROR", ""},
      {"preset dictionary", Deflate("hello hello", 15, "hello"), 100, 15, Z_NEED_DICT,
       "ZLIB_InflatePayload (216) / inflate >#Z_NEED_DICT", ""},
      {"window bits out of range", Deflate("hello", -15), 100, 3, Z_STREAM_ERROR,
       "ZLIB_InflatePayload (213) / inflateInit2 >#Z_STREAM_ERROR", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Bytes out(std::max<uint32_t>(row.outSize, 1), 0xEE);
    ts::LogTail tail;
    const int32_t result = ZLIB_InflatePayload(row.input.data(), static_cast<uint32_t>(row.input.size()),
                                               out.data(), row.outSize, row.windowBits);
    EXPECT_EQ(row.expected, result);
    // Rows are told apart by the log line they expect, not by the sign of the result: Z_NEED_DICT
    // is 2, as positive as a byte count.
    if (row.line.empty()) {
      EXPECT_TRUE(tail.Lines().empty());
      EXPECT_EQ(row.content, Text(out, row.content.size()));
    } else {
      // ASSERT, because Lines()[0] is indexed below and must exist.
      ASSERT_EQ(1u, tail.Lines().size());
      EXPECT_TRUE(tail.Contains("[D] packer_zip / " + row.line)) << tail.Lines()[0];
      // The message ends with the status text: no closing mark.
      EXPECT_EQ(row.line.substr(row.line.find('#')),
                tail.Lines()[0].substr(tail.Lines()[0].size() - (row.line.size() - row.line.find('#'))));
    }
  }
}

TEST(InflatePayload, OutputStopsAtItsSize) {
  // A too-small block receives what fits and nothing beyond it.
  const Bytes input = Deflate("hello", -15);
  // Eight bytes exist but the call is told of three, so a write past the limit would land in the
  // 0xEE filler and show, not outside the vector.
  Bytes out(8, 0xEE);
  EXPECT_EQ(Z_BUF_ERROR,
            ZLIB_InflatePayload(input.data(), static_cast<uint32_t>(input.size()), out.data(), 3, -15));
  EXPECT_EQ("hel", Text(out, 3));
  EXPECT_EQ(Bytes(5, 0xEE), Bytes(out.begin() + 3, out.end()));
}

// Codes without a name get their number in the text, and that includes -1, which zlib itself
// defines as Z_ERRNO. The smallest int32_t is spelled -2147483647 - 1 because 2147483648 does not
// fit an int literal.
TEST(InflatePayload, StatusTexts) {
  struct Row {
    int32_t code;
    std::u16string text;
  } rows[] = {
      {2, u"#Z_NEED_DICT"},     {1, u"#Z_STREAM_END"},     {0, u"#Z_OK"},
      {-2, u"#Z_STREAM_ERROR"}, {-3, u"#Z_DATA_ERROR"},    {-4, u"#Z_MEM_ERROR"},
      {-5, u"#Z_BUF_ERROR"},    {-6, u"#Z_VERSION_ERROR"}, {-1, u"Unknown error -1"},
      {7, u"Unknown error 7"},  {-7, u"Unknown error -7"}, {-2147483647 - 1, u"Unknown error -2147483648"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.text, ZLIB_GetStatusText(row.code));
  }
}

}  // namespace
