// Mode 6 as outside readers show it: a new date reaches the UT and NTFS
// extra fields of archives from Info-ZIP zip and 7-Zip, and the readers that
// show the dates (unzip, 7-Zip, bsdtar, Python) run in a zone with daylight
// saving time, so that local time and UTC differ. POSIX only: the zone is a
// TZ rule, which this process and the readers it starts both follow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "modules/packer_zip/zip_internal.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

// A time zone with daylight saving time for this process and the readers it starts.
class ZoneWithSummerTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadOld_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

std::string Two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// What each reader shows for an entry: unzip's and 7-Zip's listing line,
// bsdtar's, and Python's date_time.
struct Shown {
  std::string unzip, sevenZip, bsdtar, python;
};

Shown ShownDates(const std::string& zip) {
  Shown s;
  s.unzip = ts::Run("unzip -l " + ts::Quote(zip)).out;
  s.sevenZip = ts::Run("7zz l " + ts::Quote(zip)).out;
  s.bsdtar = ts::Run("bsdtar -tvf " + ts::Quote(zip)).out;
  std::vector<ts::PyZipEntry> entries;
  std::string error;
  if (ts::PythonZipList(zip, &entries, &error) && !entries.empty()) {
    const int* d = entries[0].dateTime;
    s.python = std::to_string(d[0]) + "-" + Two(d[1]) + "-" + Two(d[2]) + " " + Two(d[3]) + ":" + Two(d[4]) +
               ":" + Two(d[5]);
  }
  return s;
}

TEST_F(ZoneWithSummerTime, NewDateReachesTheTimeStampsOfInfoZipAnd7Zip) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("file.txt"), "some content\n");
  ts::Run("touch -d '2001-02-03 04:05:06' " + ts::Quote(dir.Posix("file.txt")));
  const struct {
    const char* label;
    std::string command;  // run in the folder; writes archive.zip
    bool localExtra;      // the writer puts a time field into the local header too
  } writers[] = {
      {"Info-ZIP zip: UT fields", "zip -q archive.zip file.txt", true},
      {"7-Zip: NTFS field in the central header", "7zz a -tzip -mtc=on archive.zip file.txt", false},
  };
  // A date of this summer's half-year, so bsdtar shows the time and not the year.
  const LocalDateTime base = ClockLocalFromTime(std::time(nullptr) - 40 * 86400);
  const LocalDateTime when{base.year, base.month, base.day, 14, 30, 58};
  const int32_t date = ZIP_MakeDate(when.year, when.month, when.day, 14, 30, 58);
  ASSERT_NE(-1, date);
  const std::string ymd = std::to_string(when.year) + "-" + Two(when.month) + "-" + Two(when.day);
  char bsd[32];
  std::tm tm{};
  tm.tm_year = when.year - 1900;
  tm.tm_mon = when.month - 1;
  tm.tm_mday = when.day;
  tm.tm_hour = 14;
  tm.tm_min = 30;
  std::strftime(bsd, sizeof bsd, "%b %e 14:30", &tm);

  for (const auto& w : writers) {
    SCOPED_TRACE(w.label);
    const std::string zip = dir.Posix("archive.zip");
    std::remove(zip.c_str());
    ASSERT_EQ(0, ts::Run("cd " + ts::Quote(dir.path()) + " && " + w.command).exitCode);
    const std::string before = ts::ReadFile(zip);
    const auto centralBefore = ts::ParseCentralDirectory(before);
    ASSERT_EQ(1u, centralBefore.size());

    ASSERT_EQ(ZIP_OK, _ZIP_ModifyHeader(PathFromPosix(zip), u"file.txt", date, -1, 0));

    const std::string after = ts::ReadFile(zip);
    ASSERT_EQ(before.size(), after.size()) << "nothing moves";
    const auto central = ts::ParseCentralDirectory(after);
    ASSERT_EQ(1u, central.size());
    // The time fields changed where they are; the bytes around them did not.
    size_t changedLocal = 0, changedCentral = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      if (before[i] == after[i]) continue;
      const bool inLocalFixed = i >= 10 && i < 14;
      const bool inCentralFixed = i >= static_cast<size_t>(central[0].cdhOffset) + 12 &&
                                  i < static_cast<size_t>(central[0].cdhOffset) + 16;
      if (i < static_cast<size_t>(central[0].cdhOffset)) {
        if (!inLocalFixed) ++changedLocal;
      } else if (!inCentralFixed) {
        ++changedCentral;
      }
    }
    EXPECT_EQ(w.localExtra, changedLocal > 0);
    EXPECT_GT(changedCentral, 0u);

    const Shown s = ShownDates(zip);
    EXPECT_EQ(ymd + " 14:30:58", s.python);
    EXPECT_NE(std::string::npos, s.unzip.find(ymd + " 14:30   file.txt")) << s.unzip;
    EXPECT_NE(std::string::npos, s.sevenZip.find(ymd + " 14:30:58 ")) << s.sevenZip;
    EXPECT_NE(std::string::npos, s.bsdtar.find(std::string(bsd) + " file.txt")) << s.bsdtar;
    EXPECT_EQ(0, ts::Run("unzip -tq " + ts::Quote(zip)).exitCode);
    EXPECT_EQ(0, ts::Run("7zz t " + ts::Quote(zip)).exitCode);
  }
}

}  // namespace
