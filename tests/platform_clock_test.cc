// The platform clock: date masks (local time in a zone of the test's own:
// platform_clock_posix_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"

namespace {

// Runs masks through ClockFormatMask against hand-set local times, then turns fixed UTC seconds
// into local time and back under two TZ settings. A mask is read from left to right: in "%yyyyy"
// the first four y's are used up and the last is copied, while in "%%mm" the first percent sign
// stands for itself. The second test changes the process environment, so its conversions all run
// before TZ is put back.
TEST(DateMask, ReplacesTheSixFieldsAndCopiesEverythingElse) {
  const LocalDateTime when{2022, 9, 29, 14, 3, 7};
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

// Noon UTC in the middle of a month is the same day in every zone within 12
// hours of UTC, and far from a change of daylight saving time, so the local
// date is known here.
// The moments past 2038 do not fit a 32-bit time_t.
TEST(LocalTime, MomentsPast2038KeepTheirDateAndComeBack) {
  struct Case {
    int64_t seconds;
    int year, month, day;
  };
  const Case cases[] = {
      {1664452800, 2022, 9, 29},  // fits any time_t
      {2147601600, 2038, 1, 20},  // one day past 2^31 seconds
      {2225620800, 2040, 7, 11},
      {4116744000, 2100, 6, 15},
  };
  for (const Case& c : cases) {
    const LocalDateTime local = ClockLocalFromTime(c.seconds);
    EXPECT_EQ(c.year, local.year) << c.seconds;
    EXPECT_EQ(c.month, local.month) << c.seconds;
    EXPECT_EQ(c.day, local.day) << c.seconds;
    EXPECT_EQ(c.seconds, ClockTimeFromLocal(local)) << c.seconds;
  }
}

}  // namespace
