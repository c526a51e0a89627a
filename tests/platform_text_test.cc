// Platform text services: the ANSI code page, the UTF-8 edge, the one-to-one
// conversion of file names and the shown form of outside text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace {

TEST(AnsiCodePage, MapsTheWindows1252RangeAndPassesLatin1) {
  // 0x80..0x9F as Windows maps them; the five unassigned bytes keep their C1 value.
  const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                             0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                             0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                             0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::u16string text = TextFromAnsi(all);
  ASSERT_EQ(256u, text.size());
  for (int b = 0; b < 256; ++b) {
    const char16_t expected = (b >= 0x80 && b <= 0x9F) ? high[b - 0x80] : static_cast<char16_t>(b);
    EXPECT_EQ(expected, text[b]) << "byte 0x" << std::hex << b;
  }
  EXPECT_EQ(u"\u0080\u009F\u00FF", TextFromLatin1("\x80\x9F\xFF"));
}

TEST(Utf8Edge, ConvertsBothWaysAndReplacesWhatIsMalformed) {
  const std::vector<std::pair<std::u16string, std::string>> both = {
      {u"", ""},
      {u"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\u07FF\u0800\uFFFF", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
  };
  for (const auto& [text, bytes] : both) {
    EXPECT_EQ(bytes, TextToUtf8(text));
    EXPECT_EQ(text, TextFromUtf8(bytes));
  }
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b",
      TextToUtf8(u"a\xD800"
                 u"b"))
      << "unpaired high surrogate";
  EXPECT_EQ("\xEF\xBF\xBD", TextToUtf8(std::u16string(1, char16_t(0xDC00)))) << "unpaired low surrogate";
  const std::vector<std::pair<std::string, std::u16string>> malformed = {
      {"\x80", u"\uFFFD"},
      {"\xC3", u"\uFFFD"},
      {"\xC3(", u"\uFFFD("},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", u"\uFFFD\uFFFD"},
  };
  for (const auto& [bytes, text] : malformed) EXPECT_EQ(text, TextFromUtf8(bytes)) << TextToUtf8(text).size();
}

// Every byte that cannot begin or continue a character alone comes back as
// itself, alone, after a valid character, between ASCII and in runs.
TEST(NameBytes, EveryByteFrom80ToFFComesBackAloneAndInSequences) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string byte(1, static_cast<char>(b));
    SCOPED_TRACE("byte 0x" + std::to_string(b));
    const std::vector<std::string> shapes = {
        byte,          "lat" + byte + ".m2ts", "\xC3\xA9" + byte + "\xC3\xA9", byte + byte + byte,
        byte + "\xC3", "\xE2\x82" + byte};
    for (const std::string& bytes : shapes) {
      const std::u16string name = TextFromNameBytes(bytes);
      EXPECT_EQ(bytes, TextToNameBytes(name));
      EXPECT_EQ(std::u16string::npos, name.find(u'\uFFFD')) << "nothing is lost to U+FFFD";
    }
    EXPECT_EQ(std::u16string(1, static_cast<char16_t>(0xDC00 + b)), TextFromNameBytes(byte));
  }
  // All 256 values at once, and every pair of high bytes.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(all, TextToNameBytes(TextFromNameBytes(all)));
  for (int a = 0x80; a <= 0xFF; ++a)
    for (int b = 0x80; b <= 0xFF; ++b) {
      const std::string pair = {static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(pair, TextToNameBytes(TextFromNameBytes(pair))) << a << " " << b;
    }
}

