// The platform clock's local time in a zone of the test's own. POSIX only:
// the zone is a TZ rule, which the C library follows and Windows does not
// (its local time is the system's zone setting).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/clock.h"

namespace {

TEST(DateMask, LocalTimeFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const LocalDateTime utc = ClockLocalFromTime(1664460187);  // 2022-09-29 14:03:07 UTC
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
