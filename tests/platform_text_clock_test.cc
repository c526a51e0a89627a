// Platform text services and the clock: date masks, local time, the ANSI
// code page and the UTF-8 edge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"

namespace {

// Fields are matched by exact case and full length. After a match the scan goes on behind it, so
// "%yyyyy" gives "2022y", and a '%' that starts no field is copied alone, so "%%mm" gives "%09".
TEST(DateMask, ReplacesTheSixFieldsAndCopiesEverythingElse) {
  const LocalDateTime when{2022, 9, 29, 14, 3, 7};
  // Short values show the zero padding: the year 987 is written as "0987".
  const LocalDateTime early{987, 1, 2, 0, 0, 9};
  struct Case {
    std::u16string mask;
    LocalDateTime at;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {u"%yyyy-%mm-%dd %hh:%ii:%ss # ", when, u"2022-09-29 14:03:07 # "},
      {u"%yyyy%mm%dd_%hh%ii%ss.zip", when, u"20220929_140307.zip"},
      {u"%yyyy-%mm-%dd", early, u"0987-01-02"},
      {u"%hh:%ii:%ss", early, u"00:00:09"},
      {u"", when, u""},
      {u"%", when, u"%"},
      {u"100%", when, u"100%"},
      {u"%y %yy %yyy", when, u"%y %yy %yyy"},
      {u"%yyyyy", when, u"2022y"},
      {u"%%mm", when, u"%09"},
      {u"%m%d", when, u"%m%d"},
      {u"%MM %YYYY", when, u"%MM %YYYY"},
      {u"%mmm", when, u"09m"},
      {u"%ss%ss", when, u"0707"},
      {u"gr\u00FC\u00DF %dd \U0001F600", when, u"gr\u00FC\u00DF 29 \U0001F600"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, ClockFormatMask(c.mask, c.at)) << "mask \"" << TextToUtf8(c.mask) << "\"";
}

TEST(DateMask, LocalTimeFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer; from then on old only tells
  // whether TZ was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // Local time conversions need not reread TZ by themselves, so each change is followed by tzset.
  tzset();
  const LocalDateTime utc = ClockLocalFromTime(1664460187);  // 2022-09-29 14:03:07 UTC
  // In this notation the sign is reversed: CET-1 lies one hour east of UTC. Summer time runs from
  // the last Sunday in March to the last in October, so 14:03:07 UTC on 29 September is 16:03:07.
  // The rule is spelled out, so no zone files are needed.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const LocalDateTime berlin = ClockLocalFromTime(1664460187);
  const LocalDateTime newYear = ClockLocalFromTime(1672527600);  // 2022-12-31 23:00:00 UTC
  // And back: the local moment in summer (CEST) and in winter (CET).
  const int64_t summerBack = ClockTimeFromLocal(LocalDateTime{2022, 9, 29, 16, 3, 7});
  // Only six fields are given, with no summer time flag, so the offset must follow from the date:
  // two hours in September, one in January.
  const int64_t winterBack = ClockTimeFromLocal(LocalDateTime{2023, 1, 1, 0, 0, 0});
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(u"2022-09-29 14:03:07", ClockFormatMask(u"%yyyy-%mm-%dd %hh:%ii:%ss", utc));
  EXPECT_EQ(u"2022-09-29 16:03:07", ClockFormatMask(u"%yyyy-%mm-%dd %hh:%ii:%ss", berlin));
  EXPECT_EQ(u"2023-01-01 00:00:00", ClockFormatMask(u"%yyyy-%mm-%dd %hh:%ii:%ss", newYear));
  EXPECT_EQ(1664460187, summerBack);
  EXPECT_EQ(1672527600, winterBack);
}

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
  // The last row sits on the length limits: U+07FF is the last character of two bytes, U+0800 the
  // first of three.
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
  // Each rejected byte gives its own U+FFFD, not one for the whole sequence, and a valid byte
  // after it is kept: 0xC3 before '(' costs only the 0xC3.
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

TEST(Numbers, DecimalAndHexForms) {
  EXPECT_EQ(u"0", TextFromInt(0));
  EXPECT_EQ(u"-1", TextFromInt(-1));
  EXPECT_EQ(u"12288", TextFromInt(12288));
  // The magnitude of INT64_MIN does not fit into int64_t, so a plain negation before printing
  // would overflow.
  EXPECT_EQ(u"-9223372036854775808", TextFromInt(INT64_MIN));
  EXPECT_EQ(u"9223372036854775807", TextFromInt(INT64_MAX));
  EXPECT_EQ(u"0000", TextHex(0, 4));
  EXPECT_EQ(u"04034B50", TextHex(0x04034B50, 8));
  // The second argument is the least number of digits: a longer value is not cut.
  EXPECT_EQ(u"123ABC", TextHex(0x123ABC, 2));
}

}  // namespace
