// Status texts, date values and their DOS form, hex text of offsets. The
// calendar is checked against the C library's timegm/gmtime_r, which know
// nothing of this module.
#include <gtest/gtest.h>

#include <ctime>

#include "modules/packer_zip/zip_internal.h"
#include "platform/text.h"
#include "support/test_system.h"

namespace {

int64_t Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return ts::UtcSeconds(t);
}

// Year since 1980 from bit 9 up, month in bits 5 to 8, day in bits 0 to 4: 2022-09-29 gives 42 <<
// 9 | 9 << 5 | 29 = 0x553D. Nothing is range-checked, which lets the tables build impossible dates
// such as month 13 or April 31.
uint16_t DosDate(int y, int mo, int d) { return static_cast<uint16_t>(((y - 1980) << 9) | (mo << 5) | d); }
// The last argument is the raw five-bit field, which counts in steps of two seconds: 29 stands for
// second 58. The fields 30 and 31, hour 24 and minute 60 still fit their bits, so the refusal
// cases can be packed too.
uint16_t DosTime(int h, int mi, int secondsField) {
  return static_cast<uint16_t>((h << 11) | (mi << 5) | secondsField);
}

// The codes -1401 to -1414 are contiguous, and -1400 and -1415 probe the values just outside them.
// An unknown code must appear in decimal within the text, down to INT32_MIN.
TEST(ZipRecords, StatusTexts) {
  const struct {
    int32_t code;
    const char16_t* text;
  } rows[] = {
      {1, u"ZIP OK"},
      {0, u"ZIP NOT OK"},
      {-1401, u"ZIP ERR INVALID"},
      {-1402, u"ZIP ERR READ FILE"},
      {-1403, u"ZIP ERR ALLOC MEM"},
      {-1404, u"ZIP ERR MULTI FILE"},
      {-1405, u"ZIP ERR DATA DESCR"},
      {-1406, u"ZIP ERR ZIP64"},
      {-1407, u"ZIP ERR WRITE FILE"},
      {-1408, u"ZIP ERR DELETE DATA"},
      {-1409, u"ZIP ERR SIGNATURE"},
      {-1410, u"ZIP ERR ENTRY NOT FOUND"},
      {-1411, u"ZIP ERR ADDELEMENT"},
      {-1412, u"ZIP ERR WRONG PARAMETER"},
      {-1413, u"ZIP ERR UNSPEC ERROR"},
      {-1414, u"ZIP_ERR_INFLATE_ERROR"},
      {-1400, u"ZIP UNKNOWN ERROR >-1400<"},
      {-1415, u"ZIP UNKNOWN ERROR >-1415<"},
      {2, u"ZIP UNKNOWN ERROR >2<"},
      {INT32_MIN, u"ZIP UNKNOWN ERROR >-2147483648<"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.text, _ZIP_GetStatusText(row.code)) << "code " << row.code;
}

TEST(ZipRecords, DosDateTimeToDate) {
  const struct {
    const char* label;
    uint16_t dosDate, dosTime;
    // -1 stands for a refused value. The range ends at INT32_MAX, which is 2038-01-19 03:14:07, so
    // 03:14:06 is the last even second that fits, and seconds field 4 (second 8) is already
    // outside.
    int64_t expected;
  } rows[] = {
      {"first DOS second", DosDate(1980, 1, 1), 0, Utc(1980, 1, 1, 0, 0, 0)},
      {"seconds field doubled", DosDate(2022, 9, 29), DosTime(14, 30, 29), Utc(2022, 9, 29, 14, 30, 58)},
      {"last even second of the range", DosDate(2038, 1, 19), DosTime(3, 14, 3), Utc(2038, 1, 19, 3, 14, 6)},
      {"leap day 2024", DosDate(2024, 2, 29), DosTime(23, 59, 29), Utc(2024, 2, 29, 23, 59, 58)},
      {"leap day of a century year 2000", DosDate(2000, 2, 29), 0, Utc(2000, 2, 29, 0, 0, 0)},
      {"DOS date 0", 0, 0, -1},
      {"DOS date 0 with a time", 0, DosTime(12, 0, 0), -1},
      {"month 0", static_cast<uint16_t>(DosDate(2000, 1, 1) & ~0x01E0), 0, -1},
      {"day 0", static_cast<uint16_t>(DosDate(2000, 1, 1) & ~0x001F), 0, -1},
      {"month 13", DosDate(2000, 13, 1), 0, -1},
      {"April 31", DosDate(2001, 4, 31), 0, -1},
      {"February 29 of 2023", DosDate(2023, 2, 29), 0, -1},
      {"seconds field 30", DosDate(2000, 1, 1), DosTime(0, 0, 30), -1},
      {"seconds field 31", DosDate(2000, 1, 1), DosTime(0, 0, 31), -1},
      {"hour 24", DosDate(2000, 1, 1), DosTime(24, 0, 0), -1},
      {"minute 60", DosDate(2000, 1, 1), DosTime(0, 60, 0), -1},
      {"one second past the range", DosDate(2038, 1, 19), DosTime(3, 14, 4), -1},
      {"2040", DosDate(2040, 6, 1), 0, -1},
      {"year field 127 (2107)", DosDate(2107, 12, 31), 0, -1},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.expected, _ZIP_DosDateTimeToDate(row.dosDate, row.dosTime)) << row.label;
}

TEST(ZipRecords, MakeDateKeepsTheRangeRules) {
  const struct {
    const char* label;
    int y, mo, d, h, mi, s;
    int64_t expected;
  } rows[] = {
      {"epoch", 1970, 1, 1, 0, 0, 0, 0},
      {"last valid second", 2038, 1, 19, 3, 14, 7, INT32_MAX},
      {"one second later", 2038, 1, 19, 3, 14, 8, -1},
      {"before the epoch", 1969, 12, 31, 23, 59, 59, -1},
      {"odd second kept", 2022, 9, 29, 14, 30, 59, Utc(2022, 9, 29, 14, 30, 59)},
      {"1979", 1979, 5, 1, 0, 0, 0, Utc(1979, 5, 1, 0, 0, 0)},
      {"second 60", 2000, 1, 1, 0, 0, 60, -1},
      {"minute -1", 2000, 1, 1, 0, -1, 0, -1},
      {"hour 24", 2000, 1, 1, 24, 0, 0, -1},
      {"day 32", 2000, 1, 32, 0, 0, 0, -1},
      {"month 0", 2000, 0, 1, 0, 0, 0, -1},
      {"February 29 of 1900 is no leap day", 1900, 2, 29, 0, 0, 0, -1},
      {"February 29 of 2100 is no leap day", 2100, 2, 29, 0, 0, 0, -1},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.expected, ZIP_MakeDate(row.y, row.mo, row.d, row.h, row.mi, row.s)) << row.label;
}

TEST(ZipRecords, DatePartsAgreeWithGmtimeAcrossTheRange) {
  for (int64_t value = 0; value <= INT32_MAX; value += 7777777) {
    struct tm expected;
    ASSERT_TRUE(ts::UtcParts(value, &expected)) << value;
    const ZipDateParts p = ZIP_DateParts(static_cast<int32_t>(value));
    ASSERT_EQ(expected.tm_year + 1900, p.year) << value;
    ASSERT_EQ(expected.tm_mon + 1, p.month) << value;
    ASSERT_EQ(expected.tm_mday, p.day) << value;
    ASSERT_EQ(expected.tm_hour, p.hour) << value;
    ASSERT_EQ(expected.tm_min, p.minute) << value;
    ASSERT_EQ(expected.tm_sec, p.second) << value;
    ASSERT_EQ(value, ZIP_MakeDate(p.year, p.month, p.day, p.hour, p.minute, p.second)) << value;
  }
  for (int32_t invalid : {-1, -2, INT32_MIN}) {
    const ZipDateParts p = ZIP_DateParts(invalid);
    EXPECT_EQ(-1, p.year);
    EXPECT_EQ(-1, p.month);
    EXPECT_EQ(-1, p.day);
    EXPECT_EQ(-1, p.hour);
    EXPECT_EQ(-1, p.minute);
    EXPECT_EQ(-1, p.second);
  }
}

// DOS dates start in 1980, so earlier values and the invalid -1 are raised to 1980-01-01 00:00,
// and the call still returns 0. The time of day is dropped with them: noon on 1979-05-01 becomes
// midnight. Seconds are halved downwards, 59 to field 29 and 7 to field 3.
TEST(ZipRecords, DateToDosDateTime) {
  const struct {
    const char* label;
    int64_t date;
    uint16_t dosDate, dosTime;
  } rows[] = {
      {"odd second rounded down", Utc(2022, 9, 29, 14, 30, 59), DosDate(2022, 9, 29), DosTime(14, 30, 29)},
      {"first DOS second", Utc(1980, 1, 1, 0, 0, 0), DosDate(1980, 1, 1), 0},
      {"last second of the range", INT32_MAX, DosDate(2038, 1, 19), DosTime(3, 14, 3)},
      {"1979 becomes 1980-01-01", Utc(1979, 5, 1, 12, 0, 0), DosDate(1980, 1, 1), 0},
      {"last second of 1979", Utc(1979, 12, 31, 23, 59, 59), DosDate(1980, 1, 1), 0},
      {"epoch", 0, DosDate(1980, 1, 1), 0},
      {"invalid date", -1, DosDate(1980, 1, 1), 0},
  };
  for (const auto& row : rows) {
    // Several rows expect a time of 0, so the outputs start at 0xFFFF to show that the function
    // really wrote them.
    uint16_t d = 0xFFFF, t = 0xFFFF;
    EXPECT_EQ(0, _ZIP_DateToDosDateTime(static_cast<int32_t>(row.date), &d, &t)) << row.label;
    EXPECT_EQ(row.dosDate, d) << row.label;
    EXPECT_EQ(row.dosTime, t) << row.label;
  }
  uint16_t d = 0, t = 0;
  // There and back costs the odd second: 59 is stored as 29 and returns as 58.
  _ZIP_DateToDosDateTime(static_cast<int32_t>(Utc(2022, 9, 29, 14, 30, 59)), &d, &t);
  EXPECT_EQ(Utc(2022, 9, 29, 14, 30, 58), _ZIP_DosDateTimeToDate(d, t));
}

// The text has 16 upper-case digits whatever the value. Negative numbers show their 64-bit two's
// complement, so INT32_MIN is widened with leading F digits first.
TEST(ZipRecords, HexText) {
  EXPECT_EQ(u"0x0000000000000000", _ZIP_HexText(0));
  EXPECT_EQ(u"0x00000000000001F4", _ZIP_HexText(500));
  EXPECT_EQ(u"0xFFFFFFFFFFFFFFFF", _ZIP_HexText(-1));
  EXPECT_EQ(u"0x000000007FFFFFFF", _ZIP_HexText(INT32_MAX));
  EXPECT_EQ(u"0x8000000000000000", _ZIP_HexText(INT64_MIN));
  EXPECT_EQ(u"0xFFFFFFFF80000000", _ZIP_HexText(INT32_MIN));
}

}  // namespace