TEST(NameBytes, WellFormedCharactersAreThemselvesAndTheRestIsEscapedByteByByte) {
  const std::vector<std::pair<std::string, std::u16string>> rows = {
      {"plain.m2ts", u"plain.m2ts"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lat\xE9.m2ts", u"lat\xDCE9.m2ts"},
      {"we\\ird.m2ts", u"we\uF05Cird.m2ts"},
      {"a\xEF\x81\x9C", u"a\xDCEF\xDC81\xDC9C"},                              // a real U+F05C
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                                          // overlong '/'
      {"\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},                                // overlong, three bytes
      {"\xED\xA0\xBD\xED\xB8\x80", u"\xDCED\xDCA0\xDCBD\xDCED\xDCB8\xDC80"},  // CESU-8 surrogates
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},                      // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", u"\xDCF8\xDC88\xDC80\xDC80\xDC80"},            // five-byte form
      {"A\xC3", u"A\xDCC3"},                                                  // cut
      {"\xC3(", u"\xDCC3("},
  };
  for (const auto& [bytes, text] : rows) {
    SCOPED_TRACE(TextToUtf8(TextEscapeForDisplay(text)));
    EXPECT_EQ(text, TextFromNameBytes(bytes));
    EXPECT_EQ(bytes, TextToNameBytes(text));
    EXPECT_EQ(bytes == "plain.m2ts" || bytes == "caf\xC3\xA9" || bytes == "\xF0\x9F\x98\x80" ||
                  bytes == "we\\ird.m2ts" || bytes == "a\xEF\x81\x9C",
              TextIsWellFormedUtf8(bytes));
  }
  // Which texts hold such characters; the low half of a pair (U+1F6A8 ends in U+DCA8) is none.
  const std::vector<std::pair<std::u16string, bool>> escapes = {
      {u"plain", false},      {u"\U0001F6A8", false}, {u"lat\xDCE9", true},
      {u"we\uF05Cird", true}, {u"\xDC80", true},      {u"\xDC7F", false},
  };
  for (const auto& [text, has] : escapes) EXPECT_EQ(has, TextHasNameEscapes(text)) << TextToUtf8(text);
  // Text that no name gives: other lone surrogates become U+FFFD on the way out.
  EXPECT_EQ("a\xEF\xBF\xBD", TextToNameBytes(u"a\xD800"));
  EXPECT_EQ("\xEF\xBF\xBD", TextToNameBytes(std::u16string(1, char16_t(0xDC7F))));
}

TEST(ShownText, ControlsAndNameBytesBecomeVisibleEscapes) {
  const std::vector<std::pair<std::u16string, std::u16string>> rows = {
      {u"plain \u00E9 \U0001F600", u"plain \u00E9 \U0001F600"},
      {u"a\x1B]52;c;QQ==\x07z", u"a\\x1B]52;c;QQ==\\x07z"},  // clipboard sequence
      {u"\x1B[2J", u"\\x1B[2J"},                             // clear screen
      {u"x\r\n2026-12-24 05:00:00 # 0 # [E] FORGED LINE",
       u"x\\r\\n2026-12-24 05:00:00 # 0 # [E] FORGED LINE"},
      {u"tab\there", u"tab\\there"},
      {std::u16string(u"nul\0x", 5), u"nul\\x00x"},
      {u"del\x7F", u"del\\x7F"},
      {u"c1\u009B2J \u0085", u"c1\\u009B2J \\u0085"},
      // Invisible and bidirectional format characters, each end of every range.
      {u"exe\u202Emp4.m2ts", u"exe\\u202Emp4.m2ts"},  // right-to-left override
      {u"a\u200Bb\u200Fc", u"a\\u200Bb\\u200Fc"},
      {u"\u2028\u2029\u202A", u"\\u2028\\u2029\\u202A"},
      {u"\u2066x\u2069", u"\\u2066x\\u2069"},
      {u"\uFEFFbom", u"\\uFEFFbom"},
      {u"\u200A\u2010\u2027\u202F\u2065\u206A\uFEFE",
       u"\u200A\u2010\u2027\u202F\u2065\u206A\uFEFE"},  // neighbours stay
      {u"lat\xDCE9.m2ts", u"lat\\xE9.m2ts"},
      {u"we\uF05Cird", u"we\\x5Cird"},
      {u"lone\xD800", u"lone\\uD800"},
      {u"\xDC00low", u"\\uDC00low"},
      {u"D:\\BDMV\\STREAM\\", u"D:\\BDMV\\STREAM\\"},  // a real backslash is a separator and stays
  };
  for (const auto& [text, shown] : rows) EXPECT_EQ(shown, TextEscapeForDisplay(text)) << TextToUtf8(shown);
  // Names that differ only in a lost byte do not look alike.
  EXPECT_NE(TextEscapeForDisplay(TextFromNameBytes("lat\xE9")),
            TextEscapeForDisplay(TextFromNameBytes("lat\xE8")));
}

TEST(Numbers, DecimalAndHexForms) {
  EXPECT_EQ(u"0", TextFromInt(0));
  EXPECT_EQ(u"-1", TextFromInt(-1));
  EXPECT_EQ(u"12288", TextFromInt(12288));
  EXPECT_EQ(u"-9223372036854775808", TextFromInt(INT64_MIN));
  EXPECT_EQ(u"9223372036854775807", TextFromInt(INT64_MAX));
  EXPECT_EQ(u"0000", TextHex(0, 4));
  EXPECT_EQ(u"04034B50", TextHex(0x04034B50, 8));
  EXPECT_EQ(u"123ABC", TextHex(0x123ABC, 2));
}

}  // namespace
