// Mode 6 beyond the DOS fields: the modification times of the UT and NTFS
// extra fields follow a new date (parsed defensively, patched in place), and
// an encrypted entry whose password check byte comes from the time keeps its
// date. Archives come from Info-ZIP zip and 7-Zip; the readers that show the
// dates (unzip, 7-Zip, bsdtar, Python) run in a zone with daylight saving
// time, so that local time and UTC differ.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "modules/packer_zip/extra_fields.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

std::string Field(uint16_t id, const std::string& data) {
  return ts::LeBytes(id, 2) + ts::LeBytes(data.size(), 2) + data;
}

// The NTFS field with one time attribute (mtime, atime, ctime).
std::string Ntfs(uint64_t m, uint64_t a, uint64_t c) {
  return Field(0x000A, ts::LeBytes(0, 4) + ts::LeBytes(1, 2) + ts::LeBytes(24, 2) + ts::LeBytes(m, 8) +
                           ts::LeBytes(a, 8) + ts::LeBytes(c, 8));
}

constexpr int64_t kUnix = 1664454658;  // 2022-09-29 12:30:58 UTC
constexpr uint64_t kTicks = (kUnix + 11644473600ull) * 10000000ull;

// The time -u and -f compare with: the first UT field that holds an mtime.
TEST(ZipExtraFields, ModificationTimeIsReadFromTheFirstUtFieldHoldingOne) {
  const std::string ut = Field(0x5455, ts::LeBytes(1, 1) + ts::LeBytes(kUnix, 4));
  const struct {
    const char* label;
    std::string extra;
    bool found;
    int64_t time;
  } cases[] = {
      {"none", "", false, 0},
      {"UT alone", ut, true, kUnix},
      {"behind another field", Ntfs(kTicks, 0, 0) + ut, true, kUnix},
      {"UT without mtime flag", Field(0x5455, ts::LeBytes(2, 1) + ts::LeBytes(kUnix, 4)), false, 0},
      {"UT flags only", Field(0x5455, ts::LeBytes(1, 1)), false, 0},
      {"before 1970", Field(0x5455, ts::LeBytes(1, 1) + ts::LeBytes(0xFFFFFFF6u, 4)), true, -10},
      {"cut off", ut.substr(0, ut.size() - 1), false, 0},
      {"length past the end", ts::LeBytes(0x5455, 2) + ts::LeBytes(40, 2) + ut.substr(4), false, 0},
  };
  for (const auto& c : cases) {
    int64_t time = 0;
    EXPECT_EQ(c.found, ZIP_ExtraFieldModTime(c.extra, &time)) << c.label;
    if (c.found) {
      EXPECT_EQ(c.time, time) << c.label;
    }
  }
}

TEST(ZipExtraFields, ModificationTimesArePatchedInPlace) {
  const struct {
    const char* label;
    std::string before;
    std::string after;
    int32_t changed;
  } rows[] = {
      {"UT of a local header: mtime and atime, only mtime changes",
       Field(0x5455, "\x03" + ts::LeBytes(1, 4) + ts::LeBytes(2, 4)),
       Field(0x5455, "\x03" + ts::LeBytes(kUnix, 4) + ts::LeBytes(2, 4)), 1},
      {"UT of a central header: flags and mtime", Field(0x5455, "\x07" + ts::LeBytes(1, 4)),
       Field(0x5455, "\x07" + ts::LeBytes(kUnix, 4)), 1},
      {"UT without mtime (bit 0 clear) is left", Field(0x5455, "\x02" + ts::LeBytes(2, 4)),
       Field(0x5455, "\x02" + ts::LeBytes(2, 4)), 0},
      {"UT holding only its flags is left", Field(0x5455, "\x01"), Field(0x5455, "\x01"), 0},
      {"NTFS: mtime changes, atime and ctime stay", Ntfs(1, 2, 3), Ntfs(kTicks, 2, 3), 1},
      {"NTFS attribute of another tag is left",
       Field(0x000A, ts::LeBytes(0, 4) + ts::LeBytes(2, 2) + ts::LeBytes(8, 2) + ts::LeBytes(7, 8)),
       Field(0x000A, ts::LeBytes(0, 4) + ts::LeBytes(2, 2) + ts::LeBytes(8, 2) + ts::LeBytes(7, 8)), 0},
      {"NTFS attribute running past its field is left",
       Field(0x000A, ts::LeBytes(0, 4) + ts::LeBytes(1, 2) + ts::LeBytes(24, 2) + ts::LeBytes(7, 8)),
       Field(0x000A, ts::LeBytes(0, 4) + ts::LeBytes(1, 2) + ts::LeBytes(24, 2) + ts::LeBytes(7, 8)), 0},
      {"other fields before and between are passed over",
       Field(0x7875, "\x01\x04" + ts::LeBytes(0, 4) + "\x04" + ts::LeBytes(0, 4)) +
           Field(0x5455, "\x01" + ts::LeBytes(9, 4)) + Field(0xCAFE, "") + Ntfs(1, 2, 3),
       Field(0x7875, "\x01\x04" + ts::LeBytes(0, 4) + "\x04" + ts::LeBytes(0, 4)) +
           Field(0x5455, "\x01" + ts::LeBytes(kUnix, 4)) + Field(0xCAFE, "") + Ntfs(kTicks, 2, 3),
       2},
      {"a field whose size runs past the extra field ends the walk untouched",
       Field(0x5455, "\x01" + ts::LeBytes(9, 4)) + ts::LeBytes(0x5455, 2) + ts::LeBytes(9, 2) + "\x01" +
           ts::LeBytes(9, 4),
       Field(0x5455, "\x01" + ts::LeBytes(kUnix, 4)) + ts::LeBytes(0x5455, 2) + ts::LeBytes(9, 2) + "\x01" +
           ts::LeBytes(9, 4),
       1},
      {"a trailing piece shorter than a field header is left",
       Field(0x5455, "\x01" + ts::LeBytes(9, 4)) + "\x55\x54\x05",
       Field(0x5455, "\x01" + ts::LeBytes(kUnix, 4)) + "\x55\x54\x05", 1},
      {"empty", "", "", 0},
  };
  for (const auto& row : rows) {
    std::string bytes = row.before;
    EXPECT_EQ(row.changed, ZIP_SetExtraFieldTimes(reinterpret_cast<uint8_t*>(bytes.data()),
                                                   static_cast<int64_t>(bytes.size()), kUnix))
        << row.label;
    EXPECT_EQ(ts::Hex(row.after), ts::Hex(bytes)) << row.label;
  }
}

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

