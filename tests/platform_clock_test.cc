// The platform clock: date masks and local time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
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

TEST(DateMask, LocalTimeFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  // The copy is needed because the setenv calls below may invalidate the pointer from getenv;
  // after them, old only tells whether TZ was set at all.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const LocalDateTime utc = ClockLocalFromTime(1664460187);  // 2022-09-29 14:03:07 UTC
  // POSIX offsets count westward, so CET-1 is one hour ahead of UTC; September falls in CEST, two
  // hours ahead, which turns 14:03:07 into 16:03:07.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const LocalDateTime berlin = ClockLocalFromTime(1664460187);
  const LocalDateTime newYear = ClockLocalFromTime(1672527600);  // 2022-12-31 23:00:00 UTC
  // And back: the local moment in summer (CEST) and in winter (CET).
  const int64_t summerBack = ClockTimeFromLocal(LocalDateTime{2022, 9, 29, 16, 3, 7});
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

}  // namespace
