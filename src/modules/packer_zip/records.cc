// Status texts, date values and the DOS date and time pair, hex text of offsets.
//
// A date value counts seconds from 1970-01-01 00:00:00 without time zone or
// daylight saving, so the calendar arithmetic below is proleptic Gregorian on
// whole days and never consults the host's clock or zone.
#include <cstdint>

#include "modules/packer_zip/zip_internal.h"
#include "platform/text.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kLastDate = 0x7FFFFFFF;  // 2038-01-19 03:14:07

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table directly, so it has to be 1 to 12 already; _ZIP_MakeDate checks that
// before calling.
int DaysInMonth(int64_t year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1, not 0, and yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections keep a leap day in its own year: doe 1460 gives 1459 / 365 = 3 and doy 365,
  // where a plain division would give year 4 and doy -1.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March, so 10 and 11 become January and February, and the year below goes up by one
  // for them.
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  *year = static_cast<int>(yoe + era * 400 + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

}  // namespace

std::u16string _ZIP_GetStatusText(int32_t code) {
  switch (code) {
    case ZIP_OK:
      return u"ZIP OK";
    case ZIP_NOT_OK:
      return u"ZIP NOT OK";
    case ZIP_ERR_INVALID:
      return u"ZIP ERR INVALID";
    case ZIP_ERR_READ_FILE:
      return u"ZIP ERR READ FILE";
    case ZIP_ERR_ALLOC_MEM:
      return u"ZIP ERR ALLOC MEM";
    case ZIP_ERR_MULTI_FILE:
      return u"ZIP ERR MULTI FILE";
    case ZIP_ERR_DATA_DESCR:
      return u"ZIP ERR DATA DESCR";
    case ZIP_ERR_ZIP64:
      return u"ZIP ERR ZIP64";
    case ZIP_ERR_WRITE_FILE:
      return u"ZIP ERR WRITE FILE";
    case ZIP_ERR_DELETE_DATA:
      return u"ZIP ERR DELETE DATA";
    case ZIP_ERR_SIGNATURE:
      return u"ZIP ERR SIGNATURE";
    case ZIP_ERR_ENTRY_NOT_FOUND:
      return u"ZIP ERR ENTRY NOT FOUND";
    case ZIP_ERR_ADDELEMENT:
      return u"ZIP ERR ADDELEMENT";
    case ZIP_ERR_WRONG_PARAMETER:
      return u"ZIP ERR WRONG PARAMETER";
    case ZIP_ERR_UNSPEC_ERROR:
      return u"ZIP ERR UNSPEC ERROR";
    // The one text spelled with underscores.
    case ZIP_ERR_INFLATE_ERROR:
      return u"ZIP_ERR_INFLATE_ERROR";
    default:
      return u"ZIP UNKNOWN ERROR >" + TextFromInt(code) + u"<";
  }
}

int32_t ZIP_MakeDate(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12) return -1;
  if (day < 1 || day > DaysInMonth(year, month)) return -1;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return -1;
  const int64_t value = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  if (value < 0 || value > kLastDate) return -1;
  return static_cast<int32_t>(value);
}

ZipDateParts ZIP_DateParts(int32_t date) {
  ZipDateParts parts;
  if (date < 0) return parts;
  const int64_t days = date / kSecondsPerDay;
  const int64_t rest = date % kSecondsPerDay;
  CivilFromDays(days, &parts.year, &parts.month, &parts.day);
  parts.hour = static_cast<int>(rest / 3600);
  parts.minute = static_cast<int>(rest / 60 % 60);
  parts.second = static_cast<int>(rest % 60);
  return parts;
}

int32_t _ZIP_DosDateTimeToDate(uint16_t dosDate, uint16_t dosTime) {
  const int year = ((dosDate >> 9) & 0x7F) + 1980;
  const int month = (dosDate >> 5) & 0x0F;
  const int day = dosDate & 0x1F;
  const int hour = (dosTime >> 11) & 0x1F;
  const int minute = (dosTime >> 5) & 0x3F;
  const int second = (dosTime & 0x1F) * 2;
  return ZIP_MakeDate(year, month, day, hour, minute, second);
}

int32_t _ZIP_DateToDosDateTime(int32_t date, uint16_t* dosDate, uint16_t* dosTime) {
  ZipDateParts p = ZIP_DateParts(date);
  // DOS dates begin in 1980; earlier dates and the invalid date become its first second.
  if (p.year < 1980) p = ZipDateParts{1980, 1, 1, 0, 0, 0};
  *dosDate = static_cast<uint16_t>(((p.year - 1980) << 9) | (p.month << 5) | p.day);
  *dosTime = static_cast<uint16_t>((p.hour << 11) | (p.minute << 5) | (p.second >> 1));
  return 0;
}

// A negative value is shown as its unsigned 64-bit pattern, without a minus sign.
std::u16string _ZIP_HexText(int64_t value) { return u"0x" + TextHex(static_cast<uint64_t>(value), 16); }