TEST(ZipModifyEncrypted, DateOfAnEntryWithATimeCheckByteIsRefused) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("secret.txt"), "the secret content\n");
  const struct {
    const char* label;
    std::string command;
  } writers[] = {
      {"written onto a pipe", "zip -q -P pw - secret.txt > enc.zip"},
      {"written into a file", "zip -q -P pw enc.zip secret.txt"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.label);
    const std::string zip = dir.Posix("enc.zip");
    std::remove(zip.c_str());
    ASSERT_EQ(0, ts::Run("cd " + ts::Quote(dir.path()) + " && " + w.command).exitCode);
    const std::string written = ts::ReadFile(zip);
    ASSERT_EQ(0x0009, ts::Le16(written, 6) & 0x0009) << "encrypted, check byte from the time";
    const std::u16string win = PathFromPosix(zip);

    // The UTF-8 flag alone may change; the password still opens the entry.
    ASSERT_EQ(ZIP_OK, _ZIP_ModifyHeader(win, u"secret.txt", -1, 1, 0));
    const std::string flagged = ts::ReadFile(zip);
    EXPECT_EQ(ZIP_FLAG_UTF8, ts::Le16(flagged, 6) & ZIP_FLAG_UTF8);
    EXPECT_EQ(0, ts::Run("unzip -tq -P pw " + ts::Quote(zip)).exitCode);

    // A date is refused, the archive untouched, the reason in the log.
    ts::LogTail log;
    EXPECT_EQ(ZIP_ERR_WRONG_PARAMETER, _ZIP_ModifyHeader(win, u"secret.txt", 1664461858, -1, 0));
    EXPECT_EQ(ZIP_ERR_WRONG_PARAMETER, _ZIP_ModifyHeader(win, u"secret.txt", 1664461858, 0, 0));
    EXPECT_TRUE(
        ts::ZipLogHas(log, 0, "_ZIP_Common (1257)",
                      "ERROR! The date of an encrypted entry whose password check depends on its time "
                      "cannot be changed! >secret.txt< Flags >0x0809<"));
    EXPECT_TRUE(flagged == ts::ReadFile(zip));
    EXPECT_EQ(0, ts::Run("unzip -tq -P pw " + ts::Quote(zip)).exitCode);
  }
}

}  // namespace

namespace {

std::string Ut(uint8_t flags, int64_t mtime) {
  return Field(0x5455, std::string(1, static_cast<char>(flags)) + ts::LeBytes(static_cast<uint64_t>(mtime), 4));
}
std::string UnixOld(int64_t atime, int64_t mtime) {
  return Field(0x5855, ts::LeBytes(static_cast<uint64_t>(atime), 4) + ts::LeBytes(static_cast<uint64_t>(mtime), 4));
}

// The time an extraction dates its file by: UT, then NTFS, then the old Unix
// field, wherever they stand in the extra field; -1 sends it to the DOS time.
TEST(ZipExtraFields, ModificationTimeForExtraction) {
  constexpr int64_t kOther = 1400000000, kThird = 1500000000;
  const uint64_t otherTicks = (kOther + 11644473600ull) * 10000000ull;
  const struct {
    const char* label;
    std::string extra;
    int64_t modified;
  } cases[] = {
      {"nothing", "", -1},
      {"UT alone", Ut(1, kUnix), kUnix},
      {"NTFS alone", Ntfs(kTicks, 0, 0), kUnix},
      {"old Unix alone", UnixOld(kOther, kUnix), kUnix},
      {"UT before the old Unix field behind it", UnixOld(0, kOther) + Ut(1, kUnix), kUnix},
      {"UT before NTFS in front of it", Ntfs(otherTicks, 0, 0) + Ut(3, kUnix), kUnix},
      {"NTFS before the old Unix field", UnixOld(0, kThird) + Ntfs(kTicks, 0, 0), kUnix},
      {"UT without its mtime flag gives way", Ut(2, kOther) + UnixOld(0, kUnix), kUnix},
      {"a UT field too short for its mtime", Field(0x5455, "\x01\x01\x02"), -1},
      {"a field that runs past the end stops the walk", Ut(1, kUnix).substr(0, 7), -1},
      {"unknown fields are stepped over", Field(0x7875, "\x01\x04\xE8\x03\x00\x00") + Ut(1, kUnix), kUnix},
  };
  for (const auto& t : cases) EXPECT_EQ(ZIP_ExtraFieldModified(t.extra), t.modified) << t.label;
}

}  // namespace
